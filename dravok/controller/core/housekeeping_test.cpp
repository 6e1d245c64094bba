// The housekeeping step, release and rebalancing on a fake clock with scripted offers.
#include <gtest/gtest.h>

#include "net/recorder.h"
#include "net/router.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "dravok/controller/sched/place.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using testing::T0;

// A node description with one backend. With `gpu` it lists a single 24576 MB (24 GiB) device, and
// listed devices are what makes a backend count as a GPU one. Without `tg` there is no benchmark,
// so `SpeedOf` passes over the backend and reports CPU at speed 0, even for a GPU box; a `tg` of 0
// is different, since the benchmark then exists and the GPU flag is kept.
wire::Descriptor Box(const std::string& name, bool gpu, std::optional<double> tg, std::string engine = "llama.cpp") {
  wire::Descriptor d;
  d.Node = name;
  wire::BackendStatus b{.Engine = std::move(engine), .Status = "ok"};
  if (gpu) b.Devices.push_back(wire::Device{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 24576});
  if (tg) b.Bench = wire::BenchResult{.GenerateTokS = *tg};
  d.Backends.push_back(b);
  return d;
}

// Holds a controller on a fake clock whose placement hook records each request before answering it
// from `script_`. The helpers write the controller's maps directly, so a test can set up a fleet
// of a given age and then run one step. They take `mu` themselves, as `Reap` does, so tests call
// them outside their own lock scopes.
class HousekeepingTest : public ::testing::Test {
 public:
  HousekeepingTest() : clock_(T0()) {
    c_ = testing::NewTestController(clock_);
    c_->Catalog = {wire::CatalogModel{.Name = "m", .File = "m.gguf", .CPUOK = true, .Replicas = 1}};
    // With no script set the hook offers nothing, so a test that doesn't care about placement sees
    // no assignments but the ones it made. Tests that replace `c_` lose this hook and install
    // their own.
    c_->place = [this](const Controller::Live& live, const std::set<std::string>& busy,
                       const wire::CatalogModel& model) {
      asked_.push_back({model.Name, busy});
      return script_ ? script_(live, busy, model) : Offers{};
    };
  }

  // A registered node heard from `ago` before now.
  void AddNode(const std::string& id, wire::Descriptor d, base::Duration ago = {}) {
    Lock held(c_->mu);
    c_->idents.nodes[id] = std::move(d);
    c_->placement.seen[id] = clock_.Now() - ago;
  }
  // `ago` ages the assignment, which is what the startup grace is measured from. Nothing is
  // reported for the node here, so until `Instance` is called it looks like an engine that has not
  // come up.
  void Assign(const std::string& id, wire::Assignment a, base::Duration ago = {}) {
    Lock held(c_->mu);
    c_->placement.assigned[id] = std::move(a);
    c_->placement.assignedAt[id] = clock_.Now() - ago;
  }
  // Sets the age of the instance report alone. The time the node itself was last heard from is
  // kept separately, in `seen`, and a node counts as lost when both are too old.
  void Instance(const std::string& id, const std::string& model, base::Duration ago = {}, std::string role = "") {
    Lock held(c_->mu);
    c_->placement.instances[id] = {wire::Instance{.Model = model, .Endpoint = "https://" + id, .Engine = "llama.cpp",
                                        .Role = std::move(role)},
                         clock_.Now() - ago};
  }
  // False both for a node without an assignment and for one that holds another model.
  bool Holds(const std::string& id, const std::string& model) {
    Lock held(c_->mu);
    auto it = c_->placement.assigned.find(id);
    return it != c_->placement.assigned.end() && it->second.Model == model;
  }

  // Declared before the controller, so it is built first and destroyed last. Table tests replace
  // `c_` for each case but keep this clock, so ages are given relative to its current time.
  base::FakeClock clock_;
  std::unique_ptr<Controller> c_;
  struct Ask {
    std::string model;
    std::set<std::string> busy;
  };
  // The exclusions of each placement request in order, which show why a node was passed over and
  // not just that it was.
  std::vector<Ask> asked_;
  std::function<Offers(const Controller::Live&, const std::set<std::string>&, const wire::CatalogModel&)> script_;
};

