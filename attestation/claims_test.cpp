/*
 * Pins down the exact bytes claims are signed over and which signatures a token may count. Sample
 * supplies claims that touch the encoder's special cases, Verifier makes real Ed25519 keys and
 * signatures, and Signed joins them into a token with two trusted verifiers and one outsider. The
 * tests compare canonical text literally, then change claims, signatures or trusted keys one at a
 * time and check the count. The last test sends tokens through JSON and expects the signed bytes
 * back unchanged.
 */
#include "attestation/claims.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/time.h"

namespace attestation {
namespace {

using base::Bytes;

// The result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
base::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

std::string Str(const Bytes& b) { return std::string(base::AsString(b)); }

// The values are chosen to exercise the encoding: devices out of order, characters in the
// measurement that get escaped, a fraction of a second and a zone offset other than UTC. Changing
// one means updating the literal text and hash in CanonicalBytesAndRef.
Claims Sample() {
  Claims c;
  c.node_id = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  c.nonce = "n-1";
  c.measurement = "m<&>\u2028";
  c.gpu = "nvidia-cc";
  c.cpu = "sev-snp";
  c.devices = std::vector<std::string>{"GPU-b", "GPU-a"};
  c.data_class = "secret";
  for (int i = 0; i < 32; ++i) c.e2e_key += "ab";
  c.issued = At("2026-03-01T10:00:00.5+02:00");
  c.expires = At("2026-03-02T10:00:00+02:00");
  return c;
}

// An Ed25519 verifier key made with OpenSSL.
struct Verifier {
  Verifier() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    pub.resize(32);
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  }
  ~Verifier() { EVP_PKEY_free(key); }
  // Ed25519 signs in one call with no separate digest, and its signatures are always 64 bytes.
  Bytes Sign(const Bytes& msg) const {
    Bytes sig(64);
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  EVP_PKEY* key;
  Bytes pub;
};

TEST(Claims, CanonicalBytesAndRef) {
  Claims c = Sample();
  // The text fixes member order, the absence of spaces, sorted devices and the escaping of <, &, >
  // and U+2028. A different escape for the same character would be valid JSON but would break the
  // signatures.
  const std::string want =
      "{\"node_id\":\"a1b2c3d4e5f60718293a4b5c6d7e8f90\",\"nonce\":\"n-1\","
      "\"measurement\":\"m\\u003c\\u0026\\u003e\\u2028\",\"gpu\":\"nvidia-cc\",\"cpu\":\"sev-snp\","
      "\"devices\":[\"GPU-a\",\"GPU-b\"],\"class\":\"secret\","
      "\"e2e_key\":\"abababababababababababababababababababababababababababababababab\","
      "\"issued\":\"2026-03-01T10:00:00.5+02:00\",\"expires\":\"2026-03-02T10:00:00+02:00\"}";
  EXPECT_EQ(Str(c.Canonical()), want);
  // SHA-256 of those bytes, computed independently.
  EXPECT_EQ(c.Ref(), "d9fa16ad6bd0dd271296f992a4c563fb");
  // The caller's devices keep their order.
  EXPECT_EQ(*c.devices, (std::vector<std::string>{"GPU-b", "GPU-a"}));

  Claims sorted = c;
  sorted.devices = std::vector<std::string>{"GPU-a", "GPU-b"};
  EXPECT_EQ(sorted.Canonical(), c.Canonical());
  EXPECT_EQ(sorted.Ref(), c.Ref());
}

TEST(Claims, OptionalMembers) {
  Claims c = Sample();
  c.e2e_key.clear();
  c.data_class = "confidential";
  std::string text = Str(c.Canonical());
  // With e2e_key empty, class is followed directly by issued: the member is dropped, not written
  // as an empty string.
  EXPECT_NE(text.find("\"class\":\"confidential\",\"issued\":"), std::string::npos) << text;
  EXPECT_EQ(text.find("e2e_key"), std::string::npos);

  c.devices.reset();
  EXPECT_NE(Str(c.Canonical()).find("\"devices\":null,"), std::string::npos);
  c.devices.emplace();
  EXPECT_NE(Str(c.Canonical()).find("\"devices\":[],"), std::string::npos);
  // Byte order, not alphabetical order.
  c.devices = std::vector<std::string>{"b", "a", "B", "\xc3\xa9"};
  // As bytes, B is 0x42, a is 0x61, b is 0x62 and the accented letter starts with 0xc3, hence this
  // order.
  EXPECT_NE(Str(c.Canonical()).find("\"devices\":[\"B\",\"a\",\"b\",\"\xc3\xa9\"]"), std::string::npos);
}

struct Signed {
  Verifier a, b, c;
  Token token;
  std::map<std::string, Bytes> trusted;
  // Verifier c is left out of trusted on purpose, so its signatures are valid but must not count.
  Signed() {
    token.claims = Sample();
    trusted = {{"ver-a", a.pub}, {"ver-b", b.pub}};
  }
  // The ID is independent of the signing key, which lets a case sign with c while claiming to be
  // ver-a.
  Sig By(const Verifier& v, std::string id) const { return Sig{std::move(id), v.Sign(token.claims.Canonical())}; }
};

TEST(Token, SignersCountsDistinctTrustedVerifiers) {
  Signed s;
  Bytes bad_sig = s.a.Sign(s.token.claims.Canonical());
  bad_sig[0] ^= 1;
  // Each case builds its signatures from the shared token and names the trusted keys to use. In
  // "key of another verifier" the lookup of ver-a succeeds, but c's signature does not verify
  // under a's key, so the count is 0. "Invalid then valid" must give 1, as a failed attempt does
  // not use up the ID.
  struct Case {
    const char* name;
    std::function<std::vector<Sig>(const Signed&)> sigs;
    std::map<std::string, Bytes> trusted;
    int want;
  };
  const auto& trusted = s.trusted;
  std::map<std::string, Bytes> short_key = {{"ver-a", Bytes(s.a.pub.begin(), s.a.pub.end() - 1)}};
  const std::vector<Case> cases = {
      {"none", [](auto&) { return std::vector<Sig>{}; }, trusted, 0},
      {"one trusted", [](auto& s) { return std::vector<Sig>{s.By(s.a, "ver-a")}; }, trusted, 1},
      {"two trusted", [](auto& s) { return std::vector<Sig>{s.By(s.a, "ver-a"), s.By(s.b, "ver-b")}; }, trusted, 2},
      {"same verifier twice", [](auto& s) { return std::vector<Sig>{s.By(s.a, "ver-a"), s.By(s.a, "ver-a")}; },
       trusted, 1},
      {"untrusted verifier", [](auto& s) { return std::vector<Sig>{s.By(s.c, "ver-c")}; }, trusted, 0},
      {"key of another verifier", [](auto& s) { return std::vector<Sig>{s.By(s.c, "ver-a")}; }, trusted, 0},
      {"invalid then valid", [&](auto& s) { return std::vector<Sig>{Sig{"ver-a", bad_sig}, s.By(s.a, "ver-a")}; },
       trusted, 1},
      {"invalid only", [&](auto&) { return std::vector<Sig>{Sig{"ver-a", bad_sig}}; }, trusted, 0},
      {"empty signature", [](auto&) { return std::vector<Sig>{Sig{"ver-a", {}}}; }, trusted, 0},
      {"31-byte trusted key", [](auto& s) { return std::vector<Sig>{s.By(s.a, "ver-a")}; }, short_key, 0},
      {"nothing trusted", [](auto& s) { return std::vector<Sig>{s.By(s.a, "ver-a")}; }, {}, 0},
  };
  for (const Case& c : cases) {
    Token t = s.token;
    t.sigs = c.sigs(s);
    EXPECT_EQ(t.Signers(c.trusted), c.want) << c.name;
  }
}

TEST(Token, ChangingAnyClaimAfterSigningVoidsTheSignatures) {
  Signed s;
  s.token.sigs = {s.By(s.a, "ver-a"), s.By(s.b, "ver-b")};
  ASSERT_EQ(s.token.Signers(s.trusted), 2);
  // Each edit alone must bring the count from 2 to 0. Emptied devices encode as [] and absent ones
  // as null, so both differ from the signed list and from each other. One nanosecond is enough,
  // because times are written with their full fraction.
  const std::vector<std::pair<const char*, std::function<void(Claims&)>>> changes = {
      {"node_id", [](Claims& c) { c.node_id[0] = 'b'; }},
      {"nonce", [](Claims& c) { c.nonce += "x"; }},
      {"measurement", [](Claims& c) { c.measurement = "m"; }},
      {"gpu", [](Claims& c) { c.gpu = "none"; }},
      {"cpu", [](Claims& c) { c.cpu.clear(); }},
      {"devices added", [](Claims& c) { c.devices->push_back("GPU-c"); }},
      {"devices emptied", [](Claims& c) { c.devices->clear(); }},
      {"devices absent", [](Claims& c) { c.devices.reset(); }},
      {"class", [](Claims& c) { c.data_class = "confidential"; }},
      {"e2e_key", [](Claims& c) { c.e2e_key[63] = 'c'; }},
      {"e2e_key removed", [](Claims& c) { c.e2e_key.clear(); }},
      {"issued", [](Claims& c) { c.issued = c.issued + std::chrono::nanoseconds(1); }},
      {"expires", [](Claims& c) { c.expires = c.expires + std::chrono::hours(24); }},
      // The same instant in another zone offset is another byte string.
      {"issued offset", [](Claims& c) { c.issued = c.issued.UTC(); }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy per change keeps the edits from adding up.
    Token t = s.token;
    change(t.claims);
    EXPECT_EQ(t.Signers(s.trusted), 0) << name;
  }
}

TEST(Token, DecodedTokenReencodesTheSignedBytes) {
  Signed s;
  s.token.sigs = {s.By(s.a, "ver-a")};
  s.token.e2e_pub = e2e::PublicKey{e2e::kKemX25519, Bytes(32, 7)};
  std::string text = *base::json::Encode(s.token);
  auto back = base::json::Decode<Token>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->claims.Canonical(), s.token.claims.Canonical());
  // +02:00 is 2 * 3600 = 7200 seconds; had decoding normalised to UTC, the signature would no
  // longer verify.
  EXPECT_EQ(back->claims.issued.OffsetSeconds(), 7200);
  EXPECT_EQ(back->Signers(s.trusted), 1);
  ASSERT_TRUE(back->e2e_pub.has_value());
  EXPECT_EQ(back->e2e_pub->key, Bytes(32, 7));
  // Without a key the member is left out.
  Token bare = s.token;
  bare.e2e_pub.reset();
  EXPECT_EQ(base::json::Encode(bare)->find("e2e_pub"), std::string::npos);
  // A token written by another party, with nanoseconds and a negative offset.
  std::string foreign =
      "{\"claims\":{\"node_id\":\"n\",\"nonce\":\"x\",\"measurement\":\"m\",\"gpu\":\"g\",\"cpu\":\"c\","
      "\"devices\":null,\"class\":\"confidential\",\"issued\":\"2026-01-02T03:04:05.123456789-07:30\","
      "\"expires\":\"2026-01-03T03:04:05-07:30\"},\"sigs\":[]}";
  auto f = base::json::Decode<Token>(foreign);
  ASSERT_TRUE(f.has_value());
  // The prefix {"claims": is 10 characters long, so this cuts out the claims object exactly as the
  // other party wrote it, up to the comma before sigs. It has no e2e_key, which must stay absent
  // after re-encoding.
  std::string claims_text = foreign.substr(10, foreign.find(",\"sigs\"") - 10);
  EXPECT_EQ(Str(f->claims.Canonical()), claims_text);
}

}  // namespace
}  // namespace attestation
