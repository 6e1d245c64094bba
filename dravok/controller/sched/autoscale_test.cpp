// Gateway demand reports, the autoscaler step over housekeeping ticks (which replan
// after it), the victim order and the scaling view.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "dravok/controller/sched/testkit.h"
#include "net/recorder.h"
#include "net/router.h"
#include "pki/ca.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using testing::Box;
using testing::CPU;
using testing::GPU;
using testing::LogCapture;

// A small model that needs 1 GiB. A max above 0 puts it under load scaling; with 0 it is
// autoscaled only if the test adds a warm schedule.
wire::CatalogModel Scaled(std::string name, int replicas, int max) {
  return wire::CatalogModel{
      .Name = std::move(name), .File = "m.gguf", .VRAMGiB = 1, .Replicas = replicas, .MaxReplicas = max};
}

// The rig for both suites. Requests go through the router, steps run through Tick, and the helpers
// below read the scaler's state under the controller's lock.
class ScaleTest : public testing::PlacementTest {
 protected:
  ScaleTest() {
    c_->MinGain = 0;
    router_ = c_->Handler();
  }

  // An empty gateway leaves the header out, which is how a test sends a report without an
  // identity.
  net::ResponseRecorder Post(const std::string& target, std::string body, const std::string& gateway) {
    net::Request req{.method = "POST", .target = target, .path = target, .body = std::move(body)};
    if (!gateway.empty()) req.headers.Add("X-Gateway-Instance", gateway);
    net::ResponseRecorder w;
    router_->Serve(req, w);
    return w;
  }
  net::ResponseRecorder Get(const std::string& target) {
    net::Request req{.method = "GET", .target = target, .path = target};
    net::ResponseRecorder w;
    router_->Serve(req, w);
    return w;
  }
  // One demand report of a gateway: model -> in flight.
  void Report(const std::string& gateway, const std::map<std::string, int>& inflight, int64_t rejected = 0) {
    // The JSON is built by hand, and the one rejected count is written for every model in the
    // report.
    std::string body = R"({"models":{)";
    bool first = true;
    for (const auto& [m, n] : inflight) {
      if (!first) body += ",";
      first = false;
      body += "\"" + m + "\":{\"inflight\":" + std::to_string(n) + ",\"rejected\":" + std::to_string(rejected) + "}";
    }
    body += "}}";
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(Post("/v1/demand", body, gateway).status(), 204) << body;
  }
  void SetCatalog(std::vector<wire::CatalogModel> catalog) {
    Lock held(c_->mu);
    c_->Catalog = std::move(catalog);
  }
  // Moves the clock on and runs one housekeeping step: every node stays in contact,
  // every assigned node outside `quiet` reports its instance with 4 slots, and the
  // gateway "gw" repeats its demand (`demand_`) first.
  void Tick(base::Duration d = 5s, const std::set<std::string>& quiet = {}) {
    // The order matters. The clock moves first so that the demand, the contacts and the instances
    // all carry the new time when Reap looks at them. The demand is sent before the lock is taken
    // because reportDemand takes it itself.
    clock_.Advance(d);
    if (!demand_.empty()) Report("gw", demand_);
    {
      Lock held(c_->mu);
      for (auto& [id, s] : c_->placement.seen) s = clock_.Now();
      for (const auto& [id, a] : c_->placement.assigned) {
        if (quiet.contains(id)) continue;
        // Nodes that were assigned by the previous step report here, so a new replica counts as
        // starting until the next Tick.
        c_->placement.instances[id] =
            instanceState{wire::Instance{.Model = a.Model, .Bench = wire::ModelBench{.Slots = 4}}, clock_.Now()};
      }
    }
    c_->Reap();
  }
  // Reading through operator[] adds an empty view for an unknown model, so a missing view looks
  // like one of zeros.
  ScaleView View(const std::string& model) {
    Lock held(c_->mu);
    return c_->scaler.scaleView[model];
  }
  // Gives 0 for a model that has no target yet.
  int Target(const std::string& model) {
    Lock held(c_->mu);
    return c_->scaler.target[model];
  }
  std::vector<ScaleEvent> Events() {
    Lock held(c_->mu);
    return c_->scaler.scaleLog;
  }
  bool Draining(const std::string& node) {
    Lock held(c_->mu);
    return c_->scaler.draining.contains(node);
  }

