// Errors are values: a short lower-case English message, wrapped with the failing
// step as a prefix ("enroll: status 403: ..."). An error may carry a kind tag ("dns",
// "timeout", ...) that callers test with Is; wrapping keeps it, equality ignores it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::string kind) : message_(std::move(message)), kind_(std::move(kind)) {}

  const std::string& message() const { return message_; }
  // The kind tag; empty when the error has none.
  const std::string& kind() const { return kind_; }
  bool Is(std::string_view kind) const { return !kind.empty() && kind_ == kind; }

  // Returns "step: message" with the same kind.
  Error Wrap(std::string_view step) const {
    std::string out;
    out.reserve(step.size() + 2 + message_.size());
    out.append(step).append(": ").append(message_);
    return Error(std::move(out), kind_);
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  std::string kind_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Err(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Err(Error e) { return std::unexpected<Error>(std::move(e)); }
// An error with a kind tag.
inline std::unexpected<Error> KindErr(std::string kind, std::string message) {
  return std::unexpected<Error>(Error(std::move(message), std::move(kind)));
}

// Wraps an error result's message with a step prefix; passes success through.
template <class T>
Result<T> Wrap(Result<T> r, std::string_view step) {
  if (!r) return std::unexpected<Error>(r.error().Wrap(step));
  return r;
}

inline Status Ok() { return {}; }

}  // namespace base

// BASE_TRY(expr): evaluates a Result; on error returns it from the enclosing function,
// otherwise yields the value (GNU statement expression, supported by g++ and clang).
#define BASE_TRY(...)                                                      \
  ({                                                                       \
    auto&& base_try_r_ = (__VA_ARGS__);                                    \
    if (!base_try_r_) return std::unexpected<::base::Error>(std::move(base_try_r_).error()); \
    std::move(base_try_r_).value();                                        \
  })

// BASE_TRY_WRAP(step, expr): like BASE_TRY but prefixes the error with "step: ".
#define BASE_TRY_WRAP(step, ...)                                           \
  ({                                                                       \
    auto&& base_try_r_ = (__VA_ARGS__);                                    \
    if (!base_try_r_) return std::unexpected<::base::Error>(base_try_r_.error().Wrap(step)); \
    std::move(base_try_r_).value();                                        \
  })
