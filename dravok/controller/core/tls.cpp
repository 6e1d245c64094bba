// The controller's TLS set-up (its CA, own identity and static join tokens) and the
// open enrolment route that turns a signed request into a certificate.
#include <openssl/ssl.h>

#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/tokens.h"
#include "dravok/wire/envelope.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/identity.h"

namespace controller {

namespace {

constexpr base::Duration kControllerCertTTL = std::chrono::hours(24 * 365);
constexpr base::Duration kIntermediateWarning = std::chrono::hours(24 * 7);

// d rounded to the nearest hour, halves away from zero.
base::Duration RoundHour(base::Duration d) {
  const base::Duration h = std::chrono::hours(1);
  base::Duration half = h / 2;
  return d < base::Duration::zero() ? -(((-d) + half) / h * h) : (d + half) / h * h;
}

}  // namespace

base::Result<std::shared_ptr<SSL_CTX>> Controller::enableTLS(const std::filesystem::path& folder,
                                                             std::string_view join_tokens) {
  auto ca = std::make_shared<pki::CA>(BASE_TRY(pki::LoadOrCreateCA(folder)));
  base::SecretBytes key = BASE_TRY(wire::loadOrCreateKey(folder / "controller.key"));
  std::span<const uint8_t> pub = key.span().subspan(32, 32);
  std::string cert = BASE_TRY(ca->Issue(pub, "controller", kControllerCertTTL));
  auto id = BASE_TRY(pki::NewIdentity(key, cert, ca->PEM));

  auto tokens = parseJoinTokens(join_tokens);
  if (tokens.empty()) return base::Err("mTLS needs -join-tokens (at least operator=..., to issue one-time tokens)");

  CA = ca;
  JoinTokens = std::move(tokens);
  {
    Lock held(mu);
    tlsID = id;
    std::vector<std::string> ids;
    ids.reserve(revocation.revoked.size());
    for (const auto& [rid, at] : revocation.revoked) ids.push_back(rid);
    tlsID->SetRevoked(ids);
  }

  // The server's handshake checks the chain alone, through an identity of its own that
  // holds no revoked set: a revoked identity still connects, is answered 403 "identity
  // revoked" by the route gate (so a node learns it and stops serving) and reaches the
  // open routes. tlsID, which the outgoing calls use, refuses revoked peers.
  auto server_id = BASE_TRY(pki::NewIdentity(key, cert, ca->PEM));
  auto ctx = BASE_TRY(server_id->ServerConfig(pki::ClientCerts::kRequested).NewContext());

  if (ca->TwoTier) {
    const base::Time expires = ca->Cert.NotAfter();
    base::log::Info("two-tier CA: issuing with an intermediate under an offline root",
                    {{"intermediate_expires", base::FormatRFC3339(expires.UTC().Truncate(std::chrono::seconds(1)))}});
    const base::Duration left = expires - Now();
    if (left < kIntermediateWarning) {
      base::log::Warn("intermediate CA expires soon; issue the next one (dravok intermediate)",
                      {{"left", RoundHour(left)}});
    }
  }
  base::log::Info("controller CA ready", {{"ca", (folder / "ca.pem").string()}, {"controller_id", id->Self().ID}});
  return ctx;
}

void Controller::enroll(const net::Request& req, net::ResponseWriter& w) {
  if (!CA) return net::WriteError(w, 404, "enrollment disabled");
  pki::EnrollRequest body;
  std::string_view raw = std::string_view(req.body).substr(0, kSmallBodyCap);
  if (!base::json::DecodeFirstInto(raw, body)) return net::WriteError(w, 400, "bad request");
  if (auto st = body.Check(Now(), MaxAge); !st) return net::WriteError(w, 401, st.error().message());
  const std::string id = pki::ID(body.public_key);
  // Enrolment hands out component certificates only, never the controller's role.
  if (!IsTokenRole(body.role)) return net::WriteError(w, 400, "unknown role");

  admitUndo undo;
  base::Result<std::string> ground;
  {
    Lock held(mu);
    ground = admitLocked(held, id, body, &undo);
  }
  if (!ground) {
    base::log::Warn("enrollment refused", {{"role", body.role}, {"id", id}, {"err", ground.error()}});
    const bool is_revoked = ground.error().message() == "identity revoked";
    return net::WriteError(w, is_revoked ? 403 : 401, ground.error().message());
  }

  auto cert = CA->Issue(body.public_key, body.role, CertTTL);
  if (!cert) {
    // The admission must not cost the caller its one-time token.
    {
      Lock held(mu);
      undoAdmitLocked(held, id, undo);
    }
    return net::WriteError(w, 400, cert.error().message());
  }
  base::log::Info("enrolled", {{"role", body.role}, {"id", id}, {"by", *ground}});
  writeJSONResp(w, pki::EnrollResponse{.cert_pem = base::ToBytes(*cert), .ca_pem = base::ToBytes(CA->PEM)});
}

}  // namespace controller
