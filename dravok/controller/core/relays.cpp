// The relay registry: relays announce their address, nodes and gateways fetch the list
// of recent announcements signed with the certificate authority's key.
#include "base/log.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/tokens.h"
#include "dravok/wire/relays.h"
#include "pki/ca.h"
#include "pki/http.h"
#include "pki/identity.h"

namespace controller {

namespace {

constexpr base::Duration kRelayListTTL = std::chrono::minutes(10);
constexpr size_t kMaxRelayAddr = 255;
// Without the CA there is neither a caller identity to key a relay by nor a key to sign.
constexpr std::string_view kRelayNeedsTLS = "relay registry needs mTLS";

}  // namespace

void Controller::registerRelay(const net::Request& req, net::ResponseWriter& w) {
  if (!CA) return net::WriteError(w, 404, kRelayNeedsTLS);
  RelayAnnouncement body;
  std::string_view raw = std::string_view(req.body).substr(0, kRelayBodyCap);
  if (!base::json::DecodeFirstInto(raw, body) || body.Addr.empty() || body.Addr.size() > kMaxRelayAddr) {
    return net::WriteError(w, 400, "need addr");
  }
  auto peer = pki::PeerFromState(req);
  if (!peer) return net::WriteError(w, 401, "client certificate required");
  bool fresh;
  {
    Lock held(mu);
    auto [it, inserted] = relays.insert_or_assign(peer->ID, relayEntry{.Addr = body.Addr, .Seen = Now()});
    fresh = inserted;
  }
  if (fresh) base::log::Info("relay registered", {{"id", peer->ID}, {"addr", body.Addr}});
  net::WriteNoContent(w);
}

void Controller::relayList(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  if (!CA) return net::WriteError(w, 404, kRelayNeedsTLS);
  const base::Time now = Now();
  wire::RelayList list{.Issued = now, .Expires = now + kRelayListTTL};
  {
    Lock held(mu);
    // The map's order is the ascending byte order of the IDs.
    for (const auto& [id, e] : relays) {
      if (revocation.revoked.contains(id) || now - e.Seen > RelayTTL) continue;
      list.Relays.push_back(relay::RelayInfo{.ID = id, .Addr = e.Addr});
    }
  }
  auto body = base::json::Encode(list);
  if (!body) return net::WriteError(w, 500, body.error().message());
  auto signed_by = CA->SignChained(base::AsBytes(*body));
  if (!signed_by) return net::WriteError(w, 500, signed_by.error().message());
  writeJSONResp(w, wire::SignedRelayList{.Body = base::ToBytes(*body),
                                         .Signature = std::move(signed_by->signature),
                                         .Chain = base::ToBytes(signed_by->chain)});
}

}  // namespace controller
