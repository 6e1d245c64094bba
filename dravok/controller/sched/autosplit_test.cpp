// Automatically sized pipelines: each node's best GPU, the choice of a group and the
// placement of whole replicas and groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravok/controller/sched/testkit.h"

namespace controller {
namespace {

using testing::Box;
using testing::CPU;
using testing::GPU;

// Free MiB of a device that leaves `usable_gib` usable.
int64_t FreeFor(double usable_gib) { return static_cast<int64_t>(usable_gib * 1024) + 512; }

// Tests that need a node list, excluded territories, encryption or a runtime set those fields on
// the returned copy. max_split caps the members of one group, head included, and replicas counts
// whole replicas and groups alike.
wire::CatalogModel Auto(double vram, int max_split, int replicas = 1) {
  return wire::CatalogModel{.Name = "big", .File = "big.gguf", .URL = "https://models.example/big.gguf",
                            .VRAMGiB = vram, .Replicas = replicas, .MaxSplit = max_split, .Ctx = 8192,
                            .Parallel = 2};
}

class AutoGroupTest : public testing::PlacementTest {
 protected:
  // This reaches the controller the fixture starts with. The table tests replace c_ for each case,
  // so the setting is lost there; the member and group choice they check does not read MinGain.
  AutoGroupTest() { c_->MinGain = 0; }

