/*
 * Checks the request and response format by running its two ends against each other, and pins
 * hashes and labels to fixed values. Fixture makes one key pair and seals requests to it; a test
 * opens the envelope, has the resulting sealer produce frames and feeds them to the opener that
 * came with the same request. That pairing matters, because frames from one request do not open
 * with another request's opener. The void helpers that take a Fixture are run from EdgeCases, once
 * for each KEM and with one key pair per run.
 */
#include "e2e/e2e.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "e2e/hpke.h"
#include "e2e/labels.h"
#include "e2e/test_util.h"

namespace e2e {
namespace {

using base::Bytes;

constexpr std::string_view kRef = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kModel = "llama-3-8b";
constexpr std::string_view kPath = "/v1/chat/completions";

Bytes Text(std::string_view s) { return base::ToBytes(s); }

struct Fixture {
  explicit Fixture(uint16_t kem) {
    auto kp = GenerateKey(kem);
    // EXPECT because an ASSERT macro returns from a void function and so does not compile in a
    // constructor, nor in Seal and Open, which return values.
    EXPECT_TRUE(kp.has_value());
    key = std::make_unique<KeyPair>(std::move(*kp));
  }
  SealedRequest Seal(std::string_view body = "{\"messages\":[]}") {
    auto s = SealRequest(key->public_key, kRef, kModel, kPath, Text(body));
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::move(*s);
  }
  // Held by pointer because KeyPair cannot be default-constructed: a PrivateKey needs an HPKE key
  // to start from.
  std::unique_ptr<KeyPair> key;
};

class BothKems : public ::testing::TestWithParam<uint16_t> {};
INSTANTIATE_TEST_SUITE_P(E2e, BothKems, ::testing::Values(kKemX25519, kKemXWing));

TEST_P(BothKems, RequestAndResponseRoundTripThroughJson) {
  Fixture f(GetParam());
  EXPECT_EQ(f.key->public_key.kem, GetParam());
  // An X-Wing public key joins the 1184-byte ML-KEM-768 key and a 32-byte X25519 key, hence 1216.
  EXPECT_EQ(f.key->public_key.key.size(), GetParam() == kKemX25519 ? 32u : 1216u);
  SealedRequest s = f.Seal("hello node");
  // The envelope travels as JSON.
  std::string body = *base::json::Encode(s.envelope);
  // rfind from position 0 is a prefix test, so this fixes the field order v, kem, ref as well as
  // the values.
  EXPECT_EQ(body.rfind("{\"v\":1,\"kem\":" + std::to_string(GetParam()) + ",\"ref\":\"", 0), 0u) << body;
  auto env = base::json::Decode<Envelope>(body);
  ASSERT_TRUE(env.has_value());
  auto opened = f.key->private_key.OpenRequest(kModel, kPath, *env);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->plaintext, Text("hello node"));

