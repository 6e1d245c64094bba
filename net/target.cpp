/*
 * Splits a request target at its first "?", checks the query without decoding it, and decodes the
 * path one segment at a time, stopping at the first error. The helpers in target_rules classify
 * single bytes or check one piece, and ParseTarget joins their results into a Target. That Target
 * holds the path twice: as sent, which String forwards, and as decoded segments, which IDSegments
 * and InTable judge. The two agree only while a Target is left as ParseTarget filled it, since
 * nothing rechecks the fields later.
 */
#include "net/target.h"

#include <algorithm>

#include "base/strings.h"

namespace net {

// Named, not anonymous: the library is built in unity batches.
namespace target_rules {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool subDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// A byte that a path segment holds plain.
bool pathChar(unsigned char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool upperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A byte whose escape one reader takes for a separator or a terminator and another for
// data: it never appears escaped in a canonical path.
bool ambiguousEscape(unsigned char b) {
  return b < 0x20 || b == 0x7f || b == '/' || b == '\\' || b == '?' || b == '#' || b == '%';
}

base::Error fail(std::string_view why) { return base::Error(base::StrCat("request target: ", why)); }

// Decodes one segment of a path, refusing every form that is not canonical.
base::Result<std::string> segment(std::string_view raw) {
  if (raw.empty()) return base::Err(fail("empty path segment"));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      // The bound needs two bytes after "%": in "%4", i is 0 and i + 2 equals the size of 2, so
      // the test refuses it before reading past the end.
      if (i + 2 >= raw.size() || !upperHex(raw[i + 1]) || !upperHex(raw[i + 2]))
        return base::Err(fail("malformed or lower-case escape"));
      // "%C3" gives 12 * 16 + 3 = 195; the upperHex tests above keep hexValue from returning -1
      // here.
      const unsigned char b = static_cast<unsigned char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
      if (ambiguousEscape(b)) return base::Err(fail("escaped separator or control byte"));
      // With this refusal each decoded byte has just one accepted spelling, so two different paths
      // cannot decode to the same segments.
      if (pathChar(b)) return base::Err(fail("escaped character that needs no escape"));
      out.push_back(static_cast<char>(b));
      i += 2;
    } else if (pathChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      return base::Err(fail("character not allowed in a path"));
    }
  }
  if (out == "." || out == "..") return base::Err(fail("dot segment"));
  return out;
}

// Looser than segment: hex of either case and escapes such as "%2F" pass, because the query is
// never decoded or compared here.
base::Result<void> checkQuery(std::string_view q) {
  for (size_t i = 0; i < q.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(q[i]);
    if (c == '%') {
      if (i + 2 >= q.size() || hexValue(q[i + 1]) < 0 || hexValue(q[i + 2]) < 0)
        return base::Err(fail("malformed escape in the query"));
      i += 2;
    } else if (!pathChar(c) && c != '/' && c != '?') {
      return base::Err(fail("character not allowed in a query"));
    }
  }
  return {};
}

}  // namespace target_rules

std::string Target::String() const { return has_query ? base::StrCat(path, "?", query) : path; }

std::string Target::DecodedPath() const {
  // Without this case the loop would yield an empty string for the path "/".
  if (segments.empty()) return "/";
  std::string out;
  for (const auto& s : segments) out.append("/").append(s);
  return out;
}

base::Result<Target> ParseTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return base::Err(target_rules::fail("not in origin form"));
  if (target.find('#') != std::string_view::npos) return base::Err(target_rules::fail("fragment"));
  Target t;
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) {
    auto ok = target_rules::checkQuery(target.substr(q + 1));
    if (!ok) return base::Err(ok.error());
    t.query = std::string(target.substr(q + 1));
    t.has_query = true;
  }
  t.path = std::string(path);
  // "/" must return before the loop, which would pass an empty rest to segment and get an error.
  if (path == "/") return t;
  std::string_view rest = path.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    auto seg = target_rules::segment(rest.substr(0, slash));
    if (!seg) return base::Err(seg.error());
    t.segments.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    // For "/a/" this leaves rest empty after "a", so the next pass hands segment an empty piece
    // and the trailing slash is refused.
    rest.remove_prefix(slash + 1);
  }
  return t;
}

bool IDSegments(const Target& t) {
  auto id_char = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  };
  for (const std::string& seg : t.segments) {
    // The empty test comes first because front() and back() are undefined on an empty string.
    if (seg.empty() || seg.front() == '.' || seg.back() == '.') return false;
    if (!std::all_of(seg.begin(), seg.end(), [&](char c) { return id_char(static_cast<unsigned char>(c)); }))
      return false;
  }
  return true;
}

// The query plays no part in the match. Table entries must be written decoded: "/a b" matches the
// target "/a%20b", while an entry "/a%20b" matches no parsed target.
bool InTable(std::span<const std::string_view> table, const Target& t) {
  const std::string decoded = t.DecodedPath();
  return std::find(table.begin(), table.end(), std::string_view(decoded)) != table.end();
}

}  // namespace net