// Runs one step per case to pin down the two reasons for a release: a node whose report and
// contact are both too old, and an assignment with no report once its grace has run out.
TEST_F(HousekeepingTest, LostNodesAndEnginesThatNeverCameUp) {
  struct Case {
    std::string name;
    std::optional<base::Duration> report_age;  // none: no instance report
    base::Duration seen_age;
    base::Duration assigned_age;
    bool released;
    bool lost_only;
  };
  // Both limits are strict: 60s and 3min exactly still pass, one second more does not. With a
  // report present, one recent sign of life is enough to keep the node, whichever of the two it
  // is. With no report, silence does not count and the age of the assignment alone decides, so the
  // node silent for 5min keeps its 2min old assignment. `lost_only` is checked just for released
  // cases.
  const Case cases[] = {
      {"report and contact over a minute old", 61s, 61s, 10min, true, true},
      {"stale report but still polling", 61s, 5s, 10min, false, false},
      {"report and contact exactly a minute old", 60s, 60s, 10min, false, false},
      {"fresh report, silent since", 10s, 61s, 10min, false, false},
      {"no report after the grace", std::nullopt, 1s, 3min + 1s, true, false},
      {"no report, grace just reached", std::nullopt, 1s, 3min, false, false},
      {"no report and silent, within the grace", std::nullopt, 5min, 2min, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_ = testing::NewTestController(clock_);
    c_->Catalog = {wire::CatalogModel{.Name = "m", .Replicas = 1}};
    // A release replans at once, so the hook offers nothing; otherwise a new assignment could hide
    // the release.
    c_->place = [](auto&, auto&, auto&) { return Offers{}; };
    AddNode("n", Box("n", false, 10), tc.seen_age);
    Assign("n", wire::Assignment{.Model = "m"}, tc.assigned_age);
    if (tc.report_age) Instance("n", "m", *tc.report_age);
    c_->Reap();
    Lock held(c_->mu);
    EXPECT_EQ(!c_->placement.assigned.contains("n"), tc.released);
    // Cooldowns are kept per node and model, under the key "node|model", so a node that failed
    // with one model is not barred from others by this entry.
    EXPECT_EQ(c_->placement.cooldown.contains("n|m"), tc.released);
    if (tc.released) {
      // The map stores the moment the cooldown ends, not the one it began.
      EXPECT_EQ(c_->placement.cooldown.at("n|m"), clock_.Now() + c_->FailureCooldown);
      EXPECT_EQ(c_->placement.lostOnly.at("n|m"), tc.lost_only);
      EXPECT_FALSE(c_->placement.assignedAt.contains("n"));
      EXPECT_FALSE(c_->placement.instances.contains("n"));
    }
  }
}

// A lost pipeline is freed by the first of its members the walk meets; the others are
// gone (or placed anew by the replan inside that release) when the walk reaches them.
// A node not heard from for longer than LostAfter is logged once as silent (with its name
// and how long ago it was last heard from), and once as back when it reports again; a node
// that keeps reporting is never logged.
TEST_F(HousekeepingTest, ANodeGoingSilentAndComingBackIsLoggedOnceEach) {
  std::vector<std::string> lines;
  base::log::SetSink(base::log::Format::kText, [&](std::string_view l) {
    if (l.find("node silent") != std::string_view::npos || l.find("node back") != std::string_view::npos)
      lines.emplace_back(l);
  });
  AddNode("n-quiet", Box("box-quiet", false, std::nullopt));
  AddNode("n-busy", Box("box-busy", false, std::nullopt));
  // n-quiet was last heard from at the start, so the steps see it silent for 30s, 1m0s, 1m30s and
  // 2m0s. The third is the first one past the limit and writes the line; the fourth must not
  // repeat it.
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(30s);
    {
      // The lock ends with this block because `Reap` takes `mu` itself.
      Lock held(c_->mu);
      c_->heardLocked(held, "n-busy");
    }
    c_->Reap();
  }
  ASSERT_EQ(lines.size(), 1u) << lines.size();
  EXPECT_NE(lines[0].find(" WARN node silent id=n-quiet name=box-quiet last_report=\"1m30s ago\"\n"),
            std::string::npos)
      << lines[0];
  {
    Lock held(c_->mu);
    c_->heardLocked(held, "n-quiet");
  }
  c_->Reap();
  // n-quiet came back after 2m0s of silence. This further step, 30s later, finds it still within
  // the limit and must log nothing more, which leaves two lines in all.
  clock_.Advance(30s);
  c_->Reap();
  base::log::SetSink(base::log::Format::kText, nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" INFO node back id=n-quiet silent_for=2m0s\n"), std::string::npos) << lines[1];
}

