// The process-wide structured logger.
//
// A record is a level, a message and key=value attributes:
//
//   base::log::Info("assignment changed", {{"model", m}, {"node", id}});
//   base::log::Error("catalog", {{"err", err}});
//
// Two line formats exist. The text format (the default, on standard error) is
//   2026/01/02 15:04:05 INFO assignment changed model=llama node=abc
// with the local date and time. The key=value format (used with OpenFile) is
//   time=2026-01-02T15:04:05.000+01:00 level=INFO msg="assignment changed" model=llama
// In both, string values (and error texts) are quoted Go-style when they are
// empty or hold spaces, quotes, '=' or control characters, so outside text
// cannot forge a record. A text-format message stays bare unless it holds a
// control character, invalid UTF-8 or an unprintable rune; then it is quoted
// too. Records below INFO are dropped. Every record is formatted first and then
// written with a single write under a lock.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/result.h"
#include "base/strings.h"  // GoQuote and GoFormatFloat, used with the logger

namespace base {

namespace log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One attribute. Strings, integers, floats, booleans, durations and errors.
class Attr {
 public:
  // Error texts are logged like strings.
  struct Text {
    std::string s;
  };
  using Value = std::variant<Text, int64_t, uint64_t, double, bool, std::chrono::nanoseconds>;

  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  Attr(std::string_view key, const T& v) : key_(key), value_(Text{std::string(std::string_view(v))}) {}

  template <class T>
    requires std::same_as<T, bool>
  Attr(std::string_view key, T v) : key_(key), value_(v) {}

  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string_view key, T v) : key_(key), value_(static_cast<int64_t>(v)) {}

  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view key, T v) : key_(key), value_(static_cast<uint64_t>(v)) {}

  template <std::floating_point T>
  Attr(std::string_view key, T v) : key_(key), value_(static_cast<double>(v)) {}

  template <class Rep, class Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key), value_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  Attr(std::string_view key, const ::base::Error& err) : key_(key), value_(Text{err.message()}) {}

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

enum class Format {
  kText,      // "YYYY/MM/DD HH:MM:SS LEVEL msg key=value ..." in local time
  kKeyValue,  // "time=... level=LEVEL msg=... key=value ..." (RFC 3339 with milliseconds)
};

// Formats one record as a full line, line feed included.
std::string FormatRecord(Format format, Level level, std::chrono::system_clock::time_point when,
                         std::string_view msg, std::span<const Attr> attrs);

// True when a string value has to be quoted in a record.
bool NeedsQuoting(std::string_view s);

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

// Receives each formatted line (line feed included).
using Sink = std::function<void(std::string_view line)>;

// Sends records in the given format to sink instead of their current destination
// (for tests). SetSink(Format::kText, nullptr) restores standard error.
void SetSink(Format format, Sink sink);

// Makes path the process-wide log in the key=value format: the file is opened for
// appending (created owner-only), after moving it aside to "<path>.1" when it is
// larger than 8 MiB. On failure the logger is left as it was.
Status OpenFile(const std::filesystem::path& path);

// Size beyond which OpenFile moves an existing log aside.
inline constexpr uintmax_t kRotateBytes = 8u << 20;

}  // namespace log
}  // namespace base
