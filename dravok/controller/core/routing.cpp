// The routing table and the raw state view that gateways read.
#include <algorithm>

#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"

namespace controller {

// Two handlers answer with JSON built from the controller's in-memory tables, holding mu until the
// response is written. The first joins live instances with their node's descriptor, assignment and
// catalog entries into a list of routes, GPU before CPU. The second starts from the known nodes
// and filters nothing, so a stale or draining node that gets no route still shows there.
void Controller::clusters(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  Lock held(mu);
  const base::Time now = Now();
  std::vector<ClusterEntry> out;
  for (const auto& [id, st] : placement.instances) {
    const wire::Instance& inst = st.Instance;
    // The age test is strict: an instance exactly Liveness old is still listed.
    if (now - st.seen > Liveness || inst.Role == "rpc" || books.quarantined.contains(id) || scaler.draining.contains(id)) continue;
    ClusterEntry e;
    const wire::Descriptor* d = nullptr;
    if (auto it = idents.nodes.find(id); it != idents.nodes.end()) d = &it->second;
    const wire::Assignment* a = nullptr;
    if (auto it = placement.assigned.find(id); it != placement.assigned.end()) a = &it->second;
    // An instance whose node has no descriptor stays listed, under a name such as "/llama.cpp".
    e.Name = (d ? d->Node : "") + "/" + inst.Engine;
    e.URL = inst.Endpoint;
    e.Tier = inst.GPU ? 0 : 1;
    e.NodeID = id;
    e.Engine = inst.Engine;
    e.Relay = inst.Relay;
    e.MaxClass = clearanceLocked(held, id);
    e.Trust = effectiveTrustLocked(held, id);
    e.Attestation = attestRefNowLocked(held, id);
    e.CheckRate = checkRateLocked(held, id);
    if (d) {
      // Fallback speed: the first healthy, benchmarked backend of the same engine wins.
      for (const auto& b : d->Backends) {
        if (b.Engine == inst.Engine && b.Status == "ok" && b.Bench) {
          e.Speed = b.Bench->GenerateTokS;
          break;
        }
      }
    }
    // A measured decode rate replaces the descriptor's figure: 40 there and 55.5 here gives 55.5.
    // A zero rate leaves the 40 and ModelSpeed unset.
    if (inst.Bench && inst.Bench->DecodeTokS > 0) {
      e.Speed = inst.Bench->DecodeTokS;
      e.ModelSpeed = true;
      e.Prefill = inst.Bench->PrefillTokS;
      e.Slots = inst.Bench->Slots;
    }
    if (a) {
      e.Split = !a->Workers.empty();
      e.Kind = a->Kind;
      if (e.Kind.empty() && a->Embed) e.Kind = "embed";
      // There is no break, so duplicate names add up their aliases while the last one sets Ctx and
      // Quality.
      for (const auto& m : Catalog) {
        if (m.Name != a->Model) continue;
        e.Ctx = m.Ctx;
        e.Quality = m.Quality;
        for (const auto& alias : m.Serves) e.Serves[alias] = m.Name;
      }
    }
    out.push_back(e);
    if (inst.Search) {
      // The copy keeps tier, trust, check rate, relay and Ctx; the model's own figures are cleared
      // below.
      ClusterEntry s = e;
      s.Name += "/search";
      s.URL = inst.Endpoint + "/svc/search";
      s.Engine = "search";
      s.Kind = "search";
      s.Serves.clear();
      s.Speed = 0;
      s.ModelSpeed = false;
      s.Prefill = 0;
      s.Slots = 0;
      s.Quality = 0;
      s.Split = false;
      out.push_back(std::move(s));
    }
  }
  // Stability keeps a search entry right behind the entry it was copied from.
  std::stable_sort(out.begin(), out.end(), [](const ClusterEntry& x, const ClusterEntry& y) { return x.Tier < y.Tier; });
  writeJSONResp(w, out);
}

void Controller::state(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  Lock held(mu);
  std::map<std::string, nodeView> out;
  for (const auto& [id, d] : idents.nodes) {
    nodeView v{.Name = d.Node, .OS = d.OS};
    if (auto a = placement.assigned.find(id); a != placement.assigned.end()) v.Assignment = a->second;
    if (auto i = placement.instances.find(id); i != placement.instances.end()) v.Instance = i->second.Instance;
    out.emplace(id, std::move(v));
  }
  writeJSONResp(w, out);
}

}  // namespace controller
