/*
 * Keeps the list of gateway addresses and sends https requests along it until one address can be
 * reached. OpenEndpoints fills the list from disk or the defaults, Learn replaces it and
 * SetPrimary names the configured gateway. For each request Failover::Run asks order() for the
 * hosts, rewrites the URL with WithHost, and reports the host that answered through worked(),
 * which puts it first next time. One mutex guards the list, its version, the sticky host and the
 * primary, and it is not held while a request is under way.
 */
#include "client/app/endpoints.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/files.h"
#include "base/strings.h"
#include "net/url.h"

namespace velmor {

namespace {

// The parts of a version; any piece that is not a decimal integer makes it {-1}.
std::vector<long long> vparts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<long long> out;
  for (const std::string& piece : base::Split(v, '.')) {
    std::string_view p = piece;
    // std::from_chars does not accept a leading plus, so it is removed by hand: "+1" reads as 1.
    if (p.starts_with('+')) p.remove_prefix(1);
    long long n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // The whole piece must be consumed: "4x" parses as 4 but stops early, so the entire version
    // becomes {-1}, below any version of non-negative parts.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return {-1};
    out.push_back(n);
  }
  return out;
}

}  // namespace

bool versionNewer(std::string_view a, std::string_view b) {
  const auto pa = vparts(a);
  const auto pb = vparts(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const long long x = i < pa.size() ? pa[i] : 0;
    const long long y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::vector<std::string> cleanEndpoints(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    std::string_view text = base::TrimSpace(entry);
    // The parser lower-cases the scheme; the entry must say https itself.
    if (!base::HasPrefix(base::ToLower(text.substr(0, 8)), "https://")) continue;
    auto u = net::ParseURL(text);
    if (!u || u->scheme != "https" || u->host.empty() || !u->user.empty() || !u->password.empty()) continue;
    // The text is searched as well because a bare "?" at the end leaves the parsed query empty.
    if (!u->query.empty() || text.find('?') != std::string_view::npos) continue;
    if (!u->fragment.empty() || (u->path != "/" && !u->path.empty())) continue;
    std::string clean = "https://" + u->HostPort();
    // Compared in cleaned form, so spellings that differ in case or a final slash count as one
    // entry; the first keeps its place.
    if (std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
  }
  return out;
}

bool notSent(const base::Error& e) {
  // A timeout is left out: it does not tell whether the server already acted on the request.
  return e.Is(net::fail::kDNS) || e.Is(net::fail::kConnect) || e.Is(net::fail::kTLS);
}

Endpoints::Endpoints(std::filesystem::path path, std::string version, std::vector<std::string> urls)
    : path_(std::move(path)), version_(std::move(version)), urls_(std::move(urls)) {}

void Endpoints::Learn(std::string_view version, const std::vector<std::string>& urls) {
  auto clean = cleanEndpoints(urls);
  if (clean.empty()) return;
  std::lock_guard l(mu_);
  // Only a strictly newer held version blocks the offer, so an equal one replaces the list. An
  // empty held version, as with the defaults, accepts any offer.
  if (!version_.empty() && versionNewer(version_, version)) return;
  version_ = std::string(version);
  urls_ = std::move(clean);
  if (path_.empty()) return;
  // Written under the lock, so the file cannot end up with an older list than memory when two
  // calls overlap.
  auto text = base::json::Encode(EndpointsFile{version_, urls_});
  if (text) (void)base::WriteFileAtomic(path_, *text, 0600);
}

void Endpoints::SetPrimary(std::string_view gateway) {
  auto u = net::ParseURL(gateway);
  if (!u) return;
  std::lock_guard l(mu_);
  primary_ = u->HostPort();
}

std::vector<std::string> Endpoints::order(std::string_view host) const {
  std::lock_guard l(mu_);
  if (urls_.empty()) return {};
  auto strip = [](std::string_view u) { return u.substr(std::min(u.size(), std::string_view("https://").size())); };
  bool listed = host == primary_;
  for (const std::string& u : urls_)
    if (strip(u) == host) listed = true;
  // A host that is neither listed nor primary must not be redirected to a gateway, so it gets no
  // alternatives.
  if (!listed) return {};
  std::vector<std::string> out;
  auto add = [&](std::string_view h) {
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.emplace_back(h);
  };
  // The last host that worked leads, then the one asked for, then the list; add() skips repeats.
  // With b sticky, a request to a in the list [a, b] gives b, a.
  if (!sticky_.empty()) add(strip(sticky_));
  add(host);
  for (const std::string& u : urls_) add(strip(u));
  return out;
}

void Endpoints::worked(std::string_view host) {
  std::lock_guard l(mu_);
  sticky_ = base::StrCat("https://", host);
}

std::string Endpoints::Version() const {
  // The getters return copies made under the lock, so the caller's value stays unchanged when
  // Learn or worked runs later.
  std::lock_guard l(mu_);
  return version_;
}
std::vector<std::string> Endpoints::URLs() const {
  std::lock_guard l(mu_);
  return urls_;
}
std::string Endpoints::Sticky() const {
  std::lock_guard l(mu_);
  return sticky_;
}
std::string Endpoints::Primary() const {
  std::lock_guard l(mu_);
  return primary_;
}

std::shared_ptr<Endpoints> OpenEndpoints(const std::filesystem::path& dir, const std::vector<std::string>& defaults) {
  const auto path = dir / "endpoints.json";
  EndpointsFile file;
  if (auto text = base::ReadFile(path); text) {
    // Decoded into a separate object, so a file that fails halfway leaves no version behind
    // without its list.
    EndpointsFile read;
    if (base::json::DecodeInto(*text, read)) file = std::move(read);
  }
  auto urls = cleanEndpoints(file.urls);
  if (urls.empty()) urls = cleanEndpoints(defaults);
  return std::make_shared<Endpoints>(path, file.version, std::move(urls));
}

base::Result<std::string> WithHost(std::string_view url, std::string_view host) {
  auto u = BASE_TRY(net::ParseURL(url));
  std::string_view name = host;
  int port = 0;
  std::string_view rest;
  // A bracketed IPv6 host has colons of its own, so the port is looked for after the "]":
  // "[::1]:9" splits into "[::1]" and ":9".
  if (name.starts_with('[')) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return base::Err(base::StrCat("bad host ", host));
    rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    rest = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != ':') return base::Err(base::StrCat("bad host ", host));
    auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
    // Zero is refused because port 0 stands below for no port given.
    if (ec != std::errc() || end != rest.data() + rest.size() || port <= 0 || port > 65535)
      return base::Err(base::StrCat("bad host ", host));
  }
  if (name.empty()) return base::Err(base::StrCat("bad host ", host));
  u.host = std::string(name);
  // Set even when host has no port, so the old address's port does not carry over.
  u.port = port;
  return u.String();
}

