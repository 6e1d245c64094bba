/*
 * Runs ML-KEM-768 key generation, encapsulation and decapsulation against published vectors and
 * against values computed here with OpenSSL. Small helpers wrap the fixed-size span interface in
 * byte vectors, so each test follows the same path: seeds become a key, the encoded key feeds
 * encapsulation, and the ciphertext goes back through decapsulation. Two kinds of failure are kept
 * apart throughout: malformed input is refused with no secret, while a well-sized but altered
 * ciphertext still yields a 32-byte secret that differs from the sender's. Tests that loop over a
 * vector file also count the cases, because an unreadable file reads as empty text.
 */
#include "e2e/mlkem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/encoding.h"
#include "e2e/test_util.h"

namespace e2e::mlkem {
namespace {

using base::Bytes;
using base::HexEncode;
using e2e::testing::Hex;
using e2e::testing::ParseKeyValues;
using e2e::testing::ReadTestData;

// Both buffers are allocated at full size up front because the encoders write into fixed-size
// spans and cannot grow a vector.
struct KeyPair {
  Bytes ek = Bytes(kEncapsKeySize);
  Bytes dk = Bytes(kDecapsKeySize);
};

KeyPair Encoded(const DecapsKey& key) {
  KeyPair kp;
  key.EncapsKey(std::span<uint8_t, kEncapsKeySize>(kp.ek.data(), kEncapsKeySize));
  key.Encode(std::span<uint8_t, kDecapsKeySize>(kp.dk.data(), kDecapsKeySize));
  return kp;
}

// The length is not checked here: b must hold at least 32 bytes and outlive the returned view. A
// temporary passed inside a call lasts until that call returns, which is long enough.
std::span<const uint8_t, 32> Seed32(const Bytes& b) { return std::span<const uint8_t, 32>(b.data(), 32); }

struct EncapsOut {
  bool ok = false;
  Bytes ct = Bytes(kCiphertextSize);
  Bytes ss = Bytes(kSharedSecretSize);
};

// ek is passed on at whatever length it has, so tests can hand in keys that are too short or too
// long and read the refusal from ok. Only m must be 32 bytes.
EncapsOut DoEncaps(const Bytes& ek, const Bytes& m) {
  EncapsOut o;
  o.ok = Encaps(ek, Seed32(m), std::span<uint8_t, kCiphertextSize>(o.ct.data(), kCiphertextSize),
                std::span<uint8_t, 32>(o.ss.data(), 32));
  return o;
}

// An empty result means the ciphertext was refused. Implicit rejection is not a refusal: it
// returns 32 bytes, so callers must compare the content to notice it.
Bytes DoDecaps(const DecapsKey& key, const Bytes& ct) {
  Bytes ss(32);
  if (!key.Decaps(ct, std::span<uint8_t, 32>(ss.data(), 32))) return {};
  return ss;
}

// The CCTV files with d, z, m (or the decapsulation key and ciphertext) and the
// results of every step.
TEST(MlKem, CctvIntermediateStrcmpAndUnluckyVectors) {
  for (const char* file : {"intermediate-ML-KEM-768.txt", "unluckysample-ML-KEM-768.txt"}) {
    SCOPED_TRACE(file);
    auto v = ParseKeyValues(ReadTestData(file));
    // A name absent from the file gives an empty string and thus zero bytes. These asserts stop
    // the test before Seed32 would view 32 bytes of an empty vector.
    ASSERT_EQ(Hex(v["d"]).size(), 32u);
    ASSERT_EQ(Hex(v["z"]).size(), 32u);
    ASSERT_EQ(Hex(v["m"]).size(), 32u);
    // These files follow the draft's key generation (see mlkem.h).
    DecapsKey key = DecapsKey::GenerateDraft(Seed32(Hex(v["d"])), Seed32(Hex(v["z"])));
    KeyPair kp = Encoded(key);
    EXPECT_EQ(HexEncode(kp.ek), v["ek"]);
    EXPECT_EQ(HexEncode(kp.dk), v["dk"]);
    EncapsOut e = DoEncaps(kp.ek, Hex(v["m"]));
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(HexEncode(e.ct), v["c"]);
    EXPECT_EQ(HexEncode(e.ss), v["K"]);
    EXPECT_EQ(HexEncode(DoDecaps(key, e.ct)), v["K"]);
    // A parsed key behaves like the generated one.
    auto parsed = DecapsKey::Parse(kp.dk);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(HexEncode(DoDecaps(*parsed, e.ct)), v["K"]);
  }
  // A ciphertext whose re-encryption differs only after a zero byte must be rejected.
  auto v = ParseKeyValues(ReadTestData("strcmp-ML-KEM-768.txt"));
  auto key = DecapsKey::Parse(Hex(v["dk"]));
  ASSERT_TRUE(key.has_value());
  // The rejected ciphertext still produces a secret, so the test compares it with the published K
  // instead of expecting a refusal.
  EXPECT_EQ(HexEncode(DoDecaps(*key, Hex(v["c"]))), v["K"]);
}

TEST(MlKem, ImplicitRejectionOnTamperedCiphertext) {
  Bytes d(32, 0x11), z(32, 0x22), m(32, 0x33);
  DecapsKey key = DecapsKey::Generate(Seed32(d), Seed32(z));
  KeyPair kp = Encoded(key);
  EncapsOut e = DoEncaps(kp.ek, m);
  ASSERT_TRUE(e.ok);
  ASSERT_EQ(DoDecaps(key, e.ct), e.ss);
  // The first, a middle and the last byte are altered, so a comparison that covers only part of
  // the ciphertext would be noticed.
  for (size_t pos : {size_t{0}, size_t{500}, kCiphertextSize - 1}) {
    Bytes bad = e.ct;
    bad[pos] ^= 0x01;
    Bytes ss = DoDecaps(key, bad);
    ASSERT_EQ(ss.size(), 32u);
    EXPECT_NE(ss, e.ss) << pos;
    // The rejection secret is SHAKE256(z || c, 32).
    Bytes expect(32);
    // z is the second seed given to Generate. The hash covers the altered ciphertext, so each
    // position must give its own secret.
    Bytes input = z;
    input.insert(input.end(), bad.begin(), bad.end());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx, input.data(), input.size());
    EVP_DigestFinalXOF(ctx, expect.data(), 32);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(ss, expect) << pos;
  }
  // Wrong lengths are refused outright.
  Bytes ss(32);
  EXPECT_FALSE(key.Decaps(Bytes(kCiphertextSize - 1), std::span<uint8_t, 32>(ss.data(), 32)));
  EXPECT_FALSE(key.Decaps(Bytes(kCiphertextSize + 1), std::span<uint8_t, 32>(ss.data(), 32)));
  // A decapsulation key whose embedded hash does not match is refused.
  Bytes dk = kp.dk;
  // The encoded key ends with the 32-byte hash of the encapsulation key followed by the 32-byte z.
  // Counted from the end, the hash covers offsets 64 down to 33, so offset 40 hits the hash and
  // leaves z alone.
  dk[kDecapsKeySize - 40] ^= 1;
  EXPECT_FALSE(DecapsKey::Parse(dk).has_value());
  EXPECT_FALSE(DecapsKey::Parse(Bytes(kDecapsKeySize - 1)).has_value());
}

TEST(MlKem, ModulusCheckRefusesEveryUnreducedCoefficient) {
  std::istringstream in(ReadTestData("modulus-ML-KEM-768.txt.gz"));
  std::string line;
  // The message content plays no part in the outcome, since a key with an unreduced coefficient
  // must be refused whatever is encapsulated.
  Bytes m(32, 7);
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++n;
    EXPECT_FALSE(DoEncaps(Hex(line), m).ok) << "line " << n;
  }
  // With no lines read, the loop above would pass without testing anything.
  EXPECT_GT(n, 700);
  EXPECT_FALSE(DoEncaps(Bytes(kEncapsKeySize - 1), m).ok);
  EXPECT_FALSE(DoEncaps(Bytes(kEncapsKeySize + 1), m).ok);
}