  Bytes stream;
  // The middle chunk is empty but not final: its frame carries only head and tag and must not end
  // the stream.
  for (auto [chunk, final] : {std::pair{"data: one\n\n", false}, {"", false}, {"data: two\n\n", true}}) {
    auto frame = opened->sealer.Seal(Text(chunk), final);
    ASSERT_TRUE(frame.has_value());
    stream.insert(stream.end(), frame->begin(), frame->end());
  }
  // Fed in awkward pieces, the opener still finds every frame.
  Bytes plain;
  // The frames take 32, 21 and 32 bytes, 85 in all, so there are twelve pieces of 7 and one of 1.
  // The second head occupies bytes 32 to 36 and is split between the pieces starting at 28 and 35.
  for (size_t i = 0; i < stream.size(); i += 7) {
    std::span<const uint8_t> part(stream.data() + i, std::min<size_t>(7, stream.size() - i));
    ASSERT_TRUE(s.opener.Feed(part, plain).has_value());
  }
  EXPECT_TRUE(s.opener.Finish().has_value());
  EXPECT_EQ(plain, Text("data: one\n\ndata: two\n\n"));
}

TEST_P(BothKems, OneKeyOpensFromSeveralThreads) {
  Fixture f(GetParam());
  std::vector<SealedRequest> reqs;
  for (int i = 0; i < 8; ++i) reqs.push_back(f.Seal("request " + std::to_string(i)));
  // Ints, not bools: a vector of bool packs its elements into shared words, and threads writing
  // neighbouring results would race.
  std::vector<int> ok(reqs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < reqs.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = f.key->private_key.OpenRequest(kModel, kPath, reqs[i].envelope);
      ok[i] = r && r->plaintext == Text("request " + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << i;
}

OpenedRequest Open(Fixture& f, const SealedRequest& s) {
  auto r = f.key->private_key.OpenRequest(kModel, kPath, s.envelope);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

void RefusedEnvelopes(Fixture& f) {
  SealedRequest s = f.Seal();
  // The other supported KEM, so the refusal shows the comparison with the key's own id and not a
  // check for unknown ids.
  uint16_t other = f.key->public_key.kem == kKemX25519 ? kKemXWing : kKemX25519;
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    const char* want;
  };
  // The two cases around kMaxRequestCiphertext fix the limit as inclusive: the exact size passes
  // the shape check and fails later on the tag, one byte more is refused at once. A ct of 10 bytes
  // cannot even hold the 16-byte tag.
  const std::vector<Case> cases = {
      {"version 2", [](Envelope& e) { e.v = 2; }, "e2e: envelope not accepted"},
      {"version 0", [](Envelope& e) { e.v = 0; }, "e2e: envelope not accepted"},
      {"other kem", [&](Envelope& e) { e.kem = other; }, "e2e: envelope not accepted"},
      {"ct one byte too long", [](Envelope& e) { e.ct.resize(kMaxRequestCiphertext + 1); },
       "e2e: envelope not accepted"},
      {"ct at the limit", [](Envelope& e) { e.ct.resize(kMaxRequestCiphertext); }, "e2e: cannot decrypt"},
      {"enc garbage", [](Envelope& e) { e.enc.assign(e.enc.size(), 0); }, "e2e: cannot decrypt"},
      {"enc short", [](Envelope& e) { e.enc.pop_back(); }, "e2e: cannot decrypt"},
      {"ct tampered", [](Envelope& e) { e.ct[0] ^= 1; }, "e2e: cannot decrypt"},
      {"ct tag cut", [](Envelope& e) { e.ct.resize(10); }, "e2e: cannot decrypt"},
      {"ref changed", [](Envelope& e) { e.ref[0] = 'x'; }, "e2e: cannot decrypt"},
  };
  for (const Case& c : cases) {
    Envelope e = s.envelope;
    c.change(e);
    // A refusal of the shape must come before any decryption step: with a garbage
    // `enc` it would otherwise read "cannot decrypt".
    if (std::string_view(c.want) == "e2e: envelope not accepted") e.enc.assign(3, 0xEE);
    auto r = f.key->private_key.OpenRequest(kModel, kPath, e);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // The untouched envelope still opens, so the failures above came from the changes and not from a
  // bad start or a used-up key.
  EXPECT_TRUE(f.key->private_key.OpenRequest(kModel, kPath, s.envelope).has_value());
}

void ModelAndPathBound(Fixture& f) {
  SealedRequest s = f.Seal();
  struct Case {
    std::string_view model, path;
  };
  // The last pair joins to the same text as the real model and path, and is told apart only by the
  // zero byte between them in the AAD.
  for (auto [model, path] : {Case{"llama-3-70b", kPath}, Case{kModel, "/v1/completions"}, Case{"", kPath},
                             Case{kModel, ""}, Case{"llama-3-8b/v1", "/chat/completions"}}) {
    auto r = f.key->private_key.OpenRequest(model, path, s.envelope);
    ASSERT_FALSE(r.has_value()) << model << " " << path;
    EXPECT_EQ(r.error().message(), "e2e: cannot decrypt");
  }
}

void ChunkLimitKeepsSequence(Fixture& f) {
  SealedRequest s = f.Seal();
  OpenedRequest o = Open(f, s);
  auto max = o.sealer.Seal(Bytes(kMaxChunk, 'a'), false);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), kFrameHeadSize + kMaxChunk + 16);
  Bytes stream = *max;
  auto over = o.sealer.Seal(Bytes(kMaxChunk + 1, 'b'), false);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "e2e: chunk too large");
  EXPECT_FALSE(o.sealer.finished());
  auto next = o.sealer.Seal(Text("after"), true);
  ASSERT_TRUE(next.has_value());
  stream.insert(stream.end(), next->begin(), next->end());
  // The opener counts frames 0 and 1: the refused chunk used no sequence number.
  auto plain = s.opener.OpenAll(stream);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->size(), kMaxChunk + 5);
}

void FinishedSealerAndEmptyFinalFrame(Fixture& f) {
  SealedRequest s = f.Seal();
  OpenedRequest o = Open(f, s);
  auto last = o.sealer.Seal({}, true);
  ASSERT_TRUE(last.has_value());
  // An empty final chunk: flag 1, length 16, the tag.
  ASSERT_EQ(last->size(), 21u);
  EXPECT_EQ((*last)[0], 1);
  EXPECT_EQ(Bytes(last->begin() + 1, last->begin() + 5), (Bytes{0, 0, 0, 16}));
  EXPECT_TRUE(o.sealer.finished());
  for (bool final : {false, true}) {
    auto again = o.sealer.Seal(Text("x"), final);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "e2e: response already finished");
  }
  // A lone empty final frame is a complete response with no text, unlike an empty body, which is
  // cut short.
  EXPECT_EQ(*s.opener.OpenAll(*last), Bytes{});
}