// The walk in `Reap` goes over a snapshot, while one release frees the whole pipeline and replans.
// Each later entry must therefore be compared with the present assignment: here one member is gone
// by then and another already holds a different model.
TEST_F(HousekeepingTest, ReleaseThatFreesAPipelineWhileTheWalkGoesOn) {
  struct Case {
    std::string name;
    std::string head, w1, w2;  // node IDs; the walk goes in ID order
    std::string first;         // the member the walk releases
  };
  const Case cases[] = {
      {"head first", "a-head", "b-w1", "c-w2", "a-head"},
      {"worker first", "b-head", "a-w1", "c-w2", "a-w1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_ = testing::NewTestController(clock_);
    c_->Catalog = {wire::CatalogModel{.Name = "big", .Split = 3}, wire::CatalogModel{.Name = "small", .Replicas = 1}};
    // The second worker is still heard from; the replan inside the release gives it
    // the other model at once.
    c_->place = [&](const Controller::Live& live, const std::set<std::string>& busy, const wire::CatalogModel& m) {
      Offers o;
      if (m.Name == "small" && live.contains(tc.w2) && !busy.contains(tc.w2)) {
        o.push_back({tc.w2, wholeReplica(m, "llama.cpp", false)});
      }
      return o;
    };
    AddNode(tc.head, Box("h", true, 30), 2min);
    AddNode(tc.w1, Box("w1", true, 30), 2min);
    // Its instance report is 2min old like the others, but contact 1s ago keeps it from being lost
    // by itself. It leaves the pipeline through the release of another member.
    AddNode(tc.w2, Box("w2", true, 30), 1s);
    Assign(tc.head, wire::Assignment{.Model = "big", .Role = "head", .Workers = {tc.w1, tc.w2}}, 10min);
    Assign(tc.w1, wire::Assignment{.Model = "big", .Role = "rpc", .Head = tc.head}, 10min);
    Assign(tc.w2, wire::Assignment{.Model = "big", .Role = "rpc", .Head = tc.head}, 10min);
    Instance(tc.head, "big", 2min);
    Instance(tc.w1, "big", 2min, "rpc");
    Instance(tc.w2, "big", 2min, "rpc");
    c_->Reap();
    Lock held(c_->mu);
    EXPECT_FALSE(c_->placement.assigned.contains(tc.head));
    EXPECT_FALSE(c_->placement.assigned.contains(tc.w1));
    ASSERT_TRUE(c_->placement.assigned.contains(tc.w2));
    EXPECT_EQ(c_->placement.assigned.at(tc.w2).Model, "small");
    // The new assignment starts its own grace; the 10min age of the pipeline's assignment must not
    // carry over.
    EXPECT_EQ(c_->placement.assignedAt.at(tc.w2), clock_.Now());
    // Only the member the walk released is cooled down.
    ASSERT_EQ(c_->placement.cooldown.size(), 1u);
    EXPECT_TRUE(c_->placement.cooldown.contains(tc.first + "|big"));
  }
}

TEST_F(HousekeepingTest, CooldownsKeepAReleasedModelOffTheNode) {
  c_->Catalog = {wire::CatalogModel{.Name = "m", .CPUOK = true, .Replicas = 1}};
  // A gain of 0 turns rebalancing off, so each placement request in this test comes from a replan.
  c_->MinGain = 0;
  script_ = [](const Controller::Live& live, const std::set<std::string>& busy, const wire::CatalogModel& m) {
    return place(live, busy, m);
  };
  AddNode("a", Box("a", false, 10));
  AddNode("b", Box("b", false, 10));
  {
    Lock held(c_->mu);
    c_->replanLocked(held);
    ASSERT_TRUE(c_->placement.assigned.contains("a"));
    c_->placement.seen.erase("b");  // b is not live: only a could take the model
    // The release records the cooldown before it replans, so the request made inside this call
    // already lists the node as busy.
    c_->releaseLocked(held, "a", "node reported failure: boom");
    EXPECT_FALSE(c_->placement.assigned.contains("a"));
    EXPECT_TRUE(asked_.back().busy.contains("a"));
  }
  clock_.Advance(c_->FailureCooldown - 1s);
  // Renews the node's last contact after the long jump of the clock, so that the cooldown is what
  // keeps the model off it, one second before its end. The next jump of 2s lands one second past
  // the end.
  AddNode("a", Box("a", false, 10));
  c_->Reap();
  EXPECT_FALSE(Holds("a", "m"));
  clock_.Advance(2s);
  AddNode("a", Box("a", false, 10));
  c_->Reap();
  EXPECT_TRUE(Holds("a", "m"));
}

// The assignment is 1h old when saved and another hour passes before the load, far beyond the
// grace. It must still survive a step 3min after the load and go one second later, which shows
// that loading restarts the count.
TEST_F(HousekeepingTest, AfterARestartEveryAssignmentGetsAFreshGrace) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.json";
  {
    c_->StatePath = path.string();
    AddNode("n", Box("n", false, 10));
    Assign("n", wire::Assignment{.Model = "m"}, 1h);
    Lock held(c_->mu);
    ASSERT_TRUE(c_->saveLocked(held));
  }
  clock_.Advance(1h);
  auto c = testing::NewTestController(clock_);
  // The model has to be in the new controller's catalog too, since assignments of models that are
  // not there are dropped for that reason alone.
  c->Catalog = c_->Catalog;
  c->place = [](auto&, auto&, auto&) { return Offers{}; };
  ASSERT_TRUE(c->LoadState(path));
  clock_.Advance(3min);
  c->Reap();
  {
    Lock held(c->mu);
    EXPECT_TRUE(c->placement.assigned.contains("n"));
  }
  clock_.Advance(1s);
  c->Reap();
  Lock held(c->mu);
  EXPECT_FALSE(c->placement.assigned.contains("n"));
  // The release came from the startup grace and not from a lost node, so it is not marked as loss
  // only.
  EXPECT_FALSE(c->placement.lostOnly.at("n|m"));
}

