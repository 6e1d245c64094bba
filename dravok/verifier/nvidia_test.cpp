/*
 * Runs the appraiser against forged token sets, with a fixed time and nonce so that results do not
 * depend on the clock. Each table case starts from a fresh appraiser and a valid set, changes them
 * through its mutate function, and passes the resulting blob to Appraise. One table holds unusual
 * input that must still pass, the other holds refusals with their exact messages. The remaining
 * tests cover the fields of a successful appraisal, key parsing and the value type on its own.
 */
#include "dravok/verifier/nvidia.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json_dynamic.h"
#include "dravok/verifier/crypto.h"
#include "testing/attest/forge.h"

namespace verifier {
namespace {

using namespace std::chrono_literals;
using attestforge::NVIDIASet;

const base::Time kNow = base::Time::FromUnix(1893456000);  // 2030-01-01
// The bare nonce as given to Appraise. Tokens must carry GPUNonceFor(kNonce) instead; one of the
// refusals puts the bare nonce in a token.
constexpr std::string_view kNonce = "n-1";

// Returns a fresh appraiser by value, so a case may change its keys, issuers or limits without
// touching the next. The P-256 key is registered on purpose: it lets a kid be found and still be
// refused for its curve.
NVIDIAAppraiser Appraiser() {
  NVIDIAAppraiser a;
  a.Keys["k1"] = attestforge::NVIDIAKey();
  a.Keys["p256"] = attestforge::NewP256();
  a.Issuers = {std::string(attestforge::kNVIDIAIssuer)};
  a.Reference = "ref-7";
  return a;
}

Evidence Item(const std::string& blob) { return Evidence{"nvidia-gpu", base::ToBytes(blob)}; }

// Swaps the signature for 64 bytes of value 1, the length of an ES256 signature. The part still
// decodes, so the refusal comes from the length check and not from the encoding.
std::string Sig64(const std::string& token) {
  return token.substr(0, token.rfind('.')) + "." + base::Base64URLEncode(base::Bytes(64, 1));
}

TEST(NVIDIAAppraiserTest, ValidEvidence) {
  NVIDIAAppraiser a = Appraiser();
  NVIDIASet set = attestforge::ValidNVIDIA(GPUNonceFor(kNonce), kNow, 2);
  // The two devices end at 40 and 20 minutes, both inside the default hour, so the earlier one
  // must decide NotAfter. Putting it second shows that the loop looks past the first device.
  set.devices[0].payload["exp"] = kNow.Unix() + 40 * 60;
  // 1893456000 + 1200 + 0.9 is cut to 1893457200, which is why NotAfter is exactly 20 minutes
  // ahead.
  set.devices[1].payload["exp"] = static_cast<double>(kNow.Unix() + 20 * 60) + 0.9;  // cut to the second
  auto got = a.Appraise({}, Item(set.Blob()), kNonce, kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->GPU, "nvidia-cc");
  EXPECT_EQ(got->CPU, "");
  EXPECT_EQ(got->Devices, (std::vector<std::string>{"nvgpu:gpu-0", "nvgpu:gpu-1"}));
  EXPECT_EQ(got->Measurement, "");
  // The minimum of one hour, 40 minutes and 20 minutes.
  EXPECT_EQ(got->NotAfter, kNow + 20min);
  EXPECT_EQ(got->Reference, "ref-7");

  // Tokens outliving ValidFor: the default hour holds.
  auto hour = a.Appraise({}, Item(attestforge::ValidNVIDIA(GPUNonceFor(kNonce), kNow, 1).Blob()), kNonce, kNow);
  ASSERT_TRUE(hour) << hour.error().message();
  EXPECT_EQ(hour->NotAfter, kNow + 1h);
  // A shorter ValidFor now ends the appraisal before the default hour would, though the token
  // itself lasts longer.
  a.ValidFor = 10min;
  EXPECT_EQ(a.Appraise({}, Item(attestforge::ValidNVIDIA(GPUNonceFor(kNonce), kNow, 1).Blob()), kNonce, kNow)->NotAfter,
            kNow + 10min);
}

// Each case sits on the permitted side of a rule. Tightening a comparison, or making an optional
// claim mandatory, should fail the case named after it.
TEST(NVIDIAAppraiserTest, AcceptedEdges) {
  struct Case {
    const char* name;
    std::function<void(NVIDIASet&, NVIDIAAppraiser&)> mutate;
  } cases[] = {
      {"eight devices", [](NVIDIASet& s, NVIDIAAppraiser&) { s = attestforge::ValidNVIDIA(GPUNonceFor(kNonce), kNow, 8); }},
      {"iat exactly 60 s ahead", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices[0].payload["iat"] = kNow.Unix() + 60; }},
      {"iat absent", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload.erase("iat"); }},
      {"iat not a number", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["iat"] = "later"; }},
      {"submods empty", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["submods"] = nlohmann::json::object(); }},
      {"submods absent", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload.erase("submods"); }},
      {"submods not an object", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["submods"] = {1, 2}; }},
      {"no iss with the empty issuer accepted",
       [](NVIDIASet& s, NVIDIAAppraiser& a) {
         // The overall token loses its iss and the device token gets a number, so both ways of
         // ending up with an empty issuer are tried in one appraisal.
         s.overall.payload.erase("iss");
         s.devices[0].payload["iss"] = 5;  // not a string: counts as empty
         // The empty string must be listed for this to pass; with the usual issuer list, a missing
         // iss is refused.
         a.Issuers = {"x", ""};
       }},
      {"header names in any case",
       [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.header = {{"ALG", "ES384"}, {"Kid", "k1"}}; }},
      {"custom required number",
       [](NVIDIASet& s, NVIDIAAppraiser& a) {
         // Setting Require drops the three defaults, so the payload below passes without measres,
         // dbgstat or secboot. Its integer 2 equals 2.0 because payload numbers are read as
         // doubles.
         a.Require = std::map<std::string, JSONValue>{{"level", JSONValue(2.0)}};
         // Replaces the whole payload with the claims still needed: issuer, expiry, nonce, device
         // id and the custom claim. iat may be left out.
         s.devices[0].payload = {{"iss", attestforge::kNVIDIAIssuer}, {"exp", kNow.Unix() + 600},
                                 {"eat_nonce", GPUNonceFor(kNonce)}, {"ueid", "u"}, {"level", 2}};
       }},
      {"empty required set",
       [](NVIDIASet& s, NVIDIAAppraiser& a) {
         // An empty map is not the same as nullopt: no claims are required at all, so the erased
         // dbgstat is not missed.
         a.Require = std::map<std::string, JSONValue>{};
         s.devices[0].payload.erase("dbgstat");
       }},
  };
  for (const auto& c : cases) {
    NVIDIAAppraiser a = Appraiser();
    NVIDIASet set = attestforge::ValidNVIDIA(GPUNonceFor(kNonce), kNow, 1);
    // mutate may replace the whole set, as the eight-device case does, so it has to run before
    // set.Blob() builds the evidence.
    c.mutate(set, a);
    auto got = a.Appraise({}, Item(set.Blob()), kNonce, kNow);
    EXPECT_TRUE(got) << c.name << ": " << got.error().message();
  }
}

