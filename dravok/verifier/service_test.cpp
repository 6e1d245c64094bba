/*
 * Tests how the verifier binds GPU and CPU evidence to a nonce and turns it into signed claims.
 * The first tests pin the digest and nonce formats and the JSON request form. The next ones run
 * Attest against fake appraisers, whose answers are chosen by blob text and whose recorded calls
 * show the order and the binding used. The last test sends forged evidence through the real
 * NVIDIA, SNP and TDX appraisers on several threads. Each fake-based case builds its own Fixture,
 * so recorded calls do not leak between cases.
 */
#include "dravok/verifier/service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/json.h"
#include "dravok/verifier/labels.h"
#include "dravok/verifier/nvidia.h"
#include "dravok/verifier/snp.h"
#include "dravok/verifier/tdx.h"
#include "pki/x509gen.h"
#include "testing/attest/forge.h"

namespace verifier {
namespace {

using namespace std::chrono_literals;

// The expected values are literals, not recomputed, so a change to the hashed byte layout fails
// here even when both sides of the binding change together.
TEST(BindingTest, GoldenVectors) {
  std::vector<Evidence> abc{{"nvidia-gpu", base::ToBytes("abc")}};
  EXPECT_EQ(GPUDigest(abc), "aab5f9ae99b2e38fb462025c8f72f570c9c811705d2a4277dc855d7fa293fe97");  // "3:abc"
  // No items still give a full digest, the SHA-256 of no bytes, rather than an error or an empty
  // string.
  EXPECT_EQ(GPUDigest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::vector<Evidence> two{{"nvidia-gpu", base::ToBytes("abc")}, {"nvidia-gpu", base::ToBytes("xy")}};
  // The length prefix keeps item boundaries apart: "abc" and "xy" hash as "3:abc2:xy", while a
  // single "abcxy" would hash as "5:abcxy".
  EXPECT_EQ(GPUDigest(two), "4cdd1b4576f5b68aa25303f1d79ffeee67ae7e98bd35ec3d4151f4f3313aee64");  // "3:abc2:xy"
  EXPECT_EQ(GPUNonceFor("n-123"), "c09bbb3d60a17106e747b782ff1288026e9ee66a2daa08e1a52e6304746dbba4");
  std::string bound = BoundNonce("n-123", GPUDigest(abc), "");
  // An empty end-to-end key keeps its colon, so the bound nonce still has three parts.
  EXPECT_EQ(bound, "n-123:aab5f9ae99b2e38fb462025c8f72f570c9c811705d2a4277dc855d7fa293fe97:");
  // The 128 hex digits are 64 bytes, the length of the report data field that the CPU report
  // carries.
  EXPECT_EQ(base::HexEncode(ReportDataFor(bound)),
            "9af21dfe74636cf44c6ab8c60404aa50f04e823cce84af8d952a04d14c700534"
            "3d64b9b025ded67d42ffea4cafbc2555aecd48430ba42ac8384ab7c0ca9d6edd");
  // The parts are joined as they are, without hashing or escaping.
  EXPECT_EQ(BoundNonce("n", "d", "k"), "n:d:k");
}

// Item order has to survive decoding because GPUDigest depends on it; the kinds "b" then "a" would
// expose any sorting.
TEST(BindingTest, wireEvidenceKeepsOrderAndBytes) {
  auto req = base::json::Decode<AttestRequest>(
      R"({"node_id":"n1","nonce":"x","evidence":[{"kind":"b","blob":"AAE="},{"kind":"a","blob":""}],"ttl_seconds":60})");
  ASSERT_TRUE(req) << req.error().message();
  auto ev = toEvidence(req->evidence);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Kind, "b");
  // "AAE=" is base64 for the bytes 0 and 1, so a zero byte must not cut the blob short.
  EXPECT_EQ(ev[0].Blob, (base::Bytes{0, 1}));
  EXPECT_EQ(ev[1].Kind, "a");
  EXPECT_TRUE(ev[1].Blob.empty());
  // Encoding gives back the input text: the unset e2e_key and proposed are left out, while the
  // empty blob stays as "".
  EXPECT_EQ(*base::json::Encode(*req),
            R"({"node_id":"n1","nonce":"x","evidence":[{"kind":"b","blob":"AAE="},{"kind":"a","blob":""}],"ttl_seconds":60})");
}

// An appraiser that answers from a table by blob text and records what it was asked.
class FakeAppraiser : public Appraiser {
 public:
  FakeAppraiser(std::string kind, std::map<std::string, base::Result<Appraisal>> answers)
      : kind_(std::move(kind)), answers_(std::move(answers)) {}
  // The call is recorded before the lookup, so a blob missing from the table still shows up in
  // Calls(). The method is const, which is why the mutex and the list are mutable.
  base::Result<Appraisal> Appraise(std::stop_token, const Evidence& e, std::string_view binding,
                                   base::Time) const override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(base::AsString(e.Blob)), std::string(binding)});
    auto it = answers_.find(std::string(base::AsString(e.Blob)));
    if (it == answers_.end()) return base::Err("unexpected blob");
    return it->second;
  }
  std::string Kind() const override { return kind_; }
  // Returns a copy made under the lock, so the caller can read it while other calls are still
  // being recorded.
  std::vector<std::pair<std::string, std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string kind_;
  std::map<std::string, base::Result<Appraisal>> answers_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, std::string>> calls_;
};

