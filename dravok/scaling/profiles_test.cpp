/*
 * Checks the loading of profiles files, the choice of a scale, the failure domain keys and the
 * availability arithmetic. The loading tests write real files into a directory of their own
 * through the fixture, then compare the parsed values or the exact error text. The other tests
 * build their input in memory and need no fixture.
 */
#include "dravok/scaling/profiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"

namespace scaling {
namespace {

class ProfilesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time, in one process or
    // several, out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("profiles_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path Write(const std::string& text) {
    // The counter gives each call a new file, so a table of cases never overwrites an earlier one.
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned.
    auto p = dir_ / ("p" + std::to_string(n_++) + ".json");
    std::ofstream(p) << text;
    return p;
  }

  std::filesystem::path dir_;
  int n_ = 0;
};

TEST_F(ProfilesFile, LoadErrorsInCheckOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // after "<path>: "
  };
  const std::string kind = R"("kind":"gridplan-max-profiles")";
  // Entries with two faults pin the order of the checks: with site_avail 7 and max_hot 99, the
  // max_hot error must come out, since the scales are checked first.
  const std::vector<Case> cases = {
      {"not JSON", "{", ""},
      {"wrong kind", R"({"kind":"other","scales":[{"scale":{"Name":"s"},"use":{"max_hot":2}}]})",
       "not a profiles file (kind gridplan-max-profiles, at least one scale)"},
      {"no scales", "{" + kind + R"(,"scales":[]})",
       "not a profiles file (kind gridplan-max-profiles, at least one scale)"},
      {"max_hot 0", "{" + kind + R"(,"scales":[{"scale":{"Name":"small"},"use":{"max_hot":0}}]})",
       "scale small: max_hot must be 1 to 16"},
      {"max_hot 17", "{" + kind + R"(,"scales":[{"scale":{"Name":"big"},"use":{"max_hot":17}}]})",
       "scale big: max_hot must be 1 to 16"},
      {"unbounded entry before another",
       "{" + kind +
           R"(,"scales":[{"scale":{"Name":"a","MaxNodes":0},"use":{"max_hot":2}},)"
           R"({"scale":{"Name":"b","MaxNodes":9},"use":{"max_hot":2}}]})",
       "only the last scale may have no upper bound"},
      {"max_hot of an entry before the bound of the one before it",
       "{" + kind +
           R"(,"scales":[{"scale":{"Name":"a"},"use":{"max_hot":2}},{"scale":{"Name":"b"},"use":{"max_hot":0}}]})",
       "scale b: max_hot must be 1 to 16"},
      {"site_avail above 1",
       "{" + kind + R"(,"site_avail":1.2,"scales":[{"scale":{"Name":"a"},"use":{"max_hot":2}}]})",
       "site_avail must be in (0, 1]"},
      {"site_avail below 0",
       "{" + kind + R"(,"site_avail":-0.5,"scales":[{"scale":{"Name":"a"},"use":{"max_hot":2}}]})",
       "site_avail must be in (0, 1]"},
      {"scales before site_avail",
       "{" + kind + R"(,"site_avail":7,"scales":[{"scale":{"Name":"a"},"use":{"max_hot":99}}]})",
       "scale a: max_hot must be 1 to 16"},
  };
  for (const auto& c : cases) {
    auto path = Write(c.text);
    auto got = LoadProfiles(path);
    ASSERT_FALSE(got) << c.name;
    const std::string prefix = path.string() + ": ";
    EXPECT_TRUE(got.error().message().starts_with(prefix)) << c.name << ": " << got.error().message();
    // An empty want stands for an error text that comes from the JSON decoder; there just the path
    // prefix is checked.
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), prefix + c.want) << c.name;
    }
  }

  // A file that cannot be read gives the read error unchanged.
  auto missing = dir_ / "absent.json";
  auto got = LoadProfiles(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ReadFile(missing).error());
}

