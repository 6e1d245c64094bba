/*
 * Looks up header fields, path values and query values by linear scan, and decodes percent
 * escapes. Header names match without regard to case, path and query names exactly. A single-value
 * lookup that finds nothing gives an empty string, so Has and HasQuery are needed to tell an
 * absent name from an empty value.
 */
#include "net/request.h"

#include <algorithm>

#include "base/strings.h"

namespace net {

// Upper-cases a letter at the start and after each '-' and lower-cases the others: "x-REQUEST-id"
// becomes "X-Request-Id".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The new field goes to the end, not to the old one's place. The arguments must not view this
  // object's own fields, since Del runs before they are copied.
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (base::EqualFold(f.first, name)) return f.second;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (base::EqualFold(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (base::EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  return {};
}

std::string Request::QueryValue(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Percent-decoding and queries.

static int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> PercentDecode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 fails, while "%41" gives 4 * 16
      // + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return base::Err("invalid escape");
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return base::Err("invalid escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // "a=1&&b=2" gives two pairs, not three.
    if (part.empty()) continue;
    // Only the first '=' splits: "a=b=c" is "a" and "b=c"; "a" alone gets an empty value.
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = PercentDecode(k, true);
    auto dv = PercentDecode(v, true);
    // Name and value fall back separately: "a%20b=%zz" gives "a b" and "%zz".
    out.emplace_back(dk ? *dk : std::string(k), dv ? *dv : std::string(v));
  }
  return out;
}

}  // namespace net
