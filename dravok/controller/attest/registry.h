// Records of the attestation registry that the controller holds: admitted tokens,
// pending nonces and the software-measurement allow-list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "attestation/claims.h"
#include "base/json.h"
#include "base/time.h"
#include "e2e/e2e.h"

namespace controller {

// One admitted attestation, filed under the reference of its claims.
struct AttestRecord {
  std::string Ref;
  attestation::Claims Claims;
  base::Time Since;  // the claims' issued time
  base::Time Until;  // exclusive; lowered to the revocation time by a revocation
  std::string Revoked;
  std::vector<attestation::Sig> Sigs;
  std::optional<e2e::PublicKey> E2E;  // kept only for class secret

  // Since <= t < Until. A record that does not exist is never valid.
  bool validAt(base::Time t) const { return !Ref.empty() && !(t < Since) && t < Until; }

  BASE_JSON_FIELDS(Field("ref", &AttestRecord::Ref), Field("claims", &AttestRecord::Claims),
                   Field("since", &AttestRecord::Since), Field("until", &AttestRecord::Until),
                   Field("revoked", &AttestRecord::Revoked, OmitEmpty), Field("sigs", &AttestRecord::Sigs, OmitEmpty),
                   Field("e2e_pub", &AttestRecord::E2E, OmitEmpty));
};

// A node's pending nonce; memory only.
struct nonceRec {
  std::string Nonce;  // 32 lower-case hex characters
  base::Time Exp;     // fresh up to and including this time
};

// One allow-list entry, keyed by the lower-case hex hash.
struct Measurement {
  std::string Name;
  base::Time Added;
  std::string Revoked;  // empty while allowed

  BASE_JSON_FIELDS(Field("name", &Measurement::Name), Field("added", &Measurement::Added),
                   Field("revoked", &Measurement::Revoked, OmitEmpty));
};

struct unattestedMark {};

}  // namespace controller
