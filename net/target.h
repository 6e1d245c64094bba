// The one reading of a request target that a proxy checks and forwards.
//
// A proxy that decides by the path (what it meters, what it lets through) must forward the
// very path it decided on: when it checks one reading of a target and the peer behind it
// acts on another ("/completion#/chat/completions", "/v1/x/../completion",
// "/v1%2Fcompletion", "//completion"), the check is worth nothing. So a target is taken
// only in its canonical form, in which every reading agrees, and anything else is refused:
//
//   auto t = net::ParseTarget(req.target);        // refuse the request on an error
//   if (!t) return WriteError(w, 400, "bad request target");
//   if (net::InTable(kMeteredRoutes, *t)) ...     // exact match, never by suffix or prefix
//   up.url = upstream + t->String();              // rebuilt from what was checked
//
// Canonical form of a target:
//   - origin form: starts with "/"; "*" and absolute forms are refused;
//   - no "#" anywhere (a fragment is never part of a request);
//   - the path is "/" alone, or "/" followed by non-empty segments separated by "/": no
//     empty segment ("//", a trailing "/"), no "." or ".." segment, plain or escaped;
//   - every path byte is an unreserved character, a sub-delimiter, ":" or "@", or an
//     escape "%XX" with upper-case hex of a byte that may not appear plain: an escaped
//     unreserved character ("%41"), lower-case hex or a malformed escape is refused, and
//     so are escapes of separators and of what readers treat as one ("%2F", "%5C", "%3F",
//     "%23", "%25") and of control bytes ("%00".."%1F", "%7F");
//   - the query (after the first "?") holds only query characters (those of the path, "/"
//     and "?") and well-formed escapes; it is kept as sent.
// Hence ParseTarget(s) succeeds only when its result's String() is s itself.
//
// The ID segment rule (IDSegments), for an upstream whose routes carry names and IDs
// (model names, job and video IDs), which a gateway's framework may read two ways when
// they hold anything else: every decoded segment is one or more of exactly these bytes
//
//     A-Z a-z 0-9 . _ : -
//
// and neither begins nor ends with ".". So no escape survives (an escaped byte is never
// one of these: "%FF", overlong "%C0%AE" and full-width "%EF%BC%8E" dots, "%20" are
// refused), no "name." that a reader may take for "name", no ".json"-style hidden name.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace net {

struct Target {
  // The path as checked and as it is forwarded (escapes kept): "/v1/chat/completions".
  std::string path;
  // The decoded segments of the path, in order; none for "/".
  std::vector<std::string> segments;
  // The query without its "?", as sent; has_query tells "/x?" from "/x".
  std::string query;
  bool has_query = false;

  // The target rebuilt from its parts: path, then "?" and the query when there was one.
  std::string String() const;
  // The decoded path: "/" followed by the segments joined with "/".
  std::string DecodedPath() const;
};

// Parses a request target in its canonical form (above). Errors: "request target: " and
// the reason.
base::Result<Target> ParseTarget(std::string_view target);

// Whether every segment of t's path keeps the ID segment rule above (true for "/").
bool IDSegments(const Target& t);

// Whether the target's path is exactly one of the table's paths (compared as decoded text,
// byte for byte: no case folding, no suffix or prefix match).
bool InTable(std::span<const std::string_view> table, const Target& t);

}  // namespace net
