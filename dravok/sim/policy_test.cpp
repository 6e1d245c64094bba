/*
 * Tests how policy specs are checked, merged with the defaults and loaded from files. The error
 * texts are compared in full, so a change of wording in policySpec::policy has to be made here as
 * well. Several cases hold two faults at once and pin down which is reported first: durations,
 * then the name, bounds and marks, then the warm windows in order. The file tests write into a
 * temporary directory of their own.
 */
#include "dravok/sim/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

TEST(Policy, Checks) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;  // empty: passes
  };
  // Floor and max are left out of many cases and are then both 0, which passes 0 <= floor <= max.
  // The two low cases place the default high above 0.5 and at or below 0.9.
  const std::vector<Case> cases = {
      {"low 0.5 alone is below the default high", R"({"name":"p","low":0.5})", ""},
      {"low 0.9 alone is not", R"({"name":"p","low":0.9})",
       R"(policy "p": need a name, 0 <= floor <= max, 0 < low < high)"},
      {"low above a given high", R"({"name":"p","low":0.5,"high":0.4})",
       R"(policy "p": need a name, 0 <= floor <= max, 0 < low < high)"},
      {"floor above max", R"({"name":"p","floor":2,"max":1})",
       R"(policy "p": need a name, 0 <= floor <= max, 0 < low < high)"},
      {"negative floor", R"({"name":"p","floor":-1,"max":1})",
       R"(policy "p": need a name, 0 <= floor <= max, 0 < low < high)"},
      {"an empty name", R"({"name":"","floor":1,"max":1})",
       R"(policy "": need a name, 0 <= floor <= max, 0 < low < high)"},
      {"up_after 5x", R"({"name":"p","up_after":"5x"})", R"(policy "p": time: unknown unit "x" in duration "5x")"},
      {"up_after before down_after", R"({"name":"p","up_after":"x","down_after":"y"})",
       R"(policy "p": time: invalid duration "x")"},
      {"cooldown", R"({"name":"p","cooldown":"1"})", R"(policy "p": time: missing unit in duration "1")"},
      {"a duration before the marks", R"({"name":"","cooldown":"1"})",
       R"(policy "": time: missing unit in duration "1")"},
      {"the marks before the windows", R"({"name":"p","max":-1,"warm":[{"from":"x","to":"y"}]})",
       R"(policy "p": need a name, 0 <= floor <= max, 0 < low < high)"},
      {"warm from", R"({"name":"p","warm":[{"from":"24:00","to":"06:00","replicas":1}]})",
       R"(policy "p": warm window from "24:00" is not HH:MM)"},
      {"warm to", R"({"name":"p","warm":[{"from":"22:00","to":"7:5","replicas":1}]})",
       R"(policy "p": warm window to "7:5" is not HH:MM)"},
      {"warm to with a trailing space", R"({"name":"p","warm":[{"from":"22:00","to":"07:30 "}]})",
       R"(policy "p": warm window to "07:30 " is not HH:MM)"},
      {"window by window", R"({"name":"p","warm":[{"from":"1:00","to":"x"},{"from":"y","to":"2:00"}]})",
       R"(policy "p": warm window to "x" is not HH:MM)"},
      {"from equal to to and replicas 0 pass", R"({"name":"p","warm":[{"from":"08:00","to":"08:00"}]})", ""},
      {"a lone 0 and signed durations", R"({"name":"p","up_after":"0","down_after":"+1m30s","cooldown":"-1s"})",
       ""},
  };
  for (const auto& c : cases) {
    auto spec = base::json::Decode<policySpec>(c.json);
    // Decoding has to succeed in every case, bad durations and clock texts included, because these
    // are plain strings until policy() parses them.
    ASSERT_TRUE(spec) << c.name << ": " << spec.error().message();
    auto got = spec->policy();
    if (c.want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(Policy, StartsFromTheDefaultScalingPolicy) {
  // NAME and Floor show that keys match whatever their case. The high of -1 and the empty up_after
  // must leave the defaults in place, while low and down_after replace theirs.
  auto spec = base::json::Decode<policySpec>(
      R"({"NAME":"mine","Floor":1,"max":4,"high":-1,"low":0.2,"up_after":"","down_after":"90s",)"
      R"("warm":[{"from":"8:00","to":"09:30","replicas":3}]})");
  ASSERT_TRUE(spec);
  auto p = spec->policy();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Name, "mine");
  EXPECT_EQ(p->Floor, 1);
  EXPECT_EQ(p->Max, 4);
  scaling::ScalePolicy want;
  want.Low = 0.2;
  want.DownAfter = 90s;
  // Comparing the whole struct also catches a change to a field that the spec did not set.
  EXPECT_EQ(p->P, want);
  ASSERT_EQ(p->Warm.size(), 1u);
  EXPECT_EQ(p->Warm[0], (scaling::WarmWindow{"8:00", "09:30", 3}));
}

TEST(BuiltinPolicies, TableAndFloorAboveMax) {
  auto all = BuiltinPolicies(1, 3);
  // The loop below indexes both lists together, so the size must match first and the order of the
  // table matters.
  ASSERT_EQ(all.size(), 5u);
  struct Want {
    std::string name;
    int floor, max;
    double high, low;
    base::Duration up, down, cool;
  };
  const std::vector<Want> want = {
      {"fixed-floor", 1, 1, 0.8, 0.3, 30s, 5min, 1min}, {"fixed-max", 3, 3, 0.8, 0.3, 30s, 5min, 1min},
      {"default", 1, 3, 0.8, 0.3, 30s, 5min, 1min},     {"eager", 1, 3, 0.6, 0.25, 10s, 10min, 30s},
      {"lazy", 1, 3, 0.95, 0.4, 90s, 2min, 2min},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& p = all[i];
    const auto& w = want[i];
    EXPECT_EQ(p.Name, w.name);
    EXPECT_EQ(p.Floor, w.floor) << w.name;
    EXPECT_EQ(p.Max, w.max) << w.name;
    // Exact comparison of doubles works here because both sides come from the same literals with
    // no arithmetic in between.
    EXPECT_EQ(p.P.High, w.high) << w.name;
    EXPECT_EQ(p.P.Low, w.low) << w.name;
    EXPECT_EQ(p.P.UpAfter, w.up) << w.name;
    EXPECT_EQ(p.P.DownAfter, w.down) << w.name;
    EXPECT_EQ(p.P.Cooldown, w.cool) << w.name;
    // A spec has no field for RejectWindow, so this value comes from the default scaling policy.
    EXPECT_EQ(p.P.RejectWindow, 30s) << w.name;
    EXPECT_TRUE(p.Warm.empty());
  }
  // Floor 2 above max 1 fails the check for default, eager and lazy. The fixed policies become 2
  // to 2 and 1 to 1 and pass.
  auto two = BuiltinPolicies(2, 1);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Name, "fixed-floor");
  EXPECT_EQ(two[0].Floor, 2);
  EXPECT_EQ(two[1].Name, "fixed-max");
  EXPECT_EQ(two[1].Max, 1);
  EXPECT_TRUE(BuiltinPolicies(-1, -1).empty());
}

