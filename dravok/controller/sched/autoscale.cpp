// Autoscaling on the demand that gateways report: the demand route, the load and
// replica counts, the replica goal replanning places towards, the autoscaler step that
// sets targets and gives up replicas, and the scaling view.
#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "pki/identity.h"

namespace controller {

namespace {

// Demand reports are read up to 1 MiB; a report may name at most 5000 models.
constexpr size_t kDemandCap = size_t{1} << 20;
constexpr size_t kMaxDemandModels = 5000;
// A gateway's record is dropped this long after its last report.
constexpr Duration kGatewayForget = std::chrono::minutes(10);
// The scaling view keeps the newest events.
constexpr size_t kMaxScaleEvents = 100;

// The reason shown while a raised target has no node yet. It reaches the scaling view but not the
// event log, because a waiting raise was logged when it was decided.
constexpr std::string_view kWaiting = "waiting for a free node";
constexpr std::string_view kWarmClosed = "the warm window closed";

// The body of a demand report. The keys are names as the gateway knows them, so they may be
// aliases that resolveLocked still has to map to a catalog model.
struct demandReport {
  std::map<std::string, demandEntry> Models;
  BASE_JSON_FIELDS(Field("models", &demandReport::Models));
};

// The result points into the given vector and lasts only until that vector changes. Null means
// that no model has this name.
const wire::CatalogModel* FindModel(const std::vector<wire::CatalogModel>& catalog, std::string_view name) {
  for (const auto& m : catalog) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

}  // namespace

// An exact name wins over any alias, whatever the quality. Otherwise the model of highest quality
// that lists the name in Serves is taken, and null is returned if there is none. The pointer leads
// into Catalog, so use it only while the lock is held.
const wire::CatalogModel* Controller::resolveLocked(const Lock& held, const std::string& name) const {
  assertHeld(held);
  if (const auto* exact = FindModel(Catalog, name)) return exact;
  const wire::CatalogModel* best = nullptr;
  for (const auto& m : Catalog) {
    if (std::find(m.Serves.begin(), m.Serves.end(), name) == m.Serves.end()) continue;
    // The strict comparison keeps the earlier catalog entry on equal quality: with qualities 2, 5,
    // 5 the second entry wins.
    if (!best || m.Quality > best->Quality) best = &m;
  }
  return best;
}

// Stores a gateway's latest counts and notes when new rejections appeared. The body and the
// identity are checked before the lock is taken, so a refused report leaves the scaler's state as
// it was.
void Controller::reportDemand(const net::Request& req, net::ResponseWriter& w) {
  std::string_view body = req.body;
  // A long body is cut, not refused. An object that is complete before the cut still decodes; one
  // that runs past it fails below with status 400.
  if (body.size() > kDemandCap) body = body.substr(0, kDemandCap);
  // The body must begin with an object (a bare null or list is no report).
  const size_t first = body.find_first_not_of(" \t\r\n");
  demandReport rep;
  if (first == std::string_view::npos || body[first] != '{' || !base::json::DecodeFirstInto(body, rep) ||
      rep.Models.size() > kMaxDemandModels) {
    return net::WriteError(w, 400, "bad request");
  }
  // The peer certificate names the gateway. The header is a fallback that counts only when the
  // controller has no certificate authority.
  std::string gw;
  if (auto peer = pki::PeerFromState(req)) gw = peer->ID;
  if (gw.empty() && !CA) gw = req.headers.Get("X-Gateway-Instance");
  if (gw.empty()) return net::WriteError(w, 401, "no gateway identity");

  Lock held(mu);
  const base::Time now = Now().UTC();
  // This must be read before the next line, because operator[] creates the record and the gateway
  // would then look known.
  const bool existed = scaler.demand.contains(gw);
  gwDemand& rec = scaler.demand[gw];
  // Rejected is a running count, so only its rise since the last report matters: 7 then 9 gives 2
  // fresh rejections, while 9 then 3 gives 3. The loop stores the new count even when nothing is
  // fresh, and lastRej keeps names that a later report leaves out.
  for (const auto& [name, e] : rep.Models) {
    auto last = rec.lastRej.find(name);
    const bool had = last != rec.lastRej.end();
    const int64_t before = had ? last->second : 0;
    rec.lastRej[name] = e.Rejected;
    // A count below the last one means the gateway restarted and counts afresh.
    const int64_t fresh = before > e.Rejected ? e.Rejected : e.Rejected - before;
    // A new gateway's first report only sets baselines, since its counts may be old. A name that
    // is new to a known gateway starts from 0 and counts in full.
    if (fresh <= 0 || !(had || existed)) continue;
    if (const auto* m = resolveLocked(held, name)) scaler.rejectAt[m->Name] = now;
  }
  rec.at = now;
  // The move has to follow the loop above, which still reads rep.Models. The new map replaces the
  // old one whole, so a model missing from this report no longer adds load.
  rec.models = std::move(rep.Models);
  // Old gateways are swept here, when a report comes in. The reporting gateway has just had its
  // time set, so it stays.
  for (auto it = scaler.demand.begin(); it != scaler.demand.end();) {
    if (now - it->second.at > kGatewayForget) {
      it = scaler.demand.erase(it);
    } else {
      ++it;
    }
  }
  net::WriteNoContent(w);
}

// Adds up requests in flight and queued for each catalog model over all gateways with a recent
// enough report. Aliases count towards the model they resolve to. A model that nobody reported has
// no entry, which callers must read as 0.
std::map<std::string, double> Controller::loadsLocked(const Lock& held, base::Time now) const {
  assertHeld(held);
  std::map<std::string, double> out;
  // Gateways report the same few names: resolve each once.
  std::map<std::string, const wire::CatalogModel*, std::less<>> resolved;
  for (const auto& [gw, rec] : scaler.demand) {
    // A report aged exactly DemandTTL still counts.
    if (now - rec.at > Scale.DemandTTL) continue;
    for (const auto& [name, e] : rec.models) {
      auto it = resolved.find(name);
      // A null result is stored too, so an unknown name is also looked up just once.
      if (it == resolved.end()) it = resolved.emplace(name, resolveLocked(held, name)).first;
      if (it->second) out[it->second->Name] += static_cast<double>(e.Inflight) + static_cast<double>(e.Queued);
    }
  }
  return out;
}

// Builds the full load map to answer for one model. Code that needs several models should call
// loadsLocked once, as autoscaleLocked does.
double Controller::loadLocked(const Lock& held, const std::string& model, base::Time now) const {
  auto loads = loadsLocked(held, now);
  auto it = loads.find(model);
  return it == loads.end() ? 0 : it->second;
}

// Lists the whole replicas of a model, leaving out split roles and draining nodes. A replica that
// has not reported, or was silent longer than Liveness, is in nodes and also in starting, so
// nodes.size() minus starting is the number serving.
Controller::replicaSet Controller::replicasLocked(const Lock& held, const std::string& model, base::Time now) const {
  assertHeld(held);
  replicaSet out;
  for (const auto& [id, a] : placement.assigned) {
    if (a.Model != model || !a.Role.empty() || scaler.draining.contains(id)) continue;
    out.nodes.push_back(id);
    auto inst = placement.instances.find(id);
    if (inst == placement.instances.end() || now - inst->second.seen > Liveness) ++out.starting;
  }
  return out;
}

// The count replanning aims for. The autoscaler's target can raise it above the catalog's replicas
// and the warm floor but not push it below them: 1 replica, a warm floor of 3 and a target of 2
// give 3.
int Controller::goalLocked(const Lock& held, base::Time now, const wire::CatalogModel& model) const {
  assertHeld(held);
  if (!scaling::autoscaled(model)) return model.Replicas;
  int goal = std::max(model.Replicas, scaling::warmFloor(now, model));
  if (auto it = scaler.target.find(model.Name); it != scaler.target.end()) goal = std::max(goal, it->second);
  return goal;
}

// Chooses the replica whose loss costs least, comparing the score from left to right. Nodes on
// either end of a move, and those the filter rejects, are passed over; an empty string means
// nobody is left.
std::string Controller::pickVictimLocked(const Lock& held, const std::vector<std::string>& among, base::Time now,
                                         const std::function<bool(const std::string&)>& filter) const {
  assertHeld(held);
  std::set<std::string> moving;
  for (const auto& [to, from] : placement.migrating) {
    moving.insert(to);
    moving.insert(from);
  }
  std::string victim;
  // serving, gpu, speed: the lowest goes first.
  std::tuple<int, int, double> worst;
  for (const auto& id : among) {
    if (moving.contains(id) || (filter && !filter(id))) continue;
    auto inst = placement.instances.find(id);
    const int serving = inst != placement.instances.end() && now - inst->second.seen <= Liveness ? 1 : 0;
    int gpu = 0;
    double speed = 0;
    auto a = placement.assigned.find(id);
    auto d = idents.nodes.find(id);
    if (a != placement.assigned.end() && d != idents.nodes.end()) {
      // Only a benchmarked backend of the assigned engine counts. Without one the node scores as
      // having no GPU and speed 0, however fast its other engines are.
      for (const auto& b : d->second.Backends) {
        if (b.Engine != a->second.Engine || !b.Bench) continue;
        gpu = b.Devices.empty() ? 0 : 1;
        speed = b.Bench->GenerateTokS;
        break;
      }
    }
    const std::tuple<int, int, double> score{serving, gpu, speed};
    // With equal scores the node that comes first in `among` stays the victim.
    if (victim.empty() || score < worst) {
      victim = id;
      worst = score;
    }
  }
  return victim;
}

// Gives up one replica in one of two ways. One that is not serving has no requests to finish, so
// its assignment goes at once. A serving one keeps its assignment until autoscaleLocked finds its
// time reached, but replicasLocked stops counting it right away.
void Controller::drainLocked(const Lock& held, const std::string& node, base::Time now, const std::string& why) {
  assertHeld(held);
  auto a = placement.assigned.find(node);
  if (a == placement.assigned.end()) return;
  auto inst = placement.instances.find(node);
  if (inst == placement.instances.end() || now - inst->second.seen > Liveness) {
    base::log::Info("replica cancelled (it was not serving yet)",
                    {{"model", a->second.Model}, {"node", node}, {"why", why}});
    // The log line above reads the model through `a`, so the erase has to come after it.
    placement.assigned.erase(a);
    placement.assignedAt.erase(node);
    placement.instances.erase(node);
    scaler.draining.erase(node);
    return;
  }
  scaler.draining[node] = now + Scale.DrainGrace;
  base::log::Info("replica draining",
                  {{"model", a->second.Model}, {"node", node}, {"release_in", Scale.DrainGrace}, {"why", why}});
}

// Records a decision in the event list and in the log. The oldest events are cut from the front
// once the list is over its limit.
void Controller::logScaleLocked(const Lock& held, base::Time now, const std::string& model, int from, int to,
                                const std::string& reason) {
  assertHeld(held);
  scaler.scaleLog.push_back(ScaleEvent{.At = now, .Model = model, .From = from, .To = to, .Reason = reason});
  if (scaler.scaleLog.size() > kMaxScaleEvents) {
    scaler.scaleLog.erase(scaler.scaleLog.begin(), scaler.scaleLog.begin() + static_cast<ptrdiff_t>(scaler.scaleLog.size() - kMaxScaleEvents));
  }
  base::log::Info("scaling decision", {{"model", model}, {"from", from}, {"to", to}, {"reason", reason}});
}

// One autoscaler step: release due drains, set a target for each autoscaled model, then free a
// node for a starved one. The result is true when a replica was released or given up; a new target
// alone leaves it false.
bool Controller::autoscaleLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  now = now.UTC();
  bool changed = false;

