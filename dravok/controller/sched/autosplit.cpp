// Pipelines the controller sizes itself: whole replicas where one node holds the model,
// else the smallest group of one trust level whose GPUs together hold it, one GPU per
// node, the layers split in proportion to each member's usable memory.
#include <algorithm>

#include "base/log.h"
#include "dravok/controller/core/clearance.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/sched/logtext.h"

namespace controller {

namespace {

// What the engine and the driver keep for themselves on each device.
constexpr int64_t kDeviceReserveMiB = 512;

}  // namespace

std::vector<gpuMember> Controller::gpuMembersLocked(const Lock& held, const Live& nodes,
                                                    const std::set<std::string>& busy, int64_t min_device_mib) const {
  assertHeld(held);
  std::vector<gpuMember> out;
  for (const auto& [id, d] : nodes) {
    if (busy.contains(id)) continue;
    const wire::BackendStatus* best_b = nullptr;
    const wire::Device* best_dev = nullptr;
    int64_t best_free = 0;
    for (const auto& b : d.Backends) {
      if (b.Status != "ok" || !b.Bench || b.Devices.empty() || !b.Kind.empty()) continue;
      for (const auto& dev : b.Devices) {
        if (dev.TotalMB < min_device_mib) continue;
        const int64_t usable = std::max<int64_t>(0, dev.FreeMB - kDeviceReserveMiB);
        const bool better = !best_dev || usable > best_free ||
                            (usable == best_free && b.Bench->GenerateTokS > best_b->Bench->GenerateTokS);
        if (better) {
          best_b = &b;
          best_dev = &dev;
          best_free = usable;
        }
      }
    }
    if (!best_dev || best_free == 0) continue;
    out.push_back(gpuMember{.node = id, .engine = best_b->Engine, .device = best_dev->ID, .freeMB = best_free,
                            .tgTokS = best_b->Bench->GenerateTokS});
  }
  return out;
}

std::vector<gpuMember> Controller::autoGroupLocked(const Lock& held, const Live& nodes,
                                                   const std::set<std::string>& busy,
                                                   const wire::CatalogModel& model) const {
  assertHeld(held);
  std::vector<gpuMember> members = gpuMembersLocked(held, nodes, busy, static_cast<int64_t>(model.MinDeviceGiB) * 1024);
  const std::set<std::string> listed(model.Nodes.begin(), model.Nodes.end());
  std::map<std::string, std::vector<gpuMember>> levels;  // trust level -> members, levels in text order
  for (auto& m : members) {
    if (!listed.empty() && !listed.contains(m.node)) continue;
    // Every member of a group is held to the model's territory exclusions, as a
    // whole replica is.
    if (territoryExcluded(nodes.at(m.node).Country, model.ExcludedTerritories)) continue;
    auto t = idents.trust.find(m.node);
    levels[t == idents.trust.end() ? std::string() : t->second].push_back(std::move(m));
  }

  const int64_t need = mibOf(model.VRAMGiB);
  const size_t most = model.MaxSplit > 0 ? static_cast<size_t>(model.MaxSplit) : 0;
  std::vector<gpuMember> best;
  int64_t best_sum = 0;
  for (auto& [level, list] : levels) {
    std::stable_sort(list.begin(), list.end(), [](const gpuMember& a, const gpuMember& b) {
      if (a.freeMB != b.freeMB) return a.freeMB > b.freeMB;
      if (a.tgTokS != b.tgTokS) return a.tgTokS > b.tgTokS;
      return a.node < b.node;
    });
    std::vector<gpuMember> group;
    int64_t sum = 0;
    for (const auto& m : list) {
      if (sum >= need || group.size() >= most) break;
      group.push_back(m);
      sum += m.freeMB;
    }
    if (sum < need || group.empty()) continue;
    bool better = best.empty() || group.size() < best.size();
    if (!better && group.size() == best.size()) {
      better = sum > best_sum || (sum == best_sum && group.front().tgTokS > best.front().tgTokS);
    }
    if (better) {
      best = std::move(group);
      best_sum = sum;
    }
  }
  return best;
}

void Controller::placeAutoLocked(const Lock& held, const Live& live, std::set<std::string>& busy, base::Time now,
                                 const wire::CatalogModel& model) {
  assertHeld(held);
  if (!place || model.Replicas <= 0) return;
  int missing = model.Replicas;
  const int64_t whole_mib = static_cast<int64_t>(model.VRAMGiB * 1024);
  // Whole replicas chosen one at a time: replicas on one machine share its room.
  wire::CatalogModel one = model;
  one.Replicas = 1;
  std::set<std::string> skip = busy;
  std::vector<std::string> chosen;
  Offers wholes;
  while (static_cast<int>(wholes.size()) < missing) {
    Offers offers = place(live, skip, one);
    if (offers.empty()) break;
    auto& [id, a] = offers.front();
    skip.insert(id);
    chosen.push_back(id);
    if (!firstWithoutRoomLocked(held, live, chosen, whole_mib).empty()) {
      chosen.pop_back();
      continue;
    }
    wholes.emplace_back(id, std::move(a));
  }
  for (auto& [id, a] : wholes) {
    base::log::Info("placed", {{"model", a.Model}, {"node", id}, {"engine", a.Engine}, {"gpu", a.GPU}});
    storePlacedLocked(held, id, std::move(a), now, busy);
    --missing;
  }

  // A group of one is a node that holds the model alone but that whole placement
  // refused. A group needs two or more members: such nodes are left out and the group
  // chosen again. Leaving them out one at a time ends with every node left out whose
  // best GPU alone holds the model, so they are all left out at once.
  std::set<std::string> refused;
  const int64_t need = mibOf(model.VRAMGiB);
  for (; missing > 0; --missing) {
    std::vector<gpuMember> group;
    if (refused.empty()) {
      group = autoGroupLocked(held, live, busy, model);
      if (group.size() == 1) {
        for (const auto& m : gpuMembersLocked(held, live, busy, static_cast<int64_t>(model.MinDeviceGiB) * 1024)) {
          if (m.freeMB >= need) refused.insert(m.node);
        }
      }
    }
    std::set<std::string> without = busy;
    if (!refused.empty()) {
      without.insert(refused.begin(), refused.end());
      group = autoGroupLocked(held, live, without, model);
    }
    // Members that share a machine share its room: one that would overfill it is left
    // out and the group chosen again.
    while (group.size() >= 2) {
      std::vector<std::string> ids;
      for (const auto& m : group) ids.push_back(m.node);
      const std::string misfit =
          firstWithoutRoomLocked(held, live, ids, whole_mib / static_cast<int64_t>(group.size()));
      if (misfit.empty()) break;
      without.insert(misfit);
      group = autoGroupLocked(held, live, without, model);
    }
    if (group.size() < 2) {
      base::log::Debug("model fits no group of nodes",
                       {{"model", model.Name}, {"vram_gib", model.VRAMGiB}, {"max_split", model.MaxSplit}});
      return;
    }
    const gpuMember head = group.front();
    std::vector<gpuMember> workers(group.begin() + 1, group.end());
    std::sort(workers.begin(), workers.end(), [](const gpuMember& a, const gpuMember& b) { return a.node < b.node; });

    wire::Assignment h;
    h.Model = model.Name;
    h.File = model.File;
    h.URL = model.URL;
    h.Engine = head.engine;
    h.GPU = true;
    h.Role = "head";
    h.Device = head.device;
    h.TensorSplit.push_back(head.freeMB);
    h.Ctx = model.Ctx;
    h.Parallel = model.Parallel;
    std::map<std::string, int64_t> usable{{head.node, head.freeMB}};
    for (const auto& w : workers) {
      h.Workers.push_back(w.node);
      h.TensorSplit.push_back(w.freeMB);
      usable[w.node] = w.freeMB;
    }
    const std::vector<std::string> ids = h.Workers;
    storePlacedLocked(held, head.node, std::move(h), now, busy);
    for (const auto& w : workers) {
      wire::Assignment a;
      a.Model = model.Name;
      a.Engine = w.engine;
      a.GPU = true;
      a.Role = "rpc";
      a.Head = head.node;
      a.Device = w.device;
      a.RPCCache = !model.Encrypted;
      storePlacedLocked(held, w.node, std::move(a), now, busy);
    }
    auto t = idents.trust.find(head.node);
    base::log::Info("placed auto split", {{"model", model.Name},
                                          {"head", head.node},
                                          {"workers", listText(ids)},
                                          {"trust", t == idents.trust.end() ? std::string() : t->second},
                                          {"usable_mib", mapText(usable)}});
  }
}

}  // namespace controller
