// The node's key, signed envelopes, the messages a node posts to the controller, and the
// node's two client calls.
//
// Every message a node posts travels in an Envelope: the body as compact JSON, the
// signer's public key, the signing time and an Ed25519 signature over signedBytes of the
// body and the time. The body is kept as the exact bytes that were signed, never
// re-encoded, so the controller checks what the node signed.
//
//   auto key = BASE_TRY(wire::loadOrCreateKey("node.key"));
//   BASE_TRY(wire::post(stop, do_request, key, url + "/v1/nodes", descriptor));
//   ...
//   wire::Descriptor d;
//   std::string node = BASE_TRY(wire::open(now, 120s, &d, envelope));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "dravok/wire/catalog.h"
#include "net/client.h"

namespace wire {

// ---- key file ----

// Reads the 64-byte Ed25519 private key (seed, then public key) at path. Only when the
// file does not exist is a new key made and written with O_EXCL, mode 0600 (the folder
// must exist). A file that exists but cannot be read is an error and is left alone; a
// file of another size fails with "<path>: not an ed25519 private key".
base::Result<base::SecretBytes> loadOrCreateKey(const std::filesystem::path& path);

// Lower-case hex of the first 16 bytes of SHA-256 of the public key (the identity ID).
std::string NodeID(std::span<const uint8_t> public_key);

// ---- envelopes ----

// The time in UTC as RFC 3339 with nanoseconds (trailing zeros dropped, no fraction
// when zero), a line feed, then the body bytes as they stand.
std::string signedBytes(std::string_view body, const base::Time& t);

struct Envelope {
  base::json::Raw Body;  // the message as compact JSON, carried verbatim
  base::Bytes PublicKey;
  base::Time Signed;  // UTC
  base::Bytes Signature;

  BASE_JSON_FIELDS(Field("body", &Envelope::Body), Field("public_key", &Envelope::PublicKey),
                   Field("signed", &Envelope::Signed), Field("signature", &Envelope::Signature));
};

// Signs already encoded body bytes at time t (converted to UTC) with the 64-byte key.
base::Result<Envelope> sealBody(const base::SecretBytes& key, std::string body, const base::Time& t);

// Encodes the message compactly and signs it at time t.
template <class T>
base::Result<Envelope> seal(const base::SecretBytes& key, const T& message, const base::Time& t) {
  std::string body = BASE_TRY(base::json::Encode(message));
  return sealBody(key, std::move(body), t);
}

// Checks the signature and the age (now minus the signing time, within ±window) and
// returns the signer's node ID. Errors: "envelope signature invalid"; "envelope signed
// 2m1s ago, outside the 2m0s window" (the age to the nearest second).
base::Result<std::string> openEnvelope(const base::Time& now, base::Duration window, const Envelope& env);

// openEnvelope, then decodes the body into dest (members dest lacks are ignored); a
// decoding error is returned unchanged.
template <class T>
base::Result<std::string> open(const base::Time& now, base::Duration window, T* dest, const Envelope& env) {
  std::string id = BASE_TRY(openEnvelope(now, window, env));
  if (dest != nullptr) BASE_TRY(base::json::DecodeInto(env.Body.bytes, *dest));
  return id;
}
inline base::Result<std::string> open(const base::Time& now, base::Duration window, std::nullptr_t,
                                      const Envelope& env) {
  return openEnvelope(now, window, env);
}

// ---- messages ----

// The measured speed of the assigned model.
struct ModelBench {
  double PrefillTokS = 0;
  double DecodeTokS = 0;
  int Slots = 0;

  friend bool operator==(const ModelBench&, const ModelBench&) = default;
  BASE_JSON_FIELDS(Field("prefill_tok_s", &ModelBench::PrefillTokS), Field("decode_tok_s", &ModelBench::DecodeTokS),
                   Field("slots", &ModelBench::Slots, OmitEmpty));
};

// The report of the running model instance (POST /v1/nodes/{id}/instances).
struct Instance {
  std::string Model;
  std::string Endpoint;
  std::string Engine;
  bool GPU = false;
  std::string Relay;
  std::string Role;   // "head" or "rpc"
  int64_t Epoch = 0;  // pipeline worker: its RPC server's start, Unix nanoseconds
  std::optional<ModelBench> Bench;
  bool Search = false;

  friend bool operator==(const Instance&, const Instance&) = default;
  BASE_JSON_FIELDS(Field("model", &Instance::Model), Field("endpoint", &Instance::Endpoint),
                   Field("engine", &Instance::Engine), Field("gpu", &Instance::GPU),
                   Field("relay", &Instance::Relay, OmitEmpty), Field("role", &Instance::Role, OmitEmpty),
                   Field("epoch", &Instance::Epoch, OmitEmpty), Field("bench", &Instance::Bench, OmitEmpty),
                   Field("search", &Instance::Search, OmitEmpty));
};

// Why the node cannot run its assignment (POST /v1/nodes/{id}/failures).
struct FailureReport {
  std::string Model;
  std::string Reason;

  friend bool operator==(const FailureReport&, const FailureReport&) = default;
  BASE_JSON_FIELDS(Field("model", &FailureReport::Model), Field("reason", &FailureReport::Reason));
};

// ---- the node's calls ----

// Sends one request: net::Client::Do and pki::HTTPClient::Do both fit.
using RequestFunc = std::function<base::Result<net::ClientResponse>(const net::ClientRequest&)>;

// "this node's identity has been revoked", returned by fetchAssignment when the
// controller says so.
const base::Error& ErrIdentityRevoked();
bool IsIdentityRevoked(const base::Error& err);

// "the controller does not know this node", returned by fetchAssignment when the
// controller answers 404 "unknown node" (it lost its state, or dropped the node): the node
// registers again.
const base::Error& ErrUnknownNode();
bool IsUnknownNode(const base::Error& err);

// POSTs the envelope as JSON. Status below 300 is success; any other fails with
// "<url>: <status line>" (the reply body is not part of the error); a transport error
// is returned unchanged.
base::Status postEnvelope(std::stop_token stop, const RequestFunc& send, const std::string& url,
                          const Envelope& env);

// Seals the message with the key at the clock's time and posts it.
template <class T>
base::Status post(std::stop_token stop, const RequestFunc& send, const base::SecretBytes& key,
                  const std::string& url, const T& message, base::Clock& clock = base::SystemClock()) {
  Envelope env = BASE_TRY(seal(key, message, clock.Now()));
  return postEnvelope(std::move(stop), send, url, env);
}

// GETs controller + "/v1/nodes/" + node + "/assignment": 204 is no assignment; 200 is
// decoded (a body that does not decode is an error); 403 "identity revoked" (white space
// trimmed) is ErrIdentityRevoked; 404 "unknown node" (likewise) is ErrUnknownNode; anything
// else "assignment: <status line>".
base::Result<std::optional<Assignment>> fetchAssignment(std::stop_token stop, const RequestFunc& send,
                                                        const std::string& controller, const std::string& node);

}  // namespace wire
