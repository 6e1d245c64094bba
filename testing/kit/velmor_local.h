// Helpers of the local-inference tests: the fake llama-server and velmor-asr put into a
// scratch data folder where the runners look for them, and what the fakes recorded.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/kit/scratch.h"

namespace velmor::localtest {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testkit::eventually;
using ::testkit::Scratch;

inline fs::path testsDir() {
  const char* dir = std::getenv("DV_TESTS_DIR");
  return dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe").parent_path();
}

// Links the fake program into place and writes its script.
inline void linkFake(const std::string& fake, const fs::path& at, const json& script) {
  fs::create_directories(at.parent_path());
  std::error_code ec;
  fs::remove(at, ec);
  fs::create_symlink(testsDir() / fake, at);
  std::ofstream(at.string() + ".fake.json") << script.dump();
}

// The JSON lines of a file the fakes append to, oldest first.
inline std::vector<json> lines(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

inline bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The pid of a running llama-server (real or fake) this process started with "--alias
// <alias>" and without "--embeddings"; 0 when none.
inline pid_t chatEnginePid(const std::string& alias) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    const std::string cmd((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> args;
    for (size_t at = 0; at < cmd.size();) {
      const size_t end = cmd.find('\0', at);
      args.push_back(cmd.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (args.empty() || !args[0].ends_with("llama-server")) continue;
    // The parent is the fourth field of stat, after the name in parentheses.
    std::ifstream stat_in(e.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_in)), {});
    const size_t close = stat.rfind(')');
    int ppid = 0;
    if (close != std::string::npos) std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid);
    const bool ours = ppid == ::getpid();
    bool alias_ok = false, embed = false;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--alias" && args[i + 1] == alias) alias_ok = true;
    for (const std::string& a : args) embed = embed || a == "--embeddings";
    if (alias_ok && ours && !embed) return std::stoi(name);
  }
  return 0;
}

}  // namespace velmor::localtest
