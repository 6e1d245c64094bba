/*
 * Sends a request through the direct transport or through a SOCKS5 proxy, as the stored settings
 * say when the call is made. Do and Stream both hand a lambda to Run, which picks the client,
 * swaps in an onion host where onionFor finds one, and turns proxy failures into user texts with
 * TorError. Proxied clients sit in a map under a mutex, keyed by proxy address. The page handlers
 * change the same settings Run reads, so a saved switch counts from the next request on.
 */
#include "client/app/tor.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "client/app/pageapi.h"
#include "net/server.h"
#include "net/url.h"

namespace velmor {

namespace {

using Clock = std::chrono::steady_clock;

std::string SocksOf(const Config& c) { return c.tor_socks.empty() ? std::string(kDefaultTorSocks) : c.tor_socks; }

base::Error TorMissingError(std::string_view detail) {
  return base::Error(base::StrCat(kTorMissing, " (", detail, ")"), std::string(kTorMissingKind));
}

// Turns the proxied client's failure into the texts the user sees. net names each
// SOCKS failure right after "proxy: ".
base::Error TorError(const base::Error& e, std::string_view host) {
  if (!e.Is(net::fail::kProxy)) return e;
  const std::string& m = e.message();
  size_t at = m.find("proxy: ");
  if (at == std::string::npos) return e;
  std::string_view what = std::string_view(m).substr(at + 7);
  const std::string kind(net::fail::kProxy);
  if (what.starts_with("unreachable: ")) return TorMissingError(m);
  if (what.starts_with("no acceptable method: "))
    return base::Error("tor: the proxy does not speak SOCKS5 without a password", kind);
  if (what.starts_with("SOCKS code ")) {
    // For "SOCKS code 5: refused" the 11 characters before the number go first, then everything
    // from the colon on, leaving "5". Without a colon, find gives npos and the rest is kept whole.
    std::string_view code = what.substr(11);
    code = code.substr(0, code.find(':'));
    return base::Error(base::StrCat("tor: could not reach ", host, " (SOCKS code ", code, ")"), kind);
  }
  if (what.starts_with("bad version: ") || what.starts_with("short reply: "))
    return base::Error("tor: no answer from the proxy", kind);
  if (what.starts_with("bad address type: ")) return base::Error("tor: bad proxy answer", kind);
  return e;
}

// The loopback hosts a proxy address may name.
bool LoopbackHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// A connected TCP socket to addr within the deadline, or -1 with the reason.
int DialTCP(std::string_view addr, Clock::time_point deadline, std::string* why) {
  auto hp = net::SplitHostPort(addr);
  if (!hp || hp->first.empty()) {
    *why = base::StrCat("bad address ", addr);
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string host = hp->first, port = std::to_string(hp->second);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    *why = base::StrCat("lookup ", host, ": ", gai_strerror(rc));
    return -1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the poll below limits the wait. The
    // returned socket stays that way, which is why ReadFull polls before it reads.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // poll takes a negative timeout as no limit, so a passed deadline becomes 0, which looks
      // once and returns.
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (ready == 1) {
        // A socket also turns writable when its connect has failed. SO_ERROR holds the real
        // outcome, and errno gets it for the message below.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        rc = -1;
        // poll leaves errno alone on a timeout, so the reason is set by hand.
        if (ready == 0) errno = ETIMEDOUT;
      }
    }
    // The caller owns the socket from here and has to close it.
    if (rc == 0) break;
    *why = base::StrCat("dial tcp ", addr, ": ", std::strerror(errno));
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

// Reads exactly n bytes before the deadline.
bool ReadFull(int fd, char* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    // 0 means the peer closed before n bytes came, which fails like an error.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

TorSwitch::TorSwitch(const Store& store, std::shared_ptr<net::Transport> direct, Defaults defaults,
                     net::ClientOptions proxy_options)
    : store_(store), direct_(std::move(direct)), defaults_(std::move(defaults)),
      proxy_options_(std::move(proxy_options)) {}

std::shared_ptr<net::Client> TorSwitch::viaTor(std::string_view socks) {
  // Held over the lookup and the insert, so two requests at once cannot build two clients for one
  // address.
  std::lock_guard l(mu_);
  if (auto it = socks_.find(socks); it != socks_.end()) return it->second;
  net::ClientOptions opts = proxy_options_;
  auto hp = net::SplitHostPort(socks);
  if (hp && hp->first.find(':') != std::string::npos)
    opts.proxy = base::StrCat("socks5h://[", hp->first, "]:", hp->second);
  else
    opts.proxy = base::StrCat("socks5h://", socks);
  opts.connect_timeout = std::chrono::seconds(60);
  opts.resolve.clear();  // names are the proxy's to resolve
  auto client = std::make_shared<net::Client>(std::move(opts));
  socks_.emplace(std::string(socks), client);
  return client;
}

std::optional<std::string> TorSwitch::onionFor(std::string_view url) const {
  auto u = net::ParseURL(url);
  if (!u) return std::nullopt;
  auto same_host = [&](std::string_view def) {
    auto d = net::ParseURL(def);
    return d && d->HostPort() == u->HostPort();
  };
  if (u->path.starts_with("/v1/") && same_host(defaults_.gateway)) return defaults_.gateway_onion;
  if (u->path.starts_with("/api/") && same_host(defaults_.chat_service)) return defaults_.chat_onion;
  return std::nullopt;
}

template <class Send>
base::Result<net::ClientResponse> TorSwitch::Run(const net::ClientRequest& req, const Send& send) {
  // One copy of the settings serves the whole request, so a change meanwhile cannot mix the old
  // switch with the new address.
  const Config cfg = store_.Get();
  if (!cfg.tor) return send(*direct_, req);
  net::ClientRequest copy = req;
  if (auto onion = onionFor(req.url)) {
    // onionFor has parsed this same URL, so u holds a value. Port 0 leaves the port to the scheme,
    // which gives 80 for http.
    auto u = net::ParseURL(req.url);
    u->scheme = "http";
    u->host = *onion;
    u->port = 0;
    copy.url = u->String();
    // A Host header set by the caller would still name the ordinary host.
    if (copy.headers.Has("Host")) copy.headers.Set("Host", *onion);
  }
  auto target = net::ParseURL(copy.url);
  if (!target) return std::unexpected(target.error());
  // Checked before the proxy sees anything: a SOCKS5 name is at most 255 bytes.
  std::string host = target->host;
  // An IPv6 literal is measured and reported without its brackets: [::1] becomes ::1.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > 255) return base::Err("tor: bad address");
  auto client = viaTor(SocksOf(cfg));
  auto r = send(*client, copy);
  if (!r) return std::unexpected(TorError(r.error(), host));
  return r;
}

base::Result<net::ClientResponse> TorSwitch::Do(const net::ClientRequest& req) {
  return Run(req, [](net::Transport& t, const net::ClientRequest& r) { return t.Do(r); });
}

base::Result<net::ClientResponse> TorSwitch::Stream(const net::ClientRequest& req, const net::HeadCallback& on_head,
                                                    const net::BodyCallback& on_body) {
  return Run(req, [&](net::Transport& t, const net::ClientRequest& r) { return t.Stream(r, on_head, on_body); });
}

base::Status torCheck(std::string_view addr, std::chrono::milliseconds limit) {
  // Connecting and reading share one deadline: with 6 seconds, a connect that takes 2 leaves 4 for
  // the answer.
  const auto deadline = Clock::now() + limit;
  std::string why;
  int fd = DialTCP(addr, deadline, &why);
  if (fd < 0) return std::unexpected(TorMissingError(why));
  // SOCKS5 greeting: version 5, one method offered, method 0, which means no password.
  const char hello[3] = {5, 1, 0};
  char answer[2] = {0, 0};
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. The chosen
  // method in answer[1] is not looked at, so a proxy that wants a password passes here and the
  // requests fail later with TorError's text.
  bool ok = ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello) &&
            ReadFull(fd, answer, sizeof answer, deadline) && answer[0] == 5;
  ::close(fd);
  if (!ok) return base::Err("那个地址上不是 SOCKS5 代理");
  return base::Ok();
}

namespace {

TorView ViewOf(const Config& c, std::string note) { return TorView{c.tor, SocksOf(c), std::move(note)}; }

struct TorRequest {
  bool on = false;
  std::string socks;
  BASE_JSON_FIELDS(Field("on", &TorRequest::on), Field("socks", &TorRequest::socks));
};

}  // namespace

void HandleTorGet(const Store& store, const net::Request&, net::ResponseWriter& w) {
  writeJSON(w, 200, ViewOf(store.Get(), ""));
}

void HandleTorPost(Store& store, const net::Request& req, net::ResponseWriter& w) {
  TorRequest body;
  if (!readJSON(w, req, body)) return;
  std::string socks(base::TrimSpace(body.socks));
  if (socks.empty()) socks = kDefaultTorSocks;
  auto hp = net::SplitHostPort(socks);
  // This runs for off as well, so the handler stores no address outside the loopback names.
  if (!hp || !LoopbackHost(hp->first) || hp->second == 0) {
    writeError(w, 400, "Tor 代理的地址要写成 127.0.0.1:9050 这样（只能是本机）");
    return;
  }
  // A failed check returns before the update, which leaves the old settings in force. Switching
  // off needs no running proxy.
  if (body.on) {
    if (auto st = torCheck(socks, kTorCheckLimit); !st) {
      writeError(w, 400, st.error().message());
      return;
    }
  }
  if (auto st = store.Update([&](Config& c) {
        c.tor = body.on;
        c.tor_socks = socks;
      });
      !st) {
    writeError(w, 500, "could not save the setting: " + st.error().message());
    return;
  }
  writeJSON(w, 200, ViewOf(store.Get(), body.on ? std::string(kTorOnNote) : ""));
}

}  // namespace velmor
