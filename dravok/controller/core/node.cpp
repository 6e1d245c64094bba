// The node protocol: registration, assignment fetches, instance and failure reports,
// key lookups; and the placement routines they drive.
#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "pki/http.h"
#include "pki/identity.h"

namespace controller {

// Turns the signed messages of nodes into controller state and decides which node runs which
// model. A handler opens the envelope, checks the signer, takes the lock, marks the node as heard
// and then changes the maps keyed by node ID. Registration and a release end in a replan followed
// by a save; instance reports and assignment fetches do neither. A replan first drops assignments
// of models that left the catalog, then fills missing replicas in two passes using an index that
// lives only for that replan. Routines that take a Lock argument expect the caller to hold it.
void Controller::saveLogged(const Lock& held) {
  // The error stops here, so the change stands in memory and the request still succeeds when the
  // state can't be written.
  if (auto st = saveLocked(held); !st) base::log::Error("saving controller state failed", {{"err", st.error()}});
}

// Returns, in ID order, the nodes whose last report is at most LostAfter old; the limit itself
// still counts as live. A node with no entry in `seen` is left out.
NodeView Controller::liveLocked(const Lock& held) const {
  (void)held;
  NodeView live;
  live.reserve(nodes.size());
  const base::Time now = Now();
  // Both maps are in ID order: one walk along `seen` answers every node.
  auto s = seen.begin();
  for (const auto& entry : nodes) {
    while (s != seen.end() && s->first < entry.first) ++s;
    // Once `seen` is used up, no later node can have a match.
    if (s == seen.end()) break;
    if (s->first == entry.first && now - s->second <= LostAfter) live.push_back(entry);
  }
  return live;
}

// Takes the node's assignment away and, if it belonged to a pipeline, those of the other members
// too, then replans and saves. A node without an assignment is a no-op: no cooldown, no replan, no
// save.
void Controller::releaseLocked(const Lock& held, const std::string& node, const std::string& reason,
                               Release cause) {
  assertHeld(held);
  auto it = assigned.find(node);
  if (it == assigned.end()) return;
  // Copied because the entry is erased next, while role, model and workers are still needed below.
  const wire::Assignment a = it->second;
  assigned.erase(it);
  assignedAt.erase(node);
  instances.erase(node);
  draining.erase(node);
  if (cause == Release::kFailure) {
    const std::string ck = node + "|" + a.Model;
    cooldown[ck] = Now() + FailureCooldown;
    // The exact text "node lost" matters: registerNode lifts only cooldowns marked here, so a
    // caller that words the reason differently leaves the node cooling after it returns.
    lostOnly[ck] = reason == "node lost";
  }
  base::log::Warn("assignment released", {{"model", a.Model}, {"node", node}, {"reason", reason}});

  // A move in flight with this node on either side can no longer finish.
  for (auto m = migrating.begin(); m != migrating.end();) {
    // The key is the node a model moves to and the value the node it leaves. Either one going away
    // ends the move, but the other side keeps its assignment.
    if (m->first == node) {
      base::log::Warn("rebalance abandoned: new node did not come up", {{"target", node}});
      m = migrating.erase(m);
    } else if (m->second == node) {
      m = migrating.erase(m);
    } else {
      ++m;
    }
  }

  std::vector<std::string> members;
  // A worker knows only its head, so its sibling workers are read from the head's own assignment,
  // which is still present at this point.
  if (a.Role == "rpc") {
    members.push_back(a.Head);
    if (auto h = assigned.find(a.Head); h != assigned.end()) {
      for (const auto& w : h->second.Workers) {
        if (w != node) members.push_back(w);
      }
    }
  } else if (a.Role == "head") {
    members = a.Workers;
  }
  for (const auto& m : members) {
    auto mt = assigned.find(m);
    // A listed member may have no assignment or hold another model by now; that one must not be
    // taken from it. Members freed here get no cooldown, since only the released node failed.
    if (mt == assigned.end() || mt->second.Model != a.Model) continue;
    assigned.erase(mt);
    assignedAt.erase(m);
    instances.erase(m);
    base::log::Warn("assignment released",
                    {{"model", a.Model}, {"node", m}, {"reason", "pipeline member " + node + " failed"}});
  }
  // Runs after the whole pipeline is freed, so its nodes can be used again at once, while the
  // cooldown set above keeps the failed node off this model. The save then covers the new
  // placements as well.
  replanLocked(held);
  saveLogged(held);
}

// Releases without a cooldown, because the model was withdrawn and did not fail on the node.
void Controller::dropUncataloguedLocked(const Lock& held) {
  assertHeld(held);
  std::set<std::string> names;
  for (const auto& m : Catalog) names.insert(m.Name);
  for (auto it = assigned.begin(); it != assigned.end();) {
    if (names.contains(it->second.Model)) {
      ++it;
      continue;
    }
    // A copy, because erasing the entry destroys the key that the later erases still need.
    const std::string node = it->first;
    base::log::Info("model left the catalog; assignment released", {{"model", it->second.Model}, {"node", node}});
    it = assigned.erase(it);
    assignedAt.erase(node);
    instances.erase(node);
    migrating.erase(node);
  }
}

// Forgets the cooldowns of one model on all nodes. The name is compared whole, so lifting "m"
// leaves "ab12|m2" alone.
void Controller::liftCooldownLocked(const Lock& held, const std::string& model) {
  assertHeld(held);
  for (auto it = cooldown.begin(); it != cooldown.end();) {
    const size_t bar = it->first.find('|');
    if (bar != std::string::npos && std::string_view(it->first).substr(bar + 1) == model) {
      // Must come before the erase from `cooldown`, which destroys the key being used here.
      lostOnly.erase(it->first);
      it = cooldown.erase(it);
    } else {
      ++it;
    }
  }
}

void Controller::addCoolingLocked(const Lock& held, const Live& live, const std::string& model, base::Time now,
                                  std::set<std::string>& busy) const {
  assertHeld(held);
  // Cooldowns are few next to live nodes: walk them. The key is the node ID (hex),
  // "|", then the model name.
  for (const auto& [key, until] : cooldown) {
    const size_t bar = key.find('|');
    // The end time is exclusive: at `until` itself the node may be offered the model again.
    // Expired entries are skipped, not removed.
    if (bar == std::string::npos || now >= until || std::string_view(key).substr(bar + 1) != model) continue;
    std::string node = key.substr(0, bar);
    if (live.contains(node)) busy.insert(std::move(node));
  }
}

// Keeps the replan's index in step when an assignment changes by `by` replicas; outside a replan
// there is no index and nothing to do.
void Controller::countPlacedLocked(const Lock& held, const std::string& node, const wire::Assignment& a, int by) {
  assertHeld(held);
  if (!replanIdx_) return;
  // Comes before the role check because a pipeline worker is no replica of its own but still
  // occupies its node. If the set isn't built yet, building it later from `assigned` picks the
  // node up.
  if (by > 0 && replanIdx_->taken_built) replanIdx_->taken.insert(node);
  if (a.Role == "rpc" || draining.contains(node)) return;
  auto it = replanIdx_->have.find(a.Model);
  if (it == replanIdx_->have.end()) it = replanIdx_->have.emplace(a.Model, 0).first;
  it->second += by;
}

// Brings assignments in line with the catalog. Uncatalogued models go first so that the nodes they
// held count as free in the passes below.
void Controller::replanLocked(const Lock& held) {
  assertHeld(held);
  dropUncataloguedLocked(held);
  const auto live = liveLocked(held);
  const base::Time now = Now();
  // The index lives for this replan only (nothing a replan calls replans again), so
  // what changes assignments outside a replan never leaves a stale one behind.
  replanIdx_.emplace();
  // Clears the index on every way out of the function, including an exception, so
  // countPlacedLocked does nothing afterwards.
  struct Drop {
    std::optional<replanIndex>& idx;
    ~Drop() { idx.reset(); }
  } drop{replanIdx_};
  for (const auto& [id, a] : assigned) {
    // A pipeline counts once, through its head: a head with two workers adds 1, not 3. Draining
    // nodes don't count, so a replacement is placed while they still hold the model.
    if (a.Role != "rpc" && !draining.contains(id)) ++replanIdx_->have[a.Model];
  }
  // Pass one wants each model's catalog replicas; pass two, after the availability
  // targets, wants the goal of the models whose goal is above that.
  for (int pass = 1; pass <= 2; ++pass) {
    if (pass == 2) placeRedundantLocked(held, live, now);
    for (const auto& model : Catalog) {
      int want = model.Replicas;
      if (pass == 2) {
        want = goalLocked(held, now, model);
        // Such a model was already served in pass one. With Replicas 1 and a goal of 3, pass one
        // asks for 1 and this pass for 3, so no model gets extra replicas before each catalog
        // entry has had its turn at the base count.
        if (want <= model.Replicas) continue;
      }
      placeModelLocked(held, live, now, model, want);
    }
  }
}

// Places what is missing of one model. It reads the replan index without checking for it, so it
// may be called only while a replan runs.
void Controller::placeModelLocked(const Lock& held, const Live& live, base::Time now, const wire::CatalogModel& model,
                                  int want) {
  // The index of the replan this step belongs to: every assigned node is busy.
  replanIndex& idx = *replanIdx_;
  auto counted = idx.have.find(model.Name);
  const int have = counted == idx.have.end() ? 0 : counted->second;
  const int missing = want - have;
  // Nothing is missing, so earlier waiting entries for this model are cleared.
  if (missing <= 0) return noteWaitingLocked(held, live, {}, model, false);
  // Built on first need and then shared by the later models of this replan; when no model is short
  // it is never built. `assigned` is in ID order, so each insert goes at the end.
  if (!idx.taken_built) {
    for (const auto& [id, a] : assigned) idx.taken.emplace_hint(idx.taken.end(), id);
    idx.taken_built = true;
  }
  // A copy, since the exclusions added below hold for this model only and must not leak into the
  // next one.
  std::set<std::string> busy = idx.taken;
  addCoolingLocked(held, live, model.Name, now, busy);
  const std::set<std::string> free_before = busy;  // taken or cooling: not for clearance to explain
  excludeUnclearedLocked(held, live, busy, model);
  excludeNoRoomLocked(held, live, busy, model);
  wire::CatalogModel some = model;
  // The split routines are told the shortfall, not the catalog count: want 3 with 1 running asks
  // for 2.
  some.Replicas = missing;
  if (model.Split >= 2) return placeSplitLocked(held, live, busy, now, some);
  if (model.MaxSplit >= 2) return placeAutoLocked(held, live, busy, now, some);
  wire::CatalogModel one = model;
  // Single-node replicas are asked for one at a time, so the memory check can run again between
  // rounds; otherwise two replicas could be put on one machine that has room for one.
  one.Replicas = 1;
  int placed = 0;
  for (int i = 0; i < missing; ++i) {
    // What the last round placed takes room on its machine.
    if (i > 0) excludeNoRoomLocked(held, live, busy, model);
    Offers offers = place ? place(live, busy, one) : Offers{};
    if (offers.empty()) break;
    for (auto& [id, a] : offers) {
      base::log::Info("placed", {{"model", a.Model}, {"node", id}, {"engine", a.Engine}, {"gpu", a.GPU}});
      storePlacedLocked(held, id, std::move(a), now, busy);
      ++placed;
    }
  }
  // Passes the set from before the clearance and room checks, so nodes refused by those are
  // explained by their own reason and not skipped as taken.
  noteWaitingLocked(held, live, free_before, model, placed < missing);
}

// Records for each live node why it can't take the missing replica, and logs each combination of
// model, node and reason once. When the model is no longer short, both the list and the log memory
// are cleared, so a later shortage is logged again.
void Controller::noteWaitingLocked(const Lock& held, const Live& live, const std::set<std::string>& taken,
                                   const wire::CatalogModel& model, bool short_of_want) {
  assertHeld(held);
  const std::string prefix = model.Name + "|";
  if (!short_of_want) {
    waiting.erase(model.Name);
    // The bar in the prefix keeps the walk to this model: "m|" does not match entries of "m2".
    for (auto it = waitingLogged.lower_bound(prefix); it != waitingLogged.end() && it->starts_with(prefix);)
      it = waitingLogged.erase(it);
    return;
  }
  std::map<std::string, std::string> why;
  const base::Time now = Now();
  for (const auto& [id, d] : live) {
    std::string reason;
    if (taken.contains(id)) {
      // Taken nodes wait too, and say why: busy with another model, or cooling down
      // after this model failed there.
      if (auto a = assigned.find(id); a != assigned.end()) {
        // A node that already runs this model is not being passed over.
        if (a->second.Model == model.Name) continue;
        reason = base::StrCat("busy with ", a->second.Model);
      } else if (auto cd = cooldown.find(base::StrCat(id, "|", model.Name)); cd != cooldown.end() && cd->second > now) {
        // The end time is part of the reason, so a new cooldown counts as a new reason and is
        // logged again.
        reason = base::StrCat("failed here; cooling down until ", base::FormatRFC3339(cd->second.UTC()));
      } else {
        continue;
      }
    } else {
      reason = books.quarantined.contains(id) ? "quarantined" : whyNotLocked(held, id, model);
    }
    if (reason.empty()) continue;
    if (waitingLogged.insert(base::StrCat(prefix, id, "|", reason)).second)
      base::log::Warn("replica waiting: node not eligible", {{"model", model.Name}, {"node", id}, {"reason", reason}});
    why.emplace(id, std::move(reason));
  }
  if (why.empty()) waiting.erase(model.Name);
  else waiting[model.Name] = std::move(why);
}

namespace {

// The signer of a node envelope, checked and decoded into dest.
template <class T>
base::Result<std::string> openInto(const Controller& c, const wire::Envelope& env, T* dest) {
  // The age of the envelope is judged by the controller's clock. The ID returned is the signer's,
  // which the handlers compare with the path or the connection.
  return wire::open(c.Now(), c.MaxAge, dest, env);
}

}  // namespace

// Marks a sign of life. The length of the silence is worked out from the old time, so it must be
// read before it is overwritten.
void Controller::heardLocked(const Lock& held, const std::string& node) {
  assertHeld(held);
  const base::Time now = Now();
  auto s = seen.find(node);
  if (silentNodes.erase(node) > 0) {
    base::log::Info("node back", {{"id", node}, {"silent_for", base::FormatDuration(s != seen.end() ? now - s->second : Duration{})}});
  }
  seen[node] = now;
  unheard.erase(node);
}

// Logs a silence once, until heardLocked removes the node from the set. The limit is the same as
// in liveLocked, so a node is reported only when it no longer counts as live.
void Controller::logSilentLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  for (const auto& [id, at] : seen) {
    if (now - at <= LostAfter || silentNodes.contains(id)) continue;
    silentNodes.insert(id);
    auto d = nodes.find(id);
    base::log::Warn("node silent", {{"id", id},
                                    {"name", d != nodes.end() ? d->second.Node : std::string()},
                                    {"last_report", base::FormatDuration(now - at) + " ago"}});
  }
}

