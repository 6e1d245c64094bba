// ML-KEM-768 (FIPS 203): key generation from seeds, encapsulation with a given
// message, decapsulation with implicit rejection. Secret-dependent work runs in
// constant time: no branches or table lookups on secret values, and the ciphertext
// comparison and key selection in decapsulation are done with masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace e2e::mlkem {

inline constexpr size_t kEncapsKeySize = 1184;
inline constexpr size_t kDecapsKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;

// A decapsulation key with its matrix and vectors expanded once, so that each
// decapsulation skips the sampling. Move-only; wiped when destroyed.
class DecapsKey {
 public:
  struct State;

  // ML-KEM.KeyGen_internal(d, z).
  static DecapsKey Generate(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z);
  // Key generation of the standard's draft, where G hashes d without the byte k. The
  // published intermediate and accumulated test vectors use it; only tests call this.
  static DecapsKey GenerateDraft(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z);
  // Key generation from the 64-byte seed d || z; nullopt for any other length.
  static std::optional<DecapsKey> FromSeed(std::span<const uint8_t> seed);
  // Parses an encoded decapsulation key; nullopt when its length is wrong or the hash of
  // the embedded encapsulation key does not match (the input checks of decapsulation).
  static std::optional<DecapsKey> Parse(std::span<const uint8_t> dk);

  DecapsKey(DecapsKey&&) noexcept;
  DecapsKey& operator=(DecapsKey&&) noexcept;
  ~DecapsKey();

  void EncapsKey(std::span<uint8_t, kEncapsKeySize> out) const;
  void Encode(std::span<uint8_t, kDecapsKeySize> out) const;

  // ML-KEM.Decaps_internal; false (and ss untouched) when ct is not kCiphertextSize bytes.
  // A well-sized but wrong ciphertext yields the implicit-rejection secret.
  bool Decaps(std::span<const uint8_t> ct, std::span<uint8_t, kSharedSecretSize> ss) const;

 private:
  explicit DecapsKey(std::unique_ptr<State> s);
  static DecapsKey Generate(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z,
                            bool domain_byte);
  std::unique_ptr<State> s_;
};

// ML-KEM.Encaps_internal(ek, m). Returns false when ek is not 1184 bytes or holds a
// coefficient that is not reduced modulo q (the modulus check).
bool Encaps(std::span<const uint8_t> ek, std::span<const uint8_t, kSeedSize> m,
            std::span<uint8_t, kCiphertextSize> ct, std::span<uint8_t, kSharedSecretSize> ss);

}  // namespace e2e::mlkem
