// The attestation registry that the controller holds: admitted tokens, pending nonces
// and the software-measurement allow-list, as records and as the one struct that owns
// them (a member of the Controller, guarded by its one mutex).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "attestation/claims.h"
#include "base/json.h"
#include "base/time.h"
#include "dravok/controller/core/lock.h"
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

// The registry's maps. Every Locked method takes the caller's lock on the controller's
// mutex as proof; what needs the clock, the settings or a release stays on the
// Controller, which reaches the registry as `attest`.
struct Attestations {
  explicit Attestations(const std::mutex& mu) : mu_(&mu) {}
  Attestations(const Attestations&) = delete;
  Attestations& operator=(const Attestations&) = delete;

  std::map<std::string, AttestRecord> attestRefs;  // reference -> record; saved
  std::map<std::string, std::string> attestCur;    // node -> current attestation reference; saved
  std::map<std::string, Measurement> measurements;  // lower-case hex hash -> entry; saved
  std::map<std::string, nonceRec> nonces;           // node -> pending nonce
  std::map<std::string, unattestedMark> unattested;

  // The node's current record when it is valid at t, else null; valid while mu is held
  // and the record stays.
  const AttestRecord* attestOfLocked(const Lock& held, const std::string& node, base::Time t) const;
  // The node whose current record, valid at t, lists the device; empty when none does.
  std::string deviceHolderLocked(const Lock& held, const std::string& device, base::Time t) const;

  void assertHeld(const Lock& held) const { AssertHeld(held, *mu_); }

 private:
  const std::mutex* mu_;
};

}  // namespace controller
