// Availability targets: failure domains and predictions, availability sampling, the
// scale in force, replicas added between replanning's passes, keep counts and the
// redundancy view.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "dravok/controller/sched/testkit.h"
#include "net/recorder.h"
#include "net/router.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using testing::Box;
using testing::GPU;
using testing::LogCapture;

std::shared_ptr<const Profiles> Fleet(std::vector<scaling::ScaleEntry> scales, double site = 0.995) {
  auto p = std::make_shared<Profiles>();
  p->ID = "fleet-1";
  p->Kind = std::string(scaling::kProfilesKind);
  p->Scales = std::move(scales);
  p->SiteAvail = site;
  return p;
}

wire::CatalogModel Targeted(std::string name, double target, double vram = 1) {
  return wire::CatalogModel{
      .Name = std::move(name), .File = "m.gguf", .VRAMGiB = vram, .Replicas = 1, .Target = target};
}

// The helpers take the controller's mutex themselves, and it is not recursive, so a test must call
// them before it locks or after it lets go.
class RedundancyTest : public testing::PlacementTest {
 protected:
  RedundancyTest() { c_->MinGain = 0; }

  void Node(const std::string& id, double tg, const std::string& owner = "", const std::string& machine = "") {
    auto d = Box({GPU("cuda", tg, {24000})});
    d.Machine = machine;
    AddNode(id, d);
    Lock held(c_->mu);
    if (!owner.empty()) c_->books.owners[id] = owner;
  }
  void Assign(const std::string& id, const wire::CatalogModel& m) {
    Lock held(c_->mu);
    c_->placement.assigned[id] = wholeReplica(m, "cuda", true);
  }
  void SetCatalog(std::vector<wire::CatalogModel> catalog) {
    Lock held(c_->mu);
    c_->Catalog = std::move(catalog);
  }
  void PlaceRedundant() {
    Lock held(c_->mu);
    c_->placeRedundantLocked(held, c_->liveLocked(held), clock_.Now());
  }
  int Keep(const std::string& model) {
    Lock held(c_->mu);
    auto it = c_->scaler.redKeep.find(model);
    return it == c_->scaler.redKeep.end() ? -1 : it->second;
  }
  std::string View() {
    net::Request req{.method = "GET", .target = "/v1/redundancy", .path = "/v1/redundancy"};
    net::ResponseRecorder w;
    c_->Handler()->Serve(req, w);
    EXPECT_EQ(w.status(), 200);
    return w.body;
  }
};

// No node has a sample, so each counts as 0.9. A domain gives the site figure times the chance
// that one of its nodes is up, and domains fail independently: one node gives 0.995 x 0.9 =
// 0.8955, two domains 1 - 0.1045 x 0.1045 = 0.98907975, two nodes in one domain 0.995 x 0.99 =
// 0.98505.
TEST_F(RedundancyTest, PredictionsGroupNodesByFailureDomain) {
  Node("n1", 10);
  Node("n2", 10);
  Node("o1", 10, "x", "box-a");
  Node("o2", 10, "x", "box-b");
  Node("m1", 10, "", "box");
  Node("m2", 10, "", "box");
  Node("p1", 10, "y", "box");
  struct Case {
    std::vector<std::string> hot;
    double want;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{"n1"}, 0.8955},
      {{"n1", "n2"}, 0.98907975},
      {{"o1", "o2"}, 0.98505},         // one owner, two machines: one domain
      {{"m1", "m2"}, 0.98505},         // one machine
      {{"m1", "p1"}, 0.98907975},      // the owner comes before the machine
  };
  Lock held(c_->mu);
  for (const auto& c : cases) {
    EXPECT_NEAR(c_->predictedLocked(held, c.hot, 0.995), c.want, 1e-12) << ::testing::PrintToString(c.hot);
  }
  EXPECT_EQ(c_->domainOfLocked(held, "p1"), "owner:y");
  EXPECT_EQ(c_->domainOfLocked(held, "m1"), "machine:box");
  EXPECT_EQ(c_->domainOfLocked(held, "n1"), "node:n1");
  EXPECT_EQ(c_->domainOfLocked(held, "unknown"), "node:unknown");
}

