// The HTTP client (libcurl underneath; nothing of curl in this header). Plain HTTP to a
// loopback address (an engine, a local service) takes a path of its own on blocking
// sockets (net/plain_client.h), which costs a fraction of curl's polled loop per request;
// the behaviour callers see is the same.
//
//   net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(10)});
//   auto resp = client.Do({.method = "GET", .url = "http://127.0.0.1:8080/v1/ping"});
//   if (!resp) return resp.error();
//
// Connections are kept per host (scheme, host, port) and reused; at most
// max_idle_per_host idle ones are kept. A Client may be used from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http.h"
#include "net/transport.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace net {

// Lets an outer layer set up TLS for every connection the client makes.
struct TLSHook {
  // Called with each new connection's SSL_CTX before the handshake: client certificate,
  // ALPN ids, verify callback. curl's own ALPN is switched off when a hook is set.
  std::function<base::Status(SSL_CTX*)> configure;
  // The hook checks the peer itself (its verify callback): curl's host-name check is off.
  // Chain verification still runs, through the hook's callback when it sets one.
  bool own_peer_check = false;
};

struct ClientOptions {
  // Time to set up the connection (TCP, proxy and TLS); 0 = curl's default (300 s).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The whole exchange; 0 = no limit.
  std::chrono::milliseconds timeout{0};
  // A transfer slower than low_speed_bytes per second for low_speed_time fails.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Idle connections kept per host.
  size_t max_idle_per_host = 2;
  // Cap of a body read by Do.
  size_t max_body = 64 << 20;
  // "socks5h://127.0.0.1:9050" (host names resolved by the proxy); empty = none.
  std::string proxy;
  // Fixed name-to-address entries, "host:port:address" (curl's resolve list), so tests
  // can give loopback servers names.
  std::vector<std::string> resolve;
  // An extra CA file trusted besides the system's; empty = none.
  std::string ca_file;
  TLSHook tls;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // A byte range "first-last" or "first-" (sent as "Range: bytes=...").
  std::string range;
  // Stops the exchange when requested.
  std::stop_token stop;
  // The request must never reach the server twice: it goes out on a new connection, as
  // curl sends a request again on a fresh one when a reused connection dies before any
  // reply byte (a server that acted on it and then lost the connection would see it twice).
  bool no_replay = false;
  // A Unix stream socket to connect to instead of the URL's host and port, which then
  // only name the Host header (a local engine on a socket in the user's own folder);
  // empty = the URL's address.
  std::string unix_socket;
  // Per-request overrides of the client's options.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<size_t> max_body;
  std::optional<std::chrono::milliseconds> connect_timeout;  // TCP, proxy and TLS handshake
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;   // empty when streamed
  Headers trailers;   // after a chunked body
  // Set during a streamed exchange on the loopback path (curl's leaves them false), for
  // callers that pass what they get on at once and would rather not send the head or the
  // last piece alone. head_with_body, at the head callback: the body's first bytes (or its
  // end) came in with the head, so what follows the head needs no wait on the network.
  // last_piece, at a body callback: this piece ends the body (its end is already read).
  // The head given to the head callback stays valid until the exchange returns.
  bool head_with_body = false;
  bool last_piece = false;
};

// Errors carry the kinds of net/transport.h.
class Client : public Transport {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole body, failing with "response body too large"
  // when it exceeds the cap. Any HTTP status is a successful result.
  base::Result<ClientResponse> Do(const ClientRequest& req) override;
  // Sends the request and hands the body over piece by piece. The result holds status,
  // headers and trailers. Stopping from a callback is an error "stopped by callback".
  base::Result<ClientResponse> Stream(const ClientRequest& req, const HeadCallback& on_head,
                                      const BodyCallback& on_body) override;

  // Do for several requests from one thread. Those that take the plain path to a loopback
  // address (see TakesPlainPath) are all sent, each on a connection of its own, before
  // their replies are read, so they are in flight at once; the others run one after
  // another. Results in the order of the requests. on_head, when set, is called with the
  // index and head of each reply as it is read (before its body, so also when the body
  // then fails; for the others, once their Do has succeeded).
  std::vector<base::Result<ClientResponse>> DoAll(
      std::span<const ClientRequest> reqs,
      const std::function<void(size_t, const ClientResponse&)>& on_head = {});
  // Whether the request goes over the client's own plain HTTP/1.1 path: an "http" URL
  // naming a loopback IP address with no user part, no proxy, no fixed name entries, no
  // low-speed limit and no Expect header.
  bool TakesPlainPath(const ClientRequest& req) const;

  const ClientOptions& options() const { return opts_; }

  struct Pool;      // defined in client.cpp
  struct Transfer;  // defined in client.cpp

 private:
  base::Result<ClientResponse> Run(const ClientRequest& req, Transfer& t);
  ClientOptions opts_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace net
