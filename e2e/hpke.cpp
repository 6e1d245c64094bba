/*
 * Implements HPKE base mode by chaining a KEM, an HKDF key schedule and AES-128-GCM. SetupBaseS
 * runs Encap and SetupBaseR runs RecipientKey::Decap; both pass the shared secret to
 * Context::FromSharedSecret, so the two sides reach the same keys only if kem, info and the
 * encapsulated key agree. A Context then carries the AEAD key, base nonce and exporter secret,
 * plus a sequence number that Seal and Open both use and advance, so messages must be opened in
 * the order they were sealed. The labelled HKDF helpers rest on one HMAC routine with per-thread
 * state. Intermediate secrets in plain byte buffers are wiped by hand after use or moved into
 * SecretBytes.
 */
#include "e2e/hpke.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <string_view>

#include "e2e/mlkem.h"
#include "e2e/sha3.h"

namespace e2e::hpke {
namespace {

using base::Bytes;
using base::Err;
using base::Result;
using base::SecretBytes;

constexpr size_t kHashSize = 32;
constexpr std::string_view kVersion = "HPKE-v1";
constexpr uint8_t kXWingLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

std::span<const uint8_t> Str(std::string_view s) { return base::AsBytes(s); }

void Append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
void AppendU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// HMAC-SHA256 on a per-thread context whose digest is set once; only the key changes
// per call, which saves the algorithm fetch of the one-shot HMAC().
Bytes HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // The destructor runs when its thread ends, so each thread that computes an HMAC owns one
  // context and no locking is needed. If the fetch or the setup fails, ctx stays null and the
  // first use aborts.
  struct Holder {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = nullptr;
    Holder() {
      if (!mac) return;
      ctx = EVP_MAC_CTX_new(mac);
      // A writable array because the parameter constructor takes a non-const pointer; the length 0
      // passed below makes it measure the string itself.
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                             OSSL_PARAM_construct_end()};
      if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    ~Holder() {
      EVP_MAC_CTX_free(ctx);
      EVP_MAC_free(mac);
    }
  };
  thread_local Holder h;
  // EVP_MAC_init takes a null key pointer to mean that no new key is given, so an empty key has to
  // be passed as a valid pointer with length 0.
  static const uint8_t kEmpty = 0;
  // The context keeps a copy of its key and the keyed hash states until it is keyed
  // again, so after each use it is keyed with this public value.
  static const uint8_t kScrubKey[kHashSize] = {};
  Bytes out(kHashSize);
  size_t len = 0;
  // These fail only when the library itself is broken.
  if (!h.ctx || EVP_MAC_init(h.ctx, key.empty() ? &kEmpty : key.data(), key.size(), nullptr) != 1 ||
      (!data.empty() && EVP_MAC_update(h.ctx, data.data(), data.size()) != 1) ||
      EVP_MAC_final(h.ctx, out.data(), &len, out.size()) != 1 || len != kHashSize ||
      EVP_MAC_init(h.ctx, kScrubKey, sizeof kScrubKey, nullptr) != 1) {
    // Aborting lets callers treat HMAC as infallible: a half-filled or zero output must never go
    // on to serve as a key.
    std::abort();
  }
  return out;
}

// suite_id of the KEM ("KEM" || kem) or of the whole suite ("HPKE" || kem || kdf || aead).
Bytes KemSuite(uint16_t kem) {
  Bytes s = base::ToBytes("KEM");
  AppendU16(s, kem);
  return s;
}
Bytes HpkeSuite(uint16_t kem) {
  Bytes s = base::ToBytes("HPKE");
  AppendU16(s, kem);
  AppendU16(s, kKdfHkdfSha256);
  AppendU16(s, kAeadAes128Gcm);
  return s;
}

// Hashes version || suite || label || ikm under the salt. The ikm goes in last, so growth of the
// buffer by the earlier appends leaves no stray copy of it, and one wipe of the final buffer
// covers it.
Bytes LabeledExtract(std::span<const uint8_t> suite, std::span<const uint8_t> salt, std::string_view label,
                     std::span<const uint8_t> ikm) {
  Bytes labeled;
  Append(labeled, Str(kVersion));
  Append(labeled, suite);
  Append(labeled, Str(label));
  Append(labeled, ikm);
  Bytes out = HkdfExtract(salt, labeled);
  OPENSSL_cleanse(labeled.data(), labeled.size());
  return out;
}

Result<Bytes> LabeledExpand(std::span<const uint8_t> suite, std::span<const uint8_t> prk, std::string_view label,
                            std::span<const uint8_t> info, size_t length) {
  // The length is encoded in two bytes ahead of the label, so 16 becomes 00 10 and a different
  // length yields unrelated output instead of a prefix. This check only protects that encoding;
  // HkdfExpand sets the tighter limit of 8160 bytes.
  if (length > 0xFFFF) return Err("hpke: export too long");
  Bytes labeled;
  AppendU16(labeled, static_cast<uint16_t>(length));
  Append(labeled, Str(kVersion));
  Append(labeled, suite);
  Append(labeled, Str(label));
  Append(labeled, info);
  return HkdfExpand(prk, labeled, length);
}

// Moves derived bytes into wiping storage. The rvalue reference makes the wipe hit the caller's
// own buffer, so a caller must not read it afterwards.
SecretBytes Secret(Bytes&& b) {
  SecretBytes s(b);
  OPENSSL_cleanse(b.data(), b.size());
  return s;
}

}  // namespace

