/*
 * Checks GPU detection, classification, engine choice, tool runs and the probe's text without
 * depending on the host's own tools or cards. Scripted executables answer chosen arguments with
 * chosen output and log their calls, so a test can check both the result and which commands led to
 * it. Display cards are written into a scratch drm folder that reaches detectGPUs through
 * HostPaths. Other tests feed plain GPU values to the class manifest in force. That manifest is
 * shared by the whole process, so the tests that replace it use a fixture that puts the saved one
 * back.
 */
#include "client/share/gpus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/kit/hw_fixtures.h"
#include "client/share/probe.h"
#include "fit/smi.h"
#include "platform/procfs.h"
#include "testing/fakes/faketools.h"
#include "testing/kit/scratch.h"

namespace velmor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmor::testing::DrmCard;
using velmor::testing::PathGuard;
using velmor::testing::WriteDrmCard;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// An integer, unlike the constant in gpus.cpp, because the card fixtures give memory in bytes: 24
// * kGiB is 25769803776.
constexpr int64_t kGiB = 1073741824;

// The arguments nvidiaCards passes for field set number set, taken from the same fit functions so
// the scripts follow any change in the fields. The index is not checked and must be below the
// number of sets.
Args smiArgs(size_t set) {
  auto a = fit::SMIArgs(fit::SMIFieldSets()[set]);
  return {a[0], a[1]};
}

// Repeats the arguments written out in engineFor. The two must stay equal, or the scripted driver
// query no longer matches the call.
const Args kDriverQuery = {"--query-gpu=driver_version", "--format=csv,noheader"};

// Each test gets a folder that is the whole PATH, so only the stand-ins it installs exist.
class GPUsTest : public ::testing::Test {
 protected:
  GPUsTest() : path_(tools_.path()) {}
  void Tool(std::string_view name, const std::vector<faketools::Case>& cases) {
    faketools::Install(tools_.path(), name, cases);
  }
  std::vector<Args> Calls(std::string_view name) { return faketools::Calls(tools_.path(), name); }

  // Must be declared before path_: members are built in this order, and path_ takes its folder
  // from tools_. It is also destroyed after path_.
  testkit::Scratch tools_;
  PathGuard path_;
};

// Each script refuses or leaves empty the earlier field sets and lets a later one answer. Fields
// the answering set lacks must stay at their defaults, so the GTX 980 from the third set has
// neither cc nor driver.
TEST_F(GPUsTest, FieldSetsFallBackWhenTheToolRefusesAField) {
  struct Case {
    std::string name;
    std::vector<faketools::Case> script;
    GPU want;
    // How many times nvidia-smi must run, which is the position of the answering set counted from
    // one.
    size_t calls;
  } cases[] = {
      {"compute_cap refused",
       {{.args = smiArgs(0), .err = "Field \"compute_cap\" is not a valid field to query.", .exit = 2},
        {.args = smiArgs(1), .out = "NVIDIA GeForce GTX 1080, 8192, 531.41\n"}},
       GPU{.name = "NVIDIA GeForce GTX 1080", .vendor = "nvidia", .vram_gib = 8, .driver = 531},
       2},
      {"driver_version refused too",
       {{.args = smiArgs(0), .exit = 2}, {.args = smiArgs(1), .exit = 2},
        {.args = smiArgs(2), .out = "NVIDIA GeForce GTX 980, 4096\n"}},
       GPU{.name = "NVIDIA GeForce GTX 980", .vendor = "nvidia", .vram_gib = 4},
       3},
      {"a set that lists no card moves on",
       {{.args = smiArgs(0), .out = "No devices were found\n"},
        {.args = smiArgs(1), .out = "NVIDIA T4, 15360, 550.54.15\n"}},
       GPU{.name = "NVIDIA T4", .vendor = "nvidia", .vram_gib = 15, .driver = 550},
       2},
      {"first set answers", {{.args = smiArgs(0), .out = "NVIDIA GeForce RTX 4090, 24564, 8.9, 566.36\r\n"}},
       GPU{.name = "NVIDIA GeForce RTX 4090", .vendor = "nvidia", .vram_gib = 24564.0 / 1024, .cc = "8.9",
           .driver = 566},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool("nvidia-smi", c.script);
    std::vector<GPU> got = nvidiaCards();
    // An assertion that stops the test, since got[0] is read right after it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, c.want.name);
    EXPECT_EQ(got[0].vendor, c.want.vendor);
    // Memory is reported in MiB, so 8192 must become 8 and 24564 must become 24564/1024; both are
    // exact in a double.
    EXPECT_DOUBLE_EQ(got[0].vram_gib, c.want.vram_gib);
    EXPECT_EQ(got[0].cc, c.want.cc);
    EXPECT_EQ(got[0].driver, c.want.driver);
    std::vector<Args> calls = Calls("nvidia-smi");
    ASSERT_EQ(calls.size(), c.calls);
    // Run i must have used set i, which pins the order of the sets and shows that none was skipped
    // or tried twice.
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], smiArgs(i));
    // The call log would otherwise carry over and spoil the count of the next case.
    fs::remove(tools_ / "nvidia-smi.fake.calls");
  }

  // Every set refused, or no tool at all: no NVIDIA cards.
  Tool("nvidia-smi", {{.exit = 9}});
  EXPECT_TRUE(nvidiaCards().empty());
  // With the executable gone the run cannot start, a different failure from a non-zero exit but
  // with the same empty result.
  fs::remove(tools_ / "nvidia-smi");
  EXPECT_TRUE(nvidiaCards().empty());
}

