/*
 * Implements ML-KEM-768 on polynomials of 256 signed 16-bit coefficients mod q = 3329. Key
 * generation and parsing both fill a State with the expanded matrix and the NTT-domain vectors;
 * decapsulation decrypts with it, encrypts the result again and compares, while encapsulation
 * expands the matrix from the encoded key on each call. Additions do not reduce, so the Reduce
 * calls stand where the next step's range needs them. Products in the NTT domain carry a factor
 * 2^-16, which InvNttToMont or ToMont must cancel before anything is added to them.
 */
#include "e2e/mlkem.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <vector>

#include "e2e/sha3.h"

namespace e2e::mlkem {
namespace {

using internal::Sha3_256;
using internal::Sha3_512;
using internal::Shake128;
using internal::Shake256;

constexpr int kK = 3;
constexpr int16_t kQ = 3329;
// 3329 * -3327 = 1 - 169 * 65536, which is 1 mod 2^16.
constexpr int16_t kQInv = -3327;  // q^-1 mod 2^16
// 256 coefficients of 12 bits; the compressed sizes below follow likewise from 10 bits (320 bytes)
// and 4 bits (128 bytes).
constexpr size_t kPolyBytes = 384;
constexpr size_t kPolyVecBytes = kK * kPolyBytes;          // 1152
constexpr size_t kPolyVecCompressedBytes = kK * 320;       // du = 10
constexpr size_t kPolyCompressedBytes = 128;               // dv = 4

struct alignas(32) Poly {
  int16_t c[256];
};

// Montgomery reduction: for |a| < q * 2^15 returns a * 2^-16 mod q in (-q, q).
inline int16_t MontReduce(int32_t a) {
  // t is chosen so that t * q equals a in the low 16 bits; the subtraction clears them and the
  // shift is exact. For a = 1, t = -3327 and the result is 11075584 >> 16 = 169, the inverse of
  // 2^16 mod q.
  int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQInv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

// Barrett reduction: the representative of a mod q in [-(q-1)/2, (q-1)/2].
inline int16_t BarrettReduce(int16_t a) {
  // v is 2^26 / q rounded, 20159, so t is a / q rounded to nearest. 1664 gives t = 0 and stays;
  // 1665 gives t = 1 and becomes -1664.
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// Returns a * b * 2^-16 mod q. If one operand carries a factor 2^16, as the zetas do, the plain
// product comes out. The range of MontReduce holds for any a as long as |b| < q, and the other way
// round.
inline int16_t FqMul(int16_t a, int16_t b) { return MontReduce(static_cast<int32_t>(a) * b); }

// Maps a representative in (-q, q) to [0, q) without branching.
inline uint16_t Normalize(int16_t a) { return static_cast<uint16_t>(a + ((a >> 15) & kQ)); }

// Powers of the root of unity 17 in bit-reversed order, times 2^16 mod q, centred.
constexpr std::array<int16_t, 128> MakeZetas() {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int br = 0;
    // Reverses the seven bits of i: 1 becomes 64, so z[1] is 17^64 = 1729 times 2^16 mod q, which
    // is 2571, centred to -758.
    for (int b = 0; b < 7; ++b) br |= ((i >> b) & 1) << (6 - b);
    int64_t v = 1;
    for (int e = 0; e < br; ++e) v = v * 17 % kQ;
    v = v * 65536 % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<int16_t>(v);
  }
  return z;
}
constexpr std::array<int16_t, 128> kZetas = MakeZetas();

void Reduce(Poly& p) {
  for (auto& x : p.c) x = BarrettReduce(x);
}

// Forward NTT; output in bit-reversed order, reduced.
void Ntt(Poly& p) {
  int16_t* r = p.c;
  int k = 1;
  // Stops at len 2, leaving 128 factors of degree one; k runs from 1 to 127. Each layer adds less
  // than q in magnitude, so inputs below q stay under 8q = 26632 and fit int16_t without reducing
  // in between.
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      const int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        int16_t t = FqMul(zeta, r[j + len]);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
  Reduce(p);
}

// Inverse NTT, multiplying by the Montgomery factor 2^16 on the way.
void InvNttToMont(Poly& p) {
  int16_t* r = p.c;
  // FqMul takes 2^-16 with it, so the last loop multiplies by 2^16 / 128: the 128 undoes the
  // doubling of seven layers, and the 2^16 cancels the factor left by BaseMulAcc.
  constexpr int16_t f = 1441;  // 2^32 / 128 mod q
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < 256; start += 2 * len) {
      // The table is walked backwards instead of storing inverses. The inverse of a zeta is minus
      // its mirror entry in the same layer, and the difference below, taken as second minus first,
      // supplies that minus sign.
      const int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        int16_t t = r[j];
        r[j] = BarrettReduce(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = FqMul(zeta, static_cast<int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& x : p.c) x = FqMul(x, f);
}

// r += a * b in the NTT domain (products of degree-one factors), with a factor 2^-16.
void BaseMulAcc(Poly& r, const Poly& a, const Poly& b, bool first) {
  for (int i = 0; i < 64; ++i) {
    const int16_t zeta = kZetas[64 + i];
    for (int h = 0; h < 2; ++h) {
      const int o = 4 * i + 2 * h;
      // The two pairs of a group are taken modulo X^2 - zeta and X^2 + zeta.
      const int16_t z = h == 0 ? zeta : static_cast<int16_t>(-zeta);
      int16_t a0 = a.c[o], a1 = a.c[o + 1], b0 = b.c[o], b1 = b.c[o + 1];
      // a1 * b1 * z goes through two reductions but z holds 2^16, so both terms end with the same
      // factor 2^-16 and may be added.
      int16_t r0 = static_cast<int16_t>(FqMul(FqMul(a1, b1), z) + FqMul(a0, b0));
      int16_t r1 = static_cast<int16_t>(FqMul(a0, b1) + FqMul(a1, b0));
      // Overwriting on the first term means r needs no zeroing. Each term is below 2q in
      // magnitude, so three add up to less than 6q = 19974.
      if (first) {
        r.c[o] = r0;
        r.c[o + 1] = r1;
      } else {
        r.c[o] = static_cast<int16_t>(r.c[o] + r0);
        r.c[o + 1] = static_cast<int16_t>(r.c[o + 1] + r1);
      }
    }
  }
}

// Inner product of two vectors in the NTT domain, reduced.
void InnerProduct(Poly& r, const Poly* a, const Poly* b) {
  for (int j = 0; j < kK; ++j) BaseMulAcc(r, a[j], b[j], j == 0);
  Reduce(r);
}

void ToMont(Poly& p) {
  // 2^32 mod q = 1353. One 2^16 is used up by FqMul, the other cancels the 2^-16 of a preceding
  // InnerProduct.
  constexpr int16_t f = static_cast<int16_t>((1ULL << 32) % kQ);
  for (auto& x : p.c) x = FqMul(x, f);
}

// Does not reduce; callers must keep the sum within int16_t and call Reduce before encoding.
void Add(Poly& r, const Poly& a) {
  for (int i = 0; i < 256; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

// ByteEncode12 of a polynomial with coefficients in (-q, q) or unreduced in [0, 4096).
void ToBytes(uint8_t* out, const Poly& p) {
  for (int i = 0; i < 128; ++i) {
    uint16_t t0 = Normalize(p.c[2 * i]);
    uint16_t t1 = Normalize(p.c[2 * i + 1]);
    // Two 12-bit values fill three bytes, low bits first: 0xABC and 0x123 become BC 3A 12.
    out[3 * i] = static_cast<uint8_t>(t0);
    out[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
  }
}

// ByteDecode12; returns a mask of coefficients at or above q (non-zero when any is).
uint16_t FromBytes(Poly& p, const uint8_t* in) {
  uint16_t bad = 0;
  for (int i = 0; i < 128; ++i) {
    uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    uint16_t t0 = static_cast<uint16_t>((b0 | (b1 << 8)) & 0xFFF);
    uint16_t t1 = static_cast<uint16_t>(((b1 >> 4) | (b2 << 4)) & 0xFFF);
    // q - 1 - t is negative, with bit 15 set, exactly when t >= q: 3328 gives 0, 3329 gives -1.
    bad |= static_cast<uint16_t>(((kQ - 1 - t0) | (kQ - 1 - t1)) & 0x8000);
    p.c[2 * i] = static_cast<int16_t>(t0);
    p.c[2 * i + 1] = static_cast<int16_t>(t1);
  }
  return bad;
}

// Rejection sampling of uniform coefficients mod q from XOF output; returns how many
// coefficients were filled.
int RejUniform(int16_t* r, int want, const uint8_t* buf, size_t len) {
  int n = 0;
  for (size_t pos = 0; n < want && pos + 3 <= len; pos += 3) {
    // Three bytes hold two 12-bit candidates. Those from 3329 to 4095 are dropped rather than
    // reduced, which would favour small values.
    uint16_t d1 = static_cast<uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xFFF);
    uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) r[n++] = static_cast<int16_t>(d1);
    // n is checked again because the first candidate may have filled the last place.
    if (n < want && d2 < kQ) r[n++] = static_cast<int16_t>(d2);
  }
  return n;
}

// SampleNTT(rho || x || y). The matrix is public, so the number of XOF bytes read may
// vary. OpenSSL 3.0 squeezes once per hash, so a short first read is redone longer:
// a longer XOF output starts with the shorter one.
void SampleNtt(Poly& p, const uint8_t rho[32], uint8_t x, uint8_t y) {
  constexpr size_t kBlock = 168;
  const uint8_t xy[2] = {x, y};
  // 504 bytes give 336 candidates, of which about 273 are accepted on average, so a second pass is
  // uncommon.
  uint8_t buf[3 * kBlock];
  Shake128({{rho, 32}, {xy, 2}}, buf, sizeof buf);
  int n = RejUniform(p.c, 256, buf, sizeof buf);
  if (n == 256) return;
  for (size_t blocks = 6;; blocks *= 2) {
    std::vector<uint8_t> more(blocks * kBlock);
    Shake128({{rho, 32}, {xy, 2}}, more.data(), more.size());
    // Starts again at coefficient 0; the common prefix yields the same values as before.
    if (RejUniform(p.c, 256, more.data(), more.size()) == 256) return;
  }
}

// The matrix A-hat: a[i][j] = SampleNTT(rho || j || i).
void ExpandMatrix(Poly a[kK][kK], const uint8_t rho[32]) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) SampleNtt(a[i][j], rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
}

// SamplePolyCBD with eta = 2 from PRF(seed, n) = SHAKE256(seed || n, 128).
void SampleCbd2(Poly& p, const uint8_t seed[32], uint8_t n) {
  uint8_t buf[128];
  Shake256({{seed, 32}, {&n, 1}}, buf, sizeof buf);
  for (int i = 0; i < 32; ++i) {
    uint32_t t = static_cast<uint32_t>(buf[4 * i]) | (static_cast<uint32_t>(buf[4 * i + 1]) << 8) |
                 (static_cast<uint32_t>(buf[4 * i + 2]) << 16) | (static_cast<uint32_t>(buf[4 * i + 3]) << 24);
    // Adds neighbouring bits, so each 2-bit field of d counts 0 to 2. The nibble 0111 gives a = 2,
    // b = 1 and coefficient 1; results lie in [-2, 2].
    uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
      int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

// Compress_10 and ByteEncode_10 of a polynomial, coefficients in (-q, q).
void Compress10(uint8_t* out, const Poly& p) {
  for (int i = 0; i < 64; ++i) {
    uint16_t t[4];
    for (int k = 0; k < 4; ++k) {
      uint64_t d = static_cast<uint64_t>(Normalize(p.c[4 * i + k])) << 10;
      // Rounds x * 1024 / q by multiplying with 2^32 / q and shifting, which avoids a division
      // whose time could depend on secret data. x = 2 gives 3713 * 1290167 >> 32 = 1; x = 3328
      // gives 1024, which the mask wraps to 0.
      d += 1665;
      d *= 1290167;
      d >>= 32;
      t[k] = static_cast<uint16_t>(d & 0x3FF);
    }
    out[5 * i] = static_cast<uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<uint8_t>(t[3] >> 2);
  }
}

void Decompress10(Poly& p, const uint8_t* in) {
  for (int i = 0; i < 64; ++i) {
    const uint8_t* b = in + 5 * i;
    uint16_t t[4] = {
        static_cast<uint16_t>((b[0] | (b[1] << 8)) & 0x3FF),
        static_cast<uint16_t>(((b[1] >> 2) | (b[2] << 6)) & 0x3FF),
        static_cast<uint16_t>(((b[2] >> 4) | (b[3] << 4)) & 0x3FF),
        static_cast<uint16_t>(((b[3] >> 6) | (b[4] << 2)) & 0x3FF),
    };
    // Multiplies by q / 1024, rounded to nearest: 1 becomes 3841 >> 10 = 3.
    for (int k = 0; k < 4; ++k)
      p.c[4 * i + k] = static_cast<int16_t>((static_cast<uint32_t>(t[k]) * kQ + 512) >> 10);
  }
}

void Compress4(uint8_t* out, const Poly& p) {
  for (int i = 0; i < 128; ++i) {
    uint8_t t[2];
    for (int k = 0; k < 2; ++k) {
      uint32_t d = static_cast<uint32_t>(Normalize(p.c[2 * i + k])) << 4;
      d += 1665;
      // The product may pass 2^32, as for x = 3328, but the lost part is a multiple of 16 after
      // the shift and the result is taken mod 16.
      d *= 80635;
      d >>= 28;
      t[k] = static_cast<uint8_t>(d & 0xF);
    }
    out[i] = static_cast<uint8_t>(t[0] | (t[1] << 4));
  }
}

void Decompress4(Poly& p, const uint8_t* in) {
  for (int i = 0; i < 128; ++i) {
    p.c[2 * i] = static_cast<int16_t>((static_cast<uint32_t>(in[i] & 15) * kQ + 8) >> 4);
    p.c[2 * i + 1] = static_cast<int16_t>((static_cast<uint32_t>(in[i] >> 4) * kQ + 8) >> 4);
  }
}

// Decompress_1(ByteDecode_1(m)) with masks instead of branches.
void FromMsg(Poly& p, const uint8_t m[32]) {
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      // A set bit gives the mask -1 and the coefficient 1665, about q / 2; a clear bit gives 0.
      int16_t mask = static_cast<int16_t>(-static_cast<int16_t>((m[i] >> j) & 1));
      p.c[8 * i + j] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
    }
}

// ByteEncode_1(Compress_1(p)), coefficients in (-q, q).
void ToMsg(uint8_t m[32], const Poly& p) {
  for (int i = 0; i < 32; ++i) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) {
      // Rounds 2x / q and keeps the low bit: 833 to 2496 decode as 1, values nearer to 0 or q as
      // 0.
      uint32_t t = static_cast<uint32_t>(Normalize(p.c[8 * i + j])) << 1;
      t += 1665;
      t *= 80635;
      t >>= 28;
      byte = static_cast<uint8_t>(byte | ((t & 1) << j));
    }
    m[i] = byte;
  }
}

// K-PKE.Encrypt with an expanded public key: a is A-hat (not transposed), t is t-hat.
void Encrypt(uint8_t ct[kCiphertextSize], const Poly a[kK][kK], const Poly t[kK], const uint8_t m[32],
             const uint8_t coins[32]) {
  Poly r[kK], e1, u, v, w;
  for (int i = 0; i < kK; ++i) {
    // The noise counter runs 0 to 2 for r, 3 to 5 for the noise on u and 6 for v. No value may
    // repeat under the same coins. The output depends on the arguments alone, which Decaps relies
    // on when it encrypts again.
    SampleCbd2(r[i], coins, static_cast<uint8_t>(i));
    Ntt(r[i]);
  }
  for (int i = 0; i < kK; ++i) {
    // u[i] = sum_j A-hat[j][i] * r-hat[j]
    for (int j = 0; j < kK; ++j) BaseMulAcc(u, a[j][i], r[j], j == 0);
    // Needed before the inverse transform: its first layer adds two coefficients, and two sums
    // near 6q would overflow int16_t.
    Reduce(u);
    InvNttToMont(u);
    SampleCbd2(e1, coins, static_cast<uint8_t>(kK + i));
    Add(u, e1);
    Reduce(u);
    Compress10(ct + 320 * i, u);
  }
  InnerProduct(v, t, r);
  InvNttToMont(v);
  SampleCbd2(e1, coins, static_cast<uint8_t>(2 * kK));
  Add(v, e1);
  FromMsg(w, m);
  Add(v, w);
  Reduce(v);
  Compress4(ct + kPolyVecCompressedBytes, v);
  OPENSSL_cleanse(r, sizeof r);
  OPENSSL_cleanse(&u, sizeof u);
  OPENSSL_cleanse(&e1, sizeof e1);
  OPENSSL_cleanse(&w, sizeof w);
  OPENSSL_cleanse(&v, sizeof v);
}

// K-PKE.Decrypt.
void Decrypt(uint8_t m[32], const Poly s[kK], const uint8_t ct[kCiphertextSize]) {
  Poly u[kK], v, w;
  for (int i = 0; i < kK; ++i) {
    Decompress10(u[i], ct + 320 * i);
    Ntt(u[i]);
  }
  InnerProduct(w, s, u);
  InvNttToMont(w);
  Decompress4(v, ct + kPolyVecCompressedBytes);
  // What remains is the message, scaled to 0 or 1665, plus small noise that ToMsg rounds away. The
  // difference stays within 2q and must be reduced for Normalize.
  for (int i = 0; i < 256; ++i) v.c[i] = static_cast<int16_t>(v.c[i] - w.c[i]);
  Reduce(v);
  ToMsg(m, v);
  OPENSSL_cleanse(&w, sizeof w);
  OPENSSL_cleanse(&v, sizeof v);
}

}  // namespace

// Flat arrays without pointers, so wiping sizeof(State) bytes erases the whole key. The vectors
// stay in the NTT domain.
struct DecapsKey::State {
  Poly s[kK];       // s-hat, as encoded in the key
  Poly t[kK];       // t-hat
  Poly a[kK][kK];   // A-hat
  uint8_t rho[32];
  uint8_t h[32];    // H(ek)
  uint8_t z[32];    // implicit-rejection seed
};

DecapsKey::DecapsKey(std::unique_ptr<State> s) : s_(std::move(s)) {}
DecapsKey::DecapsKey(DecapsKey&&) noexcept = default;
DecapsKey& DecapsKey::operator=(DecapsKey&& o) noexcept {
  // A self-move would otherwise wipe the live key. The old state is erased before unique_ptr frees
  // it; s_ may be null in an object that was moved from.
  if (this != &o) {
    if (s_) OPENSSL_cleanse(s_.get(), sizeof(State));
    s_ = std::move(o.s_);
  }
  return *this;
}
DecapsKey::~DecapsKey() {
  if (s_) OPENSSL_cleanse(s_.get(), sizeof(State));
}

DecapsKey DecapsKey::Generate(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z) {
  return Generate(d, z, true);
}

DecapsKey DecapsKey::GenerateDraft(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z) {
  return Generate(d, z, false);
}

DecapsKey DecapsKey::Generate(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z,
                              bool domain_byte) {
  auto st = std::make_unique<State>();
  uint8_t rs[64];  // rho || sigma = G(d || k)
  const uint8_t k = kK;
  // The second piece has length 1 or 0, so k is either hashed after d or left out.
  Sha3_512({d, {&k, domain_byte ? size_t{1} : size_t{0}}}, rs);
  std::memcpy(st->rho, rs, 32);
  const uint8_t* sigma = rs + 32;
  ExpandMatrix(st->a, st->rho);
  Poly e[kK];
  for (int i = 0; i < kK; ++i) {
    SampleCbd2(st->s[i], sigma, static_cast<uint8_t>(i));
    SampleCbd2(e[i], sigma, static_cast<uint8_t>(kK + i));
  }
  for (int i = 0; i < kK; ++i) {
    Ntt(st->s[i]);
    Ntt(e[i]);
  }
  for (int i = 0; i < kK; ++i) {
    InnerProduct(st->t[i], st->a[i], st->s);
    // Brings A * s to the same scale as e, which has no extra factor.
    ToMont(st->t[i]);
    Add(st->t[i], e[i]);
    Reduce(st->t[i]);
  }
  std::memcpy(st->z, z.data(), 32);
  DecapsKey key(std::move(st));
  uint8_t ek[kEncapsKeySize];
  // The hash covers the encoded key, so t and rho must be in place first.
  key.EncapsKey(ek);
  Sha3_256({{ek, sizeof ek}}, key.s_->h);
  OPENSSL_cleanse(rs, sizeof rs);
  OPENSSL_cleanse(e, sizeof e);
  return key;
}

std::optional<DecapsKey> DecapsKey::FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 2 * kSeedSize) return std::nullopt;
  return Generate(seed.first<kSeedSize>(), seed.subspan<kSeedSize, kSeedSize>());
}