  std::shared_ptr<net::Router> router_;
  // While this is empty, Tick sends no report and earlier demand simply ages.
  std::map<std::string, int> demand_;
};

// The suites of the demand route and of the autoscaler share the rig.
using DemandTest = ScaleTest;
using AutoscaleTest = ScaleTest;

// ---- demand reports ----

TEST_F(DemandTest, ReportsSetABaselineThenMarkNewRejections) {
  SetCatalog({Scaled("m", 1, 3), Scaled("other", 1, 3)});
  // Copies the time out under the lock; no value means that no rejection was ever marked for the
  // model.
  auto marked = [&](const std::string& model) -> std::optional<base::Time> {
    Lock held(c_->mu);
    auto it = c_->scaler.rejectAt.find(model);
    if (it == c_->scaler.rejectAt.end()) return std::nullopt;
    return it->second;
  };

  // The count 7 may have built up before the controller knew this gateway, so it becomes the
  // baseline and marks nothing.
  Report("g1", {{"m", 1}}, 7);
  EXPECT_FALSE(marked("m")) << "a new gateway's first report only sets its baseline";

  clock_.Advance(1s);
  Report("g1", {{"m", 1}}, 7);
  EXPECT_FALSE(marked("m")) << "no new rejections";

  clock_.Advance(1s);
  const base::Time t9 = clock_.Now();
  // From 7 to 9 there are 2 fresh rejections, so the mark takes the time of this report.
  Report("g1", {{"m", 1}}, 9);
  EXPECT_EQ(marked("m"), t9);

  clock_.Advance(1s);
  const base::Time t3 = clock_.Now();
  // 3 is below 9, so all 3 count as fresh.
  Report("g1", {{"m", 1}}, 3);
  EXPECT_EQ(marked("m"), t3) << "a lower count is a restarted gateway counting afresh";

  // A name that is new to a known gateway counts at once.
  clock_.Advance(1s);
  const base::Time tn = clock_.Now();
  // "other" has no earlier count but g1 is known, so its 3 rejections are fresh. "m" stays at 3
  // and keeps its old mark.
  Report("g1", {{"m", 1}, {"other", 1}}, 3);
  EXPECT_EQ(marked("other"), tn);
  EXPECT_EQ(marked("m"), t3);
}

TEST_F(DemandTest, NamesResolveToAnExactNameElseTheBestServingModel) {
  auto serving = [](std::string name, std::vector<std::string> serves, int quality) {
    auto m = Scaled(std::move(name), 1, 2);
    m.Serves = std::move(serves);
    m.Quality = quality;
    return m;
  };
  // Each case reports a load of 3 for "alias" and names the one model that should receive it.
  struct Case {
    std::string name;
    std::vector<wire::CatalogModel> catalog;
    std::string want;  // the model the alias counts for; empty: none
  };
  const std::vector<Case> cases = {
      {"highest quality", {serving("low", {"alias"}, 2), serving("high", {"x", "alias"}, 5)}, "high"},
      {"first of equal quality",
       {serving("low", {"alias"}, 2), serving("first", {"alias"}, 5), serving("second", {"alias"}, 5)},
       "first"},
      {"an exact name wins", {serving("high", {"alias"}, 5), serving("alias", {}, 1)}, "alias"},
      {"nothing serves it", {serving("a", {"other"}, 5)}, ""},
  };
  for (const auto& c : cases) {
    SetCatalog(c.catalog);
    Report("g-" + c.name, {{"alias", 3}});
    // The lock is taken after Report, which needs it for itself.
    Lock held(c_->mu);
    const auto loads = c_->loadsLocked(held, clock_.Now());
    for (const auto& m : c.catalog) {
      EXPECT_EQ(c_->loadLocked(held, m.Name, clock_.Now()), m.Name == c.want ? 3 : 0) << c.name << ": " << m.Name;
    }
    // A single entry shows that the load was counted once and that the alias did not get an entry
    // of its own.
    EXPECT_EQ(loads.size(), c.want.empty() ? 0u : 1u) << c.name;
    // The cases use different gateway names, so without this the loads of earlier cases would add
    // up.
    c_->scaler.demand.clear();
  }
}

