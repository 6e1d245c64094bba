// Fixed split placement and the peers a head receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dravok/controller/sched/testkit.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using testing::Box;
using testing::GPU;

// Most tests call placeSplitLocked directly through PlaceSplit, which leaves out the rest of
// replanning. The helpers take c_->mu themselves, so a test calls them without holding it.
class SplitTest : public testing::PlacementTest {
 protected:
  // This reaches just the controller the base fixture built. A test that puts a new controller
  // into c_ and depends on MinGain has to set it again.
  SplitTest() { c_->MinGain = 0; }

  // Runs fixed split placement of `pipelines` pipelines over the live nodes.
  std::set<std::string> PlaceSplit(wire::CatalogModel model, int pipelines, std::set<std::string> busy = {}) {
    Lock held(c_->mu);
    // The model is a by-value copy, so the caller's Replicas stays as it was. placeSplitLocked
    // reads Replicas as the number of pipelines, not of nodes.
    model.Replicas = pipelines;
    c_->placeSplitLocked(held, c_->liveLocked(held), busy, clock_.Now(), model);
    // Holds the nodes passed in as busy plus each node that placement gave an assignment.
    return busy;
  }
  std::vector<std::string> Heads() {
    Lock held(c_->mu);
    std::vector<std::string> out;
    for (const auto& [id, a] : c_->placement.assigned) {
      if (a.Role == "head") out.push_back(id);
    }
    return out;
  }
};

// `vram` is the need of the whole model and `split` counts the head too: Big(60, 3) is a head and
// two workers with 20 GiB each. Replicas stays unset for the caller to fill in.
wire::CatalogModel Big(double vram, int split) {
  return wire::CatalogModel{.Name = "big", .File = "big.gguf", .URL = "https://models.example/big.gguf",
                            .VRAMGiB = vram, .Split = split, .Ctx = 4096};
}

