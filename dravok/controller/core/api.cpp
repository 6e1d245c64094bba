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
const R kAll = {"node", "gateway", "ledger", "operator", "relay"};
const R kN = {"node"};
const R kG = {"gateway"};
const R kO = {"operator"};
const R kR = {"relay"};
const R kGO = {"gateway", "operator"};
const R kLG = {"ledger", "gateway"};

Route open(std::string_view m, std::string_view p, std::string_view slot) {
  return Route{.method = m, .pattern = p, .open = true, .slot = slot};
}
Route gated(std::string_view m, std::string_view p, R roles, std::string_view slot) {
  return Route{.method = m, .pattern = p, .roles = std::move(roles), .slot = slot};
}
Route self(std::string_view m, std::string_view p, std::string_view slot) {
  return Route{.method = m, .pattern = p, .roles = kN, .self = true, .slot = slot};
}

std::vector<Route> MakeRoutes() {
  std::vector<Route> r = {
      open("POST", "/v1/enroll", "enroll"),
      gated("POST", "/v1/renew", kAll, "renew"),
      gated("GET", "/v1/revoked", kAll, "revokedList"),
      gated("POST", "/v1/revoke", kO, "revoke"),
      gated("POST", "/v1/tokens", kO, "tokens"),
      gated("POST", "/v1/relays", kR, "relayRegister"),
      gated("POST", "/v1/nodes/{id}/trust", kO, "trust"),
      self("POST", "/v1/nodes/{id}/dek", "dek"),
      gated("POST", "/v1/apikeys", kO, "apiKeyCreate"),
      gated("POST", "/v1/audits", kG, "auditPost"),
      gated("GET", "/v1/audits", kO, "auditList"),
      gated("GET", "/v1/machines", kO, "machines"),
      Route{.method = "POST", .pattern = "/v1/accounts/merge", .roles = kG, .merge_only = true,
            .slot = "accountMerge"},
      gated("POST", "/v1/accounts/{tenant}/credit", kO, "accountCredit"),
      gated("GET", "/v1/accounts/{tenant}", {"operator", "gateway"}, "account"),
      gated("GET", "/v1/accounts", kO, "accounts"),
      gated("GET", "/v1/balances", kGO, "balances"),
      gated("GET", "/v1/accounts/{tenant}/history", kO, "accountHistory"),
      gated("POST", "/v1/usage", kG, "usage"),
      gated("POST", "/v1/invites", kO, "inviteCreate"),
      gated("GET", "/v1/invites", kO, "invites"),
      gated("DELETE", "/v1/invites/{id}", kO, "inviteDelete"),
      gated("POST", "/v1/signup", kG, "signup"),
      gated("POST", "/v1/claim", kG, "claim"),
      gated("POST", "/v1/tenants/{tenant}/node-token", kG, "nodeToken"),
      gated("POST", "/v1/tenants/{tenant}/grants", kG, "grantCreate"),
      gated("GET", "/v1/tenants/{tenant}/grants", kG, "grants"),
      gated("POST", "/v1/tenants/{tenant}/grants/{id}/revoke", kG, "grantRevoke"),
      gated("POST", "/v1/tenants/{tenant}/deposit", kG, "deposit"),
      gated("POST", "/v1/tenants/{tenant}/deposit/withdraw", kG, "depositWithdraw"),
      gated("POST", "/v1/tenants/{tenant}/payouts", kG, "payoutRequest"),
      gated("GET", "/v1/tenants/{tenant}/payouts", kGO, "tenantPayouts"),
      gated("POST", "/v1/tenants/{tenant}/payouts/{id}/cancel", kG, "payoutCancel"),
      gated("GET", "/v1/payouts", kO, "payouts"),
      gated("POST", "/v1/tenants/{tenant}/limits", kO, "limitsSet"),
      gated("GET", "/v1/limits", kO, "limits"),
      gated("POST", "/v1/limits/usage", kG, "limitsUsage"),
      gated("POST", "/v1/demand", kG, "demand"),
      gated("GET", "/v1/scaling", kO, "scaling"),
      gated("GET", "/v1/redundancy", kO, "redundancy"),
      // The three decisions share one handler that is given the decision word.
      gated("POST", "/v1/payouts/{id}/approve", kO, "payoutDecision/approve"),
      gated("POST", "/v1/payouts/{id}/reject", kO, "payoutDecision/reject"),
      gated("POST", "/v1/payouts/{id}/paid", kO, "payoutDecision/paid"),
      gated("POST", "/v1/accounts/{tenant}/kyc", kO, "kyc"),
      gated("GET", "/v1/tenants/{tenant}/contributions", kGO, "contributions"),
      gated("GET", "/v1/tenants/{tenant}/apikeys", kG, "tenantApiKeys"),
      gated("POST", "/v1/tenants/{tenant}/apikeys", kG, "tenantApiKeyCreate"),
      gated("POST", "/v1/tenants/{tenant}/apikeys/{id}/disable", kG, "tenantApiKeyDisable"),
      gated("POST", "/v1/tenants/{tenant}/apikeys/{id}/note", kG, "tenantApiKeyNote"),
      gated("POST", "/v1/tenants/{tenant}/apikeys/revoke-others", kG, "tenantApiKeyRevokeOthers"),
      gated("POST", "/v1/tenants/{tenant}/recovery", kG, "recoverySet"),
      gated("POST", "/v1/recover", kG, "recover"),
      gated("POST", "/v1/nodes/{id}/quarantine/confirm", kO, "quarantineConfirm"),
      gated("POST", "/v1/apikeys/{id}/disable", kO, "apiKeyDisable"),
      gated("GET", "/v1/apikeys", kGO, "apiKeys"),
      gated("GET", "/v1/relays", {"node", "gateway", "operator"}, "relayList"),
      open("GET", "/v1/attest/token/{ref}", "attestToken"),
      self("GET", "/v1/nodes/{id}/attest/nonce", "attestNonce"),
      self("POST", "/v1/nodes/{id}/attest", "attest"),
      gated("POST", "/v1/nodes/{id}/attest/revoke", kO, "attestRevoke"),
      gated("GET", "/v1/attest", kO, "attestList"),
      gated("PUT", "/v1/attest/measurements/{hash}", kO, "measurementPut"),
      gated("DELETE", "/v1/attest/measurements/{hash}", kO, "measurementDelete"),
      self("POST", "/v1/nodes", "register"),
      self("GET", "/v1/nodes/{id}/assignment", "assignment"),
      gated("GET", "/v1/nodes/{id}/key", kLG, "key"),
      self("POST", "/v1/nodes/{id}/instances", "report"),
      self("POST", "/v1/nodes/{id}/failures", "failure"),
      gated("GET", "/v1/catalog", kO, "catalog"),
      gated("GET", "/v1/catalog/digests", kGO, "catalogDigests"),
      gated("PUT", "/v1/catalog/{name}", kO, "catalogPut"),
      gated("DELETE", "/v1/catalog/{name}", kO, "catalogDelete"),
      gated("GET", "/v1/clusters", kG, "clusters"),
      gated("GET", "/v1/state", kG, "state"),
  };
  return r;
}

