#include "dravok/controller/sched/place.h"

#include <algorithm>
#include <stdexcept>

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

// The node-level tests (territory, then the role gate, then the runtime), then
// emit(backend, gpu, speed) for each qualifying backend, unless skip(id) says the
// caller has no use for this node's backends.
template <class Skip, class Emit>
void visitNode(const std::string& id, const wire::Descriptor& d, const wire::CatalogModel& model, int64_t need_mib,
               int64_t kind_need_mib, Skip&& skip, Emit&& emit) {
  if (territoryExcluded(d.Country, model.ExcludedTerritories)) return;
  if (!roleAllowed(id, d, model)) return;
  if (!offersRuntime(d, model.Runtime)) return;
  if (skip(id)) return;
  for (const auto& b : d.Backends) {
    if (b.Status != "ok" || !b.Bench || b.Kind != model.Kind) continue;
    if (!model.Kind.empty()) {
      if (b.Devices.empty()) continue;
      if (kind_need_mib > 0 && !anyDeviceFree(b, kind_need_mib)) continue;
      if (!wire::hasFiles(model.Requires, b)) continue;
      emit(b, true, 0.0);
    } else if (!b.Devices.empty()) {
      // One device must hold the model: the memory of several is never added up.
      if (!anyDeviceFree(b, need_mib)) continue;
      emit(b, true, b.Bench->GenerateTokS);
    } else if (model.CPUOK) {
      emit(b, false, b.Bench->GenerateTokS);
    }
  }
}

// visitNode over the model's node set in ascending ID order: the listed IDs present in
// the map (each once), or every node. visit(id, descriptor, backend, gpu, speed).
template <class Skip, class Visit>
void visitCandidates(const NodeView& nodes, const wire::CatalogModel& model,
                     Skip&& skip, Visit&& visit) {
  const int64_t need_mib = mibOf(model.VRAMGiB);
  const int64_t kind_need_mib = mibOf(model.MinVRAMGiB);
  auto one = [&](const std::string& id, const wire::Descriptor& d) {
    visitNode(id, d, model, need_mib, kind_need_mib, skip,
              [&](const wire::BackendStatus& b, bool gpu, double tg) { visit(id, d, b, gpu, tg); });
  };
  if (!model.Nodes.empty()) {
    // IDs that are not in the map are not live.
    const std::set<std::string> listed(model.Nodes.begin(), model.Nodes.end());
    for (const auto& id : listed) {
      if (auto it = nodes.find(id); it != nodes.end()) one(it->first, it->second);
    }
    return;
  }
  for (const auto& [id, d] : nodes) one(id, d);
}

// Any "ok" backend with a device, benchmarked or not.
bool hasUsableGPU(const wire::Descriptor& d) {
  for (const auto& b : d.Backends) {
    if (b.Status == "ok" && !b.Devices.empty()) return true;
  }
  return false;
}

}  // namespace

NodeView::NodeView(const std::map<std::string, wire::Descriptor>& all) {
  items_.reserve(all.size());
  for (const auto& entry : all) items_.push_back(&entry);
}

NodeView::iterator NodeView::find(std::string_view id) const {
  auto at = std::lower_bound(items_.begin(), items_.end(), id,
                             [](const value_type* e, std::string_view want) { return e->first < want; });
  if (at == items_.end() || (*at)->first != id) return end();
  return iterator(at);
}

const wire::Descriptor& NodeView::at(std::string_view id) const {
  auto it = find(id);
  if (it == end()) throw std::out_of_range("NodeView::at: no such node");
  return it->second;
}

int64_t mibOf(double gib) {
  const double mib = gib * 1024;
  return mib > 0 ? static_cast<int64_t>(mib) : 0;
}

std::vector<candidate> candidates(const std::map<std::string, wire::Descriptor>& nodes,
                                  const wire::CatalogModel& model) {
  return candidates(NodeView(nodes), model);
}

std::vector<candidate> candidates(const NodeView& nodes, const wire::CatalogModel& model) {
  std::vector<candidate> out;
  visitCandidates(
      nodes, model, [](const std::string&) { return false; },
      [&](const std::string& id, const wire::Descriptor&, const wire::BackendStatus& b, bool gpu, double tg) {
        out.push_back(candidate{.node = id, .engine = b.Engine, .gpu = gpu, .tgTokS = tg});
      });
  return out;
}

Offers place(const std::map<std::string, wire::Descriptor>& nodes, const std::set<std::string>& busy,
             const wire::CatalogModel& model) {
  return place(NodeView(nodes), busy, model);
}

Offers place(const NodeView& nodes, const std::set<std::string>& busy, const wire::CatalogModel& model) {
  if (model.Replicas <= 0) return {};
  // The candidates of nodes that are not busy (busy nodes are never picked, so they
  // need no place in the order), by reference into the descriptors.
  struct ranked {
    const std::string* node;
    const std::string* engine;
    bool gpu;
    double tg;
    bool gpuless;  // embedding models only: the node has no usable GPU
  };
  std::vector<ranked> order;
  const bool embed = model.Embed;
  // Nodes are visited in ascending ID order, so one walk along the busy set answers
  // every lookup.
  auto busy_at = busy.begin();
  auto is_busy = [&](const std::string& id) {
    while (busy_at != busy.end() && *busy_at < id) ++busy_at;
    return busy_at != busy.end() && *busy_at == id;
  };
  visitCandidates(
      nodes, model, is_busy,
      [&](const std::string& id, const wire::Descriptor& d, const wire::BackendStatus& b, bool gpu, double tg) {
        order.push_back(ranked{&id, &b.Engine, gpu, tg, embed && !hasUsableGPU(d)});
      });
  std::stable_sort(order.begin(), order.end(), [embed](const ranked& a, const ranked& b) {
    if (embed && a.gpuless != b.gpuless) return a.gpuless;
    if (a.gpu != b.gpu) return a.gpu;
    if (a.tg != b.tg) return a.tg > b.tg;
    if (a.node != b.node && *a.node != *b.node) return *a.node < *b.node;
    return *a.engine < *b.engine;
  });

  Offers out;
  std::set<std::string_view> taken;
  const size_t want = static_cast<size_t>(model.Replicas);
  for (const auto& r : order) {
    if (out.size() >= want) break;
    // Each node once, with its best-ranked backend.
    if (!taken.insert(*r.node).second) continue;
    out.emplace_back(*r.node, wholeReplica(model, *r.engine, r.gpu));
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
