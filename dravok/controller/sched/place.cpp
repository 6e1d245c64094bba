#include "dravok/controller/sched/place.h"

#include <cmath>

namespace controller {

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

Offers defaultPlace(const std::map<std::string, wire::Descriptor>& live, const std::set<std::string>& busy,
                    const wire::CatalogModel& model) {
  const int64_t need_mib = static_cast<int64_t>(std::ceil(model.VRAMGiB * 1024));
  for (const auto& [id, d] : live) {
    if (busy.contains(id)) continue;
    for (const auto& b : d.Backends) {
      if (b.Status != "ok" || !b.Bench) continue;
      if (b.Devices.empty()) {
        if (model.CPUOK) return {{id, wholeReplica(model, b.Engine, false)}};
        continue;
      }
      int64_t free_mib = 0;
      for (const auto& dev : b.Devices) free_mib += dev.FreeMB;
      if (free_mib >= need_mib) return {{id, wholeReplica(model, b.Engine, true)}};
    }
  }
  return {};
}

}  // namespace controller
