/*
 * Turns hardware readings into text. probeHardware detects the GPUs, picks an engine from that
 * same list, measures current use and hands all three to probeText, which only formats what it is
 * given. The machine profile takes a separate path through the cache in HardwareLocal and comes
 * out as JSON.
 */
#include "client/share/probe.h"

#include <cstdio>

#include "base/json.h"
#include "base/strings.h"

namespace velmor {

namespace {

std::string roleText(const RoleView& r) {
  return base::StrCat("{role:", r.role, " state:", r.state, " allowed:", r.allowed, " reason:", r.reason, "}");
}

std::string gpuText(const GPU& g) {
  std::string roles = "[";
  for (size_t i = 0; i < g.roles.size(); ++i) {
    if (i > 0) roles += " ";
    roles += roleText(g.roles[i]);
  }
  roles += "]";
  return base::StrCat("{name:", g.name, " vendor:", g.vendor, " vram_gib:", base::GoFormatFloat(g.vram_gib),
                      " cc:", g.cc, " driver:", g.driver, " class:", g.gpu_class, " roles:", roles, "}");
}

}  // namespace

std::string probeText(const std::vector<GPU>& gpus, const std::string& engine, const GPUUse& use) {
  std::string list = "[";
  for (size_t i = 0; i < gpus.size(); ++i) {
    if (i > 0) list += " ";
    list += gpuText(gpus[i]);
  }
  list += "]";
  char pct[64];
  // Rounds to a whole percent, so 12.6 prints as 13. snprintf cuts the text at the buffer's size
  // instead of writing past it.
  std::snprintf(pct, sizeof pct, "%.0f", use.Pct);
  return base::StrCat("gpus: ", list, "\nengine: ", base::GoQuote(engine), "\ngpu use by other programs: ", pct,
                      "% (known: ", use.Known, ", per program: ", use.Attributed, ", busiest: ", base::GoQuote(use.Who),
                      ")\n");
}

std::string probeHardware() {
  std::vector<GPU> gpus = detectGPUs();
  std::string engine = engineFor(gpus);
  return probeText(gpus, engine, readGPUUse(0));
}

std::string HardwareLocal::MachineProfileJSON() {
  auto json = base::json::Encode(machine_.get());
  // A failed encoding gives an empty JSON object, so callers still receive parsable text.
  return json ? *json : "{}";
}

}  // namespace velmor
