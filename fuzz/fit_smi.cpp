// nvidia-smi output (`fit`): the CSV query under every field list, and the topology
// matrix, whose islands cover each GPU once.
#include <set>

#include "fit/smi.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  for (const auto& fields : fit::SMIFieldSets()) {
    for (const auto& card : fit::ParseNvidiaSMI(text, fields)) {
      FUZZ_CHECK(card.Vendor == "nvidia");
      FUZZ_CHECK(!card.Name.empty());
      (void)card.CCNum();
    }
  }

  auto [topo, st] = fit::ParseTopo(text);
  FUZZ_CHECK(topo.Links.size() <= text.size());
  for (fit::Link min : {fit::Link::None, fit::Link::SYS, fit::Link::PHB, fit::Link::NVLink}) {
    std::set<int> seen;
    for (const auto& island : topo.Islands(min)) {
      FUZZ_CHECK(!island.GPUs.empty());
      for (int g : island.GPUs) {
        FUZZ_CHECK(g >= 0 && g < topo.N);
        FUZZ_CHECK(seen.insert(g).second);
      }
    }
  }
  return 0;
}