// After a restart a stored node that has not reported since is no candidate for a
// placement (it may have stopped long before), though it stays live for the release of
// its own assignment; once it reports it is one again.
TEST_F(HousekeepingTest, AfterARestartOnlyNodesHeardSinceArePlaced) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.json";
  {
    c_->StatePath = path.string();
    AddNode("a-stopped", Box("a-stopped", false, 10));
    AddNode("b-working", Box("b-working", false, 10));
    Lock held(c_->mu);
    ASSERT_TRUE(c_->saveLocked(held));
  }
  clock_.Advance(10min);
  auto c = testing::NewTestController(clock_);
  // Two replicas are wanted and there are two nodes, so one left empty has been excluded; the
  // demand was not already met.
  c->Catalog = {wire::CatalogModel{.Name = "m", .File = "m.gguf", .CPUOK = true, .Replicas = 2}};
  c->place = [](const Controller::Live& live, const std::set<std::string>& busy, const wire::CatalogModel& m) {
    return place(live, busy, m);
  };
  ASSERT_TRUE(c->LoadState(path));
  auto router = c->Handler();
  // A node's fetch of its assignment counts as hearing from it. The callers rule out just 404,
  // because the contact matters here and not the answer.
  auto poll = [&](const std::string& id) {
    net::Request req{.method = "GET", .target = "/v1/nodes/" + id + "/assignment",
                     .path = "/v1/nodes/" + id + "/assignment"};
    net::ResponseRecorder w;
    router->Serve(req, w);
    return w.status();
  };
  EXPECT_NE(poll("b-working"), 404);
  c->Reap();
  {
    Lock held(c->mu);
    EXPECT_TRUE(c->placement.assigned.contains("b-working"));
    EXPECT_FALSE(c->placement.assigned.contains("a-stopped")) << "placed on a node not heard from since the start";
    EXPECT_TRUE(c->liveLocked(held).contains("a-stopped")) << "still counted live until it is lost";
  }
  // The same node without an assignment gets the second replica on the next step; this contact is
  // what has changed.
  EXPECT_NE(poll("a-stopped"), 404);
  c->Reap();
  Lock held(c->mu);
  EXPECT_TRUE(c->placement.assigned.contains("a-stopped")) << "a node that reported is a candidate again";
}

