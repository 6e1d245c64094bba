#include "net/router.h"

#include <algorithm>

#include "base/strings.h"

namespace net {

static bool IsWildcard(std::string_view seg) {
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}';
}

// The raw path of a request (target without the query), split at "/" and each segment
// decoded. The leading empty segment of "/..." is dropped.
static std::vector<std::string> PathSegments(const Request& req) {
  std::string_view raw = req.target;
  if (raw.empty()) raw = req.path;
  raw = raw.substr(0, raw.find('?'));
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  std::vector<std::string> out;
  for (;;) {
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

void Router::HandlePrefix(std::string_view method, std::string_view prefix, Handler h, RouteOptions opts) {
  std::vector<std::string> segs = PatternSegments(prefix);
  if (!segs.empty() && segs.back().empty()) segs.pop_back();
  routes_.push_back(Route{std::string(method), std::move(segs), std::move(h), opts, true});
}

// A prefix route's segments must all be there, followed by at least one more (possibly
// empty) segment: "/v1/" takes "/v1/" and "/v1/x/y" but not "/v1".
static bool PrefixMatches(const std::vector<std::string>& prefix, const std::vector<std::string>& segs) {
  if (segs.size() <= prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != segs[i]) return false;
  return true;
}

static bool PathMatches(const std::vector<std::string>& pattern, const std::vector<std::string>& segs) {
  if (pattern.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (IsWildcard(pattern[i])) {
      // "." and ".." (also escaped) name no resource of their own: a handler must never
      // take them for an ID, nor a path built from them climb out of its folder.
      // Nor may a decoded "/" or NUL turn one segment into several, or end a name early.
      if (segs[i].empty() || segs[i] == "." || segs[i] == ".." ||
          segs[i].find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return false;
    } else if (pattern[i] != segs[i]) {
      return false;
    }
  }
  return true;
}

// True when a is more specific than b: at the first segment where one is a literal and the
// other a wildcard, the literal wins.
static bool MoreSpecific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool wa = IsWildcard(a[i]), wb = IsWildcard(b[i]);
    if (wa != wb) return !wa;
  }
  return false;
}

const Router::Route* Router::Match(const Request& req, std::vector<std::string>* segs,
                                   std::string* allow) const {
  *segs = PathSegments(req);
  // A path with a "." or ".." segment (also escaped) names nothing here: a prefix route
  // must not take "/v1/../x", which a peer behind it would read as "/x".
  for (const std::string& s : *segs)
    if (s == "." || s == "..") return nullptr;
  const Route* best = nullptr;
  const Route* best_prefix = nullptr;
  std::vector<std::string> methods;
  // How well a route's method fits: its own method, then any method, then HEAD by GET.
  auto rank = [&](const Route& r) { return r.method == req.method ? 2 : r.method == kAnyMethod ? 1 : 0; };
  for (const Route& r : routes_) {
    if (r.prefix ? !PrefixMatches(r.segments, *segs) : !PathMatches(r.segments, *segs)) continue;
    bool method_ok = r.method == req.method || r.method == kAnyMethod ||
                     (head_for_get_ && req.method == "HEAD" && r.method == "GET");
    if (!method_ok) {
      methods.push_back(r.method);
      if (head_for_get_ && r.method == "GET") methods.push_back("HEAD");
      continue;
    }
    if (r.prefix) {
      if (!best_prefix || r.segments.size() > best_prefix->segments.size() ||
          (r.segments.size() == best_prefix->segments.size() && rank(r) > rank(*best_prefix)))
        best_prefix = &r;
      continue;
    }
    // A better-fitting method beats HEAD served by a GET route of the same shape.
    if (!best || MoreSpecific(r.segments, best->segments) ||
        (!MoreSpecific(best->segments, r.segments) && rank(r) > rank(*best)))
      best = &r;
  }
  if (!best) best = best_prefix;
  if (!best && allow) {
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
    if (!allow.empty()) {
      w.header().Set("Allow", allow);
      WriteError(w, 405, "Method Not Allowed");
    } else {
      WriteError(w, 404, "404 page not found");
    }
    return;
  }
  req.path_params.clear();
  for (size_t i = 0; i < r->segments.size() && !r->prefix; ++i) {
    const std::string& p = r->segments[i];
    if (IsWildcard(p)) req.path_params.emplace_back(p.substr(1, p.size() - 2), segs[i]);
  }
  r->handler(req, w);
}

size_t Router::BodyLimit(const Request& head) const {
  std::vector<std::string> segs;
  const Route* r = Match(head, &segs, nullptr);
  return r ? r->opts.max_body : 0;
}

bool Router::RunsInline(const Request& head) const {
  std::vector<std::string> segs;
  const Route* r = Match(head, &segs, nullptr);
  return r && r->opts.inline_handler;
}

Service Router::AsService() const {
  bool any_inline = false;
  for (const Route& r : routes_) any_inline = any_inline || r.opts.inline_handler;
  Service s{AsHandler(), [this](const Request& head) { return BodyLimit(head); }, nullptr};
  if (any_inline) s.run_inline = [this](const Request& head) { return RunsInline(head); };
  return s;
}

Handler Router::AsHandler() const {
  return [this](const Request& req, ResponseWriter& w) { Serve(req, w); };
}

}  // namespace net
