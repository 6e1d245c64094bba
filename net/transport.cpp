#include "net/transport.h"

#include "net/client.h"

namespace net {

bool NotSent(const base::Error& e) {
  return e.Is(fail::kDNS) || e.Is(fail::kConnect) || e.Is(fail::kTLS) || e.Is(fail::kProxy);
}

base::Result<ClientResponse> Transport::Do(const ClientRequest& req) {
  const size_t cap = req.max_body.value_or(size_t{64} << 20);
  std::string body;
  bool too_large = false;
  auto r = Stream(
      req, [](const ClientResponse&) { return true; },
      [&](std::string_view piece) {
        if (body.size() + piece.size() > cap) {
          too_large = true;
          return false;
        }
        body.append(piece);
        return true;
      });
  if (too_large) return base::Err(req.method + " " + req.url + ": response body too large");
  if (!r) return r;
  r->body = std::move(body);
  return r;
}

}  // namespace net