void Controller::registerNode(const net::Request& req, net::ResponseWriter& w) {
  auto env = readEnvelope(req);
  if (!env) return net::WriteError(w, 400, "bad envelope");
  wire::Descriptor d;
  auto id = openInto(*this, *env, &d);
  if (!id) {
    base::log::Warn("node rejected", {{"err", id.error()}});
    return net::WriteError(w, 401, id.error().message());
  }
  // With a CA set, the client certificate must belong to the key that signed the descriptor, so
  // one node can't register another's descriptor over its own connection.
  if (CA) {
    auto peer = pki::PeerFromState(req);
    if (!peer || peer->ID != *id) {
      return net::WriteError(w, 403, "descriptor signed by a different key than the connection");
    }
  }
  {
    Lock held(mu);
    nodes[*id] = d;
    keys[*id] = env->PublicKey;
    // Must come before the replan, which considers only nodes heard from recently; otherwise a new
    // node would get nothing in its own registration.
    heardLocked(held, *id);
    // The node's "node|model" keys sort together, from the bare prefix on.
    const std::string prefix = *id + "|";
    for (auto it = lostOnly.lower_bound(prefix); it != lostOnly.end() && it->first.starts_with(prefix);) {
      // A node that was merely lost is back, so that cooldown has lost its reason. One set by a
      // real failure stays until it runs out.
      if (it->second) {
        cooldown.erase(it->first);
        it = lostOnly.erase(it);
      } else {
        ++it;
      }
    }
    // A node that registers again keeps its model, but its old instance report no longer holds. It
    // must report anew, and the time allowed for that starts over.
    if (assigned.contains(*id)) {
      instances.erase(*id);
      assignedAt[*id] = Now();
    }
    replanLocked(held);
    saveLogged(held);
  }
  base::log::Info("node admitted", {{"id", *id}, {"name", d.Node}, {"os", d.OS}});
  struct Reply {
    std::string NodeID;
    BASE_JSON_FIELDS(Field("node_id", &Reply::NodeID));
  };
  writeJSONResp(w, Reply{*id});
}