TEST_F(DemandTest, CountsForItsTimeToLiveAndOldGatewaysAreForgotten) {
  SetCatalog({Scaled("m", 1, 3)});
  auto load = [&] {
    Lock held(c_->mu);
    return c_->loadLocked(held, "m", clock_.Now());
  };
  auto gateways = [&] {
    Lock held(c_->mu);
    return c_->scaler.demand.size();
  };
  Report("old", {{"m", 4}});
  clock_.Advance(5s);
  Report("new", {{"m", 1}});
  // Both reports are fresh, which gives 4 + 1.
  EXPECT_EQ(load(), 5);
  clock_.Advance(10s);  // old's report is exactly 15 s old
  EXPECT_EQ(load(), 5);
  clock_.Advance(1ns);
  // One nanosecond past 15 s the old report stops counting, and only the 1 of "new" is left.
  EXPECT_EQ(load(), 1);
  // The old gateway is still stored but not counted as reporting. The model list is empty because
  // no autoscaler step has run yet to store a view.
  EXPECT_EQ(Get("/v1/scaling").body, "{\"models\":[],\"gateways_reporting\":1,\"events\":null}\n");

  // Ten minutes after its report the old gateway is still kept; a report a moment later
  // removes it.
  clock_.Set(clock_.Now() - 15s - 1ns + 10min);
  // The old report is now exactly ten minutes old and the sweep drops only what is older, so both
  // records remain.
  Report("new", {{"m", 1}});
  EXPECT_EQ(gateways(), 2u);
  clock_.Advance(1ns);
  Report("new", {{"m", 1}});
  EXPECT_EQ(gateways(), 1u);
}