// Node envelope routes read up to the envelope cap themselves; the route's cap sits
// above it so an oversized envelope is answered "bad envelope" rather than 413.
bool TakesEnvelope(std::string_view slot) {
  return slot == "register" || slot == "report" || slot == "failure";
}

// The caller named by the request's client certificate. Reading a certificate's role
// and ID is a pure function of its bytes (the TLS layer has checked the chain and the
// validity window), and the same few certificates call again and again over
// keep-alive connections, so the answers are remembered by certificate.
std::optional<pki::Peer> CallerOf(const net::Request& req) {
  if (req.peer_certificates.empty()) return std::nullopt;
  const auto& der = req.peer_certificates.front();
  static std::mutex mu;
  static std::unordered_map<std::string, pki::Peer> known;
  std::string key(der.begin(), der.end());
  {
    std::lock_guard<std::mutex> held(mu);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  auto peer = pki::PeerFromState(req);
  if (!peer) return std::nullopt;
  std::lock_guard<std::mutex> held(mu);
  if (known.size() >= 4096) known.clear();
  known.emplace(std::move(key), *peer);
  return peer;
}

}  // namespace

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = MakeRoutes();
  return routes;
}

void replyEncodingFailed(net::ResponseWriter& w, const base::Error& err) {
  base::log::Error("encoding a reply failed", {{"err", err}});
  net::WriteError(w, 500, "could not encode reply");
}

base::Result<wire::Envelope> readEnvelope(const net::Request& req) {
  std::string_view body = req.body;
  if (body.size() > kEnvelopeCap) body = body.substr(0, kEnvelopeCap);
  wire::Envelope env;
  BASE_TRY(base::json::DecodeFirstInto(body, env));
  return env;
}

net::Handler Controller::gate(const Route& route, net::Handler h) {
  if (route.open) return h;
  std::vector<std::string> roles(route.roles.begin(), route.roles.end());
  bool self_only = route.self;
  return [this, roles = std::move(roles), self_only, h = std::move(h)](const net::Request& req,
                                                                      net::ResponseWriter& w) {
    if (!CA) return h(req, w);
    auto peer = CallerOf(req);
    if (!peer) return net::WriteError(w, 401, "client certificate required");
    bool is_revoked;
    {
      Lock held(mu);
      is_revoked = revoked.contains(peer->ID);
    }
    if (is_revoked) return net::WriteError(w, 403, "identity revoked");
    if (std::find(roles.begin(), roles.end(), peer->Role) == roles.end()) {
      return net::WriteError(w, 403, "role " + peer->Role + " may not call this");
    }
    if (self_only) {
      std::string id = req.PathValue("id");
      if (!id.empty() && id != peer->ID) return net::WriteError(w, 403, "a node may only act for itself");
    }
    h(req, w);
  };
}

