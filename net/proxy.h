// A reverse proxy to one upstream, streaming the answer back with a flush after every
// piece. The request's stop token cancels the upstream exchange when the client leaves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/client.h"
#include "net/http.h"
#include "net/transport.h"

namespace net {

struct ReverseProxyOptions {
  // Base address of the upstream: "http://127.0.0.1:9000" (the request target is appended).
  std::string upstream;
  // The transport for upstream calls; a default client when null.
  std::shared_ptr<Transport> transport;
  // Called for each request after the upstream request was built (address = upstream
  // followed by the request target (or the one given to Serve), the request's headers without hop-by-hop fields,
  // Host and Content-Length): it may change address and headers. An error is answered
  // through on_error and nothing is sent.
  std::function<base::Status(const Request&, ClientRequest&)> rewrite;
  // Answers a request whose upstream could not be reached (no answer began);
  // default: 502 "bad gateway".
  std::function<void(const Request&, ResponseWriter&, const base::Error&)> on_error;
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ReverseProxyOptions opts);

  void Serve(const Request& req, ResponseWriter& w) const;
  // The same with the target that follows the upstream's address given by the caller (one
  // it has checked), in place of the request's own.
  void Serve(const Request& req, ResponseWriter& w, std::string_view target) const;
  // The proxy must outlive the returned handler.
  Handler AsHandler() const;

 private:
  ReverseProxyOptions opts_;
};

// The header names a proxy does not pass on: Connection, Keep-Alive, Proxy-Connection,
// Transfer-Encoding, Upgrade, Te, Trailer and every name listed in Connection (trimmed,
// empty items skipped), all in canonical form.
std::vector<std::string> HopByHop(const Headers& h);

// Appends every field of `from` except the names in `skip` (compared without case) to `to`.
void CopyHeaders(const Headers& from, Headers& to, const std::vector<std::string>& skip);

}  // namespace net
