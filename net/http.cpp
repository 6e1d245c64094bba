/*
 * Stores header fields in the order they are added and compares their names without regard to
 * case, decodes paths and query strings, and picks a handler by method and path. A request enters
 * at Router::Serve, which asks Match for the best route, puts the wildcard values into the request
 * and calls the handler, or answers 404 or 405 itself. BodyLimit runs the same Match on a request
 * head, so the limit comes from the route that would serve it. The reply helpers set headers
 * first, then the status if they choose one, then the body.
 */
#include "net/http.h"

#include <algorithm>

#include "base/strings.h"

namespace net {

// Upper-cases a letter at the start or after a dash and lower-cases the others, so "x-request-ID"
// becomes "X-Request-Id". Only ASCII letters change; other bytes pass through.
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

// Leaves exactly one field of this name, placed last. Del runs before Add copies its arguments, so
// neither view may point into a field that is being removed.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.first, name); });
}

// The first field added under the name wins. An absent field and one with an empty value both give
// ""; Has tells them apart.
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

// Unlike header names, path and query names are compared case-sensitively.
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

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.header();
  // A length set earlier by the handler would describe a different body from the one written
  // below.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(base::StrCat(message, "\n"));
}

void WriteNoContent(ResponseWriter& w) { w.WriteHeader(204); }

// Sets no status itself, so a handler can call WriteHeader(201) first and keep it. The newline is
// joined to the text beforehand so that the reply goes out in one Write.
void WriteJSONText(ResponseWriter& w, std::string_view json) {
  w.header().Set("Content-Type", "application/json");
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json).push_back('\n');
  w.Write(body);
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // An unlisted code still gets a non-empty phrase for the status line.
    default: return "Status";
  }
}

// ---------------------------------------------------------------------------
// Percent-decoding and queries.

static int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fails on a "%" without two hex digits after it, so "%4" and "%zz" are errors while "%41" gives 4
// * 16 + 1 = 65, "A". A "+" turns into a space only when query is true; in a path it stays a plus.
base::Result<std::string> PercentDecode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: with "%4", i + 2 is 2 and the size is 2, so
      // decoding stops here.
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

// Keeps pairs in their order, repeated names included. "a=1&&b" gives ("a", "1") and ("b", ""):
// empty parts are skipped and a name without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" separates, so "k=a=b" has the value "a=b".
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = PercentDecode(k, true);
    auto dv = PercentDecode(v, true);
    // A bad escape doesn't drop the pair. The failing side is kept as it was sent, with any "+" in
    // it unchanged, while the other side is still decoded.
    out.emplace_back(dk ? *dk : std::string(k), dv ? *dv : std::string(v));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Router.

static bool IsWildcard(std::string_view seg) {
  // Needs at least one character between the braces, so "{}" counts as a literal segment.
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}';
}

