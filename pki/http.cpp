/*
 * Sends requests over mutual TLS and reports a refused handshake with the peer check's own reason.
 * That reason passes through a per-thread slot: the verify callback fills it while the request
 * runs, and the wrapper here empties it before the call and reads it after a failure. Server code
 * goes the other way and reads the caller's role and ID from the request's certificates.
 */
#include "pki/http.h"

#include "pki/verify.h"

namespace pki {

namespace {

net::ClientOptions Options(const TLSConfig& config, std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  o.max_idle_per_host = 64;
  // The lambda holds its own copy of config, so the shared state outlives the caller's object.
  o.tls.configure = [config](SSL_CTX* ctx) { return config.Apply(ctx); };
  o.tls.own_peer_check = true;
  return o;
}

template <class F>
base::Result<net::ClientResponse> WithRefusal(F&& call) {
  // A reason left by an earlier handshake on this thread would otherwise be blamed for this call's
  // failure.
  ClearLastRefusal();
  auto r = call();
  if (!r) {
    std::string why = TakeLastRefusal();
    if (!why.empty()) return base::Err(why);
  }
  ClearLastRefusal();
  return r;
}

}  // namespace

HTTPClient::HTTPClient(const TLSConfig& config, std::chrono::milliseconds timeout)
    : client_(Options(config, timeout)) {}

base::Result<net::ClientResponse> HTTPClient::Do(const net::ClientRequest& req) {
  return WithRefusal([&] { return client_.Do(req); });
}

base::Result<net::ClientResponse> HTTPClient::Stream(const net::ClientRequest& req,
                                                     const net::HeadCallback& on_head,
                                                     const net::BodyCallback& on_body) {
  return WithRefusal([&] { return client_.Stream(req, on_head, on_body); });
}

std::unique_ptr<pki::HTTPClient> Identity::HTTPClient(std::optional<Expectation> expect) const {
  return std::make_unique<pki::HTTPClient>(ClientConfig(std::move(expect)));
}

std::optional<Peer> PeerFromState(const net::Request& req) {
  if (req.peer_certificates.empty()) return std::nullopt;
  auto cert = ParseCertDER(req.peer_certificates.front());
  if (!cert) return std::nullopt;
  auto peer = PeerOf(*cert);
  if (!peer) return std::nullopt;
  return *peer;
}

std::optional<pki::Peer> Identity::Peer(const net::Request& req) const {
  auto peer = PeerFromState(req);
  // Looked up at each call, so a peer revoked while its connection stays open is no longer named.
  if (!peer || Revoked(peer->ID)) return std::nullopt;
  return peer;
}

}  // namespace pki
