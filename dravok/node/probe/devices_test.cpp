/*
 * Checks the -devices parser and the NVIDIA card listing against exact texts. The subset test
 * writes the visibility variables, calls the function and reads them back, so its cases share the
 * process environment and each one resets it first. The listing test feeds fixed text to the
 * parser and hands the parsed cards on to the printer. The last test puts a fake nvidia-smi on
 * PATH and drives the run, the parse and the error texts end to end.
 */
#include "dravok/node/probe/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dravok/node/probe/test_util.h"
#include "testing/fakes/faketools.h"

namespace node {
namespace {

using ::testing::StartsWith;

constexpr const char* kVars[] = {"CUDA_DEVICE_ORDER", "CUDA_VISIBLE_DEVICES", "HIP_VISIBLE_DEVICES",
                                 "ROCR_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES"};

// Leaves an unset variable out of the map, so a smaller map shows that one was removed.
std::map<std::string, std::string> VisibleVars() {
  std::map<std::string, std::string> out;
  for (const char* v : kVars) {
    if (const char* value = std::getenv(v)) out[v] = value;
  }
  return out;
}

constexpr char kMigMixed[] =
    "-devices: a MIG instance cannot be combined with other devices (CUDA uses one instance per process; run one agent "
    "per instance)";

TEST(ApplyDeviceSubset, SetsVisibilityOrRefusesBeforeSettingAnything) {
  struct Case {
    std::string text;
    std::string error;
    std::map<std::string, std::string> vars;  // after a success
  };
  auto numbered = [](std::string list) {
    return std::map<std::string, std::string>{{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"},
                                              {"CUDA_VISIBLE_DEVICES", list},
                                              {"HIP_VISIBLE_DEVICES", list},
                                              {"ROCR_VISIBLE_DEVICES", list},
                                              {"GGML_VK_VISIBLE_DEVICES", list}};
  };
  auto uuids = [](std::string list) {
    return std::map<std::string, std::string>{{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", list}};
  };
  // Numbers are normalised: " 3,,0 ,63" loses its spaces and its empty part and gives "3,0,63",
  // and 63 passes where 64 is refused. A repeated UUID, unlike a repeated number, stays in the
  // list.
  const std::vector<Case> cases = {
      {"0, 1,1", "", numbered("0,1")},
      {" 3,,0 ,63", "", numbered("3,0,63")},
      {"64", "-devices: \"64\" is not a device number (use e.g. 0,1,3)", {}},
      {"-1", "-devices: \"-1\" is not a device number (use e.g. 0,1,3)", {}},
      {"0,x", "-devices: \"x\" is not a device number (use e.g. 0,1,3)", {}},
      {"99999999999999999999", "-devices: \"99999999999999999999\" is not a device number (use e.g. 0,1,3)", {}},
      {",", "-devices: no device given", {}},
      {"", "-devices: no device given", {}},
      {"GPU-aaaa-1111,GPU-bbbb-2222,GPU-aaaa-1111", "", uuids("GPU-aaaa-1111,GPU-bbbb-2222,GPU-aaaa-1111")},
      {"0,GPU-aaaa-1111", "-devices: \"0\" is not a GPU-/MIG- UUID (numbers and UUIDs cannot be mixed)", {}},
      {"GPU-bad_uuid", "-devices: \"GPU-bad_uuid\" is not a GPU-/MIG- UUID (numbers and UUIDs cannot be mixed)", {}},
      {" MIG-1234-abcd ", "", uuids("MIG-1234-abcd")},
      {"MIG-1234-abcd,GPU-aaaa-1111", kMigMixed, {}},
      {"MIG-1234-abcd,MIG-5678-ef01", kMigMixed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each variable starts with a known value, so neither the test machine's settings nor the
    // previous case can make a check pass.
    for (const char* v : kVars) ::setenv(v, "before", 1);
    auto st = applyDeviceSubset(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      auto want = c.vars;
      // emplace does not replace an existing key: for "MIG-1234-abcd" the two CUDA variables keep
      // their expected values and the other three are filled in with "before".
      for (const char* v : kVars) want.emplace(v, "before");  // the UUID form leaves the others alone
      EXPECT_EQ(VisibleVars(), want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // Five entries prove that a refusal unset nothing; the loop below proves that it changed
      // nothing.
      EXPECT_EQ(VisibleVars().size(), 5u);
      for (const auto& [name, value] : VisibleVars()) EXPECT_EQ(value, "before") << name;
    }
  }
}

TEST(DeviceList, NumbersInFirstOrder) {
  // The second 2 is dropped and the result is not sorted.
  auto got = deviceList("2, 0,2,1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int>{2, 0, 1}));
}

TEST(DescribeGPUs, ListingOfCardsAndMIGInstances) {
  // Covers the awkward lines: a MIG line before any card has no owner and is dropped, \r\n endings
  // mix with \n, and "7g.80gb+me" still yields 80 while "odd" has no number before "gb" and yields
  // 0.
  const std::string output =
      "  MIG 1g.5gb Device 0: (UUID: MIG-before-any-card)\n"
      "GPU 0: NVIDIA GeForce RTX 4090 (UUID: GPU-11111111-2222-3333-4444-555555555555)\r\n"
      "GPU 1: NVIDIA A100-SXM4-80GB (UUID: GPU-aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee)\n"
      "  MIG 3g.40gb     Device  0: (UUID: MIG-aaaaaaaa-0000-1111-2222-333333333333)\n"
      "  MIG 1g.10gb     Device  1: (UUID: MIG-aaaaaaaa-4444-5555-6666-777777777777)\r\n"
      "  MIG 7g.80gb+me  Device  2: (UUID: MIG-aaaaaaaa-8888)\n"
      "  MIG odd Device 3: (UUID: MIG-aaaaaaaa-9999)\n"
      "No devices were found\n";
  const auto gpus = parseNvidiaL(output);
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_TRUE(gpus[0].MIG.empty());
  ASSERT_EQ(gpus[1].MIG.size(), 4u);
  EXPECT_EQ(gpus[1].MIG[0], (MIGInstance{"3g.40gb", 0, "MIG-aaaaaaaa-0000-1111-2222-333333333333", 40}));
  EXPECT_EQ(gpus[1].MIG[1].MemGiB, 10);
  EXPECT_EQ(gpus[1].MIG[3].MemGiB, 0);
  // Both forms in one text: a card without MIG shows its number as the -devices value, while a
  // card with instances shows none itself and leaves it to the UUID of each instance.
  EXPECT_EQ(describeGPUs(gpus),
            "GPU 0  NVIDIA GeForce RTX 4090  -devices 0\n"
            "GPU 1  NVIDIA A100-SXM4-80GB  (MIG on: 4 instances; one agent per instance)\n"
            "  MIG 3g.40gb       40 GB  -devices MIG-aaaaaaaa-0000-1111-2222-333333333333\n"
            "  MIG 1g.10gb       10 GB  -devices MIG-aaaaaaaa-4444-5555-6666-777777777777\n"
            "  MIG 7g.80gb+me    80 GB  -devices MIG-aaaaaaaa-8888\n"
            "  MIG odd            0 GB  -devices MIG-aaaaaaaa-9999\n");
  EXPECT_EQ(describeGPUs({}), "no NVIDIA GPU found\n");
  EXPECT_TRUE(parseNvidiaL("  MIG 1g.5gb Device 0: (UUID: MIG-x)\n").empty());
}

// Puts dir alone on PATH for the test's life.
class PathGuard {
 public:
  explicit PathGuard(const std::string& path) {
    // The old value is copied because the pointer from getenv may not outlive the setenv below.
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};

TEST(ListNvidiaGPUs, RunsNvidiaSmiFromPath) {
  testing::Scratch dir;
  // Declared after dir, so it is destroyed first and PATH is restored while the folder still
  // stands.
  PathGuard path(dir.path().string());
  faketools::Install(dir.path(), "nvidia-smi",
                     {{.args = {{"-L"}}, .out = "GPU 0: Tesla T4 (UUID: GPU-abc)\n"}, {.exit = 9}});
  auto got = listNvidiaGPUs({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<NvidiaGPU>{{0, "Tesla T4", "GPU-abc", {}}}));

  faketools::Install(dir.path(), "nvidia-smi", {{.args = {{"-L"}}, .err = "driver not loaded", .exit = 9}});
  got = listNvidiaGPUs({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "nvidia-smi -L: exit status 9");

  faketools::Install(dir.path(), "nvidia-smi", {{.delay_ms = 60000, .linger = true}});
  // The fake would sleep for 60 seconds, so the 200 ms limit is what ends this call.
  got = listNvidiaGPUs({}, std::chrono::milliseconds(200));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "nvidia-smi -L: still running after 200ms; killed");

  std::filesystem::remove(dir / "nvidia-smi");
  got = listNvidiaGPUs({});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("nvidia-smi -L: "));
}

}  // namespace
}  // namespace node
