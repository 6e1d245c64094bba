/*
 * Tests the probe from its parsers up to the whole descriptor. The parsers, verdict and capShared
 * are checked with plain values; run is checked with fake tools that print, fail or hang. The
 * probeAll tests then install fake llama.cpp folders, start a small HTTP server in place of
 * ComfyUI and compare the resulting backends, class, facts and roles. Fake tools record their
 * calls and process ids, which lets a test prove that a benchmark was skipped or that a killed
 * process tree is really gone. The NVIDIA reader is replaced throughout the probeAll tests, so no
 * real card is queried.
 */
#include "dravok/node/probe/probe.h"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "dravok/node/probe/backends.h"
#include "dravok/node/probe/test_util.h"
#include "net/router.h"
#include "net/server.h"
#include "net/writer.h"
#include "platform/procfs.h"
#include "platform/system.h"
#include "testing/fakes/faketools.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Scratch;
using ::testing::StartsWith;

// Computes the last member with the same division as parseListDevices, so the two doubles are
// equal bit for bit and whole devices can be compared with ==.
wire::Device Dev(std::string id, std::string backend, std::string name, int64_t total, int64_t free) {
  return {std::move(id), std::move(backend), std::move(name), total, free, static_cast<double>(total) / 1024};
}

// True once every process is gone; a killed tree may take a moment to be reaped.
bool AllGone(const std::vector<pid_t>& pids) {
  // 500 rounds with 10 ms between them: it gives up after about five seconds.
  for (int i = 0; i < 500; ++i) {
    bool any = false;
    for (pid_t p : pids) any = any || platform::IsAlive(p);
    if (!any) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(EngineFlag, SetStringAndNeedsRef) {
  struct Case {
    std::vector<std::string> values;
    // When it is empty, the last value must be accepted.
    std::string error;  // of the last value
    std::string string;
    bool needs_ref;
  };
  const std::vector<Case> cases = {
      {{"cuda=/opt/llama"}, "", "map[cuda:/opt/llama]", true},
      {{"b=sdcpp:/sd", "a=http://127.0.0.1:8188"}, "", "map[a:http://127.0.0.1:8188 b:sdcpp:/sd]", false},
      {{"x=https://h/", "x=/llama"}, "", "map[x:/llama]", true},  // a later value replaces
      {{"k=v=w"}, "", "map[k:v=w]", true},                        // cut at the first "="
      {{"nodir"}, "want name=dir, got \"nodir\"", "map[]", false},
      {{"=dir"}, "want name=dir, got \"=dir\"", "map[]", false},
      {{"name="}, "want name=dir, got \"name=\"", "map[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.back());
    engineFlag f;
    base::Status st;
    // Only the status of the last value survives the loop; the effect of earlier ones shows in the
    // final map, as with "x", where /llama has replaced the address and a reference model is
    // needed again.
    for (const auto& v : c.values) st = f.Set(v);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(f.String(), c.string);
    EXPECT_EQ(f.needsRef(), c.needs_ref);
  }
}

TEST(ParseListDevices, ReadsDevicesAfterTheHeaderOnly) {
  struct Case {
    std::string name, output;
    std::vector<wire::Device> want;
  };
  // 71680 bytes, above the 65536 a line may have, so the CUDA1 line placed after it must not be
  // reported.
  const std::string long_line(70 * 1024, 'x');
  // The third case also fixes the line layout: "CUDA1: not indented" is ignored although the rest
  // of it looks right, while trailing spaces after the closing bracket are accepted. In the
  // second, the bracketed "(Mesa)" must stay in the name and not be taken for the sizes.
  const std::vector<Case> cases = {
      {"real layout",
       "ggml_cuda_init: found 1 CUDA devices:\n"
       "  Device 0: NVIDIA GeForce RTX 4090, compute capability 8.9, VMM: yes\n"
       "Available devices:\n"
       "  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23012 MiB free)\n",
       {Dev("CUDA0", "CUDA", "NVIDIA GeForce RTX 4090", 24563, 23012)}},
      {"device lines before the header do not count",
       "  CUDA0: early (100 MiB, 50 MiB free)\nAvailable devices:\n  Vulkan1: AMD Radeon (Mesa) (8192 MiB, 8000 MiB "
       "free)\n",
       {Dev("Vulkan1", "Vulkan", "AMD Radeon (Mesa)", 8192, 8000)}},
      {"CR line ends and other lines skipped",
       "Available devices:\r\n  CUDA0: A (1024 MiB, 512 MiB free)\r\n  no device here\r\n"
       "CUDA1: not indented (1 MiB, 1 MiB free)\r\n  CUDA1: B (2048 MiB, 2048 MiB free)  \r\n",
       {Dev("CUDA0", "CUDA", "A", 1024, 512), Dev("CUDA1", "CUDA", "B", 2048, 2048)}},
      {"no header", "  CUDA0: A (1024 MiB, 512 MiB free)\n", {}},
      {"a line over 64 KiB ends the reading",
       "Available devices:\n  CUDA0: A (1024 MiB, 512 MiB free)\n" + long_line + "\n  CUDA1: B (1 MiB, 1 MiB free)\n",
       {Dev("CUDA0", "CUDA", "A", 1024, 512)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseListDevices(c.output), c.want);
  }
}

TEST(ParseBench, RowsAndErrors) {
  struct Case {
    std::string name, output;
    std::string error;  // prefix
    wire::BenchResult want;
  };
  // The first case has rows that disagree: the result takes "CUDA,BLAS" from the last row, and
  // each speed from the row that measured it. It also carries an unknown member, which is ignored,
  // and blanks and a newline around the GPU name, which are trimmed.
  const std::vector<Case> cases = {
      {"prompt and generation rows",
       R"([{"backends":"CUDA","gpu_info":" RTX 4090 ","n_prompt":512,"n_gen":0,"avg_ts":9000.5,"extra":1},)"
       R"({"backends":"CUDA,BLAS","gpu_info":"RTX 4090\n","n_prompt":0,"n_gen":128,"avg_ts":150.25}])",
       "",
       {"CUDA,BLAS", 9000.5, 150.25, "RTX 4090"}},
      {"only a generation row",
       R"([{"backends":"Vulkan","n_prompt":0,"n_gen":128,"avg_ts":42}])",
       "",
       {"Vulkan", 0, 42, ""}},
      {"a mixed row sets no speed",
       R"([{"backends":"CPU","n_prompt":512,"n_gen":128,"avg_ts":7}])",
       "",
       {"CPU", 0, 0, ""}},
      // A CPU build with the RPC backend built in names only RPC: the CPU ran it.
      {"CPU build with RPC", R"([{"backends":"RPC","gpu_info":"","n_prompt":0,"n_gen":128,"avg_ts":12}])", "",
       {"CPU", 0, 12, ""}},
      {"GPU build with RPC", R"([{"backends":"CUDA,RPC","gpu_info":"A100","n_prompt":0,"n_gen":128,"avg_ts":90}])",
       "", {"CUDA", 0, 90, "A100"}},
      {"no backend named", R"([{"backends":"","n_prompt":0,"n_gen":128,"avg_ts":5}])", "", {"CPU", 0, 5, ""}},
      {"empty array", "[]", "llama-bench produced no results", {}},
      {"null", "null", "llama-bench produced no results", {}},
      {"bad JSON", "main: error: failed to load model\n", "llama-bench json: ", {}},
      {"wrong member type", R"([{"backends":"CUDA","n_gen":"many"}])", "llama-bench json: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseBench(c.output);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Only the start is compared, because the text after "llama-bench json: " comes from the
      // JSON decoder.
      EXPECT_THAT(got.error().message(), StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Both speeds are always written, also when one is zero.
  auto only_gen = parseBench(R"([{"backends":"Vulkan","n_prompt":0,"n_gen":128,"avg_ts":42}])");
  ASSERT_TRUE(only_gen);
  // A reader of the JSON can thus tell a measured shape with pp_tok_s 0 from one where the member
  // is absent.
  EXPECT_EQ(*base::json::Encode(*only_gen), R"({"backend":"Vulkan","pp_tok_s":0,"tg_tok_s":42})");
}

TEST(Verdict, DecidesFromDevicesAndBenchmark) {
  const auto cuda = std::vector<wire::Device>{Dev("CUDA0", "CUDA", "RTX", 24000, 23000)};
  const auto hip = std::vector<wire::Device>{Dev("HIP0", "HIP", "Radeon", 16000, 15000)};
  // The speeds are fixed at 100 and 10 because verdict does not look at them: only the backend
  // name matters.
  auto bench = [](std::string backend) { return std::optional<wire::BenchResult>({backend, 100, 10, ""}); };
  struct Case {
    std::string name;
    bool cpu_only;
    std::vector<wire::Device> devices;
    std::optional<wire::BenchResult> bench;
    std::optional<base::Error> error;
    std::string status, reason;
  };
  // Each failing case reaches a different branch of verdict. "CUDA, BLAS" also shows that the
  // blank after the comma is trimmed before the names are compared.
  const std::vector<Case> cases = {
      {"CUDA bench on a CUDA device", false, cuda, bench("CUDA"), {}, "ok", ""},
      {"CUDA0 listed but the bench ran on the CPU",
       false,
       cuda,
       bench("CPU"),
       {},
       "fail",
       "benchmark ran on \"CPU\", not on the enumerated device(s): silent fallback"},
      {"CUDA and BLAS passes", false, cuda, bench("CUDA, BLAS"), {}, "ok", ""},
      {"case does not matter", false, cuda, bench("cuda"), {}, "ok", ""},
      {"HIP device with a ROCm bench", false, hip, bench("ROCm"), {}, "ok", ""},
      {"cpu build with no devices", true, {}, bench("CPU"), {}, "ok", ""},
      {"GPU build with no devices", false, {}, bench("CPU"), {}, "fail",
       "engine enumerated no accelerator device (a CPU-only build is named cpu…: -engine cpu=DIR)"},
      {"bench error", false, cuda, {}, base::Error("exit status 1"), "fail", "benchmark failed: exit status 1"},
      {"no bench", true, {}, {}, {}, "fail", "no benchmark result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = verdict("e", c.cpu_only, c.devices, c.bench, c.error);
    EXPECT_EQ(st.Engine, "e");
    EXPECT_EQ(st.Status, c.status);
    EXPECT_EQ(st.Reason, c.reason);
    // Devices and benchmark are kept on a failed status too, so the descriptor still shows what
    // was found.
    EXPECT_EQ(st.Devices, c.devices);
    EXPECT_EQ(st.Bench, c.bench);
  }
}

TEST(CapShared, LowersFreeMemoryPerDevice) {
  wire::Descriptor d;
  d.Backends = {
      {.Engine = "a", .Devices = {Dev("CUDA0", "CUDA", "x", 24000, 20000), Dev("CUDA1", "CUDA", "y", 8000, 6000)}},
      {.Engine = "b", .Devices = {Dev("Vulkan0", "Vulkan", "z", 16000, 9000)}}};
  // A cap of 0 means no cap; taken as a number it would bring all free memory down to 0.
  capShared(d, 0);
  EXPECT_EQ(d.Backends[0].Devices[0].FreeMB, 20000);
  // The cap applies to each device by itself, not to their sum: 20000 and 9000 both become 8192,
  // while 6000 is already lower. TotalMB stays as it was.
  capShared(d, 8192);
  EXPECT_EQ(d.Backends[0].Devices[0].FreeMB, 8192);
  EXPECT_EQ(d.Backends[0].Devices[1].FreeMB, 6000);
  EXPECT_EQ(d.Backends[1].Devices[0].FreeMB, 8192);
  EXPECT_EQ(d.Backends[0].Devices[0].TotalMB, 24000);
}

TEST(Run, OutputStatusAndLimit) {
  Scratch dir;
  // The fake picks its answer by argument. With linger it also leaves a child that holds the
  // output open, so ending the tool alone would not be enough.
  faketools::Install(dir.path(), "tool",
                     {{.args = {{"both"}}, .out = "to out\n", .err = "to err\n"},
                      {.args = {{"fail"}}, .out = "partial", .exit = 3},
                      {.args = {{"hang"}}, .out = "started\n", .delay_ms = 60000, .linger = true}});
  const std::string tool = (dir / "tool").string();

  // The second argument selects what is returned: false gives stdout alone, true gives stdout and
  // stderr together.
  auto out_only = run({}, false, tool, {"both"});
  ASSERT_TRUE(out_only) << out_only.error().message();
  EXPECT_EQ(*out_only, "to out\n");
  auto combined = run({}, true, tool, {"both"});
  ASSERT_TRUE(combined);
  EXPECT_EQ(*combined, "to out\nto err\n");

  auto failed = run({}, false, tool, {"fail"});
  ASSERT_FALSE(failed);
  // The output "partial" is dropped: a non-zero exit gives an error and no text.
  EXPECT_EQ(failed.error().message(), "exit status 3");

  // A program that cannot be started is an error as well, not an empty output.
  EXPECT_FALSE(run({}, false, (dir / "missing").string(), {}));

  // The tool and the child holding its output are both ended at the limit. The limit leaves
  // the fake time to start even on a busy machine, so it has started its child.
  const size_t before = faketools::Pids(dir.path(), "tool").size();
  // The tool has already printed "started" by the limit, yet the result is still the error.
  auto hung = run({}, true, tool, {"hang"}, 2s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "still running after 2s; killed");
  const auto pids = faketools::Pids(dir.path(), "tool");
  // Process ids of the earlier calls are in the record too, so the two new ones are found from
  // index before onwards.
  ASSERT_EQ(pids.size(), before + 2);  // the fake and its lingering child
  EXPECT_TRUE(AllGone({pids[before], pids[before + 1]}));
}

// The probe's tools (llama-bench, llama-cli) wait passively like the engines, unless the
// operator chose OpenMP's policy.
TEST(Run, ToolsWaitPassivelyUnlessThePolicyIsSet) {
  const struct {
    const char* set;  // nullptr: unset
    const char* want;
  } cases[] = {{nullptr, "PASSIVE\n"}, {"ACTIVE", "ACTIVE\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set ? c.set : "unset");
    if (c.set) ::setenv("OMP_WAIT_POLICY", c.set, 1);
    else ::unsetenv("OMP_WAIT_POLICY");
    // printenv prints the variable as the child sees it, so this checks the environment that run
    // hands over and not the one of the test process.
    auto out = run({}, false, "/usr/bin/printenv", {"OMP_WAIT_POLICY"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
  ::unsetenv("OMP_WAIT_POLICY");
}

TEST(Run, StopRequestEndsTheTool) {
  Scratch dir;
  faketools::Install(dir.path(), "tool", {{.delay_ms = 60000, .linger = true}});
  std::stop_source stop;
  // Waits until the fake has recorded its process id, so the stop request hits a running tool; a
  // request made earlier would test a start that never happened. The thread joins when the test
  // ends.
  std::jthread stopper([&] {
    while (faketools::Pids(dir.path(), "tool").empty()) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  auto r = run(stop.get_token(), false, (dir / "tool").string(), {});
  ASSERT_FALSE(r);
  // A stop has its own message, distinct from the "still running after" text of the limit.
  EXPECT_EQ(r.error().message(), "stopped");
  EXPECT_TRUE(AllGone(faketools::Pids(dir.path(), "tool")));
}

// ---- probeAll against fake tools ----

constexpr char kCudaListing[] =
    "ggml_cuda_init: found 1 CUDA devices:\n"
    "Available devices:\n"
    "  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23012 MiB free)\n";
// A prompt-only row and a generation-only row, the pair from which parseBench fills both speeds:
// 9000 and 150.
constexpr char kCudaBench[] =
    R"([{"backends":"CUDA","gpu_info":"NVIDIA GeForce RTX 4090","n_prompt":512,"n_gen":0,"avg_ts":9000},)"
    R"({"backends":"CUDA","gpu_info":"NVIDIA GeForce RTX 4090","n_prompt":0,"n_gen":128,"avg_ts":150}])";
// Names the CPU, so it passes only for an engine whose name starts with "cpu".
constexpr char kCpuBench[] =
    R"([{"backends":"CPU","n_prompt":512,"n_gen":0,"avg_ts":80},{"backends":"CPU","n_prompt":0,"n_gen":128,"avg_ts":12}])";

// The card the fake reader reports; the total is 24563 MiB shifted left by 20 bits into bytes, to
// agree with kCudaListing.
fit::HWFacts Rtx4090() {
  fit::HWFacts f;
  f.Vendor = "nvidia";
  f.Name = "NVIDIA GeForce RTX 4090";
  f.CC = "8.9";
  f.Driver = 570;
  f.TotalB = 24563LL << 20;
  return f;
}

// The full argument list in order. Only the layer count varies: "99" for a GPU build and "0" for a
// CPU-only one.
std::vector<std::string> BenchArgs(const std::string& ref, const std::string& ngl) {
  return {"-m", ref, "-ngl", ngl, "-p", "512", "-n", "128", "-r", "2", "-o", "json"};
}

// Holds one scratch folder per test and builds fake engine folders inside it. Probe wraps probeAll
// with a fixed node name and a counting NVIDIA reader, so a test can check both the facts and
// whether the cards were asked for at all.
class ProbeAllTest : public ::testing::Test {
 protected:
  // A llama.cpp folder whose tools answer as given.
  std::string Build(const std::string& name, std::vector<faketools::Case> cli, std::vector<faketools::Case> bench) {
    const auto folder = dir_ / name;
    faketools::Install(folder, "llama-cli", cli);
    faketools::Install(folder, "llama-bench", bench);
    return folder.string();
  }
  wire::Descriptor Probe(const engineFlag& engines, ProbeOptions opts = {}) {
    // A reader given by the test wins; otherwise this one stands in, so readNvidia is not used by
    // way of Probe.
    if (!opts.nvidia)
      opts.nvidia = [this] {
        ++nvidia_reads_;
        return std::vector<fit::HWFacts>{Rtx4090()};
      };
    return probeAll({}, "node-a", engines, ref_, opts);
  }

  // Must stay ahead of ref_, whose initialiser uses it: members are initialised in the order they
  // are declared. The model file itself is not created, since the fakes do not open it.
  Scratch dir_;
  std::string ref_ = (dir_ / "models/ref.gguf").string();
  int nvidia_reads_ = 0;
};

TEST_F(ProbeAllTest, OkCudaBuild) {
  engineFlag engines;
  // The listing comes on stderr and the benchmark adds a log line there. The first is found only
  // when both streams are read, and the second parses only when stderr is left out.
  ASSERT_TRUE(engines.Set("cuda=" + Build("cuda", {{.args = {{"--list-devices"}}, .err = kCudaListing}},
                                          {{.out = kCudaBench, .err = "loading model...\n"}})));
  const auto d = Probe(engines);
  EXPECT_EQ(d.Node, "node-a");
  EXPECT_EQ(d.OS, "linux");
  EXPECT_EQ(d.Arch, "amd64");
  EXPECT_EQ(d.RefModel, "ref.gguf");
  EXPECT_EQ(d.Machine, machineID());
  EXPECT_FALSE(d.Probed.IsZero());
  // The probe time is in UTC, whatever the zone of the test machine.
  EXPECT_EQ(d.Probed.OffsetSeconds(), 0);
  ASSERT_EQ(d.Backends.size(), 1u);
  const auto& b = d.Backends[0];
  EXPECT_EQ(b.Engine, "cuda");
  EXPECT_EQ(b.Status, "ok") << b.Reason;
  EXPECT_THAT(b.Devices, ElementsAre(Dev("CUDA0", "CUDA", "NVIDIA GeForce RTX 4090", 24563, 23012)));
  ASSERT_TRUE(b.Bench);
  EXPECT_EQ(*b.Bench, (wire::BenchResult{"CUDA", 9000, 150, "NVIDIA GeForce RTX 4090"}));
  // One call with exactly these arguments; a second benchmark run would fail the match.
  EXPECT_THAT(faketools::Calls(dir_ / "cuda", "llama-bench"), ElementsAre(BenchArgs(ref_, "99")));

  // A working CUDA backend makes the class depend on the card, which takes one read.
  EXPECT_EQ(nvidia_reads_, 1);
  EXPECT_EQ(d.Class, "nvidia-ada");
  ASSERT_EQ(d.Facts.size(), 1u);
  EXPECT_EQ(d.Facts[0].Name, "NVIDIA GeForce RTX 4090");
  ASSERT_EQ(d.Roles.size(), 2u);
  // Chat carries both speeds and is "ok". Embedding is "derived" from the same benchmark and has
  // only the prompt speed, 9000; its generation speed is 0.
  EXPECT_EQ(d.Roles[0], (wire::RoleCert{"chat", "ok", "llama.cpp", "CUDA", 150, 9000, d.Probed}));
  EXPECT_EQ(d.Roles[1], (wire::RoleCert{"embedding", "derived", "llama.cpp", "CUDA", 0, 9000, d.Probed}));
}

TEST_F(ProbeAllTest, FailuresBecomeBackendStatuses) {
  // The names are chosen so that ascending order gives the indexes used below: a-broken 0,
  // c-nobench 1, d-missing 2, e-llama 3.
  engineFlag engines;
  ASSERT_TRUE(
      engines.Set("a-broken=" + Build("broken", {{.err = "cannot load backend\n", .exit = 1}}, {{.out = kCudaBench}})));
  // Lists a device, then prints a valid but empty array, so the failure comes from parseBench and
  // not from the exit status.
  ASSERT_TRUE(engines.Set("c-nobench=" + Build("nobench", {{.err = kCudaListing}}, {{.out = "[]"}})));
  // The folder does not exist: the failed start becomes a status of this engine and the remaining
  // ones are still probed.
  ASSERT_TRUE(engines.Set("d-missing=" + (dir_ / "nothing-here").string()));
  // A CPU-only build under another name lists no device: refused at once, with the way out.
  ASSERT_TRUE(engines.Set("e-llama=" + Build("plain", {{.err = "Available devices:\n"}}, {{.out = kCudaBench}})));
  const auto d = Probe(engines);

  ASSERT_EQ(d.Backends.size(), 4u);
  EXPECT_EQ(d.Backends[3].Status, "fail");
  EXPECT_EQ(d.Backends[3].Reason,
            "engine enumerated no accelerator device (a CPU-only build is named cpu…: -engine cpu=DIR)");
  EXPECT_TRUE(faketools::Calls(dir_ / "plain", "llama-bench").empty()) << "no benchmark without a device";
  EXPECT_EQ(d.Backends[0].Engine, "a-broken");
  EXPECT_EQ(d.Backends[0].Status, "fail");
  EXPECT_EQ(d.Backends[0].Reason, "list-devices: exit status 1");
  // Its benchmark would have succeeded, so an empty call list shows that the failed listing ended
  // the probe of this engine.
  EXPECT_TRUE(faketools::Calls(dir_ / "broken", "llama-bench").empty());

  EXPECT_EQ(d.Backends[1].Reason, "benchmark failed: llama-bench produced no results");
  EXPECT_EQ(d.Backends[2].Status, "fail");
  EXPECT_THAT(d.Backends[2].Reason, StartsWith("list-devices: "));

  // Nothing worked: no facts, no roles, and the descriptor still encodes.
  EXPECT_EQ(d.Class, "cpu");
  EXPECT_TRUE(d.Facts.empty());
  EXPECT_TRUE(d.Roles.empty());
  // With no working backend the NVIDIA reader is not called.
  EXPECT_EQ(nvidia_reads_, 0);
  auto text = base::json::Encode(d);
  ASSERT_TRUE(text);
  // Empty lists are left out of the JSON, not written as [].
  EXPECT_THAT(*text, Not(HasSubstr("\"facts\"")));
  EXPECT_THAT(*text, Not(HasSubstr("\"roles\"")));
}

TEST_F(ProbeAllTest, HangingBenchIsKilledWithItsChildren) {
  engineFlag engines;
  ASSERT_TRUE(
      engines.Set("hang=" + Build("hang", {{.err = kCudaListing}}, {{.out = "[", .delay_ms = 60000, .linger = true}})));
  // The limit holds for each tool run. The listing answers at once, so it is the benchmark that
  // uses up the three seconds.
  const auto d = Probe(engines, {.limit = 3s});
  ASSERT_EQ(d.Backends.size(), 1u);
  EXPECT_EQ(d.Backends[0].Status, "fail");
  EXPECT_EQ(d.Backends[0].Reason, "benchmark failed: still running after 3s; killed");
  // The device found before the hang stays in the status, and no benchmark is made up from the
  // partial output "[".
  EXPECT_EQ(d.Backends[0].Devices.size(), 1u);
  EXPECT_FALSE(d.Backends[0].Bench);
  const auto pids = faketools::Pids(dir_ / "hang", "llama-bench");
  // The fake and its lingering child, both of which must be ended.
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_TRUE(AllGone(pids));
}

// A small ComfyUI: /system_stats, /models and one listing per folder; a folder named
// "broken" fails.
class FakeComfy {
 public:
  // The handler for /system_stats reads stats_ through this at each request, so the object has to
  // stay where it was built while the server runs.
  explicit FakeComfy(std::string stats) : stats_(std::move(stats)) {
    router_.Handle("GET", "/system_stats",
                   [this](const net::Request&, net::ResponseWriter& w) { net::WriteJSONText(w, stats_); });
    router_.Handle("GET", "/models", [](const net::Request&, net::ResponseWriter& w) {
      // The names are unsorted, one folder fails when listed and one contains a space, so the
      // caller has to sort, carry on after an error and escape the path.
      net::WriteJSONText(w, R"(["loras","checkpoints","broken","my models"])");
    });
    router_.Handle("GET", "/models/{folder}", [](const net::Request& r, net::ResponseWriter& w) {
      const std::string f = r.PathValue("folder");
      if (f == "checkpoints") return net::WriteJSONText(w, R"(["sdxl.safetensors","flux.safetensors"])");
      if (f == "loras") return net::WriteJSONText(w, R"(["detail.safetensors"])");
      if (f == "my models") return net::WriteJSONText(w, R"(["a b.gguf"])");
      net::WriteText(w, 500, "boom");
    });
    server_ = std::make_unique<net::Server>(net::ServerOptions{}, router_.AsService());
    // Port 0 lets the system choose a free port; ListenTCP returns the address actually bound.
    addr_ = "http://" + *server_->ListenTCP("127.0.0.1:0");
  }
  ~FakeComfy() { server_->Shutdown(0ms); }
  const std::string& addr() const { return addr_; }

 private:
  std::string stats_;
  net::Router router_;
  // Declared after router_, so it is destroyed before the router it serves from.
  std::unique_ptr<net::Server> server_;
  std::string addr_;
};

// Memory is given in bytes here: 25757220864 / 1048576 = 24564 and 24696061952 / 1048576 = 23552,
// the MiB figures expected in the device.
constexpr char kComfyStats[] =
    R"({"system":{"os":"posix","comfyui_version":"0.3.10"},"devices":[)"
    R"({"name":"cpu","type":"cpu","vram_total":0,"vram_free":0},)"
    R"({"name":"cuda:0 NVIDIA GeForce RTX 4090","type":"cuda","vram_total":25757220864,"vram_free":24696061952}]})";

TEST_F(ProbeAllTest, ComfyUIAddress) {
  FakeComfy comfy(kComfyStats);
  engineFlag engines;
  ASSERT_TRUE(engines.Set("comfy=" + comfy.addr()));
  const auto d = Probe(engines);
  ASSERT_EQ(d.Backends.size(), 1u);
  const auto& b = d.Backends[0];
  EXPECT_EQ(b.Kind, "comfyui");
  EXPECT_EQ(b.Status, "ok") << b.Reason;
  // The cpu entry is skipped but still counts for the index.
  EXPECT_THAT(b.Devices, ElementsAre(wire::Device{"Comfy1", "", "cuda:0 NVIDIA GeForce RTX 4090", 24564, 23552, 0}));
  // Sorted across folders although the server names "loras" first. The failing "broken" folder
  // adds no entry and does not fail the backend.
  EXPECT_THAT(b.Files, ElementsAre("checkpoints/flux.safetensors", "checkpoints/sdxl.safetensors",
                                   "loras/detail.safetensors", "my models/a b.gguf"));
  ASSERT_TRUE(b.Bench);
  // There is no speed test for ComfyUI: both speeds are 0 and the version takes the place of the
  // backend name.
  EXPECT_EQ(*b.Bench, (wire::BenchResult{"ComfyUI 0.3.10", 0, 0, "cuda:0 NVIDIA GeForce RTX 4090"}));
  ASSERT_EQ(d.Roles.size(), 2u);
  // "derived" and not "ok", because no image was generated to prove the role.
  EXPECT_EQ(d.Roles[0], (wire::RoleCert{"image", "derived", "comfyui", "ComfyUI 0.3.10", 0, 0, d.Probed}));
  EXPECT_EQ(d.Roles[1].Role, "video");
  EXPECT_EQ(d.Class, "cpu");  // ComfyUI devices give no facts
}

TEST(ProbeComfy, Failures) {
  // The cpu entry reports memory, yet it is not counted as a GPU.
  FakeComfy no_gpu(R"({"system":{"comfyui_version":"1"},"devices":[{"name":"cpu","type":"cpu","vram_total":1}]})");
  auto st = probeComfy({}, "c", no_gpu.addr());
  EXPECT_EQ(st.Status, "fail");
  EXPECT_EQ(st.Reason, "comfyui reports no GPU");
  // The files are listed even though the status is "fail".
  EXPECT_EQ(st.Files.size(), 4u);

  // A string where a list belongs: the answer is valid JSON of the wrong shape and has to end as a
  // failed status.
  FakeComfy bad(R"({"devices":"none"})");
  st = probeComfy({}, "c", bad.addr());
  EXPECT_EQ(st.Status, "fail");
  EXPECT_THAT(st.Reason, StartsWith("comfyui: "));

  // The path is appended to the given address, prefix included, and the fake has no such route.
  // The message names the full address that was asked for.
  st = probeComfy({}, "c", no_gpu.addr() + "/prefix");
  EXPECT_EQ(st.Reason, "comfyui: " + no_gpu.addr() + "/prefix/system_stats: 404 Not Found");

  net::Router empty;
  net::Server srv({}, empty.AsService());
  // Binding and then shutting down yields an address that was free a moment ago and has no
  // listener, so the connection itself fails.
  const std::string gone = "http://" + *srv.ListenTCP("127.0.0.1:0");
  srv.Shutdown(0ms);
  st = probeComfy({}, "c", gone);
  EXPECT_EQ(st.Status, "fail");
  EXPECT_THAT(st.Reason, StartsWith("comfyui: "));
}

TEST(PathSegmentEscape, KeepsOneSegment) {
  EXPECT_EQ(PathSegmentEscape("loras"), "loras");
  // "/" and "?" would end the segment and "%" would start an escape, so they must be encoded:
  // "b/c" becomes "b%2Fc". The next line lists punctuation that passes unchanged.
  EXPECT_EQ(PathSegmentEscape("a b/c?d%e;f,g"), "a%20b%2Fc%3Fd%25e%3Bf%2Cg");
  EXPECT_EQ(PathSegmentEscape("x:y@z=1+2&$~._-"), "x:y@z=1+2&$~._-");
}

TEST_F(ProbeAllTest, StableDiffusionBorrowsTheFirstWorkingGPUBackend) {
  // An empty file is enough: the folder is accepted because sd-server exists, without running it.
  testing::WriteText(dir_ / "sd/sd-server", "");
  engineFlag engines;
  // Named "a" so that it sorts before the others; it still comes last in the result, after the
  // backends it may borrow from.
  ASSERT_TRUE(engines.Set("a=sdcpp:" + (dir_ / "sd").string()));
  // Works but lists no device, so it must be passed over as a lender even though it comes first.
  ASSERT_TRUE(engines.Set("cpu=" + Build("cpu", {{.err = "Available devices:\n"}}, {{.out = kCpuBench}})));
  ASSERT_TRUE(engines.Set("cuda=" + Build("cuda", {{.err = kCudaListing}}, {{.out = kCudaBench}})));
  // Lists a Vulkan device while its benchmark names CUDA. The mismatch makes it fail, so it cannot
  // lend its device either.
  ASSERT_TRUE(engines.Set("vulkan=" +
                          Build("vulkan", {{.err = "Available devices:\n  Vulkan0: Other (8000 MiB, 7000 MiB free)\n"}},
                                {{.out = kCudaBench}})));
  const auto d = Probe(engines);
  ASSERT_EQ(d.Backends.size(), 4u);
  EXPECT_EQ(d.Backends[0].Engine, "cpu");
  EXPECT_EQ(d.Backends[0].Status, "ok") << d.Backends[0].Reason;
  // "0" layers, because the engine's name starts with "cpu".
  EXPECT_THAT(faketools::Calls(dir_ / "cpu", "llama-bench"), ElementsAre(BenchArgs(ref_, "0")));
  EXPECT_EQ(d.Backends[1].Engine, "cuda");
  EXPECT_EQ(d.Backends[2].Engine, "vulkan");
  EXPECT_EQ(d.Backends[2].Status, "fail");  // its bench says CUDA
  const auto& sd = d.Backends[3];
  EXPECT_EQ(sd.Engine, "a");
  EXPECT_EQ(sd.Kind, "sdcpp");
  EXPECT_EQ(sd.Status, "ok");
  EXPECT_EQ(sd.Reason, "");
  // Equal to the CUDA engine's list, the first backend that is both "ok" and has devices.
  EXPECT_EQ(sd.Devices, d.Backends[1].Devices);
  ASSERT_TRUE(sd.Bench);
  EXPECT_EQ(sd.Bench->Backend, "stable-diffusion.cpp");
  // chat and embedding from the first working llama.cpp backend, image and video from sd.cpp.
  ASSERT_EQ(d.Roles.size(), 4u);
  EXPECT_EQ(d.Roles[0].Role, "chat");
  // Chat goes to the first working llama.cpp backend in name order, "cpu", although a faster GPU
  // backend follows it.
  EXPECT_EQ(d.Roles[0].Backend, "CPU");
  EXPECT_EQ(d.Roles[2], (wire::RoleCert{"image", "ok", "sd.cpp", "stable-diffusion.cpp", 0, 0, d.Probed}));
  EXPECT_EQ(d.Roles[3].State, "derived");
}

TEST_F(ProbeAllTest, StableDiffusionWithoutAWorkingGPUBackend) {
  std::filesystem::create_directories(dir_ / "empty-sd");
  engineFlag engines;
  ASSERT_TRUE(engines.Set("cpu=" + Build("cpu", {{.err = "Available devices:\n"}}, {{.out = kCpuBench}})));
  // A missing folder is acceptable to probeSD, so it is the lack of a GPU that fails sd1; the
  // existing but empty folder of sd2 fails by itself.
  ASSERT_TRUE(engines.Set("sd1=sdcpp:" + (dir_ / "not-installed").string()));
  ASSERT_TRUE(engines.Set("sd2=sdcpp:" + (dir_ / "empty-sd").string()));
  // Calls probeAll directly, since Probe fixes the node name; with an empty name the host name is
  // used.
  const auto d = probeAll({}, "", engines, ref_, {.nvidia = [] { return std::vector<fit::HWFacts>{}; }});
  EXPECT_EQ(d.Node, platform::HostName());
  ASSERT_EQ(d.Backends.size(), 3u);
  EXPECT_EQ(d.Backends[1].Status, "fail");
  EXPECT_EQ(d.Backends[1].Reason, "no verified GPU backend on this machine to run it on");
  // probeSD had already set the benchmark entry, and turning the status to "fail" does not clear
  // it.
  EXPECT_TRUE(d.Backends[1].Bench);
  EXPECT_EQ(d.Backends[2].Status, "fail");
  // Its own reason is kept: the GPU check applies only to entries that were still "ok".
  EXPECT_EQ(d.Backends[2].Reason, "sd-server not found in " + (dir_ / "empty-sd").string());
  EXPECT_FALSE(d.Backends[2].Bench);
}

TEST(ProbeSD, FolderStates) {
  Scratch dir;
  testing::WriteText(dir / "ok/sd-server", "");
  // A folder named sd-server must not pass for the program, so testing for mere existence would
  // not do.
  std::filesystem::create_directories(dir / "dir-as-server/sd-server");
  auto st = probeSD("sd", dir / "ok");
  EXPECT_EQ(st.Status, "ok");
  EXPECT_EQ(st.Reason, "");
  st = probeSD("sd", dir / "missing");
  // A missing folder counts as "ok" with a note, whereas a folder that exists without the program
  // is a failure.
  EXPECT_EQ(st.Status, "ok");
  EXPECT_EQ(st.Reason, "not installed yet: fetched when a model needs it");
  EXPECT_EQ(st.Bench->Backend, "stable-diffusion.cpp");
  st = probeSD("sd", dir / "dir-as-server");
  EXPECT_EQ(st.Status, "fail");
  EXPECT_EQ(st.Reason, "sd-server not found in " + (dir / "dir-as-server").string());
}

}  // namespace
}  // namespace node
