// The verifier's core: appraise a node's evidence with one appraiser per kind, combine
// the GPU and CPU appraisals into attestation claims and sign them.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/claims.h"
#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "dravok/verifier/appraiser.h"

namespace net {
class Router;
}

namespace verifier {

// Body of POST /v1/attest.
struct AttestRequest {
  std::string node_id;
  std::string nonce;
  std::vector<wireEvidence> evidence;
  int64_t ttl_seconds = 0;
  std::string e2e_key;
  std::optional<attestation::Claims> proposed;  // claims to co-sign

  BASE_JSON_FIELDS(Field("node_id", &AttestRequest::node_id), Field("nonce", &AttestRequest::nonce),
                   Field("evidence", &AttestRequest::evidence),
                   Field("ttl_seconds", &AttestRequest::ttl_seconds),
                   Field("e2e_key", &AttestRequest::e2e_key, OmitEmpty),
                   Field("proposed", &AttestRequest::proposed, OmitEmpty));
};

// Reply of POST /v1/attest.
struct AttestResponse {
  attestation::Claims claims;
  attestation::Sig sig;

  BASE_JSON_FIELDS(Field("claims", &AttestResponse::claims), Field("sig", &AttestResponse::sig));
};

// One per verifier process; not changed once built, so Attest runs concurrently.
struct VerifierService {
  std::string ID;
  base::SecretBytes Key;  // Ed25519: 32-byte seed, then the 32-byte public key
  std::vector<std::shared_ptr<const Appraiser>> Appraisers;
  base::Duration MaxTTL{};  // zero or negative: no cap
  std::string Reference;    // version label of the reference values, for the log

  // The first appraiser whose Kind is `kind`, or nullptr.
  const Appraiser* appraiser(std::string_view kind) const;

  // Appraises the evidence (GPU items first) and returns the signed claims. `now` is
  // the verifier's clock when the request arrived; `ttl` the lifetime asked for.
  base::Result<AttestResponse> Attest(std::stop_token ctx, std::string_view node_id,
                                      std::string_view nonce, std::string_view e2e_key,
                                      const std::vector<Evidence>& evidence, base::Time now,
                                      base::Duration ttl) const;

  // Co-signs claims another verifier signed: its times must be near this verifier's
  // clock `now` and this verifier's own appraisal of the evidence must yield the same
  // claims. Returns the signature over the proposed claims.
  base::Result<attestation::Sig> CoSign(std::stop_token ctx, const std::vector<Evidence>& evidence,
                                        base::Time now, const attestation::Claims& proposed) const;

  // The HTTP routes (GET /v1/info, POST /v1/attest) with a fresh rate limiter, timed by
  // clock. The service and the clock must outlive the router.
  std::shared_ptr<const net::Router> Handler(base::Clock& clock = base::SystemClock()) const;
};

}  // namespace verifier