  // The lock is held across both calls because the method asserts it, and the live view is built
  // under the same lock.
  std::vector<gpuMember> Members(int64_t min_device_mib, std::set<std::string> busy = {}) {
    Lock held(c_->mu);
    return c_->gpuMembersLocked(held, c_->liveLocked(held), busy, min_device_mib);
  }
  // Node IDs come back in the order the group was filled, most usable memory first, so the front
  // one is the node that placement would make the head.
  std::vector<std::string> Group(const wire::CatalogModel& m) {
    Lock held(c_->mu);
    std::vector<std::string> out;
    for (const auto& g : c_->autoGroupLocked(held, c_->liveLocked(held), {}, m)) out.push_back(g.node);
    return out;
  }
  // The busy set starts empty and is dropped on return, so results are read back from the
  // controller through At and Holders.
  void PlaceAuto(const wire::CatalogModel& m) {
    Lock held(c_->mu);
    std::set<std::string> busy;
    c_->placeAutoLocked(held, c_->liveLocked(held), busy, clock_.Now(), m);
  }
};

TEST_F(AutoGroupTest, BestGPUOfEachNode) {
  // The next three backends each break one condition of the device search: an engine kind is set,
  // the benchmark is missing, or the status is not "ok". Their 80000 MiB and speed of 99 would win
  // if a check were dropped.
  wire::BackendStatus kinded = GPU("comfy", 99, {80000});
  kinded.Kind = "comfyui";
  wire::BackendStatus unbenched = GPU("cuda", 99, {80000});
  unbenched.Bench.reset();
  wire::BackendStatus failed = GPU("cuda", 99, {80000});
  failed.Status = "fail";
  struct Case {
    std::string name;
    wire::Descriptor node;
    // Compared with a device's total memory, while the ranking uses free memory less the 512 MiB
    // reserve.
    int64_t min_device_mib;
    std::vector<gpuMember> want;
  };
  // Expected members hold usable memory, so 16896 MiB free becomes 16384. In the min_device_gib
  // case the first GPU has more free but a total of 16383, one below the limit, so CUDA1 is taken
  // with 8000 - 512 = 7488. A full tie keeps the first device seen, since a later one must be
  // strictly better to replace it.
  const Case cases[] = {
      {"more usable memory wins", Box({GPU("cuda", 90, {8704, 16896})}), 0,
       {{"n", "cuda", "CUDA1", 16384, 90}}},
      {"equal memory: the faster backend", Box({GPU("slow", 10, {16896}), GPU("fast", 20, {16896})}), 0,
       {{"n", "fast", "CUDA0", 16384, 20}}},
      {"full tie: first in descriptor order", Box({GPU("b-eng", 10, {16896}), GPU("a-eng", 10, {16896, 16896})}), 0,
       {{"n", "b-eng", "CUDA0", 16384, 10}}},
      {"512 MiB free is nothing usable", Box({GPU("cuda", 90, {512})}), 0, {}},
      {"513 MiB free leaves one", Box({GPU("cuda", 90, {513})}), 0, {{"n", "cuda", "CUDA0", 1, 90}}},
      {"a best device without usable memory offers nothing", Box({GPU("cuda", 90, {100, 400})}), 0, {}},
      {"min_device_gib against the total", Box({GPU("cuda", 90, {20000, 8000}, {16383, 16384})}), 16384,
       {{"n", "cuda", "CUDA1", 7488, 90}}},
      {"every device too small in total", Box({GPU("cuda", 90, {16000}, {16383})}), 16384, {}},
      {"kinded, unbenched, failed and CPU backends", Box({kinded, unbenched, failed, CPU("cpu", 99)}), 0, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new controller per case keeps the previous case's nodes and trust levels out of the
    // choice.
    c_ = testing::NewTestController(clock_);
    AddNode("n", tc.node);
    EXPECT_EQ(Members(tc.min_device_mib), tc.want);
  }
  c_ = testing::NewTestController(clock_);
  AddNode("free", Box({GPU("cuda", 90, {16896})}));
  AddNode("busy", Box({GPU("cuda", 90, {16896})}));
  EXPECT_EQ(Members(0, {"busy"}), (std::vector<gpuMember>{{"free", "cuda", "CUDA0", 16384, 90}}));
}

TEST_F(AutoGroupTest, ChoosingAGroup) {
  struct Node {
    std::string id;
    double usable_gib;
    double tg;
    std::string trust;
    std::string country;
  };
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    wire::CatalogModel model;
    std::vector<std::string> want;  // head first
  };
  // Three members at most must together reach 40 GiB; a sum of exactly 40 is enough, as 20 + 20
  // shows below.
  const wire::CatalogModel m40 = Auto(40, 3);
  // Filling stops as soon as the need is met: 24 + 20 GiB takes two nodes and leaves 12 and 10.
  // Between levels, two members with 40 GiB beat three with 45, and at equal size 45 GiB beats 41.
  // On equal sums the head's speed alone decides, so a head at 60 wins although its worker runs at
  // 10. Three nodes of 13 GiB reach 39, and max_split forbids the fourth.
  const Case cases[] = {
      {"the two largest of one level",
       {{"n10", 10, 50, "", ""}, {"n24", 24, 50, "", ""}, {"n12", 12, 50, "", ""}, {"n20", 20, 50, "", ""}},
       m40,
       {"n24", "n20"}},
      {"more memory wins between levels",
       {{"p1", 21, 50, "partner", ""}, {"p2", 20, 50, "partner", ""}, {"v1", 24, 50, "volunteer", ""},
        {"v2", 21, 50, "volunteer", ""}},
       m40,
       {"v1", "v2"}},
      {"equal memory: the faster head wins",
       {{"p1", 22.5, 50, "partner", ""}, {"p2", 22.5, 50, "partner", ""}, {"v1", 22.5, 60, "volunteer", ""},
        {"v2", 22.5, 10, "volunteer", ""}},
       m40,
       {"v1", "v2"}},
      {"full tie: the level that sorts first",
       {{"v1", 22.5, 50, "volunteer", ""}, {"v2", 22.5, 50, "volunteer", ""}, {"p1", 22.5, 50, "partner", ""},
        {"p2", 22.5, 50, "partner", ""}},
       m40,
       {"p1", "p2"}},
      {"fewer members beat more memory",
       {{"p1", 15, 50, "partner", ""}, {"p2", 15, 50, "partner", ""}, {"p3", 15, 50, "partner", ""},
        {"v1", 20, 50, "volunteer", ""}, {"v2", 20, 50, "volunteer", ""}},
       m40,
       {"v1", "v2"}},
      {"39 GiB within max_split is no group",
       {{"a", 13, 50, "", ""}, {"b", 13, 50, "", ""}, {"c", 13, 50, "", ""}, {"d", 13, 50, "", ""}},
       m40,
       {}},
      {"ties inside a level: faster, then lower ID",
       {{"c", 20, 50, "", ""}, {"b", 20, 50, "", ""}, {"a", 20, 40, "", ""}},
       m40,
       {"b", "c"}},
      {"nodes list",
       {{"n24", 24, 50, "", ""}, {"n20", 20, 50, "", ""}, {"n21", 21, 50, "", ""}},
       [] {
         // "gone" matches no node and has no effect. The list shuts out n24, the largest, leaving
         // 21 + 20 = 41 GiB.
         auto m = Auto(40, 3);
         m.Nodes = {"n20", "n21", "gone"};
         return m;
       }(),
       {"n21", "n20"}},
      {"a member in an excluded territory is left out",
       {{"n24", 24, 50, "", "FR"}, {"n20", 20, 50, "", "US"}, {"n21", 21, 50, "", "GB"}},
       [] {
         // The node in FR falls under "EU" and is dropped before the sums are made; the GB and US
         // nodes still reach 41 GiB.
         auto m = Auto(40, 3);
         m.ExcludedTerritories = {"EU"};
         return m;
       }(),
       {"n21", "n20"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_ = testing::NewTestController(clock_);
    for (const auto& n : tc.nodes) {
      // FreeFor adds back the 512 MiB reserve, so the group choice sees exactly the usable size in
      // the table.
      AddNode(n.id, Box({GPU("cuda", n.tg, {FreeFor(n.usable_gib)})}, n.country), n.trust);
    }
    EXPECT_EQ(Group(tc.model), tc.want);
  }
}

TEST_F(AutoGroupTest, FortyGiBOverTwoNodes) {
  for (const auto& [id, gib] : {std::pair{"n10", 10}, {"n24", 24}, {"n12", 12}, {"n20", 20}}) {
    AddNode(id, Box({GPU("cuda", 50, {FreeFor(gib)})}), "partner");
  }
  testing::LogCapture log;
  wire::CatalogModel m = Auto(40, 3);
  // Encryption turns the workers' cache off, which the RPCCache value expected below checks.
  m.Encrypted = true;
  PlaceAuto(m);
  const wire::Assignment want_head{.Model = "big", .File = "big.gguf", .URL = "https://models.example/big.gguf",
                                   .Engine = "cuda", .GPU = true, .Role = "head", .Workers = {"n20"},
                                   .Device = "CUDA0", .TensorSplit = {24576, 20480}, .Ctx = 8192, .Parallel = 2};
  // Comparing the encoded form checks the whole assignment at once. The split lists the head's 24
  // * 1024 = 24576 first, then the worker's 20 * 1024 = 20480.
  EXPECT_EQ(*base::json::Encode(At("n24")), *base::json::Encode(want_head));
  const wire::Assignment want_worker{.Model = "big", .Engine = "cuda", .GPU = true, .Role = "rpc", .Head = "n24",
                                     .Device = "CUDA0", .RPCCache = false};
  EXPECT_EQ(*base::json::Encode(At("n20")), *base::json::Encode(want_worker));
  EXPECT_EQ(Holders("big").size(), 2u);
  const auto placed = log.With("placed auto split");
  ASSERT_EQ(placed.size(), 1u);
  // The map is written in node order, so n20 comes before the head n24.
  EXPECT_NE(placed[0].find("model=big head=n24 workers=[n20] trust=partner usable_mib=\"map[n20:20480 n24:24576]\""),
            std::string::npos)
      << placed[0];
}

TEST_F(AutoGroupTest, WorkersInNodeOrderAndTheirCache) {
  for (const auto& [id, gib] : {std::pair{"z", 20}, {"a", 10}, {"m", 15}}) AddNode(id, Box({GPU("cuda", 50, {FreeFor(gib)})}));
  // 20 + 15 = 35 GiB falls short of 44, so the 10 GiB node joins as well, for 45.
  PlaceAuto(Auto(44, 3));
  const wire::Assignment head = At("z");
  EXPECT_EQ(head.Workers, (std::vector<std::string>{"a", "m"}));
  // Workers are sorted by ID after the choice, and the split must follow that same order: head z,
  // then a with 10240 and m with 15360, though m was chosen before a.
  EXPECT_EQ(head.TensorSplit, (std::vector<int64_t>{20480, 10240, 15360}));
  EXPECT_TRUE(At("a").RPCCache);
  EXPECT_TRUE(At("m").RPCCache);
}

TEST_F(AutoGroupTest, WholeReplicaFirstThenAPair) {
  AddNode("big", Box({GPU("cuda", 10, {FreeFor(48)})}));
  for (const char* id : {"p1", "p2", "p3", "p4"}) AddNode(id, Box({GPU("cuda", 50, {FreeFor(24)})}));
  testing::LogCapture log;
  // One replica goes whole to the 48 GiB node, and the other needs a pair. The four equal nodes
  // tie on memory and speed, so the lowest IDs win and p1 becomes head.
  PlaceAuto(Auto(40, 2, 2));
  const wire::Assignment whole = At("big");
  EXPECT_EQ(whole.Role, "");
  EXPECT_EQ(whole.File, "big.gguf");
  EXPECT_EQ(At("p1").Role, "head");
  EXPECT_EQ(At("p1").Workers, std::vector<std::string>{"p2"});
  EXPECT_EQ(At("p2").Head, "p1");
  // One holder of the whole model plus two members of the pair.
  EXPECT_EQ(Holders("big").size(), 3u);
  EXPECT_EQ(log.With("INFO placed model=big node=big engine=cuda gpu=true").size(), 1u);
}

TEST_F(AutoGroupTest, ANodeThatWholePlacementRefusedIsLeftOut) {
  // The 48 and 64 GiB nodes hold the model alone but do not offer its runtime; the
  // pairs are not tested for the runtime.
  AddNode("big", Box({GPU("cuda", 90, {FreeFor(48)})}));
  AddNode("bigger", Box({GPU("cuda", 90, {FreeFor(64)})}));
  AddNode("p1", Box({GPU("cuda", 50, {FreeFor(24)})}));
  AddNode("p2", Box({GPU("cuda", 50, {FreeFor(24)})}));
  AddNode("p3", Box({GPU("cuda", 50, {FreeFor(24)})}));
  wire::CatalogModel m = Auto(40, 2, 2);
  m.Runtime = "vx-engine";
  // The first group chosen is "bigger" alone, as 64 GiB covers the need. A group of one is
  // rejected, and both nodes that could hold 40 GiB alone are then left out together, so the next
  // choice falls on p1 and p2.
  PlaceAuto(m);
  EXPECT_EQ(At("big").Model, "");
  EXPECT_EQ(At("bigger").Model, "");
  EXPECT_EQ(At("p1").Role, "head");
  EXPECT_EQ(At("p1").Workers, std::vector<std::string>{"p2"});
  EXPECT_EQ(At("p3").Model, "");  // the second replica finds no pair
}

TEST_F(AutoGroupTest, ReplanPlacesGroupsWithTheClock) {
  // The model goes into the catalog here because replanning takes its models from there, not from
  // an argument.
  c_->Catalog = {Auto(40, 2, 1)};
  AddNode("p1", Box({GPU("cuda", 50, {FreeFor(24)})}));
  AddNode("p2", Box({GPU("cuda", 50, {FreeFor(24)})}));
  {
    Lock held(c_->mu);
    c_->replanLocked(held);
    // Head and worker are stored with the same time, the one passed down through placement.
    EXPECT_EQ(c_->placement.assignedAt.at("p1"), clock_.Now());
    EXPECT_EQ(c_->placement.assignedAt.at("p2"), clock_.Now());
  }
  EXPECT_EQ(At("p1").Role, "head");
  EXPECT_EQ(At("p2").Role, "rpc");
}

}  // namespace
}  // namespace controller