std::optional<DecapsKey> DecapsKey::Parse(std::span<const uint8_t> dk) {
  if (dk.size() != kDecapsKeySize) return std::nullopt;
  // Layout: s (1152 bytes), encapsulation key (1184), its hash (32), z (32), together 2400.
  const uint8_t* ek = dk.data() + kPolyVecBytes;
  uint8_t h[32];
  Sha3_256({{ek, kEncapsKeySize}}, h);
  if (CRYPTO_memcmp(h, ek + kEncapsKeySize, 32) != 0) return std::nullopt;
  auto st = std::make_unique<State>();
  for (int i = 0; i < kK; ++i) {
    // The range masks are ignored here. Values up to 4095 are kept as read, so Encode returns the
    // same bytes, and their products with reduced polynomials stay within the range of MontReduce.
    FromBytes(st->s[i], dk.data() + i * kPolyBytes);
    FromBytes(st->t[i], ek + i * kPolyBytes);
  }
  std::memcpy(st->rho, ek + kPolyVecBytes, 32);
  std::memcpy(st->h, h, 32);
  std::memcpy(st->z, ek + kEncapsKeySize + 32, 32);
  ExpandMatrix(st->a, st->rho);
  return DecapsKey(std::move(st));
}

void DecapsKey::EncapsKey(std::span<uint8_t, kEncapsKeySize> out) const {
  for (int i = 0; i < kK; ++i) ToBytes(out.data() + i * kPolyBytes, s_->t[i]);
  std::memcpy(out.data() + kPolyVecBytes, s_->rho, 32);
}

