// Small string helpers (g++ 12 has no <format>).
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

namespace strings_detail {
inline void AppendOne(std::string& out, std::string_view s) { out.append(s); }
inline void AppendOne(std::string& out, const char* s) { out.append(s); }
inline void AppendOne(std::string& out, const std::string& s) { out.append(s); }
inline void AppendOne(std::string& out, char c) { out.push_back(c); }
inline void AppendOne(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void AppendOne(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
template <std::floating_point T>
void AppendOne(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace strings_detail

// StrCat("status ", 403, ": ", body) concatenates strings, characters and numbers.
template <class... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  (strings_detail::AppendOne(out, args), ...);
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep);
std::string_view TrimSpace(std::string_view s);
// The first n characters (UTF-8 sequences, not bytes) of s, as Go's "%.<n>s" cuts text.
std::string_view FirstChars(std::string_view s, size_t n);
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// ---- UTF-8 ----

inline constexpr int32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at s[i] (i < s.size()) as Go's utf8.DecodeRuneInString
// does: the rune and its length, or -1 and length 1 for a byte that starts no valid
// sequence (truncated, overlong, a surrogate or above U+10FFFF).
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of a rune (at most U+10FFFF).
void AppendRune(std::string& out, uint32_t r);
// Go's strconv.IsPrint for a rune at or above U+0080.
bool IsPrintNonASCII(int32_t r);
// s with every byte that starts no valid UTF-8 sequence replaced by U+FFFD, byte for
// byte, as the JSON encoder writes such bytes; valid text comes back unchanged.
std::string ReplaceInvalidUTF8(std::string_view s);

// ---- Go's formatting ----

// Go's strconv.Quote: double quotes, \a \b \f \n \r \t \v \\ \" escapes, other
// control bytes and invalid UTF-8 as \xNN, non-printable runes as \uNNNN or
// \UNNNNNNNN; printable non-ASCII text is kept.
std::string GoQuote(std::string_view s);

// Go's strconv.FormatFloat(v, 'g', -1, 64): the shortest text that reads back
// as v ("0.5", "1e+06", "1.5e-07", "+Inf", "NaN").
std::string GoFormatFloat(double v);

}  // namespace base
