// An HTTP/3 server with mutual TLS over QUIC on the direct path's UDP socket (ngtcp2,
// nghttp3 and GnuTLS). Requests are served by ordinary net handlers: the adapter builds a
// net::Request and hands the handler a net::ResponseWriter that streams through nghttp3
// (flushes, trailers, early status, parking, and a stop token that fires when the client
// goes away).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>

#include "base/result.h"
#include "net/http.h"
#include "relay/direct_udp.h"

namespace pki {
class Identity;
}

namespace relay {

struct H3Settings {
  std::chrono::milliseconds handshake_timeout{3000};
  std::chrono::milliseconds idle_timeout{45000};
  std::chrono::milliseconds keep_alive{15000};
  // How long a stop waits for requests in flight before closing every connection.
  std::chrono::milliseconds drain{5000};
  // Body cap when the service names none.
  size_t max_body_bytes = 1 << 20;
  // Cap on a request's header section (names, values and 32 bytes per field); past it
  // the request is answered 431.
  size_t max_header_bytes = 64 * 1024;
  // Handler threads, grown on demand as in the HTTP server's pool, and requests that may
  // wait for one; a request beyond both is answered 503 at once.
  int max_workers = 64;
  int max_waiting = 256;
};

class H3Server {
 public:
  H3Server(std::shared_ptr<pki::Identity> id, UDPTransport& tr, net::Service service,
           H3Settings settings = {});
  ~H3Server();
  H3Server(const H3Server&) = delete;
  H3Server& operator=(const H3Server&) = delete;

  // Takes the transport's QUIC packets and serves until stop fires (then shuts down
  // gracefully within the drain limit and returns success) or the transport closes
  // (an error). Handlers still running at the end are stopped and waited for.
  base::Status Serve(std::stop_token stop);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