const base::Time kNow = base::Time::FromUnix(1800000000, 5);  // a moment with nanoseconds

// Only the GPU field is set, which is what makes Attest count the answer for the GPU side. The
// default NotAfter is the zero time, meaning no limit of its own.
Appraisal GPU(std::vector<std::string> devices, std::string measurement = "", base::Time not_after = {}) {
  return Appraisal{.GPU = "nvidia-cc", .Devices = std::move(devices), .Measurement = std::move(measurement),
                   .NotAfter = not_after};
}
// The counterpart for the CPU side. Its measurement has no default because Attest refuses a CPU
// appraisal without one.
Appraisal CPU(std::vector<std::string> devices, std::string measurement, base::Time not_after = {}) {
  return Appraisal{.CPU = "sev-snp", .Devices = std::move(devices), .Measurement = std::move(measurement),
                   .NotAfter = not_after};
}

// A service with one GPU and one CPU fake. The fakes are shared with svc.Appraisers, so a test can
// still read their Calls() after Attest. MaxTTL stays at zero, so lifetimes are uncapped unless a
// test sets it.
struct Fixture {
  std::shared_ptr<FakeAppraiser> gpu, cpu;
  VerifierService svc;
  Fixture() {
    // The blob text is the key. "g-past" ends exactly at kNow, "g-nothing" names a device but
    // neither side, and "g-cpu" is a GPU item whose appraisal fills the CPU side.
    gpu = std::make_shared<FakeAppraiser>(
        "nvidia-gpu", std::map<std::string, base::Result<Appraisal>>{
                          {"g1", GPU({"nvgpu:b", "nvgpu:a"})},
                          {"g2", GPU({"nvgpu:z"})},
                          {"g-meas-m", GPU({"nvgpu:a"}, "m")},
                          {"g-meas-n", GPU({"nvgpu:a"}, "n")},
                          {"g-20m", GPU({"nvgpu:a"}, "", kNow + 20min)},
                          {"g-past", GPU({"nvgpu:a"}, "", kNow)},
                          {"g-none", GPU({})},
                          {"g-bad", base::Err("nvidia: bad evidence")},
                          {"g-nothing", Appraisal{.Devices = {"x"}}},
                          {"g-cpu", CPU({"snp:c2"}, "m2")},
                      });
    // "c1" is the ordinary answer with measurement "m"; "c2" differs in both device and
    // measurement, so a test can tell which of the two was used.
    cpu = std::make_shared<FakeAppraiser>(
        "sev-snp-report", std::map<std::string, base::Result<Appraisal>>{
                              {"c1", CPU({"snp:c1"}, "m")},
                              {"c2", CPU({"snp:c9"}, "m9")},
                              {"c-nomeas", CPU({"snp:c1"}, "")},
                              {"c-none", CPU({}, "m")},
                              {"c-10m", CPU({"snp:c1"}, "m", kNow + 10min)},
                              {"c-bad", base::Err("snp: report data does not match the nonce")},
                          });
    svc.ID = "v1";
    svc.Key = *pki::GenerateKey();
    // A second appraiser of a kind already served is never asked.
    auto shadow = std::make_shared<FakeAppraiser>("nvidia-gpu", std::map<std::string, base::Result<Appraisal>>{});
    // The CPU fake stands first, so GPU-first appraisal cannot come from the order of this list.
    // The shadow has an empty table and would refuse any blob if it were asked.
    svc.Appraisers = {cpu, gpu, shadow};
  }
};