TEST(MlKem, WycheproofKeyGenAndDecaps) {
  auto keygen = nlohmann::json::parse(ReadTestData("mlkem_768_keygen_seed_test.json.gz"));
  int n = 0;
  for (auto& g : keygen["testGroups"])
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].dump());
      auto key = DecapsKey::FromSeed(Hex(t["seed"].get<std::string>()));
      ASSERT_TRUE(key.has_value());
      KeyPair kp = Encoded(*key);
      EXPECT_EQ(HexEncode(kp.ek), t["ek"].get<std::string>());
      EXPECT_EQ(HexEncode(kp.dk), t["dk"].get<std::string>());
      ++n;
    }
  EXPECT_GT(n, 0);
  auto decaps = nlohmann::json::parse(ReadTestData("mlkem_768_test.json.gz"));
  n = 0;
  for (auto& g : decaps["testGroups"])
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].dump() + " " + t.value("comment", ""));
      bool valid = t["result"] == "valid";
      auto key = DecapsKey::FromSeed(Hex(t["seed"].get<std::string>()));
      Bytes ss;
      // A refused seed leaves ss empty, just as a refused ciphertext does, so both count as the
      // expected failure of a vector not marked valid.
      if (key) ss = DoDecaps(*key, Hex(t["c"].get<std::string>()));
      if (valid) {
        ASSERT_TRUE(key.has_value());
        if (t.contains("ek")) {
          EXPECT_EQ(HexEncode(Encoded(*key).ek), t["ek"].get<std::string>());
        }
        EXPECT_EQ(HexEncode(ss), t["K"].get<std::string>());
      } else {
        // A 32-byte rejection secret would fail here; these vectors must be refused outright.
        EXPECT_TRUE(ss.empty());
      }
      ++n;
    }
  EXPECT_GT(n, 100);
}