  // Release the drains that are due; forget those whose assignment went by other means.
  for (auto it = scaler.draining.begin(); it != scaler.draining.end();) {
    const std::string node = it->first;
    auto a = placement.assigned.find(node);
    // The assignment is already gone, so nothing is released here and `changed` stays as it was.
    if (a == placement.assigned.end()) {
      it = scaler.draining.erase(it);
      continue;
    }
    // A drain is released at exactly its time, not one step later.
    if (now < it->second) {
      ++it;
      continue;
    }
    base::log::Info("drained replica released", {{"model", a->second.Model}, {"node", node}});
    placement.assigned.erase(a);
    placement.assignedAt.erase(node);
    placement.instances.erase(node);
    it = scaler.draining.erase(it);
    changed = true;
  }

  const auto loads = loadsLocked(held, now);
  for (const auto& model : Catalog) {
    if (!scaling::autoscaled(model)) continue;
    const replicaSet reps = replicasLocked(held, model.Name, now);
    const int n = static_cast<int>(reps.nodes.size());
    // Draining replicas are not part of n, so they are counted apart for the view.
    int drains = 0;
    for (const auto& [id, until] : scaler.draining) {
      auto a = placement.assigned.find(id);
      if (a != placement.assigned.end() && a->second.Model == model.Name) ++drains;
    }
    const int warm = scaling::warmFloor(now, model);
    int keep = 0;
    if (auto k = scaler.redKeep.find(model.Name); k != scaler.redKeep.end()) keep = k->second;

    // Slots per replica: the average the replicas measured, else the catalog's
    // parallel setting, else the policy's default.
    int64_t slot_sum = 0, slot_n = 0;
    // Only positive measured slots enter the average, and the division drops the fraction: 4 and 7
    // slots give 5.
    for (const auto& id : reps.nodes) {
      auto inst = placement.instances.find(id);
      if (inst == placement.instances.end() || !inst->second.Instance.Bench || inst->second.Instance.Bench->Slots <= 0) continue;
      slot_sum += inst->second.Instance.Bench->Slots;
      ++slot_n;
    }
    int slots = Scale.DefaultSlots;
    if (slot_n > 0) {
      slots = static_cast<int>(slot_sum / slot_n);
    } else if (model.Parallel > 0) {
      slots = model.Parallel;
    }

    double load = 0;
    if (auto l = loads.find(model.Name); l != loads.end()) load = l->second;
    // This state lasts from step to step, which is how a model can be known to have been hot for a
    // while.
    scaleState& st = scaler.scaleSt[model.Name];
    const int floor = std::max({model.Replicas, warm, keep});
    auto cur = scaler.target.find(model.Name);
    const int current = cur == scaler.target.end() ? 0 : cur->second;

    int h = n;
    std::string reason;
    bool waiting = false;
    if (model.MaxReplicas > 0) {
      // A raise that replanning has not placed yet.
      waiting = n < current && n >= floor;
      auto rej = scaler.rejectAt.find(model.Name);
      const bool rejected = rej != scaler.rejectAt.end() && now - rej->second < Scale.RejectWindow;
      // While a raise waits, the cap given to decideScale is the present count, so no further
      // raise is asked for. The earlier target is put back below if the model is still hot.
      const int max = waiting ? n : model.MaxReplicas;
      const auto d = scaling::decideScale(Scale, st, n, floor, max, reps.starting, slots, load, rejected, now);
      h = d.count;
      reason = std::string(d.reason);
      // Once the model is no longer hot, this is skipped and the target falls back to n, which
      // gives up the raise.
      if (waiting && h == n && !st.HotSince.IsZero()) {
        h = current;
        reason = std::string(kWaiting);
      }
    } else if (floor < n) {
      // Without MaxReplicas the load plays no part. The count falls one replica per step until it
      // meets the floor.
      h = n - 1;
      reason = std::string(kWarmClosed);
    }
    const int next = std::max(h, floor);
    // Climbing to the floor is no decision, and a waiting raise already has its event, so neither
    // is logged.
    if (n != next && n >= floor && reason != scaling::kBelowFloor && !waiting) {
      logScaleLocked(held, now, model.Name, n, next, reason);
    }
    scaler.target[model.Name] = next;
    // At most one replica per model is given up in a step, even if the target is lower by more. If
    // all of them are being moved, nobody is picked and a later step can try again.
    if (next < n) {
      const std::string victim = pickVictimLocked(held, reps.nodes, now);
      if (!victim.empty()) {
        drainLocked(held, victim, now, reason);
        changed = true;
      }
    }

    ScaleView& view = scaler.scaleView[model.Name];
    // The old reason must be copied before the view is overwritten. It stays shown through steps
    // that give no new one.
    const std::string last_reason = reason.empty() ? view.Reason : reason;
    view = ScaleView{.Model = model.Name,
                     .Floor = floor,
                     .Max = std::max(model.MaxReplicas, floor),
                     .Replicas = n,
                     .Serving = n - reps.starting,
                     .Draining = drains,
                     .Target = next,
                     .Slots = slots,
                     .Load = load,
                     .Util = n > 0 && slots > 0 ? load / (static_cast<double>(n) * slots) : 0,
                     .Reason = last_reason,
                     .WarmNow = warm};
  }