const evp_cipher_st* Aes128Gcm() {
  // The static initialiser runs once even if several threads arrive together. The handle is kept
  // for the life of the process, so callers must not free it.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Checks the length first, then lets OpenSSL build the key object. X25519 clamps the scalar when
// it is used, so any 32 bytes are accepted as a private key.
Result<Pkey> X25519Private(std::span<const uint8_t> sk) {
  if (sk.size() != kX25519KeySize) return Err("hpke: bad x25519 private key");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size()));
  if (!k) return Err("hpke: bad x25519 private key");
  return k;
}

Result<SecretBytes> Dh(EVP_PKEY* priv, std::span<const uint8_t> peer_pub) {
  if (peer_pub.size() != kX25519KeySize) return Err("hpke: bad x25519 public key");
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
  if (!peer) return Err("hpke: bad x25519 public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(priv, nullptr),
                                                                    EVP_PKEY_CTX_free);
  SecretBytes out(kX25519KeySize);
  // On input len is the room in out, on return the number of bytes written, hence the comparison
  // after the derive.
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kX25519KeySize) {
    return Err("hpke: x25519 failed");
  }
  // OpenSSL already refuses an all-zero result; check anyway, as RFC 9180 requires.
  uint8_t acc = 0;
  // ORs every byte together instead of stopping at the first non-zero one, so the running time
  // does not depend on the secret.
  for (size_t i = 0; i < len; ++i) acc |= out[i];
  if (acc == 0) return Err("hpke: x25519 failed");
  return out;
}

Result<Bytes> PublicOf(EVP_PKEY* k) {
  Bytes pub(kX25519KeySize);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != kX25519KeySize)
    return Err("hpke: x25519 public key");
  return pub;
}

// DHKEM's ExtractAndExpand.
Result<SecretBytes> ExtractAndExpand(std::span<const uint8_t> dh, std::span<const uint8_t> kem_context) {
  Bytes suite = KemSuite(kKemX25519);
  // The raw Diffie-Hellman result is not used as a key directly: it is extracted to a 32-byte prk,
  // then expanded with kem_context, which binds the secret to the encapsulated key and the
  // recipient's public key.
  Bytes prk = LabeledExtract(suite, {}, "eae_prk", dh);
  auto ss = LabeledExpand(suite, prk, "shared_secret", kem_context, kHashSize);
  OPENSSL_cleanse(prk.data(), prk.size());
  if (!ss) return Err(ss.error());
  return Secret(std::move(*ss));
}

