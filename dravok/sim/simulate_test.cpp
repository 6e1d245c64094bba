#include "dravok/sim/simulate.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

struct Req {
  std::string t;
  double secs;
};

std::vector<SimRequest> Requests(const std::vector<Req>& reqs) {
  std::vector<SimRequest> out;
  for (const auto& r : reqs) out.push_back({*base::ParseRFC3339(r.t), r.secs});
  return out;
}

SimPolicy Policy(const std::string& json) {
  auto spec = base::json::Decode<policySpec>(json);
  EXPECT_TRUE(spec) << spec.error().message();
  auto p = spec->policy();
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : SimPolicy{};
}

SimPolicy Builtin(const std::string& name, int floor = 1, int max = 3) {
  for (auto& p : BuiltinPolicies(floor, max)) {
    if (p.Name == name) return p;
  }
  ADD_FAILURE() << name;
  return {};
}

constexpr double kHour = 3600;

TEST(Simulate, NoRequestsGiveOnlyTheName) {
  SimResult r = Simulate({}, Builtin("default"), SimConfig{});
  EXPECT_EQ(r.Name, "default");
  EXPECT_EQ(r.Requests, 0);
  EXPECT_EQ(r.PeakReplicas, 0);
  EXPECT_EQ(r.ReplicaHours, 0);
  EXPECT_EQ(*base::json::Encode(r),
            R"({"Name":"default","Requests":0,"Rejected":0,"WaitP50":0,"WaitP95":0,"WaitP99":0,"WaitMax":0,)"
            R"("Slow":0,"ReplicaHours":0,"ExtraHours":0,"Utilization":0,"Changes":0,"PeakReplicas":0,"Events":null})");
}

TEST(Simulate, OneRequestUnderTheFloor) {
  auto reqs = Requests({{"2026-01-05T12:00:01Z", 8}});
  SimResult r = Simulate(reqs, Builtin("fixed-floor"), SimConfig{});
  EXPECT_EQ(r.Requests, 1);
  EXPECT_EQ(r.Rejected, 0);
  EXPECT_EQ(r.PeakReplicas, 1);
  // Paid from 12:00:00 (the report grid) to 12:00:09; the floor needs the same.
  EXPECT_DOUBLE_EQ(r.ReplicaHours, 0.0025);
  EXPECT_EQ(r.ExtraHours, 0);
  EXPECT_DOUBLE_EQ(r.Utilization, 8.0 / 36);
  EXPECT_EQ(r.WaitMax, 0);
  EXPECT_EQ(r.Changes, 0);
  EXPECT_TRUE(r.Events.empty());
}

TEST(Simulate, ARequestFindingOnlyStartingReplicasIsTurnedAway) {
  // No replica at first; the rejection scales up at once, but the new replica starts for
  // a minute and the second request, 23 s before it would be ready, is turned away too.
  auto reqs = Requests({{"2026-01-05T10:00:00Z", 8}, {"2026-01-05T10:00:40Z", 8}});
  SimResult r = Simulate(reqs, Policy(R"({"name":"p","floor":0,"max":1})"), SimConfig{});
  EXPECT_EQ(r.Rejected, 2);
  EXPECT_EQ(r.Changes, 1);
  EXPECT_EQ(r.PeakReplicas, 1);
  EXPECT_EQ(r.Events,
            std::vector<std::string>{"10:00:03 0 -> 1: requests were turned away as overloaded (load 0.0)"});
  EXPECT_DOUBLE_EQ(r.ReplicaHours, 37 / kHour);  // bought at 10:00:03, paid to the last arrival
  EXPECT_DOUBLE_EQ(r.ExtraHours, 37 / kHour);
  EXPECT_EQ(r.Utilization, 0);
}

TEST(Simulate, PatienceAndSlowWaits) {
  SimConfig cfg;
  cfg.Slots = 1;
  // The first request holds the only slot for 40 s: the second would wait 40 s and is
  // turned away without touching the slot, so the third waits only 6 s (slow).
  auto reqs = Requests({{"2026-01-05T10:00:00Z", 40}, {"2026-01-05T10:00:00Z", 40}, {"2026-01-05T10:00:34Z", 5}});
  SimResult r = Simulate(reqs, Builtin("fixed-floor"), cfg);
  EXPECT_EQ(r.Rejected, 1);
  EXPECT_EQ(r.Slow, 1);
  EXPECT_EQ(r.WaitP50, 0);
  EXPECT_EQ(r.WaitP95, 6);
  EXPECT_EQ(r.WaitP99, 6);
  EXPECT_EQ(r.WaitMax, 6);
  EXPECT_DOUBLE_EQ(r.ReplicaHours, 45 / kHour);
  EXPECT_DOUBLE_EQ(r.Utilization, 45.0 / 45);
}

