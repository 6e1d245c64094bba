/*
 * Checks the HPKE code against published vectors and against malformed keys, points and
 * ciphertexts. Expected values mostly stay as hex text and results are hex-encoded before
 * comparison, so a mismatch prints readable strings. The base-mode test drives one sender and one
 * opener context through the vector list; both count messages, so its records must be walked in
 * file order. The vector tests also check how many cases ran or were loaded, so an empty data file
 * cannot pass.
 */
#include "e2e/hpke.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "e2e/test_util.h"

namespace e2e::hpke {
namespace {

using base::Bytes;
using base::HexEncode;
using e2e::testing::Hex;
using e2e::testing::ReadTestData;

std::string HexOf(std::span<const uint8_t> b) { return HexEncode(b); }

// Reads the RFC's appendix format: "name: value" with the value possibly continued on
// following lines, in file order.
std::vector<std::pair<std::string, std::string>> ParseAppendix(const std::string& text) {
  // Pairs in file order rather than a map, since names repeat from record to record and the caller
  // reaches a record's fields by offset from its first line.
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("~~~", 0) == 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      // Joined without a separator, so a hex value split over two lines comes back whole. A line
      // without a colon before the first pair is dropped.
      if (!out.empty()) out.back().second += line;
      continue;
    }
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    out.emplace_back(line.substr(0, colon), value);
  }
  return out;
}

// RFC 9180 A.1, base mode: the suite this system uses with KEM 0x0020.
TEST(Hpke, Rfc9180BaseModeVectors) {
  std::string text = ReadTestData("a1-x25519-sha256-aes128gcm.txt");
  // Keeps the base-mode part, so that lookups and the counts at the end do not see later modes. If
  // the heading were absent, find would give npos and the whole text would stay.
  text = text.substr(0, text.find("### PSK Setup"));
  auto kv = ParseAppendix(text);
  auto get = [&](const std::string& name) {
    // The first match wins, and a missing name gives an empty string. The check of mode below thus
    // also catches a file that parsed to nothing.
    for (auto& [k, v] : kv)
      if (k == name) return v;
    return std::string();
  };
  ASSERT_EQ(get("mode"), "0");
  Bytes info = Hex(get("info"));

  auto recipient = RecipientKey::Derive(kKemX25519, Hex(get("ikmR")));
  ASSERT_TRUE(recipient.has_value()) << recipient.error().message();
  EXPECT_EQ(HexOf(recipient->public_key()), get("pkRm"));
  EXPECT_EQ(HexOf(recipient->private_key().span()), get("skRm"));

  Bytes ikm_e = Hex(get("ikmE"));
  // Passing ikmE fixes the ephemeral key, which makes the otherwise random encapsulation
  // comparable with the vector.
  auto encap = Encap(kKemX25519, recipient->public_key(), std::span<const uint8_t>(ikm_e));
  ASSERT_TRUE(encap.has_value());
  EXPECT_EQ(HexOf(encap->enc), get("enc"));
  EXPECT_EQ(HexOf(encap->shared_secret.span()), get("shared_secret"));

  auto sender = SetupBaseS(kKemX25519, recipient->public_key(), info, std::span<const uint8_t>(ikm_e));
  ASSERT_TRUE(sender.has_value());
  auto opener = SetupBaseR(*recipient, sender->enc, info);
  ASSERT_TRUE(opener.has_value());
  for (Context* c : {&sender->context, &*opener}) {
    EXPECT_EQ(HexOf(c->key()), get("key"));
    EXPECT_EQ(HexOf(c->base_nonce()), get("base_nonce"));
    EXPECT_EQ(HexOf(c->exporter_secret()), get("exporter_secret"));
  }

  int encryptions = 0, exports = 0;
  for (size_t i = 0; i < kv.size(); ++i) {
    if (kv[i].first == "sequence number") {
      uint64_t seq = std::stoull(kv[i].second);
      // Offsets from the sequence number line: +1 is the plaintext, +2 the AAD, +4 the ciphertext;
      // the field at +3 is not used.
      Bytes pt = Hex(kv[i + 1].second), aad = Hex(kv[i + 2].second), ct = Hex(kv[i + 4].second);
      // Step both contexts up to the vector's sequence number.
      while (sender->context.sequence() < seq) {
        // Empty messages use up sequence numbers on both sides. If 2 was the last one sealed and
        // the vector asks for 4, the counter stands at 3 and one filler is exchanged.
        auto filler = sender->context.Seal({}, {});
        ASSERT_TRUE(filler.has_value());
        ASSERT_TRUE(opener->Open({}, *filler).has_value());
      }
      auto sealed = sender->context.Seal(aad, pt);
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(HexOf(*sealed), HexOf(ct)) << "sequence " << seq;
      // A wrong AAD fails and leaves the sequence number alone.
      EXPECT_FALSE(opener->Open(pt, ct).has_value());
      // Success here shows that the failed call did not advance the opener; otherwise it would use
      // the next nonce.
      auto opened = opener->Open(aad, ct);
      ASSERT_TRUE(opened.has_value()) << "sequence " << seq;
      EXPECT_EQ(*opened, pt);
      ++encryptions;
    }
    if (kv[i].first == "exporter_context") {
      Bytes ctx = Hex(kv[i].second);
      size_t len = std::stoul(kv[i + 1].second);
      auto got = sender->context.Export(ctx, len);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(HexOf(got->span()), kv[i + 2].second);
      EXPECT_EQ(HexOf(opener->Export(ctx, len)->span()), kv[i + 2].second);
      ++exports;
    }
  }
  // Exact counts catch a parser that silently loses records.
  EXPECT_EQ(encryptions, 6);
  EXPECT_EQ(exports, 3);
}