// X-Wing's combiner: SHA3-256(ss_M || ss_X || ct_X || pk_X || label).
SecretBytes Combine(std::span<const uint8_t> ss_m, std::span<const uint8_t> ss_x, std::span<const uint8_t> ct_x,
                    std::span<const uint8_t> pk_x) {
  SecretBytes out(32);
  internal::Sha3_256({ss_m, ss_x, ct_x, pk_x, {kXWingLabel, sizeof kXWingLabel}}, out.data());
  return out;
}

}  // namespace

bool KemSupported(uint16_t kem) { return kem == kKemX25519 || kem == kKemXWing; }

Bytes HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  static const uint8_t kZeros[kHashSize] = {};
  // LabeledExtract callers that pass {} as the salt rely on this default.
  if (salt.empty()) salt = std::span<const uint8_t>(kZeros, kHashSize);
  return HmacSha256(salt, ikm);
}

Result<Bytes> HkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  // The block counter is one byte, so 255 blocks of 32 bytes, 8160 in all, is the most that can be
  // produced without reusing a counter value.
  if (length > 255 * kHashSize) return Err("hkdf: output too long");
  Bytes out;
  // Whole blocks are appended, so out can overshoot by up to 31 bytes. The extra room avoids a
  // reallocation, which would free a buffer of key material without wiping it.
  out.reserve(length + kHashSize);
  Bytes t, block;
  // Sized once, so that no buffer holding an earlier block of output is freed unwiped.
  block.reserve(kHashSize + info.size() + 1);
  // Each block is HMAC(prk, previous block || info || i), with nothing before info in the first
  // round. For length 40 two rounds give 64 bytes, and the last 24 are wiped before the resize. A
  // length of 0 runs no round and returns an empty result.
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.end());
    Append(block, info);
    block.push_back(i);
    Bytes next = HmacSha256(prk, block);
    // The old block is wiped before the move assignment, which would otherwise release its buffer
    // with the contents intact.
    OPENSSL_cleanse(t.data(), t.size());
    t = std::move(next);
    Append(out, t);
  }
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(out.data() + length, out.size() - length);
  out.resize(length);
  return out;
}

Result<SecretBytes> X25519(std::span<const uint8_t> private_key, std::span<const uint8_t> public_key) {
  Pkey k = BASE_TRY(X25519Private(private_key));
  return Dh(k.get(), public_key);
}

Result<Bytes> X25519Public(std::span<const uint8_t> private_key) {
  Pkey k = BASE_TRY(X25519Private(private_key));
  return PublicOf(k.get());
}

// ---- RecipientKey ----

struct RecipientKey::Impl {
  uint16_t kem = 0;
  SecretBytes sk;   // serialised private key
  Bytes pk;         // serialised public key
  Pkey x25519;      // X25519 private key (both KEMs)
  std::optional<mlkem::DecapsKey> mlkem;  // X-Wing only
};

// The constructor and special members are defined here because Impl is incomplete in the header
// and unique_ptr needs the full type to destroy it. A moved-from key holds no Impl, so it may only
// be assigned to or destroyed.
RecipientKey::RecipientKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecipientKey::RecipientKey(RecipientKey&&) noexcept = default;
RecipientKey& RecipientKey::operator=(RecipientKey&&) noexcept = default;
RecipientKey::~RecipientKey() = default;

uint16_t RecipientKey::kem() const { return impl_->kem; }
const Bytes& RecipientKey::public_key() const { return impl_->pk; }
SecretBytes RecipientKey::private_key() const { return impl_->sk.Clone(); }

