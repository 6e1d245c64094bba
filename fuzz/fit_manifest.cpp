// Hardware-fit manifests (`fit`): a manifest that parses encodes to one that parses to
// the same bytes, and classifying cards under it answers for every class.
#include "base/json.h"
#include "fit/manifest.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = fit::ParseManifest(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  auto once = base::json::Encode(*m);
  FUZZ_CHECK(once.has_value());
  auto back = fit::ParseManifest(*once);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(base::json::Encode(*back) == once);

  const fit::HWFacts cards[] = {
      {},
      {.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 4090", .CC = "8.9", .Driver = 550, .TotalB = 24LL << 30},
      {.Name = "AMD Radeon RX 7900 XTX", .GFX = "gfx1100", .TotalB = 24LL << 30},
      {.Vendor = "apple", .Name = "Apple M2", .Unified = true, .TotalB = 16LL << 30},
  };
  for (const auto& facts : cards) {
    fit::Class cls = m->Classify(facts);
    (void)m->UsableBuilds("linux", cls, facts);
    (void)m->RoleSet("own", cls, facts);
    (void)fit::FormOf(facts);
  }
  for (const auto& cls : m->Classes) {
    (void)m->UsableBuilds("windows", cls, cards[1]);
    (void)m->RoleSet("public", cls, cards[1]);
  }
  return 0;
}
