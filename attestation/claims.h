// Attestation claims and tokens: what verifiers appraise and sign, what the node
// carries with their signatures and its end-to-end key, and the canonical bytes every
// party recomputes to check them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"
#include "e2e/e2e.h"

namespace attestation {

struct Claims {
  std::string node_id;      // identity ID of the attested node
  std::string nonce;        // the controller's attestation nonce the evidence answers
  std::string measurement;  // measurement of the confidential machine
  std::string gpu;          // result of the GPU evidence appraisal, e.g. "nvidia-cc"
  std::string cpu;          // result of the CPU evidence appraisal
  // The attested devices; absent (written as null) and empty (written as []) differ.
  std::optional<std::vector<std::string>> devices;
  std::string data_class;   // "secret" with an attested end-to-end key, else "confidential"
  std::string e2e_key;      // Hash of the node's end-to-end PublicKey; left out when empty
  // Times keep the zone offset they were made or parsed with, so that claims decoded
  // from a token re-encode to exactly the bytes that were signed.
  base::Time issued;
  base::Time expires;

  BASE_JSON_FIELDS(Field("node_id", &Claims::node_id), Field("nonce", &Claims::nonce),
                   Field("measurement", &Claims::measurement), Field("gpu", &Claims::gpu),
                   Field("cpu", &Claims::cpu), Field("devices", &Claims::devices),
                   Field("class", &Claims::data_class), Field("e2e_key", &Claims::e2e_key, OmitEmpty),
                   Field("issued", &Claims::issued), Field("expires", &Claims::expires));

  // The signed bytes: compact JSON in member order with `devices` sorted (a copy; these
  // claims are not changed). Empty only if a time is outside years 0..9999.
  base::Bytes Canonical() const;
  // The attestation reference: lower-case hex of the first 16 bytes of the SHA-256 of
  // the canonical bytes.
  std::string Ref() const;
};

struct Sig {
  std::string verifier;  // the verifier's ID
  base::Bytes signature; // Ed25519 over the claims' canonical bytes

  BASE_JSON_FIELDS(Field("verifier", &Sig::verifier), Field("signature", &Sig::signature));
};

struct Token {
  Claims claims;
  std::vector<Sig> sigs;
  std::optional<e2e::PublicKey> e2e_pub;  // the key the claims commit to through e2e_key

  BASE_JSON_FIELDS(Field("claims", &Token::claims), Field("sigs", &Token::sigs),
                   Field("e2e_pub", &Token::e2e_pub, OmitEmpty));

  // The number of distinct trusted verifiers with at least one valid signature. A
  // signature counts when its verifier is in `trusted`, has not been counted yet, its
  // key is exactly 32 bytes and the signature verifies over the canonical bytes with
  // plain Ed25519. Everything else is ignored.
  int Signers(const std::map<std::string, base::Bytes>& trusted) const;
};

}  // namespace attestation
