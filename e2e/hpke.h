// HPKE (RFC 9180) in base mode with secret export, for the suite this system uses:
// KDF HKDF-SHA256, AEAD AES-128-GCM, and the KEMs DHKEM(X25519, HKDF-SHA256) (0x0020)
// and X-Wing (0x647A: ML-KEM-768 combined with X25519).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "e2e/kem.h"

struct evp_cipher_st;  // OpenSSL's EVP_CIPHER

namespace e2e::hpke {

inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;

inline constexpr size_t kAeadKeySize = 16;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// Sizes of the KEMs' encodings: public key, encapsulated key, private key.
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kXWingPublicKeySize = 1216;
inline constexpr size_t kXWingEncSize = 1120;
inline constexpr size_t kXWingPrivateKeySize = 32;

bool KemSupported(uint16_t kem);

// HKDF-SHA256 (RFC 5869). Expand fails when more than 255 * 32 bytes are asked for.
base::Bytes HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
base::Result<base::Bytes> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length);

// AES-128-GCM fetched once for the process: the legacy EVP_aes_128_gcm() is looked up
// again, under a lock every thread shares, each time a context is set up with it.
const evp_cipher_st* Aes128Gcm();

// X25519 of a raw private key and a raw public key; fails on an all-zero result.
base::Result<base::SecretBytes> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> public_key);
// The public key of a raw X25519 private key.
base::Result<base::Bytes> X25519Public(std::span<const uint8_t> private_key);

// A recipient's key pair for one KEM. Immutable, so one key may decapsulate from many
// threads at once. The private part is kept expanded (for X-Wing: the ML-KEM key with
// its matrix) and wiped when the key goes away.
class RecipientKey {
 public:
  struct Impl;

  // A fresh key pair.
  static base::Result<RecipientKey> Generate(uint16_t kem);
  // DeriveKeyPair(ikm) of the KEM.
  static base::Result<RecipientKey> Derive(uint16_t kem, std::span<const uint8_t> ikm);
  // DeserializePrivateKey: 32 raw bytes for X25519, the 32-byte seed for X-Wing.
  static base::Result<RecipientKey> FromPrivate(uint16_t kem, std::span<const uint8_t> sk);

  RecipientKey(RecipientKey&&) noexcept;
  RecipientKey& operator=(RecipientKey&&) noexcept;
  ~RecipientKey();

  uint16_t kem() const;
  const base::Bytes& public_key() const;
  // SerializePrivateKey.
  base::SecretBytes private_key() const;

  // Decap(enc): the KEM shared secret.
  base::Result<base::SecretBytes> Decap(std::span<const uint8_t> enc) const;

 private:
  explicit RecipientKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Encapsulation {
  base::Bytes enc;
  base::SecretBytes shared_secret;
};

// Encap(pkR). `randomness` replaces the KEM's random input for known-answer tests:
// the ephemeral key's ikm for DeriveKeyPair (X25519), or the 64-byte eseed (X-Wing).
base::Result<Encapsulation> Encap(uint16_t kem, std::span<const uint8_t> public_key,
                                  std::optional<std::span<const uint8_t>> randomness = std::nullopt);

// An HPKE context of either side. Move-only; keys are wiped on destruction.
class Context {
 public:
  // The key schedule in base mode from a KEM shared secret.
  static base::Result<Context> FromSharedSecret(uint16_t kem, std::span<const uint8_t> shared_secret,
                                                std::span<const uint8_t> info);

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  // Seal/Open the next message (sequence number counts up by one each).
  base::Result<base::Bytes> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
  base::Result<base::Bytes> Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);
  // Secret export.
  base::Result<base::SecretBytes> Export(std::span<const uint8_t> exporter_context, size_t length) const;

  // For known-answer tests.
  std::span<const uint8_t> key() const { return key_.span(); }
  std::span<const uint8_t> base_nonce() const { return base_nonce_.span(); }
  std::span<const uint8_t> exporter_secret() const { return exporter_secret_.span(); }
  uint64_t sequence() const { return seq_; }

 private:
  Context() = default;
  void Nonce(uint8_t out[kAeadNonceSize]) const;
  base::SecretBytes key_, base_nonce_, exporter_secret_;
  uint16_t kem_ = 0;
  uint64_t seq_ = 0;
};

// SetupBaseS / SetupBaseR.
struct SenderSetup {
  base::Bytes enc;
  Context context;
};
base::Result<SenderSetup> SetupBaseS(uint16_t kem, std::span<const uint8_t> public_key,
                                     std::span<const uint8_t> info,
                                     std::optional<std::span<const uint8_t>> randomness = std::nullopt);
base::Result<Context> SetupBaseR(const RecipientKey& key, std::span<const uint8_t> enc,
                                 std::span<const uint8_t> info);

// X-Wing's derandomised pieces, for its published vectors.
namespace xwing {
// GenerateKeyPairDerand(sk): the 1216-byte public key.
base::Result<base::Bytes> PublicFromSeed(std::span<const uint8_t> sk);
}  // namespace xwing

}  // namespace e2e::hpke
