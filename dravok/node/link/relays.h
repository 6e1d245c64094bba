// The node's relays when the relay setting is "auto": the controller's signed relay list,
// checked against the CA, measured, the fastest made current, refreshed every 2 minutes.
//
//   auto choice = node::autoRelay(stop, cfg.controller, {client, identity, ca_pem}, {.onSwitch = wake});
//   relay::ListenVia(stop, identity, choice.selector, 4, direct);
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/time.h"
#include "dravok/wire/envelope.h"
#include "relay/selector.h"

namespace pki {
class Identity;
}

namespace node {

// GETs controller + "/v1/relays" and returns the verified relays. A status other than 200
// fails with "relay list: <status>".
base::Result<std::vector<relay::RelayInfo>> fetchRelays(std::stop_token stop, const wire::RequestFunc& controller,
                                                        std::string_view address, const std::string& ca_pem,
                                                        base::Time now);

// The relays of a signed list: the signature by a CA of chain that chains to ca_pem (or by
// ca_pem itself when chain is empty), then "relay list expired" once now is past expires.
base::Result<std::vector<relay::RelayInfo>> verifyRelayList(const base::Bytes& body, const base::Bytes& signature,
                                                            const base::Bytes& chain, const std::string& ca_pem,
                                                            base::Time now);

// How the node reaches the controller, and who it is.
struct relayLinks {
  wire::RequestFunc controller;
  std::shared_ptr<pki::Identity> id;
  std::string caPEM;
};

struct autoRelayOptions {
  // Waits between attempts and refreshes; the system clock when null. (The list's expiry
  // is judged on pki::Now.)
  base::Clock* clock = nullptr;
  // Measures relays; relay::Rank when empty.
  std::function<std::vector<relay::RelayInfo>(std::stop_token, const pki::Identity&,
                                              const std::vector<relay::RelayInfo>&)>
      rank;
  // Becomes the selector's OnSwitch before the refresh task can see it.
  std::function<void(const relay::RelayInfo& from, const relay::RelayInfo& to)> onSwitch;
};

// The ranked selector and its refresh task (ended with ctx or with this value).
struct relayChoice {
  std::shared_ptr<relay::Ranked> selector;
  std::jthread refresh;
};

// Fetches and ranks until a relay is reachable (every 5 s) or ctx ends, makes the fastest
// current, and refreshes the list every 120 s (a failed refresh keeps the old one).
relayChoice autoRelay(std::stop_token ctx, const std::string& controller, const relayLinks& links,
                      autoRelayOptions opts = {});

}  // namespace node
