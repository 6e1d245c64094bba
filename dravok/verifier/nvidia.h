// Appraiser of NVIDIA GPU evidence: the signed tokens of NVIDIA's attestation service
// (one overall, one per GPU), checked against trusted keys, issuers, times and the GPU
// nonce, vouching for "nvidia-cc" with one "nvgpu:" identifier per GPU.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravok/verifier/appraiser.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace verifier {

// A JSON value of a token's payload; numbers are doubles.
struct JSONValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<JSONValue> items;                              // array elements
  std::vector<std::pair<std::string, JSONValue>> members;    // object members, last duplicate wins

  JSONValue() = default;
  JSONValue(const char* s) : kind(Kind::kString), string(s) {}
  JSONValue(std::string s) : kind(Kind::kString), string(std::move(s)) {}
  JSONValue(bool b) : kind(Kind::kBool), boolean(b) {}
  JSONValue(double d) : kind(Kind::kNumber), number(d) {}

  // Same kind and equal value (arrays and objects member by member).
  friend bool operator==(const JSONValue& a, const JSONValue& b);
  // The value in its plain form: text unquoted, true/false, numbers in shortest form.
  std::string Plain() const;
};

using PublicKey = std::shared_ptr<EVP_PKEY>;
// A public key from its SubjectPublicKeyInfo DER, with nothing after it.
base::Result<PublicKey> ParseSPKI(std::span<const uint8_t> der);

class NVIDIAAppraiser : public Appraiser {
 public:
  std::map<std::string, PublicKey> Keys;  // by the token header's kid; P-384 only
  std::vector<std::string> Issuers;       // accepted iss values, byte for byte
  // Claims every per-GPU token must carry; nullopt: measres "success", dbgstat
  // "disabled", secboot true.
  std::optional<std::map<std::string, JSONValue>> Require;
  int MaxDevices = 0;  // 8 when not positive
  std::string Reference;
  base::Duration ValidFor{};  // one hour when not positive

  int maxDevices() const { return MaxDevices > 0 ? MaxDevices : 8; }
  base::Duration validFor() const { return ValidForOrDefault(ValidFor); }

  base::Result<Appraisal> Appraise(std::stop_token ctx, const Evidence& evidence,
                                   std::string_view nonce, base::Time now) const override;
  std::string Kind() const override { return std::string(kKindNVIDIA); }

  // A token's payload claims once its signature, issuer and times are checked.
  base::Result<std::map<std::string, JSONValue>> claims(std::string_view token, base::Time now) const;
};

}  // namespace verifier
