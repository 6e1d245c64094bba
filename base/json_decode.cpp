/*
 * Turns parsed JSON values into integers, floating-point numbers, times and byte vectors, and
 * writes times and bytes back through a Writer. The decoders check for null first, then the kind,
 * and assign the target only once the whole value has been accepted, so a failed call leaves it as
 * it was. Null counts as success: it leaves the target alone, except for bytes, which it empties.
 * Failures are worded by the DecodeContext, whose path_ says where in the input the value sat.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/json_internal.h"
#include "base/strings.h"
#include "base/time.h"

namespace base::json {

// ---------------------------------------------------------------------------
// Decoding helpers

std::string DecodeContext::Where() const {
  // An empty path means the failing value is the top-level one. Otherwise the parts are joined in
  // stored order: {"a", "b"} gives "field a.b".
  if (path_.empty()) return "value";
  std::string out = "field ";
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i) out.push_back('.');
    out.append(path_[i]);
  }
  return out;
}

Error DecodeContext::TypeError(const Value& v, std::string_view type) const {
  std::string what(KindName(v.kind()));
  // A number is quoted as written, since its kind may be right and only its range or form wrong:
  // 300 for a target with max 127 reports "number 300".
  if (v.kind() == Value::Kind::kNumber) what = StrCat("number ", v.number());
  return Error(StrCat("json: cannot unmarshal ", what, " into ", Where(), " of type ", type));
}

Error DecodeContext::UnknownField(std::string_view name) const {
  std::string q;
  AppendQuoted(q, name);
  return Error("json: unknown field " + q);
}

Error DecodeContext::FieldError(std::string_view message) const {
  if (path_.empty()) return Error(StrCat("json: ", message));
  return Error(StrCat("json: ", Where(), ": ", message));
}

namespace detail {

// The caller passes the limits of the real target type, so one int64_t parser serves the narrower
// widths too.
Status DecodeSigned(const Value& v, int64_t min, int64_t max, int64_t& out, std::string_view type,
                    DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kNumber) return Err(ctx.TypeError(v, type));
  std::string_view s = v.number();
  int64_t x = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  // from_chars stops at the first character it can't use, so the end pointer must be checked as
  // well: "1.5" and "1e3" parse as 1 without an error code and are rejected only by that test.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || x < min || x > max) {
    return Err(ctx.TypeError(v, type));
  }
  out = x;
  return Ok();
}

Status DecodeUnsigned(const Value& v, uint64_t max, uint64_t& out, std::string_view type, DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kNumber) return Err(ctx.TypeError(v, type));
  std::string_view s = v.number();
  uint64_t x = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  // For an unsigned target from_chars accepts no minus sign, so "-1" fails here rather than
  // wrapping round.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || x > max) return Err(ctx.TypeError(v, type));
  out = x;
  return Ok();
}

Status DecodeDouble(const Value& v, double& out, std::string_view type, DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kNumber) return Err(ctx.TypeError(v, type));
  std::string_view s = v.number();
  double x = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  // from_chars leaves x unset for both overflow and underflow, so strtod tells them apart: 1e400
  // becomes infinity and fails, 1e-400 becomes 0 and is kept. The copy supplies the terminating
  // NUL that strtod needs.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error as in Go; underflow rounds towards zero.
    std::string copy(s);
    x = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(x)) return Err(ctx.TypeError(v, type));
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Err(ctx.TypeError(v, type));
  }
  out = x;
  return Ok();
}

// Parses straight to float instead of narrowing a double, which avoids rounding twice and makes
// 1e39 an overflow although a double could hold it.
Status DecodeFloat(const Value& v, float& out, DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kNumber) return Err(ctx.TypeError(v, "float32"));
  std::string_view s = v.number();
  float x = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(s);
    x = std::strtof(copy.c_str(), nullptr);
    if (std::isinf(x)) return Err(ctx.TypeError(v, "float32"));
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return Err(ctx.TypeError(v, "float32"));
  }
  out = x;
  return Ok();
}

Status EncodeTime(Writer& w, const Time& t) {
  int year = t.Civil().year;
  // digits() below writes exactly four year digits, so a wider or negative year can't be
  // represented.
  if (year < 0 || year > 9999) return Err("json: time year outside of range [0,9999]");
  // The offset is written as ±hh:mm, which RFC 3339 allows only up to 23:59.
  int offset_minutes = t.OffsetSeconds() / 60;
  if (offset_minutes >= 24 * 60 || offset_minutes <= -24 * 60)
    return Err("json: time zone hour outside of range [0,23]");
  // FormatRFC3339Nano's layout, built on the stack: this runs for every signed receipt
  // and every spool line.
  CivilTime c = t.Civil();
  // The longest text is 35 characters: 19 for date and time, 10 for the fraction and 6 for the
  // offset.
  char buf[40];
  char* p = buf;
  // Fills the field from its last digit backwards, padding with zeros, then moves p past it:
  // digits(7, 2) writes "07".
  auto digits = [&p](int v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    p += width;
  };
  digits(c.year, 4);
  *p++ = '-';
  digits(c.month, 2);
  *p++ = '-';
  digits(c.day, 2);
  *p++ = 'T';
  digits(c.hour, 2);
  *p++ = ':';
  digits(c.minute, 2);
  *p++ = ':';
  digits(c.second, 2);
  // Trailing zeros are dropped and the width shrinks with them: 5000000 ns becomes 5 with width 3,
  // written ".005". The nonzero test also keeps the loop below from running forever.
  if (c.nanosecond != 0) {
    *p++ = '.';
    int frac = c.nanosecond, width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    digits(frac, width);
  }
  if (t.OffsetSeconds() == 0) {
    *p++ = 'Z';
  } else {
    int zone = offset_minutes;
    *p++ = zone < 0 ? '-' : '+';
    // The sign is already written, so the division works on the magnitude: -330 gives "-05:30".
    if (zone < 0) zone = -zone;
    digits(zone / 60, 2);
    *p++ = ':';
    digits(zone % 60, 2);
  }
  w.String(std::string_view(buf, static_cast<size_t>(p - buf)));
  return Ok();
}

Status DecodeTime(const Value& v, Time& out, DecodeContext& ctx) {
  if (v.is_null()) return Ok();
  if (v.kind() != Value::Kind::kString) return Err(ctx.TypeError(v, "time"));
  auto t = ParseRFC3339(v.str());
  if (!t) return Err(ctx.FieldError(t.error().message()));
  out = *t;
  return Ok();
}

void EncodeBytes(Writer& w, const std::vector<uint8_t>& b) {
  // Padded standard base64 into a per-thread buffer, so keys and signatures cost no
  // allocation once it has grown.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  thread_local std::string text;
  // Every started group of three bytes takes four characters, so 4 bytes need 8.
  text.resize((b.size() + 2) / 3 * 4);
  char* p = text.data();
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "=". The
  // missing low bits are zero.
  if (size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
  w.String(text);
}

Status DecodeBytes(const Value& v, std::vector<uint8_t>& out, DecodeContext& ctx) {
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (v.kind() != Value::Kind::kString) return Err(ctx.TypeError(v, "[]uint8"));
  // Go's base64 decoder skips line breaks.
  std::string_view s = v.str();
  // Declared outside the if because s may point into it until Base64Decode has run.
  std::string stripped;
  if (s.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : s) {
      if (c != '\r' && c != '\n') stripped.push_back(c);
    }
    s = stripped;
  }
  auto b = Base64Decode(s);
  if (!b) return Err(ctx.FieldError(b.error().message()));
  out = std::move(*b);
  return Ok();
}

}  // namespace detail

}  // namespace base::json
