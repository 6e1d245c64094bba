/*
 * Locale-independent splitting and digit parsing for ASCII text, plus printf-style number
 * formatting that is not cut off at a fixed buffer size.
 */
#include "fit/text.h"

#include <cstdint>
#include <cstdio>

namespace fit::text {

std::string Fixed(double v, int decimals) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  // snprintf returned the full length without the terminator, so one extra byte is reserved for it
  // and trimmed off below.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, v);
  out.resize(n);
  return out;
}

std::vector<std::string> Tokens(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : name) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool ParseDigits(std::string_view s, int* out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so v never overflows: at 214748364 a next digit of 7 passes and 8
    // is refused.
    if (v > (2147483647 - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace fit::text