namespace {

// Stretches the 32-byte seed to 96 bytes: 0 to 63 are the two ML-KEM seeds, 64 to 95 the X25519
// private key. Decap later uses these expanded parts without repeating the work.
Result<std::unique_ptr<RecipientKey::Impl>> ExpandXWing(std::span<const uint8_t> sk) {
  if (sk.size() != kXWingPrivateKeySize) return Err("hpke: bad x-wing private key");
  uint8_t expanded[96];
  internal::Shake256({sk}, expanded, sizeof expanded);
  auto impl = std::make_unique<RecipientKey::Impl>();
  impl->kem = kKemXWing;
  impl->sk = SecretBytes(sk);
  impl->mlkem.emplace(mlkem::DecapsKey::Generate(std::span<const uint8_t, 32>(expanded, 32),
                                                 std::span<const uint8_t, 32>(expanded + 32, 32)));
  auto x = X25519Private(std::span<const uint8_t>(expanded + 64, 32));
  // Wiped before the result is checked, so the failure path leaves no key material on the stack
  // either.
  OPENSSL_cleanse(expanded, sizeof expanded);
  if (!x) return Err(x.error());
  impl->x25519 = std::move(*x);
  impl->pk.resize(kXWingPublicKeySize);
  impl->mlkem->EncapsKey(std::span<uint8_t, mlkem::kEncapsKeySize>(impl->pk.data(), mlkem::kEncapsKeySize));
  Bytes pk_x = BASE_TRY(PublicOf(impl->x25519.get()));
  // The public key is the ML-KEM part followed by the X25519 part: 1184 + 32 = 1216 bytes. Encap
  // and Decap split it at the same offset.
  std::memcpy(impl->pk.data() + mlkem::kEncapsKeySize, pk_x.data(), kX25519KeySize);
  return impl;
}

Result<std::unique_ptr<RecipientKey::Impl>> ExpandX25519(std::span<const uint8_t> sk) {
  auto impl = std::make_unique<RecipientKey::Impl>();
  impl->kem = kKemX25519;
  impl->x25519 = BASE_TRY(X25519Private(sk));
  impl->sk = SecretBytes(sk);
  impl->pk = BASE_TRY(PublicOf(impl->x25519.get()));
  return impl;
}

std::string UnsupportedKem(uint16_t kem) { return "hpke: unsupported kem " + KemHex(kem); }

// DHKEM(X25519)'s DeriveKeyPair: the private key.
Result<SecretBytes> DeriveX25519Private(std::span<const uint8_t> ikm) {
  Bytes suite = KemSuite(kKemX25519);
  Bytes prk = LabeledExtract(suite, {}, "dkp_prk", ikm);
  auto sk = LabeledExpand(suite, prk, "sk", {}, kX25519KeySize);
  OPENSSL_cleanse(prk.data(), prk.size());
  if (!sk) return Err(sk.error());
  return Secret(std::move(*sk));
}

}  // namespace

Result<RecipientKey> RecipientKey::FromPrivate(uint16_t kem, std::span<const uint8_t> sk) {
  if (kem == kKemX25519) return RecipientKey(BASE_TRY(ExpandX25519(sk)));
  if (kem == kKemXWing) return RecipientKey(BASE_TRY(ExpandXWing(sk)));
  return Err(UnsupportedKem(kem));
}

Result<RecipientKey> RecipientKey::Generate(uint16_t kem) {
  // Rejects an unknown kem before any randomness is drawn. Both supported KEMs have 32-byte
  // private keys, so one buffer size serves below.
  if (!KemSupported(kem)) return Err(UnsupportedKem(kem));
  SecretBytes sk(32);
  if (RAND_bytes(sk.data(), static_cast<int>(sk.size())) != 1) return Err("hpke: no randomness");
  return FromPrivate(kem, sk.span());
}

Result<RecipientKey> RecipientKey::Derive(uint16_t kem, std::span<const uint8_t> ikm) {
  if (kem == kKemX25519) {
    SecretBytes s = BASE_TRY(DeriveX25519Private(ikm));
    return FromPrivate(kem, s.span());
  }
  if (kem == kKemXWing) {
    SecretBytes sk(32);
    // The output is the X-Wing seed, not the expanded key; FromPrivate expands it again in
    // ExpandXWing.
    internal::Shake256({ikm}, sk.data(), sk.size());
    return FromPrivate(kem, sk.span());
  }
  return Err(UnsupportedKem(kem));
}

