/*
 * Checks the GPU and processor readings from fixed text and fixed samples, with one live processor
 * reading at the end. The GPU cases pass counter lines through a chain of steps: parse them, work
 * out the client's own processes, then sum what is left. The processor cases test the comparison
 * of two samples and the parsing of the stat file separately. The owned roots outlive a single
 * test, so the tests that set them use a fixture that empties the list.
 */
#include "client/share/busy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/kit/hw_fixtures.h"
#include "testing/kit/scratch.h"

namespace velmor {
namespace {

using ::testing::ElementsAre;
using velmor::testing::WriteText;

// Clears the owned roots around each test, since they are process-wide.
class BusyGPU : public ::testing::Test {
 protected:
  BusyGPU() { setOwnedRoots({}); }
  ~BusyGPU() override { setOwnedRoots({}); }
};

// The reading from the counter script's lines, as the per-process counters give it.
GPUUse readingOf(std::string_view lines, ProcID root, ProcID self) {
  WinGPU w = parseWinGPU(lines);
  // usageOf reports a known reading whatever it is given, so a missing counters line has to be
  // caught before it is called.
  if (!w.counters) return GPUUse{};
  return usageOf(w.util, ourTree(root, self, w.parent), w.names, true);
}

TEST_F(BusyGPU, CounterLinesGiveTheOtherProgramsUse) {
  // The defaults describe a client with ID 1, no node and no owned roots, so a case names only
  // what differs. An unknown reading keeps a percentage of 0 and an empty name.
  struct Case {
    std::string name;
    std::string lines;
    ProcID root = 0;
    std::vector<ProcID> owned;
    ProcID self = 1;
    bool known = true;
    double pct = 0;
    std::string who;
  } cases[] = {
      {.name = "a process's busiest engine counts, not the sum",
       .lines = "C ok\nE 1234 30\nE 1234 5\nP 1234 100 game.exe\n",
       .pct = 30,
       .who = "game.exe"},
      {.name = "three programs add up to at most 100, the busiest is named",
       .lines = "C ok\r\nE 10 60\r\nE 11 50\r\nE 12 10\r\nP 10 1 render.exe\r\nP 11 1 miner.exe\r\nP 12 1 "
                "browser.exe\r\n",
       .pct = 100,
       .who = "render.exe"},
      {.name = "the node and its child are the client's own",
       .lines = "C ok\nE 500 90\nE 501 40\nP 500 1 dravok.exe\nP 501 500 llama-server.exe\n",
       .root = 500,
       .pct = 0,
       .who = ""},
      {.name = "an agent's tree is the client's own too",
       .lines = "C ok\nE 700 70\nE 702 20\nE 900 15\nP 700 1 dravok.exe\nP 701 700 x.exe\nP 702 701 y.exe\nP 900 1 "
                "game.exe\n",
       .owned = {700},
       .pct = 15,
       .who = "game.exe"},
      {.name = "the client itself is left out but not its other children",
       .lines = "C ok\nE 42 50\nE 43 20\nP 42 1 velmor.exe\nP 43 42 chromium.exe\n",
       .self = 42,
       .pct = 20,
       .who = "chromium.exe"},
      {.name = "a program without a process line is named by its ID",
       .lines = "C ok\nE 4321 12.5\n",
       .pct = 12.5,
       .who = "pid 4321"},
      {.name = "names with blanks are joined with single blanks",
       .lines = "C ok\nE 77 8\nP 77 1 Some   Game.exe\n",
       .pct = 8,
       .who = "Some Game.exe"},
      {.name = "without the counters line the reading is unknown",
       .lines = "E 77 8\nP 77 1 game.exe\n",
       .known = false},
      {.name = "lines that do not parse are skipped",
       .lines = "C ok\nE x 50\nE 5 abc\nE 6 -3\nE 7 1e9\nEx 8 90\nE 9\nP 9\nP 9 x name\ncounters\nE 10 2.5\n",
       .pct = 2.5,
       .who = "pid 10"},
      {.name = "nothing uses the GPU", .lines = "C ok\nP 5 1 idle.exe\n", .pct = 0, .who = ""},
  };
  // In the case of lines that do not parse, the lines between C ok and E 10 2.5 fail on a word, a
  // sign, an exponent, a longer key or a missing field, so only process 10 has a value. In the
  // agent case, 702 is left out through its parent 701, which has no usage line of its own, and 15
  // from process 900 remains.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setOwnedRoots(c.owned);
    GPUUse u = readingOf(c.lines, c.root, c.self);
    EXPECT_EQ(u.Known, c.known);
    EXPECT_EQ(u.Attributed, c.known);
    EXPECT_DOUBLE_EQ(u.Pct, c.pct);
    EXPECT_EQ(u.Who, c.who);
  }
}

TEST_F(BusyGPU, ProcessTrees) {
  // 1 -> 2 -> 3, 2 -> 4, and a loop 7 <-> 8 that must not hang the walk.
  std::map<ProcID, ProcID> parent = {{2, 1}, {3, 2}, {4, 2}, {5, 9}, {7, 8}, {8, 7}, {1, 1}};
  // Process 1 is recorded as its own parent and still is not its own descendant. ElementsAre can
  // check the order because std::set iterates in ascending order.
  EXPECT_THAT(descendants(1, parent), ElementsAre(2, 3, 4));
  EXPECT_THAT(descendants(7, parent), ElementsAre(8));
  EXPECT_TRUE(descendants(3, parent).empty());

  setOwnedRoots({9});
  // The owned root 9 brings its child 5 along, and 100 is included although the parent map does
  // not know it.
  EXPECT_THAT(ourTree(2, 100, parent), ElementsAre(2, 3, 4, 5, 9, 100));
  // No node: only the owned roots' trees and the client itself.
  EXPECT_THAT(ourTree(0, 1, parent), ElementsAre(1, 5, 9));
}

TEST_F(BusyGPU, OwnedRootsAreReplacedWhole) {
  setOwnedRoots({3, 4});
  // Taken before the second call, so it shows that the returned list is a copy which later changes
  // do not reach.
  std::vector<ProcID> copy = getOwnedRoots();
  setOwnedRoots({5});
  EXPECT_THAT(copy, ElementsAre(3, 4));
  EXPECT_THAT(getOwnedRoots(), ElementsAre(5));
}

TEST(BusyCPU, SamplePairs) {
  struct Case {
    std::string name;
    CPUTimes a, b;
    bool known;
    double pct;
  } cases[] = {
      {"total and idle grew", {100, 1000, true}, {175, 1100, true}, true, 25},
      {"fully idle", {100, 1000, true}, {200, 1100, true}, true, 0},
      {"fully busy", {100, 1000, true}, {100, 1100, true}, true, 100},
      {"total did not grow", {100, 1000, true}, {100, 1000, true}, false, 0},
      {"total went back", {100, 1000, true}, {100, 900, true}, false, 0},
      {"idle shrank", {100, 1000, true}, {90, 1100, true}, false, 0},
      {"idle grew more than the total", {100, 1000, true}, {300, 1100, true}, false, 0},
      {"first sample failed", {0, 0, false}, {175, 1100, true}, false, 0},
      {"second sample failed", {100, 1000, true}, {0, 0, false}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPUUse u = cpuUseBetween(c.a, c.b);
    EXPECT_EQ(u.Known, c.known);
    EXPECT_DOUBLE_EQ(u.Pct, c.pct);
  }
}

TEST(BusyCPU, StatFileFirstLine) {
  testkit::Scratch dir;
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
    bool ok;
    // In the first case idle is 800 + 20 = 820 and total is 100 + 5 + 50 + 800 + 20 + 1 + 2 + 3 =
    // 981. Adding the guest figures 70 and 9 would count that time twice.
    uint64_t idle, total;
  } cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice: guests are inside user already.
      {"ten figures", "cpu  100 5 50 800 20 1 2 3 70 9\ncpu0 50 2 25 400 10 0 1 1 35 4\nintr 1\n", true, 820, 981},
      {"eight figures", "cpu 1 2 3 4 5 6 7 8\n", true, 9, 36},
      {"too few figures", "cpu 1 2 3 4 5 6 7\n", false, 0, 0},
      {"not a number", "cpu 1 2 3 four 5 6 7 8\n", false, 0, 0},
      {"another first line", "intr 1 2 3 4 5 6 7 8 9\ncpu 1 2 3 4 5 6 7 8\n", false, 0, 0},
      {"empty", "", false, 0, 0},
      {"no file", std::nullopt, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path p = dir / "stat";
    // Removes the file of the case before, so that the case without a file finds none.
    std::filesystem::remove(p);
    if (c.text) WriteText(p, *c.text);
    CPUTimes t = cpuTimes(p);
    EXPECT_EQ(t.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(t.idle, c.idle);
      EXPECT_EQ(t.total, c.total);
    }
  }
}

// Reads the machine's own /proc/stat and takes a second of real time. The load at that moment is
// not known, so only the range is checked.
TEST(BusyCPU, RealReading) {
  CPUUse u = readCPUUse();
  ASSERT_TRUE(u.Known);
  EXPECT_GE(u.Pct, 0);
  EXPECT_LE(u.Pct, 100);
}

}  // namespace
}  // namespace velmor
