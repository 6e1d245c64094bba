// NVIDIA attestation tokens (the verifier): an input starting with "T" is one token whose
// claims are read; any other is an evidence blob appraised for nonce "n-1". Seeds are
// forged under the key in fuzz/data/ (tools/attest_seeds.cpp), so changes reach past the
// signature. An accepted blob vouches for the GPU TEE and no more devices than allowed.
#include <cmath>
#include <set>
#include <string>
#include <string_view>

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

// What a claim read from a token must be: numbers finite (an overflow is refused), object
// members named once (the last duplicate won), the plain form of a leaf its value, and
// equality telling a value from one changed in a single place.
void Visit(const verifier::JSONValue& v, int depth) {
  using K = verifier::JSONValue::Kind;
  const std::string plain = v.Plain();
  verifier::JSONValue changed = v;
  switch (v.kind) {
    case K::kNull:
      FUZZ_CHECK(plain == "<nil>");
      changed = verifier::JSONValue(false);
      break;
    case K::kBool:
      FUZZ_CHECK(plain == (v.boolean ? "true" : "false"));
      changed.boolean = !v.boolean;
      break;
    case K::kNumber:
      FUZZ_CHECK(std::isfinite(v.number));
      changed.number = std::nextafter(v.number, v.number < 0 ? 0.0 : -1.0);
      if (v.number == 0) changed.number = 1;
      break;
    case K::kString:
      FUZZ_CHECK(plain == v.string);
      changed.string.push_back('x');
      break;
    case K::kArray:
      FUZZ_CHECK(plain.starts_with('[') && plain.ends_with(']'));
      changed.items.emplace_back();
      break;
    case K::kObject: {
      std::set<std::string_view> names;
      for (const auto& [name, member] : v.members) FUZZ_CHECK(names.insert(name).second);
      changed.members.emplace_back(std::string("\x01") + std::to_string(names.size()), verifier::JSONValue());
      break;
    }
  }
  if (depth < 4) {
    const verifier::JSONValue copy = v;
    FUZZ_CHECK(copy == v);
    FUZZ_CHECK(!(changed == v));
  }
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
