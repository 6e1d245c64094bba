/*
 * Builds the table of routes once and turns it into a router that checks the caller before any
 * route not marked open. Routes() fills the table on first use; Controller::Handler walks it,
 * takes each handler from routeOverride or else from the route's bind, and wraps it with
 * Controller::gate. On each request the gate asks CallerOf who is calling, looks that ID up in the
 * revocation list under mu, compares role and path ID, and only then runs the handler. CallerOf
 * has its own process-wide cache and mutex, shared by every controller in the process.
 */
#include "dravok/controller/core/api.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/core/controller.h"
#include "pki/http.h"
#include "pki/identity.h"

namespace controller {

namespace {

using R = std::vector<std::string_view>;
// The order of roles inside a list has no effect, because the gate searches the whole list.
// MakeRoutes copies these lists, so Routes() must first be called after this file's static objects
// are initialized.
const R kAll = {"node", "gateway", "ledger", "operator", "relay"};
const R kN = {"node"};
const R kG = {"gateway"};
const R kO = {"operator"};
const R kR = {"relay"};
const R kGO = {"gateway", "operator"};
const R kLG = {"ledger", "gateway"};

// Binds a handler of the controller to the controller it serves.
template <void (Controller::*M)(const net::Request&, net::ResponseWriter&)>
net::Handler To(Controller& c) {
  // The handler keeps a reference to the controller. The method is a template argument rather than
  // a captured value because Route::bind is a plain function pointer, which cannot carry captures.
  return [&c](const net::Request& req, net::ResponseWriter& w) { (c.*M)(req, w); };
}

using Bind = net::Handler (*)(Controller&);

// Leaves roles empty; the open flag is what makes the gate hand the handler back unwrapped. A
// route with neither the flag nor roles would refuse every caller once a CA is set.
Route open(std::string_view m, std::string_view p, Bind bind) {
  return Route{.method = m, .pattern = p, .open = true, .bind = bind};
}
Route gated(std::string_view m, std::string_view p, R roles, Bind bind, size_t max_body = 0) {
  return Route{.method = m, .pattern = p, .roles = std::move(roles), .bind = bind, .max_body = max_body};
}
// Fixes the role list to node, so the ID comparison in the gate runs only for callers that hold
// that role.
Route self(std::string_view m, std::string_view p, Bind bind, size_t max_body = 0) {
  return Route{.method = m, .pattern = p, .roles = kN, .self = true, .bind = bind, .max_body = max_body};
}

// Node envelope routes read up to the envelope cap themselves; the route's cap sits
// above it so an oversized envelope is answered "bad envelope" rather than 413.
constexpr size_t kEnvelopeBody = 2 * kEnvelopeCap;
// The gateways' minute reports may carry up to 4 MiB.
constexpr size_t kMinuteReportBody = (size_t{4} << 20) + 1;
// Usage batches are read up to 4 MiB by their handler, which refuses a longer one.
constexpr size_t kUsageBody = 2 * kUsageCap;
// Demand reports are cut at 1 MiB by their handler, so a longer one is a bad request.
constexpr size_t kDemandBody = size_t{2} << 20;

// The order here is a contract with the tests, which compare this table entry by entry with a
// written copy; a route added, moved or regraded must change there too. Entries without a max_body
// argument keep 0.
std::vector<Route> MakeRoutes() {
  using C = Controller;
  std::vector<Route> r = {
      open("POST", "/v1/enroll", To<&C::enroll>),
      gated("POST", "/v1/renew", kAll, To<&C::renew>),
      gated("GET", "/v1/revoked", kAll, To<&C::revokedList>),
      gated("POST", "/v1/revoke", kO, To<&C::revoke>),
      gated("POST", "/v1/tokens", kO, To<&C::issueToken>),
      gated("POST", "/v1/relays", kR, To<&C::registerRelay>),
      gated("POST", "/v1/nodes/{id}/trust", kO, To<&C::setTrust>),
      self("POST", "/v1/nodes/{id}/dek", To<&C::releaseKey>),
      gated("POST", "/v1/apikeys", kO, To<&C::issueAPIKey>),
      gated("POST", "/v1/audits", kG, To<&C::recordAudit>),
      gated("GET", "/v1/audits", kO, To<&C::auditSummary>),
      gated("GET", "/v1/machines", kO, To<&C::machineList>),
      Route{.method = "POST", .pattern = "/v1/accounts/merge", .roles = kG, .merge_only = true,
            .bind = To<&C::mergeAccounts>},
      gated("POST", "/v1/accounts/{tenant}/credit", kO, To<&C::creditAccount>),
      gated("GET", "/v1/accounts/{tenant}", {"operator", "gateway"}, To<&C::getAccount>),
      gated("GET", "/v1/accounts", kO, To<&C::listAccounts>),
      gated("GET", "/v1/balances", kGO, To<&C::listBalances>),
      gated("GET", "/v1/accounts/{tenant}/history", kO, To<&C::accountHistory>),
      gated("POST", "/v1/usage", kG, To<&C::recordUsage>, kUsageBody),
      gated("POST", "/v1/invites", kO, To<&C::issueInvite>),
      gated("GET", "/v1/invites", kO, To<&C::listInvites>),
      gated("DELETE", "/v1/invites/{id}", kO, To<&C::revokeInvite>),
      gated("POST", "/v1/signup", kG, To<&C::signup>),
      gated("POST", "/v1/claim", kG, To<&C::claimTrial>),
      gated("POST", "/v1/tenants/{tenant}/node-token", kG, To<&C::nodeToken>),
      gated("POST", "/v1/tenants/{tenant}/grants", kG, To<&C::makeGrant>),
      gated("GET", "/v1/tenants/{tenant}/grants", kG, To<&C::listGrants>),
      gated("POST", "/v1/tenants/{tenant}/grants/{id}/revoke", kG, To<&C::revokeGrant>),
      gated("POST", "/v1/tenants/{tenant}/deposit", kG, To<&C::lockDeposit>),
      gated("POST", "/v1/tenants/{tenant}/deposit/withdraw", kG, To<&C::withdrawDeposit>),
      gated("POST", "/v1/tenants/{tenant}/payouts", kG, To<&C::requestPayout>),
      gated("GET", "/v1/tenants/{tenant}/payouts", kGO, To<&C::listTenantPayouts>),
      gated("POST", "/v1/tenants/{tenant}/payouts/{id}/cancel", kG, To<&C::cancelPayout>),
      gated("GET", "/v1/payouts", kO, To<&C::listPayouts>),
      gated("POST", "/v1/tenants/{tenant}/limits", kO, To<&C::setLimits>),
      gated("GET", "/v1/limits", kO, To<&C::listLimits>),
      gated("POST", "/v1/limits/usage", kG, To<&C::exchangeMinute>, kMinuteReportBody),
      gated("POST", "/v1/demand", kG, To<&C::reportDemand>, kDemandBody),
      gated("GET", "/v1/scaling", kO, To<&C::scaling>),
      gated("GET", "/v1/redundancy", kO, To<&C::redundancyView>),
      // The three decisions share one handler that is given the decision word.
      gated("POST", "/v1/payouts/{id}/approve", kO, [](C& c) { return c.decidePayout("approve"); }),
      gated("POST", "/v1/payouts/{id}/reject", kO, [](C& c) { return c.decidePayout("reject"); }),
      gated("POST", "/v1/payouts/{id}/paid", kO, [](C& c) { return c.decidePayout("paid"); }),
      gated("POST", "/v1/accounts/{tenant}/kyc", kO, To<&C::setKYC>),
      gated("GET", "/v1/tenants/{tenant}/contributions", kGO, To<&C::contributions>),
      gated("GET", "/v1/tenants/{tenant}/apikeys", kG, To<&C::listTenantKeys>),
      gated("POST", "/v1/tenants/{tenant}/apikeys", kG, To<&C::addTenantKey>),
      gated("POST", "/v1/tenants/{tenant}/apikeys/{id}/disable", kG, To<&C::disableTenantKey>),
      gated("POST", "/v1/tenants/{tenant}/apikeys/{id}/note", kG, To<&C::renameTenantKey>),
      gated("POST", "/v1/tenants/{tenant}/apikeys/revoke-others", kG, To<&C::revokeOtherTenantKeys>),
      gated("POST", "/v1/tenants/{tenant}/recovery", kG, To<&C::issueRecovery>),
      gated("POST", "/v1/recover", kG, To<&C::recoverAccount>),
      gated("POST", "/v1/nodes/{id}/quarantine/confirm", kO, To<&C::confirmFraud>),
      gated("POST", "/v1/apikeys/{id}/disable", kO, To<&C::disableAPIKey>),
      gated("GET", "/v1/apikeys", kGO, To<&C::listAPIKeys>),
      gated("GET", "/v1/relays", {"node", "gateway", "operator"}, To<&C::relayList>),
      open("GET", "/v1/attest/token/{ref}", To<&C::attestToken>),
      self("GET", "/v1/nodes/{id}/attest/nonce", To<&C::attestNonce>),
      self("POST", "/v1/nodes/{id}/attest", To<&C::attestSubmit>),
      gated("POST", "/v1/nodes/{id}/attest/revoke", kO, To<&C::revokeNodeAttest>),
      gated("GET", "/v1/attest", kO, To<&C::attestList>),
      gated("PUT", "/v1/attest/measurements/{hash}", kO, To<&C::putMeasurement>),
      gated("DELETE", "/v1/attest/measurements/{hash}", kO, To<&C::revokeMeasurement>),
      self("POST", "/v1/nodes", To<&C::registerNode>, kEnvelopeBody),
      self("GET", "/v1/nodes/{id}/assignment", To<&C::assignment>),
      gated("GET", "/v1/nodes/{id}/key", kLG, To<&C::key>),
      self("POST", "/v1/nodes/{id}/instances", To<&C::report>, kEnvelopeBody),
      self("POST", "/v1/nodes/{id}/failures", To<&C::failure>, kEnvelopeBody),
      gated("GET", "/v1/catalog", kO, To<&C::catalogList>),
      gated("GET", "/v1/catalog/digests", kGO, To<&C::catalogDigests>),
      gated("PUT", "/v1/catalog/{name}", kO, To<&C::catalogPut>),
      gated("DELETE", "/v1/catalog/{name}", kO, To<&C::catalogDelete>),
      gated("GET", "/v1/clusters", kG, To<&C::clusters>),
      gated("GET", "/v1/state", kG, To<&C::state>),
  };
  return r;
}

// The caller named by the request's client certificate. Reading a certificate's role
// and ID is a pure function of its bytes (the TLS layer has checked the chain and the
// validity window), and the same few certificates call again and again over
// keep-alive connections, so the answers are remembered by certificate.
std::optional<pki::Peer> CallerOf(const net::Request& req) {
  // No certificate is an ordinary outcome here, not an error: the gate turns the empty result into
  // a 401.
  if (req.peer_certificates.empty()) return std::nullopt;
  // TLS sends the sender's own certificate first, so the front entry identifies the caller and the
  // rest of the chain does not matter here.
  const auto& der = req.peer_certificates.front();
  static std::mutex mu;
  // Keyed by the full certificate bytes, so a renewed certificate gets an entry of its own. Only
  // role and ID are remembered; revocation is looked up anew by the gate on each request and must
  // stay out of this cache.
  static std::unordered_map<std::string, pki::Peer> known;
  std::string key(der.begin(), der.end());
  {
    std::lock_guard<std::mutex> held(mu);
    // Returns a copy made under the lock, because another thread may clear the map as soon as the
    // lock is released.
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  // Parsing runs without the lock, so two threads may parse the same new certificate at once. That
  // is harmless: both get the same answer, and emplace keeps the entry that arrived first.
  // Failures are not remembered.
  auto peer = pki::PeerFromState(req);
  if (!peer) return std::nullopt;
  std::lock_guard<std::mutex> held(mu);
  // Bounds the memory by dropping everything instead of tracking age. With 4096 entries held, the
  // next new certificate empties the map and is stored alone; the others are parsed again when
  // they next call.
  if (known.size() >= 4096) known.clear();
  known.emplace(std::move(key), *peer);
  return peer;
}

}  // namespace

const std::vector<Route>& Routes() {
  // The local static is initialized once even when threads race for it, and the table then lives
  // until the program ends, so references into it stay valid.
  static const std::vector<Route> routes = MakeRoutes();
  return routes;
}

void replyEncodingFailed(net::ResponseWriter& w, const base::Error& err) {
  base::log::Error("encoding a reply failed", {{"err", err}});
  net::WriteError(w, 500, "could not encode reply");
}

base::Result<wire::Envelope> readEnvelope(const net::Request& req) {
  std::string_view body = req.body;
  // Narrows the view without copying. An envelope of 1,048,577 bytes loses its last byte, the
  // closing brace, so decoding fails; one that ends within the first 1,048,576 bytes decodes even
  // if more data follows it.
  if (body.size() > kEnvelopeCap) body = body.substr(0, kEnvelopeCap);
  wire::Envelope env;
  BASE_TRY(base::json::DecodeFirstInto(body, env));
  return env;
}

net::Handler Controller::gate(const Route& route, net::Handler h) {
  // An open route gets no wrapper at all, so even a caller whose identity is revoked reaches its
  // handler.
  if (route.open) return h;
  // The closure owns its copy of the roles, so it does not depend on the Route passed in.
  std::vector<std::string> roles(route.roles.begin(), route.roles.end());
  bool self_only = route.self;
  return [this, roles = std::move(roles), self_only, h = std::move(h)](const net::Request& req,
                                                                      net::ResponseWriter& w) {
    // CA is read on each request, not when the router is built. A controller without one applies
    // no role, revocation or self check to any route.
    if (!CA) return h(req, w);
    auto peer = CallerOf(req);
    if (!peer) return net::WriteError(w, 401, "client certificate required");
    bool is_revoked;
    {
      // The lock covers just the lookup, so replies are written and the handler runs without this
      // scope holding mu. Revocation is tested before the role, so a revoked caller is told so
      // even on a route its role could not use.
      Lock held(mu);
      is_revoked = revocation.revoked.contains(peer->ID);
    }
    if (is_revoked) return net::WriteError(w, 403, "identity revoked");
    if (std::find(roles.begin(), roles.end(), peer->Role) == roles.end()) {
      return net::WriteError(w, 403, "role " + peer->Role + " may not call this");
    }
    if (self_only) {
      std::string id = req.PathValue("id");
      // The ID is empty when the pattern has no {id}, as with POST /v1/nodes. This check then
      // passes, and the handler itself must tie the request to the connection.
      if (!id.empty() && id != peer->ID) return net::WriteError(w, 403, "a node may only act for itself");
    }
    h(req, w);
  };
}

std::shared_ptr<net::Router> Controller::Handler() {
  auto router = std::make_shared<net::Router>();
  for (const Route& route : Routes()) {
    // AccountMerge is read while the router is built; changing it later has no effect on a router
    // already returned.
    if (route.merge_only && !AccountMerge) continue;
    // An override may answer null for a route to leave it with its own handler. Either handler
    // goes through the gate below, so overriding a route does not lift its access rules.
    net::Handler h = routeOverride ? routeOverride(route) : nullptr;
    if (!h) h = route.bind(*this);
    router->Handle(route.method, route.pattern, gate(route, std::move(h)), {.max_body = route.max_body});
  }
  return router;
}

}  // namespace controller