  // This runs last because it orders donors by the utilization just stored in the views and must
  // see the drains started above.
  if (freeStarvedLocked(held, now)) changed = true;
  return changed;
}

// Helps a model that is below its catalog replicas when every node it could use is taken. It gives
// up at most one replica of another model per call and returns true only if it did.
bool Controller::freeStarvedLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  // Each model's whole replicas that are not draining (what replicasLocked lists), counted
  // in one walk; nothing changes them before this returns.
  std::map<std::string_view, int> whole;
  // The keys view the model names inside placement.assigned. A drain may erase one of those
  // entries, so the function returns right after it.
  for (const auto& [id, a] : placement.assigned) {
    if (a.Role.empty() && !scaler.draining.contains(id)) ++whole[a.Model];
  }
  std::optional<Live> live;
  for (const auto& m : Catalog) {
    if (m.Split >= 2 || m.MaxSplit >= 2) continue;
    // A model without replicas counts as 0, and one whose Replicas is 0 is never starved.
    if (auto n = whole.find(m.Name); (n == whole.end() ? 0 : n->second) >= m.Replicas) continue;
    // A drain in progress is already making room.
    if (!scaler.draining.empty()) return false;

    // The live view is built only when a starved model turns up, and then reused for later ones.
    if (!live) live = liveLocked(held);
    std::set<std::string> usable;
    for (const auto& c : candidates(*live, m)) {
      // A node in cooldown for this model is left out, so it counts neither as a free node nor as
      // one worth taking from a donor.
      auto cd = placement.cooldown.find(c.node + "|" + m.Name);
      if (cd != placement.cooldown.end() && cd->second > now) continue;
      usable.insert(c.node);
    }
    for (const auto& id : usable) {
      // Replanning will place the model on a free usable node.
      if (!placement.assigned.contains(id)) return false;
    }

    struct donor {
      const wire::CatalogModel* model;
      replicaSet reps;
      double util;
    };
    std::vector<donor> donors;
    for (const auto& d : Catalog) {
      if (&d == &m || d.Split >= 2 || d.MaxSplit >= 2 || !d.Kind.empty()) continue;
      // A donor must be autoscaled or have a Target, and it must hold more replicas than its own
      // catalog floor.
      if (!scaling::autoscaled(d) && !(d.Target > 0)) continue;
      replicaSet reps = replicasLocked(held, d.Name, now);
      if (static_cast<int>(reps.nodes.size()) <= d.Replicas) continue;
      auto v = scaler.scaleView.find(d.Name);
      donors.push_back(donor{&d, std::move(reps), v == scaler.scaleView.end() ? 0 : v->second.Util});
    }
    // The least used donor is asked first; the stable sort keeps catalog order among equals.
    std::stable_sort(donors.begin(), donors.end(), [](const donor& a, const donor& b) { return a.util < b.util; });
    for (const auto& d : donors) {
      const std::string victim = pickVictimLocked(held, d.reps.nodes, now,
                                                  [&](const std::string& id) { return usable.contains(id); });
      if (victim.empty()) continue;
      const std::string why = "its node is needed for the floor of " + m.Name;
      drainLocked(held, victim, now, why);
      const int count = static_cast<int>(d.reps.nodes.size());
      logScaleLocked(held, now, d.model->Name, count, count - 1, "the node is needed for the floor of " + m.Name);
      // The donor's target must drop as well, or goalLocked would go on asking for the replica
      // just given up. With 3 replicas, a floor of 1 and no warm window the target becomes 2.
      scaler.target[d.model->Name] = std::max({count - 1, d.model->Replicas, scaling::warmFloor(now, *d.model)});
      return true;
    }
  }
  return false;
}