// Builds the request with HPKE directly, so the test derives the response key and base
// nonce itself, and opens frames with plain AES-GCM.
void FrameNonces(Fixture& f) {
  const uint16_t kem = f.key->public_key.kem;
  Bytes info = base::ToBytes(kInfoLabel);
  info.insert(info.end(), kRef.begin(), kRef.end());
  auto setup = hpke::SetupBaseS(kem, f.key->public_key.key, info);
  ASSERT_TRUE(setup.has_value());
  // The zero is appended as a char; the string literal "\0" would append nothing, since it is read
  // as an empty C string.
  std::string aad = std::string(kRef) + '\0' + std::string(kModel) + '\0' + std::string(kPath);
  auto ct = setup->context.Seal(base::AsBytes(aad), Text("req"));
  Envelope env{1, kem, std::string(kRef), setup->enc, *ct};
  auto o = f.key->private_key.OpenRequest(kModel, kPath, env);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->plaintext, Text("req"));
  auto key = *setup->context.Export(base::AsBytes(kResponseKeyLabel), 16);
  auto base_nonce = *setup->context.Export(base::AsBytes(kResponseNonceLabel), 12);

  auto open_with = [&](const Bytes& frame, const Bytes& nonce) -> std::optional<Bytes> {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // 21 is the 5-byte head plus the 16-byte tag, so the frame must be at least that long or the
    // size wraps around.
    Bytes out(frame.size() - 21);
    Bytes tag(frame.end() - 16, frame.end());
    int len = 0;
    bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(c, nullptr, &len, frame.data(), 1) == 1 &&
              EVP_DecryptUpdate(c, out.data(), &len, frame.data() + 5, static_cast<int>(out.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c, out.data(), &len) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return std::nullopt;
    return out;
  };
  Bytes n0(base_nonce.data(), base_nonce.data() + 12);
  Bytes n1 = n0;
  // Sequence number 1 in big-endian touches only the last nonce byte.
  n1[11] ^= 1;
  Bytes f0 = *o->sealer.Seal(Text("zero"), false);
  Bytes f1 = *o->sealer.Seal(Text("one"), true);
  EXPECT_EQ(open_with(f0, n0), Text("zero"));
  EXPECT_EQ(open_with(f1, n1), Text("one"));
  // The second frame does not open with the first nonce, which shows that the sealer really moves
  // on.
  EXPECT_EQ(open_with(f1, n0), std::nullopt);
}

void EncIdOfEncOnly(Fixture& f) {
  SealedRequest s = f.Seal();
  Envelope other = s.envelope;
  other.ct = Text("different ct");
  other.ref = "other";
  EXPECT_EQ(EncID(other), EncID(s.envelope));
  other.enc[0] ^= 1;
  EXPECT_NE(EncID(other), EncID(s.envelope));
  EXPECT_EQ(EncID(s.envelope).size(), 32u);
  EXPECT_EQ(EncID(s.envelope), base::ToLower(EncID(s.envelope)));
}

// The format's edge cases, for both KEMs.
TEST_P(BothKems, EdgeCases) {
  Fixture f(GetParam());
  const std::vector<std::pair<const char*, void (*)(Fixture&)>> cases = {
      {"envelopes of wrong shape are refused before decryption", RefusedEnvelopes},
      {"model and path are bound to the request", ModelAndPathBound},
      {"chunk of 4 MiB seals, one byte more is refused without using a sequence number", ChunkLimitKeepsSequence},
      {"finished sealer refuses more; empty final frame is 21 bytes", FinishedSealerAndEmptyFinalFrame},
      {"frame nonces follow the exported base nonce", FrameNonces},
      {"EncID depends on enc only", EncIdOfEncOnly},
  };
  for (auto [name, run] : cases) {
    // A failed ASSERT leaves only the helper, so the loop goes on to the next case; the trace puts
    // the case name on its failures.
    SCOPED_TRACE(name);
    run(f);
  }
}