// 10,000 cases (with the draft's key generation, as published) drawn from one SHAKE-128 stream, their outputs hashed into another;
// see the CCTV README in testdata.
TEST(MlKem, CctvAccumulatedTenThousand) {
  constexpr int kCases = 10000;
  constexpr size_t kPerCase = 32 + 32 + 32 + kCiphertextSize;
  Bytes rng(kCases * kPerCase);
  EVP_MD_CTX* in = EVP_MD_CTX_new();
  EVP_DigestInit_ex(in, EVP_shake128(), nullptr);
  // No update call precedes this, so the stream is SHAKE-128 of empty input. All cases are drawn
  // at once, because the final call can be made only once per context.
  EVP_DigestFinalXOF(in, rng.data(), rng.size());
  EVP_MD_CTX_free(in);
  // Comparing the first 16 bytes separates a wrong input stream from a wrong ML-KEM result before
  // the long loop starts.
  ASSERT_EQ(HexEncode(std::span<const uint8_t>(rng.data(), 16)), "7f9c2ba4e88f827d616045507605853e");

  EVP_MD_CTX* out = EVP_MD_CTX_new();
  EVP_DigestInit_ex(out, EVP_shake128(), nullptr);
  const uint8_t* p = rng.data();
  for (int i = 0; i < kCases; ++i, p += kPerCase) {
    // Each case occupies 96 + kCiphertextSize bytes: d at 0, z at 32, m at 64 and a random
    // ciphertext at 96.
    std::span<const uint8_t, 32> d(p, 32), z(p + 32, 32), m(p + 64, 32);
    std::span<const uint8_t> bad_ct(p + 96, kCiphertextSize);
    DecapsKey key = DecapsKey::GenerateDraft(d, z);
    KeyPair kp = Encoded(key);
    EncapsOut e = DoEncaps(kp.ek, Bytes(m.begin(), m.end()));
    ASSERT_TRUE(e.ok);
    Bytes k2(32), k3(32);
    ASSERT_TRUE(key.Decaps(e.ct, std::span<uint8_t, 32>(k2.data(), 32)));
    ASSERT_EQ(k2, e.ss) << "case " << i;
    // A random ciphertext of the right length must be accepted and give the rejection secret,
    // which goes into the final sum.
    ASSERT_TRUE(key.Decaps(bad_ct, std::span<uint8_t, 32>(k3.data(), 32)));
    // The order ek, dk, ciphertext, secret, rejection secret is part of the published sum. k2 is
    // left out because it was just shown to equal e.ss.
    for (const Bytes* b : {&kp.ek, &kp.dk, &e.ct, &e.ss, &k3}) EVP_DigestUpdate(out, b->data(), b->size());
  }
  Bytes sum(32);
  EVP_DigestFinalXOF(out, sum.data(), 32);
  EVP_MD_CTX_free(out);
  EXPECT_EQ(HexEncode(sum), "f7db260e1137a742e05fe0db9525012812b004d29040a5b606aad3d134b548d3");
}

}  // namespace
}  // namespace e2e::mlkem