TEST_F(DemandTest, RefusalsChangeNothing) {
  SetCatalog({Scaled("m", 1, 3)});
  // This accepted report is the state that each refusal below must leave alone: one gateway, one
  // model, load 2.
  Report("g", {{"m", 2}});
  // The body has 5001 names at roughly 22 bytes each, about 110 KB. That is far below the size
  // cut, so it is the number of models that gets it refused.
  std::string many = R"({"models":{)";
  for (int i = 0; i < 5001; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":{\"inflight\":1}";
  many += "}}";
  std::string five_thousand = R"({"models":{)";
  for (int i = 0; i < 5000; ++i) five_thousand += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  five_thousand += "}}";
  // A body whose object ends past the 1 MiB cut, and one whose object ends before it.
  const std::string cut = R"({"models":{"m":{"inflight":9}},"pad":")" + std::string(1 << 20, 'x') + "\"}";
  // The object ends long before the cut, and only spaces are lost.
  const std::string padded = R"({"models":{"m":{"inflight":9}}})" + std::string((1 << 20) + 100, ' ');

  // A refused body is sent with a known gateway, so the checks after it can tell whether that
  // gateway's record was touched.
  struct Case {
    std::string name;
    std::string body;
    std::string gateway;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"5001 models", many, "g", 400, "bad request\n"},
      {"cut at 1 MiB", cut, "g", 400, "bad request\n"},
      {"a list", "[]", "g", 400, "bad request\n"},
      {"null", "null", "g", 400, "bad request\n"},
      {"not JSON", "{\"models\":", "g", 400, "bad request\n"},
      {"models of the wrong type", R"({"models":[]})", "g", 400, "bad request\n"},
      {"a count of the wrong type", R"({"models":{"m":{"inflight":"9"}}})", "g", 400, "bad request\n"},
      {"no identity", R"({"models":{"m":{"inflight":9}}})", "", 401, "no gateway identity\n"},
  };
  // The record count, the models and the load are checked after each refusal. A load of 9 would
  // mean that the refused body had been stored.
  for (const auto& c : cases) {
    auto r = Post("/v1/demand", c.body, c.gateway);
    EXPECT_EQ(r.status(), c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    Lock held(c_->mu);
    EXPECT_EQ(c_->scaler.demand.size(), 1u) << c.name;
    EXPECT_EQ(c_->scaler.demand["g"].models.size(), 1u) << c.name;
    EXPECT_EQ(c_->loadLocked(held, "m", clock_.Now()), 2) << c.name;
  }

  // 5000 models pass; what follows a complete object is ignored, even past the cut.
  EXPECT_EQ(Post("/v1/demand", five_thousand, "g").status(), 204);
  // This replaces the 5000 empty entries of the report before it, so the load read below is
  // exactly 9.
  EXPECT_EQ(Post("/v1/demand", padded, "g").status(), 204);
  {
    Lock held(c_->mu);
    EXPECT_EQ(c_->loadLocked(held, "m", clock_.Now()), 9);
  }

  // With a certificate authority the header names nobody.
  testing::TempDir dir;
  // The request has a valid body and the header but no peer certificate. Once the controller has
  // an authority, that must end in status 401.
  auto ca = pki::LoadOrCreateCA(dir.path());
  ASSERT_TRUE(ca) << ca.error().message();
  c_->CA = std::make_shared<pki::CA>(std::move(*ca));
  net::Request req{.method = "POST", .target = "/v1/demand", .path = "/v1/demand", .body = R"({"models":{}})"};
  req.headers.Add("X-Gateway-Instance", "g");
  net::ResponseRecorder w;
  // The handler is called directly here and not through the router.
  c_->reportDemand(req, w);
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body, "no gateway identity\n");
}

// ---- the autoscaler ----

TEST_F(AutoscaleTest, VictimOrder) {
  // A serving node gets an instance in the loop below; the others have an assignment only.
  struct Node {
    std::string id;
    wire::BackendStatus backend;
    bool serving;
  };
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    std::string want;
    std::set<std::string> moving = {};   // nodes of a rebalancing move
    std::set<std::string> refused = {};  // nodes the filter rejects
  };
  // The CPU backend is given the highest speed, 200 against 90 and 30, so the cases show that
  // having a GPU outranks speed.
  const auto fast = GPU("cuda", 90, {24000}), slow = GPU("cuda", 30, {24000}), cpu = CPU("cuda", 200);
  const std::vector<Case> cases = {
      {"not serving first", {{"a", fast, true}, {"b", cpu, true}, {"c", fast, false}}, "c"},
      {"then a node without a GPU", {{"a", fast, true}, {"b", cpu, true}, {"c", slow, true}}, "b"},
      {"then the slower GPU", {{"a", fast, true}, {"b", slow, true}, {"c", fast, true}}, "b"},
      {"then the lowest ID", {{"a", fast, true}, {"b", fast, true}}, "a"},
      {"a backend of another engine counts as no GPU",
       {{"a", fast, true}, {"b", GPU("vulkan", 500, {24000}), true}}, "b"},
      {"moves are left alone", {{"a", fast, false}, {"b", fast, true}}, "b", {"a"}},
      {"the filter", {{"a", cpu, true}, {"b", fast, true}}, "b", {}, {"a"}},
      {"nobody", {{"a", fast, true}}, "", {"a"}},
  };
  // The state is set up directly and cleared for each case, with no replanning in between, so the
  // outcome depends on pickVictimLocked alone.
  for (const auto& c : cases) {
    Lock held(c_->mu);
    c_->idents.nodes.clear();
    c_->placement.assigned.clear();
    c_->placement.instances.clear();
    c_->placement.migrating.clear();
    std::vector<std::string> ids;
    for (const auto& n : c.nodes) {
      ids.push_back(n.id);
      c_->idents.nodes[n.id] = Box({n.backend});
      // All nodes are assigned with the engine "cuda". That is why the Vulkan backend with speed
      // 500 scores as no GPU and speed 0.
      c_->placement.assigned[n.id] = wire::Assignment{.Model = "m", .Engine = "cuda"};
      // A contact 15 s ago must still count as serving. If it did not, the CPU node would be
      // picked in the first case.
      if (n.serving) c_->placement.instances[n.id] = instanceState{wire::Instance{.Model = "m"}, clock_.Now() - 15s};
    }
    // The nodes are entered as the source of a move. The single key "elsewhere" holds one move,
    // which is enough because no case has more than one moving node.
    for (const auto& m : c.moving) c_->placement.migrating["elsewhere"] = m;
    auto filter = [&](const std::string& id) { return !c.refused.contains(id); };
    EXPECT_EQ(c_->pickVictimLocked(held, ids, clock_.Now(), filter), c.want) << c.name;
  }
}

