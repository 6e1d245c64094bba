// OpenSSL routines the appraisers share: hashing, ECDSA checks from raw r and s,
// P-256 keys from raw coordinates, certificate extensions and PEM blocks. Internal to
// the verifier library; includes OpenSSL headers.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "pki/cert.h"

namespace verifier {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Incremental SHA-2.
class Hasher {
 public:
  enum Algo { kSHA256, kSHA384, kSHA512 };
  explicit Hasher(Algo algo);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::span<const uint8_t> data);
  base::Bytes Final();

 private:
  EVP_MD_CTX* ctx_;
};
base::Bytes Digest(Hasher::Algo algo, std::span<const uint8_t> data);

// Little-endian unsigned integers at an offset the caller has checked.
inline uint16_t LE16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
inline uint32_t LE32(std::span<const uint8_t> b, size_t off) {
  return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 | uint32_t{b[off + 3]} << 24;
}
inline uint64_t LE64(std::span<const uint8_t> b, size_t off) {
  return uint64_t{LE32(b, off)} | uint64_t{LE32(b, off + 4)} << 32;
}

// The unsigned integer whose least significant byte comes first, as big-endian bytes.
base::Bytes leBig(std::span<const uint8_t> le);

// ECDSA check of a digest with r and s given as big-endian unsigned integers.
bool VerifyECDSA(EVP_PKEY* key, std::span<const uint8_t> digest, std::span<const uint8_t> r_be,
                 std::span<const uint8_t> s_be);

// The key's curve as an OpenSSL group name ("secp384r1", "prime256v1"); empty when the
// key is not an EC key.
std::string CurveOf(EVP_PKEY* key);

// The P-256 public key with x in bytes 0..31 and y in 32..63 (big-endian), or
// "key is not on the curve".
base::Result<Pkey> p256Pub(std::span<const uint8_t> xy);
// r (bytes 0..31) and s (32..63), big-endian, over the SHA-256 of message.
bool verifyRS(EVP_PKEY* key, std::span<const uint8_t> message, std::span<const uint8_t> sig);

// The content of the certificate's first extension with the dotted OID, or nullopt.
std::optional<base::Bytes> ExtensionValue(const pki::Certificate& cert, std::string_view oid);
// The serial number in decimal ("-5" for a negative one).
std::string SerialDecimal(const pki::Certificate& cert);

// One PEM block: its type and decoded content.
struct PemBlock {
  std::string type;
  base::Bytes data;
};
// Decodes PEM blocks one after another, skipping text outside them, until none is left.
std::vector<PemBlock> PemBlocks(std::string_view text, size_t max_blocks = SIZE_MAX);

}  // namespace verifier
