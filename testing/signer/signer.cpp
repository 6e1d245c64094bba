/*
 * Creates and loads Ed25519 keys and produces signed JSON documents. Release and Registry differ
 * only in the member name they pass to Sign, which signs the body and lets Wrap assemble the text.
 * ReadKey accepts two file forms and gives the same key type for both.
 */
#include "testing/signer/signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "pki/x509gen.h"

namespace releasesign {

namespace {

// The signature covers the raw body bytes, not their base64 form or the member name. If signing
// fails, the signature member is an empty string.
std::string Sign(const base::SecretBytes& key, std::string_view member, std::string_view body) {
  auto sig = pki::SignEd25519(key, base::AsBytes(body));
  return Wrap(member, base::Base64Encode(base::AsBytes(body)), sig ? base::Base64Encode(*sig) : "");
}

}  // namespace

base::Result<Pair> NewPair() {
  auto key = BASE_TRY(pki::GenerateKey());
  // Has to be computed before the key is moved into the pair.
  std::string pub = PublicBase64(key);
  return Pair{std::move(key), std::move(pub)};
}

// Inserts its arguments without JSON escaping, which base64 text does not need; member must be a
// plain name. A body of "{}" appears as "e30=".
std::string Wrap(std::string_view member, std::string_view body_b64, std::string_view sig_b64) {
  return base::StrCat("{\"", member, "\":\"", body_b64, "\",\"signature\":\"", sig_b64, "\"}");
}

std::string Release(const base::SecretBytes& key, std::string_view body) { return Sign(key, "release", body); }
std::string Registry(const base::SecretBytes& key, std::string_view body) { return Sign(key, "registry", body); }

std::string PublicBase64(const base::SecretBytes& key) { return base::Base64Encode(pki::PublicHalf(key)); }

base::Result<base::SecretBytes> ReadKey(const std::filesystem::path& path) {
  std::string text = BASE_TRY(base::ReadFile(path, 1 << 16));
  // A view into text, which must therefore outlive it. Trimming accepts the line feed after a
  // stored key.
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with("-----BEGIN")) {
    auto raw = base::Base64Decode(t);
    if (!raw || raw->size() != 64) return base::Err(path.string() + ": not a 64-byte key in base64");
    base::SecretBytes key(*raw);
    // The 64 bytes hold the seed and the public half, so a damaged or mixed-up file can have the
    // right length and still not fit together.
    if (!pki::KeyConsistent(key)) return base::Err(path.string() + ": the public half does not match the seed");
    return key;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(t.data(), static_cast<int>(t.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_ED25519)
    return base::Err(path.string() + ": not an Ed25519 private key");
  base::SecretBytes seed(32);
  // On input the buffer's size, on output the number of bytes written.
  size_t len = 32;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), seed.data(), &len) != 1 || len != 32)
    return base::Err(path.string() + ": unreadable private key");
  return pki::KeyFromSeed(std::span<const uint8_t>(seed.data(), 32));
}

}  // namespace releasesign