// Recovers the secret that Encap produced. It changes nothing in the key, and every length is
// checked before the input is split.
Result<SecretBytes> RecipientKey::Decap(std::span<const uint8_t> enc) const {
  const Impl& k = *impl_;
  if (k.kem == kKemX25519) {
    if (enc.size() != kX25519KeySize) return Err("hpke: bad encapsulated key");
    SecretBytes dh = BASE_TRY(Dh(k.x25519.get(), enc));
    // The context is enc || recipient public key, the same order as in Encap; swapping them would
    // give a different secret without any error.
    Bytes kem_context(enc.begin(), enc.end());
    Append(kem_context, k.pk);
    return ExtractAndExpand(dh.span(), kem_context);
  }
  if (enc.size() != kXWingEncSize) return Err("hpke: bad encapsulated key");
  // The length was checked above, so the split leaves 1088 bytes for ML-KEM and exactly 32 for
  // X25519.
  auto ct_m = enc.first(mlkem::kCiphertextSize);
  auto ct_x = enc.subspan(mlkem::kCiphertextSize);
  SecretBytes ss_m(32);
  if (!k.mlkem->Decaps(ct_m, std::span<uint8_t, 32>(ss_m.data(), 32))) return Err("hpke: bad encapsulated key");
  SecretBytes ss_x = BASE_TRY(Dh(k.x25519.get(), ct_x));
  return Combine(ss_m.span(), ss_x.span(), ct_x, std::span<const uint8_t>(k.pk).subspan(mlkem::kEncapsKeySize));
}

// Creates a fresh ephemeral key per call and returns the encapsulated key with the shared secret.
// Each kem branch checks the public key's length first, which the fixed splits further down depend
// on.
Result<Encapsulation> Encap(uint16_t kem, std::span<const uint8_t> public_key,
                            std::optional<std::span<const uint8_t>> randomness) {
  if (kem == kKemX25519) {
    if (public_key.size() != kX25519KeySize) return Err("hpke: bad public key");
    SecretBytes sk_e(kX25519KeySize);
    if (randomness) {
      // Supplied randomness is input to the key derivation, not the private key itself, so it need
      // not be 32 bytes long.
      sk_e = BASE_TRY(DeriveX25519Private(*randomness));
    } else if (RAND_bytes(sk_e.data(), static_cast<int>(sk_e.size())) != 1) {
      return Err("hpke: no randomness");
    }
    Pkey eph = BASE_TRY(X25519Private(sk_e.span()));
    SecretBytes dh = BASE_TRY(Dh(eph.get(), public_key));
    Encapsulation out;
    out.enc = BASE_TRY(PublicOf(eph.get()));
    Bytes kem_context = out.enc;
    Append(kem_context, public_key);
    out.shared_secret = BASE_TRY(ExtractAndExpand(dh.span(), kem_context));
    return out;
  }
  if (kem != kKemXWing) return Err(UnsupportedKem(kem));
  if (public_key.size() != kXWingPublicKeySize) return Err("hpke: bad public key");
  // The first 32 bytes feed ML-KEM encapsulation and the last 32 are the ephemeral X25519 private
  // key, so supplied randomness must be exactly 64 bytes.
  SecretBytes eseed(64);
  if (randomness) {
    if (randomness->size() != 64) return Err("hpke: bad x-wing eseed");
    std::memcpy(eseed.data(), randomness->data(), 64);
  } else if (RAND_bytes(eseed.data(), 64) != 1) {
    return Err("hpke: no randomness");
  }
  auto pk_m = public_key.first(mlkem::kEncapsKeySize);
  auto pk_x = public_key.subspan(mlkem::kEncapsKeySize);
  Encapsulation out;
  // Sized to 1120 up front because ML-KEM writes its 1088 bytes straight into it; the X25519 part
  // is copied into the remaining 32 later.
  out.enc.resize(kXWingEncSize);
  SecretBytes ss_m(32);
  if (!mlkem::Encaps(pk_m, std::span<const uint8_t, 32>(eseed.data(), 32),
                     std::span<uint8_t, mlkem::kCiphertextSize>(out.enc.data(), mlkem::kCiphertextSize),
                     std::span<uint8_t, 32>(ss_m.data(), 32))) {
    return Err("hpke: bad public key");
  }
  Pkey ek_x = BASE_TRY(X25519Private(std::span<const uint8_t>(eseed.data() + 32, 32)));
  Bytes ct_x = BASE_TRY(PublicOf(ek_x.get()));
  SecretBytes ss_x = BASE_TRY(Dh(ek_x.get(), pk_x));
  std::memcpy(out.enc.data() + mlkem::kCiphertextSize, ct_x.data(), kX25519KeySize);
  out.shared_secret = Combine(ss_m.span(), ss_x.span(), ct_x, pk_x);
  return out;
}

