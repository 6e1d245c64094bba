// What the crash tests share: starting the crash program with its standard output on a
// pipe, and reading what it reported.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace controller::crashkit {

inline std::string ChildPath() {
  const char* dir = std::getenv("DV_TESTS_DIR");
  return std::string(dir ? dir : "tests") + "/controller_crash_child";
}

// Starts the crash program with these arguments, dying with the test; returns its pid and
// the read end of its standard output ({-1, -1} when no pipe could be made).
inline std::pair<pid_t, int> StartChild(std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  std::string exe = ChildPath();
  std::vector<char*> argv{exe.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], 1);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads until the output holds n lines (or the pipe ends).
inline void ReadLines(int fd, size_t n, std::string& out) {
  char buf[4096];
  while (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) < n) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    out.append(buf, static_cast<size_t>(got));
  }
}

// Reads the rest of the output into out and closes the pipe.
inline std::string ReadAll(int fd, std::string out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace controller::crashkit