TEST_F(HousekeepingTest, ARemovedModelLosesItsAssignmentsWithoutCooldown) {
  c_->Catalog = {wire::CatalogModel{.Name = "gone", .Replicas = 2}, wire::CatalogModel{.Name = "m", .Replicas = 1}};
  AddNode("a", Box("a", false, 10));
  AddNode("b", Box("b", false, 10));
  AddNode("c", Box("c", false, 10));
  Assign("a", wire::Assignment{.Model = "gone"});
  Assign("b", wire::Assignment{.Model = "gone"});
  Assign("c", wire::Assignment{.Model = "m"});
  Instance("a", "gone");
  {
    Lock held(c_->mu);
    // The key is the node a replica moves to and the value the node it moves from. The pair has to
    // go with the model, or it would refer to assignments that no longer exist.
    c_->placement.migrating["b"] = "a";
    c_->Catalog.erase(c_->Catalog.begin());
  }
  c_->Reap();
  Lock held(c_->mu);
  EXPECT_FALSE(c_->placement.assigned.contains("a"));
  EXPECT_FALSE(c_->placement.assigned.contains("b"));
  EXPECT_FALSE(c_->placement.instances.contains("a"));
  EXPECT_TRUE(c_->placement.assigned.contains("c"));
  // Losing a model because the catalog dropped it is no failure of the node, so nothing may hold
  // it back from later placements.
  EXPECT_TRUE(c_->placement.cooldown.empty());
  EXPECT_TRUE(c_->placement.migrating.empty());
}