TEST(LoadPolicies, FileErrors) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("policy_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](std::string name, std::string text) {
    auto p = dir / name;
    // The temporary stream closes at the end of the statement, so the text is on file before
    // LoadPolicies opens it.
    std::ofstream(p) << text;
    return p;
  };
  auto good = LoadPolicies(write("good.json", R"([{"name":"a","max":2},{"name":"b","floor":1,"max":1}])"));
  ASSERT_TRUE(good) << good.error().message();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[1].Name, "b");

  // An object where an array is expected fails in decoding, and that error carries the path in
  // front.
  auto object = write("object.json", R"({"name":"a"})");
  auto got = LoadPolicies(object);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with(object.string() + ": json: ")) << got.error().message();

  // Policy b fails because its low of 2 is not below the default high. The valid a is not
  // returned, the nameless third is not reached, and the message has no path.
  got = LoadPolicies(write("second.json", R"([{"name":"a"},{"name":"b","low":2},{"name":""}])"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(policy "b": need a name, 0 <= floor <= max, 0 < low < high)");

  auto missing = dir / "absent.json";
  got = LoadPolicies(missing);
  ASSERT_FALSE(got);
  // A read error is passed on unchanged, without the path prefix that decoding errors get.
  EXPECT_EQ(got.error(), base::ReadFile(missing).error());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim
