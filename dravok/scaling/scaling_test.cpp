/*
 * Pins the clock parsing, the warm windows, the scaling rule and the catalog checks, mostly
 * through tables of named cases. Times are fixed instants or offsets from kT0, so no test waits or
 * reads the real clock. The decision cases compare the state left behind as well as the answer,
 * because a wrong mark would show up only in a later decision. One test feeds each decision into
 * the next to cover the rule over time.
 */
#include "dravok/scaling/scaling.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scaling {
namespace {

// Dereferences the parse result unchecked, so it is meant for literals known to be valid.
base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

const base::Time kT0 = At("2026-01-05T12:00:00Z");

TEST(MinutesOf, ClockTimes) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  // The expected values are hour * 60 + minute: 9:30 is 9 * 60 + 30 = 570 and 23:59 is 1439. The
  // refused texts cover a sign, spaces at either end, seconds, a missing colon and minutes of one
  // digit.
  const std::vector<Case> cases = {
      {"0:00", 0},          {"00:00", 0},         {"9:30", 570},        {"09:30", 570},
      {"23:59", 1439},      {"24:00", std::nullopt}, {"7:5", std::nullopt}, {"07:30 ", std::nullopt},
      {" 07:30", std::nullopt}, {"7:60", std::nullopt}, {"123:00", std::nullopt}, {"", std::nullopt},
      {":30", std::nullopt}, {"07:3a", std::nullopt}, {"+7:30", std::nullopt}, {"07:30:00", std::nullopt},
      {"0730", std::nullopt}, {"07.30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(minutesOf(c.text), c.want) << '"' << c.text << '"';
}

TEST(WarmWindow, ActiveByMinuteOfTheDayInUTC) {
  struct Case {
    WarmWindow w;
    std::string at;
    bool want;
  };
  // Each direction is tried at its edges: the start minute is inside, the end minute outside, and
  // 05:59:59 still belongs to minute 05:59 because seconds are dropped.
  const std::vector<Case> cases = {
      {{"22:00", "06:00", 1}, "2026-01-05T23:30:00Z", true},
      {{"22:00", "06:00", 1}, "2026-01-05T05:59:59Z", true},
      {{"22:00", "06:00", 1}, "2026-01-05T06:00:00Z", false},
      {{"22:00", "06:00", 1}, "2026-01-05T12:00:00Z", false},
      {{"22:00", "06:00", 1}, "2026-01-05T22:00:00Z", true},
      {{"06:00", "22:00", 1}, "2026-01-05T06:00:00Z", true},
      {{"06:00", "22:00", 1}, "2026-01-05T21:59:59Z", true},
      {{"06:00", "22:00", 1}, "2026-01-05T22:00:00Z", false},
      // The same minute written two ways: never active.
      {{"9:30", "09:30", 1}, "2026-01-05T09:30:00Z", false},
      {{"08:00", "08:00", 1}, "2026-01-05T08:00:00Z", false},
      {{"24:00", "06:00", 1}, "2026-01-05T02:00:00Z", false},
      {{"22:00", "6:0", 1}, "2026-01-05T23:00:00Z", false},
      // 01:00 at +02:00 is 23:00 UTC; 23:00 at +02:00 is 21:00 UTC.
      {{"22:00", "06:00", 1}, "2026-01-06T01:00:00+02:00", true},
      {{"22:00", "06:00", 1}, "2026-01-05T23:00:00+02:00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(active(c.w, At(c.at)), c.want) << c.w.From << "-" << c.w.To << " at " << c.at;
  }
}

TEST(WarmWindow, FloorIsTheLargestActiveWindow) {
  wire::CatalogModel m;
  // The last window has the largest count, 9, but an unreadable start, so it must not win at
  // 12:30.
  m.WarmSchedule = {{"08:00", "18:00", 2}, {"12:00", "13:00", 5}, {"22:00", "06:00", 3}, {"bad", "13:00", 9}};
  // The windows with 2 and 5 replicas overlap here and the larger counts; they are not added up to
  // 7.
  EXPECT_EQ(warmFloor(At("2026-01-05T12:30:00Z"), m), 5);
  // The 12:00 window ends at this very minute, which leaves the one with 2.
  EXPECT_EQ(warmFloor(At("2026-01-05T13:00:00Z"), m), 2);
  // Falls between the end of the night window at 06:00 and the first start at 08:00.
  EXPECT_EQ(warmFloor(At("2026-01-05T07:00:00Z"), m), 0);
  // The night window is met before midnight here, on the m >= from side of the wrap.
  EXPECT_EQ(warmFloor(At("2026-01-05T23:00:00Z"), m), 3);
  EXPECT_EQ(warmFloor(kT0, wire::CatalogModel{}), 0);
}

TEST(DecideScale, Cases) {
  using namespace std::chrono_literals;
  // A default time is the unset mark; in the state triples below the order is HotSince, ColdSince,
  // LastChange.
  const base::Time zero;
  struct Case {
    std::string name;
    scaleState before;
    int n, floor, max, starting, slots;
    double load;
    bool rejected;
    base::Duration now;  // after kT0
    ScaleDecision want;
    scaleState after;
    // Placed last with a default so that a case names it only when it needs another low mark, as
    // the one with 0.6 does.
    double low = 0.3;
  };
  const base::Time t0 = kT0;
  // With 4 slots, load 10 on 3 replicas is 10 / 12 = 0.83 and hot; 3.3 on 2 is 3.3 / 8 = 0.41 and
  // neither; 1 on 2 is 0.125 and cold, as the one replica left would be at 0.25. With 0 slots
  // counted as 1, load 2 on 2 replicas is 1.0 and hot. The rows around 29 s, 30 s and one minute
  // show that a wait is over at exactly its length.
  const std::vector<Case> cases = {
      {"hot the first time: remembered, kept", {}, 3, 1, 5, 0, 4, 10, false, 0s, {3, ""}, {t0, zero, zero}},
      {"hot for UpAfter: one more",
       {t0, zero, zero}, 3, 1, 5, 0, 4, 10, false, 30s, {4, kStayedHigh}, {zero, zero, t0 + 30s}},
      {"hot a second short of UpAfter", {t0, zero, zero}, 3, 1, 5, 0, 4, 10, false, 29s, {3, ""}, {t0, zero, zero}},
      {"hot for UpAfter but cooling down",
       {t0, zero, t0}, 3, 1, 5, 0, 4, 10, false, 30s, {3, kCoolingDown}, {t0, zero, t0}},
      {"cooldown over at exactly one minute",
       {t0, zero, t0 - 30s}, 3, 1, 5, 0, 4, 10, false, 30s, {4, kStayedHigh}, {zero, zero, t0 + 30s}},
      {"hot for UpAfter while a replica starts",
       {t0, zero, zero}, 3, 1, 5, 1, 4, 10, false, 30s, {3, kStillStarting}, {t0, zero, zero}},
      {"hot for UpAfter at the maximum", {t0, zero, zero}, 5, 1, 5, 0, 4, 20, false, 30s, {5, ""}, {t0, zero, zero}},
      // No load is also cold: a rejection still wins, and the cold time is remembered.
      {"a rejection scales up at once", {}, 2, 1, 5, 0, 4, 0, true, 0s, {3, kTurnedAway}, {zero, t0, t0}},
      {"a rejection under load", {}, 2, 1, 5, 0, 4, 3.3, true, 0s, {3, kTurnedAway}, {zero, zero, t0}},
      {"a rejection at the maximum", {}, 5, 1, 5, 0, 4, 0, true, 0s, {5, ""}, {t0, t0, zero}},
      {"a rejection while cooling down",
       {zero, zero, t0 - 59s}, 2, 1, 5, 0, 4, 3.3, true, 0s, {2, kCoolingDown}, {t0, zero, t0 - 59s}},
      {"a rejection while a replica starts", {}, 2, 1, 5, 1, 4, 3.3, true, 0s, {2, kStillStarting}, {t0, zero, zero}},
      {"cold the first time: remembered", {}, 2, 1, 5, 0, 4, 1, false, 0s, {2, ""}, {zero, t0, zero}},
      {"cold for DownAfter: one fewer",
       {zero, t0, zero}, 2, 1, 5, 0, 4, 1, false, 5min, {1, kStayedLow}, {zero, zero, t0 + 5min}},
      {"cold a second short of DownAfter",
       {zero, t0, zero}, 2, 1, 5, 0, 4, 1, false, 5min - 1s, {2, ""}, {zero, t0, zero}},
      {"neither hot nor cold clears both",
       {t0, t0, zero}, 2, 1, 5, 0, 4, 3.3, false, 10min, {2, ""}, {zero, zero, zero}},
      {"below Low but the rest would be hot", {zero, t0, zero}, 2, 1, 5, 0, 4, 4, false, 10min, {2, ""},
       {zero, zero, zero}, 0.6},
      {"at the floor is never cold", {zero, t0, zero}, 2, 2, 5, 0, 4, 0, false, 10min, {2, ""}, {zero, zero, zero}},
      {"floor 0 counts as 1 for coldness", {}, 1, 0, 2, 0, 4, 0, false, 0s, {1, ""}, {zero, zero, zero}},
      {"no replica, some load: hot after UpAfter",
       {t0, zero, zero}, 0, 0, 2, 0, 4, 0.5, false, 30s, {1, kStayedHigh}, {zero, zero, t0 + 30s}},
      {"no replica, no load: neither", {t0, t0, zero}, 0, 0, 2, 0, 4, 0, false, 30s, {0, ""}, {zero, zero, zero}},
      {"slots 0 count as 1", {}, 2, 1, 5, 0, 0, 2, false, 0s, {2, ""}, {t0, zero, zero}},
      {"below the floor at once, state untouched",
       {t0, t0, t0 - 1s}, 1, 3, 5, 1, 4, 0, false, 0s, {3, kBelowFloor}, {t0, t0, t0 - 1s}},
      {"above the maximum, state untouched",
       {t0, t0, t0 - 1s}, 4, 1, 3, 0, 4, 100, true, 0s, {3, kAboveMax}, {t0, t0, t0 - 1s}},
      {"a floor above the maximum is the top", {}, 4, 4, 2, 0, 4, 100, true, 0s, {4, ""}, {t0, zero, zero}},
  };
  for (const auto& c : cases) {
    // The other settings stay at their defaults, so the times in the table depend on UpAfter 30 s,
    // DownAfter 5 min and Cooldown 1 min; changing a default means reworking the rows.
    ScalePolicy p;
    p.Low = c.low;
    // A copy, since decideScale writes to the state it is given and the case is const.
    scaleState st = c.before;
    ScaleDecision got = decideScale(p, st, c.n, c.floor, c.max, c.starting, c.slots, c.load, c.rejected, kT0 + c.now);
    EXPECT_EQ(got.count, c.want.count) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
    // The marks are checked even where the count stays the same: a hot mark lost during a cooldown
    // would put off the next step by a full UpAfter.
    EXPECT_EQ(st.HotSince, c.after.HotSince) << c.name;
    EXPECT_EQ(st.ColdSince, c.after.ColdSince) << c.name;
    EXPECT_EQ(st.LastChange, c.after.LastChange) << c.name;
  }
}

TEST(DecideScale, SteadyHotLoadAddsOneReplicaPerCooldown) {
  using namespace std::chrono_literals;
  ScalePolicy p;
  scaleState st;
  int n = 3;
  std::vector<std::pair<int, int>> changes;  // seconds after kT0, new count
  // Load 40 stays hot throughout: 40 / 12 = 3.33 on 3 replicas and still 40 / 24 = 1.67 on 6. Only
  // the waiting times and the maximum can therefore hold the count back. The step of 3 s lands
  // exactly on 30, 90 and 150.
  for (int s = 0; s <= 200; s += 3) {
    auto d = decideScale(p, st, n, 1, 6, 0, 4, 40, false, kT0 + std::chrono::seconds(s));
    if (d.count != n) changes.emplace_back(s, d.count);
    // The new count goes into the next decision, as if each added replica were serving at once;
    // starting is passed as 0 to match.
    n = d.count;
  }
  // Up after UpAfter at 30 s; the next decision marks the load hot again at 33 s, so
  // the cooldown, not UpAfter, decides the next steps: 90 s and 150 s, then the maximum.
  const std::vector<std::pair<int, int>> want = {{30, 4}, {90, 5}, {150, 6}};
  EXPECT_EQ(changes, want);
}

TEST(ValidateScaling, FirstProblemInPassThenRowThenWindowOrder) {
  // Gives an entry that passes all checks, so a case fails for the fields it changes and nothing
  // else.
  auto model = [](std::string name) {
    wire::CatalogModel m;
    m.Name = std::move(name);
    m.File = m.Name + ".gguf";
    m.Replicas = 1;
    return m;
  };
  struct Case {
    std::string name;
    std::vector<wire::CatalogModel> catalog;
    std::string want;  // empty: accepted
  };
  // Takes the edit as a generic callable and returns the changed entry by value, which lets each
  // case be written inside the table.
  auto with = [&](std::string name, auto edit) {
    auto m = model(std::move(name));
    edit(m);
    return m;
  };
  // Entries with several faults fix which one is reported. The window {"x", "y", 0} is wrong in
  // all three fields and must give the from error; with max_replicas 1 below replicas 2, that
  // error comes before the unreadable window. In the last case the window of "a" is reported
  // before the maximum of "b", since the scaling pass finishes one model before the next.
  const std::vector<Case> cases = {
      {"plain catalog", {model("a"), model("b")}, ""},
      {"target 1", {with("a", [](auto& m) { m.Target = 1; })}, "a: target must be in [0, 1), say 0.999"},
      {"target below 0", {with("a", [](auto& m) { m.Target = -0.1; })}, "a: target must be in [0, 1), say 0.999"},
      {"target on a split model", {with("a", [](auto& m) { m.Target = 0.99, m.Split = 2; })},
       "a: target is for whole llama.cpp models (not split models or image and video runtimes)"},
      {"target on a kind", {with("a", [](auto& m) { m.Target = 0.99, m.Kind = "sdcpp"; })},
       "a: target is for whole llama.cpp models (not split models or image and video runtimes)"},
      {"targets are checked before any scaling field",
       {with("a", [](auto& m) { m.MaxReplicas = 0, m.WarmSchedule = {{"x", "y", 0}}; }),
        with("b", [](auto& m) { m.Target = 2; })},
       "b: target must be in [0, 1), say 0.999"},
      {"max_replicas below replicas", {with("a", [](auto& m) { m.Replicas = 3, m.MaxReplicas = 2; })},
       "a: max_replicas is below replicas"},
      {"max_replicas 0 is no maximum", {with("a", [](auto& m) { m.Replicas = 3; })}, ""},
      {"scaling a kind", {with("a", [](auto& m) { m.MaxReplicas = 2, m.Kind = "comfyui"; })},
       "a: only whole llama.cpp models can be scaled (not split models or image and video runtimes)"},
      {"a warm schedule on a grouped model",
       {with("a", [](auto& m) { m.MaxSplit = 2, m.WarmSchedule = {{"08:00", "09:00", 1}}; })},
       "a: only whole llama.cpp models can be scaled (not split models or image and video runtimes)"},
      {"bad from", {with("a", [](auto& m) { m.WarmSchedule = {{"24:00", "09:00", 1}}; })},
       "a: warm_schedule from must be HH:MM"},
      {"bad to", {with("a", [](auto& m) { m.WarmSchedule = {{"08:00", "9:0", 1}}; })},
       "a: warm_schedule to must be HH:MM, different from from"},
      {"to the same text as from", {with("a", [](auto& m) { m.WarmSchedule = {{"08:00", "08:00", 1}}; })},
       "a: warm_schedule to must be HH:MM, different from from"},
      {"the same minute written two ways passes", {with("a", [](auto& m) { m.WarmSchedule = {{"9:00", "09:00", 1}}; })},
       ""},
      {"replicas 0", {with("a", [](auto& m) { m.WarmSchedule = {{"08:00", "09:00", 0}}; })},
       "a: warm_schedule replicas must be 1 to 64"},
      {"replicas 65", {with("a", [](auto& m) { m.WarmSchedule = {{"08:00", "09:00", 65}}; })},
       "a: warm_schedule replicas must be 1 to 64"},
      {"replicas 64 pass", {with("a", [](auto& m) { m.WarmSchedule = {{"08:00", "09:00", 64}}; })}, ""},
      {"max_replicas before the windows",
       {with("a", [](auto& m) { m.Replicas = 2, m.MaxReplicas = 1, m.WarmSchedule = {{"x", "09:00", 1}}; })},
       "a: max_replicas is below replicas"},
      {"the whole-model rule before the windows",
       {with("a", [](auto& m) { m.Split = 2, m.WarmSchedule = {{"x", "09:00", 1}}; })},
       "a: only whole llama.cpp models can be scaled (not split models or image and video runtimes)"},
      {"window by window: replicas of the first before from of the second",
       {with("a", [](auto& m) { m.WarmSchedule = {{"08:00", "09:00", 0}, {"x", "09:00", 1}}; })},
       "a: warm_schedule replicas must be 1 to 64"},
      {"within a window: from, then to",
       {with("a", [](auto& m) { m.WarmSchedule = {{"x", "y", 0}}; })}, "a: warm_schedule from must be HH:MM"},
      {"model by model",
       {with("a", [](auto& m) { m.WarmSchedule = {{"08:00", "y", 1}}; }),
        with("b", [](auto& m) { m.Replicas = 2, m.MaxReplicas = 1; })},
       "a: warm_schedule to must be HH:MM, different from from"},
  };
  for (const auto& c : cases) {
    auto st = validateScaling(c.catalog);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // ASSERT leaves the test here, so the next line never asks a success for its error.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(CheckMarks, OrderOfTheMarks) {
  struct Case {
    double low, high;
    bool ok;
  };
  // The upper limit 4 is allowed and 4.01 is not. Equal marks are refused, as is a low mark of 0,
  // which no utilization could be below.
  const std::vector<Case> cases = {{0.3, 0.8, true}, {0.5, 4, true},   {0, 0.8, false},
                                   {0.8, 0.8, false}, {0.9, 0.8, false}, {0.3, 4.01, false}, {-1, 0.8, false}};
  for (const auto& c : cases) {
    ScalePolicy p;
    p.Low = c.low;
    p.High = c.high;
    auto st = CheckMarks(p);
    EXPECT_EQ(bool(st), c.ok) << c.low << " " << c.high;
    if (!st) {
      EXPECT_EQ(st.error().message(), "need 0 < -scale-low < -scale-high <= 4");
    }
  }
}

TEST(Autoscaled, WholeModelsWithAMaximumOrAWarmSchedule) {
  // One entry is changed step by step, so each expectation builds on the fields set before it and
  // the order of the lines matters.
  wire::CatalogModel m;
  // A default entry has neither a maximum nor a schedule.
  EXPECT_FALSE(autoscaled(m));
  m.MaxReplicas = 2;
  EXPECT_TRUE(autoscaled(m));
  m.Split = 2;
  EXPECT_FALSE(autoscaled(m));
  m.Split = 0;
  // Clearing the maximum leaves the warm schedule as the only ground for the next expectation.
  m.MaxReplicas = 0;
  m.WarmSchedule = {{"08:00", "09:00", 1}};
  EXPECT_TRUE(autoscaled(m));
  // The schedule is still set, so the kind alone must turn the answer to false.
  m.Kind = "sdcpp";
  EXPECT_FALSE(autoscaled(m));
}

}  // namespace
}  // namespace scaling
