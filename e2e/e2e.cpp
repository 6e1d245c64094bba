/*
 * Implements both ends of an encrypted exchange: SealRequest produces an envelope and the opener
 * for its answer, and OpenRequest recovers the plaintext and returns the matching sealer. Each
 * side exports the same response key and base nonce from its own HPKE context, so neither travels
 * in the envelope. Seal and Feed then count frames separately from zero, and a frame opened under
 * the wrong count does not decrypt. Both objects hold the state of one stream and must handle its
 * frames in order.
 */
#include "e2e/e2e.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/digest.h"
#include "base/secret.h"
#include "e2e/hpke.h"
#include "e2e/labels.h"

namespace e2e {
namespace {

using base::Bytes;
using base::Err;
using base::Result;
using base::Status;

constexpr char kNotAccepted[] = "e2e: envelope not accepted";
constexpr char kCannotDecrypt[] = "e2e: cannot decrypt";

Bytes Info(std::string_view ref) {
  Bytes info = base::ToBytes(kInfoLabel);
  info.insert(info.end(), ref.begin(), ref.end());
  return info;
}

// ref, 0, model, 0, path.
Bytes RequestAad(std::string_view ref, std::string_view model, std::string_view path) {
  Bytes aad;
  aad.reserve(ref.size() + model.size() + path.size() + 2);
  aad.insert(aad.end(), ref.begin(), ref.end());
  // The zero byte marks where a field ends. Without it, model "llama-3-8b" with path "/v1/x" and
  // model "llama-3-8b/v1" with path "/x" would give the same bytes.
  aad.push_back(0);
  aad.insert(aad.end(), model.begin(), model.end());
  aad.push_back(0);
  aad.insert(aad.end(), path.begin(), path.end());
  return aad;
}

void FrameNonce(const uint8_t base[12], uint64_t seq, uint8_t out[12]) {
  std::memcpy(out, base, 12);
  // Bytes 0 to 3 keep the base value. Sequence 1 flips the lowest bit of byte 11, and 256 that of
  // byte 10, so each sequence number gives a different nonce under one key.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
}

// An AES-128-GCM context with its key schedule set once; each frame only sets the IV.
struct GcmCipher {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~GcmCipher() { EVP_CIPHER_CTX_free(ctx); }
  // The IV is left null here and set for each frame. The key length is not checked, so the caller
  // must pass 16 bytes.
  bool Init(std::span<const uint8_t> key, bool encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    return ctx && EVP_CipherInit_ex2(ctx, hpke::Aes128Gcm(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1;
  }
};

struct ResponseKeys {
  base::SecretBytes key;    // 16 bytes
  base::SecretBytes nonce;  // 12 bytes
};

Result<ResponseKeys> ExportResponseKeys(const hpke::Context& ctx) {
  ResponseKeys k;
  k.key = BASE_TRY(ctx.Export(base::AsBytes(kResponseKeyLabel), hpke::kAeadKeySize));
  k.nonce = BASE_TRY(ctx.Export(base::AsBytes(kResponseNonceLabel), hpke::kAeadNonceSize));
  return k;
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

std::string PublicKey::Hash() const {
  uint8_t kem_be[2] = {static_cast<uint8_t>(kem >> 8), static_cast<uint8_t>(kem)};
  Bytes msg = base::ToBytes(kKeyHashLabel);
  msg.insert(msg.end(), kem_be, kem_be + 2);
  msg.insert(msg.end(), key.begin(), key.end());
  return base::HexEncode(base::Sha256(msg));
}

std::string EncID(const Envelope& envelope) {
  const base::Sha256Digest digest = base::Sha256(envelope.enc);
  return base::HexEncode(std::span<const uint8_t>(digest.data(), 16));
}

// ---- Keys ----

PrivateKey::PrivateKey(std::shared_ptr<const hpke::RecipientKey> key) : key_(std::move(key)) {}

uint16_t PrivateKey::kem() const { return key_->kem(); }

Result<KeyPair> GenerateKey(uint16_t kem) {
  if (!hpke::KemSupported(kem)) return Err("e2e: KEM " + KemHex(kem) + " is not supported");
  auto key = hpke::RecipientKey::Generate(kem);
  if (!key) return Err(key.error().Wrap("e2e"));
  PublicKey pub{kem, key->public_key()};
  return KeyPair{PrivateKey(std::make_shared<const hpke::RecipientKey>(std::move(*key))), std::move(pub)};
}

// ---- Node side ----

struct ResponseSealer::Cipher : GcmCipher {};

ResponseSealer::ResponseSealer(std::unique_ptr<Cipher> cipher, const uint8_t base_nonce[12])
    : cipher_(std::move(cipher)) {
  std::memcpy(base_nonce_, base_nonce, 12);
}
// Defaulted here because Cipher is incomplete in the header. A moved-from sealer has no cipher and
// must not seal again, though its destructor still wipes its own copy of the nonce.
ResponseSealer::ResponseSealer(ResponseSealer&&) noexcept = default;
ResponseSealer& ResponseSealer::operator=(ResponseSealer&&) noexcept = default;
ResponseSealer::~ResponseSealer() { OPENSSL_cleanse(base_nonce_, sizeof base_nonce_); }

Result<Bytes> ResponseSealer::Seal(std::span<const uint8_t> chunk, bool final) {
  if (finished_) return Err("e2e: response already finished");
  if (chunk.size() > kMaxChunk) return Err("e2e: chunk too large");
  // Set before encrypting, so a failed final frame also closes the sealer; the two refusals above
  // leave both finished_ and seq_ untouched.
  if (final) finished_ = true;
  const uint8_t flag = final ? 1 : 0;
  uint8_t nonce[12];
  FrameNonce(base_nonce_, seq_, nonce);
  const size_t ct_len = chunk.size() + hpke::kAeadTagSize;
  Bytes out(kFrameHeadSize + ct_len);
  out[0] = flag;
  PutU32(out.data() + 1, static_cast<uint32_t>(ct_len));
  EVP_CIPHER_CTX* ctx = cipher_->ctx;
  uint8_t* ct = out.data() + kFrameHeadSize;
  int len = 0;
  // A new IV restarts GCM while the key schedule stays. The flag goes in as AAD through a null
  // output pointer, so changing it in transit breaks the tag. An empty chunk skips the data call,
  // leaving a frame of 5 + 0 + 16 = 21 bytes.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &len, &flag, 1) != 1 ||
      (!chunk.empty() && EVP_EncryptUpdate(ctx, ct, &len, chunk.data(), static_cast<int>(chunk.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, ct + chunk.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, hpke::kAeadTagSize, ct + chunk.size()) != 1) {
    return Err("e2e: seal failed");
  }
  ++seq_;
  return out;
}

Result<OpenedRequest> PrivateKey::OpenRequest(std::string_view model, std::string_view path,
                                              const Envelope& envelope) const {
  // Shape is checked before any HPKE work, and the size limit is inclusive: 16777280 bytes of
  // ciphertext pass, one more does not.
  if (envelope.v != 1 || envelope.kem != key_->kem() || envelope.ct.size() > kMaxRequestCiphertext)
    return Err(kNotAccepted);
  auto ctx = hpke::SetupBaseR(*key_, envelope.enc, Info(envelope.ref));
  if (!ctx) return Err(kCannotDecrypt);
  // Model and path come from the caller, not from the envelope, so a request sealed for another
  // model or path fails here even though the key is right.
  auto plaintext = ctx->Open(RequestAad(envelope.ref, model, path), envelope.ct);
  if (!plaintext) return Err(kCannotDecrypt);
  auto keys = ExportResponseKeys(*ctx);
  if (!keys) return Err(kCannotDecrypt);
  auto cipher = std::make_unique<ResponseSealer::Cipher>();
  if (!cipher->Init(keys->key.span(), true)) return Err(kCannotDecrypt);
  return OpenedRequest{std::move(*plaintext), ResponseSealer(std::move(cipher), keys->nonce.data())};
}

// ---- Client side ----

struct ResponseOpener::Cipher : GcmCipher {};

ResponseOpener::ResponseOpener(std::unique_ptr<Cipher> cipher, const uint8_t base_nonce[12])
    : cipher_(std::move(cipher)) {
  std::memcpy(base_nonce_, base_nonce, 12);
}
ResponseOpener::ResponseOpener(ResponseOpener&&) noexcept = default;
ResponseOpener& ResponseOpener::operator=(ResponseOpener&&) noexcept = default;
ResponseOpener::~ResponseOpener() { OPENSSL_cleanse(base_nonce_, sizeof base_nonce_); }

Status ResponseOpener::Feed(std::span<const uint8_t> data, Bytes& out) {
  // A stream that failed once stays failed: what follows the bad frame cannot be trusted.
  if (!failure_.empty()) return Err(failure_);
  auto fail = [&](const char* message) {
    failure_ = message;
    return Err(message);
  };
  if (data.empty()) return base::Ok();
  if (done_) return fail("e2e: data after the final frame");
  pending_.insert(pending_.end(), data.begin(), data.end());
  size_t pos = 0;
  while (pending_.size() - pos >= kFrameHeadSize) {
    // Reached when at least 5 bytes follow the final frame; 1 to 4 trailing bytes do not re-enter
    // the loop and are caught after it.
    if (done_) return fail("e2e: data after the final frame");
    const uint8_t* head = pending_.data() + pos;
    const uint8_t flag = head[0];
    const uint32_t len = (uint32_t{head[1]} << 24) | (uint32_t{head[2]} << 16) | (uint32_t{head[3]} << 8) | head[4];
    // The limits apply as soon as the head is in, so an oversized length is refused before its
    // bytes are waited for. The lower bound keeps the subtraction of the tag size below from
    // wrapping around.
    if (flag > 1 || len > kMaxFrameCiphertext || len < hpke::kAeadTagSize) return fail("e2e: bad response frame");
    if (pending_.size() - pos - kFrameHeadSize < len) break;  // wait for the whole frame
    const uint8_t* ct = head + kFrameHeadSize;
    const size_t n = len - hpke::kAeadTagSize;
    uint8_t nonce[12];
    FrameNonce(base_nonce_, seq_, nonce);
    uint8_t tag[16];
    std::memcpy(tag, ct + n, 16);
    const size_t start = out.size();
    out.resize(start + n);
    EVP_CIPHER_CTX* ctx = cipher_->ctx;
    int l = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &l, &flag, 1) != 1 ||
        (n > 0 && EVP_DecryptUpdate(ctx, out.data() + start, &l, ct, static_cast<int>(n)) != 1) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, out.data() + start + n, &l) != 1) {
      // GCM writes plaintext before the tag is verified, so these bytes are wiped and cut off.
      // Frames opened earlier in the same call remain in out.
      OPENSSL_cleanse(out.data() + start, n);
      out.resize(start);
      return fail("e2e: cannot decrypt response");
    }
    ++seq_;
    pos += kFrameHeadSize + len;
    if (flag == 1) done_ = true;
  }
  if (done_ && pos < pending_.size()) return fail("e2e: data after the final frame");
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return base::Ok();
}

Status ResponseOpener::Finish() const {
  if (!failure_.empty()) return Err(failure_);
  if (!done_) return Err("e2e: response cut short");
  return base::Ok();
}

// Starts from the opener's current state, so it is meant for one not yet fed. On failure the
// plaintext gathered so far is discarded with out, unlike with Feed.
Result<Bytes> ResponseOpener::OpenAll(std::span<const uint8_t> body) {
  Bytes out;
  BASE_TRY(Feed(body, out));
  BASE_TRY(Finish());
  return out;
}

Result<SealedRequest> SealRequest(const PublicKey& key, std::string_view ref, std::string_view model,
                                  std::string_view path, std::span<const uint8_t> plaintext) {
  if (!hpke::KemSupported(key.kem)) return Err("e2e: KEM " + KemHex(key.kem) + " is not supported");
  auto setup = hpke::SetupBaseS(key.kem, key.key, Info(ref));
  if (!setup) return Err(setup.error().Wrap("e2e"));
  auto ct = setup->context.Seal(RequestAad(ref, model, path), plaintext);
  if (!ct) return Err(ct.error().Wrap("e2e"));
  auto keys = ExportResponseKeys(setup->context);
  if (!keys) return Err(keys.error().Wrap("e2e"));
  auto cipher = std::make_unique<ResponseOpener::Cipher>();
  // This side only reads the answer, so the cipher is set up for decryption, where OpenRequest
  // sets the same key for encryption.
  if (!cipher->Init(keys->key.span(), false)) return Err("e2e: cipher set-up failed");
  Envelope env{1, key.kem, std::string(ref), std::move(setup->enc), std::move(*ct)};
  return SealedRequest{std::move(env), ResponseOpener(std::move(cipher), keys->nonce.data())};
}

}  // namespace e2e