std::vector<Evidence> Items(std::initializer_list<std::pair<const char*, const char*>> items) {
  std::vector<Evidence> out;
  for (auto [kind, blob] : items) out.push_back(Evidence{kind, base::ToBytes(blob)});
  return out;
}

// Runs the same pair of items in both request orders and expects identical bindings and claims.
TEST(AttestTest, GPUFirstWhateverTheOrderAndSignedClaims) {
  for (bool gpu_first : {true, false}) {
    Fixture f;
    auto items = gpu_first ? Items({{"nvidia-gpu", "g1"}, {"sev-snp-report", "c1"}})
                           : Items({{"sev-snp-report", "c1"}, {"nvidia-gpu", "g1"}});
    auto got = f.svc.Attest({}, "node-1", "n-123", "", items, kNow, 2h);
    ASSERT_TRUE(got) << got.error().message();
    auto calls_gpu = f.gpu->Calls();
    auto calls_cpu = f.cpu->Calls();
    ASSERT_EQ(calls_gpu.size(), 1u);
    ASSERT_EQ(calls_cpu.size(), 1u);
    EXPECT_EQ(calls_gpu[0].second, "n-123");  // the bare nonce
    // Only the GPU item enters the digest; the CPU item is bound to it and cannot be part of it.
    std::string digest = GPUDigest(Items({{"nvidia-gpu", "g1"}}));
    EXPECT_EQ(calls_cpu[0].second, "n-123:" + digest + ":");
    const auto& c = got->claims;
    EXPECT_EQ(c.node_id, "node-1");
    EXPECT_EQ(c.nonce, "n-123");
    EXPECT_EQ(c.measurement, "m");
    EXPECT_EQ(c.gpu, "nvidia-cc");
    EXPECT_EQ(c.cpu, "sev-snp");
    // The claims keep the appraisal order, GPU devices before CPU ones, with "b" still ahead of
    // "a".
    EXPECT_EQ(c.devices, (std::vector<std::string>{"nvgpu:b", "nvgpu:a", "snp:c1"}));
    EXPECT_EQ(c.data_class, "confidential");
    EXPECT_EQ(c.e2e_key, "");
    EXPECT_EQ(c.issued, kNow);
    // MaxTTL is zero and neither appraisal has an end, so the full two hours asked for remain.
    EXPECT_EQ(c.expires, kNow + 2h);
    EXPECT_EQ(got->sig.verifier, "v1");
    // Canonical() is rebuilt from the returned claims, so this also shows that nothing was changed
    // after signing.
    EXPECT_TRUE(pki::VerifyEd25519(pki::PublicHalf(f.svc.Key), c.Canonical(), got->sig.signature));
    auto text = base::json::Encode(c);
    ASSERT_TRUE(text);
    // Without an end-to-end key the field is absent from the JSON, not present as an empty string.
    EXPECT_EQ(text->find("e2e_key"), std::string::npos);
    // Only the signed form sorts the devices.
    EXPECT_NE(base::AsString(c.Canonical()).find(R"(["nvgpu:a","nvgpu:b","snp:c1"])"), std::string::npos);
  }
}

// The key changes three things at once: the data class, the e2e_key claim and the last part of the
// CPU binding.
TEST(AttestTest, EndToEndKeyMakesTheClaimsSecret) {
  Fixture f;
  const std::string key(64, 'e');
  auto got = f.svc.Attest({}, "node-1", "n", key, Items({{"sev-snp-report", "c1"}, {"nvidia-gpu", "g1"}}), kNow, 1h);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->claims.data_class, "secret");
  EXPECT_EQ(got->claims.e2e_key, key);
  EXPECT_EQ(f.cpu->Calls()[0].second, "n:" + GPUDigest(Items({{"nvidia-gpu", "g1"}})) + ":" + key);
}

