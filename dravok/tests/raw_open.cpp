/*
 * Decrypts a sealed model in two stages: the master key opens the wrapped data key, then the data
 * key opens the body chunk by chunk, and the plaintext is appended in order. Both stages share one
 * AES-256-GCM helper that hands over plaintext only once the tag has verified. The header is
 * associated data for each chunk, and the nonce carries the chunk's position and a last-chunk
 * flag, so altered, reordered or missing chunks fail to open. The first failure stops the work and
 * leaves its reason in *why.
 */
#include "dravok/tests/raw_open.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace rawopen {
namespace {

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// AES-256-GCM open of ciphertext||tag; false when it does not authenticate.
bool GcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> sealed, std::string* out) {
  // The minimum of 16 keeps the subtraction below from wrapping; exactly 16 bytes is a tag over an
  // empty plaintext.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return false;
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const size_t n = sealed.size() - 16;
  std::string plain(n, '\0');
  int len = 0;
  // The cipher is set before key and nonce because the nonce length must be known first. The
  // update without an output buffer feeds in the associated data.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, sealed.data(),
                                 static_cast<int>(n)) != 1)
    return false;
  uint8_t tag[16];
  std::copy(sealed.end() - 16, sealed.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return false;
  uint8_t final_block[16];
  // The plaintext is unauthenticated until this call has compared the tag set above, so *out is
  // written only afterwards.
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &len) != 1) return false;
  *out = std::move(plain);
  return true;
}

}  // namespace

bool Open(std::string_view sealed, std::span<const uint8_t> master_key, std::span<const uint8_t> wrapped,
          std::string_view model, std::string* plain, std::string* why) {
  // 60 is a 12-byte nonce, a 32-byte key and a 16-byte tag.
  if (wrapped.size() != 60) return *why = "wrapped key is not 60 bytes", false;
  const std::string aad = "dek:" + std::string(model);
  std::string dek;
  if (!GcmOpen(master_key, wrapped.first(12), {U8(aad), aad.size()}, wrapped.subspan(12), &dek))
    return *why = "wrapped key does not open", false;
  if (dek.size() != 32) return *why = "data key is not 32 bytes", false;
  const std::span<const uint8_t> key(U8(dek), dek.size());

  // The 15 header bytes are the 4-byte mark, a big-endian chunk size and a 7-byte nonce prefix.
  if (sealed.size() < 15 || sealed.substr(0, 4) != "OWE1") return *why = "bad header", false;
  const std::span<const uint8_t> header(U8(sealed), 15);
  const uint32_t chunk = uint32_t{header[4]} << 24 | uint32_t{header[5]} << 16 | uint32_t{header[6]} << 8 | header[7];
  if (chunk == 0) return *why = "chunk size 0", false;
  // With chunk 1024 the stride is 1040, so 1500 plaintext bytes are stored as pieces of 1040 and
  // 492 bytes.
  const size_t stride = size_t{chunk} + 16;
  plain->clear();
  size_t pos = 15;
  uint32_t index = 0;
  // The body runs at least once, so a bare header fails as chunk 0 instead of passing as an empty
  // model.
  do {
    const size_t n = std::min(stride, sealed.size() - pos);
    const bool last = pos + n == sealed.size();
    uint8_t nonce[12];
    std::copy(header.begin() + 8, header.begin() + 15, nonce);
    nonce[7] = static_cast<uint8_t>(index >> 24);
    nonce[8] = static_cast<uint8_t>(index >> 16);
    nonce[9] = static_cast<uint8_t>(index >> 8);
    nonce[10] = static_cast<uint8_t>(index);
    // If a two-chunk file is cut after its first piece, chunk 0 gets flag 1 here although it was
    // sealed with 0, and does not open.
    nonce[11] = last ? 1 : 0;
    std::string part;
    if (!GcmOpen(key, nonce, header, {U8(sealed) + pos, n}, &part))
      return *why = "chunk " + std::to_string(index) + " does not open", false;
    plain->append(part);
    pos += n;
    ++index;
  } while (pos < sealed.size());
  return true;
}

}  // namespace rawopen
