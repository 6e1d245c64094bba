/*
 * Starts engines bound to the client's life, ends process trees and identifies the node program by
 * its executable. Process IDs of zero or below are turned away before any system call, because
 * kill treats such values as process groups.
 */
#include "client/share/procs/procs.h"

#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "platform/system.h"

namespace velmor {

base::Result<platform::Process> spawnEngine(platform::SpawnOptions opts) {
  opts.die_with_parent = true;
  opts.stdin_pipe = false;
  return platform::Spawn(std::move(opts));
}

base::Status attachEngine(const platform::Process* cmd) {
  if (cmd == nullptr || cmd->Pid() <= 0) return base::Err("attachEngine: process not started");
  return base::Ok();
}

void killTree(pid_t pid) {
  if (pid <= 0) return;
  platform::KillTree(pid);
}

bool isDravok(pid_t pid) {
  if (pid <= 0) return false;
  // The link itself, not ReadProcess's fields: a process we may not inspect reads as
  // unknown, and unknown is never confirmed.
  std::array<char, 4096> buf{};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink neither ends the text with a zero nor reports truncation, so a completely filled
  // buffer may hold a cut path and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
  std::string_view exe(buf.data(), static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix once the running file was removed or replaced.
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
  size_t slash = exe.rfind('/');
  std::string_view name = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  return base::ToLower(name).find("dravok") != std::string::npos;
}

int freePort() {
  auto port = platform::FreeLoopbackPort();
  return port ? *port : kFallbackPort;
}

}  // namespace velmor