// The number beside each scale's name is an upper bound on nodes: 10 still fits the first, 11
// moves to the second, and 60, past the last bound, stays there.
TEST_F(RedundancyTest, ScaleFollowsTheOnlineNodeCount) {
  c_->Redundancy = Fleet({{{"ten", 10}, {2, false, 1}}, {{"fifty", 50}, {3, true, 0}}});
  LogCapture logs;
  auto pass = [&](int online) {
    std::map<std::string, wire::Descriptor> live;
    for (int i = 0; i < online; ++i) live["n" + std::to_string(i)] = wire::Descriptor{};
    Lock held(c_->mu);
    c_->placeRedundantLocked(held, Controller::Live(live), clock_.Now());
    return std::make_pair(c_->scaler.redScale, c_->scaler.redParams);
  };
  EXPECT_EQ(pass(10), std::make_pair(std::string("ten"), RedundancyParams{2, false, 1}));
  EXPECT_EQ(pass(11), std::make_pair(std::string("fifty"), RedundancyParams{3, true, 0}));
  EXPECT_EQ(pass(60), std::make_pair(std::string("fifty"), RedundancyParams{3, true, 0}));
  const auto lines = logs.With("redundancy scale");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("scale=ten online=10 max_hot=2 big_first=false from=\"\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("scale=fifty online=11 max_hot=3 big_first=true from=ten"), std::string::npos) << lines[1];
}

// One node is seen at each sample, one has been silent since two minutes before the start, and one
// has no seen time at all; the last two must fall alike.
TEST_F(RedundancyTest, SamplingWaitsAndWeighsAtMostAnHour) {
  Node("up", 10);
  Node("gone", 10);
  Node("never", 10);
  const base::Time start = clock_.Now();
  auto sample = [&](base::Duration after) {
    Lock held(c_->mu);
    const base::Time now = start + after;
    c_->placement.seen["up"] = now;
    c_->placement.seen["gone"] = start - 2min;
    c_->placement.seen.erase("never");
    c_->sampleAvailLocked(held, now);
    return c_->scaler.avail;
  };
  auto weight = [](double seconds) { return 1 - std::exp(-seconds / 604800); };

  // Off: nothing is sampled, ever.
  EXPECT_TRUE(sample(10min).empty());
  EXPECT_TRUE(c_->scaler.availStart.IsZero());

  c_->Redundancy = Fleet({{{"all", 0}, {2, false, 0}}});
  EXPECT_TRUE(sample(0s).empty()) << "the first call only starts the clock";
  EXPECT_TRUE(sample(3min - 1ns).empty());
  // The last sample time still equals the start, so this first sample weighs the full 180 seconds,
  // about 0.0003, and takes a node that is up from 0.9 to about 0.90003.
  auto a = sample(3min);
  double w = weight(180);
  EXPECT_NEAR(a["up"], 0.9 + 0.1 * w, 1e-15);
  EXPECT_NEAR(a["gone"], 0.9 - 0.9 * w, 1e-15);
  EXPECT_NEAR(a["never"], 0.9 - 0.9 * w, 1e-15);
  EXPECT_EQ(sample(3min + 59s), a) << "less than a minute after the last sample";

  const double up = a["up"];
  // Exactly one minute after the last sample is enough. The 59-second call must not have moved the
  // sample time, or this call would come too early.
  a = sample(4min);
  EXPECT_NEAR(a["up"], up + (1 - up) * weight(60), 1e-15);
  EXPECT_NEAR(weight(60), 0.0000992, 1e-7);

  // A five-hour gap weighs as one hour.
  const double gone = a["gone"];
  a = sample(4min + 5h);
  EXPECT_NEAR(a["gone"], gone - gone * weight(3600), 1e-15);
  EXPECT_NEAR(weight(3600), 0.00593, 1e-5);
}

// The hot lists name the least available node first, so the first case passes only if keepLocked
// sorts before it counts. The domains are separate: two replicas give 1 - 0.01495 x 0.1045 =
// 0.99844, and the third lifts that to 0.99922.
TEST_F(RedundancyTest, KeepCountIsTheShortestPrefixMeetingTheTarget) {
  c_->Redundancy = Fleet({{{"all", 0}, {16, false, 0}}});
  Node("hi", 10);
  Node("mid", 10);
  Node("lo", 10);
  struct Case {
    std::vector<std::string> hot;
    double target;
    int max_hot;
    int want;
  };
  const std::vector<Case> cases = {
      {{"lo", "mid", "hi"}, 0.98, 16, 1},     // hi alone: 0.995 x 0.99
      {{"lo", "mid", "hi"}, 0.999, 16, 3},    // hi and mid give 0.99844
      {{"lo", "mid", "hi"}, 0.999, 2, 2},     // capped
      {{"lo", "mid", "hi"}, 0.99999, 16, 3},  // never reached: all of them
      {{}, 0.9, 16, 0},
  };
  Lock held(c_->mu);
  c_->scaler.avail = {{"hi", 0.99}, {"mid", 0.9}, {"lo", 0.5}};
  for (const auto& c : cases) {
    EXPECT_EQ(c_->keepLocked(held, c.hot, c.max_hot, Targeted("m", c.target)), c.want)
        << c.target << " max_hot " << c.max_hot;
  }
}

TEST_F(RedundancyTest, ReplanAddsAReplicaInAnUnusedDomainFirst) {
  c_->Redundancy = Fleet({{{"all", 0}, {3, false, 0}}});
  // One replica gives 0.8955 and two in separate domains 0.98908, so 0.988 is met by two replicas
  // only when their owners differ.
  auto a = Targeted("a", 0.988);
  a.MaxReplicas = 4;
  auto idle = Targeted("idle", 0.99);
  idle.Nodes = {"nobody"};  // no node may take it
  SetCatalog({a, idle});
  Node("x1", 90, "x");
  Node("x2", 80, "x");
  Node("x3", 70, "x");
  Node("y1", 10);
  LogCapture logs;
  {
    Lock held(c_->mu);
    c_->replanLocked(held);
  }
  // The first pass puts the catalog's replica on the fastest node; the slow node of
  // another owner beats the second fastest, which shares x1's owner.
  EXPECT_EQ(Holders("a"), (std::vector<std::string>{"x1", "y1"}));
  ASSERT_EQ(logs.With("why=redundancy").size(), 1u);
  EXPECT_NE(logs.With("why=redundancy")[0].find("model=a node=y1"), std::string::npos);
  EXPECT_EQ(Keep("a"), 2);
  EXPECT_EQ(Keep("idle"), 0) << "a model without an online replica gets none here";
  EXPECT_TRUE(Holders("idle").empty());

  // The autoscaler keeps the keep count as its floor.
  {
    Lock held(c_->mu);
    c_->autoscaleLocked(held, clock_.Now());
    EXPECT_EQ(c_->scaler.scaleView["a"].Floor, 2);
  }

  // With only nodes of the same owner left they are taken one at a time until the
  // target is met: the pair gives 0.98505, three give 0.994005.
  {
    Lock held(c_->mu);
    // Both records go: without the assignment x1 is the only holder left, and without the node y1
    // cannot be picked again.
    c_->placement.assigned.erase("y1");
    c_->idents.nodes.erase("y1");
  }
  PlaceRedundant();
  EXPECT_EQ(Holders("a"), (std::vector<std::string>{"x1", "x2", "x3"}));
  EXPECT_EQ(Keep("a"), 3);

  // At 0.985 the pair of the two most available replicas is enough.
  a.Target = 0.985;
  idle.Target = 0;
  SetCatalog({a, idle});
  PlaceRedundant();
  EXPECT_EQ(Keep("a"), 2);
  EXPECT_EQ(Keep("idle"), -1) << "a model without a target has no keep count";
}

// Each model starts with one replica and a single node is free, so the pass has one replica to
// give. A raw gain is 0.98908 - 0.8955 = 0.09358; divided by memory it becomes 0.0117 at 8 GiB,
// 0.0468 at 2 and 0.187 at 0.5.
TEST_F(RedundancyTest, WinnerIsTheLargestGain) {
  struct Case {
    std::string name;
    double vram_a, vram_b;
    bool big_first;
    double target_a;
    std::string want;  // the model that gets the free node
  };
  const std::vector<Case> cases = {
      {"equal gains: the earlier model", 1, 1, false, 0.99, "a"},
      {"per GiB: the smaller model", 8, 1, false, 0.99, "b"},
      {"big first: gains as they are", 8, 1, true, 0.99, "a"},
      {"no memory figure: the gain unscaled beats half of it", 0, 2, false, 0.99, "a"},
      {"no memory figure: the gain unscaled loses to twice it", 0, 0.5, false, 0.99, "b"},
      {"a model at its target takes nothing", 1, 1, false, 0.85, "b"},
  };
  for (const auto& c : cases) {
    // A controller per case keeps the nodes and placements of one case out of the next. It is
    // swapped into the fixture because the helpers work on the fixture's controller.
    auto ctl = testing::NewTestController(clock_);
    std::swap(c_, ctl);
    c_->Redundancy = Fleet({{{"all", 0}, {2, c.big_first, 0}}});
    auto a = Targeted("a", c.target_a, c.vram_a);
    auto b = Targeted("b", 0.99, c.vram_b);
    SetCatalog({a, b});
    Node("na", 10);
    Node("nb", 10);
    Node("free", 10);
    Assign("na", a);
    Assign("nb", b);
    PlaceRedundant();
    // A fatal assertion would return from the test here and skip the swap back below.
    EXPECT_EQ(At("free").Model, c.want) << c.name;
    std::swap(c_, ctl);
  }
}

// Five models at a cap of 16 hold 80 replicas; 5 are assigned at the start, leaving 75 to add. The
// first pass stops at 64, the second adds the other 11 and the third finds all five models at the
// cap.
TEST_F(RedundancyTest, PlacesAtMost64ReplicasPerPass) {
  c_->Redundancy = Fleet({{{"all", 0}, {16, false, 0}}});
  std::vector<wire::CatalogModel> catalog;
  for (int i = 0; i < 5; ++i) catalog.push_back(Targeted("m" + std::to_string(i), 0.99));
  SetCatalog(catalog);
  for (int i = 0; i < 90; ++i) {
    const std::string id = "n" + std::to_string(100 + i);
    Node(id, 10);
    Lock held(c_->mu);
    // Sixteen such replicas together predict about 0.56, so the 0.99 target is out of reach and
    // the keep counts end at the cap too.
    c_->scaler.avail[id] = 0.05;  // each replica adds little: the cap of 16 decides
  }
  for (int i = 0; i < 5; ++i) Assign("n" + std::to_string(100 + i), catalog[static_cast<size_t>(i)]);
  LogCapture logs;

  PlaceRedundant();
  EXPECT_EQ(logs.With("why=redundancy").size(), 64u);
  PlaceRedundant();
  EXPECT_EQ(logs.With("why=redundancy").size(), 75u);
  PlaceRedundant();
  EXPECT_EQ(logs.With("why=redundancy").size(), 75u);
  for (const auto& m : catalog) {
    EXPECT_EQ(Holders(m.Name).size(), 16u) << m.Name;
    EXPECT_EQ(Keep(m.Name), 16) << m.Name;
  }
}

// Without profiles the model list is null and the profile, scale and site fields drop out, yet the
// nodes still carry their figures: n1 the 0.9 of a node without a sample, n2 its stored 0.5.
TEST_F(RedundancyTest, ViewWhenOffStillListsTheNodes) {
  SetCatalog({Targeted("a", 0.99)});
  Node("n1", 10, "alice");
  Node("n2", 10, "", "box");
  {
    Lock held(c_->mu);
    c_->placement.seen["n2"] = clock_.Now() - 61s;
    c_->scaler.avail["n2"] = 0.5;
  }
  EXPECT_EQ(View(),
            "{\"on\":false,\"params\":{\"max_hot\":0,\"big_first\":false,\"warm_copies\":0},\"online\":1,"
            "\"models\":null,\"nodes\":{\"n1\":{\"avail\":0.9,\"domain\":\"owner:alice\",\"online\":true},"
            "\"n2\":{\"avail\":0.5,\"domain\":\"machine:box\",\"online\":false}}}\n");
}

// With a site figure of 1 a single node predicts its own 0.9. The model without a target is not
// listed.
TEST_F(RedundancyTest, ViewWhenOn) {
  c_->Redundancy = Fleet({{{"all", 0}, {2, false, 1}}}, 1);
  auto a = Targeted("a", 0.5);
  auto plain = Targeted("plain", 0);
  SetCatalog({plain, a});
  Node("n1", 10);
  Assign("n1", a);
  // No pass has run yet: hot list and prediction are already worked out, while the scale is left
  // out and the parameters and keep count are still at their defaults.
  EXPECT_EQ(View(),
            "{\"on\":true,\"profiles\":\"fleet-1\",\"params\":{\"max_hot\":0,\"big_first\":false,\"warm_copies\":0},"
            "\"site_avail\":1,\"online\":1,\"models\":[{\"model\":\"a\",\"target\":0.5,\"floor\":1,\"hot\":[\"n1\"],"
            "\"predicted\":0.9,\"keep\":0}],\"nodes\":{\"n1\":{\"avail\":0.9,\"domain\":\"node:n1\",\"online\":true}}}\n");
  // The pass adds no replica, as 0.9 already meets 0.5, but it fills in the scale, the parameters
  // and a keep count of 1.
  PlaceRedundant();
  EXPECT_EQ(View(),
            "{\"on\":true,\"profiles\":\"fleet-1\",\"scale\":\"all\",\"params\":{\"max_hot\":2,\"big_first\":false,"
            "\"warm_copies\":1},\"site_avail\":1,\"online\":1,\"models\":[{\"model\":\"a\",\"target\":0.5,\"floor\":1,"
            "\"hot\":[\"n1\"],\"predicted\":0.9,\"keep\":1}],\"nodes\":{\"n1\":{\"avail\":0.9,\"domain\":\"node:n1\","
            "\"online\":true}}}\n");
}

TEST_F(RedundancyTest, AvailabilitySurvivesARestart) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.json";
  ASSERT_TRUE(c_->LoadState(path));
  c_->Redundancy = Fleet({{{"all", 0}, {2, false, 0}}});
  Node("n1", 10);
  {
    Lock held(c_->mu);
    // The first call only starts the clock, and the second, three minutes on, takes the one
    // sample. The test clock is not advanced, so the seen time is moved ahead by hand, or the node
    // would count as down.
    c_->sampleAvailLocked(held, clock_.Now());
    c_->placement.seen["n1"] = clock_.Now() + 3min;
    c_->sampleAvailLocked(held, clock_.Now() + 3min);
    ASSERT_EQ(c_->scaler.avail.size(), 1u);
    ASSERT_TRUE(c_->saveLocked(held));
  }
  // A second controller reads the saved file, so its figures can only come from there; a value
  // above 0.9 shows a real sample and not the start value.
  auto back = testing::NewTestController(clock_);
  ASSERT_TRUE(back->LoadState(path));
  EXPECT_EQ(back->scaler.avail, c_->scaler.avail);
  EXPECT_GT(back->scaler.avail["n1"], 0.9);
}

}  // namespace
}  // namespace controller
