/*
 * Serves the verifier's two routes and holds the logic for signing another verifier's proposal. A
 * POST passes the address limiter, then the body checks, then either Attest or CoSign under a
 * shared deadline, and the outcome becomes a JSON reply or a plain error. CoSign itself runs
 * Attest on the same evidence and compares the two sets of claims before it signs. The routes keep
 * a bare pointer to the service and a reference to the clock, so both must outlive the router.
 */
#include "dravok/verifier/http.h"

#include <algorithm>
#include <limits>
#include <stop_token>

#include "base/json.h"
#include "base/log.h"
#include "net/writer.h"
#include "pki/x509gen.h"

namespace verifier {

namespace {

struct InfoReply {
  std::string id;
  base::Bytes public_key;
  BASE_JSON_FIELDS(Field("id", &InfoReply::id), Field("public_key", &InfoReply::public_key));
};

// ttl_seconds as a lifetime: one hour when not positive; saturates far past any cap.
base::Duration RequestedLifetime(int64_t ttl_seconds) {
  if (ttl_seconds <= 0) return std::chrono::hours(1);
  // A signed 64-bit count of nanoseconds holds 9,223,372,036 whole seconds; longer requests are
  // cut to that before they become a duration.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(std::min(ttl_seconds, kMaxSeconds));
}

// Works on a copy, so the claims keep their order. A missing list equals an empty one, while
// duplicates still count.
std::vector<std::string> SortedDevices(const attestation::Claims& c) {
  std::vector<std::string> d = c.devices.value_or(std::vector<std::string>{});
  std::sort(d.begin(), d.end());
  return d;
}

void ServeAttest(const VerifierService& svc, base::Clock& clock, verifierLimiter& limiter,
                 const net::Request& req, net::ResponseWriter& w) {
  // Comes before decoding, so a refused request costs no parsing, and a malformed one still spends
  // a token.
  if (!limiter.allow(clientIP(req.remote_addr), clock.Now())) {
    net::WriteError(w, 429, "slow down");
    return;
  }
  auto body = base::json::Decode<AttestRequest>(req.body);
  if (!body || body->evidence.empty() || body->evidence.size() > kMaxEvidenceItems) {
    net::WriteError(w, 400, "bad request");
    return;
  }

  // The appraisal ends after the deadline or when the client goes away.
  auto deadline = std::make_shared<std::stop_source>();
  // Both callbacks share ownership of the stop source, so it lives as long as either may run. If
  // the client is already gone, this one runs at once.
  std::stop_callback on_gone(req.stop, [deadline] { deadline->request_stop(); });
  base::Timer timer = clock.AfterFunc(kAttestDeadline, [deadline] { deadline->request_stop(); });

  // One reading of the clock serves the whole appraisal, however long it takes.
  const base::Time now = clock.Now();
  const std::vector<Evidence> evidence = toEvidence(body->evidence);
  base::Result<AttestResponse> reply = [&]() -> base::Result<AttestResponse> {
    if (body->proposed) {
      // With a proposal, the outer node, nonce, key and ttl play no part in the appraisal. The
      // reply carries the proposal itself, because that is what the signature covers.
      attestation::Sig sig = BASE_TRY(svc.CoSign(deadline->get_token(), evidence, now, *body->proposed));
      return AttestResponse{*body->proposed, std::move(sig)};
    }
    return svc.Attest(deadline->get_token(), body->node_id, body->nonce, body->e2e_key, evidence, now,
                      RequestedLifetime(body->ttl_seconds));
  }();
  timer.Stop();

  if (!reply) {
    base::log::Warn("evidence refused", {{"node", body->node_id}, {"why", reply.error()}});
    net::WriteError(w, 422, reply.error().message());
    return;
  }
  if (svc.Reference.empty()) {
    base::log::Info("evidence appraised",
                    {{"node", body->node_id}, {"verifier", svc.ID}, {"measurement", reply->claims.measurement}});
  } else {
    base::log::Info("evidence appraised", {{"node", body->node_id},
                                           {"verifier", svc.ID},
                                           {"measurement", reply->claims.measurement},
                                           {"reference", svc.Reference}});
  }
  if (auto st = net::WriteJSON(w, *reply); !st) net::WriteError(w, 500, "cannot encode the reply");
}

}  // namespace

bool verifierLimiter::allow(std::string_view addr, base::Time now) {
  // Requests share one limiter, so lookup, refill and spending must happen as one step.
  std::lock_guard lock(mu_);
  // Tested before the insert: the map can reach 10,001 entries, and the next call, even for a
  // known address, empties it.
  if (buckets_.size() > kMaxBuckets) buckets_.clear();
  auto it = buckets_.find(addr);
  if (it == buckets_.end()) it = buckets_.emplace(std::string(addr), vbucket{kBurst, now}).first;
  vbucket& b = it->second;
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - b.at).count();
  // A clock that went back refills nothing.
  b.tokens = std::min(kBurst, b.tokens + std::max(0.0, minutes) * kPerMin);
  // Moves on for refused calls too. What was earned stays in tokens as a fraction: 4 s give 0.4,
  // and 6 s more complete the token.
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

std::string clientIP(std::string_view remote_addr) {
  // The last colon, since a bracketed IPv6 address has colons of its own.
  const size_t colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(remote_addr);
  return std::string(remote_addr.substr(0, colon));
}

base::Result<attestation::Sig> VerifierService::CoSign(std::stop_token ctx, const std::vector<Evidence>& evidence,
                                                       base::Time now, const attestation::Claims& proposed) const {
  // Signed, so the issue time may lie up to 60 s on either side; exactly 60 s passes.
  const base::Duration skew = proposed.issued - now;
  if (skew > kCoSignTolerance || skew < -kCoSignTolerance)
    return base::Err("proposed issue time is not near this verifier's clock");
  const base::Duration remaining = proposed.expires - now;
  if (remaining <= base::Duration::zero()) return base::Err("proposed claims already expired");

  // Asks for just the lifetime the proposal has left, so both expiries agree unless this
  // verifier's own limit cuts its claims shorter.
  AttestResponse own = BASE_TRY(Attest(ctx, proposed.node_id, proposed.nonce, proposed.e2e_key, evidence, now, remaining));
  const attestation::Claims& c = own.claims;
  if (proposed.node_id != c.node_id || proposed.nonce != c.nonce || proposed.measurement != c.measurement ||
      proposed.gpu != c.gpu || proposed.cpu != c.cpu || proposed.data_class != c.data_class ||
      proposed.e2e_key != c.e2e_key || SortedDevices(proposed) != SortedDevices(c))
    return base::Err("this verifier's appraisal differs from the proposed claims");
  // One-sided: an earlier expiry is fine. With a one-hour limit, a proposal for 90 minutes exceeds
  // this verifier's expiry by 30 minutes and is refused.
  if (proposed.expires - c.expires > kCoSignTolerance)
    return base::Err("proposed expiry is later than this verifier allows");

  // Signs the proposal's bytes rather than its own claims, whose times may differ, so that
  // signatures from several verifiers fit the same claims.
  base::Bytes canonical = proposed.Canonical();
  if (canonical.empty()) return base::Err("claims cannot be encoded");
  attestation::Sig sig;
  sig.verifier = ID;
  sig.signature = BASE_TRY_WRAP("sign claims", pki::SignEd25519(Key, canonical));
  return sig;
}

std::shared_ptr<const net::Router> VerifierService::Handler(base::Clock& clock) const {
  auto router = std::make_shared<net::Router>();
  // Owned by the attest route's closure. Another call to Handler starts with buckets of its own.
  auto limiter = std::make_shared<verifierLimiter>();
  const VerifierService* svc = this;
  router->Handle("GET", "/v1/info", [svc](const net::Request&, net::ResponseWriter& w) {
    const auto pub = pki::PublicHalf(svc->Key);
    InfoReply info{svc->ID, base::Bytes(pub.begin(), pub.end())};
    if (auto st = net::WriteJSON(w, info); !st) net::WriteError(w, 500, "cannot encode the reply");
  });
  router->Handle(
      "POST", "/v1/attest",
      [svc, &clock, limiter](const net::Request& req, net::ResponseWriter& w) {
        ServeAttest(*svc, clock, *limiter, req, w);
      },
      net::RouteOptions{.max_body = kMaxAttestBody});
  return router;
}

}  // namespace verifier