TEST_F(AutoscaleTest, WarmWindowClosingGivesUpOneReplicaPerStep) {
  // T0 is 03:04:05 UTC; the window keeps three replicas until 03:10.
  auto m = Scaled("w", 1, 0);
  // With this the node without a GPU can hold a replica too, so three nodes can meet the floor of
  // 3.
  m.CPUOK = true;
  m.WarmSchedule = {{"03:00", "03:10", 3}};
  SetCatalog({m});
  AddNode("fast", Box({GPU("cuda", 90, {24000})}));
  AddNode("slow", Box({GPU("cuda", 30, {24000})}));
  AddNode("cpu", Box({CPU("cpu", 10)}));
  LogCapture logs;

  clock_.Set(*base::ParseRFC3339("2026-01-02T03:09:00Z"));
  // The step finds no replicas and a floor of 3, sets the target to 3, and replanning then fills
  // the three nodes.
  Tick(0s, {"fast"});
  ASSERT_EQ(Holders("w"), (std::vector<std::string>{"cpu", "fast", "slow"}));
  EXPECT_EQ(View("w").WarmNow, 3);
  EXPECT_TRUE(Events().empty()) << "reaching a floor is no decision";

  // The window closes: the replica that never reported goes at once, fast GPU or not.
  clock_.Set(*base::ParseRFC3339("2026-01-02T03:09:55Z"));
  // This step runs at 03:10:00, when the window is already closed. The floor falls from 3 to 1,
  // but only one replica goes. "fast" never reported, so it scores as not serving and is picked
  // before the slower nodes.
  Tick(5s, {"fast"});
  EXPECT_EQ(Holders("w"), (std::vector<std::string>{"cpu", "slow"}));
  EXPECT_EQ(logs.With("replica cancelled (it was not serving yet)").size(), 1u);
  EXPECT_EQ(Target("w"), 2);

  // The next step drains the CPU replica; replanning neither counts nor refills it.
  Tick();
  // "cpu" and "slow" both serve now, and the node without a GPU goes first. The drain starts at
  // 03:10:05 and is due at 03:10:25.
  EXPECT_TRUE(Draining("cpu"));
  EXPECT_EQ(Holders("w"), (std::vector<std::string>{"cpu", "slow"}));
  ASSERT_EQ(logs.With("replica draining").size(), 1u);
  EXPECT_NE(logs.With("replica draining")[0].find("release_in=20s"), std::string::npos);
  // A step stores the counts it took before starting its own drain, so the drain shows up in the
  // view only after one more step.
  Tick();
  EXPECT_EQ(View("w").Draining, 1);
  EXPECT_EQ(View("w").Replicas, 1);

  // Released at exactly its drain time, and the model stays at its floor.
  for (int i = 0; i < 2; ++i) Tick();
  // The time is 03:10:20, five seconds before the drain is due.
  EXPECT_TRUE(Draining("cpu"));
  Tick();
  EXPECT_FALSE(Draining("cpu"));
  EXPECT_EQ(Holders("w"), (std::vector<std::string>{"slow"}));
  EXPECT_EQ(logs.With("drained replica released").size(), 1u);
  // These steps show that replanning does not fill the freed nodes again. They also bring the
  // clock to 03:10:40, from which the event times below are counted back.
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(Holders("w"), (std::vector<std::string>{"slow"}));

  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  // 40 s back is 03:10:00, the step that cancelled "fast"; 35 s back is 03:10:05, when "cpu" began
  // to drain.
  EXPECT_EQ(events[0], (ScaleEvent{clock_.Now() - 40s, "w", 3, 2, "the warm window closed"}));
  EXPECT_EQ(events[1], (ScaleEvent{clock_.Now() - 35s, "w", 2, 1, "the warm window closed"}));
  EXPECT_EQ(View("w").Reason, "the warm window closed") << "the last reason stays shown";
}