void DecapsKey::Encode(std::span<uint8_t, kDecapsKeySize> out) const {
  for (int i = 0; i < kK; ++i) ToBytes(out.data() + i * kPolyBytes, s_->s[i]);
  EncapsKey(out.subspan<kPolyVecBytes, kEncapsKeySize>());
  std::memcpy(out.data() + kPolyVecBytes + kEncapsKeySize, s_->h, 32);
  std::memcpy(out.data() + kPolyVecBytes + kEncapsKeySize + 32, s_->z, 32);
}

bool DecapsKey::Decaps(std::span<const uint8_t> ct, std::span<uint8_t, kSharedSecretSize> ss) const {
  if (ct.size() != kCiphertextSize) return false;
  uint8_t m[32];
  Decrypt(m, s_->s, ct.data());
  uint8_t kr[64];  // K' || r'
  Sha3_512({{m, 32}, {s_->h, 32}}, kr);
  uint8_t kbar[32];
  // Computed for valid ciphertexts too, so that the work done does not tell whether the ciphertext
  // was accepted.
  Shake256({{s_->z, 32}, ct}, kbar, 32);
  uint8_t ct2[kCiphertextSize];
  Encrypt(ct2, s_->a, s_->t, m, kr + 32);
  // Constant-time comparison and selection: mask is all ones when the ciphertexts differ.
  uint8_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<uint8_t>(ct[i] ^ ct2[i]);
  // diff = 0 gives 0xFF >> 8 = 0 and mask 0; any other value reaches 0x100, giving 1 and mask
  // 0xFF.
  uint8_t mask = static_cast<uint8_t>(-static_cast<uint8_t>((static_cast<uint32_t>(diff) + 0xFF) >> 8));
  // Keeps the compiler from turning the selection below into a branch on the mask.
  __asm__("" : "+r"(mask));
  for (size_t i = 0; i < 32; ++i) ss[i] = static_cast<uint8_t>((kr[i] & ~mask) | (kbar[i] & mask));
  // For a rejected ciphertext the re-encryption would let one test guesses of m.
  OPENSSL_cleanse(ct2, sizeof ct2);
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(kbar, sizeof kbar);
  return true;
}

bool Encaps(std::span<const uint8_t> ek, std::span<const uint8_t, kSeedSize> m,
            std::span<uint8_t, kCiphertextSize> ct, std::span<uint8_t, kSharedSecretSize> ss) {
  if (ek.size() != kEncapsKeySize) return false;
  Poly t[kK];
  uint16_t bad = 0;
  // Collects the masks of all three polynomials before deciding. On refusal ct and ss are left
  // unwritten.
  for (int i = 0; i < kK; ++i) bad |= FromBytes(t[i], ek.data() + i * kPolyBytes);
  if (bad) return false;
  const uint8_t* rho = ek.data() + kPolyVecBytes;
  Poly mat[kK][kK];
  ExpandMatrix(mat, rho);
  uint8_t h[32];
  Sha3_256({ek}, h);
  uint8_t kr[64];
  // Hashing the key's digest along with m ties both halves to this recipient: the first 32 bytes
  // are the shared secret, the rest the coins.
  Sha3_512({m, {h, 32}}, kr);
  Encrypt(ct.data(), mat, t, m.data(), kr + 32);
  std::memcpy(ss.data(), kr, 32);
  OPENSSL_cleanse(kr, sizeof kr);
  return true;
}

}  // namespace e2e::mlkem
