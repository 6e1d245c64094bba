// Machine rooms: totals, placed memory, the reserve, and who they keep models off.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "net/http.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using testing::T0;

// Checks how GPU memory is pooled per machine, called a room, and which nodes a full room keeps a
// model off. Each test gives the controller a catalog, node descriptors built by GPUBox and
// assignments, then calls the room routines under the lock or asks the HTTP listing. The expected
// figures follow one sum: free is total minus placed minus a reserve, and the reserve in these
// cases is the larger of 1024 MiB and a twentieth of the total. For 24576 MiB the reserve is 1228,
// for 8192 it is 1024.
wire::Descriptor GPUBox(const std::string& name, const std::string& machine, std::vector<int64_t> totals,
                        std::string status = "ok") {
  wire::Descriptor d;
  d.Node = name;
  d.Machine = machine;
  wire::BackendStatus b{.Engine = "llama.cpp-cuda", .Status = std::move(status)};
  for (size_t i = 0; i < totals.size(); ++i) {
    // Free memory is reported as equal to the total even on nodes that hold a model, so the
    // expected free values can't come from the device report; they follow from totals and catalog
    // sizes.
    b.Devices.push_back(wire::Device{.ID = "CUDA" + std::to_string(i), .TotalMB = totals[i], .FreeMB = totals[i]});
  }
  d.Backends.push_back(b);
  return d;
}

class MachinesTest : public ::testing::Test {
 protected:
  // The clock is declared before the controller, so it is built first and destroyed last, and
  // tests can move the time the controller sees.
  MachinesTest() : clock_(T0()) { c_ = testing::NewTestController(clock_); }
  base::FakeClock clock_;
  std::unique_ptr<Controller> c_;
};

TEST_F(MachinesTest, Rooms) {
  struct Node {
    std::string id;
    wire::Descriptor d;
    std::optional<wire::Assignment> a;
  };
  struct Case {
    std::string name;
    std::vector<wire::CatalogModel> catalog;
    std::vector<Node> nodes;
    std::string room;
    int64_t total, placed, free;
  };
  const wire::Assignment m12{.Model = "m12", .GPU = true};
  // Worked numbers: m12 places 12 * 1024 = 12288, leaving 24576 - 12288 - 1228 = 11060. The 30 GiB
  // model split three ways costs 30720 / 3 = 10240 per member; head and w1 sit on box, so 20480 is
  // placed there while w2 counts elsewhere. With its head gone a worker is charged 30720 / 2 =
  // 15360. Two m12 on 16384 give 16384 - 24576 - 1024 = -9216.
  const Case cases[] = {
      {"two nodes share one machine's device",
       {{.Name = "m12", .VRAMGiB = 12}},
       {{"a", GPUBox("a", "box", {24576}), m12}, {"b", GPUBox("b", "box", {24576}), std::nullopt}},
       "box", 24576, 12288, 11060},
      {"a small machine keeps 1 GiB in reserve", {}, {{"a", GPUBox("a", "small", {8192}), std::nullopt}}, "small",
       8192, 0, 7168},
      {"the largest backend sum is the node's memory", {},
       {{"a", GPUBox("a", "multi", {8192, 8192}), std::nullopt}, {"b", GPUBox("b", "multi", {12288}), std::nullopt}},
       "multi", 16384, 0, 15360},
      // No GPU memory at all (a CPU machine): none free, not minus the reserve.
      {"failed backends do not count", {}, {{"a", GPUBox("a", "f", {24576}, "fail"), std::nullopt}}, "f", 0, 0, 0},
      {"a node without machine identifier is its own room", {}, {{"n1", GPUBox("n1", "", {8192}), std::nullopt}},
       "node:n1", 8192, 0, 7168},
      {"a CPU assignment places nothing",
       {{.Name = "m12", .VRAMGiB = 12}},
       {{"a", GPUBox("a", "box", {24576}), wire::Assignment{.Model = "m12"}}},
       "box", 24576, 0, 23348},
      {"a head and its workers share the model",
       {{.Name = "big", .VRAMGiB = 30, .Split = 3}},
       {{"h", GPUBox("h", "box", {24576}), wire::Assignment{.Model = "big", .GPU = true, .Role = "head",
                                                            .Workers = {"w1", "w2"}}},
        {"w1", GPUBox("w1", "box", {24576}), wire::Assignment{.Model = "big", .GPU = true, .Role = "rpc", .Head = "h"}},
        {"w2", GPUBox("w2", "other", {24576}),
         wire::Assignment{.Model = "big", .GPU = true, .Role = "rpc", .Head = "h"}}},
       "box", 24576, 20480, 2868},
      {"a worker whose head is gone counts half",
       {{.Name = "big", .VRAMGiB = 30, .Split = 3}},
       {{"w1", GPUBox("w1", "box", {24576}),
         wire::Assignment{.Model = "big", .GPU = true, .Role = "rpc", .Head = "gone"}}},
       "box", 24576, 15360, 7988},
      {"overfull room shows negative free memory",
       {{.Name = "m12", .VRAMGiB = 12}},
       {{"a", GPUBox("a", "box", {16384}), m12}, {"b", GPUBox("b", "box", {16384}), m12}},
       "box", 16384, 24576, -9216},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_->Catalog = tc.catalog;
    Lock held(c_->mu);
    // The controller is shared by the cases, so assignments of the previous case must go first.
    c_->placement.assigned.clear();
    std::map<std::string, wire::Descriptor> of;
    for (const Node& n : tc.nodes) {
      of[n.id] = n.d;
      // A node without an assignment gets no entry at all; it still adds its devices to the room.
      if (n.a) c_->placement.assigned[n.id] = *n.a;
    }
    auto rooms = c_->machinesLocked(held, Controller::Live(of));
    // Stops before the lookup below, which would throw for an absent room.
    ASSERT_TRUE(rooms.contains(tc.room));
    const MachineRoom& r = rooms.at(tc.room);
    EXPECT_EQ(r.Machine, tc.room);
    EXPECT_EQ(r.Total, tc.total);
    EXPECT_EQ(r.Placed, tc.placed);
    EXPECT_EQ(r.Free, tc.free);
  }
}

