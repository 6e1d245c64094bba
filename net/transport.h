// The outbound HTTP interface that layers stack on: a transport takes a request and
// streams the answer back. net::Client is the real one; failover, proxy switches and
// test fakes wrap or replace it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/request.h"

namespace net {

// Kinds tagged on a transport's errors (base::Error::Is). A failure of kind dns,
// connect, tls or proxy means the request never reached the server.
namespace fail {
inline constexpr std::string_view kDNS = "dns";            // the host name did not resolve
inline constexpr std::string_view kConnect = "connect";    // no connection could be opened
inline constexpr std::string_view kTLS = "tls";            // handshake or certificate failed
inline constexpr std::string_view kProxy = "proxy";        // the proxy refused or failed
inline constexpr std::string_view kTimeout = "timeout";    // a time limit ran out
inline constexpr std::string_view kSent = "sent";          // failed after the request went out
inline constexpr std::string_view kCanceled = "canceled";  // the stop token fired
}  // namespace fail

// A proxy failure's message names what went wrong right after "proxy: ": "unreachable"
// (no connection to the proxy), "SOCKS code N" (the proxy's reply code), "no acceptable
// method", "bad version", "short reply", "bad address type", each followed by ": ".

// True for an error showing the request never reached a server (safe to try elsewhere).
bool NotSent(const base::Error& e);

struct ClientRequest;
struct ClientResponse;

// Gets the head of the response before any body piece; returning false stops the exchange.
using HeadCallback = std::function<bool(const ClientResponse& head)>;
// Gets each piece of the body as it arrives; returning false stops the exchange.
using BodyCallback = std::function<bool(std::string_view piece)>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and hands the body over piece by piece. The result holds status,
  // headers and trailers (the body stays empty). Any HTTP status is a success.
  virtual base::Result<ClientResponse> Stream(const ClientRequest& req, const HeadCallback& on_head,
                                              const BodyCallback& on_body) = 0;
  // Sends the request and reads the whole body, failing with "response body too large"
  // past the request's max_body (64 MiB when unset).
  virtual base::Result<ClientResponse> Do(const ClientRequest& req);
};

// A reply whose body was kept up to a cap: a longer body comes back cut at the cap (the
// rest is not waited for), so that it fails to decode as the document it should be.
struct CappedReply {
  int status = 0;
  std::string body;
};
// Sends req through t and keeps at most cap bytes of the body; a body cut at the cap is
// a reply with the head's status, not an error.
base::Result<CappedReply> ReadCapped(Transport& t, const ClientRequest& req, size_t cap);

}  // namespace net
