#include "dravok/controller/sched/place.h"

#include <algorithm>

#include "dravok/controller/core/clearance.h"

namespace controller {

namespace {

bool builtinRuntime(const std::string& runtime) {
  return runtime.empty() || runtime == "llama.cpp" || runtime == "sd.cpp" || runtime == "comfyui";
}

bool offersRuntime(const wire::Descriptor& d, const std::string& runtime) {
  if (builtinRuntime(runtime)) return true;
  for (const auto& e : d.Engines) {
    if (e.ID == runtime) return true;
  }
  return false;
}

bool anyDeviceFree(const wire::BackendStatus& b, int64_t need_mib) {
  for (const auto& dev : b.Devices) {
    if (dev.FreeMB >= need_mib) return true;
  }
  return false;
}

// The node-level tests (territory, then the role gate, then the runtime) and one
// candidate per qualifying backend.
void addCandidates(const std::string& id, const wire::Descriptor& d, const wire::CatalogModel& model,
                   int64_t need_mib, int64_t kind_need_mib, std::vector<candidate>& out) {
  if (territoryExcluded(d.Country, model.ExcludedTerritories)) return;
  if (!roleAllowed(id, d, model)) return;
  if (!offersRuntime(d, model.Runtime)) return;
  for (const auto& b : d.Backends) {
    if (b.Status != "ok" || !b.Bench || b.Kind != model.Kind) continue;
    if (!model.Kind.empty()) {
      if (b.Devices.empty()) continue;
      if (kind_need_mib > 0 && !anyDeviceFree(b, kind_need_mib)) continue;
      if (!wire::hasFiles(model.Requires, b)) continue;
      out.push_back(candidate{.node = id, .engine = b.Engine, .gpu = true, .tgTokS = 0});
    } else if (!b.Devices.empty()) {
      // One device must hold the model: the memory of several is never added up.
      if (!anyDeviceFree(b, need_mib)) continue;
      out.push_back(candidate{.node = id, .engine = b.Engine, .gpu = true, .tgTokS = b.Bench->GenerateTokS});
    } else if (model.CPUOK) {
      out.push_back(candidate{.node = id, .engine = b.Engine, .gpu = false, .tgTokS = b.Bench->GenerateTokS});
    }
  }
}

// Any "ok" backend with a device, benchmarked or not.
bool hasUsableGPU(const wire::Descriptor& d) {
  for (const auto& b : d.Backends) {
    if (b.Status == "ok" && !b.Devices.empty()) return true;
  }
  return false;
}

}  // namespace

int64_t mibOf(double gib) {
  const double mib = gib * 1024;
  return mib > 0 ? static_cast<int64_t>(mib) : 0;
}

std::vector<candidate> candidates(const std::map<std::string, wire::Descriptor>& nodes,
                                  const wire::CatalogModel& model) {
  const int64_t need_mib = mibOf(model.VRAMGiB);
  const int64_t kind_need_mib = mibOf(model.MinVRAMGiB);
  std::vector<candidate> out;
  if (!model.Nodes.empty()) {
    // Each listed node once; IDs that are not in the map are not live.
    const std::set<std::string> listed(model.Nodes.begin(), model.Nodes.end());
    for (const auto& id : listed) {
      if (auto it = nodes.find(id); it != nodes.end()) addCandidates(id, it->second, model, need_mib, kind_need_mib, out);
    }
    return out;
  }
  for (const auto& [id, d] : nodes) addCandidates(id, d, model, need_mib, kind_need_mib, out);
  return out;
}

Offers place(const std::map<std::string, wire::Descriptor>& nodes, const std::set<std::string>& busy,
             const wire::CatalogModel& model) {
  if (model.Replicas <= 0) return {};
  struct ranked {
    candidate c;
    bool gpuless = false;  // embedding models only: the node has no usable GPU
  };
  std::vector<ranked> order;
  {
    std::vector<candidate> all = candidates(nodes, model);
    order.reserve(all.size());
    // Busy nodes are never picked, so they need no place in the order.
    for (auto& c : all) {
      if (busy.contains(c.node)) continue;
      order.push_back(ranked{.c = std::move(c)});
    }
  }
  if (model.Embed) {
    for (auto& r : order) r.gpuless = !hasUsableGPU(nodes.at(r.c.node));
  }
  const bool embed = model.Embed;
  std::stable_sort(order.begin(), order.end(), [embed](const ranked& a, const ranked& b) {
    if (embed && a.gpuless != b.gpuless) return a.gpuless;
    if (a.c.gpu != b.c.gpu) return a.c.gpu;
    if (a.c.tgTokS != b.c.tgTokS) return a.c.tgTokS > b.c.tgTokS;
    if (a.c.node != b.c.node) return a.c.node < b.c.node;
    return a.c.engine < b.c.engine;
  });

  Offers out;
  std::set<std::string_view> taken;
  for (const auto& r : order) {
    if (out.size() >= static_cast<size_t>(model.Replicas)) break;
    if (!taken.insert(r.c.node).second) continue;
    out.emplace_back(r.c.node, wholeReplica(model, r.c.engine, r.c.gpu));
  }
  return out;
}

wire::Assignment wholeReplica(const wire::CatalogModel& model, const std::string& engine, bool gpu) {
  wire::Assignment a;
  a.Model = model.Name;
  a.File = model.File;
  a.URL = model.URL;
  a.Engine = engine;
  a.GPU = gpu;
  a.Kind = model.Kind;
  a.Runtime = model.Runtime;
  a.Workflow = model.Workflow;
  a.Aux = model.Aux;
  a.SD = model.SD;
  a.Ctx = model.Ctx;
  a.Parallel = model.Parallel;
  a.Video = model.Video;
  a.Embed = model.Embed;
  a.Pooling = model.Pooling;
  a.Bundle = model.Bundle;
  return a;
}

}  // namespace controller
