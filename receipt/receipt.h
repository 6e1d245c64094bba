// Usage receipts: one served request, its canonical bytes and the node's Ed25519
// signature over them. The canonical bytes are a wire contract: the ledger and every
// other verifier recompute them from the receipt exactly as Canonical writes them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace receipt {

struct Receipt {
  std::string request_id;
  std::string request_hash;
  std::string response_hash;
  std::string model;
  std::string engine;
  std::string data_class;
  std::string node_id;
  std::string gateway_id;
  std::string attestation;
  std::string proof_hash;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  base::Time time;  // UTC
  std::string tenant;

  BASE_JSON_FIELDS(Field("request_id", &Receipt::request_id), Field("request_hash", &Receipt::request_hash),
                   Field("response_hash", &Receipt::response_hash), Field("model", &Receipt::model),
                   Field("engine", &Receipt::engine), Field("data_class", &Receipt::data_class),
                   Field("node_id", &Receipt::node_id), Field("gateway_id", &Receipt::gateway_id),
                   Field("attestation", &Receipt::attestation, OmitEmpty),
                   Field("proof_hash", &Receipt::proof_hash, OmitEmpty),
                   Field("input_tokens", &Receipt::input_tokens), Field("output_tokens", &Receipt::output_tokens),
                   Field("time", &Receipt::time), Field("tenant", &Receipt::tenant, OmitEmpty));

  // Compact JSON, members in declaration order, empty optional members left out.
  // Fails only for a time outside years 0 to 9999.
  base::Result<std::string> Canonical() const;
};

// What the ledger receives and the spool keeps.
struct Attestation {
  Receipt receipt;
  base::Bytes public_key;  // 32-byte Ed25519 key
  base::Bytes signature;   // over receipt.Canonical()

  BASE_JSON_FIELDS(Field("receipt", &Attestation::receipt), Field("public_key", &Attestation::public_key),
                   Field("signature", &Attestation::signature));
};

// Lower-case hex SHA-256.
std::string Hash(std::span<const uint8_t> data);
inline std::string Hash(std::string_view data) { return Hash(base::AsBytes(data)); }

// SHA-256 fed piece by piece, for bodies that are streamed and not kept; HexDigest
// gives what Hash gives over all the pieces together.
class StreamHash {
 public:
  StreamHash();
  ~StreamHash();
  StreamHash(const StreamHash&) = delete;
  StreamHash& operator=(const StreamHash&) = delete;
  void Update(std::string_view piece);
  // Ends the hash; later Updates are ignored and HexDigest returns the same text.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string digest_;
};

// An attestation with its JSON exactly as base::json::Encode writes it: what the ledger
// receives and the spool keeps.
struct SignedAttestation {
  Attestation attestation;
  std::string json;
};

// Signs with the node's 64-byte Ed25519 key (seed, then public key). A shorter key or
// an unencodable receipt is an error.
base::Result<Attestation> Attest(std::span<const uint8_t> private_key, const Receipt& r);

// Attest with one node key set up once, for a process that signs many receipts; the
// same signatures as Attest. Safe to use from many threads at once.
class Signer {
 public:
  // The node key as Attest takes it.
  static base::Result<Signer> New(std::span<const uint8_t> private_key);
  base::Result<Attestation> Attest(const Receipt& r) const;
  // Attest, with the attestation's JSON built around the canonical bytes just signed
  // instead of encoding the receipt a second time.
  base::Result<SignedAttestation> Sign(const Receipt& r) const;

 private:
  struct Key;
  std::shared_ptr<const Key> key_;
};

// Checks the signature against the attestation's own key (for verifiers and tests).
base::Status VerifyAttestation(const Attestation& a);

struct TokenUsage {
  int64_t input = 0;
  int64_t output = 0;
  bool found = false;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Token usage from an engine answer: a JSON object with usage.prompt_tokens (and
// optionally completion_tokens), or the last event of a server-sent stream that has one.
TokenUsage Usage(std::string_view body);

// A receipt for a plain request: hashes of both bodies, counts from Usage of the
// response, the time in UTC.
Receipt Observe(std::string_view request_id, const base::Time& request_time, std::string_view model,
                std::string_view engine, std::string_view data_class, std::string_view node_id,
                std::string_view gateway_id, std::string_view request_body, std::string_view response_body);
// Observe with the response's counts read already (its Usage, or another reading of the
// same reply), so that the reply is not parsed a second time; counts not found stay 0.
Receipt Observe(std::string_view request_id, const base::Time& request_time, std::string_view model,
                std::string_view engine, std::string_view data_class, std::string_view node_id,
                std::string_view gateway_id, std::string_view request_body, std::string_view response_body,
                const TokenUsage& usage);

// A receipt for a sealed exchange: hashes of the sealed bytes as they crossed the wire,
// counts given by the caller.
Receipt ObserveSealed(std::string_view request_id, const base::Time& request_time, std::string_view model,
                      std::string_view engine, std::string_view data_class, std::string_view node_id,
                      std::string_view gateway_id, std::string_view sealed_request, std::string_view sealed_response,
                      int64_t input_tokens, int64_t output_tokens);

// ObserveSealed for a sealed reply hashed while it streamed: sealed_response_hash is the
// reply's Hash (lower-case hex SHA-256). Equal to ObserveSealed over the whole reply.
Receipt ObserveSealedHashed(std::string_view request_id, const base::Time& request_time, std::string_view model,
                            std::string_view engine, std::string_view data_class, std::string_view node_id,
                            std::string_view gateway_id, std::string_view sealed_request,
                            std::string_view sealed_response_hash, int64_t input_tokens, int64_t output_tokens);

}  // namespace receipt