void Controller::assignment(const net::Request& req, net::ResponseWriter& w) {
  const std::string id = req.PathValue("id");
  std::optional<wire::Assignment> copy;
  {
    Lock held(mu);
    // A node this controller does not know (it lost its state, or dropped the node) is told
    // so, and registers again instead of waiting idle for an assignment that cannot come.
    if (!nodes.contains(id)) return net::WriteError(w, 404, "unknown node");
    heardLocked(held, id);
    if (auto it = assigned.find(id); it != assigned.end()) {
      // The fields below are filled in on a copy, so the stored assignment stays as placed and
      // values such as the clearance are worked out afresh on each fetch.
      copy = it->second;
      copy->MaxClass = clearanceLocked(held, id);
      copy->Manifest = manifestLocked(held, copy->Model);  // the file's signed manifest
      copy->Ledger = LedgerURL;
      copy->RPC = rpcPeersLocked(held, *copy);
    }
  }
  // The node is known but has no work, which is a different answer from the 404 above.
  if (!copy) return net::WriteNoContent(w);
  writeJSONResp(w, *copy);
}

void Controller::report(const net::Request& req, net::ResponseWriter& w) {
  auto env = readEnvelope(req);
  if (!env) return net::WriteError(w, 400, "bad envelope");
  const std::string path_id = req.PathValue("id");
  wire::Instance inst;
  auto id = openInto(*this, *env, &inst);
  if (!id || *id != path_id) return net::WriteError(w, 401, "signature does not match node");
  Lock held(mu);
  // Comes after the signature check, so only the node itself can refresh its time, but before the
  // assignment check, so a report answered with 409 still counts as a sign of life.
  heardLocked(held, path_id);
  auto it = assigned.find(path_id);
  if (it == assigned.end() || it->second.Model != inst.Model) return net::WriteError(w, 409, "no such assignment");
  instances[path_id] = instanceState{std::move(inst), Now()};
  net::WriteNoContent(w);
}

