// Pipelines of a fixed size: one head and split - 1 workers of one trust level.
#include <algorithm>

#include "base/log.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/sched/logtext.h"

namespace controller {

void Controller::storePlacedLocked(const Lock& held, const std::string& node, wire::Assignment a, base::Time now,
                                   std::set<std::string>& busy) {
  assertHeld(held);
  auto [slot, fresh] = placement.assigned.try_emplace(node);
  if (!fresh) countPlacedLocked(held, node, slot->second, -1);  // placed over an assignment
  countPlacedLocked(held, node, a, 1);
  slot->second = std::move(a);
  placement.assignedAt[node] = now;
  placement.instances.erase(node);
  busy.insert(node);
}

void Controller::placeSplitLocked(const Lock& held, const Live& live, std::set<std::string>& busy, base::Time now,
                                  const wire::CatalogModel& model) {
  assertHeld(held);
  if (!place || model.Split < 2) return;
  auto trustOf = [this](const std::string& id) -> const std::string& {
    static const std::string none;
    auto it = idents.trust.find(id);
    return it == idents.trust.end() ? none : it->second;
  };
  // Every member holds an equal share of the model; the share stays a fraction of a
  // GiB until the candidate filter turns it into MiB.
  wire::CatalogModel share = model;
  share.VRAMGiB = model.VRAMGiB / model.Split;
  const size_t want_workers = static_cast<size_t>(model.Split - 1);

  const int64_t each_mib = static_cast<int64_t>(model.VRAMGiB * 1024) / model.Split;

  for (int pipeline = 0; pipeline < model.Replicas; ++pipeline) {
    // What the pipelines placed so far take on their machines.
    if (pipeline > 0) excludeNoRoomLocked(held, live, busy, model);
    std::set<std::string> tried = busy;
    for (;;) {
      share.Replicas = 1;
      Offers head = place(live, tried, share);
      if (head.empty()) {
        base::log::Debug("split model waits for nodes", {{"model", model.Name}, {"need", model.Split}});
        return;
      }
      const std::string head_id = head.front().first;
      tried.insert(head_id);
      // Workers share the head's trust level.
      const std::string level = trustOf(head_id);
      std::set<std::string> worker_busy = busy;
      worker_busy.insert(head_id);
      for (const auto& [id, d] : live) {
        if (trustOf(id) != level) worker_busy.insert(id);
      }
      share.Replicas = model.Split - 1;
      Offers workers;
      // Members that share a machine share its room: a worker that would overfill it is
      // left out and the workers chosen again.
      for (;;) {
        workers = place(live, worker_busy, share);
        if (workers.size() < want_workers) break;
        std::vector<std::string> members{head_id};
        for (const auto& [id, a] : workers) members.push_back(id);
        const std::string misfit = firstWithoutRoomLocked(held, live, members, each_mib);
        if (misfit.empty()) break;
        if (misfit == head_id) {
          workers.clear();
          break;
        }
        worker_busy.insert(misfit);
      }
      if (workers.size() < want_workers) continue;  // the next best head may find its own
      std::sort(workers.begin(), workers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

      wire::Assignment head_a = std::move(head.front().second);
      head_a.Role = "head";
      std::vector<std::string> ids;
      for (const auto& [id, a] : workers) ids.push_back(id);
      head_a.Workers = ids;
      storePlacedLocked(held, head_id, std::move(head_a), now, busy);
      for (const auto& [id, offer] : workers) {
        wire::Assignment w;
        w.Model = model.Name;
        w.Engine = offer.Engine;
        w.GPU = offer.GPU;
        w.Role = "rpc";
        w.Head = head_id;
        w.RPCCache = !model.Encrypted;
        storePlacedLocked(held, id, std::move(w), now, busy);
      }
      base::log::Info("placed split",
                      {{"model", model.Name}, {"head", head_id}, {"workers", listText(ids)}, {"trust", level}});
      break;
    }
  }
}

}  // namespace controller