TEST_F(GPUsTest, EngineChoice) {
  // Driver 575 clears the floors of both the Linux and the Windows build checked at the end of
  // this test, so the cases that go through engineFor do not depend on which of the two the test
  // was built for.
  const GPU ada{.name = "NVIDIA GeForce RTX 4090", .vendor = "nvidia", .vram_gib = 24, .cc = "8.9", .driver = 575};
  // The driver is left at 0, which is what makes engineFor send the driver query.
  const GPU ada_no_driver{.name = "NVIDIA GeForce RTX 4090", .vendor = "nvidia", .vram_gib = 24, .cc = "8.9"};
  // Has the same driver as ada, so its vulkan result comes from its other facts and not from an
  // old driver.
  const GPU maxwell{.name = "NVIDIA GeForce GTX 750 Ti", .vendor = "nvidia", .vram_gib = 2, .cc = "5.0", .driver = 575};
  const GPU radeon{.name = "AMD Radeon RX 7900 XTX", .vendor = "amd", .vram_gib = 24};
  struct Case {
    std::string name;
    std::vector<GPU> gpus;
    std::vector<faketools::Case> script;  // empty: no nvidia-smi at all
    std::string want;
    bool asks_driver;
  } cases[] = {
      {"one NVIDIA GPU with a CUDA build", {ada}, {}, "cuda", false},
      {"AMD only", {radeon}, {}, "vulkan", false},
      {"no GPU", {}, {}, "", false},
      {"no driver number: the driver query supplies it",
       {ada_no_driver}, {{.args = kDriverQuery, .out = "575.51.02\n575.51.02\n"}}, "cuda", true},
      {"no driver number and the query fails: below every CUDA build's floor",
       {ada_no_driver}, {{.args = kDriverQuery, .exit = 6}}, "vulkan", true},
      {"one NVIDIA GPU without a CUDA build makes the computer vulkan", {ada, maxwell}, {}, "vulkan", false},
      {"NVIDIA beside AMD", {radeon, ada}, {}, "cuda", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the tool and its log from the previous case, so a case with an empty script really
    // runs without nvidia-smi. Removing a file that is not there is no error.
    fs::remove(tools_ / "nvidia-smi");
    fs::remove(tools_ / "nvidia-smi.fake.calls");
    if (!c.script.empty()) Tool("nvidia-smi", c.script);
    EXPECT_EQ(engineFor(c.gpus), c.want);
    // Checked only where a query is expected; the cases that expect none also install no tool that
    // could log one.
    if (c.asks_driver) {
      EXPECT_THAT(Calls("nvidia-smi"), ElementsAre(kDriverQuery));
    }
  }
  // The driver text's major number stands in for a GPU's missing one; other text is 0.
  EXPECT_EQ(nvidiaOrVulkan({ada_no_driver}, "linux", "570.1"), "cuda");
  // The version is cut at the dot, not rounded: 569.99 counts as 569, one short of the 570
  // accepted just above.
  EXPECT_EQ(nvidiaOrVulkan({ada_no_driver}, "linux", "569.99"), "vulkan");
  EXPECT_EQ(nvidiaOrVulkan({ada_no_driver}, "linux", "n/a"), "vulkan");
  // The Windows build has a lower driver floor.
  EXPECT_EQ(nvidiaOrVulkan({ada_no_driver}, "windows", "530"), "cuda");
}

// Fills a drm folder with one card for each reason to keep or drop it, then detects twice: with
// nvidia-smi listing card0, and with the tool removed. Both times three cards must remain.
TEST_F(GPUsTest, DrmCardsBesideNvidiaSmi) {
  testkit::Scratch sys;
  const fs::path drm = sys / "drm";
  // The same card nvidia-smi reports below, so it must be left out at first and take that card's
  // place once the tool is gone.
  WriteDrmCard(drm, {.entry = "card0", .slot = "0000:01:00.0", .driver = "nvidia", .vendor = "0x10de",
                     .device = "0x2684"});
  fs::create_directories(drm / "card0-DP-1");  // a connector, not a card
  WriteDrmCard(drm, {.entry = "card1", .slot = "0000:00:02.0", .driver = "i915", .vendor = "0x8086",
                     .device = "0xa7a0", .vram = kGiB});
  WriteDrmCard(drm, {.entry = "card2", .driver = "vc4", .vendor = "0x14e4", .device = "0x0001"});  // not PCI
  // card3 and card4 fall to the virtual driver list. The hyphen in card4's "bochs-drm" also
  // exercises the change of '-' to '_' before the comparison.
  WriteDrmCard(drm, {.entry = "card3", .slot = "0000:00:08.0", .driver = "hyperv_drm", .vendor = "0x1414",
                     .device = "0x5353"});
  WriteDrmCard(drm, {.entry = "card4", .slot = "0000:00:09.0", .driver = "bochs-drm", .vendor = "0x1234",
                     .device = "0x1111"});
  // This driver is not on the virtual list, so the card is dropped only because its lspci name
  // contains "virtual".
  WriteDrmCard(drm, {.entry = "card5", .slot = "0000:00:0a.0", .driver = "simpledrm", .vendor = "0x1414",
                     .device = "0x0006"});
  WriteDrmCard(drm, {.entry = "card10", .slot = "0000:03:00.0", .driver = "amdgpu", .vendor = "0x1002",
                     .device = "0x744c", .vram = 24 * kGiB});
  // The first answer carries options and subsystem fields after the device, which must not reach
  // the name. Slot 0000:03:00.0 has no answer of its own, so its lookup fails.
  Tool("lspci",
       {{.args = Args{"-mm", "-s", "0000:00:02.0"},
         .out = "00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"Alder Lake-P GT2 [Iris Xe Graphics]\" "
                "-r0c -p00 \"Lenovo\" \"Device 3b07\"\n"},
        {.args = Args{"-mm", "-s", "0000:00:0a.0"},
         .out = "00:0a.0 \"VGA compatible controller\" \"Microsoft Corporation\" \"Hyper-V virtual VGA\"\n"},
        {.args = Args{"-mm", "-s", "0000:01:00.0"},
         .out = "01:00.0 \"VGA compatible controller\" \"NVIDIA Corporation\" \"AD102 [GeForce RTX 4090]\"\n"},
        {.exit = 1}});
  Tool("nvidia-smi", {{.args = smiArgs(0), .out = "NVIDIA GeForce RTX 4090, 24564, 8.9, 566.36\n"}});

  std::vector<GPU> got = detectGPUs({.drm = drm});
  // One card from nvidia-smi, then card1 and card10 from the drm folder, in that order.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(got[0].cc, "8.9");
  EXPECT_EQ(got[1].name, "Intel Corporation Alder Lake-P GT2 [Iris Xe Graphics]");
  EXPECT_EQ(got[1].vendor, "intel");
  EXPECT_DOUBLE_EQ(got[1].vram_gib, 1);
  // lspci had nothing to say about the Radeon: its PCI ids name it, its vendor id tells the vendor.
  EXPECT_EQ(got[2].name, "PCI 1002:744c");
  EXPECT_EQ(got[2].vendor, "amd");
  EXPECT_DOUBLE_EQ(got[2].vram_gib, 24);
  // The vendor id alone is enough to skip card0, so lspci must not be started for its slot.
  for (const Args& call : Calls("lspci")) EXPECT_NE(call.back(), "0000:01:00.0") << "asked about a listed card";

  // Without nvidia-smi the NVIDIA card comes from the drm folder.
  fs::remove(tools_ / "nvidia-smi");
  // nvidiaCards now returns nothing, so NVIDIA cards are no longer skipped and card0 gets its name
  // from lspci.
  got = detectGPUs({.drm = drm});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "NVIDIA Corporation AD102 [GeForce RTX 4090]");
  EXPECT_EQ(got[0].vendor, "nvidia");
  // The fixture gives card0 no memory file, and unknown memory shows as 0.
  EXPECT_EQ(got[0].vram_gib, 0);
  EXPECT_EQ(got[1].vendor, "intel");
  EXPECT_EQ(got[2].vendor, "amd");

  // No drm folder at all.
  EXPECT_TRUE(detectGPUs({.drm = sys / "missing"}).empty());
}

