/*
 * Handles Ed25519 keys, signatures and X.509 certificates through OpenSSL. A private key travels
 * as 64 bytes, seed then public key, but OpenSSL is handed just the seed and derives the rest.
 * GenerateKey and KeyConsistent both go through KeyFromSeed, while SignEd25519 and MakeCert turn
 * the key into an OpenSSL object with PrivatePkey. MakeCert fills in names, times and key first,
 * then the extensions that depend on them, and signs last.
 */
#include "pki/x509gen.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "base/strings.h"

namespace pki {

using base::Err;

base::Result<base::SecretBytes> KeyFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return Err("ed25519 seed must be 32 bytes");
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  if (!raw) return Err("ed25519 key: " + ossl::LastError());
  ossl::PkeyPtr pkey(raw);
  base::SecretBytes key(64);
  std::memcpy(key.data(), seed.data(), 32);
  // In and out: the room left after the seed on entry, the bytes written on return.
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data() + 32, &len) != 1 || len != 32)
    return Err("ed25519 key: " + ossl::LastError());
  return key;
}

base::Result<base::SecretBytes> GenerateKey() {
  base::SecretBytes seed(32);
  if (RAND_priv_bytes(seed.data(), 32) != 1) return Err("random source: " + ossl::LastError());
  return KeyFromSeed(seed.span());
}

// The span borrows from key and must not outlive it. A key of the wrong size gives an empty span,
// which PublicPkey then refuses by its length.
std::span<const uint8_t> PublicHalf(const base::SecretBytes& key) {
  if (key.size() != 64) return {};
  return key.span().subspan(32);
}

// Derives the key again from its seed and compares all 64 bytes. PrivatePkey ignores the stored
// public half, so signing would not reveal a mismatch.
bool KeyConsistent(const base::SecretBytes& key) {
  if (key.size() != 64) return false;
  auto derived = KeyFromSeed(key.span().first(32));
  return derived && derived->Equals(key.span());
}

base::Result<ossl::PkeyPtr> PrivatePkey(const base::SecretBytes& key) {
  if (key.size() != 64) return Err("ed25519 private key must be 64 bytes");
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32);
  if (!raw) return Err("ed25519 key: " + ossl::LastError());
  return ossl::PkeyPtr(raw);
}

base::Result<ossl::PkeyPtr> PublicPkey(std::span<const uint8_t> public_key) {
  if (public_key.size() != 32) return Err("ed25519 public key must be 32 bytes");
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32);
  if (!raw) return Err("ed25519 key: " + ossl::LastError());
  return ossl::PkeyPtr(raw);
}

base::Result<base::Bytes> SignEd25519(const base::SecretBytes& key,
                                      std::span<const uint8_t> message) {
  auto pkey = BASE_TRY(PrivatePkey(key));
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  base::Bytes sig(64);
  size_t len = sig.size();
  // Ed25519 hashes internally, so no digest is named and the message must go in by the one-shot
  // call, not in pieces.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
    return Err("ed25519 sign: " + ossl::LastError());
  return sig;
}

bool VerifyEd25519(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (signature.size() != 64) return false;
  auto pkey = PublicPkey(public_key);
  if (!pkey) return false;
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey->get()) == 1 &&
            EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // A failed check leaves entries in this thread's OpenSSL error queue, where a later call's error
  // handling could take them for its own.
  ERR_clear_error();
  return ok;
}

namespace {

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores
// a copy, so ext is freed whether or not adding worked.
base::Status AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) return Err(base::StrCat("certificate extension ", OBJ_nid2sn(nid), ": ", ossl::LastError()));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Err("certificate extension: " + ossl::LastError());
  return base::Ok();
}

base::Status SetTime(ASN1_TIME* field, base::Time t) {
  // Picks the encoding by date: UTCTime through 2049, GeneralizedTime from 2050.
  if (!ASN1_TIME_set(field, static_cast<time_t>(t.Unix())))
    return Err("certificate time: " + ossl::LastError());
  return base::Ok();
}

}  // namespace