// Every item is appraised, but only the last answer for each side reaches the claims.
TEST(AttestTest, LaterItemsReplaceTheirSide) {
  Fixture f;
  auto got = f.svc.Attest({}, "node-1", "n",
                          "", Items({{"nvidia-gpu", "g1"}, {"sev-snp-report", "c1"}, {"nvidia-gpu", "g2"},
                                     {"sev-snp-report", "c2"}}),
                          kNow, 1h);
  ASSERT_TRUE(got) << got.error().message();
  // The devices of g1 and c1 are gone: a later answer replaces the earlier one and the lists are
  // not merged.
  EXPECT_EQ(got->claims.devices, (std::vector<std::string>{"nvgpu:z", "snp:c9"}));
  EXPECT_EQ(got->claims.measurement, "m9");
  // Both GPU items are covered by one digest, in order, and each gets the bare nonce.
  auto gpu_calls = f.gpu->Calls();
  ASSERT_EQ(gpu_calls.size(), 2u);
  EXPECT_EQ(gpu_calls[0].second, "n");
  EXPECT_EQ(gpu_calls[1].second, "n");
  // The digest includes g1 although its appraisal was replaced, so leaving an item out of the
  // request would change the CPU binding.
  std::string digest = GPUDigest(Items({{"nvidia-gpu", "g1"}, {"nvidia-gpu", "g2"}}));
  for (const auto& call : f.cpu->Calls()) EXPECT_EQ(call.second, "n:" + digest + ":");
  // A GPU item's appraisal that says CPU counts for the CPU side.
  Fixture f2;
  // The appraisal order is g1, g-cpu, c1. The CPU side is first "m2" from g-cpu and then "m" from
  // c1, while g1 still holds the GPU side.
  auto cpu_from_gpu = f2.svc.Attest({}, "node-1", "n", "",
                                    Items({{"sev-snp-report", "c1"}, {"nvidia-gpu", "g1"}, {"nvidia-gpu", "g-cpu"}}),
                                    kNow, 1h);
  ASSERT_TRUE(cpu_from_gpu) << cpu_from_gpu.error().message();
  EXPECT_EQ(cpu_from_gpu->claims.measurement, "m");  // the CPU item comes after both GPU items
}

// The expiry is the earliest of the capped lifetime and the two NotAfter times. For "CPU end
// shortens", 2h is capped to 1h and then cut to the 10 minutes of c-10m.
TEST(AttestTest, ExpiryCaps) {
  struct Case {
    const char* name;
    base::Duration max_ttl;
    base::Duration ttl;
    const char* gpu;
    const char* cpu;
    base::Duration want;  // after kNow
  } cases[] = {
      {"MaxTTL caps the lifetime", 1h, 2h, "g1", "c1", 1h},
      {"lifetime below MaxTTL", 3h, 2h, "g1", "c1", 2h},
      {"MaxTTL zero: as asked", 0s, 5h, "g1", "c1", 5h},
      {"MaxTTL negative: as asked", -1s, 5h, "g1", "c1", 5h},
      {"GPU end shortens", 0s, 2h, "g-20m", "c1", 20min},
      {"CPU end shortens", 1h, 2h, "g1", "c-10m", 10min},
      {"earliest of both", 0s, 2h, "g-20m", "c-10m", 10min},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Set before Attest runs; the service counts as unchanging only once calls begin.
    f.svc.MaxTTL = c.max_ttl;
    auto got = f.svc.Attest({}, "node", "n", "", Items({{"nvidia-gpu", c.gpu}, {"sev-snp-report", c.cpu}}), kNow, c.ttl);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->claims.expires, kNow + c.want) << c.name;
  }
}