TEST_F(SplitTest, EveryMemberHoldsItsShare) {
  struct Case {
    std::string name;
    double vram;
    int split;
    int64_t free_mib;  // on every node's one device
    bool want;
  };
  // 60 GiB is 61440 MiB, so a third is exactly 20480. 40 GiB is 40960 MiB and a third is 13653.33;
  // the expected result drops the fraction, so 13653 MiB is enough and 13652 is not.
  const Case cases[] = {
      {"60/3 on 20 GiB", 60, 3, 20480, true},
      {"60/3 one MiB short", 60, 3, 20479, false},
      {"40/3 on 13653 MiB", 40, 3, 13653, true},
      {"40/3 one MiB short", 40, 3, 13652, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_ = testing::NewTestController(clock_);
    // With three nodes for three members no node can be left out, so a share that does not fit one
    // of these equal nodes stops the pipeline.
    for (const char* id : {"a", "b", "c"}) AddNode(id, Box({GPU("cuda", 50, {tc.free_mib})}));
    PlaceSplit(Big(tc.vram, tc.split), 1);
    // Zero, not one or two: placement stores the head only after it has found enough workers, so a
    // failed pipeline leaves no partial assignments.
    EXPECT_EQ(Holders("big").size(), tc.want ? 3u : 0u);
  }
}

// Two nodes that report one machine share its memory: a split, whole replicas of a
// grouped model, or an automatic pair never take more than the machine has. "a" and "b"
// share a 24 GiB machine and are the fastest; "c" has a machine of its own.
TEST_F(SplitTest, MembersOnOneMachineShareItsRoom) {
  struct Case {
    std::string name;
    wire::CatalogModel model;
  };
  // Sets MaxSplit and leaves Split at its default, so these cases do not ask for a fixed split.
  auto grouped = [](double vram, int replicas) {
    return wire::CatalogModel{.Name = "big", .File = "big.gguf", .URL = "https://models.example/big.gguf",
                              .VRAMGiB = vram, .Replicas = replicas, .MaxSplit = 2, .Ctx = 4096};
  };
  wire::CatalogModel split = Big(40, 2);
  // This model goes through the catalog and not through PlaceSplit, so nothing else would set its
  // replica count.
  split.Replicas = 1;
  const Case cases[] = {
      {"fixed split of 40 GiB in two", split},
      {"two whole 16 GiB replicas", grouped(16, 2)},
      {"automatic pair for 40 GiB", grouped(40, 1)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_ = testing::NewTestController(clock_);
    c_->MinGain = 0;
    for (const char* id : {"a", "b"}) {
      // One member fits the 24 GiB machine in each case, two do not: 20 + 20 GiB for the split and
      // the pair, 16 + 16 GiB for the replicas.
      wire::Descriptor d = Box({GPU("cuda", 50, {24576})});
      d.Machine = "shared-box";
      AddNode(id, d);
    }
    // The slowest node by far, so speed alone would pick "a" and "b"; "c" gets a member because of
    // room.
    AddNode("c", Box({GPU("cuda", 10, {24576})}));
    {
      // The block releases the lock before Holders takes it again.
      Lock held(c_->mu);
      c_->Catalog = {tc.model};
      c_->replanLocked(held);
    }
    const auto holders = Holders("big");
    EXPECT_EQ(holders.size(), 2u);
    // A node appears at most once among the holders, so a sum of two means that both "a" and "b"
    // hold a member.
    const bool both_on_box = std::count(holders.begin(), holders.end(), "a") +
                                 std::count(holders.begin(), holders.end(), "b") ==
                             2;
    EXPECT_FALSE(both_on_box) << "the shared machine got two members";
    EXPECT_NE(std::find(holders.begin(), holders.end(), "c"), holders.end());
  }
}

TEST_F(SplitTest, AssignmentsOfAPipeline) {
  struct Case {
    bool encrypted;
    bool want_cache;
  };
  for (const Case& tc : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(tc.encrypted);
    c_ = testing::NewTestController(clock_);
    // Speed makes "c" the head. Of the workers "b" is faster than "a", yet the head must list them
    // as "a", "b", because placement sorts workers by id.
    AddNode("c", Box({GPU("cuda", 90, {24576})}));
    AddNode("b", Box({GPU("vk", 40, {24576})}));
    AddNode("a", Box({GPU("cuda", 30, {24576})}));
    // Has enough memory but is passed in as busy, so it must end without an assignment.
    AddNode("z", Box({GPU("cuda", 10, {24576})}));
    wire::CatalogModel m = Big(60, 3);
    m.Encrypted = tc.encrypted;
    const std::set<std::string> busy = PlaceSplit(m, 1, {"z"});
    EXPECT_EQ(busy, (std::set<std::string>{"a", "b", "c", "z"}));

    // The head carries the file, URL and context size. The workers below carry none of these, just
    // the model name, their own engine and the head's id; engines may differ within a pipeline.
    const wire::Assignment want_head{.Model = "big", .File = "big.gguf", .URL = "https://models.example/big.gguf",
                                     .Engine = "cuda", .GPU = true, .Role = "head", .Workers = {"a", "b"},
                                     .Ctx = 4096};
    // Comparing the encoded JSON covers the serialized fields in one check, including those that
    // should be unset.
    EXPECT_EQ(*base::json::Encode(At("c")), *base::json::Encode(want_head));
    for (const auto& [id, engine] : {std::pair{"a", "cuda"}, std::pair{"b", "vk"}}) {
      const wire::Assignment want{.Model = "big", .Engine = engine, .GPU = true, .Role = "rpc", .Head = "c",
                                  .RPCCache = tc.want_cache};
      EXPECT_EQ(*base::json::Encode(At(id)), *base::json::Encode(want)) << id;
    }
    Lock held(c_->mu);
    for (const char* id : {"a", "b", "c"}) EXPECT_EQ(c_->placement.assignedAt.at(id), clock_.Now());
    EXPECT_FALSE(c_->placement.assigned.contains("z"));
  }
}

TEST_F(SplitTest, MembersShareOneTrustLevel) {
  struct Node {
    std::string id;
    double tg;
    std::string trust;
  };
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    std::string want_head;
    std::vector<std::string> want_workers;
  };
  // In the first case p1 finds one worker of its level, p2, where two are needed. p2 as head fails
  // the same way with p1, and v1 is the next best head. A missing level counts as a level of its
  // own, so n3 pairs with n1 and n2 but not with p1.
  const Case cases[] = {
      {"two partners rank first but cannot fill a pipeline",
       {{"p1", 90, "partner"}, {"p2", 80, "partner"}, {"v1", 50, "volunteer"}, {"v2", 40, "volunteer"},
        {"v3", 30, "volunteer"}},
       "v1",
       {"v2", "v3"}},
      {"nodes without a level only with each other",
       {{"p1", 90, "partner"}, {"n3", 50, ""}, {"n1", 40, ""}, {"n2", 30, ""}},
       "n3",
       {"n1", "n2"}},
      {"nobody of the head's level", {{"p1", 90, "partner"}, {"o1", 50, "owned"}, {"n1", 40, ""}}, "", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_ = testing::NewTestController(clock_);
    for (const auto& n : tc.nodes) AddNode(n.id, Box({GPU("cuda", n.tg, {24576})}), n.trust);
    PlaceSplit(Big(60, 3), 1);
    if (tc.want_head.empty()) {
      EXPECT_TRUE(Holders("big").empty());
      continue;
    }
    EXPECT_EQ(Heads(), std::vector<std::string>{tc.want_head});
    EXPECT_EQ(At(tc.want_head).Workers, tc.want_workers);
    for (const auto& w : tc.want_workers) EXPECT_EQ(At(w).Head, tc.want_head);
  }
}

// Two pipelines need six nodes. The first takes a, b and c; d and e can each find just one worker,
// so the second is given up while the first stays placed.
TEST_F(SplitTest, TwoPipelinesWantedOverFiveNodes) {
  for (const char* id : {"a", "b", "c", "d", "e"}) AddNode(id, Box({GPU("cuda", 50, {24576})}), "volunteer");
  // Has to exist before placement runs, or the "placed split" line would be missed.
  testing::LogCapture log;
  PlaceSplit(Big(60, 3), 2);
  EXPECT_EQ(Heads(), std::vector<std::string>{"a"});
  EXPECT_EQ(At("a").Workers, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Holders("big").size(), 3u);
  const auto placed = log.With("placed split");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_NE(placed[0].find("model=big head=a workers=\"[b c]\" trust=volunteer"), std::string::npos) << placed[0];
}

TEST_F(SplitTest, HeadGetsPeersOnlyWhileEveryWorkerServes) {
  const wire::Assignment head{.Model = "big", .Role = "head", .Workers = {"w2", "w1"}};
  struct Report {
    std::string role;
    base::Duration age;
  };
  struct Case {
    std::string name;
    std::map<std::string, Report> reports;  // worker -> its instance report
    wire::Assignment assignment;
    bool want_peers;
  };
  // A report 15 s old still counts and one 20 s old no longer does. In the last case both workers
  // serve, so the role alone withholds the peers.
  const Case cases[] = {
      {"both serve", {{"w1", {"rpc", 1s}}, {"w2", {"rpc", 15s}}}, head, true},
      {"second worker never reported", {{"w2", {"rpc", 1s}}}, head, false},
      {"a worker reports another role", {{"w1", {"head", 1s}}, {"w2", {"rpc", 1s}}}, head, false},
      {"a worker's report is 20 s old", {{"w1", {"rpc", 20s}}, {"w2", {"rpc", 1s}}}, head, false},
      {"not a head", {{"w1", {"rpc", 1s}}, {"w2", {"rpc", 1s}}},
       wire::Assignment{.Model = "big", .Role = "rpc", .Workers = {"w2", "w1"}, .Head = "h"}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Lock held(c_->mu);
    // The cases share one controller, so reports of the case before would otherwise count as well.
    c_->placement.instances.clear();
    for (const auto& [id, r] : tc.reports) {
      // Endpoint and epoch differ by worker, so a mix-up between the two would show in the peer
      // list.
      c_->placement.instances[id] = {wire::Instance{.Model = "big", .Endpoint = "127.0.0.1:" + id, .Role = r.role,
                                          .Epoch = id == "w1" ? 11 : 22},
                           clock_.Now() - r.age};
    }
    const auto peers = c_->rpcPeersLocked(held, tc.assignment);
    if (!tc.want_peers) {
      EXPECT_TRUE(peers.empty());
      continue;
    }
    // Peers come in the order of the assignment's Workers, w2 first, not sorted by id.
    EXPECT_EQ(peers, (std::vector<wire::RPCPeer>{{"w2", "127.0.0.1:w2", 22}, {"w1", "127.0.0.1:w1", 11}}));
  }
}

}  // namespace
}  // namespace controller
