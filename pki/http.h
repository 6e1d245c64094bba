// The HTTP client of an identity: the net client over mutual TLS with the
// identity's client configuration, plus the peer of a request the net server received.
#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "net/client.h"
#include "pki/identity.h"

namespace pki {

class HTTPClient {
 public:
  // At most 64 idle connections per host; every request limited to timeout.
  explicit HTTPClient(const TLSConfig& config,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // As net::Client, except that a connection the peer check refused fails with
  // the check's reason ("server is a relay, want controller").
  base::Result<net::ClientResponse> Do(const net::ClientRequest& req);
  base::Result<net::ClientResponse> Stream(const net::ClientRequest& req,
                                           const net::HeadCallback& on_head,
                                           const net::BodyCallback& on_body);

 private:
  net::Client client_;
};

}  // namespace pki
