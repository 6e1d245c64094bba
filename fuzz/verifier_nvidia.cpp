// NVIDIA attestation tokens (the verifier): an input starting with "T" is one token whose
// claims are read; any other is an evidence blob appraised for nonce "n-1". Seeds are
// forged under the key in fuzz/data/ (tools/attest_seeds.cpp), so changes reach past the
// signature. An accepted blob vouches for the GPU TEE and no more devices than allowed.
#include "dravok/verifier/appraiser.h"
#include "dravok/verifier/nvidia.h"
#include "fuzz/verifier_common.h"

namespace {

const base::Time kNow = base::Time::FromUnix(1893456000);  // 2030-01-01, when the seeds are valid

const verifier::NVIDIAAppraiser& Appraiser() {
  static const verifier::NVIDIAAppraiser a = [] {
    verifier::NVIDIAAppraiser a;
    auto key = verifier::ParseSPKI(fuzz::FirstBlock(fuzz::Data("nvidia-key.pem")));
    FUZZ_CHECK(key.has_value());
    a.Keys["k1"] = *key;
    a.Issuers = {"https://nras.test/attest"};
    a.Reference = "ref-fuzz";
    return a;
  }();
  return a;
}

void Visit(const verifier::JSONValue& v, int depth) {
  (void)v.Plain();
  FUZZ_CHECK(v == v);
  if (depth > 64) return;
  for (const auto& item : v.items) Visit(item, depth + 1);
  for (const auto& [name, member] : v.members) Visit(member, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  const auto& a = Appraiser();
  if (text.starts_with('T')) {
    auto claims = a.claims(text.substr(1), kNow);
    if (claims) {
      for (const auto& [name, value] : *claims) Visit(value, 0);
    }
    return 0;
  }
  verifier::Evidence item{std::string(verifier::kKindNVIDIA), base::Bytes(data, data + size)};
  auto got = a.Appraise({}, item, "n-1", kNow);
  if (got) {
    FUZZ_CHECK(got->GPU == "nvidia-cc");
    FUZZ_CHECK(!got->Devices.empty());
    FUZZ_CHECK(static_cast<int>(got->Devices.size()) <= a.maxDevices());
    FUZZ_CHECK(got->Reference == "ref-fuzz");
  } else {
    FUZZ_CHECK(!got.error().message().empty());
  }
  return 0;
}