TEST(Simulate, WaitsCountFromTheirOwnArrivalWithinATick) {
  SimConfig cfg;
  cfg.Slots = 1;
  // Both are handled at the tick 10:00:01; the second waits from 10:00:00.9 until the
  // first ends at 10:00:02.4.
  auto reqs = Requests({{"2026-01-05T10:00:00.4Z", 2}, {"2026-01-05T10:00:00.9Z", 2}});
  SimResult r = Simulate(reqs, Builtin("fixed-floor"), cfg);
  EXPECT_EQ(r.Rejected, 0);
  EXPECT_EQ(r.WaitP50, 0);
  EXPECT_EQ(r.WaitMax, 1.5);
  EXPECT_EQ(r.Slow, 0);
  EXPECT_DOUBLE_EQ(r.ReplicaHours, 4.4 / kHour);
}

TEST(Simulate, WarmWindowRaisesTheFloorOnTheReportGrid) {
  const SimPolicy p = Policy(R"({"name":"warm","floor":1,"max":3,"warm":[{"from":"08:00","to":"09:00","replicas":3}]})");
  struct Case {
    std::vector<Req> reqs;
    std::string event;
  };
  const std::vector<Case> cases = {
      {{{"2026-01-05T07:59:00Z", 1}, {"2026-01-05T08:00:30Z", 1}}, "08:00:00 1 -> 3: below the floor"},
      // The same moments written at +02:00: the window is UTC, the event clock the trace's.
      {{{"2026-01-05T09:59:00+02:00", 1}, {"2026-01-05T10:00:30+02:00", 1}}, "10:00:00 1 -> 3: below the floor"},
  };
  for (const auto& c : cases) {
    SimResult r = Simulate(Requests(c.reqs), p, SimConfig{});
    EXPECT_EQ(r.Changes, 1);
    EXPECT_EQ(r.PeakReplicas, 3);
    EXPECT_EQ(r.Events, std::vector<std::string>{c.event});
  }
}

// Long quiet stretches between requests: a pool at its floor takes no decision until the
// next request or floor change, and the figures come out as if every second were stepped.
TEST(Simulate, QuietYearsBetweenRequests) {
  // Nine years at the floor of one replica, no change: paid for exactly the span.
  const SimResult flat = Simulate(Requests({{"2026-01-05T10:00:00Z", 1}, {"2035-01-05T10:00:00Z", 1}}),
                                  Policy(R"({"name":"flat","floor":1,"max":3})"), SimConfig{});
  EXPECT_EQ(flat.Requests, 2);
  EXPECT_EQ(flat.Rejected, 0);
  EXPECT_EQ(flat.Changes, 0);
  const double span_hours = (*base::ParseRFC3339("2035-01-05T10:00:01Z") - *base::ParseRFC3339("2026-01-05T10:00:00Z"))
                                .count() / 3600e9;
  EXPECT_NEAR(flat.ReplicaHours, span_hours, 1e-6);
  EXPECT_NEAR(flat.ExtraHours, 0, 1e-6);

  // A daily warm window over thirty quiet days: raised at 08:00 sharp every day and
  // lowered again, the raised hour counted in the floor.
  const SimPolicy warm =
      Policy(R"({"name":"warm","floor":1,"max":3,"warm":[{"from":"08:00","to":"09:00","replicas":2}]})");
  const SimResult r = Simulate(Requests({{"2026-01-05T10:00:00Z", 1}, {"2026-02-04T10:00:00Z", 1}}), warm, SimConfig{});
  int raised = 0;
  for (const auto& e : r.Events) raised += e == "08:00:00 1 -> 2: below the floor";
  EXPECT_EQ(raised, 30);
  EXPECT_EQ(r.Changes, 60);
  EXPECT_EQ(r.PeakReplicas, 2);
  EXPECT_NEAR(r.ReplicaHours - r.ExtraHours, 30 * 24 + 30, 0.01) << "the floor: one replica, two for an hour a day";
}

TEST(Simulate, ADrainedReplicaFinishesItsWorkAndIsPaidUntilThen) {
  // Two replicas until 10:01, then one. The first replica holds a request until 10:01:20
  // and is drained at 10:01:00; the request at 10:01:05 must go to the other one.
  const SimPolicy p = Policy(
      R"({"name":"drain","floor":1,"max":2,"down_after":"0s","warm":[{"from":"10:00","to":"10:01","replicas":2}]})");
  auto reqs = Requests({{"2026-01-05T10:00:50Z", 30}, {"2026-01-05T10:01:05Z", 30}, {"2026-01-05T10:01:40Z", 1}});
  SimResult r = Simulate(reqs, p, SimConfig{});
  EXPECT_EQ(r.Events, std::vector<std::string>{"10:01:00 2 -> 1: load stayed below the low mark (load 1.0)"});
  EXPECT_EQ(r.Changes, 1);
  EXPECT_EQ(r.PeakReplicas, 2);
  EXPECT_EQ(r.Rejected, 0);
  // The run starts at 10:00:48. The drained replica is paid 32 s (to 10:01:20), the
  // other 53 s (to 10:01:41); the floor needs 4 reports of 2 replicas and 14 of 1.
  EXPECT_DOUBLE_EQ(r.ReplicaHours, 85 / kHour);
  EXPECT_DOUBLE_EQ(r.ExtraHours, 19 / kHour);
  EXPECT_DOUBLE_EQ(r.Utilization, 61.0 / (85 * 4));
}