namespace xwing {
Result<Bytes> PublicFromSeed(std::span<const uint8_t> sk) {
  RecipientKey k = BASE_TRY(RecipientKey::FromPrivate(kKemXWing, sk));
  // Returns a copy, since public_key() refers into k, which is destroyed on return.
  return k.public_key();
}
}  // namespace xwing

// ---- Context ----

Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

// Derives the AEAD key, the base nonce and the exporter secret from one extracted secret. They
// differ only through label and length, and all three depend on info through ksc. The new context
// starts at sequence 0.
Result<Context> Context::FromSharedSecret(uint16_t kem, std::span<const uint8_t> shared_secret,
                                          std::span<const uint8_t> info) {
  Bytes suite = HpkeSuite(kem);
  // Base mode has no pre-shared key, so its id is empty. The hash is still computed because it has
  // a fixed place in ksc, which comes to 1 + 32 + 32 = 65 bytes.
  Bytes psk_id_hash = LabeledExtract(suite, {}, "psk_id_hash", {});
  Bytes info_hash = LabeledExtract(suite, {}, "info_hash", info);
  Bytes ksc;
  ksc.push_back(0x00);  // mode_base
  Append(ksc, psk_id_hash);
  Append(ksc, info_hash);
  // Here the KEM's shared secret is the salt and the input, where other modes put a pre-shared
  // key, is empty.
  Bytes secret = LabeledExtract(suite, shared_secret, "secret", {});
  Context c;
  c.kem_ = kem;
  auto key = LabeledExpand(suite, secret, "key", ksc, kAeadKeySize);
  auto nonce = LabeledExpand(suite, secret, "base_nonce", ksc, kAeadNonceSize);
  auto exp = LabeledExpand(suite, secret, "exp", ksc, kHashSize);
  // Wiped before the error check so that it is gone on either path.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!key || !nonce || !exp) return Err("hpke: key schedule failed");
  c.key_ = Secret(std::move(*key));
  c.base_nonce_ = Secret(std::move(*nonce));
  c.exporter_secret_ = Secret(std::move(*exp));
  return c;
}

