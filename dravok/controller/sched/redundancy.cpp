// Availability targets from the redundancy profiles: a long-run availability figure
// per node, replicas added where they raise a model's predicted availability most,
// keep counts for the autoscaler, and the redundancy view.
#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"

namespace controller {

namespace {

// Sampling waits this long after each start, then samples at most once a minute; one
// sample never weighs more than an hour, against a memory of a week.
constexpr Duration kAvailWarmup = std::chrono::minutes(3);
constexpr Duration kAvailEvery = std::chrono::seconds(60);
constexpr Duration kAvailMaxStep = std::chrono::hours(1);
constexpr double kAvailMemorySec = 7 * 24 * 3600.0;
// Stands for a node that has no sample yet, and is the value its first sample moves away from.
constexpr double kUnknownAvail = 0.9;
// Most replicas one placement call adds.
constexpr int kMaxRedundantPlacements = 64;

// Placement, keep counts and the view's model list share this test, so a model with no target, a
// split of two or more, or a Kind set is left alone by them.
bool Eligible(const wire::CatalogModel& m) {
  return m.Target > 0 && m.Split < 2 && m.MaxSplit < 2 && m.Kind.empty();
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

double Controller::availOfLocked(const Lock& held, const std::string& node) const {
  assertHeld(held);
  auto it = scaler.avail.find(node);
  return it == scaler.avail.end() ? kUnknownAvail : it->second;
}

// A node found in neither map still gets a domain of its own. The views point into the maps'
// strings, which the held lock keeps in place.
std::string Controller::domainOfLocked(const Lock& held, const std::string& node) const {
  assertHeld(held);
  std::string_view owner, machine;
  if (auto o = books.owners.find(node); o != books.owners.end()) owner = o->second;
  if (auto d = idents.nodes.find(node); d != idents.nodes.end()) machine = d->second.Machine;
  return scaling::FailureDomain(owner, machine, node);
}

// Keeps a moving average per registered node: each sample pulls the figure towards 1 if the node
// is up, else towards 0. Without profiles not even the start time is set, so the warm-up begins
// with the first call that finds them.
void Controller::sampleAvailLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  if (!Redundancy) return;
  if (scaler.availStart.IsZero()) {
    scaler.availStart = now;
    scaler.availAt = now;
  }
  // availAt still holds the start time when the warm-up ends, so the first sample covers the whole
  // warm-up and not one minute.
  if (now - scaler.availStart < kAvailWarmup || now - scaler.availAt < kAvailEvery) return;
  const Duration dt = std::min<Duration>(now - scaler.availAt, kAvailMaxStep);
  scaler.availAt = now;
  // The weight follows the time elapsed, so uneven gaps between calls do not skew the average: 60
  // seconds weigh about 0.0001, and the one-hour cap holds a five-hour gap to 0.0059.
  const double weight = 1 - std::exp(-Seconds(dt) / kAvailMemorySec);
  for (const auto& [id, d] : idents.nodes) {
    auto s = placement.seen.find(id);
    const double up = s != placement.seen.end() && now - s->second <= LostAfter ? 1 : 0;
    const double a = availOfLocked(held, id);
    scaler.avail[id] = a + (up - a) * weight;
  }
}

double Controller::predictedLocked(const Lock& held, const std::vector<std::string>& hot, double site) const {
  assertHeld(held);
  std::vector<std::string> domains;
  domains.reserve(hot.size());
  for (const auto& id : hot) domains.push_back(domainOfLocked(held, id));
  std::vector<scaling::NodeAvail> table;
  table.reserve(hot.size());
  for (size_t i = 0; i < hot.size(); ++i) table.push_back({domains[i], availOfLocked(held, hot[i])});
  return scaling::PredictAvailability(table, site);
}

std::vector<std::string> Controller::hotLocked(const Lock& held, const Live& online, const wire::CatalogModel& model,
                                               base::Time now) const {
  std::vector<std::string> hot = replicasLocked(held, model.Name, now).nodes;
  std::erase_if(hot, [&](const std::string& id) { return !online.contains(id); });
  return hot;
}

std::optional<std::pair<std::string, wire::Assignment>> Controller::spreadLocked(const Lock& held,
                                                                                 const std::vector<std::string>& hot,
                                                                                 const Live& online,
                                                                                 const wire::CatalogModel& model,
                                                                                 base::Time now) const {
  assertHeld(held);
  if (!place) return std::nullopt;
  std::set<std::string> busy;
  // A taken set already built for the replan saves the walk over the assignments. It is copied
  // because the exclusions below hold for this model only.
  if (replanIdx_ && replanIdx_->taken_built) {
    busy = replanIdx_->taken;
  } else {
    for (const auto& [id, a] : placement.assigned) busy.insert(id);
  }
  addCoolingLocked(held, online, model.Name, now, busy);
  excludeUnclearedLocked(held, online, busy, model);
  excludeNoRoomLocked(held, online, busy, model);
  wire::CatalogModel one = model;
  one.Replicas = 1;

  // First the nodes of failure domains the model does not use yet.
  std::set<std::string> used;
  for (const auto& id : hot) used.insert(domainOfLocked(held, id));
  std::set<std::string> apart = busy;
  for (const auto& [id, d] : online) {
    if (used.contains(domainOfLocked(held, id))) apart.insert(id);
  }
  // The second try allows domains already in use: with a replica on a node of owner x, even a slow
  // node of owner y comes before x's next node.
  for (const auto* set : {&apart, &busy}) {
    Offers offers = place(online, *set, one);
    if (!offers.empty()) return std::move(offers.front());
  }
  return std::nullopt;
}

// Counts how many replicas, taken from the most available down, reach the target. With figures
// 0.99, 0.9 and 0.5 in separate domains and a site figure of 0.995, a target of 0.98 needs one
// (0.98505) and 0.999 needs all three, as two give 0.99844.
int Controller::keepLocked(const Lock& held, const std::vector<std::string>& hot, int max_hot,
                           const wire::CatalogModel& model) const {
  assertHeld(held);
  std::vector<std::string> order = hot;
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    return availOfLocked(held, a) > availOfLocked(held, b);
  });
  const int most = std::min(static_cast<int>(order.size()), max_hot);
  const double site = Redundancy ? Redundancy->SiteAvail : scaling::kDefaultSiteAvail;
  std::vector<std::string> prefix;
  for (int i = 0; i < most; ++i) {
    prefix.push_back(order[static_cast<size_t>(i)]);
    if (predictedLocked(held, prefix, site) >= model.Target) return i + 1;
  }
  // No prefix reached the target, so every replica under the cap is kept; an empty list gives 0
  // and a negative cap is raised to 0.
  return std::max(most, 0);
}