TEST_F(MachinesTest, NodesWithoutRoomAreExcluded) {
  struct Case {
    std::string name;
    wire::CatalogModel model;
    int64_t placed_gib;  // on the other node of the same machine
    std::set<std::string> want_busy;
  };
  // With 12 GiB placed, 11060 MiB stay free on the box: 10 GiB (10240) fits, 11 GiB (11264) does
  // not. Split in three, 30 GiB needs 10240 per node and fits; split in two it needs 15360 and
  // does not. With 40 GiB placed the room is at 24576 - 40960 - 1228 = -17612, so even 512 MiB is
  // refused, while a model that needs nothing still passes.
  const Case cases[] = {
      {"fits", {.Name = "m", .VRAMGiB = 10}, 12, {}},
      {"does not fit beside what is placed", {.Name = "m", .VRAMGiB = 11}, 12, {"a", "b"}},
      {"a three-way split needs a third each", {.Name = "m", .VRAMGiB = 30, .Split = 3}, 12, {}},
      {"an automatic split of two needs half", {.Name = "m", .VRAMGiB = 30, .MaxSplit = 2}, 12, {"a", "b"}},
      {"no memory needed", {.Name = "m", .VRAMGiB = 0}, 40, {}},
      {"overfull room excludes every node that needs memory", {.Name = "m", .VRAMGiB = 0.5}, 40, {"a", "b"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_->Catalog = {tc.model, wire::CatalogModel{.Name = "placed", .VRAMGiB = static_cast<double>(tc.placed_gib)}};
    Lock held(c_->mu);
    c_->placement.assigned = {{"other", wire::Assignment{.Model = "placed", .GPU = true}}};
    const std::map<std::string, wire::Descriptor> live = {{"a", GPUBox("a", "box", {24576})},
                                                          {"b", GPUBox("b", "box", {24576})},
                                                          {"other", GPUBox("other", "box", {24576})},
                                                          {"cpu", wire::Descriptor{.Node = "cpu", .Machine = "box2"}}};
    // The node that holds the placed model starts out busy and is taken out again before the
    // comparison, so only the verdict on a, b and cpu is tested.
    std::set<std::string> busy = {"other"};
    c_->excludeNoRoomLocked(held, Controller::Live(live), busy, tc.model);
    busy.erase("other");
    EXPECT_EQ(busy, tc.want_busy);  // rooms of unknown memory never exclude
  }
}

TEST_F(MachinesTest, ListingShowsTheRoomsOfLiveNodesSorted) {
  c_->Catalog = {wire::CatalogModel{.Name = "m", .VRAMGiB = 4}};
  {
    Lock held(c_->mu);
    c_->idents.nodes = {{"n1", GPUBox("zeta", "box-b", {8192})},
                 {"n2", GPUBox("alpha", "box-b", {8192})},
                 {"n3", GPUBox("solo", "", {8192})},
                 {"n4", GPUBox("gone", "box-a", {8192})},
                 {"n5", GPUBox("mid", "box-b", {8192})}};
    // A report exactly 60 s old still counts as live, one of 61 s does not. That keeps n4, and
    // with it box-a, out of the listing.
    for (const char* id : {"n1", "n2", "n3", "n5"}) c_->placement.seen[id] = clock_.Now() - 60s;
    c_->placement.seen["n4"] = clock_.Now() - 61s;
    c_->placement.assigned["n1"] = wire::Assignment{.Model = "m", .GPU = true};
  }
  auto router = c_->Handler();
  net::Request req{.method = "GET", .target = "/v1/machines", .path = "/v1/machines"};
  net::ResponseRecorder w;
  router->Serve(req, w);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  // Rooms are ordered by machine and nodes by name, not by ID: zeta is n1 yet comes last. The
  // three nodes of box-b share one 8192 MiB device, so free is 8192 - 4096 - 1024 = 3072.
  EXPECT_EQ(w.body,
            "[{\"machine\":\"box-b\",\"nodes\":[\"alpha\",\"mid\",\"zeta\"],\"total_mib\":8192,\"placed_mib\":4096,"
            "\"free_mib\":3072},"
            "{\"machine\":\"node:n3\",\"nodes\":[\"solo\"],\"total_mib\":8192,\"placed_mib\":0,\"free_mib\":7168}]\n");
}

}  // namespace
}  // namespace controller