// "Quadro P2000" and "Arc A770" must be recognised without the maker's name. "Arcturus" shows why
// the pattern for Arc ends in a space, and an empty name falls through to other.
TEST(GPUsVendor, FromTheName) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090", "nvidia"}, {"Quadro P2000", "nvidia"},    {"GeForce GTX 1080", "nvidia"},
      {"AMD Radeon RX 7900 XTX", "amd"},     {"ATI Mobility X1600", "amd"}, {"Radeon 780M", "amd"},
      {"Intel(R) UHD Graphics 770", "intel"}, {"Arc A770", "intel"},         {"Apple M2 Max", "apple"},
      {"Matrox G200eR2", "other"},            {"Arcturus", "other"},         {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(vendorOf(c.name), c.want) << c.name;
}

// Puts each verdict on one line as role, state, yes or no, and the reason if there is one, as in
// "chat ok yes". An empty reason leaves no trailing space, so the expected texts match exactly.
std::vector<std::string> roleLines(const GPU& g) {
  std::vector<std::string> out;
  for (const RoleView& r : g.roles) {
    out.push_back(r.role + " " + r.state + " " + (r.allowed ? "yes" : "no") + (r.reason.empty() ? "" : " " + r.reason));
  }
  return out;
}

// State and permission are separate: a derived role is allowed for embedding on the small Intel
// GPU, yet chat with the same state is refused because 1 GiB is too little memory.
TEST(GPUsDescribe, ClassAndRoleVerdicts) {
  GPU ada = describe({.name = "NVIDIA GeForce RTX 4090", .vendor = "nvidia", .vram_gib = 24, .cc = "8.9", .driver = 566});
  EXPECT_EQ(ada.gpu_class, "nvidia-ada");
  EXPECT_THAT(roleLines(ada), ElementsAre("chat ok yes", "embedding derived yes", "image ok yes",
                                          "video gated no not opened to this kind of node yet (gated)",
                                          "asr untested no not opened to this kind of node yet (untested)"));

  GPU small = describe({.name = "Intel(R) UHD Graphics 770", .vendor = "intel", .vram_gib = 1});
  EXPECT_EQ(small.gpu_class, "intel-arc");
  EXPECT_THAT(roleLines(small),
              ElementsAre("chat derived no memory below the smallest chat model", "embedding derived yes",
                          "image untested no not opened to this kind of node yet (untested)",
                          "video no no this kind of device does not run it",
                          "asr untested no not opened to this kind of node yet (untested)"));

  // A vendor without a class of its own still lands in a generic class and gets a verdict for each
  // of the five roles.
  GPU odd = describe({.name = "Matrox G200eR2", .vendor = "other", .vram_gib = 4});
  EXPECT_EQ(odd.gpu_class, "generic-other");
  EXPECT_EQ(odd.roles.size(), 5u);
}

