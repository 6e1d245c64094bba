/*
 * Exercises the relay selectors without a network, by feeding them success and failure reports and
 * checking which relay is current afterwards. Switches are observed through the callback, the log
 * and Current(), which have to agree. The update tests cover when a new list keeps the current
 * relay, when it falls back to the first entry, and what happens to failures already counted.
 */
#include "relay/selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace relay {
namespace {

// The three differ in both ID and address, so a mix-up between them cannot compare equal.
const RelayInfo A{"aa", "10.0.0.1:443"};
const RelayInfo B{"bb", "10.0.0.2:443"};
const RelayInfo C{"cc", "10.0.0.3:443"};

// Collects log lines while alive.
struct LogCapture {
  std::vector<std::string> lines;
  std::mutex mu;
  // The tests read lines without the lock, which works because the reports that log are made from
  // the test's own thread.
  LogCapture() {
    base::log::SetSink(base::log::Format::kText, [this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { base::log::SetSink(base::log::Format::kText, nullptr); }
};

TEST(FixedTest, AlwaysItsAddressWithoutID) {
  Fixed f("relay.example:443");
  // Three failures would move a Ranked selector at its default threshold; here they must change
  // nothing.
  f.Failed(f.Current());
  f.Failed(f.Current());
  f.Failed(f.Current());
  f.OK(RelayInfo{"x", "y"});
  EXPECT_EQ(f.Current(), (RelayInfo{"", "relay.example:443"}));
}

TEST(RelayInfoTest, JSON) {
  auto text = base::json::Encode(A);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"aa","addr":"10.0.0.1:443"})");
  // The key is upper-case here and lower-case in the encoded form, so decoding must ignore case in
  // keys.
  auto back = base::json::Decode<RelayInfo>(R"({"ID":"bb","addr":"h:1"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (RelayInfo{"bb", "h:1"}));
}

// A sequence of reports against three relays with threshold 3, and where it ends.
struct Step {
  char relay;  // 'A', 'B', 'C'
  bool ok;
};
struct SeqCase {
  const char* name;
  std::vector<Step> steps;
  RelayInfo want_current;
  int want_switches;
};

// A letter other than A or B gives C.
const RelayInfo& Pick(char c) { return c == 'A' ? A : c == 'B' ? B : C; }

TEST(RankedTest, FailOKSequences) {
  // Each case starts at A with nothing counted. In the wrapping case nine failures, three for each
  // relay, go A to B to C and back to A, which makes 3 switches.
  const std::vector<SeqCase> cases = {
      {"no reports", {}, A, 0},
      {"two failures stay", {{'A', false}, {'A', false}}, A, 0},
      {"three failures switch", {{'A', false}, {'A', false}, {'A', false}}, B, 1},
      {"late report about the old relay is ignored",
       {{'A', false}, {'A', false}, {'A', false}, {'A', false}},
       B,
       1},
      {"OK between failures resets", {{'A', false}, {'A', false}, {'A', true}, {'A', false}}, A, 0},
      {"OK about another relay does not reset",
       {{'A', false}, {'A', false}, {'B', true}, {'A', false}},
       B,
       1},
      {"failures of other relays do not count", {{'B', false}, {'C', false}, {'B', false}}, A, 0},
      {"count restarts after a switch",
       {{'A', false}, {'A', false}, {'A', false}, {'B', false}, {'B', false}},
       B,
       1},
      {"wraps after the last",
       {{'A', false}, {'A', false}, {'A', false}, {'B', false}, {'B', false}, {'B', false},
        {'C', false}, {'C', false}, {'C', false}},
       A,
       3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    Ranked r({A, B, C}, 3);
    int switches = 0;
    std::vector<std::pair<RelayInfo, RelayInfo>> seen;
    r.OnSwitch = [&](const RelayInfo& from, const RelayInfo& to) {
      ++switches;
      seen.emplace_back(from, to);
      // Called outside the lock: calling back must not deadlock.
      EXPECT_EQ(r.Current(), to);
    };
    for (const auto& s : tc.steps) {
      if (s.ok)
        r.OK(Pick(s.relay));
      else
        r.Failed(Pick(s.relay));
    }
    EXPECT_EQ(r.Current(), tc.want_current);
    EXPECT_EQ(switches, tc.want_switches);
    // The list starts at A, so the first switch must be from A to B however many follow.
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].first, A);
      EXPECT_EQ(seen[0].second, B);
    }
    size_t warned = 0;
    for (const auto& l : logs.lines)
      if (l.find("relay failing; switching") != std::string::npos) ++warned;
    // One warning per switch: failures below the threshold log nothing here.
    EXPECT_EQ(warned, static_cast<size_t>(tc.want_switches));
  }
}

TEST(RankedTest, SwitchLogNamesBothAddresses) {
  LogCapture logs;
  Ranked r({A, B}, 3);
  for (int i = 0; i < 3; ++i) r.Failed(A);
  // The first two failures are silent; the third logs the switch.
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_NE(logs.lines[0].find("from=10.0.0.1:443 to=10.0.0.2:443"), std::string::npos)
      << logs.lines[0];
}

TEST(RankedTest, SingleRelayNeverSwitches) {
  Ranked r({A}, 3);
  int switches = 0;
  r.OnSwitch = [&](const RelayInfo&, const RelayInfo&) { ++switches; };
  // Goes well past the threshold of 3, where a wrap from the relay to itself could wrongly count
  // as a switch.
  for (int i = 0; i < 10; ++i) r.Failed(A);
  EXPECT_EQ(r.Current(), A);
  EXPECT_EQ(switches, 0);
}

TEST(RankedTest, EmptyListIsEmptyRelay) {
  Ranked r;
  EXPECT_EQ(r.Current(), RelayInfo{});
  // The empty relay equals what Current() returns for an empty list, so these two calls check that
  // the list is tested before it is indexed.
  r.Failed(RelayInfo{});
  r.OK(RelayInfo{});
  EXPECT_EQ(r.Current(), RelayInfo{});
  r.Update({B});
  EXPECT_EQ(r.Current(), B);
}

TEST(RankedTest, SameRelayNeedsIDAndAddress) {
  // With a threshold of 1 a single counted failure would switch, so staying at A proves that both
  // reports were ignored.
  Ranked r({A, B}, 1);
  r.Failed(RelayInfo{"aa", "10.0.0.9:443"});
  r.Failed(RelayInfo{"zz", A.Addr});
  EXPECT_EQ(r.Current(), A);
}

TEST(RankedTest, UpdateKeepsHealthyCurrent) {
  Ranked r({C, A}, 3);
  r.Failed(C);
  r.Failed(C);
  r.Failed(C);  // now at A, healthy
  ASSERT_EQ(r.Current(), A);
  r.Update({B, C, A});
  EXPECT_EQ(r.Current(), A);  // third in the new list, still current
  EXPECT_EQ(r.List(), (std::vector<RelayInfo>{B, C, A}));
}

TEST(RankedTest, UpdateAfterFailureTakesFastest) {
  Ranked r({C, A}, 3);
  for (int i = 0; i < 3; ++i) r.Failed(C);
  r.Failed(A);  // fails 1
  r.Update({B, C, A});
  // B and not A, because the failure just counted means A is no longer kept.
  EXPECT_EQ(r.Current(), B);
  // The failure count is not reset by Update: two more failures of B switch.
  r.Failed(B);
  r.Failed(B);
  EXPECT_EQ(r.Current(), C);
}

TEST(RankedTest, UpdateWithoutCurrentTakesFirst) {
  Ranked r({A}, 3);
  r.Update({B, C});
  // A had no failures but is missing from the new list, so the first entry is taken.
  EXPECT_EQ(r.Current(), B);
}

TEST(RankedTest, EmptyUpdateChangesNothing) {
  Ranked r({A, B, C}, 3);
  for (int i = 0; i < 3; ++i) r.Failed(A);
  ASSERT_EQ(r.Current(), B);
  r.Update({});
  // An empty update keeps the position as well as the list; a reset index would give A.
  EXPECT_EQ(r.Current(), B);
  EXPECT_EQ(r.List(), (std::vector<RelayInfo>{A, B, C}));
}

}  // namespace
}  // namespace relay
