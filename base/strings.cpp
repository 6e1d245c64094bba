/*
 * Implements the text helpers around one UTF-8 decoder: DecodeRune classifies the bytes at a
 * position, and the replacing and quoting functions step through their input by the length it
 * returns. Bad input is reported as rune -1 with length 1, so those loops always advance and
 * handle it byte by byte. Number formatting rearranges the digits that std::to_chars produces. The
 * trimming and cutting helpers return views into the caller's text, which must outlive them.
 */
#include "base/strings.h"

#include <cmath>

namespace base {

namespace {

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts at the highest nibble, so leading zeros are kept: 0x1F with 2 digits gives "1f", with 4
  // digits "001f". More than 8 digits would shift by at least the width of v.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t left = s.size() - i;
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    // The length test comes first, so a truncated sequence is refused without reading past the end
    // of s.
    return k < left && b(k) >= lo && b(k) <= hi;
  };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // have a one-byte form.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {-1, 1};
    return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would give a value under 0x800, an overlong form; after
    // 0xED one above 0x9F would give a surrogate.
    uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {-1, 1};
    // For E2 82 AC the parts are 0x2000, 0x80 and 0x2C, which make 0x20AC.
    return {((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong, and after 0xF4 one above 0x8F would
    // exceed U+10FFFF.
    uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {-1, 1};
    return {((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
  // Reached by stray continuation bytes and by lead bytes outside the ranges above.
  return {-1, 1};
}


// The size of r picks the number of bytes, each trailing byte carrying six bits. U+FFFD falls in
// the three-byte case and becomes EF BF BD. Surrogates are not checked for here.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintNonASCII(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  // The ranges must stay in ascending order and not overlap, because the loop stops at the first
  // one that begins above r.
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


std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // One bad byte grows into three, so the result can be longer than the reserved size.
    if (r < 0) AppendRune(out, kRuneError);
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r < 0) {
      out.append("\\x");
      // The raw byte is printed because r is -1 here. A genuine U+FFFD in the text decodes
      // normally and is kept as it is.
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
      // What arrives here is a control character, 0x7F or a non-printable rune from 0x80 up.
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
  // std::from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  const int nd = static_cast<int>(digits.size());
  // Exponents from -4 to 5 are written out in full: 123456 has exponent 5 and stays plain, while
  // 1234567 has 6 and becomes "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e-05"; a longer one such as 100 is written
    // whole.
    if (a < 10) out.push_back('0');
    out.append(StrCat(a));
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    // Positions beyond the known digits are filled with zeros: 100 has the single digit "1" and dp
    // 3.
    for (int i = 0; i < dp; ++i) out.push_back(i < nd ? digits[i] : '0');
  } else {
    out.push_back('0');
  }
  if (nd > dp) {
    out.push_back('.');
    // A negative i stands for a zero between the point and the first digit. For 0.0001 dp is -3,
    // so three zeros come before the "1".
    for (int i = dp; i < nd; ++i) out.push_back(i < 0 ? '0' : digits[i]);
  }
  return out;
}


std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty, so n separators give n + 1 pieces and an empty s gives
      // one empty string.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view FirstChars(std::string_view s, size_t n) {
  size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The stop is at the lead
    // byte of character n + 1, so the last character kept is whole.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
  }
  return s.substr(0, i);
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through unchanged.
static char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// substr shortens the count to what s has, so an s shorter than p simply compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  // Without the size test the subtraction would wrap around and substr would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace base