// The raw path of a request (target without the query), split at "/" and each segment
// decoded. The leading empty segment of "/..." is dropped.
static std::vector<std::string> PathSegments(const Request& req) {
  std::string_view raw = req.target;
  // A request built without a target is routed by its path instead.
  if (raw.empty()) raw = req.path;
  raw = raw.substr(0, raw.find('?'));
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  std::vector<std::string> out;
  for (;;) {
    // Splitting comes before decoding, so an escaped slash can't add a segment. A trailing slash
    // does add an empty one: "/v1/accounts/" gives "v1", "accounts", "".
    size_t slash = raw.find('/');
    std::string_view seg = raw.substr(0, slash);
    auto d = PercentDecode(seg, false);
    out.push_back(d ? *d : std::string(seg));
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  return out;
}

static std::vector<std::string> PatternSegments(std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  return base::Split(pattern, '/');
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts) {
  routes_.push_back(Route{std::string(method), PatternSegments(pattern), std::move(h), opts});
}

static bool PathMatches(const std::vector<std::string>& pattern, const std::vector<std::string>& segs) {
  // No wildcard spans several segments, so the counts must agree. Serve relies on this when it
  // indexes both lists with one counter.
  if (pattern.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (IsWildcard(pattern[i])) {
      if (segs[i].empty()) return false;
    } else if (pattern[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

// True when a is more specific than b: at the first segment where one is a literal and the
// other a wildcard, the literal wins.
static bool MoreSpecific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // The leftmost difference decides. For "/v1/a/b/c", the pattern "/v1/a/b/{y}" beats
  // "/v1/a/{x}/c" at "b" against "{x}", and the later "{y}" no longer matters. Patterns with
  // wildcards in the same places are equal, which gives false in both directions.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool wa = IsWildcard(a[i]), wb = IsWildcard(b[i]);
    if (wa != wb) return !wa;
  }
  return false;
}

// Fills segs with the decoded path and returns a pointer into routes_, or null. Specificity is
// weighed only among routes that accept the method, so a literal GET route doesn't hide a wildcard
// PUT route for the same path. On a full tie the route registered first stays. The allow string is
// written only when nothing matched, and may be null if the caller has no use for it.
const Router::Route* Router::Match(const Request& req, std::vector<std::string>* segs,
                                   std::string* allow) const {
  *segs = PathSegments(req);
  const Route* best = nullptr;
  std::vector<std::string> methods;
  for (const Route& r : routes_) {
    if (!PathMatches(r.segments, *segs)) continue;
    // With head_for_get_ on, a GET route also accepts HEAD.
    bool method_ok = r.method == req.method || (head_for_get_ && req.method == "HEAD" && r.method == "GET");
    if (!method_ok) {
      methods.push_back(r.method);
      if (head_for_get_ && r.method == "GET") methods.push_back("HEAD");
      continue;
    }
    // An exact method beats HEAD served by a GET route of the same shape.
    if (!best || MoreSpecific(r.segments, best->segments) ||
        (!MoreSpecific(best->segments, r.segments) && best->method != req.method && r.method == req.method))
      best = &r;
  }
  if (!best && allow) {
    // Several routes can match the path and contribute the same method. unique drops only
    // neighbouring duplicates, hence the sort, which also makes the header independent of
    // registration order.
    std::sort(methods.begin(), methods.end());
    methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
    *allow = base::Join(methods, ", ");
  }
  return best;
}

void Router::Serve(const Request& req, ResponseWriter& w) const {
  std::vector<std::string> segs;
  std::string allow;
  const Route* r = Match(req, &segs, &allow);
  if (!r) {
    // A non-empty list means the path matched some route under another method, so the answer is
    // 405 with Allow rather than 404.
    if (!allow.empty()) {
      w.header().Set("Allow", allow);
      WriteError(w, 405, "Method Not Allowed");
    } else {
      WriteError(w, 404, "404 page not found");
    }
    return;
  }
  // The request is const here, yet its path_params are rewritten for the chosen route. Clearing
  // them first keeps values of an earlier match from being found by PathValue.
  req.path_params.clear();
  for (size_t i = 0; i < r->segments.size(); ++i) {
    const std::string& p = r->segments[i];
    // Strips the braces: "{id}" matched against "n1" stores ("id", "n1").
    if (IsWildcard(p)) req.path_params.emplace_back(p.substr(1, p.size() - 2), segs[i]);
  }
  r->handler(req, w);
}

// Gives 0 both when no route matches and when the matching route has a max_body of 0. The
// request's path_params are left alone.
size_t Router::BodyLimit(const Request& head) const {
  std::vector<std::string> segs;
  const Route* r = Match(head, &segs, nullptr);
  return r ? r->opts.max_body : 0;
}

// Both callables hold a pointer to this router, not a copy, so it must outlive the service and
// stay at the same address.
Service Router::AsService() const {
  return Service{AsHandler(), [this](const Request& head) { return BodyLimit(head); }};
}

Handler Router::AsHandler() const {
  return [this](const Request& req, ResponseWriter& w) { Serve(req, w); };
}

// ---------------------------------------------------------------------------

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins and later calls are ignored; 0 means none has been set yet.
  if (status_ == 0) status_ = status;
}

bool ResponseRecorder::Write(std::string_view data) {
  // Writing a body without a status implies 200, and a WriteHeader after that has no effect.
  if (status_ == 0) status_ = 200;
  body.append(data);
  return true;
}

bool ResponseRecorder::Flush() {
  // Flushing fixes the status just as a write does, even with an empty body.
  if (status_ == 0) status_ = 200;
  flushed = true;
  return true;
}

}  // namespace net
