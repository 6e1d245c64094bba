// A file descriptor's owner, and the error a failed system call on a path reports.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace base {

// Owns one descriptor and closes it on every way out unless it was released; -1 holds none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept;
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes the one held, if any, and holds fd instead.
  void Reset(int fd = -1);
  // Closes now and reports close's result (close can report a delayed write error);
  // 0 when none was held.
  int Close();

 private:
  int fd_ = -1;
};

// How SysError writes the system's reason: as the C library gives it ("No such file or
// directory"), or with its first letter lower-cased ("no such file or directory").
enum class ReasonCase { kAsGiven, kLowerFirst };

// "<op> <path>: <reason for err>".
Error SysError(std::string_view op, const std::filesystem::path& path, int err,
               ReasonCase reason_case = ReasonCase::kAsGiven);

}  // namespace base