TEST_F(ProfilesFile, LoadsWithAnyCaseAndDefaultsTheSite) {
  // Keys in mixed case must match their fields, and the unknown key "extra" must be ignored rather
  // than refused.
  auto p = LoadProfiles(Write(R"({"ID":"fleet-7","KIND":"gridplan-max-profiles","extra":[1,2],
    "Scales":[{"scale":{"name":"small","maxnodes":10},"USE":{"Max_Hot":2,"big_first":true,"warm_copies":1}},
              {"scale":{"Name":"large","MaxNodes":0},"use":{"max_hot":16}}]})"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ID, "fleet-7");
  // The file has no site_avail, so the field stays 0 and LoadProfiles puts the default in.
  EXPECT_EQ(p->SiteAvail, 0.995);
  ASSERT_EQ(p->Scales.size(), 2u);
  EXPECT_EQ(p->Scales[0].Scale.Name, "small");
  EXPECT_EQ(p->Scales[0].Scale.MaxNodes, 10);
  EXPECT_EQ(p->Scales[0].Use, (RedundancyParams{2, true, 1}));
  // Fields left out of "use" keep their member defaults, false and 0.
  EXPECT_EQ(p->Scales[1].Use, (RedundancyParams{16, false, 0}));

  auto one = LoadProfiles(Write(
      R"({"kind":"gridplan-max-profiles","site_avail":1,"scales":[{"scale":{"Name":"a"},"use":{"max_hot":1}}]})"));
  ASSERT_TRUE(one) << one.error().message();
  // 1 is the inclusive upper end of the range and must not be replaced by the default.
  EXPECT_EQ(one->SiteAvail, 1);
}

TEST(ChooseScale, FirstEntryThatHoldsTheFleetElseTheLast) {
  Profiles p;
  p.Scales = {{{"ten", 10}, {1}}, {{"fifty", 50}, {2}}};
  struct Case {
    int64_t online;
    std::string want;
  };
  // A bound includes its own value: 10 nodes still fit "ten", 11 do not. 60 is above both bounds
  // and falls through to the last entry.
  for (const auto& c : std::vector<Case>{{0, "ten"}, {10, "ten"}, {11, "fifty"}, {50, "fifty"}, {60, "fifty"}}) {
    EXPECT_EQ(ChooseScale(p, c.online).Scale.Name, c.want) << c.online;
  }
  // A bound of -1 is neither 0 nor at least any fleet size from 0 up, so the entry is passed over
  // even for an empty fleet.
  p.Scales = {{{"never", -1}, {1}}, {{"open", 0}, {2}}};
  EXPECT_EQ(ChooseScale(p, 0).Scale.Name, "open");
  EXPECT_EQ(ChooseScale(p, 1000).Scale.Name, "open");
}

TEST(FailureDomain, OwnerBeforeMachineBeforeNode) {
  EXPECT_EQ(FailureDomain("alice", "m1", "n1"), "owner:alice");
  EXPECT_EQ(FailureDomain("", "m1", "n1"), "machine:m1");
  EXPECT_EQ(FailureDomain("", "", "n1"), "node:n1");
}

TEST(PredictAvailability, DomainsAreIndependentAndShareTheirSite) {
  struct Case {
    std::string name;
    std::vector<NodeAvail> nodes;
    double site;
    double want;
  };
  // One replica gives 0.995 * 0.9 = 0.8955. Two domains are both down with 0.1045 * 0.1045 =
  // 0.01092025, which leaves 0.98907975. In the last case the two "owner:x" nodes are not
  // neighbours in the list, so grouping must not depend on order.
  const std::vector<Case> cases = {
      {"none", {}, 0.995, 0},
      {"one replica", {{"node:a", 0.9}}, 0.995, 0.8955},
      {"two domains", {{"node:a", 0.9}, {"node:b", 0.9}}, 0.995, 0.98907975},
      {"one domain", {{"owner:x", 0.9}, {"owner:x", 0.9}}, 0.995, 0.98505},
      {"a perfect site", {{"node:a", 0.5}, {"node:b", 0.5}}, 1, 0.75},
      {"a domain of two and one alone",
       {{"owner:x", 0.9}, {"node:c", 0.8}, {"owner:x", 0.7}},
       0.99,
       1 - (1 - 0.99 * (1 - 0.1 * 0.3)) * (1 - 0.99 * 0.8)},
  };
  for (const auto& c : cases) EXPECT_NEAR(PredictAvailability(c.nodes, c.site), c.want, 1e-12) << c.name;
  // The pair in one domain meets 0.985 but not 0.988; the pair in two domains meets both.
  std::vector<NodeAvail> same = {{"owner:x", 0.9}, {"owner:x", 0.9}};
  std::vector<NodeAvail> apart = {{"node:a", 0.9}, {"node:b", 0.9}};
  // 0.98505 lies between the two targets, while 0.98907975 is above both.
  EXPECT_GE(PredictAvailability(same, 0.995), 0.985);
  EXPECT_LT(PredictAvailability(same, 0.995), 0.988);
  EXPECT_GE(PredictAvailability(apart, 0.995), 0.988);
}

}  // namespace
}  // namespace scaling
