// The housekeeping step and rebalancing.
#include <algorithm>
#include <thread>
#include <vector>

#include "base/log.h"
#include "dravok/controller/core/controller.h"

namespace controller {

namespace {

// The speed of the node's backend for an engine: the first backend of that engine
// with a benchmark; a GPU one when it lists devices. None: not GPU, speed 0.
struct Speed {
  bool gpu = false;
  double tg = 0;
};

Speed SpeedOf(const wire::Descriptor* d, const std::string& engine) {
  if (!d) return {};
  for (const auto& b : d->Backends) {
    if (b.Engine == engine && b.Bench) return Speed{!b.Devices.empty(), b.Bench->GenerateTokS};
  }
  return {};
}

}  // namespace

void Controller::Reap() {
  Lock held(mu);
  // Between its steps the step lets mu go, so that requests waiting for it (the nodes'
  // assignment fetches above all) are not held up by the whole step. Each step reads the
  // state as it finds it then, as it does after each save, which lets mu go too.
  auto let_others_in = [&held] {
    held.unlock();
    std::this_thread::yield();
    held.lock();
  };
  const base::Time now = Now();
  logSilentLocked(held, now);
  sampleAvailLocked(held, now);
  pruneReconLocked(held, now);
  pruneNodeDaysLocked(held, now);
  const bool lapsed = lapseAttestationsLocked(held, now);

  bool changed = releaseEarningsLocked(held, now);
  if (!changed) changed = releaseDepositsLocked(held, now);
  // Assignments under a file the catalog no longer names (a catalog edited by hand, or
  // written just before a kill) go; and a save that failed is tried again.
  const bool stale = releaseStaleFilesLocked(held);
  if (changed || lapsed || stale || saveOwed) saveLogged(held);
  let_others_in();

  // Releasing one node replans and may free or fill others (its pipeline), so walk a
  // snapshot and look at each node again as it is now.
  std::vector<std::pair<std::string, std::string>> snapshot;  // node, model
  snapshot.reserve(placement.assigned.size());
  for (const auto& [id, a] : placement.assigned) snapshot.emplace_back(id, a.Model);
  for (const auto& [id, model] : snapshot) {
    auto a = placement.assigned.find(id);
    if (a == placement.assigned.end() || a->second.Model != model) continue;
    auto inst = placement.instances.find(id);
    if (inst != placement.instances.end()) {
      auto s = placement.seen.find(id);
      const bool silent = s == placement.seen.end() || now - s->second > LostAfter;
      if (now - inst->second.seen > LostAfter && silent) releaseLocked(held, id, "node lost");
    } else if (auto at = placement.assignedAt.find(id); at != placement.assignedAt.end() && now - at->second > StartupGrace) {
      releaseLocked(held, id, "engine never came up");
    }
  }
  let_others_in();

  releaseRefusedHoldersLocked(held);
  let_others_in();
  if (autoscaleLocked(held, now)) saveLogged(held);
  replanLocked(held);
  let_others_in();
  if (MinGain > 0) rebalanceLocked(held, liveLocked(held));
}

void Controller::rebalanceLocked(const Lock& held, const Live& live) {
  assertHeld(held);
  const base::Time now = Now();

  // Finish or abandon the moves in flight. The old replica goes only while both nodes
  // still hold the model that was moving; a pair whose old node has been released or
  // given another model meanwhile is only dropped.
  const std::vector<std::pair<std::string, std::string>> moves(placement.migrating.begin(), placement.migrating.end());
  for (const auto& [to, from] : moves) {
    auto na = placement.assigned.find(to);
    if (na == placement.assigned.end()) {
      base::log::Warn("rebalance abandoned: new node did not come up", {{"target", to}});
      placement.migrating.erase(to);
      continue;
    }
    auto inst = placement.instances.find(to);
    if (inst == placement.instances.end() || now - inst->second.seen > Liveness) continue;
    placement.migrating.erase(to);
    auto oa = placement.assigned.find(from);
    if (oa == placement.assigned.end() || oa->second.Model != na->second.Model) continue;
    base::log::Info("rebalance complete; old replica released",
                    {{"model", na->second.Model}, {"from", from}, {"to", to}});
    placement.assigned.erase(oa);
    placement.assignedAt.erase(from);
    placement.instances.erase(from);
  }

  std::set<std::string> busy;
  for (const auto& [id, a] : placement.assigned) busy.insert(id);
  std::set<std::string> in_flight;
  for (const auto& [to, from] : placement.migrating) {
    in_flight.insert(to);
    in_flight.insert(from);
  }

  // The fastest benchmarked GPU and CPU backends among the live nodes bound what any
  // offer can reach: a replica that no live node could beat by the gain is left alone
  // without asking for offers (the common case in a settled fleet).
  bool any_gpu = false;
  double gpu_max = 0, cpu_max = 0;  // a node without a benchmarked backend counts as CPU at 0
  for (const auto& [n, d] : live) {
    for (const auto& b : d.Backends) {
      if (!b.Bench) continue;
      if (b.Devices.empty()) {
        cpu_max = std::max(cpu_max, b.Bench->GenerateTokS);
      } else {
        any_gpu = true;
        gpu_max = std::max(gpu_max, b.Bench->GenerateTokS);
      }
    }
  }
  auto could_gain = [&](const Speed& cur) {
    if (cur.gpu) return any_gpu && cur.tg > 0 && gpu_max >= MinGain * cur.tg;
    return any_gpu || (cur.tg > 0 && cpu_max >= MinGain * cur.tg);
  };

  // Each move changes `assigned`: walk a snapshot and look at each node again.
  std::vector<std::pair<std::string, std::string>> snapshot;  // node, model
  snapshot.reserve(placement.assigned.size());
  for (const auto& [id, a] : placement.assigned) snapshot.emplace_back(id, a.Model);
  for (const auto& [id, model] : snapshot) {
    auto at = placement.assigned.find(id);
    if (at == placement.assigned.end() || at->second.Model != model) continue;
    const wire::Assignment& a = at->second;
    if (!a.Role.empty() || in_flight.contains(id) || scaler.draining.contains(id)) continue;
    auto inst = placement.instances.find(id);
    if (inst == placement.instances.end() || now - inst->second.seen > Liveness) continue;
    const wire::Descriptor* cur_d = nullptr;
    if (auto it = idents.nodes.find(id); it != idents.nodes.end()) cur_d = &it->second;
    const Speed cur = SpeedOf(cur_d, a.Engine);
    if (!could_gain(cur)) continue;
    const wire::CatalogModel* entry = nullptr;
    for (const auto& m : Catalog) {
      if (m.Name == model) entry = &m;
    }
    if (!entry) continue;
    wire::CatalogModel one = *entry;
    one.Replicas = 1;

    std::set<std::string> trial = busy;
    excludeUnclearedLocked(held, live, trial, one);
    excludeNoRoomLocked(held, live, trial, one);
    addCoolingLocked(held, live, model, now, trial);

    Offers offers = place ? place(live, trial, one) : Offers{};
    for (auto& [to, offer] : offers) {
      const wire::Descriptor* to_d = nullptr;
      if (auto it = live.find(to); it != live.end()) to_d = &it->second;
      const Speed next = SpeedOf(to_d, offer.Engine);
      const bool better = cur.gpu == next.gpu ? cur.tg > 0 && next.tg >= MinGain * cur.tg : next.gpu;
      if (!better) continue;
      base::log::Info("rebalancing: starting replica on a better node", {{"model", model},
                                                                          {"from", id},
                                                                          {"to", to},
                                                                          {"from_tg", cur.tg},
                                                                          {"to_tg", next.tg},
                                                                          {"to_gpu", next.gpu}});
      placement.assigned[to] = std::move(offer);
      placement.assignedAt[to] = now;
      placement.instances.erase(to);
      placement.migrating[to] = id;
      busy.insert(to);
      in_flight.insert(to);
      in_flight.insert(id);
    }
  }
  saveLogged(held);
}

}  // namespace controller