void Context::Nonce(uint8_t out[kAeadNonceSize]) const {
  std::memcpy(out, base_nonce_.data(), kAeadNonceSize);
  // XORs the big-endian sequence number into the last 8 of the 12 bytes; the first 4 stay as in
  // the base nonce. With seq_ 0x0102, out[11] is XORed with 02, out[10] with 01, and the rest with
  // 0. Distinct sequence numbers therefore give distinct nonces.
  for (int i = 0; i < 8; ++i) out[kAeadNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Serves both directions: tag is written when encrypting and read when decrypting. out needs room
// for in.size() bytes, as GCM does not pad.
bool AesGcm(bool encrypt, std::span<const uint8_t> key, const uint8_t nonce[kAeadNonceSize],
            std::span<const uint8_t> aad, std::span<const uint8_t> in, uint8_t* out, uint8_t tag[kAeadTagSize]) {
  CipherCtx ctx;
  int len = 0;
  if (!ctx.p || EVP_CipherInit_ex2(ctx.p, Aes128Gcm(), key.data(), nonce, encrypt ? 1 : 0, nullptr) != 1)
    return false;
  // A null output pointer marks the data as additional authenticated data, which has to go in
  // before any message bytes.
  if (!aad.empty() && EVP_CipherUpdate(ctx.p, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (!in.empty() && EVP_CipherUpdate(ctx.p, out, &len, in.data(), static_cast<int>(in.size())) != 1) return false;
  // The expected tag must be set before the final call, since that is where decryption compares
  // it. By then plaintext is already in out, so a caller must discard it when this function
  // returns false.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kAeadTagSize, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.p, out + in.size(), &len) != 1) return false;
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kAeadTagSize, tag) != 1) return false;
  return true;
}

}  // namespace

Result<Bytes> Context::Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
  // Stopping here keeps seq_ from wrapping to 0, which would repeat nonces under the same key.
  // seq_ is read and advanced without a lock, so calls on one context must not overlap.
  if (seq_ == UINT64_MAX) return Err("hpke: message limit reached");
  // The cipher interface takes int lengths; this bound keeps plaintext plus tag within that range,
  // and matches the limit Open accepts.
  if (plaintext.size() > INT32_MAX - kAeadTagSize) return Err("hpke: message too long");
  uint8_t nonce[kAeadNonceSize];
  Nonce(nonce);
  Bytes out(plaintext.size() + kAeadTagSize);
  // The tag goes directly behind the ciphertext, so a 100-byte plaintext gives 116 bytes.
  if (!AesGcm(true, key_.span(), nonce, aad, plaintext, out.data(), out.data() + plaintext.size()))
    return Err("hpke: seal failed");
  // Advances only after success, so a failed call leaves the context in step with its peer.
  ++seq_;
  return out;
}

Result<Bytes> Context::Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext) {
  if (seq_ == UINT64_MAX) return Err("hpke: message limit reached");
  // Exactly 16 bytes is valid: a lone tag that authenticates an empty message. Bad lengths report
  // the same error as a failed tag.
  if (ciphertext.size() < kAeadTagSize || ciphertext.size() > INT32_MAX) return Err("hpke: open failed");
  uint8_t nonce[kAeadNonceSize];
  Nonce(nonce);
  size_t n = ciphertext.size() - kAeadTagSize;
  Bytes out(n);
  // Copied because AesGcm takes a writable tag, while the input is const.
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ciphertext.data() + n, kAeadTagSize);
  if (!AesGcm(false, key_.span(), nonce, aad, ciphertext.first(n), out.data(), tag)) {
    // Removes the unauthenticated plaintext that decryption had already written.
    OPENSSL_cleanse(out.data(), out.size());
    return Err("hpke: open failed");
  }
  // A rejected message does not use up its number, so the genuine one can still be opened
  // afterwards.
  ++seq_;
  return out;
}

Result<SecretBytes> Context::Export(std::span<const uint8_t> exporter_context, size_t length) const {
  // Independent of seq_, so the same context and length give the same bytes at any time, before or
  // after messages. Lengths above 8160 fail.
  Bytes out = BASE_TRY(LabeledExpand(HpkeSuite(kem_), exporter_secret_.span(), "sec", exporter_context, length));
  return Secret(std::move(out));
}

// ---- Setup ----

Result<SenderSetup> SetupBaseS(uint16_t kem, std::span<const uint8_t> public_key, std::span<const uint8_t> info,
                               std::optional<std::span<const uint8_t>> randomness) {
  // The shared secret lives only in e, and the caller gets just enc, to send to the recipient, and
  // the ready context.
  Encapsulation e = BASE_TRY(Encap(kem, public_key, randomness));
  Context c = BASE_TRY(Context::FromSharedSecret(kem, e.shared_secret.span(), info));
  return SenderSetup{std::move(e.enc), std::move(c)};
}

Result<Context> SetupBaseR(const RecipientKey& key, std::span<const uint8_t> enc, std::span<const uint8_t> info) {
  // Success does not prove that enc was made for this key: with X25519 a foreign value normally
  // just gives another secret, and the mismatch shows when Open rejects the first message.
  SecretBytes ss = BASE_TRY(key.Decap(enc));
  return Context::FromSharedSecret(key.kem(), ss.span(), info);
}

}  // namespace e2e::hpke
