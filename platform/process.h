// Child processes: start with an argument vector (never through a shell), wait with a
// time-out, kill the whole process tree, keep a bounded tail of the output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// Keeps the last max bytes written to it; safe to write and read from several threads.
// With drop, a whole line holding any of those texts is left out (the line being written
// is held until its newline, or until it reaches max bytes).
class TailBuffer {
 public:
  explicit TailBuffer(size_t max, std::vector<std::string> drop = {});
  void Write(std::string_view data);
  // The kept bytes, oldest first.
  std::string Contents() const;
  size_t max() const { return max_; }

 private:
  void KeepLocked(std::string_view data);

  mutable std::mutex mu_;
  size_t max_;
  std::vector<std::string> drop_;
  std::string line_;        // drop set: the line not yet ended
  std::vector<char> ring_;  // capacity max_
  size_t start_ = 0;        // index of the oldest kept byte
  size_t size_ = 0;
};

// Where a child's standard output or standard error goes.
struct Sink {
  enum class Kind { kNull, kInherit, kFile, kTail };
  Kind kind = Kind::kNull;
  std::filesystem::path path;  // kFile: appended to, created 0600 when absent

  static Sink Null() { return {Kind::kNull, {}}; }
  static Sink Inherit() { return {Kind::kInherit, {}}; }
  static Sink File(std::filesystem::path p) { return {Kind::kFile, std::move(p)}; }
  // Both streams sent to the tail share one buffer, in the order they were written.
  static Sink Tail() { return {Kind::kTail, {}}; }
};

// A program name, argument, environment entry or folder that holds a NUL byte is
// refused: the child would get it cut short.
struct SpawnOptions {
  // argv[0] names the program: a name with a slash is used as given (relative to dir
  // when dir is set), otherwise it is looked up on this process's PATH.
  std::vector<std::string> argv;

  enum class EnvMode { kInherit, kReplace };
  // kInherit: this process's environment, then env ("NAME=value") adding or
  // overriding variables. kReplace: env alone.
  EnvMode env_mode = EnvMode::kInherit;
  std::vector<std::string> env;

  std::filesystem::path dir;  // working folder; empty keeps this process's

  bool stdin_pipe = false;  // false: standard input is /dev/null
  Sink stdout_sink;
  Sink stderr_sink;
  size_t tail_bytes = 2048;  // size of the tail when a sink is kTail
  std::vector<std::string> tail_drop;  // lines holding any of these stay out of the tail

  // The child is killed (SIGKILL) when this process ends, even by force.
  bool die_with_parent = false;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // exit code, -1 when killed by a signal or unknown
  int signal = 0;  // signal number when killed by one

  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;
};

// A started child. The child runs in its own process group and is reaped in the
// background; destroying a Process neither waits for nor kills the child.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t Pid() const;

  // Waits until the child has ended; output it wrote before ending is in Tail()
  // when Wait returns. Any number of threads may wait at once.
  ExitStatus Wait();
  // Like Wait, but gives up after timeout (nullopt).
  std::optional<ExitStatus> Wait(std::chrono::nanoseconds timeout);
  // The status when the child has ended, without waiting.
  std::optional<ExitStatus> Poll();

  // Sends sig to the child alone (nothing once it has ended).
  void Signal(int sig);
  // SIGKILL to the child alone.
  void Kill();
  // Ends the child and all its descendants (see platform::KillTree).
  void KillTree(std::chrono::nanoseconds grace = {});

  // The kept tail of the output (empty when no sink is kTail).
  std::string Tail() const;

  // Writes to the child's standard input (SpawnOptions::stdin_pipe); a child that
  // closed it gives an error, never SIGPIPE.
  base::Status WriteStdin(std::string_view data);
  void CloseStdin();

  struct State;

 private:
  friend base::Result<Process> Spawn(SpawnOptions options);
  explicit Process(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

base::Result<Process> Spawn(SpawnOptions options);

// Ends a process and all its descendants: its process group and every process found
// below it through parent links in /proc (also those that left the group or session).
// grace > 0: SIGTERM first and SIGKILL for whatever is left after grace; otherwise
// SIGKILL at once. A pid that names no live process does nothing. Every process is
// checked against its start time before it is signalled, so a reused pid is spared.
void KillTree(pid_t pid, std::chrono::nanoseconds grace = {});

// Finds an executable the way Go's exec.LookPath does: a name with a slash is checked
// as given; otherwise each PATH entry in order. Only executable regular files count,
// and a match relative to the current folder (an empty or "." entry) is refused.
base::Result<std::string> LookPath(std::string_view name);

// env with OMP_WAIT_POLICY=PASSIVE added, unless env or this process's environment sets a
// policy already: the spinning workers of an OpenMP build slow a loaded machine's programs.
std::vector<std::string> WithPassiveOpenMP(std::vector<std::string> env);

}  // namespace platform
