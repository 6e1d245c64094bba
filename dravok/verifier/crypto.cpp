/*
 * Wraps OpenSSL so that callers deal in byte spans, owned results and plain failure values. Raw
 * signatures pass from verifyRS through Digest to VerifyECDSA, which re-encodes r and s for
 * OpenSSL, and p256Pub builds a matching kind of key from bare coordinates. Functions whose
 * failures are ordinary outcomes empty OpenSSL's per-thread error queue before returning, so that
 * later calls in the thread do not meet stale errors.
 */
#include "dravok/verifier/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace verifier {

namespace {

const EVP_MD* MD(Hasher::Algo algo) {
  switch (algo) {
    case Hasher::kSHA256:
      return EVP_sha256();
    case Hasher::kSHA384:
      return EVP_sha384();
    case Hasher::kSHA512:
      return EVP_sha512();
  }
  return EVP_sha256();
}

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

// A hasher without a working context ends the process, so the other methods can use ctx_ without a
// check.
Hasher::Hasher(Algo algo) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, MD(algo), nullptr) != 1) std::abort();
}
Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }
void Hasher::Update(std::span<const uint8_t> data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
// The buffer starts at the largest digest size and is cut to what was written: 32, 48 or 64 bytes.
// Call it once, as the context takes no more data afterwards.
base::Bytes Hasher::Final() {
  base::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &n);
  out.resize(n);
  return out;
}

base::Bytes Digest(Hasher::Algo algo, std::span<const uint8_t> data) {
  Hasher h(algo);
  h.Update(data);
  return h.Final();
}

// Reverses the bytes and keeps the length, so 01 02 00 becomes 00 02 01 with its leading zero.
base::Bytes leBig(std::span<const uint8_t> le) { return base::Bytes(le.rbegin(), le.rend()); }

bool VerifyECDSA(EVP_PKEY* key, std::span<const uint8_t> digest, std::span<const uint8_t> r_be,
                 std::span<const uint8_t> s_be) {
  if (!key) return false;
  Bn r(BN_bin2bn(r_be.data(), static_cast<int>(r_be.size()), nullptr));
  Bn s(BN_bin2bn(s_be.data(), static_cast<int>(s_be.size()), nullptr));
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!r || !s || !sig || ECDSA_SIG_set0(sig, r.get(), s.get()) != 1) {
    ECDSA_SIG_free(sig);
    return false;
  }
  // ECDSA_SIG_set0 took ownership of both numbers, so they are released here to avoid a double
  // free. On the failure path above they still belong to r and s.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // EVP_PKEY_verify expects an ECDSA signature in DER form, not as raw r and s.
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // Only a result of 1 counts as verified; 0 is a mismatch and a negative value an error, and both
  // give false.
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_verify(ctx, der, static_cast<size_t>(der_len), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

std::string CurveOf(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return "";
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
    return "";
  return std::string(name, len);
}

// Prefixes 0x04, the mark of an uncompressed point, to x and y, which gives the 65 bytes OpenSSL
// imports. A wrong length, a failed import and a failed check all return the same error.
base::Result<Pkey> p256Pub(std::span<const uint8_t> xy) {
  if (xy.size() != 64) return base::Err("key is not on the curve");
  uint8_t point[65];
  point[0] = 0x04;
  std::copy(xy.begin(), xy.end(), point + 1);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* raw = nullptr;
  bool made = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  // Takes ownership before any check, so the key is freed on every return that does not hand it
  // out.
  Pkey key(raw);
  bool valid = false;
  if (made && key) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(key.get(), nullptr);
    // Checks the public key itself, beyond the import having succeeded.
    valid = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
  }
  ERR_clear_error();
  if (!valid) return base::Err("key is not on the curve");
  return key;
}

bool verifyRS(EVP_PKEY* key, std::span<const uint8_t> message, std::span<const uint8_t> sig) {
  // The exact length makes the two 32-byte halves below valid to take.
  if (sig.size() != 64) return false;
  base::Bytes digest = Digest(Hasher::kSHA256, message);
  return VerifyECDSA(key, digest, sig.subspan(0, 32), sig.subspan(32, 32));
}

std::optional<base::Bytes> ExtensionValue(const pki::Certificate& cert, std::string_view oid) {
  if (cert.empty()) return std::nullopt;
  int n = X509_get_ext_count(cert.get());
  char text[128];
  for (int i = 0; i < n; i++) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    // The final 1 asks for dotted digits even when OpenSSL knows a name for the OID, as the
    // comparison needs.
    int len = OBJ_obj2txt(text, sizeof text, X509_EXTENSION_get_object(ext), 1);
    // The returned length is that of the full text, so a value of 128 or more means it was cut off
    // and cannot be compared.
    if (len <= 0 || static_cast<size_t>(len) >= sizeof text) continue;
    if (std::string_view(text, static_cast<size_t>(len)) != oid) continue;
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    const uint8_t* p = ASN1_STRING_get0_data(v);
    return base::Bytes(p, p + ASN1_STRING_length(v));
  }
  return std::nullopt;
}

std::string SerialDecimal(const pki::Certificate& cert) {
  if (cert.empty()) return "";
  Bn bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!bn) return "";
  char* dec = BN_bn2dec(bn.get());
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  return out;
}

std::vector<PemBlock> PemBlocks(std::string_view text, size_t max_blocks) {
  std::vector<PemBlock> out;
  // BIO_new_mem_buf takes an int length, so larger text returns no blocks.
  if (text.size() > INT32_MAX) return out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (bio && out.size() < max_blocks) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Fails when no further block is found and also on a malformed one, so blocks after a
    // malformed one are not returned.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    out.push_back(PemBlock{name, base::Bytes(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

}  // namespace verifier
