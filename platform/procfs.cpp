/*
 * Reads process information from /proc, afresh on each call. The numeric folder names give the
 * pids and each pid's stat file the name, state, parent, group and start time; the program path
 * and arguments are added only for the calls that return full details. A process may end between
 * any two steps, so one whose stat can't be read is left out of a list, and details that can't be
 * read stay empty.
 */
#include "platform/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace platform {
namespace {

// Reads a small /proc file whole; nullopt when it cannot be opened or read.
std::optional<std::string> ReadProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    // Reads until 0 because files in /proc don't report a usable size beforehand, and a long
    // command line takes several rounds.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be the number: "12a" and an empty text are refused.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Parses "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
// cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ...".
// The name may hold spaces and parentheses, so it ends at the last ')'.
bool ParseStat(std::string_view text, ProcessInfo& info) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  // The part before the parenthesis ends in a space, which ParseNumber would refuse.
  if (!ParseNumber(base::TrimSpace(text.substr(0, open)), info.pid)) return false;
  info.name = std::string(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  size_t i = 0;
  // Counting starts after the name, so fields[0] is the state and fields[19] the start time, field
  // 22 of the full line. Nothing after it is needed.
  while (i < rest.size() && fields.size() < 20) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() < 20 || fields[0].size() != 1) return false;
  info.state = fields[0][0];
  return ParseNumber(fields[1], info.ppid) && ParseNumber(fields[2], info.pgid) &&
         ParseNumber(fields[19], info.start_time);
}

std::string ProcDir(pid_t pid) { return base::StrCat("/proc/", static_cast<long>(pid)); }

void ReadDetails(ProcessInfo& info) {
  std::string dir = ProcDir(info.pid);
  char buf[4096];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  // readlink adds no terminating NUL, so the returned length marks the end. On failure exe keeps
  // its value.
  if (n > 0) info.exe.assign(buf, static_cast<size_t>(n));
  if (auto cmd = ReadProcFile(dir + "/cmdline")) {
    std::string_view s = *cmd;
    while (!s.empty()) {
      size_t end = s.find('\0');
      if (end == std::string_view::npos) end = s.size();
      info.cmdline.emplace_back(s.substr(0, end));
      // Steps over the argument and its NUL: "ls\0-l\0" gives "ls" and "-l". Without a final NUL,
      // end + 1 would be past the view, hence the min.
      s.remove_prefix(std::min(s.size(), end + 1));
    }
  }
}

std::vector<pid_t> ListPids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    // Names such as "self" fail the parse and are skipped.
    if (ParseNumber(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

}  // namespace

std::optional<ProcessInfo> ReadProcessStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadProcFile(ProcDir(pid) + "/stat");
  if (!text) return std::nullopt;
  ProcessInfo info;
  if (!ParseStat(*text, info)) return std::nullopt;
  return info;
}

std::vector<ProcessInfo> ListProcessStats() {
  std::vector<ProcessInfo> out;
  for (pid_t pid : ListPids()) {
    if (auto info = ReadProcessStat(pid)) out.push_back(std::move(*info));
  }
  return out;
}

base::Result<std::vector<ProcessInfo>> ListProcesses() {
  // Checked first because ListPids returns an empty list when /proc can't be opened, which would
  // look like success.
  if (::access("/proc/self/stat", R_OK) != 0) return base::Err("list processes: /proc is not readable");
  std::vector<ProcessInfo> out = ListProcessStats();
  for (auto& info : out) ReadDetails(info);
  return out;
}

base::Result<ProcessInfo> ReadProcess(pid_t pid) {
  auto info = ReadProcessStat(pid);
  if (!info) return base::Err(base::StrCat("process ", static_cast<long>(pid), " not found"));
  ReadDetails(*info);
  return std::move(*info);
}

bool IsAlive(pid_t pid) {
  auto info = ReadProcessStat(pid);
  // A zombie keeps its stat entry until it is reaped, so an existing entry alone does not mean the
  // process is running.
  return info && info->state != 'Z' && info->state != 'X' && info->state != 'x';
}

}  // namespace platform