// Each case breaks one condition and compares the whole message, so it also pins which check
// answers first.
TEST(AttestTest, Refusals) {
  struct Case {
    const char* name;
    const char* node;
    const char* nonce;
    std::vector<Evidence> items;
    base::Duration ttl;
    std::string want;
  } cases[] = {
      {"no node", "", "n", Items({{"nvidia-gpu", "g1"}, {"sev-snp-report", "c1"}}), 1h, "node and nonce required"},
      {"no nonce", "node", "", Items({{"nvidia-gpu", "g1"}, {"sev-snp-report", "c1"}}), 1h, "node and nonce required"},
      {"unknown kind", "node", "n", Items({{"nvidia-gpu", "g1"}, {"tdx \"quote\"", "t"}}), 1h,
       R"(evidence kind "tdx \"quote\"" not supported)"},
      {"appraiser refuses", "node", "n", Items({{"nvidia-gpu", "g1"}, {"sev-snp-report", "c-bad"}}), 1h,
       "sev-snp-report: snp: report data does not match the nonce"},
      {"GPU refused before the CPU item", "node", "n", Items({{"sev-snp-report", "c1"}, {"nvidia-gpu", "g-bad"}}), 1h,
       "nvidia-gpu: nvidia: bad evidence"},
      {"vouches for nothing", "node", "n", Items({{"nvidia-gpu", "g-nothing"}, {"sev-snp-report", "c1"}}), 1h,
       "nvidia-gpu: appraisal vouches for nothing"},
      {"no CPU", "node", "n", Items({{"nvidia-gpu", "g1"}}), 1h, "need both GPU and CPU evidence"},
      {"no GPU", "node", "n", Items({{"sev-snp-report", "c1"}}), 1h, "need both GPU and CPU evidence"},
      {"nothing", "node", "n", {}, 1h, "need both GPU and CPU evidence"},
      {"CPU measurement empty", "node", "n", Items({{"nvidia-gpu", "g1"}, {"sev-snp-report", "c-nomeas"}}), 1h,
       "measurements missing or disagree"},
      {"GPU measurement differs", "node", "n", Items({{"nvidia-gpu", "g-meas-n"}, {"sev-snp-report", "c1"}}), 1h,
       "measurements missing or disagree"},
      {"end already reached", "node", "n", Items({{"nvidia-gpu", "g-past"}, {"sev-snp-report", "c1"}}), 1h,
       "evidence already expired"},
      {"zero lifetime", "node", "n", Items({{"nvidia-gpu", "g1"}, {"sev-snp-report", "c1"}}), 0s,
       "evidence already expired"},
      {"no devices", "node", "n", Items({{"nvidia-gpu", "g-none"}, {"sev-snp-report", "c-none"}}), 1h,
       "no hardware identifiers proved"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, with the default uncapped MaxTTL.
    Fixture f;
    auto got = f.svc.Attest({}, c.node, c.nonce, "", c.items, kNow, c.ttl);
    ASSERT_FALSE(got) << c.name;
    // An appraiser's own error arrives with the item's kind in front, as in "nvidia-gpu: nvidia:
    // bad evidence".
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // The first failing item ends the appraisal.
  Fixture f;
  ASSERT_FALSE(f.svc.Attest({}, "node", "n", "", Items({{"nvidia-gpu", "g-bad"}, {"sev-snp-report", "c1"}}), kNow, 1h));
  // The GPU item failed first, so the CPU appraiser was not called at all.
  EXPECT_TRUE(f.cpu->Calls().empty());
  // Equal measurements pass.
  EXPECT_TRUE(f.svc.Attest({}, "node", "n", "", Items({{"nvidia-gpu", "g-meas-m"}, {"sev-snp-report", "c1"}}), kNow, 1h));
}

// Forged evidence through the real appraisers: the GPU tokens carry the GPU nonce of the
// controller's nonce, and the CPU report carries the binding of that nonce, the digest
// of the exact GPU blob and the end-to-end key. Calls run concurrently on one service.
TEST(AttestTest, RealAppraisersBindGPUAndCPUEvidence) {
  // One fixed time serves both the forging and the appraisal, so validity periods do not depend on
  // the machine's clock.
  const base::Time now = base::Time::FromUnix(1893456000);
  const std::string nonce = "nonce-42";
  const std::string e2e_key(64, 'a');
  auto nvidia = std::make_shared<NVIDIAAppraiser>();
  // The forged tokens are accepted only because their signing key and issuer are registered here.
  nvidia->Keys["k1"] = attestforge::NVIDIAKey();
  nvidia->Issuers = {std::string(attestforge::kNVIDIAIssuer)};
  auto snp = std::make_shared<SNPAppraiser>();
  // Only the root goes into Roots; the intermediate travels inside the SNP evidence blob.
  snp->Roots = pki::CertPool::FromPEM(attestforge::SNP().ark_pem);
  auto tdx = std::make_shared<TDXAppraiser>();
  tdx->Roots = pki::CertPool::FromPEM(attestforge::TDX().root_pem);
  // The forged TDX blob is built from the quote alone, so the appraiser must accept a quote
  // without collateral.
  tdx->AllowNoCollateral = true;
  VerifierService svc;
  svc.ID = "v1";
  svc.Key = *pki::GenerateKey();
  svc.Appraisers = {snp, tdx, nvidia};

  // The GPU blob has to be made first: its digest goes into the report data of both CPU items. The
  // last argument asks for two GPUs.
  Evidence gpu{"nvidia-gpu", base::ToBytes(attestforge::ValidNVIDIA(GPUNonceFor(nonce), now, 2).Blob())};
  const auto report_data = ReportDataFor(BoundNonce(nonce, GPUDigest({gpu}), e2e_key));
  base::Bytes report = attestforge::ValidSNPReport(report_data).Build();
  // Signing comes after Build() because the signature covers the report bytes; a later change to
  // them would break it.
  attestforge::SignSNP(report, attestforge::SNP().vcek_key.get());
  Evidence snp_item{"sev-snp-report",
                    base::ToBytes(attestforge::SNPBlob(report, attestforge::SNP().vcek_pem, attestforge::SNP().ask_pem))};
  Evidence tdx_item{"tdx-quote", base::ToBytes(attestforge::TDXBlob(attestforge::ValidTDXQuote(report_data).Build()))};

  for (const Evidence& cpu : {snp_item, tdx_item}) {
    // The expected error when the binding does not match, with the kind prefix added by Attest and
    // the appraiser's own prefix after it.
    const std::string unbound = cpu.Kind + (cpu.Kind == "tdx-quote" ? ": tdx: " : ": snp: ") +
                                "report data does not match the nonce";
    // Sized before the threads start, so the addresses they hold stay valid and each thread writes
    // only its own slot.
    std::vector<base::Result<AttestResponse>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results)
      threads.emplace_back([&, out = &r] { *out = svc.Attest({}, "node-1", nonce, e2e_key, {cpu, gpu}, now, 1h); });
    // All threads must finish before the results are read, as nothing else synchronises the slots.
    for (auto& t : threads) t.join();
    for (const auto& got : results) {
      ASSERT_TRUE(got) << cpu.Kind << ": " << got.error().message();
      EXPECT_EQ(got->claims.gpu, "nvidia-cc");
      EXPECT_EQ(got->claims.cpu, cpu.Kind == "tdx-quote" ? "tdx" : "sev-snp");
      // Two GPUs and one CPU identifier.
      ASSERT_EQ(got->claims.devices->size(), 3u);
      EXPECT_EQ((*got->claims.devices)[0], "nvgpu:gpu-0");
      EXPECT_EQ(got->claims.data_class, "secret");
      // No NotAfter of the forged evidence falls within the hour, so the expiry is the lifetime
      // asked for.
      EXPECT_EQ(got->claims.expires, now + 1h);
      // Same input, same claims, whichever thread ran them.
      EXPECT_EQ(base::json::Encode(got->claims), base::json::Encode(results[0]->claims));
    }
    // Another end-to-end key, or GPU evidence other than the bound blob, breaks the binding.
    auto other_key = svc.Attest({}, "node-1", nonce, std::string(64, 'b'), {cpu, gpu}, now, 1h);
    ASSERT_FALSE(other_key);
    EXPECT_EQ(other_key.error().message(), unbound);
    // This GPU evidence is valid by itself and has the right nonce, so it passes its own
    // appraisal. Its blob differs, though, and the changed digest makes the CPU item fail.
    Evidence other_gpu{"nvidia-gpu", base::ToBytes(attestforge::ValidNVIDIA(GPUNonceFor(nonce), now, 1).Blob())};
    auto swapped = svc.Attest({}, "node-1", nonce, e2e_key, {cpu, other_gpu}, now, 1h);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message(), unbound);
  }
}

}  // namespace
}  // namespace verifier