net::Handler Controller::builtinHandler(std::string_view slot) {
  if (slot == "accountHistory") {
    return [this](const net::Request& req, net::ResponseWriter& w) { accountHistory(req, w); };
  }
  if (slot == "register") return [this](const net::Request& req, net::ResponseWriter& w) { registerNode(req, w); };
  if (slot == "assignment") return [this](const net::Request& req, net::ResponseWriter& w) { assignment(req, w); };
  if (slot == "report") return [this](const net::Request& req, net::ResponseWriter& w) { report(req, w); };
  if (slot == "failure") return [this](const net::Request& req, net::ResponseWriter& w) { failure(req, w); };
  if (slot == "key") return [this](const net::Request& req, net::ResponseWriter& w) { key(req, w); };
  // TLS enrolment, join tokens, renewal, revocation and the relay registry.
  if (slot == "enroll") return [this](const net::Request& req, net::ResponseWriter& w) { enroll(req, w); };
  if (slot == "tokens") return [this](const net::Request& req, net::ResponseWriter& w) { issueToken(req, w); };
  if (slot == "renew") return [this](const net::Request& req, net::ResponseWriter& w) { renew(req, w); };
  if (slot == "revokedList") return [this](const net::Request& req, net::ResponseWriter& w) { revokedList(req, w); };
  if (slot == "revoke") return [this](const net::Request& req, net::ResponseWriter& w) { revoke(req, w); };
  if (slot == "relayRegister") return [this](const net::Request& req, net::ResponseWriter& w) { registerRelay(req, w); };
  if (slot == "relayList") return [this](const net::Request& req, net::ResponseWriter& w) { relayList(req, w); };
  // Trust, machine rooms and the gateways' views.
  if (slot == "trust") return [this](const net::Request& req, net::ResponseWriter& w) { setTrust(req, w); };
  if (slot == "machines") return [this](const net::Request& req, net::ResponseWriter& w) { machineList(req, w); };
  if (slot == "clusters") return [this](const net::Request& req, net::ResponseWriter& w) { clusters(req, w); };
  if (slot == "state") return [this](const net::Request& req, net::ResponseWriter& w) { state(req, w); };
  // Trust registry: attestation admission, lapse and lookups; spot-check audits.
  if (auto h = trustHandler(slot)) return h;
  // Catalog, model data keys and tenant limits.
  if (slot == "catalog") return [this](const net::Request& req, net::ResponseWriter& w) { catalogList(req, w); };
  if (slot == "catalogDigests") {
    return [this](const net::Request& req, net::ResponseWriter& w) { catalogDigests(req, w); };
  }
  if (slot == "catalogPut") return [this](const net::Request& req, net::ResponseWriter& w) { catalogPut(req, w); };
  if (slot == "catalogDelete") {
    return [this](const net::Request& req, net::ResponseWriter& w) { catalogDelete(req, w); };
  }
  if (slot == "dek") return [this](const net::Request& req, net::ResponseWriter& w) { releaseKey(req, w); };
  if (slot == "limitsSet") return [this](const net::Request& req, net::ResponseWriter& w) { setLimits(req, w); };
  if (slot == "limits") return [this](const net::Request& req, net::ResponseWriter& w) { listLimits(req, w); };
  if (slot == "limitsUsage") {
    return [this](const net::Request& req, net::ResponseWriter& w) { exchangeMinute(req, w); };
  }
  // Credit accounts, usage charging, earnings, deposits, payouts, API keys, invites and
  // signup, tenant and delegated keys, recovery codes, trial claims and merges.
  if (auto h = accountsHandler(slot)) return h;
  // Autoscaling on gateway demand, the scaling view and the redundancy view.
  if (auto h = scaleHandler(slot)) return h;
  return nullptr;
}

std::shared_ptr<net::Router> Controller::Handler() {
  auto router = std::make_shared<net::Router>();
  for (const Route& route : Routes()) {
    if (route.merge_only && !AccountMerge) continue;
    net::Handler h;
    if (auto it = slots.find(std::string(route.slot)); it != slots.end()) h = it->second;
    if (!h) h = builtinHandler(route.slot);
    if (!h) h = [](const net::Request&, net::ResponseWriter& w) { net::WriteError(w, 501, "not implemented"); };
    net::RouteOptions opts;
    if (TakesEnvelope(route.slot)) opts.max_body = 2 * kEnvelopeCap;
    // The gateways' minute reports may carry up to 4 MiB.
    if (route.slot == "limitsUsage") opts.max_body = (size_t{4} << 20) + 1;
    // Usage batches are read up to 4 MiB by their handler, which refuses a longer one.
    if (route.slot == "usage") opts.max_body = 2 * kUsageCap;
    // Demand reports are cut at 1 MiB by their handler, so a longer one is a bad request.
    if (route.slot == "demand") opts.max_body = size_t{2} << 20;
    router->Handle(route.method, route.pattern, gate(route, std::move(h)), opts);
  }
  return router;
}

}  // namespace controller