void Controller::failure(const net::Request& req, net::ResponseWriter& w) {
  auto env = readEnvelope(req);
  if (!env) return net::WriteError(w, 400, "bad envelope");
  const std::string path_id = req.PathValue("id");
  wire::FailureReport fr;
  auto id = openInto(*this, *env, &fr);
  if (!id || *id != path_id) return net::WriteError(w, 401, "signature does not match node");
  Lock held(mu);
  heardLocked(held, path_id);
  auto it = assigned.find(path_id);
  if (it == assigned.end() || it->second.Model != fr.Model) return net::WriteError(w, 409, "no such assignment");
  // The prefix keeps the reason from ever being equal to "node lost", whatever the node sends, so
  // registering again doesn't lift this cooldown. The replan inside may already place the model
  // elsewhere before the reply goes out.
  releaseLocked(held, path_id, "node reported failure: " + fr.Reason);
  net::WriteNoContent(w);
}

void Controller::key(const net::Request& req, net::ResponseWriter& w) {
  const std::string id = req.PathValue("id");
  std::string hex;
  {
    Lock held(mu);
    auto it = keys.find(id);
    if (it == keys.end()) {
      held.unlock();
      return net::WriteError(w, 404, "node not admitted");
    }
    // Encoded under the lock and written after it, so a slow client doesn't hold up the
    // controller.
    hex = base::HexEncode(it->second);
  }
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(hex);
}

}  // namespace controller