TEST(Hpke, XWingDraftVectors) {
  auto vectors = nlohmann::json::parse(ReadTestData("xwing-test-vectors.json"));
  ASSERT_GE(vectors.size(), 3u);
  for (auto& v : vectors) {
    Bytes seed = Hex(v["seed"].get<std::string>());
    auto key = RecipientKey::FromPrivate(kKemXWing, seed);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(HexOf(key->private_key().span()), v["sk"].get<std::string>());
    EXPECT_EQ(HexOf(key->public_key()), v["pk"].get<std::string>());
    Bytes eseed = Hex(v["eseed"].get<std::string>());
    auto e = Encap(kKemXWing, key->public_key(), std::span<const uint8_t>(eseed));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(HexOf(e->enc), v["ct"].get<std::string>());
    EXPECT_EQ(HexOf(e->shared_secret.span()), v["ss"].get<std::string>());
    // Decapsulates the file's ciphertext rather than the one just produced, so this direction is
    // checked by itself.
    auto ss = key->Decap(Hex(v["ct"].get<std::string>()));
    ASSERT_TRUE(ss.has_value());
    EXPECT_EQ(HexOf(ss->span()), v["ss"].get<std::string>());
  }
}

// Unknown KEMs are named in hex as the envelope layer names them.
TEST(Hpke, UnknownKemsAreNamedInHex) {
  // 0x0000 must keep one digit, 0x1000 its inner zeros, and 0x647B, one above X-Wing's id, must
  // come out in lower case.
  for (auto [kem, want] : {std::pair<uint16_t, const char*>{0x0010, "hpke: unsupported kem 0x10"},
                           {0x0000, "hpke: unsupported kem 0x0"},
                           {0x647B, "hpke: unsupported kem 0x647b"},
                           {0x1000, "hpke: unsupported kem 0x1000"}}) {
    auto k = RecipientKey::Generate(kem);
    ASSERT_FALSE(k.has_value()) << want;
    EXPECT_EQ(k.error().message(), want);
    EXPECT_EQ(k.error().message(), "hpke: unsupported kem " + KemHex(kem));
  }
}

TEST(Hpke, KeysAndEncapsulationsOfWrongShapeAreRefused) {
  auto xw = RecipientKey::Generate(kKemXWing);
  auto x = RecipientKey::Generate(kKemX25519);
  ASSERT_TRUE(xw && x);
  EXPECT_EQ(xw->public_key().size(), kXWingPublicKeySize);
  EXPECT_EQ(x->public_key().size(), kX25519KeySize);
  // One byte too few or too many must already fail on the length.
  EXPECT_FALSE(xw->Decap(Bytes(kXWingEncSize - 1)).has_value());
  EXPECT_FALSE(x->Decap(Bytes(31)).has_value());
  // A low-order X25519 point (here zero) gives an all-zero secret, which DHKEM refuses.
  EXPECT_FALSE(x->Decap(Bytes(32)).has_value());
  EXPECT_FALSE(Encap(kKemXWing, Bytes(kXWingPublicKeySize - 1)).has_value());
  EXPECT_FALSE(Encap(kKemX25519, Bytes(33)).has_value());
  EXPECT_FALSE(RecipientKey::Generate(0x0010).has_value());
  // A wrong X-Wing ciphertext still decapsulates (implicit rejection), to another secret.
  auto e = Encap(kKemXWing, xw->public_key());
  ASSERT_TRUE(e.has_value());
  Bytes bad = e->enc;
  // One flipped bit keeps the length valid, so Decap reports success and the difference shows in
  // the secret alone.
  bad[10] ^= 1;
  auto ss = xw->Decap(bad);
  ASSERT_TRUE(ss.has_value());
  EXPECT_FALSE(ss->Equals(e->shared_secret.span()));
  EXPECT_TRUE(xw->Decap(e->enc)->Equals(e->shared_secret.span()));
}

TEST(Hpke, WycheproofX25519) {
  auto doc = nlohmann::json::parse(ReadTestData("x25519_test.json.gz"));
  int n = 0;
  for (auto& g : doc["testGroups"])
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].dump());
      auto got = X25519(Hex(t["private"].get<std::string>()), Hex(t["public"].get<std::string>()));
      std::string want = t["shared"].get<std::string>();
      // Tested before the result field, because such a case may be marked acceptable and would
      // then be expected to succeed.
      if (want == std::string(64, '0')) {
        EXPECT_FALSE(got.has_value());  // all-zero secrets are refused
      } else if (t["result"] == "valid" || t["result"] == "acceptable") {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(HexOf(got->span()), want);
      } else {
        EXPECT_FALSE(got.has_value());
      }
      ++n;
    }
  EXPECT_GT(n, 500);
}

TEST(Hpke, WycheproofHkdfSha256) {
  auto doc = nlohmann::json::parse(ReadTestData("hkdf_sha256_test.json.gz"));
  int n = 0;
  for (auto& g : doc["testGroups"])
    for (auto& t : g["tests"]) {
      SCOPED_TRACE(t["tcId"].dump());
      Bytes prk = HkdfExtract(Hex(t["salt"].get<std::string>()), Hex(t["ikm"].get<std::string>()));
      // HkdfExtract returns plain bytes, so a refusal can come from HkdfExpand alone; HKDF-SHA256
      // yields at most 255 * 32 = 8160 bytes.
      auto okm = HkdfExpand(prk, Hex(t["info"].get<std::string>()), t["size"].get<size_t>());
      if (t["result"] == "valid") {
        ASSERT_TRUE(okm.has_value());
        EXPECT_EQ(HexOf(*okm), t["okm"].get<std::string>());
      } else {
        EXPECT_FALSE(okm.has_value());
      }
      ++n;
    }
  EXPECT_GT(n, 50);
}

}  // namespace
}  // namespace e2e::hpke
