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

#include "base/strings.h"
#include "base/time.h"

namespace base {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns the rune and its length, or
// length 1 and -1 for a byte that does not start a valid sequence (overlong
// forms and surrogates included), as Go's utf8.DecodeRuneInString does.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t r, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

// Non-ASCII runes that are not printable: controls, spaces other than the ASCII
// space, format characters, separators, private use and non-characters.
bool IsPrintNonASCII(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kNotPrint) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out.append("\\x");
      AppendHex(out, static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r < 0x7F) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && IsPrintNonASCII(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out.append("\\x");
            AppendHex(out, static_cast<uint32_t>(r), 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(out, static_cast<uint32_t>(r), 4);
          } else {
            out.append("\\U");
            AppendHex(out, static_cast<uint32_t>(r), 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string GoFormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out.append(StrCat(a));
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out.push_back(i < nd ? digits[i] : '0');
  } else {
    out.push_back('0');
  }
  if (nd > dp) {
    out.push_back('.');
    for (int i = dp; i < nd; ++i) out.push_back(i < 0 ? '0' : digits[i]);
  }
  return out;
}

namespace log {
namespace {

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
    auto [r, n] = DecodeRune(s, i);
    if (r < 0 || !IsPrintNonASCII(r)) return true;
    i += n;
  }
  return false;
}

void Pad(std::string& out, long v, int width) {
  std::string digits = StrCat(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out.append(digits);
}

void WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failed log write
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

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
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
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
    AppendString(out, a.key());
    out.push_back('=');
    AppendValue(out, a.value());
  }
  out.push_back('\n');
  return out;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::kInfo) return;
  const auto now = std::chrono::system_clock::now();
  Logger& lg = TheLogger();
  Format format;
  {
    std::lock_guard lock(lg.mu);
    format = lg.format;
  }
  std::string line = FormatRecord(format, level, now, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  std::lock_guard lock(lg.mu);
  if (lg.format != format) {
    line = FormatRecord(lg.format, level, now, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  if (lg.sink) {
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
  if (!lg.sink && lg.fd != STDERR_FILENO) {
    ::close(lg.fd);
    lg.fd = STDERR_FILENO;
  }
}

Status OpenFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kRotateBytes) {
    std::filesystem::path aside = path;
    aside += ".1";
    std::filesystem::rename(path, aside, ec);
    if (ec) return Err(StrCat("move log aside: ", ec.message()));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Err(StrCat("open log: ", std::strerror(errno)));
  Logger& lg = TheLogger();
  std::lock_guard lock(lg.mu);
  if (lg.fd != STDERR_FILENO) ::close(lg.fd);
  lg.fd = fd;
  lg.format = Format::kKeyValue;
  lg.sink = nullptr;
  return Ok();
}

}  // namespace log
}  // namespace base