// Both pointers must be non-null: Run and the send callbacks use them without a test.
Failover::Failover(std::shared_ptr<net::Transport> base, std::shared_ptr<Endpoints> eps)
    : base_(std::move(base)), eps_(std::move(eps)) {}

// Shared by Do and Stream, which differ only in the send they pass; both live in this file, so the
// template needs no definition in the header.
template <class Send>
base::Result<net::ClientResponse> Failover::Run(const net::ClientRequest& req, const Send& send) {
  auto u = net::ParseURL(req.url);
  if (!u || u->scheme != "https" || req.body.size() > kMaxReplayBody) return send(req);
  const auto hosts = eps_->order(u->HostPort());
  if (hosts.size() < 2) return send(req);

  // Each try gets what is left of the request's own time limit.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  // A fixed end point for all tries together: with a 30 s limit and 8 s lost at the first host,
  // the second gets about 22 s.
  if (req.timeout && req.timeout->count() > 0) deadline = Clock::now() + *req.timeout;

  base::Error last;
  for (const std::string& host : hosts) {
    net::ClientRequest copy = req;
    auto url = WithHost(req.url, host);
    if (!url) {
      last = url.error();
      continue;
    }
    copy.url = std::move(*url);
    // A Host header set by the caller would otherwise still name the first address.
    if (copy.headers.Has("Host")) copy.headers.Set("Host", host);
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) break;
      copy.timeout = left;
    }
    // An address that stalls in the connect or the handshake must leave time for the next.
    if (connect_limit.count() > 0 && !copy.connect_timeout) copy.connect_timeout = connect_limit;
    auto r = send(copy);
    // Any HTTP status counts as success, a 503 too, because the server did receive the request.
    if (r) {
      eps_->worked(host);
      return r;
    }
    last = r.error();
    if (req.stop.stop_requested() || !notSent(last)) break;
  }
  return std::unexpected(last);
}

base::Result<net::ClientResponse> Failover::Do(const net::ClientRequest& req) {
  return Run(req, [&](const net::ClientRequest& r) { return base_->Do(r); });
}

base::Result<net::ClientResponse> Failover::Stream(const net::ClientRequest& req, const net::HeadCallback& on_head,
                                                   const net::BodyCallback& on_body) {
  // Passing the same callbacks to each try is sound because a retry follows only a failure before
  // sending, when no reply can have begun.
  return Run(req, [&](const net::ClientRequest& r) { return base_->Stream(r, on_head, on_body); });
}

}  // namespace velmor
