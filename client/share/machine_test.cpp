/*
 * Checks the machine profile from its parsing helpers up to the collected and cached result. The
 * builder tests feed hand-written GPU lists and topology texts to BuildProfile and compare the
 * compact island text, so one string covers grouping, link, memory and largest model together. The
 * MachineCollect fixture runs CollectMachine against a fake nvidia-smi and scratch folders for drm
 * and meminfo. The cache tests count collections under a fake clock, so expiry needs no real
 * waiting.
 */
#include "client/share/machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/kit/hw_fixtures.h"
#include "client/share/probe.h"
#include "testing/fakes/faketools.h"
#include "testing/kit/scratch.h"

namespace velmor {
namespace {

using ::testing::ElementsAre;
using velmor::testing::DrmCard;
using velmor::testing::PathGuard;
using velmor::testing::WriteDrmCard;
using velmor::testing::WriteMeminfo;
namespace fs = std::filesystem;

constexpr int64_t kGiB = 1073741824;

// The legend after the matrix repeats words such as SYS and NV#, which must not affect the islands
// read from the rows.
const std::string kTwoNVLink =
    "\tGPU0\tGPU1\tCPU Affinity\tNUMA Affinity\tGPU NUMA ID\n"
    "GPU0\t X \tNV4\t0-31\t0\t\tN/A\n"
    "GPU1\tNV4\t X \t0-31\t0\t\tN/A\n"
    "\n"
    "Legend:\n"
    "\n"
    "  X    = Self\n"
    "  SYS  = Connection traversing PCIe as well as the SMP interconnect between NUMA nodes\n"
    "  NV#  = Connection traversing a bonded set of # NVLinks\n";

const std::string kTwoSYS =
    "\tGPU0\tGPU1\tCPU Affinity\n"
    "GPU0\t X \tSYS\t0-15\n"
    "GPU1\tSYS\t X \t16-31\n";

// Describes three cards; given with a list of two, it drives the count mismatch in BuildProfile.
const std::string kThree =
    "\tGPU0\tGPU1\tGPU2\n"
    "GPU0\t X \tNV4\tSYS\n"
    "GPU1\tNV4\t X \tSYS\n"
    "GPU2\tSYS\tSYS\t X \n";

MachineGPU card(int index, double total, double free) {
  return MachineGPU{.index = index, .name = "NVIDIA GeForce RTX 4090", .vendor = "nvidia", .total_gib = total,
                    .free_gib = free, .pcie = "gen4 x16"};
}

std::vector<std::string> islandTexts(const MachineProfile& p) {
  std::vector<std::string> out;
  for (const MachineIsland& is : p.islands) out.push_back(is.String());
  return out;
}

// The expected model names depend on free memory, not on the total shown in the text: an 8 GiB
// card fits 8B with 7 GiB free and nothing with 1 GiB free. A note is expected only where the
// links between several cards could not be read, or where there is no card.
TEST(MachineProfileBuild, IslandsLinksAndNotes) {
  const int64_t ram = 64 * kGiB;
  struct Case {
    std::string name;
    std::vector<MachineGPU> gpus;
    std::string topo;
    std::vector<std::string> islands;  // in text form
    std::string note;
  } cases[] = {
      {"an NVLink pair is one island planned as one split pool",
       {card(0, 24, 23), card(1, 24, 23)}, kTwoNVLink, {"[0 1] NVLink 48 GiB 70B"}, ""},
      {"SYS gives two single-card islands",
       {card(0, 24, 23), card(1, 24, 23)}, kTwoSYS, {"[0] 单卡 24 GiB 32B", "[1] 单卡 24 GiB 32B"}, ""},
      {"a topology of three GPUs for two",
       {card(0, 24, 23), card(1, 24, 23)}, kThree, {"[0] 单卡 24 GiB 32B", "[1] 单卡 24 GiB 32B"},
       "读不到显卡之间的连接方式，按每张卡单独算"},
      {"an unreadable topology",
       {card(0, 24, 23), card(3, 8, 7)}, "garbage", {"[0] 单卡 24 GiB 32B", "[3] 单卡 8 GiB 8B"},
       "读不到显卡之间的连接方式，按每张卡单独算"},
      {"one GPU needs no topology", {card(0, 8, 7)}, "", {"[0] 单卡 8 GiB 8B"}, ""},
      {"a full card fits nothing", {card(0, 8, 1)}, "", {"[0] 单卡 8 GiB "}, ""},
      {"no GPU", {}, "", {}, "没有找到显卡：这台电脑只能用处理器，只适合很小的模型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineProfile p = BuildProfile(c.gpus, c.topo, ram);
    EXPECT_EQ(islandTexts(p), c.islands);
    EXPECT_EQ(p.note, c.note);
    // Holds for the empty list too, because the memory figure is filled in before the early
    // return.
    EXPECT_DOUBLE_EQ(p.ram_gib, 64);
    EXPECT_EQ(p.gpus.size(), c.gpus.size());
  }

  MachineProfile pair = BuildProfile({card(0, 24, 23), card(1, 24, 23)}, kTwoNVLink, ram);
  ASSERT_EQ(pair.islands.size(), 1u);
  EXPECT_THAT(pair.islands[0].fits, ElementsAre("4B", "8B", "14B", "32B", "70B"));
  EXPECT_EQ(pair.islands[0].largest, "70B");
}

// The estimate is three quarters of system memory, capped by what is free: 32 GiB gives 24, cut to
// 10 when 10 are free, and 16 GiB gives 12, which 20 free leaves as it is. The reported 4.5 GiB
// sits exactly on the limit and still counts as shared. The rows with estimated false fail at
// least one condition.
TEST(MachineProfileBuild, SharedMemoryEstimate) {
  struct Case {
    std::string name;
    MachineGPU gpu;
    int64_t total, free;
    double want_total, want_free;
    bool unified, estimated;
  } cases[] = {
      {"Intel 1 GiB beside 32 GiB, 10 free", {.vendor = "intel", .total_gib = 1, .free_gib = 1}, 32 * kGiB,
       10 * kGiB, 24, 10, true, true},
      {"less free than the estimate", {.vendor = "amd", .total_gib = 4.5, .free_gib = 4.5}, 16 * kGiB, 20 * kGiB, 12,
       12, true, true},
      {"8 GiB of memory keeps the reported 1 GiB", {.vendor = "intel", .total_gib = 1, .free_gib = 1}, 8 * kGiB,
       6 * kGiB, 1, 1, false, false},
      {"unknown memory makes no estimate", {.vendor = "intel", .total_gib = 1, .free_gib = 1}, 0, 0, 1, 1, false,
       false},
      {"a card with its own memory", {.vendor = "amd", .total_gib = 16, .free_gib = 16}, 32 * kGiB, 10 * kGiB, 16,
       16, false, false},
      {"NVIDIA is never shared memory", {.vendor = "nvidia", .total_gib = 2, .free_gib = 2}, 32 * kGiB, 10 * kGiB,
       2, 2, false, false},
      {"Apple is unified", {.vendor = "apple", .total_gib = 0, .free_gib = 0}, 8 * kGiB, 4 * kGiB, 0, 0, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MachineGPU> gpus = {c.gpu};
    estimateUnified(gpus, c.total, c.free);
    EXPECT_DOUBLE_EQ(gpus[0].total_gib, c.want_total);
    EXPECT_DOUBLE_EQ(gpus[0].free_gib, c.want_free);
    EXPECT_EQ(gpus[0].unified, c.unified);
    EXPECT_EQ(gpus[0].estimated, c.estimated);
  }
}

// Pins the key order and which keys vanish at their zero value: pcie, unified and estimated go,
// while an empty fits or largest stays. The second card has 24 GiB in total but only 10 free, and
// its island fits nothing.
TEST(MachineProfileBuild, GoldenJSON) {
  MachineProfile p = BuildProfile(
      {card(0, 24, 23),
       MachineGPU{.index = 1, .name = "Intel Arc", .vendor = "intel", .total_gib = 24, .free_gib = 10, .unified = true,
                  .estimated = true}},
      kTwoSYS, 10 * kGiB);
  auto json = base::json::Encode(p);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"gpus\":[{\"index\":0,\"name\":\"NVIDIA GeForce RTX 4090\",\"vendor\":\"nvidia\",\"total_gib\":24,"
            "\"free_gib\":23,\"pcie\":\"gen4 x16\"},{\"index\":1,\"name\":\"Intel Arc\",\"vendor\":\"intel\","
            "\"total_gib\":24,\"free_gib\":10,\"unified\":true,\"estimated\":true}],"
            "\"islands\":[{\"gpus\":[0],\"link\":\"单卡\",\"mem_gib\":24,\"fits\":[\"4B\",\"8B\",\"14B\",\"32B\"],"
            "\"largest\":\"32B\"},{\"gpus\":[1],\"link\":\"单卡\",\"mem_gib\":24,\"fits\":[],\"largest\":\"\"}],"
            "\"ram_gib\":10}");

  // Zero free memory drops ram_gib, yet gpus and islands remain as empty arrays.
  auto empty = base::json::Encode(BuildProfile({}, "", 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            "{\"gpus\":[],\"islands\":[],\"note\":\"没有找到显卡：这台电脑只能用处理器，只适合很小的模型\"}");
}

// Memory is rounded to whole GiB, 47.6 to 48 and 0.4 to 0. An empty largest leaves a trailing
// space and an empty link two spaces in a row, and the expected texts keep both.
TEST(MachineProfileBuild, IslandText) {
  EXPECT_EQ((MachineIsland{.gpus = {0, 1}, .link = "NVLink", .mem_gib = 47.6, .fits = {"70B"}, .largest = "70B"})
                .String(),
            "[0 1] NVLink 48 GiB 70B");
  EXPECT_EQ((MachineIsland{.gpus = {2}, .link = "单卡", .mem_gib = 0.4}).String(), "[2] 单卡 0 GiB ");
  EXPECT_EQ(MachineIsland{}.String(), "[]  0 GiB ");
}

// Six rows go in and four come out: "x" is no index, and the row of card 3 has just three fields.
// The input also carries a leading blank line, a carriage return, padded fields and a seventh
// field, none of which may reach the results.
TEST(MachineProfileBuild, ParseSMI) {
  std::vector<MachineGPU> got = parseSMI(
      "\n0, NVIDIA GeForce RTX 4090, 24564, 23000, 4, 16\r\n"
      "1, NVIDIA A100-SXM4-80GB, 81920, [N/A], 4, 16\n"
      "2, Tesla T4, 15360, 15000\n"
      "x, not a card, 1, 1\n"
      "3, too short, 1\n"
      "4 , NVIDIA L4 , 23034 , 22000 , 3 , 8 , extra\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].index, 0);
  EXPECT_EQ(got[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_DOUBLE_EQ(got[0].total_gib, 24564.0 / 1024);
  EXPECT_DOUBLE_EQ(got[0].free_gib, 23000.0 / 1024);
  EXPECT_EQ(got[0].pcie, "gen4 x16");
  // "[N/A]" becomes 0 while the row itself is kept.
  EXPECT_DOUBLE_EQ(got[1].free_gib, 0);
  EXPECT_EQ(got[2].pcie, "");
  EXPECT_EQ(got[3].index, 4);
  EXPECT_EQ(got[3].name, "NVIDIA L4");
  EXPECT_EQ(got[3].pcie, "gen3 x8");
  // The query has no vendor column; CollectMachine fills the vendor in afterwards.
  EXPECT_TRUE(got[0].vendor.empty());
}

// The file counts in KiB, so 1048576 is 1 GiB. The first case has both figures, 2 GiB free and 10
// available, to show that ramFree takes the available one.
TEST(MachineMemory, MeminfoFigures) {
  testkit::Scratch dir;
  struct Case {
    std::string name;
    std::optional<int64_t> total, free, available;
    int64_t want_total, want_free;
  } cases[] = {
      {"available preferred", 32 * 1048576, 2 * 1048576, 10 * 1048576, 32 * kGiB, 10 * kGiB},
      {"free without available", 16 * 1048576, 3 * 1048576, std::nullopt, 16 * kGiB, 3 * kGiB},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteMeminfo(dir / "meminfo", c.total, c.free, c.available);
    EXPECT_EQ(ramTotal(dir / "meminfo"), c.want_total);
    EXPECT_EQ(ramFree(dir / "meminfo"), c.want_free);
  }
  EXPECT_EQ(ramTotal(dir / "missing"), 0);
  EXPECT_EQ(ramFree(dir / "missing"), 0);
  // Without an argument the real /proc/meminfo is read, so this line needs a host that has one.
  EXPECT_GT(ramTotal(), 0);
}

class MachineCollect : public ::testing::Test {
 protected:
  // Members are built in declaration order, so tools_ must stay declared above path_, whose
  // constructor takes its path. The memory file has 8 GiB free and 10 available; a profile showing
  // 10 has used the available figure.
  MachineCollect() : path_(tools_.path()) {
    WriteMeminfo(sys_ / "meminfo", 32 * 1048576, 8 * 1048576, 10 * 1048576);
  }
  HostPaths Paths() { return {.drm = sys_ / "drm", .meminfo = sys_ / "meminfo"}; }

  testkit::Scratch tools_;
  testkit::Scratch sys_;
  PathGuard path_;
};

TEST_F(MachineCollect, FromNvidiaSmiWithTopology) {
  const std::vector<std::string> query = {
      "--query-gpu=index,name,memory.total,memory.free,pcie.link.gen.current,pcie.link.width.current",
      "--format=csv,noheader,nounits"};
  // The matrix counts also when the tool exits with an error after printing it.
  faketools::Install(tools_.path(), "nvidia-smi",
                     {{.args = query,
                       .out = "0, NVIDIA GeForce RTX 4090, 24564, 23552, 4, 16\n"
                              "1, NVIDIA GeForce RTX 4090, 24564, 23552, 4, 8\n"},
                      {.args = std::vector<std::string>{"topo", "-m"}, .out = kTwoNVLink, .exit = 1}});
  // Each card has 24564 MiB, or 23.99 GiB, and the sum of 47.98 prints as 48.
  MachineProfile p = CollectMachine(Paths());
  ASSERT_EQ(p.gpus.size(), 2u);
  EXPECT_EQ(p.gpus[0].vendor, "nvidia");
  EXPECT_EQ(p.gpus[1].pcie, "gen4 x8");
  EXPECT_THAT(islandTexts(p), ElementsAre("[0 1] NVLink 48 GiB 70B"));
  EXPECT_DOUBLE_EQ(p.ram_gib, 10);
  EXPECT_EQ(p.note, "");
  // The topology is asked for once, after the card query, because two cards were listed.
  EXPECT_THAT(faketools::Calls(tools_.path(), "nvidia-smi"), ElementsAre(query, ElementsAre("topo", "-m")));
}

TEST_F(MachineCollect, WithoutNvidiaSmiFromTheDrmFolder) {
  // No fake tool is installed, so the collection falls to detection. The 1 GiB of video memory is
  // below the 4.5 GiB limit and turns into 0.75 * 32 = 24 GiB, with the 10 GiB available as its
  // free part.
  WriteDrmCard(sys_ / "drm", {.entry = "card0", .slot = "0000:00:02.0", .driver = "i915", .vendor = "0x8086",
                              .device = "0xa7a0", .vram = kGiB});
  MachineProfile p = CollectMachine(Paths());
  ASSERT_EQ(p.gpus.size(), 1u);
  EXPECT_EQ(p.gpus[0].index, 0);
  EXPECT_EQ(p.gpus[0].name, "PCI 8086:a7a0");
  EXPECT_EQ(p.gpus[0].vendor, "intel");
  EXPECT_DOUBLE_EQ(p.gpus[0].total_gib, 24);
  EXPECT_DOUBLE_EQ(p.gpus[0].free_gib, 10);
  EXPECT_TRUE(p.gpus[0].unified);
  EXPECT_TRUE(p.gpus[0].estimated);
  ASSERT_EQ(p.islands.size(), 1u);
  EXPECT_EQ(p.islands[0].link, "单卡");
  EXPECT_DOUBLE_EQ(p.ram_gib, 10);

  // Nothing at all: the processor note.
  fs::remove_all(sys_ / "drm");
  p = CollectMachine(Paths());
  EXPECT_TRUE(p.gpus.empty());
  EXPECT_TRUE(p.islands.empty());
  EXPECT_EQ(p.note, "没有找到显卡：这台电脑只能用处理器，只适合很小的模型");
}

// The collector puts its running count in the note, so each result tells which collection made it.
// At 30 s the first one still serves, at 31 s a second runs, and the call right after reuses that.
TEST(MachineCache, CollectsAtMostOncePer30Seconds) {
  base::FakeClock clock;
  int collected = 0;
  machineCache cache(clock, [&] {
    ++collected;
    MachineProfile p;
    p.note = std::to_string(collected);
    return p;
  });
  EXPECT_EQ(cache.get().note, "1");
  clock.Advance(std::chrono::seconds(30));
  EXPECT_EQ(cache.get().note, "1");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.get().note, "2");
  EXPECT_EQ(cache.get().note, "2");
  EXPECT_EQ(collected, 2);
}


// Counts what reaches the runners behind the hardware view.
class CountingLocal : public LocalInference {
 public:
  void StopLocal() override { ++stops; }
  void StopASR() override { ++stops; }
  // A recognisable text: if the view forwarded this call, the JSON comparison below would fail.
  std::string MachineProfileJSON() override { return "inner"; }
  void WatchOllama(std::stop_token) override { ++watches; }
  std::string Probe() override { return "inner"; }
  int stops = 0, watches = 0;
};

// StopLocal and StopASR raise the same counter, hence two stops from one call each. The clock
// never moves, so the second profile request must come from the cache and the collector runs once.
TEST(MachineCache, HardwareViewServesTheCachedProfileAndForwardsTheRest) {
  base::FakeClock clock;
  int collected = 0;
  auto inner = std::make_shared<CountingLocal>();
  HardwareLocal local(inner, clock, [&] {
    ++collected;
    return BuildProfile({}, "", 2 * kGiB);
  });
  const std::string want = "{\"gpus\":[],\"islands\":[],\"ram_gib\":2,\"note\":\"没有找到显卡：这台电脑只能用处理器，只适合很小的模型\"}";
  EXPECT_EQ(local.MachineProfileJSON(), want);
  EXPECT_EQ(local.MachineProfileJSON(), want);
  EXPECT_EQ(collected, 1);
  local.StopLocal();
  local.StopASR();
  local.WatchOllama({});
  EXPECT_EQ(inner->stops, 2);
  EXPECT_EQ(inner->watches, 1);
}

}  // namespace
}  // namespace velmor