// The cases roughly follow the order of checks in Appraise and claims. Evidence that breaks two
// rules reports the earlier one, so moving a check can change an expected message even though the
// evidence is still refused.
TEST(NVIDIAAppraiserTest, Refusals) {
  const std::string gpu_nonce = GPUNonceFor(kNonce);
  // Makes a mutate function that signs literal header text over the set's usual payload, for
  // headers that are not JSON or have a member of the wrong type. The lambda copies only the
  // pointer, which is fine for string literals.
  auto header_raw = [](const char* header_json) {
    return [=](NVIDIASet& s, NVIDIAAppraiser&) {
      s.overall.raw = attestforge::SignCompact(header_json, *base::json::Encode(s.overall.payload), nullptr);
    };
  };
  // The same for literal payload text under a good header. The signature has to verify here,
  // because claims parses the payload only afterwards and would otherwise report the signature.
  auto payload_raw = [](const char* payload_json) {
    return [=](NVIDIASet& s, NVIDIAAppraiser&) {
      s.overall.raw = attestforge::SignCompact(R"({"alg":"ES384","kid":"k1"})", payload_json, nullptr);
    };
  };
  using Mutate = std::function<void(NVIDIASet&, NVIDIAAppraiser&)>;
  struct Case {
    const char* name;
    // Null in the cases that give their own blob, since the forged set is not used there.
    Mutate mutate;
    // The full message, prefix included, so a case also proves which token and which check refused
    // it.
    std::string want;
    std::string blob;  // replaces the whole blob when set
  } cases[] = {
      {"blob not JSON", nullptr, "nvidia: bad evidence", "{"},
      {"overall empty", nullptr, "nvidia: bad evidence", R"({"overall":"","devices":["a.b.c"]})"},
      {"devices missing", nullptr, "nvidia: bad evidence", R"({"overall":"a.b.c"})"},
      {"devices empty", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices.clear(); }, "nvidia: bad evidence", ""},
      {"devices not strings", nullptr, "nvidia: bad evidence", R"({"overall":"a.b.c","devices":[1]})"},
      {"nine devices",
       [](NVIDIASet& s, NVIDIAAppraiser&) { s = attestforge::ValidNVIDIA(GPUNonceFor(kNonce), kNow, 9); },
       "nvidia: 9 devices, at most 8 accepted", ""},
      {"three devices over a limit of two",
       [](NVIDIASet& s, NVIDIAAppraiser& a) {
         // Three devices would pass the default limit of 8, so only the lowered MaxDevices can
         // refuse them.
         s = attestforge::ValidNVIDIA(GPUNonceFor(kNonce), kNow, 3);
         a.MaxDevices = 2;
       },
       "nvidia: 3 devices, at most 2 accepted", ""},
      {"two parts", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.raw = "a.b"; }, "nvidia: overall token: not a JWT", ""},
      {"four parts", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.raw = s.overall.Compact() + ".x"; },
       "nvidia: overall token: not a JWT", ""},
      {"padded part", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.raw = s.overall.Compact() + "="; },
       "nvidia: overall token: bad encoding", ""},
      {"standard alphabet", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.raw = "+/" + s.overall.Compact(); },
       "nvidia: overall token: bad encoding", ""},
      {"bad character", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.raw = "*" + s.overall.Compact(); },
       "nvidia: overall token: bad encoding", ""},
      {"alg ES256", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.header["alg"] = "ES256"; },
       "nvidia: overall token: algorithm must be ES384", ""},
      {"alg es384", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.header["alg"] = "es384"; },
       "nvidia: overall token: algorithm must be ES384", ""},
      {"header not JSON", header_raw("{"), "nvidia: overall token: algorithm must be ES384", ""},
      {"kid not a string", header_raw(R"({"alg":"ES384","kid":1})"), "nvidia: overall token: algorithm must be ES384", ""},
      {"unknown kid", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.header["kid"] = "k2"; },
       "nvidia: overall token: unknown signing key", ""},
      {"kid names a P-256 key", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.header["kid"] = "p256"; },
       "nvidia: overall token: unknown signing key", ""},
      {"64-byte signature", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.raw = Sig64(s.overall.Compact()); },
       "nvidia: overall token: bad signature length", ""},
      {"signed by another key", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.key = attestforge::NewP384(); },
       "nvidia: overall token: signature is not valid", ""},
      {"payload changed after signing",
       [](NVIDIASet& s, NVIDIAAppraiser&) {
         // Takes a validly signed token and replaces only its middle part, keeping the header and
         // signature as they were.
         std::string t = s.overall.Compact();
         // The first and last dots enclose the payload. The pieces kept below include both dots,
         // so the result still has three parts.
         size_t a = t.find('.'), b = t.rfind('.');
         nlohmann::json p = s.overall.payload;
         // The extra claim is harmless in itself, yet it changes the signed text and with it the
         // digest.
         p["x"] = 1;
         s.overall.raw = t.substr(0, a + 1) + base::Base64URLEncode(base::AsBytes(*base::json::Encode(p))) + t.substr(b);
       },
       "nvidia: overall token: signature is not valid", ""},
      {"payload not an object", payload_raw("[1]"), "nvidia: overall token: bad payload", ""},
      {"payload not JSON", payload_raw("{\"iss\":"), "nvidia: overall token: bad payload", ""},
      {"payload number out of range", payload_raw(R"({"exp":1e400})"), "nvidia: overall token: bad payload", ""},
      {"issuer not accepted", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["iss"] = "https://other\n"; },
       R"(nvidia: overall token: issuer "https://other\n" is not accepted)", ""},
      {"issuer missing", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload.erase("iss"); },
       R"(nvidia: overall token: issuer "" is not accepted)", ""},
      {"no issuers accepted", [](NVIDIASet&, NVIDIAAppraiser& a) { a.Issuers.clear(); },
       R"(nvidia: overall token: issuer "https://nras.test/attest" is not accepted)", ""},
      {"exp missing", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload.erase("exp"); },
       "nvidia: overall token: token expired or without expiry", ""},
      {"exp a string", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["exp"] = std::to_string(kNow.Unix() + 60); },
       "nvidia: overall token: token expired or without expiry", ""},
      {"exp the current second", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["exp"] = kNow.Unix(); },
       "nvidia: overall token: token expired or without expiry", ""},
      {"exp within the current second", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["exp"] = kNow.Unix() + 0.5; },
       "nvidia: overall token: token expired or without expiry", ""},
      {"iat 61 s ahead", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["iat"] = kNow.Unix() + 61; },
       "nvidia: overall token: token issued in the future", ""},
      {"overall nonce differs", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["eat_nonce"] = GPUNonceFor("n-2"); },
       "nvidia: token nonce does not match", ""},
      {"overall nonce is the bare nonce", [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["eat_nonce"] = kNonce; },
       "nvidia: token nonce does not match", ""},
      {"overall result as a string",
       [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["x-nvidia-overall-att-result"] = "true"; },
       "nvidia: overall attestation result is not success", ""},
      {"overall result false",
       [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["x-nvidia-overall-att-result"] = false; },
       "nvidia: overall attestation result is not success", ""},
      {"device token bad", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices[0].key = attestforge::NewP384(); },
       "nvidia: device 0 token: signature is not valid", ""},
      {"second device token expired",
       [](NVIDIASet& s, NVIDIAAppraiser&) {
         // Two devices are needed so that device 0 passes first; the index 1 in the message shows
         // that later tokens are checked too.
         s = attestforge::ValidNVIDIA(GPUNonceFor(kNonce), kNow, 2);
         s.devices[1].payload["exp"] = kNow.Unix() - 1;
       },
       "nvidia: device 1 token: token expired or without expiry", ""},
      {"device nonce differs", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices[0].payload["eat_nonce"] = "x"; },
       "nvidia: device 0 token nonce does not match", ""},
      {"device without dbgstat", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices[0].payload.erase("dbgstat"); },
       "nvidia: device 0 claim dbgstat is <nil>, want disabled", ""},
      {"secboot as a string", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices[0].payload["secboot"] = "true"; },
       "nvidia: device 0 claim secboot is true, want true", ""},
      {"measres failed", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices[0].payload["measres"] = "fail"; },
       "nvidia: device 0 claim measres is fail, want success", ""},
      {"dbgstat null", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices[0].payload["dbgstat"] = nullptr; },
       "nvidia: device 0 claim dbgstat is <nil>, want disabled", ""},
      {"custom number differs",
       [](NVIDIASet& s, NVIDIAAppraiser& a) {
         // Also pins how numbers are printed in refusals: 1e6 appears as 1e+06 and 0.5 as 0.5.
         a.Require = std::map<std::string, JSONValue>{{"level", JSONValue(1e6)}};
         s.devices[0].payload["level"] = 0.5;
       },
       "nvidia: device 0 claim level is 0.5, want 1e+06", ""},
      {"required claim only on the overall token",
       [](NVIDIASet& s, NVIDIAAppraiser&) {
         // Moves secboot from the device token to the overall one. Required claims are looked up
         // only in each device's own token, so the claim counts as absent.
         s.devices[0].payload.erase("secboot");
         s.overall.payload["secboot"] = true;
       },
       "nvidia: device 0 claim secboot is <nil>, want true", ""},
      {"ueid missing", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices[0].payload.erase("ueid"); },
       "nvidia: device 0 has no unique device id", ""},
      {"ueid empty", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices[0].payload["ueid"] = ""; },
       "nvidia: device 0 has no unique device id", ""},
      {"ueid a number", [](NVIDIASet& s, NVIDIAAppraiser&) { s.devices[0].payload["ueid"] = 5; },
       "nvidia: device 0 has no unique device id", ""},
      {"ueid repeated",
       [](NVIDIASet& s, NVIDIAAppraiser&) {
         s = attestforge::ValidNVIDIA(GPUNonceFor(kNonce), kNow, 2);
         // Gives device 1 the id that device 0 has in the forged set. The first use is accepted
         // and the second refused, so the message names device 1.
         s.devices[1].payload["ueid"] = "gpu-0";
       },
       "nvidia: device 1 has no unique device id", ""},
      {"submods of two for one device",
       [](NVIDIASet& s, NVIDIAAppraiser&) { s.overall.payload["submods"] = {{"a", 1}, {"b", 2}}; },
       "nvidia: overall token covers a different number of devices", ""},
  };
  for (const auto& c : cases) {
    NVIDIAAppraiser a = Appraiser();
    NVIDIASet set = attestforge::ValidNVIDIA(gpu_nonce, kNow, 1);
    // An empty std::function throws when called, so the cases without a mutate must skip this.
    if (c.mutate) c.mutate(set, a);
    // An empty blob field means that the evidence comes from the forged set.
    std::string blob = c.blob.empty() ? set.Blob() : c.blob;
    auto got = a.Appraise({}, Item(blob), kNonce, kNow);
    // Must stop the test rather than continue, because the next line reads an error that an
    // accepted appraisal does not have.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(NVIDIAAppraiserTest, ParseSPKI) {
  // Takes the forge's public key through PEM to get its DER bytes, the form ParseSPKI expects.
  auto blocks = PemBlocks(attestforge::PublicPEM(attestforge::NVIDIAKey().get()));
  ASSERT_EQ(blocks.size(), 1u);
  auto key = ParseSPKI(blocks[0].data);
  ASSERT_TRUE(key) << key.error().message();
  // The parsed key checks tokens the forge signed.
  NVIDIAAppraiser a = Appraiser();
  // Replaces the forge's own key object with the parsed one. A successful appraisal then shows
  // that the parsed key has the right curve and verifies real signatures, not merely that parsing
  // returned something.
  a.Keys["k1"] = *key;
  EXPECT_TRUE(a.Appraise({}, Item(attestforge::ValidNVIDIA(GPUNonceFor(kNonce), kNow, 1).Blob()), kNonce, kNow));
  base::Bytes trailing = blocks[0].data;
  // One zero byte after a complete key leaves the parser short of the end, and the key is refused.
  trailing.push_back(0);
  EXPECT_FALSE(ParseSPKI(trailing));
  EXPECT_FALSE(ParseSPKI(base::ToBytes("junk")));
  // Empty input is an error, not a null key.
  EXPECT_FALSE(ParseSPKI({}));
}

TEST(NVIDIAAppraiserTest, JSONValuePlainForm) {
  JSONValue obj;
  obj.kind = JSONValue::Kind::kObject;
  // The members are out of order on purpose: the output must list a before b. The number 2.0
  // prints without a fraction.
  obj.members = {{"b", JSONValue(2.0)}, {"a", JSONValue("x")}};
  JSONValue arr;
  arr.kind = JSONValue::Kind::kArray;
  // One array covers three more forms: a boolean, a number small enough for an exponent, and null
  // as <nil>.
  arr.items = {JSONValue(true), JSONValue(1.5e-7), JSONValue()};
  EXPECT_EQ(obj.Plain(), "map[a:x b:2]");
  EXPECT_EQ(arr.Plain(), "[true 1.5e-07 <nil>]");
  // Values that look alike but differ in kind are unequal. This keeps a required boolean from
  // being met by text or by the number 1.
  EXPECT_FALSE(JSONValue(1.0) == JSONValue("1"));
  EXPECT_FALSE(JSONValue(true) == JSONValue(1.0));
}

}  // namespace
}  // namespace verifier