// Restores the built-in classes after each test that replaces them.
class GPUsClasses : public ::testing::Test {
 protected:
  GPUsClasses() : saved_(currentClasses()) {}
  // useClasses ignores an empty class list, so this restores the manifest only because the saved
  // one has classes, which the next test asserts.
  ~GPUsClasses() override { useClasses(saved_.Builds, saved_.Classes); }
  fit::Manifest saved_;
};

TEST_F(GPUsClasses, BuiltInManifestParsesAndIsInForce) {
  auto parsed = fit::ParseManifest(fit::DefaultManifest());
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Compared by size with a fresh parse, so this relies on earlier tests having restored the
  // built-in classes.
  fit::Manifest m = currentClasses();
  ASSERT_FALSE(m.Classes.empty());
  EXPECT_EQ(m.Classes.size(), parsed->Classes.size());
  EXPECT_EQ(m.Builds.size(), parsed->Builds.size());
}

TEST_F(GPUsClasses, RegistryClassesReplaceTheOnesInForce) {
  const GPU ada{.name = "NVIDIA GeForce RTX 4090", .vendor = "nvidia", .vram_gib = 24, .cc = "8.9", .driver = 575};
  // These two results are the baseline; without them the later checks would not show that the
  // replacement changed anything.
  ASSERT_EQ(describe(ada).gpu_class, "nvidia-ada");
  ASSERT_EQ(nvidiaOrVulkan({ada}, "linux", ""), "cuda");

  // Builds without classes change nothing.
  useClasses({fit::BuildSpec{.ID = "vulkan", .Backend = "vulkan"}}, {});
  EXPECT_EQ(describe(ada).gpu_class, "nvidia-ada");
  // The builds passed along must be ignored too, not taken over on their own.
  EXPECT_EQ(currentClasses().Builds.size(), saved_.Builds.size());

  // Matches on the vendor alone, permits just the vulkan build and names only the chat role. The
  // four roles it leaves out must come back as refused, not be missing from the list.
  fit::Class only_vulkan{.ID = "test-nvidia",
                         .Match = {.Vendor = "nvidia"},
                         .Builds = {"vulkan"},
                         .Roles = {{"chat", "ok"}},
                         .Notes = ""};
  useClasses({fit::BuildSpec{.ID = "vulkan", .Backend = "vulkan"}}, {only_vulkan});
  GPU now = describe(ada);
  EXPECT_EQ(now.gpu_class, "test-nvidia");
  EXPECT_THAT(roleLines(now), ElementsAre("chat ok yes", "embedding no no this kind of device does not run it",
                                          "image no no this kind of device does not run it",
                                          "video no no this kind of device does not run it",
                                          "asr no no this kind of device does not run it"));
  // The same GPU and arguments gave cuda before the swap, so the answer follows the manifest in
  // force.
  EXPECT_EQ(nvidiaOrVulkan({ada}, "linux", ""), "vulkan");
  // A single class left shows that the new list replaced the old one and was not added to it.
  EXPECT_EQ(currentClasses().Classes.size(), 1u);
}

