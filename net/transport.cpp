/*
 * Builds two whole-body reads on a transport's Stream. Over the cap, Do fails while ReadCapped
 * returns what fits. Both stop by returning false from the body callback and set a captured flag,
 * which is read once Stream is back.
 */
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
  // Tested first, so that the stop's own error does not hide the cause.
  if (too_large) return base::Err(req.method + " " + req.url + ": response body too large");
  if (!r) return r;
  r->body = std::move(body);
  return r;
}

base::Result<CappedReply> ReadCapped(Transport& t, const ClientRequest& req, size_t cap) {
  CappedReply out;
  bool cut = false;
  auto r = t.Stream(
      req,
      [&](const ClientResponse& head) {
        out.status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        const size_t room = cap - out.body.size();
        out.body.append(piece.substr(0, room));
        // A piece that just fills the room also cuts: with cap 4, "ab" then "cd" stops there.
        if (piece.size() >= room) {
          cut = true;
          return false;
        }
        return true;
      });
  if (!r && !(cut && out.status != 0)) return std::unexpected(r.error());
  if (r) out.status = r->status;
  return out;
}

}  // namespace net
