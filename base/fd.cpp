/*
 * Implements the descriptor owner and the text of system-call errors. Ownership moves by leaving
 * -1 in the giver, so two Fd objects do not close the same number.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "base/strings.h"

namespace base {

Fd::Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) Reset(std::exchange(o.fd_, -1));
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  // Cleared before the close, so the destructor does not close the number again even when close
  // reports an error.
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 ? ::close(fd) : 0;
}

Error SysError(std::string_view op, const std::filesystem::path& path, int err, ReasonCase reason_case) {
  std::string reason = std::strerror(err);
  if (reason_case == ReasonCase::kLowerFirst && !reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error(StrCat(op, " ", path.string(), ": ", reason));
}

}  // namespace base