TEST_F(GPUsTest, ToolRunsKeepOnlyStandardOutputAndAreKilledAtTheLimit) {
  Tool("tool", {{.args = Args{"big"}, .out = std::string(3000, 'a') + "end\n", .err = "noise\n"},
                {.args = Args{"fail"}, .out = "partial\n", .exit = 3},
                {.args = Args{"hang"}, .out = "before\n", .delay_ms = 60000, .linger = true}});
  ToolRun r = runOut(std::chrono::seconds(20), "tool", {"big"}, 1024);
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The tool prints 3000 letters and "end" with a newline, 3004 bytes. The last 1024 are kept, so
  // 1020 letters and the ending remain.
  EXPECT_EQ(r.out.size(), 1024u);
  EXPECT_TRUE(r.out.ends_with("aaend\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("noise")));

  r = runOut(std::chrono::seconds(20), "tool", {"fail"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  // Output printed before a failing exit must still reach the caller.
  EXPECT_EQ(r.out, "partial\n");

  // The tool would take 60 seconds, far beyond the 300 ms allowed, and it leaves a child behind,
  // so killing only the tool itself would not be enough.
  r = runOut(std::chrono::milliseconds(300), "tool", {"hang"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "still running after 300ms; killed");
  // The tool and the child it left holding the output are both gone.
  std::vector<pid_t> pids = faketools::Pids(tools_.path(), "tool");
  // Without any recorded process the loop below would pass without checking anything.
  ASSERT_FALSE(pids.empty());
  // Polled, since a killed process need not be gone the moment runOut returns.
  for (pid_t p : pids) EXPECT_TRUE(testkit::eventually([&] { return !platform::IsAlive(p); })) << p;

  r = runOut(std::chrono::seconds(20), "no-such-tool", {});
  // Only the failure is checked, because the text comes from the platform's spawn error.
  EXPECT_FALSE(r.status);
}

TEST(GPUsProbe, PrintsEveryMemberByName) {
  GPU g{.name = "NVIDIA GeForce RTX 4090", .vendor = "nvidia", .vram_gib = 23.5, .cc = "8.9", .driver = 566};
  GPU plain{.name = "Intel Arc", .vendor = "intel"};
  plain.roles = {RoleView{.role = "chat", .state = "ok", .allowed = true},
                 RoleView{.role = "video", .state = "no", .reason = "this kind of device does not run it"}};
  // The text is compared whole, so the order of members, spaces and quotes all count. 12.5 is
  // printed without its fraction, as 12%, and the quotes inside the program's name are escaped.
  EXPECT_EQ(probeText({g, plain}, "cuda", GPUUse{.Known = true, .Attributed = true, .Pct = 12.5, .Who = "game \"x\""}),
            "gpus: [{name:NVIDIA GeForce RTX 4090 vendor:nvidia vram_gib:23.5 cc:8.9 driver:566 class: roles:[]} "
            "{name:Intel Arc vendor:intel vram_gib:0 cc: driver:0 class: roles:[{role:chat state:ok allowed:true "
            "reason:} {role:video state:no allowed:false reason:this kind of device does not run it}]}]\n"
            "engine: \"cuda\"\n"
            "gpu use by other programs: 12% (known: true, per program: true, busiest: \"game \\\"x\\\"\")\n");
  // With nothing to report the three lines are still printed, with empty lists, empty strings and
  // zero in place of values.
  EXPECT_EQ(probeText({}, "", GPUUse{}),
            "gpus: []\nengine: \"\"\ngpu use by other programs: 0% (known: false, per program: false, busiest: \"\")\n");
}

}  // namespace
}  // namespace velmor