// Adds replicas one at a time, the best gain first, then renews the keep counts. Each round reads
// the placements afresh, so a replica stored in one round counts in the next round's predictions.
void Controller::placeRedundantLocked(const Lock& held, const Live& live, base::Time now) {
  assertHeld(held);
  if (!Redundancy || Redundancy->Scales.empty()) return;
  const Profiles& prof = *Redundancy;

  const scaling::ScaleEntry& entry = scaling::ChooseScale(prof, static_cast<int64_t>(live.size()));
  if (entry.Scale.Name != scaler.redScale) {
    base::log::Info("redundancy scale", {{"scale", entry.Scale.Name},
                                         {"online", live.size()},
                                         {"max_hot", entry.Use.MaxHot},
                                         {"big_first", entry.Use.BigFirst},
                                         {"from", scaler.redScale}});
    scaler.redScale = entry.Scale.Name;
  }
  scaler.redParams = entry.Use;
  const double site = prof.SiteAvail;

  std::set<std::string> sink;  // storePlacedLocked marks its node busy; nothing reads it here
  for (int round = 0; round < kMaxRedundantPlacements; ++round) {
    const wire::CatalogModel* best = nullptr;
    // Starting at 0 with a strict comparison means a replica that adds nothing is not placed, and
    // of equal gains the earlier catalog entry wins.
    double best_gain = 0;
    std::pair<std::string, wire::Assignment> best_pick;
    for (const auto& m : Catalog) {
      if (!Eligible(m)) continue;
      std::vector<std::string> hot = hotLocked(held, live, m, now);
      // A model with no online replica is skipped: this pass only adds replicas beside an online
      // one.
      if (hot.empty() || static_cast<int>(hot.size()) >= scaler.redParams.MaxHot) continue;
      const double before = predictedLocked(held, hot, site);
      if (before >= m.Target) continue;
      auto pick = spreadLocked(held, hot, live, m, now);
      if (!pick) continue;
      hot.push_back(pick->first);
      double gain = predictedLocked(held, hot, site) - before;
      // Gain per GiB favours small models: 0.0936 for an 8 GiB model becomes 0.0117 and loses to
      // the same gain at 1 GiB. A model without a memory figure keeps its raw gain.
      if (!scaler.redParams.BigFirst && m.VRAMGiB > 0) gain /= m.VRAMGiB;
      if (gain > best_gain) {
        best = &m;
        best_gain = gain;
        best_pick = std::move(*pick);
      }
    }
    if (!best) break;
    base::log::Info("placed", {{"model", best->Name},
                               {"node", best_pick.first},
                               {"engine", best_pick.second.Engine},
                               {"gpu", best_pick.second.GPU},
                               {"why", "redundancy"}});
    storePlacedLocked(held, best_pick.first, std::move(best_pick.second), now, sink);
  }

  // Counted after the placements, so replicas just added are included. An ineligible model has no
  // entry, which differs from a keep count of 0.
  for (const auto& m : Catalog) {
    if (Eligible(m)) {
      scaler.redKeep[m.Name] = keepLocked(held, hotLocked(held, live, m, now), scaler.redParams.MaxHot, m);
    } else {
      scaler.redKeep.erase(m.Name);
    }
  }
}

// Builds the whole answer under the lock and writes it after release, so the response does not
// hold up the controller's mutex.
void Controller::redundancyView(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  RedundancyView out;
  {
    Lock held(mu);
    const base::Time now = Now();
    Live online;
    for (const auto& entry : idents.nodes) {
      const std::string& id = entry.first;
      auto s = placement.seen.find(id);
      const bool up = s != placement.seen.end() && now - s->second <= LostAfter;
      if (up) online.push_back(entry);
      out.Nodes[id] = NodeAvailVw{.Avail = availOfLocked(held, id), .Domain = domainOfLocked(held, id), .Online = up};
    }
    out.Online = static_cast<int>(online.size());
    if (Redundancy) {
      out.On = true;
      out.Profiles = Redundancy->ID;
      out.SiteAvail = Redundancy->SiteAvail;
      // Scale, parameters and keep counts date from the last placement pass and are empty or 0
      // before it, while hot lists and predictions are worked out now.
      out.Scale = scaler.redScale;
      out.Params = scaler.redParams;
      for (const auto& m : Catalog) {
        if (!Eligible(m)) continue;
        RedundancyModel rm{.Model = m.Name, .Target = m.Target, .Floor = m.Replicas};
        rm.Hot = hotLocked(held, online, m, now);
        rm.Predicted = predictedLocked(held, rm.Hot, Redundancy->SiteAvail);
        if (auto k = scaler.redKeep.find(m.Name); k != scaler.redKeep.end()) rm.Keep = k->second;
        out.Models.push_back(std::move(rm));
      }
    }
  }
  writeJSONResp(w, out);
}

}  // namespace controller
