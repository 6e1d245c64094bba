/*
 * Seals a 32-byte data key under a 32-byte master key with AES-256-GCM and opens it again. WrapDEK
 * only draws the nonce and hands over to WrapDEKWithNonce, so random and given nonces share one
 * sealing path. The result is one buffer of nonce, ciphertext and tag, 12 + 32 + 16 = 60 bytes,
 * which UnwrapDEK cuts at the same offsets. Wiping and share handling are passed straight on to
 * pki.
 */
#include "artifact/dek.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "artifact/sealed.h"
#include "base/log.h"
#include "base/strings.h"
#include "pki/shamir.h"

namespace artifact {

namespace {

constexpr size_t kNonceSize = 12;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

// This text is authenticated but not stored in the wrapped key, so both directions must build it
// identically: "llama-8b" gives "dek:llama-8b".
std::string AAD(std::string_view model) { return base::StrCat("dek:", model); }

}  // namespace

base::Result<base::SecretBytes> NewDEK() {
  base::SecretBytes key(32);
  if (RAND_bytes(key.data(), 32) != 1) return base::Err("random source failed");
  return key;
}

base::Result<base::Bytes> WrapDEK(std::span<const uint8_t> master_key, std::span<const uint8_t> data_key,
                                  std::string_view model) {
  uint8_t nonce[kNonceSize];
  if (RAND_bytes(nonce, kNonceSize) != 1) return base::Err("random source failed");
  return detail::WrapDEKWithNonce(master_key, data_key, model, nonce);
}

// A nonce must not be used twice under one master key, since GCM then loses both secrecy and
// integrity. Cipher and key are set first, the nonce in a second init call below; 12 bytes is
// GCM's default nonce length, so none has to be set.
base::Result<base::Bytes> detail::WrapDEKWithNonce(std::span<const uint8_t> master_key,
                                                   std::span<const uint8_t> data_key, std::string_view model,
                                                   std::span<const uint8_t, 12> nonce) {
  if (master_key.size() != 32 || data_key.size() != 32) return base::Err("key must be 32 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, master_key.data(), nullptr) != 1)
    return base::Err("aes-256-gcm: set-up failed");
  // Sized in full up front so the cipher can write in place: nonce at 0 to 11, ciphertext at 12 to
  // 43, tag at 44 to 59.
  base::Bytes out(kNonceSize + data_key.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::string aad = AAD(model);
  int len = 0;
  uint8_t* ct = out.data() + kNonceSize;
  // The order is fixed: nonce, associated data (null output), plaintext, final, and only then the
  // tag, which does not exist earlier.
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, data_key.data(), static_cast<int>(data_key.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + data_key.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + data_key.size()) != 1)
    return base::Err("aes-256-gcm: seal failed");
  return out;
}

base::Result<base::SecretBytes> UnwrapDEK(std::span<const uint8_t> master_key, std::span<const uint8_t> wrapped,
                                          std::string_view model) {
  if (master_key.size() != 32) return base::Err("key must be 32 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, master_key.data(), nullptr) != 1)
    return base::Err("aes-256-gcm: set-up failed");
  if (wrapped.size() < kNonceSize) return base::Err(std::string(kCorrupt));
  // One message serves a wrong master key, a wrong model name and altered bytes, because a failed
  // tag does not tell them apart.
  auto refused = [&] { return base::Err(base::StrCat("wrapped key does not open for model ", base::GoQuote(model))); };
  if (wrapped.size() < kNonceSize + kTagSize) return refused();
  // A 60-byte input leaves n = 60 - 12 - 16 = 32.
  size_t n = wrapped.size() - kNonceSize - kTagSize;
  const uint8_t* ct = wrapped.data() + kNonceSize;
  std::string aad = AAD(model);
  base::SecretBytes key(n);
  int len = 0;
  uint8_t tag[kTagSize];
  // Copied because the control call below takes a non-const pointer, while the input is read-only.
  std::copy(ct + n, ct + n + kTagSize, tag);
  // The plaintext lands in key before the tag is compared in the final call, so key may be
  // returned only once the whole chain succeeds.
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, wrapped.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      (n > 0 && EVP_DecryptUpdate(ctx.get(), key.data(), &len, ct, static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), tag, &len) != 1)
    return refused();
  return key;
}

void Wipe(std::span<uint8_t> buffer) { pki::Wipe(buffer); }

base::Result<std::vector<std::string>> Split(std::span<const uint8_t> secret, int shares, int threshold) {
  return pki::Split(secret, shares, threshold);
}

base::Result<base::SecretBytes> Combine(const std::vector<std::string>& shares) { return pki::Combine(shares); }

}  // namespace artifact
