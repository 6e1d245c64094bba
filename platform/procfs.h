// The process table through /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';         // R, S, D, Z, T, ...
  uint64_t start_time = 0;  // clock ticks after boot; tells a reused pid apart
  std::string name;         // the kernel's short name (at most 15 characters)
  std::string exe;          // executable path; empty when unreadable (other users, kernel threads)
  std::vector<std::string> cmdline;
};

// Every process visible in /proc; processes that end while being read are left out.
base::Result<std::vector<ProcessInfo>> ListProcesses();

// One process; an error when it does not exist.
base::Result<ProcessInfo> ReadProcess(pid_t pid);

// Like the two above, but only the fields of /proc/<pid>/stat (no exe, no cmdline):
// cheap enough to scan repeatedly.
std::vector<ProcessInfo> ListProcessStats();
std::optional<ProcessInfo> ReadProcessStat(pid_t pid);

// Whether pid names a process that has not ended (a zombie has ended).
bool IsAlive(pid_t pid);

}  // namespace platform
