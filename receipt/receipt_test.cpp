/*
 * Holds receipts to stored canonical bytes and signatures, then checks shared signing, tampering,
 * invalid UTF-8, token counts and piecewise hashing. LoadVectors reads the JSON file that supplies
 * both the expected values and the key for the tests that sign. Expected results come from that
 * file, from literals, or from a second path through the code that must agree, such as Attest
 * against a shared Signer or a whole reply against a streamed one.
 */
#include "receipt/receipt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/files.h"

namespace receipt {
namespace {

// The inputs of one vector, read through a Field list of their own: a member renamed in Receipt
// then shows up as changed canonical bytes instead of changing how the file is read. The time is
// not here, as Vector holds it as text.
struct VectorReceipt {
  std::string request_id, request_hash, response_hash, model, engine, data_class, node_id, gateway_id,
      attestation, proof_hash, tenant;
  int64_t input_tokens = 0, output_tokens = 0;
  BASE_JSON_FIELDS(Field("request_id", &VectorReceipt::request_id),
                   Field("request_hash", &VectorReceipt::request_hash),
                   Field("response_hash", &VectorReceipt::response_hash), Field("model", &VectorReceipt::model),
                   Field("engine", &VectorReceipt::engine), Field("data_class", &VectorReceipt::data_class),
                   Field("node_id", &VectorReceipt::node_id), Field("gateway_id", &VectorReceipt::gateway_id),
                   Field("attestation", &VectorReceipt::attestation),
                   Field("proof_hash", &VectorReceipt::proof_hash), Field("tenant", &VectorReceipt::tenant),
                   Field("input_tokens", &VectorReceipt::input_tokens),
                   Field("output_tokens", &VectorReceipt::output_tokens));
};
// gateway_id_hex, when not empty, replaces the receipt's gateway_id; hex can carry bytes that are
// not valid UTF-8, which JSON text cannot. time_input is parsed by the test, while canonical and
// signature_hex are the expected results.
struct Vector {
  std::string name;
  VectorReceipt receipt;
  std::string gateway_id_hex, time_input, canonical, signature_hex;
  BASE_JSON_FIELDS(Field("name", &Vector::name), Field("receipt", &Vector::receipt),
                   Field("gateway_id_hex", &Vector::gateway_id_hex), Field("time_input", &Vector::time_input),
                   Field("canonical", &Vector::canonical), Field("signature_hex", &Vector::signature_hex));
};
// The two hex strings joined, seed first, decode to the 64-byte key that Attest takes.
struct VectorFile {
  std::string key_seed_hex, public_key_hex;
  std::vector<Vector> vectors;
  BASE_JSON_FIELDS(Field("key_seed_hex", &VectorFile::key_seed_hex),
                   Field("public_key_hex", &VectorFile::public_key_hex), Field("vectors", &VectorFile::vectors));
};

// Uses EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
// compile in a function that returns one. After a failure the caller still gets a VectorFile, an
// empty one if the file could not be read.
VectorFile LoadVectors() {
  const char* src = std::getenv("DV_SOURCE_DIR");
  // With DV_SOURCE_DIR unset, the path is taken from the current directory.
  std::filesystem::path p = std::filesystem::path(src ? src : ".") / "receipt/testdata/receipts.json";
  auto text = base::ReadFile(p);
  EXPECT_TRUE(text.has_value()) << p;
  auto f = base::json::Decode<VectorFile>(text.value_or("{}"));
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f.value_or(VectorFile{});
}

// The golden vectors are a wire contract with the ledger and the browser page: the
// exact canonical bytes and the signature over them must not change.
TEST(ReceiptTest, GoldenVectors) {
  VectorFile f = LoadVectors();
  // Without this check an empty file would run the loop below zero times and the test would pass.
  ASSERT_EQ(f.vectors.size(), 5u);
  base::Bytes key = *base::HexDecode(f.key_seed_hex + f.public_key_hex);
  for (const Vector& v : f.vectors) {
    SCOPED_TRACE(v.name);
    const VectorReceipt& in = v.receipt;
    auto t = base::ParseRFC3339(v.time_input);
    ASSERT_TRUE(t.has_value());
    std::string gateway = in.gateway_id;
    if (!v.gateway_id_hex.empty()) gateway = std::string(base::AsString(*base::HexDecode(v.gateway_id_hex)));
    // The sealed form takes the counts directly. The empty bodies only fill the hashes for a
    // moment, as the vector's own hashes replace them below; the change to UTC and the mending of
    // text in Base still take place.
    Receipt r = ObserveSealed(in.request_id, *t, in.model, in.engine, in.data_class, in.node_id, gateway, "", "",
                              in.input_tokens, in.output_tokens);
    r.request_hash = in.request_hash;
    r.response_hash = in.response_hash;
    // These members are no arguments of ObserveSealed, so they are set on the receipt before it is
    // encoded and signed.
    r.attestation = in.attestation;
    r.proof_hash = in.proof_hash;
    r.tenant = in.tenant;
    auto canonical = r.Canonical();
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(*canonical, v.canonical);

    auto a = Attest(key, r);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    // Ed25519 signatures are deterministic: the same key and bytes give the same 64 bytes, so
    // comparing with a stored signature works.
    EXPECT_EQ(base::HexEncode(a->signature), v.signature_hex);
    EXPECT_EQ(base::HexEncode(a->public_key), f.public_key_hex);
    EXPECT_TRUE(VerifyAttestation(*a).has_value());

    // The ledger body wraps the same bytes, and a received attestation decodes back to
    // a receipt with the same canonical bytes.
    auto body = base::json::Encode(*a);
    ASSERT_TRUE(body.has_value());
    // Put together by hand from the stored canonical text, so a change in member order, spacing or
    // base64 form fails here.
    EXPECT_EQ(*body, "{\"receipt\":" + v.canonical + ",\"public_key\":\"" + base::Base64Encode(a->public_key) +
                         "\",\"signature\":\"" + base::Base64Encode(a->signature) + "\"}");
    auto back = base::json::Decode<Attestation>(*body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back->receipt.Canonical(), v.canonical);
    EXPECT_TRUE(VerifyAttestation(*back).has_value());

    // A signer's own JSON is that body, and its contexts, used again and again, give
    // the same signatures.
    auto signer = Signer::New(key);
    ASSERT_TRUE(signer.has_value());
    // The first round sets up a context and gives it back; the second and third take that same one
    // from the idle list.
    for (int round = 0; round < 3; ++round) {
      auto s = signer->Sign(r);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(s->json, *body);
      EXPECT_EQ(base::HexEncode(s->attestation.signature), v.signature_hex);
      EXPECT_EQ(*base::json::Encode(s->attestation), *body);
    }
  }
}

// One signer used from many threads at once, over receipts of every shape (members left
// out, escapes, invalid UTF-8 made valid): each signature is the one a fresh key gives,
// and each JSON the codec's encoding of its attestation.
TEST(ReceiptTest, SignerSharedByThreads) {
  VectorFile f = LoadVectors();
  base::Bytes key = *base::HexDecode(f.key_seed_hex + f.public_key_hex);
  std::vector<Receipt> receipts;
  // Plain text, characters with special treatment in some JSON encoders, invalid UTF-8, and
  // characters that JSON must escape. Each id gives two receipts, one before and one after the
  // optional members are set, so there are eight.
  for (const char* id : {"plain", "<&>\u2028", "x\xff\xe2\x82y", "\"quoted\"\n"}) {
    Receipt r = Observe(id, base::Time::FromUnix(1700000000, 123), "m", "e", "public", "n", "g", "q", "a");
    receipts.push_back(r);
    r.tenant = id;
    r.attestation = "tee";
    r.proof_hash = "ph";
    receipts.push_back(r);
  }
  std::vector<std::string> want;
  // Attest sets up a new key for each receipt, so the expected texts owe nothing to reused
  // contexts. They are finished before the threads start, which then only read them.
  for (const Receipt& r : receipts) want.push_back(*base::json::Encode(*Attest(key, r)));
  auto signer = Signer::New(key);
  ASSERT_TRUE(signer.has_value());
  // The threads only count mismatches; the one assertion is made after they have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // 40 rounds over eight receipts sign each one five times per thread, so contexts go back and
      // are taken again while other threads sign.
      for (int i = 0; i < 40; ++i) {
        const size_t k = static_cast<size_t>(i) % receipts.size();
        auto s = signer->Sign(receipts[k]);
        // The test of s comes first, so a failed Sign is counted without reading a missing result.
        if (!s || s->json != want[k] || *base::json::Encode(s->attestation) != want[k] ||
            !VerifyAttestation(s->attestation))
          wrong.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Changes one member in a copy and keeps the key and signature, so verification must fail on the
// newly encoded bytes alone.
TEST(ReceiptTest, SignatureCoversEveryMember) {
  VectorFile f = LoadVectors();
  base::Bytes key = *base::HexDecode(f.key_seed_hex + f.public_key_hex);
  Receipt r = Observe("id", base::Time::FromUnix(1700000000), "m", "e", "public", "n", "g", "req", "resp");
  auto a = Attest(key, r);
  ASSERT_TRUE(a.has_value());
  Attestation tampered = *a;
  // The reply "resp" has no usage, so the signed count was 0 and this changes a number that is
  // always written.
  tampered.receipt.output_tokens = 1;
  EXPECT_FALSE(VerifyAttestation(tampered).has_value());
  tampered = *a;
  // The empty tenant was left out of the signed text; setting it adds a member, which must break
  // the signature as well.
  tampered.receipt.tenant = "x";
  EXPECT_FALSE(VerifyAttestation(tampered).has_value());

  // One byte short of the 64 that the key needs.
  EXPECT_FALSE(Attest(base::Bytes(63, 1), r).has_value());
}

// Text with invalid UTF-8 is signed as the JSON encoding carries it (U+FFFD per bad
// byte), so the attestation still verifies after it has been encoded and decoded, as the
// ledger receives it.
TEST(ReceiptTest, InvalidUTF8IsSignedAsItTravels) {
  VectorFile f = LoadVectors();
  base::Bytes key = *base::HexDecode(f.key_seed_hex + f.public_key_hex);
  // The byte ff cannot occur in UTF-8, and e2 82 begins a three-byte sequence that y cuts short.
  // That makes three bad bytes.
  const std::string bad = "x\xff\xe2\x82y";
  // Three times ef bf bd, the UTF-8 form of U+FFFD: the cut-off pair gives two replacements, not
  // one.
  const std::string fixed = "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy";
  // A case puts the bad text in by one of two ways: as an argument of Observe, with set left null,
  // or through set afterwards. get reads back the member under test.
  struct Case {
    const char* name;
    std::function<void(Receipt&)> set;  // after Observe, as the node sets tenant and attestation
    std::function<std::string(const Receipt&)> get;
    bool by_observe;
  } cases[] = {
      {"request id", nullptr, [](const Receipt& r) { return r.request_id; }, true},
      {"model", nullptr, [](const Receipt& r) { return r.model; }, true},
      {"gateway id", nullptr, [](const Receipt& r) { return r.gateway_id; }, true},
      {"tenant", [&](Receipt& r) { r.tenant = bad; }, [](const Receipt& r) { return r.tenant; }, false},
      {"attestation", [&](Receipt& r) { r.attestation = bad; }, [](const Receipt& r) { return r.attestation; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    Receipt r = Observe(name == "request id" ? bad : "rid", base::Time::FromUnix(1700000000),
                        name == "model" ? bad : "m", "e", "public", "n", name == "gateway id" ? bad : "g", "q", "a");
    // Text passed to Observe is mended there already, before any signing. Text put in by set is
    // still bad in r at the time of signing, so it is not checked here.
    if (c.by_observe) {
      EXPECT_EQ(c.get(r), fixed);
    }
    if (c.set) c.set(r);
    auto a = Attest(key, r);
    ASSERT_TRUE(a.has_value());
    // Read from the attestation and not from r, since Sign mends its own copy.
    EXPECT_EQ(c.get(a->receipt), fixed);
    EXPECT_TRUE(VerifyAttestation(*a).has_value());
    auto wire = base::json::Encode(*a);
    ASSERT_TRUE(wire.has_value());
    auto back = base::json::Decode<Attestation>(*wire);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // The decoded text must equal the signed text, or the bytes encoded again for the check below
    // would differ from those signed.
    EXPECT_EQ(c.get(back->receipt), fixed);
    EXPECT_TRUE(VerifyAttestation(*back).has_value()) << *wire;
  }
}

// The request time has an offset of +05:30, so 10:00:00.25 must come out as 04:30:00.25Z: the same
// instant, with offset 0 and the fraction kept.
TEST(ReceiptTest, ObserveHashesAndCounts) {
  auto t = *base::ParseRFC3339("2024-05-05T10:00:00.25+05:30");
  std::string resp = R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})";
  Receipt r = Observe("rid", t, "m", "llama.cpp", "", "node", "gw", "abc", resp);
  // The published SHA-256 test value for "abc", so Hash is held to the standard and not just to
  // itself.
  EXPECT_EQ(r.request_hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(r.response_hash, Hash(resp));
  EXPECT_EQ(r.input_tokens, 7);
  EXPECT_EQ(r.output_tokens, 3);
  EXPECT_EQ(r.time, t);
  EXPECT_EQ(r.time.OffsetSeconds(), 0);
  EXPECT_EQ(base::FormatRFC3339Nano(r.time), "2024-05-05T04:30:00.25Z");
  EXPECT_TRUE(r.attestation.empty() && r.proof_hash.empty() && r.tenant.empty());

  // This reply starts with no brace and has no data: line, so no counts are found and both stay 0.
  Receipt none = Observe("rid", t, "m", "e", "", "n", "g", "", "not usage at all");
  EXPECT_EQ(none.input_tokens, 0);
  EXPECT_EQ(none.output_tokens, 0);
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Comparing with want covers found as well as the numbers, so a usage with a prompt count of 0 is
// kept apart from no usage. In the stream case with a later completion count of 40 and no prompt
// count, reading from the end passes over that event and returns 3 and 4 from the earlier one.
TEST(ReceiptTest, UsageTable) {
  struct Case {
    const char* name;
    std::string body;
    TokenUsage want;
  } cases[] = {
      {"json", R"({"usage":{"prompt_tokens":10,"completion_tokens":20}})", {10, 20, true}},
      {"json without completion", R"({"usage":{"prompt_tokens":10}})", {10, 0, true}},
      {"json with only completion", R"({"usage":{"completion_tokens":20}})", {0, 0, false}},
      {"zero prompt counts as present", R"({"usage":{"prompt_tokens":0,"completion_tokens":4}})", {0, 4, true}},
      {"names without regard to case", R"({"Usage":{"Prompt_Tokens":5,"COMPLETION_TOKENS":6}})", {5, 6, true}},
      {"leading white space is still json", " \n\t{\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n",
       {1, 2, true}},
      {"usage null", R"({"usage":null})", {0, 0, false}},
      {"no usage", R"({"choices":[]})", {0, 0, false}},
      {"wrong type", R"({"usage":{"prompt_tokens":"5"}})", {0, 0, false}},
      {"fraction is not an integer", R"({"usage":{"prompt_tokens":1.5}})", {0, 0, false}},
      {"broken json", R"({"usage":{"prompt_tokens":5)", {0, 0, false}},
      {"json then junk", R"({"usage":{"prompt_tokens":5}} x)", {0, 0, false}},
      {"empty", "", {0, 0, false}},
      {"stream, last usage wins",
       "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n"
       "data: {\"choices\":[]}\n\n"
       "data: {\"usage\":{\"prompt_tokens\":8,\"completion_tokens\":9}}\n\n"
       "data: [DONE]\n\n",
       {8, 9, true}},
      {"stream with CR line ends",
       "event: x\r\ndata: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\r\n\r\ndata: [DONE]\r\n",
       {3, 4, true}},
      {"stream, last line without line feed", "data:{\"usage\":{\"prompt_tokens\":2}}", {2, 0, true}},
      {"stream, a broken event is skipped",
       "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\ndata: {\"usage\":\n\n", {3, 4, true}},
      {"stream, later usage without prompt does not replace",
       "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n"
       "data: {\"usage\":{\"completion_tokens\":40}}\n\n",
       {3, 4, true}},
      {"stream without usage", "data: {\"choices\":[]}\n\ndata: [DONE]\n\n", {0, 0, false}},
      {"image front end shape", R"({"data":[{}],"usage":{"prompt_tokens":0,"completion_tokens":2}})",
       {0, 2, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Usage(c.body), c.want);
  }
}

}  // namespace
}  // namespace receipt

namespace receipt {
namespace {

TEST(ReceiptTest, SealedReplyHashedWhileStreaming) {
  // Pieces of every size, split at every kind of boundary, give the receipt that the
  // whole reply gives.
  const base::Time t = base::ParseRFC3339("2025-03-04T05:06:07.5+02:00").value();
  std::string reply;
  // The step 31 is odd, so the low byte runs through all 256 values, zero and line feed among
  // them, before it repeats.
  for (int i = 0; i < 70000; ++i) reply.push_back(static_cast<char>(i * 31 + 7));
  // SHA-256 works on blocks of 64 bytes: 1 and 7 leave blocks partly filled between calls, 64
  // matches them, and 16384 gives four full pieces and a last one of 4464. The last size feeds the
  // reply in one call.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{16384}, reply.size()}) {
    StreamHash h;
    // substr shortens the last piece when fewer bytes are left.
    for (size_t i = 0; i < reply.size(); i += piece) h.Update(std::string_view(reply).substr(i, piece));
    std::string hex = h.HexDigest();
    // The second call must return the stored text, as the context has been finished by then.
    EXPECT_EQ(hex, h.HexDigest());
    Receipt whole = ObserveSealed("r1", t, "m", "llama", "secret", "n", "g", "envelope", reply, 12, 34);
    Receipt streamed = ObserveSealedHashed("r1", t, "m", "llama", "secret", "n", "g", "envelope", hex, 12, 34);
    // Comparing the canonical text covers all members that get written, not only the reply's hash.
    EXPECT_EQ(whole.Canonical().value(), streamed.Canonical().value()) << "piece " << piece;
  }
  // With no Update at all, the digest must be that of empty input.
  StreamHash empty;
  EXPECT_EQ(empty.HexDigest(), Hash(std::string_view()));
}

}  // namespace
}  // namespace receipt