namespace {

// The engines' probe results of a descriptor in one text: "ok (cpu, gpu)" when every
// engine passed, else each engine's result with the reason of a failure.
std::string probeSummary(const wire::Descriptor& d) {
  if (d.Backends.empty()) return "no engines";
  bool all_ok = true;
  // One failed engine switches the whole text to the long form, in which engines that passed are
  // listed with their status too, as in "failed (a ok, b error: reason)".
  for (const auto& b : d.Backends) all_ok = all_ok && b.Status == "ok";
  std::string out = all_ok ? "ok (" : "failed (";
  for (size_t i = 0; i < d.Backends.size(); ++i) {
    const auto& b = d.Backends[i];
    if (i > 0) out += ", ";
    out += b.Engine;
    if (!all_ok) out += " " + b.Status + (b.Reason.empty() ? "" : ": " + b.Reason);
  }
  return out + ")";
}

}  // namespace

// Copies what the view needs under the lock and writes the response after releasing it, so a slow
// client does not hold up the controller.
void Controller::scaling(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  ScalingView out;
  {
    Lock held(mu);
    const base::Time now = Now().UTC();
    out.Events = scaler.scaleLog;
    for (const auto& [gw, rec] : scaler.demand) {
      if (now - rec.at <= Scale.DemandTTL) ++out.GatewaysReporting;
    }
    for (const auto& m : Catalog) {
      // Waiting entries are collected before the autoscaled check, so models with a fixed count
      // appear there too.
      if (auto w = placement.waiting.find(m.Name); w != placement.waiting.end())
        for (const auto& [node, reason] : w->second) out.Waiting.push_back({m.Name, node, reason});
      if (!scaling::autoscaled(m)) continue;
      // An autoscaled model is missing from the list until its first autoscaler step has stored a
      // view.
      if (auto v = scaler.scaleView.find(m.Name); v != scaler.scaleView.end()) out.Models.push_back(v->second);
    }
    for (const auto& [id, d] : idents.nodes) {
      NodeLiveness n{.ID = id, .Name = d.Node};
      if (auto s = placement.seen.find(id); s != placement.seen.end()) {
        n.Up = now - s->second <= LostAfter;
        n.SilentSecs = std::chrono::duration_cast<std::chrono::seconds>(now - s->second).count();
      }
      n.Probe = probeSummary(d);
      if (auto a = placement.assigned.find(id); a != placement.assigned.end()) n.Model = a->second.Model;
      // The endpoint is shown only if the instance runs the model now assigned; after a change of
      // model the old endpoint would mislead.
      if (auto i = placement.instances.find(id); i != placement.instances.end() && i->second.Instance.Model == n.Model)
        n.Endpoint = i->second.Instance.Endpoint;
      out.Nodes.push_back(std::move(n));
    }
  }
  writeJSONResp(w, out);
}

}  // namespace controller
