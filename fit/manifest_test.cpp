/*
 * Checks the path from facts to verdict: how a reported text or a name becomes a capability, which
 * form and class follow, which builds and roles remain, and which error a bad manifest gives.
 * Table-driven tests name the failing row in their messages. The tests share the built-in manifest
 * through Default() and make their facts with Facts(), so an edit to the built-in JSON can fail
 * behaviour tests as well as the tests of its content. Where a rule is needed that the built-in
 * text lacks, a Manifest or Class is filled in by hand, which bypasses ParseManifest's checks.
 */
#include "fit/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace fit {
namespace {

using ::testing::ElementsAre;

// Parsed on first use and shared as const, so a test that wants to change it has to take a copy.
const Manifest& Default() {
  static const Manifest m = [] {
    auto r = ParseManifest(DefaultManifest());
    // The check has to be non-fatal, because ASSERT macros cannot be used in a function that
    // returns a value. After a failure the tests go on with an empty manifest.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Manifest{});
  }();
  return m;
}

// Everything not passed keeps its default, notably Driver 0 and TotalB 0, so a test about drivers
// or memory has to set them itself.
HWFacts Facts(std::string vendor, std::string name, std::string cc = "") {
  HWFacts f;
  f.Vendor = std::move(vendor);
  f.Name = std::move(name);
  f.CC = std::move(cc);
  return f;
}

// Names such as "whatever" and "NVIDIA Mystery" hold no key of the tables, so those rows show what
// the text alone yields: "12.0" gives 12*10+0 = 120, and "0.5" gives 0 because a major of 0 is
// refused.
TEST(CCNum, FromTextThenName) {
  struct Case {
    HWFacts facts;
    int want;
  } cases[] = {
      {Facts("", "NVIDIA GeForce RTX 4090", "8.9"), 89},
      {Facts("nvidia", "whatever", "12.0"), 120},
      {Facts("nvidia", "x", " 7.5 "), 75},
      {Facts("amd", "AMD Radeon", "9.0"), 90},  // a reported text counts for any vendor
      // No dot: the text gives nothing and NVIDIA falls back to the name.
      {Facts("nvidia", "NVIDIA GeForce RTX 3090", "8"), 86},
      {Facts("nvidia", "NVIDIA Mystery", "0.5"), 0},
      {Facts("nvidia", "NVIDIA Mystery", "a.b"), 0},
      // Name inference only for NVIDIA or an unknown vendor.
      {Facts("amd", "RTX 4090 look-alike"), 0},
      {Facts("", "NVIDIA RTX A6000"), 86},
      {Facts("", "NVIDIA GeForce RTX 4060 Laptop GPU"), 89},
      {Facts("", "Tesla T4"), 75},
      {Facts("", "NVIDIA A100-SXM4-80GB"), 80},
      {Facts("", "NVIDIA A10G"), 86},
      {Facts("", "NVIDIA Tesla K80"), 37},
      // Exact tokens in name order: the first token that is one wins.
      {Facts("", "NVIDIA L4 H100"), 89},
      // Tokens before fragments: "t4" beats "gtx 10".
      {Facts("", "GTX 1080 T4"), 75},
      // Longest fragment first: "rtx 2000 ada" (89) beats "rtx 20" (75).
      {Facts("", "NVIDIA RTX 2000 Ada Generation"), 89},
      {Facts("", "NVIDIA GeForce RTX 2080 Ti"), 75},
      {Facts("", "NVIDIA TITAN RTX"), 75},
      // "rtx pro" (7) is searched before "rtx 50" (6).
      {Facts("", "NVIDIA RTX PRO 5000 Blackwell"), 120},
      {Facts("", "NVIDIA GeForce RTX 5090"), 120},
      {Facts("", "NVIDIA GeForce GTX 1660 SUPER"), 75},
      {Facts("", "NVIDIA GeForce GTX 980"), 52},
      // A token must be whole: "t40" is not "t4".
      {Facts("", "NVIDIA T40 prototype"), 0},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it.
  for (const Case& c : cases) EXPECT_EQ(c.facts.CCNum(), c.want) << c.facts.Name << " / " << c.facts.CC;
}

// Several rows satisfy two rules at once and so pin their order, not just their outcome.
TEST(FormOf, FirstRuleThatApplies) {
  // The name alone would give "datacenter" through the token "t4"; the explicit form has to win.
  HWFacts given = Facts("nvidia", "Tesla T4");
  given.Form = "consumer";
  // The token "a100" would also say "datacenter", but the MIG flag is asked first.
  HWFacts mig = Facts("nvidia", "NVIDIA A100 MIG 1g.10gb");
  mig.MIG = true;
  struct Case {
    HWFacts facts;
    std::string want;
  } cases[] = {
      {given, "consumer"},
      {mig, "mig"},
      {Facts("cpu", "AMD EPYC 7763"), "cpu"},
      {Facts("", "Tesla T4"), "datacenter"},
      {Facts("", "AMD Instinct MI300X"), "datacenter"},
      {Facts("", "NVIDIA RTX A6000"), "workstation"},
      {Facts("", "Quadro RTX 4000 with Max-Q"), "workstation"},
      {Facts("", "AMD Radeon PRO W7900"), "workstation"},
      {Facts("", "NVIDIA GeForce RTX 4060 Laptop GPU"), "mobile"},
      {Facts("", "NVIDIA GeForce RTX 2080 with Max-Q Design"), "mobile"},
      {Facts("", "NVIDIA GeForce RTX 4090"), "consumer"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormOf(c.facts), c.want) << c.facts.Name;
}

// Rows with an empty vendor also exercise the inference from the name. The Tesla T4 has the
// datacenter form, yet its token gives 75, below that class's minimum of 80, so it lands in
// nvidia-turing. The GTX 1080 gets 61 from "gtx 10" and falls into 60 to 74.
TEST(Classify, BuiltInManifest) {
  // With capability 80 and the token "a100" this also fits nvidia-datacenter; only the earlier
  // place of nvidia-mig decides.
  HWFacts mig = Facts("nvidia", "NVIDIA A100-SXM4-40GB MIG 1g.5gb", "8.0");
  mig.MIG = true;
  struct Case {
    HWFacts facts;
    std::string want;
  } cases[] = {
      {Facts("nvidia", "NVIDIA GeForce RTX 4090", "8.9"), "nvidia-ada"},
      {Facts("nvidia", "NVIDIA L40S", "8.9"), "nvidia-datacenter"},  // that class comes first
      {Facts("nvidia", "NVIDIA GeForce RTX 5090", "12.0"), "nvidia-blackwell"},
      {Facts("nvidia", "NVIDIA GeForce RTX 3090", "8.6"), "nvidia-ampere"},
      {Facts("nvidia", "NVIDIA H100 80GB HBM3", "9.0"), "nvidia-datacenter"},
      {Facts("nvidia", "Tesla T4", ""), "nvidia-turing"},
      {Facts("", "NVIDIA GeForce GTX 1080", ""), "nvidia-pascal-volta"},
      {Facts("", "NVIDIA Tesla K80", ""), "nvidia-legacy"},
      {mig, "nvidia-mig"},
      {Facts("", "AMD Radeon 8060S Graphics"), "amd-unified"},
      {Facts("", "AMD Radeon RX 7900 XTX"), "amd-radeon"},
      {Facts("", "Intel(R) Arc(TM) A770 Graphics"), "intel-arc"},
      {Facts("", "Apple M2 Max"), "apple-silicon"},
      {Facts("cpu", "AMD Ryzen 9 7950X"), "cpu"},
      {Facts("", "Matrox G200"), "generic-other"},
  };
  for (const Case& c : cases) EXPECT_EQ(Default().Classify(c.facts).ID, c.want) << c.facts.Name;
}

// The name holds no key and no capability is reported, so CCNum is 0. That fails every NVIDIA
// class with a range, and nvidia-mig fails because the MIG flag is off.
TEST(Classify, GenericClassWhenNothingMatches) {
  Class c = Default().Classify(Facts("nvidia", "NVIDIA Graphics Device"));
  EXPECT_EQ(c.ID, "generic-nvidia");
  EXPECT_THAT(c.Builds, ElementsAre("vulkan"));
  EXPECT_EQ(c.Roles, (std::map<std::string, RoleState>{{"chat", "derived"}, {"embedding", "derived"}}));

  // Without any classes each lookup reaches the fallback, so the vendor, given or inferred, is all
  // that shapes the result.
  Manifest empty;
  EXPECT_EQ(empty.Classify(Facts("", "Apple M1")).ID, "generic-apple");
  EXPECT_THAT(empty.Classify(Facts("", "Apple M1")).Builds, ElementsAre("metal"));
  // The vendor is given here because the name never leads to "cpu".
  EXPECT_THAT(empty.Classify(Facts("cpu", "x")).Builds, ElementsAre("cpu"));
  EXPECT_EQ(empty.Classify(Facts("", "AMD Radeon RX 6600")).ID, "generic-amd");
  EXPECT_EQ(empty.Classify(Facts("", "Intel Arc B580")).ID, "generic-intel");
}

// Covers the conditions that no built-in class uses: a name fragment and an explicit false for
// unified.
TEST(Classify, MatchConditions) {
  Manifest m;
  Class named;
  named.ID = "named";
  // No vendor is set, so this rule can take a card whose vendor comes out as "other".
  named.Match.NameHas = {"special"};
  Class not_unified;
  not_unified.ID = "amd-discrete";
  not_unified.Match.Vendor = "amd";
  // Setting false is not the same as leaving the field unset: it refuses unified devices instead
  // of ignoring the point.
  not_unified.Match.Unified = false;
  m.Classes = {named, not_unified};
  // The capitals show that the name is lower-cased before the search.
  EXPECT_EQ(m.Classify(Facts("", "Some SPECIAL card")).ID, "named");
  EXPECT_EQ(m.Classify(Facts("", "AMD Radeon RX 7600")).ID, "amd-discrete");
  // The 8060S is unified after normalisation, so the discrete rule refuses it.
  EXPECT_EQ(m.Classify(Facts("", "AMD Radeon 8060S Graphics")).ID, "generic-amd");
}

TEST(UsableBuilds, OSDriverAndCapability) {
  HWFacts f = Facts("nvidia", "NVIDIA GeForce RTX 4090", "8.9");
  // The class can be computed before the driver is set, since no match condition looks at the
  // driver.
  Class ada = Default().Classify(f);
  auto ids = [](const std::vector<BuildSpec>& bs) {
    std::vector<std::string> out;
    for (const BuildSpec& b : bs) out.push_back(b.ID);
    return out;
  };
  // Chosen to lie between the two CUDA floors, 528 on Windows and 570 on Linux. On Linux 566 fails
  // the floor of cuda12.8, and cuda12.4 is a Windows build, so vulkan is left. On Windows 566
  // passes 528.
  f.Driver = 566;
  EXPECT_THAT(ids(Default().UsableBuilds("linux", ada, f)), ElementsAre("vulkan"));
  EXPECT_THAT(ids(Default().UsableBuilds("windows", ada, f)), ElementsAre("cuda12.4", "vulkan"));
  // Exactly the floor, which must pass.
  f.Driver = 570;
  EXPECT_THAT(ids(Default().UsableBuilds("linux", ada, f)), ElementsAre("cuda12.8", "vulkan"));
  // Same call through the overload that takes the class first.
  EXPECT_THAT(ids(Default().UsableBuilds(ada, "linux", f)), ElementsAre("cuda12.8", "vulkan"));
  f.Driver = 0;  // unknown driver is below every floor
  EXPECT_THAT(ids(Default().UsableBuilds("windows", ada, f)), ElementsAre("vulkan"));

  // A hand-made manifest: unknown IDs are skipped, capability ranges need a known value.
  Manifest m = Default();
  // ParseManifest would refuse a class that lists "missing"; made by hand, it reaches the lookup
  // in UsableBuilds.
  Class c;
  c.ID = "test";
  c.Builds = {"cuda13", "missing", "vulkan"};
  // The three cards straddle the cuda13 minimum of 75: 7.0 becomes 70 and is out, 7.5 becomes 75
  // and is just in, and the last has no known capability. vulkan has no range and stays for all
  // three.
  HWFacts volta = Facts("nvidia", "x", "7.0");
  HWFacts turing = Facts("nvidia", "x", "7.5");
  HWFacts unknown = Facts("nvidia", "NVIDIA Graphics Device");
  EXPECT_THAT(ids(m.UsableBuilds("linux", c, volta)), ElementsAre("vulkan"));
  EXPECT_THAT(ids(m.UsableBuilds("linux", c, turing)), ElementsAre("cuda13", "vulkan"));
  EXPECT_THAT(ids(m.UsableBuilds("linux", c, unknown)), ElementsAre("vulkan"));
  // A build with an upper bound only. 70 passes, 86 exceeds 80, and an unknown capability is
  // refused although its 0 is numerically below the cap.
  BuildSpec capped;
  capped.ID = "capped";
  capped.Backend = "cuda";
  capped.CCMax = 80;
  // m is a copy, so the shared built-in manifest stays as it was for the other tests.
  m.Builds.push_back(capped);
  c.Builds = {"capped"};
  EXPECT_THAT(ids(m.UsableBuilds("linux", c, volta)), ElementsAre("capped"));
  EXPECT_TRUE(m.UsableBuilds("linux", c, Facts("nvidia", "x", "8.6")).empty());
  EXPECT_TRUE(m.UsableBuilds("linux", c, unknown).empty());
}

// Every state against every trust level, with memory to spare.
TEST(RoleSet, TrustByStateMatrix) {
  HWFacts f = Facts("nvidia", "NVIDIA H100", "9.0");
  // The LL suffix makes the shift 64 bits wide; 80 GiB does not fit an int. The amount clears
  // every memory floor, so a refusal in this test can only come from state and trust.
  f.TotalB = 80LL << 30;
  const std::string kNotOpened = "not opened to this kind of node yet (";
  // The trust "anything" stands for any value other than "own" and "invited", which is treated as
  // public. The state "maybe" is not valid in a manifest and checks that an unknown state stays
  // closed even to "own".
  struct Case {
    std::string state;
    std::string trust;
    // allowed per role, in role order: chat, embedding, image, video, asr
    std::array<bool, 5> allowed;
  } cases[] = {
      {"ok", "own", {1, 1, 1, 1, 1}},       {"ok", "invited", {1, 1, 1, 1, 1}},
      {"ok", "public", {1, 1, 1, 1, 1}},    {"gated", "own", {1, 1, 1, 1, 1}},
      {"gated", "invited", {0, 0, 0, 0, 0}}, {"gated", "public", {0, 0, 0, 0, 0}},
      {"derived", "own", {1, 1, 1, 1, 1}},  {"derived", "invited", {1, 1, 1, 1, 1}},
      {"derived", "public", {1, 1, 0, 0, 0}}, {"untested", "own", {1, 1, 1, 1, 1}},
      {"untested", "invited", {1, 1, 1, 1, 1}}, {"untested", "anything", {1, 1, 0, 0, 0}},
      {"no", "own", {0, 0, 0, 0, 0}},       {"no", "public", {0, 0, 0, 0, 0}},
      {"maybe", "own", {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Class cls;
    cls.ID = "x";
    // All five roles get the same state, so a difference within a row comes from the role itself:
    // "derived" with "public" opens chat and embedding and closes the other three.
    for (std::string_view r : kRoles) cls.Roles[std::string(r)] = c.state;
    std::vector<RoleDecision> got = Default().RoleSet(c.trust, cls, f);
    // Fatal, because the loop below indexes five entries.
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(c.state + " / " + c.trust + " / " + got[i].Role);
      EXPECT_EQ(got[i].Role, kRoles[i]);
      EXPECT_EQ(got[i].State, c.state);
      EXPECT_EQ(got[i].Allowed, c.allowed[i]);
      // Three outcomes, each with its own text: no reason when allowed, a fixed sentence for "no",
      // and otherwise the sentence that quotes the state.
      if (c.allowed[i]) {
        EXPECT_EQ(got[i].Reason, "");
      } else if (c.state == "no") {
        EXPECT_EQ(got[i].Reason, "this kind of device does not run it");
      } else {
        EXPECT_EQ(got[i].Reason, kNotOpened + c.state + ")");
      }
    }
  }
}

// "own" is the widest trust and 8 GiB clears the chat floor, so the refusals can only come from
// the missing entries.
TEST(RoleSet, AbsentRoleIsNo) {
  Class cls;
  cls.Roles = {{"chat", "ok"}};
  HWFacts f = Facts("nvidia", "x");
  f.TotalB = 8LL << 30;
  auto got = Default().RoleSet("own", cls, f);
  EXPECT_TRUE(got[0].Allowed);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(got[i].State, "no");
    EXPECT_FALSE(got[i].Allowed);
  }
}

// Each floor is tried at its exact value and one byte below, which fixes the comparison as strict.
// The state is "ok" for all roles, so trust plays no part.
TEST(RoleSet, MemoryFloorsAtTheirBoundaries) {
  Class cls;
  for (std::string_view r : kRoles) cls.Roles[std::string(r)] = "ok";
  struct Case {
    std::string vendor;
    int64_t total;
    // Index into kRoles, and so into the decisions: 0 chat, 1 embedding, 2 image, 3 video, 4 asr.
    size_t role;
    bool allowed;
    std::string reason;
  } cases[] = {
      {"nvidia", 2684354560, 0, true, ""},
      {"nvidia", 2684354559, 0, false, "memory below the smallest chat model"},
      {"nvidia", 858993459, 1, true, ""},
      {"nvidia", 858993458, 1, false, "memory below the embedding model"},
      {"nvidia", 0, 0, false, "memory below the smallest chat model"},
      {"nvidia", 0, 1, false, "memory below the embedding model"},
      {"nvidia", 0, 3, true, ""},  // video and asr have no floor
      {"nvidia", 0, 4, true, ""},
      // The image floor is the reference model's peak at 512 px: cuda for NVIDIA...
      {"nvidia", 10415295692, 2, true, ""},
      {"nvidia", 10415295691, 2, false, "memory below the smallest image size"},
      // ...and the vulkan figure for every other backend.
      {"amd", 9341553868, 2, true, ""},
      {"amd", 9341553867, 2, false, "memory below the smallest image size"},
      {"apple", 9341553867, 2, false, "memory below the smallest image size"},
      {"cpu", 9341553868, 2, true, ""},
  };
  for (const Case& c : cases) {
    // The name says nothing; the vendor alone selects the backend whose image estimate is used.
    HWFacts f = Facts(c.vendor, "card");
    f.TotalB = c.total;
    auto got = Default().RoleSet("own", cls, f);
    SCOPED_TRACE(c.vendor + " " + std::to_string(c.total) + " " + std::string(kRoles[c.role]));
    EXPECT_EQ(got[c.role].Allowed, c.allowed);
    EXPECT_EQ(got[c.role].Reason, c.reason);
  }
}

// The class is found from the name alone, but TotalB stays 0. Chat is "ok" in this class and still
// fails on memory. Video is absent, so it is "no". Asr is "untested" and not a core role, so
// public trust closes it before memory is looked at.
TEST(RoleSet, UnifiedRadeonWithoutKnownMemory) {
  HWFacts f = Facts("", "AMD Radeon 8060S Graphics");
  Class cls = Default().Classify(f);
  ASSERT_EQ(cls.ID, "amd-unified");
  auto got = Default().RoleSet("public", cls, f);
  EXPECT_FALSE(got[0].Allowed);
  EXPECT_EQ(got[0].Reason, "memory below the smallest chat model");
  EXPECT_EQ(got[3].Reason, "this kind of device does not run it");
  EXPECT_EQ(got[4].Reason, "not opened to this kind of node yet (untested)");
  // The class-first order gives the same verdicts.
  auto class_first = Default().RoleSet(cls, "public", f);
  // Fatal, since the loop reads both lists by the same index.
  ASSERT_EQ(class_first.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(class_first[i].Reason, got[i].Reason);
}

// Pins the ids in order, because the order of the classes decides which one a card gets. The
// checks after that are samples by position, so inserting a class shifts what they look at.
TEST(ParseManifest, BuiltInContent) {
  const Manifest& m = Default();
  std::vector<std::string> builds, classes;
  for (const BuildSpec& b : m.Builds) builds.push_back(b.ID);
  for (const Class& c : m.Classes) classes.push_back(c.ID);
  EXPECT_THAT(builds, ElementsAre("cuda12.4", "cuda12.8", "cuda13", "vulkan", "metal", "cpu"));
  EXPECT_THAT(classes, ElementsAre("nvidia-mig", "nvidia-blackwell", "nvidia-datacenter", "nvidia-ada",
                                   "nvidia-ampere", "nvidia-turing", "nvidia-pascal-volta",
                                   "nvidia-legacy", "amd-unified", "amd-radeon", "intel-arc",
                                   "apple-silicon", "cpu"));
  EXPECT_EQ(m.Builds[0].MinDriver, 528);
  EXPECT_THAT(m.Builds[1].OS, ElementsAre("linux"));
  EXPECT_EQ(m.Classes[2].Match.Form, "datacenter");
  // Compares with a filled optional, so an unset condition fails as well as a false one.
  EXPECT_EQ(m.Classes[0].Match.MIG, std::optional<bool>(true));
  EXPECT_EQ(m.Classes[3].Roles.at("image"), "ok");
  // Index 5 is nvidia-turing, which leaves video out.
  EXPECT_FALSE(m.Classes[5].Roles.contains("video"));
}

// The built-in builds and classes row by row. Roles are written in role order (chat,
// embedding, image, video, asr), "-" for a role the class leaves out.
TEST(ParseManifest, BuiltInTables) {
  // An empty os means every OS, and 0 means no bound. A change to a built-in build has to be
  // repeated in this table.
  struct BuildRow {
    std::string id, backend, os;
    int min_driver, cc_min, cc_max;
  } builds[] = {
      {"cuda12.4", "cuda", "windows", 528, 50, 0}, {"cuda12.8", "cuda", "linux", 570, 50, 0},
      {"cuda13", "cuda", "", 0, 75, 0},            {"vulkan", "vulkan", "", 0, 0, 0},
      {"metal", "metal", "darwin", 0, 0, 0},       {"cpu", "cpu", "", 0, 0, 0},
  };
  const Manifest& m = Default();
  // Fatal, because the rows are read by the manifest's index and an extra build would run past the
  // table.
  ASSERT_EQ(m.Builds.size(), std::size(builds));
  for (size_t i = 0; i < m.Builds.size(); ++i) {
    const BuildSpec& b = m.Builds[i];
    SCOPED_TRACE(b.ID);
    EXPECT_EQ(b.ID, builds[i].id);
    EXPECT_EQ(b.Backend, builds[i].backend);
    EXPECT_EQ(base::Join(b.OS, ","), builds[i].os);
    EXPECT_EQ(b.MinDriver, builds[i].min_driver);
    EXPECT_EQ(b.CCMin, builds[i].cc_min);
    EXPECT_EQ(b.CCMax, builds[i].cc_max);
  }

  // An empty pair of braces for unified or mig means the condition is not set, which differs from
  // false. A cc_max of 0 is an open top, as in nvidia-blackwell.
  struct ClassRow {
    std::string id, vendor;
    int cc_min, cc_max;
    std::string form;
    std::optional<bool> unified, mig;
    std::string builds, roles;
  } classes[] = {
      {"nvidia-mig", "nvidia", 0, 0, "", {}, true, "cuda12.8,cuda12.4", "derived derived derived - untested"},
      {"nvidia-blackwell", "nvidia", 100, 0, "", {}, {}, "cuda12.8,vulkan", "derived derived derived gated untested"},
      {"nvidia-datacenter", "nvidia", 80, 99, "datacenter", {}, {}, "cuda12.8,cuda12.4,vulkan",
       "derived derived derived gated untested"},
      {"nvidia-ada", "nvidia", 89, 89, "", {}, {}, "cuda12.8,cuda12.4,vulkan", "ok derived ok gated untested"},
      {"nvidia-ampere", "nvidia", 80, 88, "", {}, {}, "cuda12.8,cuda12.4,vulkan", "ok derived derived gated untested"},
      {"nvidia-turing", "nvidia", 75, 79, "", {}, {}, "cuda12.8,cuda12.4,vulkan", "derived derived derived - untested"},
      {"nvidia-pascal-volta", "nvidia", 60, 74, "", {}, {}, "cuda12.4,cuda12.8,vulkan", "derived derived - - untested"},
      {"nvidia-legacy", "nvidia", 1, 59, "", {}, {}, "vulkan", "derived derived - - -"},
      {"amd-unified", "amd", 0, 0, "", true, {}, "vulkan", "ok ok ok - untested"},
      {"amd-radeon", "amd", 0, 0, "", {}, {}, "vulkan", "derived derived derived - untested"},
      {"intel-arc", "intel", 0, 0, "", {}, {}, "vulkan", "derived derived untested - untested"},
      {"apple-silicon", "apple", 0, 0, "", {}, {}, "metal", "derived derived untested - untested"},
      {"cpu", "cpu", 0, 0, "", {}, {}, "cpu", "ok ok - - untested"},
  };
  ASSERT_EQ(m.Classes.size(), std::size(classes));
  for (size_t i = 0; i < m.Classes.size(); ++i) {
    const Class& c = m.Classes[i];
    const ClassRow& want = classes[i];
    SCOPED_TRACE(c.ID);
    EXPECT_EQ(c.ID, want.id);
    EXPECT_EQ(c.Match.Vendor, want.vendor);
    EXPECT_EQ(c.Match.CCMin, want.cc_min);
    EXPECT_EQ(c.Match.CCMax, want.cc_max);
    EXPECT_EQ(c.Match.Form, want.form);
    EXPECT_EQ(c.Match.Unified, want.unified);
    EXPECT_EQ(c.Match.MIG, want.mig);
    // No built-in class matches by name fragment, so the table has no column for it.
    EXPECT_TRUE(c.Match.NameHas.empty());
    EXPECT_EQ(base::Join(c.Builds, ","), want.builds);
    std::vector<std::string> roles;
    // Walks kRoles rather than the map, which would sort the roles by name and put asr first.
    for (std::string_view r : kRoles) {
      auto it = c.Roles.find(std::string(r));
      roles.push_back(it == c.Roles.end() ? "-" : it->second);
    }
    EXPECT_EQ(base::Join(roles, " "), want.roles);
  }
}

// Rows with two faults show which check comes first, since only the first problem is reported. The
// opening row shows that members the types do not know, here "extra" and "future", are ignored and
// not refused.
TEST(ParseManifest, FirstProblemInOrder) {
  struct Case {
    std::string json;
    std::string want;  // empty: accepted
  } cases[] = {
      {R"({"builds":[{"id":"a","backend":"cpu","extra":1}],"future":true})", ""},
      {R"({"builds":[{"id":"a"}]})", "gpu classes: a build needs an id and a backend"},
      {R"({"builds":[{"backend":"cpu"}]})", "gpu classes: a build needs an id and a backend"},
      {R"({"builds":[{"id":"a","backend":"cpu"},{"id":"a","backend":"cuda"}]})",
       "gpu classes: duplicate build \"a\""},
      // Builds are checked before any class.
      {R"({"gpu_classes":[{"id":""}],"builds":[{"id":"a"}]})",
       "gpu classes: a build needs an id and a backend"},
      {R"({"gpu_classes":[{"builds":[]}]})", "gpu classes: missing or duplicate class id \"\""},
      {R"({"gpu_classes":[{"id":"c"},{"id":"c"}]})", "gpu classes: missing or duplicate class id \"c\""},
      {R"({"builds":[{"id":"a","backend":"cpu"}],"gpu_classes":[{"id":"c","builds":["a","b"]}]})",
       "gpu classes: c lists unknown build \"b\""},
      // Within a class: builds before roles.
      {R"({"gpu_classes":[{"id":"c","builds":["b"],"roles":{"music":"ok"}}]})",
       "gpu classes: c lists unknown build \"b\""},
      {R"({"gpu_classes":[{"id":"c","roles":{"music":"ok"}}]})", "gpu classes: c has unknown role \"music\""},
      {R"({"gpu_classes":[{"id":"c","roles":{"chat":"maybe"}}]})",
       "gpu classes: c role chat has unknown state \"maybe\""},
      // Class by class: a bad role in the first comes before a duplicate id later.
      {R"({"gpu_classes":[{"id":"c","roles":{"chat":"maybe"}},{"id":"c"}]})",
       "gpu classes: c role chat has unknown state \"maybe\""},
  };
  for (const Case& c : cases) {
    auto got = ParseManifest(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.json << ": " << got.error().message();
    } else {
      // Fatal, because error() is read on the next line and exists only when parsing failed.
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error().message(), c.want) << c.json;
    }
  }
}

// The inputs fail in the decoder, before any check of ids: empty and cut-off text, an array at the
// top, and members of the wrong type. Only the prefix is compared, so the decoder may word its own
// part freely.
TEST(ParseManifest, DecodeErrorsAreWrapped) {
  for (std::string_view bad : {"", "{", "[]", R"({"builds":{}})", R"({"gpu_classes":[{"id":5}]})",
                               R"({"gpu_classes":[{"id":"c","match":{"mig":"yes"}}]})"}) {
    auto got = ParseManifest(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("gpu classes: ")) << bad;
  }
}

// Fields marked OmitEmpty disappear when they are empty strings, empty lists, zeros, a plain false
// or unset optionals.
TEST(ParseManifest, EncodesBackWithEmptyMembersLeftOut) {
  BuildSpec b;
  b.ID = "vulkan";
  b.Backend = "vulkan";
  EXPECT_EQ(base::json::Encode(b).value(), R"({"id":"vulkan","backend":"vulkan"})");
  HWFacts f;
  f.Name = "NVIDIA GeForce RTX 4090";
  f.TotalB = 25757220864;
  EXPECT_EQ(base::json::Encode(f).value(), R"({"name":"NVIDIA GeForce RTX 4090","total_b":25757220864})");
  ClassMatch cm;
  // An optional that holds false must still be written. As a condition it refuses unified devices,
  // and if encoding dropped it, the rule would match them after being read back.
  cm.Unified = false;
  EXPECT_EQ(base::json::Encode(cm).value(), R"({"unified":false})");
}

}  // namespace
}  // namespace fit