base::Result<Certificate> MakeCert(const CertSpec& spec, const base::SecretBytes& signer_key,
                                   const Certificate* issuer) {
  if (!spec.subject_key) return Err("certificate: no subject key");
  auto signer = BASE_TRY(PrivatePkey(signer_key));
  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Err("out of memory");

  // Serial: 127 random bits, so the integer is uniform in [0, 2^127).
  uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Err("random source: " + ossl::LastError());
  // A set top bit would make DER put a zero byte in front to keep the integer positive, 17 bytes
  // instead of 16. The mask turns 0xff into 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // X509_get_serialNumber returns the certificate's own field, so the number is written in place
  // and bn remains ours to free.
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()))) {
    BN_free(bn);
    return Err("certificate serial: " + ossl::LastError());
  }
  BN_free(bn);

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(spec.common_name.c_str()),
                                 -1, -1, 0) != 1)
    return Err("certificate subject: " + ossl::LastError());
  // When self-signed, the issuer name is copied from this same certificate, so its subject must
  // already be set.
  X509* issuer_cert = issuer ? issuer->get() : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert)) != 1)
    return Err("certificate issuer: " + ossl::LastError());
  BASE_TRY(SetTime(X509_getm_notBefore(cert.get()), spec.not_before));
  BASE_TRY(SetTime(X509_getm_notAfter(cert.get()), spec.not_after));
  if (X509_set_pubkey(cert.get(), spec.subject_key) != 1)
    return Err("certificate key: " + ossl::LastError());

  X509V3_CTX ctx;
  // The context lends the extension code both certificates: "hash" reads the subject's public key,
  // set just above, and "keyid" reads the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer_cert, cert.get(), nullptr, nullptr, 0);
  if (!spec.basic_constraints.empty())
    BASE_TRY(AddExt(cert.get(), &ctx, NID_basic_constraints, "critical," + spec.basic_constraints));
  if (!spec.key_usage.empty())
    BASE_TRY(AddExt(cert.get(), &ctx, NID_key_usage, "critical," + spec.key_usage));
  if (!spec.ext_key_usage.empty())
    BASE_TRY(AddExt(cert.get(), &ctx, NID_ext_key_usage, spec.ext_key_usage));
  // "CA:TRUE,pathlen:0" counts as a CA; "CA:FALSE" and an empty string do not. The identifier
  // added here is what the issuer test below finds when this CA signs others.
  bool is_ca = base::HasPrefix(spec.basic_constraints, "CA:TRUE");
  if (is_ca) BASE_TRY(AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash"));
  if (issuer) {
    // Only when the issuer names its key; a self-signed certificate needs none.
    int pos = X509_get_ext_by_NID(issuer->get(), NID_subject_key_identifier, -1);
    // "always" makes a missing issuer identifier an error, hence the lookup first.
    if (pos >= 0) BASE_TRY(AddExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always"));
  }
  if (!spec.uris.empty()) {
    // Built as objects instead of through AddExt, whose syntax splits at commas; here a comma in a
    // URI stays part of it.
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& uri : spec.uris) {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      GENERAL_NAME* gn = GENERAL_NAME_new();
      // Until they are joined below, s and gn have separate owners and need separate frees.
      if (!s || !gn || !ASN1_STRING_set(s, uri.data(), static_cast<int>(uri.size()))) {
        ASN1_IA5STRING_free(s);
        GENERAL_NAME_free(gn);
        GENERAL_NAMES_free(names);
        return Err("out of memory");
      }
      // Ownership moves up: gn takes s, then the stack takes gn, so freeing names releases all
      // three.
      GENERAL_NAME_set0_value(gn, GEN_URI, s);
      sk_GENERAL_NAME_push(names, gn);
    }
    int ok = X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
    if (ok != 1) return Err("certificate names: " + ossl::LastError());
  }
  // Signing comes last because the signature covers everything set above. Success returns the
  // signature's length, not 1.
  if (X509_sign(cert.get(), signer.get(), nullptr) <= 0)
    return Err("sign certificate: " + ossl::LastError());
  return Certificate(cert.release());
}

}  // namespace pki
