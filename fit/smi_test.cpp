/*
 * Checks that text printed by nvidia-smi turns into card facts, a link matrix and islands of GPUs,
 * and that a set of devices maps to the reference models it can hold. The inputs are literal text
 * or hand-built values, so the tests run without a GPU. Parsing cases pick their field list by
 * position through Set, so reordering the lists in SMIFieldSets changes what those cases mean.
 * Matrix and Card build inputs for grouping and capacity directly, which keeps those tests
 * independent of the parsers. Sizes are asserted before elements are indexed, because a failed
 * ASSERT leaves the test while a failed EXPECT carries on.
 */
#include "fit/smi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace fit {
namespace {

using ::testing::ElementsAre;

const std::vector<std::string>& Set(int i) { return SMIFieldSets().at(i); }

TEST(SMIArgs, FieldSets) {
  ASSERT_EQ(SMIFieldSets().size(), 3u);
  EXPECT_THAT(Set(0), ElementsAre("name", "memory.total", "compute_cap", "driver_version"));
  EXPECT_THAT(Set(1), ElementsAre("name", "memory.total", "driver_version"));
  EXPECT_THAT(Set(2), ElementsAre("name", "memory.total"));
  EXPECT_THAT(SMIArgs(Set(0)), ElementsAre("--query-gpu=name,memory.total,compute_cap,driver_version",
                                           "--format=csv,noheader,nounits"));
  EXPECT_THAT(SMIArgs(Set(2)), ElementsAre("--query-gpu=name,memory.total", "--format=csv,noheader,nounits"));
}

// Covers CR LF ends, a blank line between cards and padding around cells. Memory is reported in
// MiB, so 24564 becomes 24564 x 1048576 bytes, and only the leading number of the driver version
// is kept: 535.183.01 gives 535.
TEST(ParseNvidiaSMI, FullFieldSet) {
  auto got = ParseNvidiaSMI(
      "NVIDIA GeForce RTX 4090, 24564, 8.9, 566.36\r\n"
      "\n"
      "  NVIDIA GeForce RTX 3060 , 12288 , 8.6 , 535.183.01  \n",
      Set(0));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Vendor, "nvidia");
  EXPECT_EQ(got[0].Name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(got[0].TotalB, 24564LL * 1048576);
  EXPECT_EQ(got[0].CC, "8.9");
  EXPECT_EQ(got[0].Driver, 566);
  EXPECT_EQ(got[1].Name, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(got[1].TotalB, 12288LL * 1048576);
  EXPECT_EQ(got[1].Driver, 535);
}

// Two outcomes are kept apart here: a wrong cell count or a missing name drops the card, while an
// unreadable value only leaves that one field at its empty or zero default.
TEST(ParseNvidiaSMI, CellsThatDoNotRead) {
  struct Case {
    std::string line;
    int set;
    size_t count;
    std::string cc;
    int64_t total;
    int driver;
  } cases[] = {
      // Four cells for three fields: skipped.
      {"NVIDIA GeForce RTX 4090, 24564, 8.9, 566.36", 1, 0, "", 0, 0},
      {"NVIDIA GeForce RTX 4090, 24564", 0, 0, "", 0, 0},
      {"NVIDIA GeForce RTX 4090, 24564, 566.36", 1, 1, "", 24564LL * 1048576, 566},
      {"Tesla T4, 15360", 2, 1, "", 15360LL * 1048576, 0},
      // Not-available markers leave the value unset; the card stays.
      {"NVIDIA A100-SXM4-40GB MIG 1g.5gb, [N/A], [N/A], [N/A]", 0, 1, "", 0, 0},
      {"NVIDIA GeForce RTX 4090, 24564, [Not Supported], 566.36", 0, 1, "", 24564LL * 1048576, 566},
      // Values that do not read as what they should be.
      {"NVIDIA X, 0, 8, 0.5", 0, 1, "", 0, 0},
      {"NVIDIA X, -5, 0.9, abc", 0, 1, "", 0, 0},
      {"NVIDIA X, 1.5, 12.0, 580", 0, 1, "12.0", 1572864, 580},  // fractional MiB truncated to bytes
      // No name: dropped.
      {"[N/A], 24564, 8.9, 566.36", 0, 0, "", 0, 0},
      {" , 24564, 8.9, 566.36", 0, 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseNvidiaSMI(c.line, Set(c.set));
    ASSERT_EQ(got.size(), c.count) << c.line;
    // A dropped line leaves got empty, so got[0] below would be out of bounds.
    if (c.count == 0) continue;
    EXPECT_EQ(got[0].CC, c.cc) << c.line;
    EXPECT_EQ(got[0].TotalB, c.total) << c.line;
    EXPECT_EQ(got[0].Driver, c.driver) << c.line;
  }
  EXPECT_TRUE(ParseNvidiaSMI("", Set(0)).empty());
  // This message is a single cell where Set(2) expects two, so it must not turn into a card named
  // after the message.
  EXPECT_TRUE(ParseNvidiaSMI("No devices were found\n", Set(2)).empty());
}

// nvidia-smi topo -m for one card: the header, the card's row, and the legend.
constexpr std::string_view kOneGPU =
    "\tGPU0\tCPU Affinity\tNUMA Affinity\tGPU NUMA ID\n"
    "GPU0\t X \t0-15\t0\t\tN/A\n"
    "\n"
    "Legend:\n"
    "\n"
    "  X    = Self\n"
    "  SYS  = Connection traversing PCIe as well as the SMP interconnect between NUMA nodes\n"
    "  NV#  = Connection traversing a bonded set of # NVLinks\n";

// With one card the header's first word is GPU0, just like a row label; its next word, CPU, is no
// link token, which keeps N at 1. The diagonal X reads as None, and a lone GPU still forms an
// island.
TEST(ParseTopo, OneGPU) {
  auto [t, st] = ParseTopo(kOneGPU);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(t.N, 1);
  ASSERT_EQ(t.Links.size(), 1u);
  EXPECT_THAT(t.Links[0], ElementsAre(Link::None));
  auto islands = t.Islands(Link::NODE);
  ASSERT_EQ(islands.size(), 1u);
  EXPECT_THAT(islands[0].GPUs, ElementsAre(0));
  EXPECT_EQ(islands[0].Link, Link::None);
}

// The matrix is deliberately lopsided: 0 to 2 is PIX but 2 to 0 is NODE. This shows that cells are
// taken from their own row and not mirrored. The CPU Affinity column lies past the fourth entry
// and is ignored.
TEST(ParseTopo, LinkCells) {
  auto [t, st] = ParseTopo(
      "        GPU0    GPU1    GPU2    GPU3    CPU Affinity\r\n"
      "GPU0     X      NV12    PIX     PXB     0-31\r\n"
      "GPU1    NV12     X      NV      PHB     0-31\r\n"
      "GPU2    NODE    SYS      X      ???     32-63\r\n"
      "GPU3    PXB     PHB     ???      X      32-63\r\n");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(t.N, 4);
  EXPECT_THAT(t.Links[0], ElementsAre(Link::None, Link::NVLink, Link::PIX, Link::PXB));
  EXPECT_THAT(t.Links[1], ElementsAre(Link::NVLink, Link::None, Link::NVLink, Link::PHB));  // "NV" alone too
  EXPECT_THAT(t.Links[2], ElementsAre(Link::NODE, Link::SYS, Link::None, Link::None));
  EXPECT_THAT(t.Links[3], ElementsAre(Link::PXB, Link::PHB, Link::None, Link::None));
}

TEST(ParseTopo, RowsNeedALinkTokenSecond) {
  // "NV" alone as the second field does not make a row; the header never does.
  auto [t, st] = ParseTopo(
      "\tGPU0\tGPU1\n"
      "GPU0\tX\tNV4\n"
      "GPU1\tNV\tX\n"
      "GPUx\tX\tX\n"
      "GPU\tX\tX\n");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // N counts accepted rows, not header columns: the header names two GPUs, but only the GPU0 row
  // qualifies. Its second entry, NV4, is then surplus and is dropped without an error.
  EXPECT_EQ(t.N, 1);
  EXPECT_THAT(t.Links[0], ElementsAre(Link::None));
}

TEST(ParseTopo, Errors) {
  auto [none, st] = ParseTopo("No devices were found\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no GPU rows in the topology output");
  EXPECT_EQ(none.N, 0);

  // A short row: the error comes with N and the rows read before it.
  auto [t, short_row] = ParseTopo(
      "\tGPU0\tGPU1\tGPU2\n"
      "GPU0\t X \tSYS\tNV2\n"
      "GPU1\tSYS\t X\n"
      "GPU2\tNV2\tSYS\t X \n");
  ASSERT_FALSE(short_row.has_value());
  EXPECT_EQ(short_row.error().message(), "row GPU1 has 2 entries for 3 GPUs");
  // N is 3 although reading stopped at the second row, so N can exceed Links.size() after an error
  // and callers must not index Links by N.
  EXPECT_EQ(t.N, 3);
  ASSERT_EQ(t.Links.size(), 1u);  // the rows filled so far
  EXPECT_THAT(t.Links[0], ElementsAre(Link::None, Link::SYS, Link::NVLink));
  // The partial matrix still groups safely.
  EXPECT_EQ(t.Islands(Link::NODE).size(), 2u);
}

// A text claiming very many GPUs costs memory only for the rows it really fills, and
// CR LF line ends are read in one pass: 300,000 short rows fail at the first one.
TEST(ParseTopo, ManyShortRowsFailWithoutTheirMatrix) {
  std::string text = "\tGPU0\tGPU1\r\n";
  const int rows = 300000;
  // Each row has two entries, X and SYS, where 300,000 are needed. Allocating the full matrix up
  // front would take 90 billion cells before the first row could be refused.
  for (int i = 0; i < rows; ++i) text += base::StrCat("GPU", i, "\t X \tSYS\r\n");
  auto [t, st] = ParseTopo(text);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), base::StrCat("row GPU0 has 2 entries for ", rows, " GPUs"));
  EXPECT_EQ(t.N, rows);
  EXPECT_TRUE(t.Links.empty());

  // Whole rows, CR LF ended, read as with bare line feeds.
  auto [two, ok] = ParseTopo("\tGPU0\tGPU1\r\nGPU0\t X \tNV4\r\nGPU1\tNV4\t X \r\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(two.N, 2);
  EXPECT_THAT(two.Links[1], ElementsAre(Link::NVLink, Link::None));
}

// N is a plain int that callers can set, so a negative value must be stopped before it is used as
// a size, where conversion to unsigned would make it huge.
TEST(Islands, NoRowsOrANegativeCount) {
  for (int n : {0, -1, -1000}) {
    Topology t;
    t.N = n;
    EXPECT_TRUE(t.Islands(Link::NODE).empty()) << n;
  }
}

// N is read before the move, since links has no dependable contents afterwards.
Topology Matrix(std::vector<std::vector<Link>> links) {
  Topology t;
  t.N = static_cast<int>(links.size());
  t.Links = std::move(links);
  return t;
}

// The minimum decides which links join GPUs, not what an island reports. In the chain case 0-1
// (NVLink) and 1-2 (PHB) pass NODE, so all three join, yet the island's link is SYS from pair 0-2,
// below the minimum. Islands come out ordered by their lowest GPU, as {0, 2} before {1} shows.
TEST(Islands, Grouping) {
  const Link X = Link::None, S = Link::SYS, N = Link::NODE, P = Link::PHB, V = Link::NVLink;
  struct Case {
    std::string name;
    Topology topo;
    Link min;
    std::vector<std::vector<int>> gpus;
    std::vector<Link> links;
  } cases[] = {
      {"two on SYS", Matrix({{X, S}, {S, X}}), N, {{0}, {1}}, {X, X}},
      {"two on NODE", Matrix({{X, N}, {N, X}}), N, {{0, 1}}, {N}},
      {"two on SYS, minimum SYS", Matrix({{X, S}, {S, X}}), S, {{0, 1}}, {S}},
      // Joined through GPU 1; the weakest pair is 0-2.
      {"chain", Matrix({{X, V, S}, {V, X, P}, {S, P, X}}), N, {{0, 1, 2}}, {S}},
      {"NVLink pair and a loner", Matrix({{X, S, V}, {S, X, S}, {V, S, X}}), N, {{0, 2}, {1}}, {V, X}},
      {"NVLink only", Matrix({{X, P, V}, {P, X, P}, {V, P, X}}), V, {{0, 2}, {1}}, {V, X}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.topo.Islands(c.min);
    ASSERT_EQ(got.size(), c.gpus.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].GPUs, c.gpus[i]);
      EXPECT_EQ(got[i].Link, c.links[i]);
    }
  }
}

// Link has a fixed underlying type of int, so casting 7 or -1 to it is well defined and must reach
// the "-" fallback.
TEST(Link, Text) {
  struct Case {
    Link link;
    std::string text;
  } cases[] = {{Link::None, "-"},    {Link::SYS, "SYS"}, {Link::NODE, "NODE"},
               {Link::PHB, "PHB"},   {Link::PXB, "PXB"}, {Link::PIX, "PIX"},
               {Link::NVLink, "NVLink"}, {static_cast<Link>(7), "-"}, {static_cast<Link>(-1), "-"}};
  for (const Case& c : cases) EXPECT_EQ(String(c.link), c.text);
}

// For 4B the sum is 4,000,000,000 x 4.89 / 8 = 2,445,000,000 bytes. Sizes are compared exactly, so
// a change in rounding or in the bits per weight fails here. The larger sizes do not fit 32 bits,
// hence int64_t.
TEST(ReferenceModels, Table) {
  // Weights are parameters x 4.89 / 8 bytes, exactly.
  struct Row {
    std::string name;
    double params;
    int layers;
    int64_t size;
  } rows[] = {
      {"4B", 4, 36, 2445000000},       {"8B", 8, 36, 4890000000},
      {"14B", 14, 40, 8557500000},     {"32B", 32, 64, 19560000000},
      {"70B", 70, 80, 42787500000},    {"120B", 120, 96, 73350000000},
      {"405B", 405, 126, 247556250000},
  };
  const auto& models = ReferenceModels();
  ASSERT_EQ(models.size(), std::size(rows));
  for (size_t i = 0; i < models.size(); ++i) {
    const Model& m = models[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(m.Name, rows[i].name);
    EXPECT_EQ(m.ParamsB, rows[i].params);
    EXPECT_EQ(m.Layers, rows[i].layers);
    EXPECT_EQ(m.SizeBytes, rows[i].size);
    EXPECT_EQ(m.Quant.Name, "Q4_K_M");
    EXPECT_EQ(m.KVHeads, 8);
    EXPECT_EQ(m.HeadDim, 128);
    EXPECT_EQ(m.CtxMax, 131072);
    EXPECT_EQ(m.Arch, "reference");
    EXPECT_EQ(m.Experts, 0);
  }
}

// Sizes are given in GiB; the int64_t parameters matter, as 24 << 30 would overflow an int.
Device Card(std::string name, int64_t total_gib, int64_t free_gib) {
  Device d;
  d.Name = std::move(name);
  d.Backend = "cuda";
  d.TotalB = total_gib << 30;
  d.FreeB = free_gib << 30;
  return d;
}

// Free memory decides, not total. 70B weighs about 39.8 GiB: too much for one card with 23 GiB
// free, but within the 46 GiB of two cards split. With 1 GiB free even 4B, about 2.3 GiB, is out,
// and the 64 GiB of RAM does not make up for it.
TEST(Capacity, ReferenceModelsThatFit) {
  const int64_t ram = 64LL << 30;
  struct Case {
    std::string name;
    std::vector<Device> devices;
    bool split;
    std::vector<std::string> fits;
    std::string largest;
  } cases[] = {
      {"one 4090", {Card("NVIDIA GeForce RTX 4090", 24, 23)}, false, {"4B", "8B", "14B", "32B"}, "32B"},
      {"two 4090 split",
       {Card("NVIDIA GeForce RTX 4090", 24, 23), Card("NVIDIA GeForce RTX 4090", 24, 23)},
       true,
       {"4B", "8B", "14B", "32B", "70B"},
       "70B"},
      // 8B fits only with the q8_0 cache.
      {"8 GiB card", {Card("NVIDIA GeForce RTX 4060", 8, 7)}, false, {"4B", "8B"}, "8B"},
      {"nothing free", {Card("NVIDIA GeForce RTX 4060", 8, 1)}, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [fits, largest] = Capacity(c.devices, ram, c.split);
    EXPECT_EQ(fits, c.fits);
    EXPECT_EQ(largest, c.largest);
  }
  // The CPU device has ample memory for several of the models, so the empty result comes from its
  // kind and not from its size.
  Device cpu;
  cpu.Name = "cpu";
  cpu.Backend = "cpu";
  cpu.TotalB = cpu.FreeB = 64LL << 30;
  auto [fits, largest] = Capacity({cpu}, ram, false);
  EXPECT_TRUE(fits.empty());
  EXPECT_EQ(largest, "");
}

}  // namespace
}  // namespace fit