TEST_F(AutoscaleTest, DrainOfAReleasedNodeIsDroppedQuietly) {
  SetCatalog({Scaled("m", 1, 3)});
  LogCapture logs;
  {
    Lock held(c_->mu);
    // The drain has a minute to go but its node has no assignment. It must be forgotten at once,
    // so the assignment has to be checked before the time.
    c_->scaler.draining["gone"] = clock_.Now() + 1min;
    // False also shows that the starved model "m" took nothing: there is no node it could use and
    // no donor.
    EXPECT_FALSE(c_->autoscaleLocked(held, clock_.Now()));
    EXPECT_TRUE(c_->scaler.draining.empty());
  }
  EXPECT_TRUE(logs.With("drained replica released").empty());
}

TEST_F(AutoscaleTest, RaiseWaitsForAFreeNodeWhileHot) {
  SetCatalog({Scaled("m", 2, 3)});
  AddNode("n1", Box({GPU("cuda", 50, {24000})}));
  AddNode("n2", Box({GPU("cuda", 50, {24000})}));
  Tick(0s);
  ASSERT_EQ(Holders("m").size(), 2u);

  demand_ = {{"m", 10}};  // 10 requests on 2 x 4 slots: hot
  // This step first sees the load of 10 / (2 x 4) = 1.25. Being hot for one step is not enough to
  // raise the target.
  Tick();
  EXPECT_EQ(Target("m"), 2);
  for (int i = 0; i < 6; ++i) Tick();  // 30 s hot
  EXPECT_EQ(Target("m"), 3);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Reason, "load stayed above the high mark");

  // The target is 3 but there are two nodes, so the raise cannot be placed. The target must hold
  // while the load stays high, and no second event may appear.
  Tick();
  EXPECT_EQ(Target("m"), 3);
  EXPECT_EQ(View("m").Reason, "waiting for a free node");
  EXPECT_EQ(Get("/v1/scaling").body,
            "{\"models\":[{\"model\":\"m\",\"floor\":2,\"max\":3,\"replicas\":2,\"serving\":2,\"draining\":0,"
            "\"target\":3,\"slots\":4,\"load\":10,\"utilization\":1.25,\"reason\":\"waiting for a free node\"}],"
            "\"gateways_reporting\":1,\"events\":" + *base::json::Encode(Events()) +
                // Every known node: heard from just now, its engine's probe passed, given m (it
                // has reported no instance, so no endpoint yet).
                ",\"nodes\":[{\"id\":\"n1\",\"name\":\"\",\"up\":true,\"last_report_secs\":0,"
                "\"probe\":\"ok (cuda)\",\"model\":\"m\"},{\"id\":\"n2\",\"name\":\"\",\"up\":true,"
                "\"last_report_secs\":0,\"probe\":\"ok (cuda)\",\"model\":\"m\"}]}\n");

  // A node that turns up takes the waiting replica.
  AddNode("n3", Box({GPU("cuda", 50, {24000})}));
  // The autoscaler step still counts two replicas and keeps the target at 3; the replanning after
  // it then finds n3 free.
  Tick();
  EXPECT_EQ(Holders("m"), (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(Events().size(), 1u);

  // Without a free node the raise is given up once the load cools.
  {
    Lock held(c_->mu);
    // Taking away the assignment, the instance and the descriptor makes n3 vanish, so the raise
    // has no node to go to again.
    c_->placement.assigned.erase("n3");
    c_->placement.instances.erase("n3");
    c_->idents.nodes.erase("n3");
  }
  Tick();
  EXPECT_EQ(View("m").Reason, "waiting for a free node");
  demand_ = {{"m", 5}};  // u = 0.625: neither hot nor cold
  Tick();
  // The model is no longer hot, so the target falls back to the present 2 replicas. No replica is
  // given up, and so no event is logged.
  EXPECT_EQ(Target("m"), 2);
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(AutoscaleTest, BelowTheFloorLogsNoEvent) {
  SetCatalog({Scaled("m", 2, 3)});
  AddNode("n1", Box({GPU("cuda", 50, {24000})}));
  AddNode("n2", Box({GPU("cuda", 50, {24000})}));
  Tick(0s);
  ASSERT_EQ(Holders("m").size(), 2u);
  {
    Lock held(c_->mu);
    // One replica is taken away and the autoscaler is called directly. Without replanning in
    // between, the view shows the moment when one replica stands against a floor of 2.
    c_->placement.assigned.erase("n2");
    c_->placement.instances.erase("n2");
    c_->autoscaleLocked(held, clock_.Now());
  }
  EXPECT_EQ(View("m").Reason, "below the floor");
  EXPECT_EQ(Target("m"), 2);
  EXPECT_TRUE(Events().empty());
  // A full step includes replanning, which puts the second replica back on the free node.
  Tick();
  EXPECT_EQ(Holders("m").size(), 2u);
  EXPECT_TRUE(Events().empty());
}

TEST_F(AutoscaleTest, StarvedModelTakesADonorsNodeOnce) {
  // "big" needs 20 GiB, which a1, b3 and b4 hold; "small" is autoscaled and runs three
  // replicas, two of them on nodes big could use.
  auto big = wire::CatalogModel{.Name = "big", .File = "b.gguf", .VRAMGiB = 20, .Replicas = 2};
  // With a floor of 1 and three replicas, "small" can give up one of them.
  auto small = Scaled("small", 1, 3);
  SetCatalog({small, big});
  // a1 already runs big. b1 has too little memory for it, which leaves b3 with speed 10 and b4
  // with speed 20 as nodes worth taking.
  AddNode("a1", Box({GPU("cuda", 50, {24000})}));
  AddNode("b1", Box({GPU("cuda", 50, {8000})}));
  AddNode("b3", Box({GPU("cuda", 10, {24000})}));
  AddNode("b4", Box({GPU("cuda", 20, {24000})}));
  {
    Lock held(c_->mu);
    c_->placement.assigned["a1"] = wholeReplica(big, "cuda", true);
    for (const char* id : {"b1", "b3", "b4"}) c_->placement.assigned[id] = wholeReplica(small, "cuda", true);
    // The target matches the three replicas placed by hand, so the step has no reason of its own
    // to change "small".
    c_->scaler.target["small"] = 3;
  }
  // 4 / (3 x 4) is 0.33. The load must not cause a scaling decision, or the single event expected
  // below could come from that instead.
  demand_ = {{"small", 4}};  // u = 0.33 on three replicas: neither hot nor cold
  LogCapture logs;

  Tick();
  EXPECT_TRUE(Draining("b3")) << "the slower of small's nodes that big can use";
  // The target falls along with the drain, so replanning does not ask for a third replica of
  // "small" again.
  EXPECT_EQ(Target("small"), 2);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0], (ScaleEvent{clock_.Now(), "small", 3, 2, "the node is needed for the floor of big"}));
  EXPECT_NE(logs.With("replica draining")[0].find("its node is needed for the floor of big"), std::string::npos);

  // Nothing more is freed while b3 drains; once released, big gets it.
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(logs.With("replica draining").size(), 1u);
  // The fourth step comes 20 s after the drain began, so b3 is released, and replanning in the
  // same step gives it to big.
  Tick();
  EXPECT_EQ(Holders("big"), (std::vector<std::string>{"a1", "b3"}));
  EXPECT_EQ(Holders("small"), (std::vector<std::string>{"b1", "b4"}));

  // And no drain-and-refill cycle follows.
  for (int i = 0; i < 12; ++i) Tick();
  // After a minute of further steps both models keep their nodes. Big has its two replicas, so it
  // is no longer starved and asks for nothing more.
  EXPECT_EQ(Holders("big"), (std::vector<std::string>{"a1", "b3"}));
  EXPECT_EQ(Holders("small"), (std::vector<std::string>{"b1", "b4"}));
  EXPECT_EQ(logs.With("replica draining").size(), 1u);
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(AutoscaleTest, StarvedModelWithAFreeCandidateFreesNothing) {
  auto big = wire::CatalogModel{.Name = "big", .File = "b.gguf", .VRAMGiB = 20, .Replicas = 2};
  auto small = Scaled("small", 1, 3);
  SetCatalog({small, big});
  AddNode("b1", Box({GPU("cuda", 50, {24000})}));
  AddNode("free", Box({GPU("cuda", 50, {24000})}));
  {
    Lock held(c_->mu);
    c_->placement.assigned["b1"] = wholeReplica(small, "cuda", true);
    // b0 was never added as a node. It only gives "small" a second replica, which puts it above
    // its floor of 1 and lets it be a donor.
    c_->placement.assigned["b0"] = wholeReplica(small, "cuda", true);
    // The free node failed big lately: it is no use to big, so b1 is given up.
    c_->placement.cooldown["free|big"] = clock_.Now() + 1min;
    // With the free node in cooldown, b1 is the one node big can use. No instance has reported
    // there, so the replica is cancelled at once and does not drain.
    EXPECT_TRUE(c_->freeStarvedLocked(held, clock_.Now()));
    c_->scaler.draining.clear();
    // The cancelled assignment is put back, so that the cooldown is the one thing that differs in
    // the second call.
    c_->placement.assigned["b1"] = wholeReplica(small, "cuda", true);
    // Without the cooldown replanning will use the free node.
    c_->placement.cooldown.clear();
    // A usable node is free now, so the function leaves the work to replanning and "small" keeps
    // both replicas.
    EXPECT_FALSE(c_->freeStarvedLocked(held, clock_.Now()));
  }
}

TEST_F(AutoscaleTest, EventsKeepTheNewestHundred) {
  // This request comes before the lock below, because the handler takes the lock itself.
  EXPECT_EQ(Get("/v1/scaling").body, "{\"models\":[],\"gateways_reporting\":0,\"events\":null}\n");
  Lock held(c_->mu);
  // 101 events with From 0 to 100 are logged. The limit is 100, so the one from 0 drops out and
  // the list runs from 1 to 100.
  for (int i = 0; i < 101; ++i) c_->logScaleLocked(held, clock_.Now(), "m", i, i + 1, "r");
  ASSERT_EQ(c_->scaler.scaleLog.size(), 100u);
  EXPECT_EQ(c_->scaler.scaleLog.front().From, 1);
  EXPECT_EQ(c_->scaler.scaleLog.back().From, 100);
}

}  // namespace
}  // namespace controller
