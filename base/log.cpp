/*
 * Formats log records and delivers them to one process-wide destination, either a sink or a file
 * descriptor. A logging call drops low levels, reads the current format under the lock, builds the
 * whole line without the lock, then takes the lock again to deliver it. Switching the destination
 * goes through the same mutex, so a record goes entirely to the old place or entirely to the new
 * one. Text that could break a line or blur its fields is quoted while the line is built, not at
 * delivery.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"

namespace base {

namespace log {
namespace {

// mu guards the three fields below it. A sink that is set takes precedence over fd, which stays
// open meanwhile.
struct Logger {
  std::mutex mu;
  Format format = Format::kText;
  int fd = STDERR_FILENO;  // owned when not standard error
  Sink sink;
};

Logger& TheLogger() {
  static Logger* logger = new Logger;  // never destroyed: records may come from exiting threads
  return *logger;
}

void AppendString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out.append(GoQuote(s));
  } else {
    out.append(s);
  }
}

// Only text goes through the quoting check; numbers, booleans and durations are appended bare.
// Floats and durations take Go's forms, so 1e6 becomes 1e+06 and 1500 ms becomes 1.5s.
void AppendValue(std::string& out, const Attr::Value& v) {
  if (const auto* t = std::get_if<Attr::Text>(&v)) {
    AppendString(out, t->s);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out.append(StrCat(*i));
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    out.append(StrCat(*u));
  } else if (const auto* f = std::get_if<double>(&v)) {
    out.append(GoFormatFloat(*f));
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out.append(*b ? "true" : "false");
  } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
    out.append(FormatDuration(*d));
  }
}

// True when the text holds a control character, invalid UTF-8 or a rune that is not
// printable: a message written bare must not be able to end the record or start a
// new one.
bool HasUnprintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (b < ' ' || b == 0x7F) return true;
      ++i;
      continue;
    }
    // From 0x80 up a byte belongs to a longer sequence, so the decoder supplies the rune and the
    // number of bytes to step over. A negative rune counts as invalid.
    auto [r, n] = DecodeRune(s, i);
    if (r < 0 || !IsPrintNonASCII(r)) return true;
    i += n;
  }
  return false;
}

// Zeros fill up to width, and longer numbers are kept whole. The sign stands outside the width: 7
// at width 3 gives 007, and -7 gives -007.
void Pad(std::string& out, long v, int width) {
  std::string digits = StrCat(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out.append(digits);
}

// Nowhere is left to report a failed log write.
void WriteAll(int fd, std::string_view line) { (void)WriteFull(fd, line, "log"); }

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, which can come from a cast.
  return "INFO";
}

// Stricter than HasUnprintable, because a space, '=' or quote inside a value would blur where the
// field ends. The empty string is quoted so that it shows as "". A backslash alone does not cause
// quoting, so C:\models stays bare.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r < 0 || !IsPrintNonASCII(r)) return true;
    i += n;
  }
  return false;
}

std::string FormatRecord(Format format, Level level, std::chrono::system_clock::time_point when,
                         std::string_view msg, std::span<const Attr> attrs) {
  const auto since_epoch = when.time_since_epoch();
  // floor rounds towards the past, so the milliseconds left over are not negative even before
  // 1970: -0.5 s splits into -1 s and 500 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // The reentrant call fills this thread's own tm, which matters because Log formats without
  // holding the lock.
  localtime_r(&tt, &tm);

  std::string out;
  if (format == Format::kText) {
    Pad(out, tm.tm_year + 1900, 4);
    out.push_back('/');
    Pad(out, tm.tm_mon + 1, 2);
    out.push_back('/');
    Pad(out, tm.tm_mday, 2);
    out.push_back(' ');
    Pad(out, tm.tm_hour, 2);
    out.push_back(':');
    Pad(out, tm.tm_min, 2);
    out.push_back(':');
    Pad(out, tm.tm_sec, 2);
    out.push_back(' ');
    out.append(LevelName(level));
    out.push_back(' ');
    // Messages are short fixed sentences and stay bare; one that carries outside text
    // with a line break or other control character is quoted instead.
    if (HasUnprintable(msg)) {
      out.append(GoQuote(msg));
    } else {
      out.append(msg);
    }
  } else {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs).count();
    out.append("time=");
    Pad(out, tm.tm_year + 1900, 4);
    out.push_back('-');
    Pad(out, tm.tm_mon + 1, 2);
    out.push_back('-');
    Pad(out, tm.tm_mday, 2);
    out.push_back('T');
    Pad(out, tm.tm_hour, 2);
    out.push_back(':');
    Pad(out, tm.tm_min, 2);
    out.push_back(':');
    Pad(out, tm.tm_sec, 2);
    out.push_back('.');
    Pad(out, static_cast<long>(millis), 3);
    // tm_gmtoff is seconds east of UTC. The sign is written first and the rest computed from the
    // absolute value: -12600 s is -210 minutes, printed as -03:30.
    const long off_min = tm.tm_gmtoff / 60;
    if (off_min == 0) {
      out.push_back('Z');
    } else {
      out.push_back(off_min < 0 ? '-' : '+');
      const long a = off_min < 0 ? -off_min : off_min;
      Pad(out, a / 60, 2);
      out.push_back(':');
      Pad(out, a % 60, 2);
    }
    out.append(" level=");
    out.append(LevelName(level));
    out.append(" msg=");
    AppendString(out, msg);
  }
  for (const auto& a : attrs) {
    out.push_back(' ');
    // Keys pass the same quoting check as text values.
    AppendString(out, a.key());
    out.push_back('=');
    AppendValue(out, a.value());
  }
  out.push_back('\n');
  return out;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::kInfo) return;
  // Taken before any lock, so the record carries the time of the call, not of the write. Lines
  // from competing threads can therefore appear slightly out of time order.
  const auto now = std::chrono::system_clock::now();
  Logger& lg = TheLogger();
  Format format;
  {
    // Held just long enough to copy the format, so that slow formatting does not block other
    // threads.
    std::lock_guard lock(lg.mu);
    format = lg.format;
  }
  std::string line = FormatRecord(format, level, now, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  std::lock_guard lock(lg.mu);
  // SetSink or OpenFile may have changed the format between the two locks. The line is then
  // rebuilt with the same timestamp, so it matches the destination it goes to.
  if (lg.format != format) {
    line = FormatRecord(lg.format, level, now, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  if (lg.sink) {
    // The sink runs with the mutex held, so it must not log or call SetSink or OpenFile itself:
    // the mutex is not recursive.
    lg.sink(line);
  } else {
    WriteAll(lg.fd, line);
  }
}

void Debug(std::string_view msg, std::initializer_list<Attr> attrs) { Log(Level::kDebug, msg, attrs); }
void Info(std::string_view msg, std::initializer_list<Attr> attrs) { Log(Level::kInfo, msg, attrs); }
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) { Log(Level::kWarn, msg, attrs); }
void Error(std::string_view msg, std::initializer_list<Attr> attrs) { Log(Level::kError, msg, attrs); }

void SetSink(Format format, Sink sink) {
  Logger& lg = TheLogger();
  std::lock_guard lock(lg.mu);
  lg.format = format;
  lg.sink = std::move(sink);
  // Only an empty sink gives up an open log file and returns to standard error. A real sink leaves
  // the descriptor open.
  if (!lg.sink && lg.fd != STDERR_FILENO) {
    ::close(lg.fd);
    lg.fd = STDERR_FILENO;
  }
}

// The steps that can fail come before the lock is taken and before the logger is touched.
Status OpenFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A file that does not exist yet sets ec and skips the move. Exactly kRotateBytes stays in
  // place; one byte more is moved.
  if (!ec && size > kRotateBytes) {
    std::filesystem::path aside = path;
    aside += ".1";
    // rename replaces an existing ".1", so a single older log is kept.
    std::filesystem::rename(path, aside, ec);
    if (ec) return Err(StrCat("move log aside: ", ec.message()));
  }
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started with exec. The mode applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Err(StrCat("open log: ", std::strerror(errno)));
  Logger& lg = TheLogger();
  std::lock_guard lock(lg.mu);
  // Closing under the lock means no Log call can still be writing to the old descriptor.
  if (lg.fd != STDERR_FILENO) ::close(lg.fd);
  lg.fd = fd;
  lg.format = Format::kKeyValue;
  lg.sink = nullptr;
  return Ok();
}

}  // namespace log
}  // namespace base