TEST(Simulate, OneNodeCapsEveryPolicy) {
  SimConfig cfg;
  cfg.Nodes = 1;
  std::vector<Req> heavy;
  for (int s = 0; s < 600; ++s) {
    char t[32];
    std::snprintf(t, sizeof t, "2026-01-05T10:%02d:%02dZ", s / 60, s % 60);
    heavy.push_back({t, 8});
  }
  auto reqs = Requests(heavy);
  for (const auto& p : BuiltinPolicies(2, 3)) {
    SimResult r = Simulate(reqs, p, cfg);
    EXPECT_EQ(r.PeakReplicas, 1) << p.Name;
    EXPECT_GT(r.Rejected, 0) << p.Name;
    EXPECT_EQ(r.Changes, 0) << p.Name;
    // One replica, paid at most until the last request's end: its arrival plus the
    // patience and its run time.
    EXPECT_LE(r.ReplicaHours, (599 + 30 + 8) / kHour + 1e-12) << p.Name;
  }
}

TEST(Simulate, SteadyOverloadScalesUpAndQuietScalesDown) {
  // Twelve minutes of one 8-second request a second on replicas of 4 slots, then one
  // request 20 minutes later: the default policy climbs to its maximum and drains back.
  std::vector<Req> reqs;
  for (int s = 0; s < 720; ++s) {
    char t[32];
    std::snprintf(t, sizeof t, "2026-01-05T10:%02d:%02dZ", s / 60, s % 60);
    reqs.push_back({t, 8});
  }
  reqs.push_back({"2026-01-05T10:32:00Z", 8});
  SimResult r = Simulate(Requests(reqs), Builtin("default"), SimConfig{});
  EXPECT_EQ(r.PeakReplicas, 3);
  ASSERT_GE(r.Events.size(), 4u);
  EXPECT_NE(r.Events[0].find(" 1 -> 2: "), std::string::npos) << r.Events[0];
  EXPECT_NE(r.Events[1].find(" 2 -> 3: "), std::string::npos) << r.Events[1];
  EXPECT_NE(r.Events.back().find(" 2 -> 1: load stayed below the low mark"), std::string::npos) << r.Events.back();
  EXPECT_EQ(r.Changes, static_cast<int64_t>(r.Events.size()));
  EXPECT_GT(r.ExtraHours, 0);
}

TEST(FmtSecs, Cases) {
  struct Case {
    double secs;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, "0.0s"}, {9.94, "9.9s"}, {9.96, "10.0s"}, {10, "10s"}, {10.4, "10s"},
                                         {10.5, "10s"}, {11.5, "12s"}, {125.7, "126s"}}) {
    EXPECT_EQ(fmtSecs(c.secs), c.want) << c.secs;
  }
}

TEST(WriteTable, HeaderRowsAndEvents) {
  Trace trace;
  trace["m"] = Requests({{"2026-01-05T12:00:01+01:00", 8}, {"2026-01-05T13:30:31+01:00", 8}});
  SimResults results;
  SimResult a;
  a.Name = "fixed-floor";
  a.Rejected = 12;
  a.WaitP50 = 0.04;
  a.WaitP95 = 9.96;
  a.WaitP99 = 10.4;
  a.Slow = 3;
  a.ReplicaHours = 1.55;
  a.ExtraHours = 0.25;
  a.Utilization = 0.555;
  a.Changes = 2;
  a.Events = {"11:00:00 1 -> 2: x", "11:05:00 2 -> 1: y"};
  SimResult b;
  b.Name = "très-long-policy-name";
  results["m"] = {a, b};
  SimConfig cfg;
  std::ostringstream out;
  ASSERT_TRUE(WriteTable(out, trace, results, cfg, true));
  EXPECT_EQ(out.str(),
            "m: 2 requests over 1h31m0s from 2026-01-05 11:00; 4 slots per replica, up to 3 replicas, a new one takes "
            "1m0s\n"
            "  policy          rejected wait p50 wait p95 wait p99   slow replica-h   extra-h   util  changes\n"
            "  fixed-floor           12     0.0s    10.0s      10s      3       1.6       0.2    56%        2\n"
            "  très-long-policy-name         0     0.0s     0.0s     0.0s      0       0.0       0.0     0%        0\n"
            "  fixed-floor:\n"
            "    11:00:00 1 -> 2: x\n"
            "    11:05:00 2 -> 1: y\n"
            "  très-long-policy-name:\n");
}

}  // namespace
}  // namespace sim