TEST(E2e, OpenerRefusesBadStreams) {
  Fixture f(kKemX25519);
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto with = [](Bytes b, size_t pos, uint8_t v) {
    b[pos] = v;
    return b;
  };
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& f0, const Bytes& f1)> body;
    const char* want;
  };
  // f0 holds "zero", so its length field is 4 + 16 = 20. Setting byte 1 to 1 makes that 16777236,
  // above the limit of 4194320. Eight bytes of f1 are its head and three bytes of ciphertext, so
  // Feed keeps waiting for the rest. With f1 first, the opener still counts 0 while the frame was
  // sealed under 1, so its tag fails before the final flag has any effect.
  const std::vector<Case> cases = {
      {"cut short", [&](auto& f0, auto&) { return f0; }, "e2e: response cut short"},
      {"half a frame", [&](auto& f0, auto& f1) { return join({f0, Bytes(f1.begin(), f1.begin() + 8)}); },
       "e2e: response cut short"},
      {"empty", [&](auto&, auto&) { return Bytes{}; }, "e2e: response cut short"},
      {"flag 2", [&](auto& f0, auto&) { return with(f0, 0, 2); }, "e2e: bad response frame"},
      {"length over the limit", [&](auto& f0, auto&) { return with(f0, 1, 1); }, "e2e: bad response frame"},
      {"tampered", [&](auto& f0, auto&) { return with(f0, f0.size() - 1, f0.back() ^ 1); },
       "e2e: cannot decrypt response"},
      {"flag flipped", [&](auto& f0, auto&) { return with(f0, 0, 1); }, "e2e: cannot decrypt response"},
      {"out of order", [&](auto& f0, auto& f1) { return join({f1, f0}); }, "e2e: cannot decrypt response"},
      {"data after final", [&](auto& f0, auto& f1) { return join({f0, f1, Bytes{0}}); },
       "e2e: data after the final frame"},
  };
  for (const Case& c : cases) {
    // A new request per case, since an opener keeps its first failure and a sealer refuses more
    // after its final frame.
    SealedRequest s = f.Seal();
    OpenedRequest o = Open(f, s);
    Bytes f0 = *o.sealer.Seal(Text("zero"), false);
    Bytes f1 = *o.sealer.Seal(Text("one"), true);
    auto r = s.opener.OpenAll(c.body(f0, f1));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // The refusal sticks: ending the stream afterwards does not report success.
    auto end = s.opener.Finish();
    ASSERT_FALSE(end.has_value()) << c.name;
    EXPECT_EQ(end.error().message(), c.want) << c.name;
  }
}

TEST(E2e, GenerateKeyRefusesOtherKems) {
  // 0x0021 and 0x647B lie one above the supported ids. The wanted texts also fix the number
  // format: no leading zeros, lower-case hex.
  for (auto [kem, want] : {std::pair<uint16_t, const char*>{0x0010, "e2e: KEM 0x10 is not supported"},
                           {0x0021, "e2e: KEM 0x21 is not supported"},
                           {0x647B, "e2e: KEM 0x647b is not supported"},
                           {0x0000, "e2e: KEM 0x0 is not supported"}}) {
    auto r = GenerateKey(kem);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(E2e, KeyHashAndEncIdKnownAnswers) {
  PublicKey a{kKemX25519, Bytes(32, 1)};
  PublicKey b{kKemXWing, Bytes(32, 1)};
  PublicKey c{kKemX25519, Bytes(32, 2)};
  EXPECT_EQ(a.Hash().size(), 64u);
  // a and b differ only in the KEM id, a and c only in the key bytes, so both parts must enter the
  // hash. Hash does not check the length: 32 bytes are accepted for X-Wing.
  EXPECT_NE(a.Hash(), b.Hash());
  EXPECT_NE(a.Hash(), c.Hash());
  EXPECT_EQ(a.Hash(), (PublicKey{kKemX25519, Bytes(32, 1)}).Hash());
  // The exact bytes hashed (label, KEM id big-endian, key) are shared with the browser
  // page; these values were computed independently with Python's hashlib.
  EXPECT_EQ(a.Hash(), "1e88162bb956f4c5f1ef50c33ef67dc4d50498c6f1957d7110b6b4066d949473");
  EXPECT_EQ(b.Hash(), "26b3434178c0054c84e4f0e88708f1138bbc7a0cbf5eec43ef339fbbf3c2c189");
  Envelope env;
  for (uint8_t i = 0; i < 32; ++i) env.enc.push_back(i);
  EXPECT_EQ(EncID(env), "630dcd2966c4336691125448bbb25b4f");
}

TEST(E2e, LabelsFileMatchesTheHeader) {
  // The JSON file holds the labels in hex, so changing a label means changing the header and the
  // file together.
  auto doc = nlohmann::json::parse(testing::ReadTestData("../labels.json"));
  EXPECT_EQ(doc["info"], base::HexEncode(base::AsBytes(kInfoLabel)));
  EXPECT_EQ(doc["response_key"], base::HexEncode(base::AsBytes(kResponseKeyLabel)));
  EXPECT_EQ(doc["response_nonce"], base::HexEncode(base::AsBytes(kResponseNonceLabel)));
  EXPECT_EQ(doc["key_hash"], base::HexEncode(base::AsBytes(kKeyHashLabel)));
}

}  // namespace
}  // namespace e2e
