// Engine specs (`fit`): every spec of a document that parses passes the rules, keeps its
// ID as its key, and encodes to a spec that decodes and passes again.
#include "base/json.h"
#include "fit/engine_spec.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto specs = fit::ParseEngineSpecs(std::span<const uint8_t>(data, size));
  if (!specs) return 0;
  for (const auto& [id, spec] : *specs) {
    FUZZ_CHECK(id == spec.ID);
    FUZZ_CHECK(fit::Check(spec).has_value());
    auto once = base::json::Encode(spec);
    FUZZ_CHECK(once.has_value());
    auto back = base::json::Decode<fit::EngineSpec>(*once);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(fit::Check(*back).has_value());
    FUZZ_CHECK(base::json::Encode(*back) == once);
  }
  return 0;
}