// A move from CPU to GPU counts as better at whatever speed, and one from GPU to CPU never does.
// Within one kind the new speed must reach `MinGain` times the old.
TEST_F(HousekeepingTest, GainDecidesWhetherAReplicaMoves) {
  struct Case {
    std::string name;
    bool from_gpu;
    std::optional<double> from_tg;
    bool to_gpu;
    double to_tg;
    bool moves;
  };
  // The bounds fit a gain of 1.5: from 10, a node at 15 reaches 1.5 × 10 and one at 14.9 does not.
  // A speed of 0, measured or assumed for want of a benchmark, gives nothing to multiply, so such
  // a replica stays unless it can go from CPU to GPU.
  const Case cases[] = {
      {"CPU to a slower GPU", false, 10, true, 5, true},
      {"CPU without benchmark to a GPU", false, std::nullopt, true, 5, true},
      {"GPU 10 to GPU 15", true, 10, true, 15, true},
      {"GPU 10 to GPU 14.9", true, 10, true, 14.9, false},
      {"CPU 10 to CPU 15", false, 10, false, 15, true},
      {"CPU without benchmark to a fast CPU", false, std::nullopt, false, 1000, false},
      {"GPU to a faster CPU", true, 10, false, 1000, false},
      {"GPU at 0 to any GPU", true, 0, true, 1000, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_ = testing::NewTestController(clock_);
    c_->Catalog = {wire::CatalogModel{.Name = "m", .CPUOK = true, .Replicas = 1}};
    c_->place = [](const Controller::Live& live, const std::set<std::string>& busy, const wire::CatalogModel& m) {
      return place(live, busy, m);
    };
    AddNode("old", Box("old", tc.from_gpu, tc.from_tg));
    AddNode("new", Box("new", tc.to_gpu, tc.to_tg));
    // The engine must be named, because the current speed is looked up by it. Left empty, a GPU
    // replica would count as CPU at 0 and move to GPU 14.9 as well.
    Assign("old", wire::Assignment{.Model = "m", .Engine = "llama.cpp", .GPU = tc.from_gpu});
    // A replica without a fresh report is not considered for a move, so even the cases that should
    // move would stay put without this.
    Instance("old", "m");
    c_->Reap();
    Lock held(c_->mu);
    // The one wanted replica is already placed, so an assignment on the new node can come from
    // rebalancing alone.
    EXPECT_EQ(c_->placement.assigned.contains("new"), tc.moves);
    EXPECT_EQ(c_->placement.migrating.contains("new"), tc.moves);
    EXPECT_TRUE(c_->placement.assigned.contains("old"));  // the old replica serves on meanwhile
    if (tc.moves) {
      EXPECT_EQ(c_->placement.migrating.at("new"), "old");
      EXPECT_EQ(c_->placement.assignedAt.at("new"), clock_.Now());
    }
  }
}

// From CPU at 10 to GPU at 100 a move would start at once, so in each case the setup is the one
// thing that prevents it.
TEST_F(HousekeepingTest, RebalanceSkipsWhatItMustNotMove) {
  struct Case {
    std::string name;
    std::function<void(Controller&)> setup;
  };
  // The 16s report is past `Liveness` but far from the age at which a node is lost, so the replica
  // is skipped and yet keeps its assignment.
  const Case cases[] = {
      {"instance report older than the liveness window",
       [&](Controller& c) { c.placement.instances["old"].seen = clock_.Now() - 16s; }},
      {"draining replica", [&](Controller& c) { c.scaler.draining["old"] = clock_.Now() + 1min; }},
      {"pipeline head", [](Controller& c) { c.placement.assigned["old"].Role = "head"; }},
      {"a move already in flight",
       [](Controller& c) {
         // The target needs an assignment, and a recent one: without it the move would be
         // abandoned, or the assignment released, and "old" would be free to move again. As it
         // never reports, the move stays in flight.
         c.placement.assigned["elsewhere"] = wire::Assignment{.Model = "m"};
         c.placement.assignedAt["elsewhere"] = c.Now();
         c.placement.migrating["elsewhere"] = "old";
       }},
      {"the faster node is cooling down for the model",
       [&](Controller& c) { c.placement.cooldown["new|m"] = clock_.Now() + 1min; }},
      {"the faster node is quarantined", [](Controller& c) { c.books.quarantined["new"] = quarantine{.Reason = "x"}; }},
      {"the faster node is not cleared", [](Controller& c) { c.Catalog[0].Class = "internal"; }},
      {"rebalancing off", [](Controller& c) { c.MinGain = 0; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_ = testing::NewTestController(clock_);
    c_->Catalog = {wire::CatalogModel{.Name = "m", .CPUOK = true, .Replicas = 1}};
    c_->place = [](const Controller::Live& live, const std::set<std::string>& busy, const wire::CatalogModel& m) {
      return place(live, busy, m);
    };
    AddNode("old", Box("old", false, 10));
    AddNode("new", Box("new", true, 100));
    Assign("old", wire::Assignment{.Model = "m", .Engine = "llama.cpp"});
    Instance("old", "m");
    {
      Lock held(c_->mu);
      // Partner trust clears "old" for the internal class, so in that case it keeps the model
      // while "new", which has no trust entry, is excluded.
      c_->idents.trust["old"] = "partner";
      // Runs under the lock, which is why the setups write the fields directly and do not use the
      // fixture's helpers.
      tc.setup(*c_);
    }
    c_->Reap();
    Lock held(c_->mu);
    EXPECT_FALSE(c_->placement.migrating.contains("new"));
    EXPECT_EQ(c_->placement.assigned.at("old").Model, "m");
  }
}

// A move finishes when the new replica serves; it releases the old one only while
// both nodes still hold the model that moved.
TEST_F(HousekeepingTest, MovesInFlightFinishOrAreDropped) {
  struct Case {
    std::string name;
    std::function<void(HousekeepingTest&)> setup;
    bool pair_kept;
    std::string old_holds;  // model the old node holds afterwards ("" for none)
    std::string new_holds;
  };
  // The starting point is a move whose new node has an assignment but no report. A fresh report
  // ends the move, a missing or stale one leaves it waiting, and a target without an assignment
  // drops it. Where the two nodes no longer hold the same model, the pair goes but the old
  // assignment stays.
  const Case cases[] = {
      {"new replica serves", [](HousekeepingTest& t) { t.Instance("new", "m"); }, false, "", "m"},
      {"new replica not up yet", [](HousekeepingTest&) {}, true, "m", "m"},
      {"new replica's report is stale", [](HousekeepingTest& t) { t.Instance("new", "m", 16s); }, true, "m", "m"},
      {"new node lost its assignment",
       [](HousekeepingTest& t) {
         Lock held(t.c_->mu);
         t.c_->placement.assigned.erase("new");
         t.c_->placement.assignedAt.erase("new");
       },
       false, "m", ""},
      {"old node given another model meanwhile",
       [](HousekeepingTest& t) {
         t.Assign("old", wire::Assignment{.Model = "x"});
         t.Instance("new", "m");
       },
       false, "x", "m"},
      {"new node given another model meanwhile",
       [](HousekeepingTest& t) {
         t.Assign("new", wire::Assignment{.Model = "x"});
         t.Instance("new", "x");
       },
       false, "m", "x"},
      {"old node released while the new one comes up",
       [](HousekeepingTest& t) {
         {
           // This scope ends before `Instance`, which takes the lock itself.
           Lock held(t.c_->mu);
           t.c_->releaseLocked(held, "old", "node reported failure: boom");
         }
         t.Instance("new", "m");
       },
       false, "", "m"},
      {"new node released while it comes up",
       [](HousekeepingTest& t) {
         Lock held(t.c_->mu);
         t.c_->releaseLocked(held, "new", "engine never came up");
       },
       false, "m", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_ = testing::NewTestController(clock_);
    c_->Catalog = {wire::CatalogModel{.Name = "m", .Replicas = 1}, wire::CatalogModel{.Name = "x"}};
    // Without offers no new move can start and no release can be refilled, so what the nodes hold
    // afterwards comes from the setup and the finishing step.
    c_->place = [](auto&, auto&, auto&) { return Offers{}; };
    AddNode("old", Box("old", false, 10));
    AddNode("new", Box("new", true, 100));
    Assign("old", wire::Assignment{.Model = "m", .Engine = "llama.cpp"});
    Instance("old", "m");
    Assign("new", wire::Assignment{.Model = "m", .Engine = "llama.cpp", .GPU = true});
    {
      Lock held(c_->mu);
      c_->placement.migrating["new"] = "old";
    }
    tc.setup(*this);
    {
      Lock held(c_->mu);
      // Called directly and not through `Reap`, so that the walk for lost nodes, autoscaling and
      // the step's replan cannot change the result.
      c_->rebalanceLocked(held, c_->liveLocked(held));
      EXPECT_EQ(c_->placement.migrating.contains("new"), tc.pair_kept);
    }
    for (const auto& [node, want] : {std::pair<std::string, std::string>{"old", tc.old_holds}, {"new", tc.new_holds}}) {
      Lock held(c_->mu);
      auto it = c_->placement.assigned.find(node);
      EXPECT_EQ(it == c_->placement.assigned.end() ? "" : it->second.Model, want) << node;
    }
    Lock held(c_->mu);
    // The old node also ends up empty in the case where it was released for a failure, and there a
    // cooldown is expected; the name singles out the finished move.
    if (tc.old_holds.empty() && tc.name == "new replica serves") {
      EXPECT_FALSE(c_->placement.cooldown.contains("old|m"));  // a finished move is no failure
      EXPECT_FALSE(c_->placement.instances.contains("old"));
    }
  }
}

// Three replicas are missing, so the hook is asked three times, each time with exclusions worked
// out afresh from what the previous answer placed.
TEST_F(HousekeepingTest, ReplanAsksForEachMissingReplicaWithTheExclusions) {
  c_->Catalog = {wire::CatalogModel{.Name = "m", .VRAMGiB = 12, .Replicas = 3, .Class = "internal"}};
  c_->MinGain = 0;
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    wire::Descriptor d = Box(id, true, 50);
    // Puts a and b on one machine, so they share its memory; the empty name leaves the others on
    // their own.
    d.Machine = std::string(id) < "c" ? "shared" : "";
    AddNode(id, d);
    Lock held(c_->mu);
    c_->idents.trust[id] = "partner";
  }
  {
    Lock held(c_->mu);
    c_->idents.trust["d"] = "volunteer";  // not cleared for internal
    c_->placement.cooldown["e|m"] = clock_.Now() + 1min;
  }
  // Set through `script_` and not `place`, so that the recording hook stays in use.
  script_ = [](const Controller::Live& live, const std::set<std::string>& busy, const wire::CatalogModel& m) {
    return place(live, busy, m);
  };
  c_->Reap();
  // a and b share a 24 GiB machine: once a holds the 12 GiB model, b has no room.
  ASSERT_EQ(asked_.size(), 3u);
  // First d is excluded for its trust and e for its cooldown, and a is chosen. Then a is busy and
  // b shares its memory, which leaves c. The third request finds all five excluded and the last
  // replica stays unplaced.
  EXPECT_EQ(asked_[0].busy, (std::set<std::string>{"d", "e"}));
  EXPECT_EQ(asked_[1].busy, (std::set<std::string>{"a", "b", "d", "e"}));
  EXPECT_EQ(asked_[2].busy, (std::set<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(Holds("a", "m"));
  EXPECT_TRUE(Holds("c", "m"));
  EXPECT_FALSE(Holds("b", "m"));
  for (const auto& ask : asked_) EXPECT_EQ(ask.model, "m");
}

}  // namespace
}  // namespace controller
