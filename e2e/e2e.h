// End-to-end request encryption. A client seals one request to a node's end-to-end
// public key as a single HPKE base-mode message (the Envelope); the node opens it with
// OpenRequest and streams the answer back as AES-128-GCM frames under a key and nonce
// exported from the same HPKE context (ResponseSealer). ResponseOpener and SealRequest
// are the client's side of the same format.
//
// Suite: KDF HKDF-SHA256, AEAD AES-128-GCM, KEM 0x0020 (DHKEM(X25519, HKDF-SHA256)) or
// 0x647A (X-Wing, ML-KEM-768 with X25519).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "e2e/kem.h"

namespace e2e {

namespace hpke {
class RecipientKey;
}

// Largest sealed request (`ct`): 16 MiB plus 64 bytes.
inline constexpr size_t kMaxRequestCiphertext = (16u << 20) + 64;
// Largest plaintext of one response frame, and of its ciphertext with the tag.
inline constexpr size_t kMaxChunk = 4194304;
inline constexpr size_t kMaxFrameCiphertext = kMaxChunk + 16;
// Flag byte and 4-byte length before each frame's ciphertext.
inline constexpr size_t kFrameHeadSize = 5;

struct PublicKey {
  uint16_t kem = 0;
  base::Bytes key;  // the KEM's standard encoding (32 bytes for X25519)

  // SHA-256 over the key-hash label, the KEM id (2 bytes, big-endian) and the key, as
  // 64 lower-case hex characters.
  std::string Hash() const;

  BASE_JSON_FIELDS(Field("kem", &PublicKey::kem), Field("key", &PublicKey::key));
};

// The JSON body of an encrypted request.
struct Envelope {
  int v = 0;                // format version, 1
  uint16_t kem = 0;         // KEM of the node key the request is sealed to
  std::string ref;          // attestation reference the sender took the key from
  base::Bytes enc;          // HPKE encapsulated key
  base::Bytes ct;           // sealed request, tag included

  BASE_JSON_FIELDS(Field("v", &Envelope::v), Field("kem", &Envelope::kem), Field("ref", &Envelope::ref),
                   Field("enc", &Envelope::enc), Field("ct", &Envelope::ct));
};

// First 16 bytes of SHA-256(enc) as 32 lower-case hex characters; the node refuses a
// second use of the same envelope by it.
std::string EncID(const Envelope& envelope);

// Seals the response of one request, frame by frame. Used by one task.
class ResponseSealer {
 public:
  ResponseSealer(ResponseSealer&&) noexcept;
  ResponseSealer& operator=(ResponseSealer&&) noexcept;
  ~ResponseSealer();

  // One frame: flag byte (1 for the final frame), 4-byte big-endian ciphertext length,
  // AES-128-GCM ciphertext and tag. Frame k uses the base nonce with bytes 4..11 XORed
  // with k (big-endian) and the flag byte as AAD.
  base::Result<base::Bytes> Seal(std::span<const uint8_t> chunk, bool final);

  bool finished() const { return finished_; }

 private:
  friend class PrivateKey;
  struct Cipher;
  ResponseSealer(std::unique_ptr<Cipher> cipher, const uint8_t base_nonce[12]);
  std::unique_ptr<Cipher> cipher_;
  uint8_t base_nonce_[12];
  uint64_t seq_ = 0;
  bool finished_ = false;
};

struct OpenedRequest {
  base::Bytes plaintext;
  ResponseSealer sealer;
};

// The KEM id and the HPKE private key. Copies share one immutable key, which may open
// requests from several tasks at once. Never serialised.
class PrivateKey {
 public:
  uint16_t kem() const;

  // Opens a request sealed to this key for the given model name and API path. Every
  // refusal of the envelope's shape is "e2e: envelope not accepted", and every
  // decryption failure "e2e: cannot decrypt".
  base::Result<OpenedRequest> OpenRequest(std::string_view model, std::string_view path,
                                          const Envelope& envelope) const;

 private:
  friend struct KeyPair;
  friend base::Result<struct KeyPair> GenerateKey(uint16_t kem);
  explicit PrivateKey(std::shared_ptr<const hpke::RecipientKey> key);
  std::shared_ptr<const hpke::RecipientKey> key_;
};

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key;
};

// A fresh key pair for KEM 0x0020 or 0x647A; any other id gives
// "e2e: KEM 0x.. is not supported".
base::Result<KeyPair> GenerateKey(uint16_t kem);

// ---- The client's side ----

// Reads a response body frame by frame as it arrives.
class ResponseOpener {
 public:
  ResponseOpener(ResponseOpener&&) noexcept;
  ResponseOpener& operator=(ResponseOpener&&) noexcept;
  ~ResponseOpener();

  // Takes the next received bytes and appends the plaintext of every complete frame to
  // `out`. Refuses a flag above 1, a length above kMaxFrameCiphertext, a frame that does
  // not open, and any data after the final frame. After a refusal every later Feed and
  // Finish fails with the same error.
  base::Status Feed(std::span<const uint8_t> data, base::Bytes& out);
  // The end of the stream: an error unless the final frame was read.
  base::Status Finish() const;
  // Feed and Finish over a whole body.
  base::Result<base::Bytes> OpenAll(std::span<const uint8_t> body);

  bool done() const { return done_; }

 private:
  friend base::Result<struct SealedRequest> SealRequest(const PublicKey&, std::string_view, std::string_view,
                                                       std::string_view, std::span<const uint8_t>);
  struct Cipher;
  ResponseOpener(std::unique_ptr<Cipher> cipher, const uint8_t base_nonce[12]);
  std::unique_ptr<Cipher> cipher_;
  uint8_t base_nonce_[12];
  uint64_t seq_ = 0;
  bool done_ = false;
  std::string failure_;  // the first refusal; empty while the stream is good
  base::Bytes pending_;
};

struct SealedRequest {
  Envelope envelope;
  ResponseOpener opener;
};

// Seals a request to a node key taken from the attestation `ref`.
base::Result<SealedRequest> SealRequest(const PublicKey& key, std::string_view ref, std::string_view model,
                                        std::string_view path, std::span<const uint8_t> plaintext);

}  // namespace e2e
