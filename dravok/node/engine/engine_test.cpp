/*
 * Checks how an engine program is launched and watched: the argument list built for an assignment,
 * the tail kept of its output, its end, and the health probe. The argument and tail tests call
 * plain functions with tables of cases. The process tests put a scripted fake llama-server into a
 * scratch directory, start it through startEngine, and wait with eventually before they read its
 * output, status or pids, because the engine runs on its own. The probe tests ask an HTTP server
 * inside the test process, so no engine is needed there.
 */
#include "dravok/node/engine/engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/router.h"
#include "net/server.h"
#include "testing/fakes/faketools.h"
#include "testing/kit/scratch.h"

namespace node {
namespace {

using testkit::eventually;
using testkit::Scratch;

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Reads the state letter from /proc/<pid>/stat, since a signal probe alone can't tell a running
// process from one that is dead but not yet reaped.
bool pidAlive(pid_t pid) {
  // A zombie still answers kill(0); count it as gone.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  // No stat file means the process is gone and already reaped.
  if (f == nullptr) return false;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  // The second field is the program name in parentheses, and the name may itself hold a ')', so
  // the search runs from the end. In "123 (llama-server) Z 1" the state is two places after the
  // last ')'. A line cut off before that letter counts as not alive.
  size_t close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// Sets no context, slots or device, so a case that leaves them alone shows what engineArgs does by
// default.
wire::Assignment base_assignment() {
  wire::Assignment a;
  a.Model = "m1";
  a.GPU = true;
  return a;
}

TEST(EngineArgs, Table) {
  // The arguments that the cases below share. "-ngl 99" comes from GPU = true in base_assignment;
  // the CPU test below expects "-ngl 0" in its place.
  const Args head = {"-m", "/f.gguf", "-ngl", "99", "--host", "127.0.0.1", "--port", "9080", "--metrics", "-a", "m1"};
  auto with = [&](Args extra) {
    Args a = head;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(wire::Assignment&);
    Args rpc;
    int logical;
    Args want;
  };
  // The value after -c is the context per slot times the slots: 8192 * 4 = 32768 with the default
  // four, 1000 * 3 = 3000 when slots are given. Without a context it is 4096 and --parallel is
  // left out. Embedding with a context also sets -b and -ub to it. A tensor split needs one share
  // for the head and one per worker: {2, 1, 1} fits two workers, while {2, 1} doesn't, and then
  // both --device and --tensor-split are dropped.
  const std::vector<Case> cases = {
      {"slots default to four", [](wire::Assignment& a) { a.Ctx = 8192; }, {}, 8,
       with({"--parallel", "4", "-c", "32768"})},
      {"given slots", [](wire::Assignment& a) { a.Ctx = 1000, a.Parallel = 3; }, {}, 8,
       with({"--parallel", "3", "-c", "3000"})},
      {"no context", [](wire::Assignment&) {}, {}, 8, with({"-c", "4096"})},
      {"embeddings with pooling",
       [](wire::Assignment& a) { a.Ctx = 512, a.Parallel = 1, a.Embed = true, a.Pooling = "mean"; }, {}, 8,
       with({"--parallel", "1", "-c", "512", "--embedding", "--pooling", "mean", "-b", "512", "-ub", "512"})},
      {"embeddings without context", [](wire::Assignment& a) { a.Embed = true; }, {}, 8,
       with({"-c", "4096", "--embedding"})},
      {"head with two workers",
       [](wire::Assignment& a) { a.Device = "CUDA0", a.TensorSplit = {2, 1, 1}; },
       {"127.0.0.1:5001", "127.0.0.1:5002"}, 8,
       with({"-c", "4096", "--rpc", "127.0.0.1:5001,127.0.0.1:5002", "-ngl", "99", "--device", "CUDA0,RPC0,RPC1",
             "--tensor-split", "2,1,1"})},
      {"split that does not match the workers",
       [](wire::Assignment& a) { a.Device = "CUDA0", a.TensorSplit = {2, 1}; },
       {"127.0.0.1:5001", "127.0.0.1:5002"}, 8,
       with({"-c", "4096", "--rpc", "127.0.0.1:5001,127.0.0.1:5002", "-ngl", "99"})},
  };
  for (const auto& c : cases) {
    wire::Assignment a = base_assignment();
    c.edit(a);
    EXPECT_EQ(engineArgs("/f.gguf", c.rpc, 9080, a, c.logical), c.want) << c.name;
  }
}

// A setting above zero is used as it is. Zero or less means half the logical CPUs, rounded down
// but at least one: 8 gives 4, 3 gives 1, and 1 gives 1 instead of 0.
TEST(EngineArgs, CpuThreads) {
  wire::Assignment a = base_assignment();
  a.GPU = false;
  struct Case {
    int setting, logical;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{0, 8, "4"}, {0, 1, "1"}, {0, 3, "1"}, {6, 8, "6"}, {-1, 8, "4"}}) {
    setCPUThreads(c.setting);
    Args got = engineArgs("/f.gguf", {}, 9080, a, c.logical);
    const Args want = {"-m",     "/f.gguf", "-ngl", "0", "--host", "127.0.0.1", "--port", "9080", "--metrics",
                       "-a",     "m1",      "-c",   "4096", "-t",  c.want};
    EXPECT_EQ(got, want) << "setting " << c.setting << " on " << c.logical;
  }
  // The setting outlives the call that made it, so it goes back to 0 for tests that build
  // arguments later in the same process.
  setCPUThreads(0);
}

TEST(TailBuffer, Table) {
  std::string long_line(400, 'x');
  std::string big;
  // A repeating alphabet makes a tail cut at the wrong offset differ from the expected text, which
  // a run of one letter would not.
  for (int i = 0; i < 5000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string want;
  };
  // With 5000 bytes written and 2048 kept, the tail starts at offset 2952. When the text comes as
  // 3000 and then 2000 bytes, that is the last 48 bytes of the first write plus the whole second
  // one. White space is trimmed at the two ends of the text, while line breaks inside it stay.
  const std::vector<Case> cases = {
      {"keeps the last bytes", {big}, big.substr(5000 - 2048)},
      {"keeps the last bytes over several writes", {big.substr(0, 3000), big.substr(3000)}, big.substr(5000 - 2048)},
      {"a long last line comes whole", {"first\nsecond\n" + long_line + "\n"}, "first\nsecond\n" + long_line},
      {"every line kept comes", {"a\nb\nc\n"}, "a\nb\nc"},
      {"short last lines do not hide earlier ones", {"a\nb\n" + std::string(298, 'y')}, "a\nb\n" + std::string(298, 'y')},
      {"the cause a few lines before the end",
       {"llama_model_load: error loading model: this GGUF file is version 3679039246 but this software only "
        "supports up to version 3\nllama_load_model_from_file: failed to load model\n",
        "common_init_from_params: failed to load model\nsrv    load_model: failed to load model\n",
        "srv    operator(): operator(): cleaning up before exit...\nmain: exiting due to model loading error\n"},
       "llama_model_load: error loading model: this GGUF file is version 3679039246 but this software only supports "
       "up to version 3\nllama_load_model_from_file: failed to load model\ncommon_init_from_params: failed to load "
       "model\nsrv    load_model: failed to load model\nsrv    operator(): operator(): cleaning up before "
       "exit...\nmain: exiting due to model loading error"},
      {"two lines stay whole", {"  a\nb  \n"}, "a\nb"},
      {"one line", {"\n only \n"}, "only"},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    tailBuffer t(2048);
    // Write reports the full size even when it drops bytes, as with 5000 bytes into a 2048-byte
    // buffer, so a caller doesn't take it for a short write.
    for (const auto& w : c.writes) EXPECT_EQ(t.Write(w), w.size()) << c.name;
    EXPECT_EQ(t.String(), c.want) << c.name;
  }
}

TEST(SpecFor, FoundOnlyByName) {
  std::map<std::string, fit::EngineSpec> specs;
  specs["vllm"].ID = "vllm";
  EXPECT_EQ(specFor(specs, "vllm").value().ID, "vllm");
  EXPECT_FALSE(specFor(specs, "other"));
  EXPECT_FALSE(specFor(specs, ""));
  specs[""].ID = "blank";
  EXPECT_FALSE(specFor(specs, "")) << "an empty name is never found";
}

TEST(StartEngine, PassesArgumentsAndKeepsOutput) {
  Scratch dir;
  faketools::Install(dir.path(), "llama-server", {{.out = "loading\nline two\nready\n", .exit = 3}});
  wire::Assignment a = base_assignment();
  a.Ctx = 100;
  auto p = startEngine(dir.path().string(), "/m.gguf", true, {}, 9123, a);
  ASSERT_TRUE(p) << p.error().message();
  // Output and status are compared after the exit, when the fake has written all its lines.
  ASSERT_TRUE(eventually([&] { return (*p)->Exited(); }));
  EXPECT_EQ((*p)->Output().value(), "loading\nline two\nready");
  EXPECT_EQ((*p)->Status(), "exit status 3");
  auto calls = faketools::Calls(dir.path(), "llama-server");
  ASSERT_EQ(calls.size(), 1u);
  // The recorded call holds the arguments without the program name, so it compares directly with
  // engineArgs. The no-mmap flag passed as true above leaves no trace in them.
  EXPECT_EQ(calls[0], engineArgs("/m.gguf", {}, 9123, a));
  (*p)->Kill();  // harmless after the end
}

// A crash-looping engine's report keeps its last words, not the node's health polls that
// llama-server logs while it loads and shuts down.
TEST(StartEngine, OutputLeavesOutTheHealthPolls) {
  Scratch dir;
  std::string out = "llama_model_load: loading model\nllama_model_load: error loading model: tensor 'w' has wrong shape\n";
  // Sixty polls of 54 bytes make 3240 bytes. If they were kept, they would push both loading lines
  // out of a tail of 2048 bytes, the size used in the TailBuffer table.
  for (int i = 0; i < 60; ++i) out += "srv  log_server_r: request: GET /health 127.0.0.1 503\n";
  faketools::Install(dir.path(), "llama-server", {{.out = out, .exit = 1}});
  auto p = startEngine(dir.path().string(), "/m.gguf", false, {}, 9124, base_assignment());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(eventually([&] { return (*p)->Exited(); }));
  EXPECT_EQ((*p)->Output().value(),
            "llama_model_load: loading model\nllama_model_load: error loading model: tensor 'w' has wrong shape");
}

TEST(StartEngine, MissingProgramFails) {
  Scratch dir;
  // The directory is empty, so the error has to come from startEngine itself and not from a
  // process that starts and then exits.
  auto p = startEngine(dir.path().string(), "/m.gguf", false, {}, 9123, base_assignment());
  EXPECT_FALSE(p);
}

TEST(ExecProc, KillEndsTheWholeTree) {
  Scratch dir;
  faketools::Install(dir.path(), "llama-server", {{.delay_ms = 100000, .linger = true}});
  auto p = startEngine(dir.path().string(), "/m.gguf", false, {}, 9123, base_assignment());
  ASSERT_TRUE(p) << p.error().message();
  std::vector<pid_t> pids;
  // Waits until both pids are recorded; a kill sent earlier could end the test's tree before the
  // second process is known, and its death would go unchecked.
  ASSERT_TRUE(eventually([&] {
    pids = faketools::Pids(dir.path(), "llama-server");
    return pids.size() == 2;
  }));
  // Still running here, with a delay of 100 seconds ahead of it, so the exit seen below is the
  // work of Kill.
  EXPECT_FALSE((*p)->Exited());
  (*p)->Kill();
  EXPECT_TRUE(eventually([&] { return (*p)->Exited(); }));
  EXPECT_EQ((*p)->Status(), "signal: killed");
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !pidAlive(pid); })) << pid;
}

// A node killed by force takes its engine with it, so a restarted node can take the port.
TEST(ExecProc, EngineDiesWithItsNode) {
  Scratch dir;
  faketools::Install(dir.path(), "llama-server", {{.delay_ms = 100000}});
  // The node's part is played by a separate program, found beside the test binary, because the
  // test can't kill its own process and then look at the result.
  const fs::path holder = fs::read_symlink("/proc/self/exe").parent_path() / "engine_holder";
  ASSERT_EQ(::access(holder.c_str(), X_OK), 0) << holder << " is not built";
  platform::SpawnOptions o;
  o.argv = {holder.string(), dir.path().string()};
  // Keeps the holder's output so that the message below can show why no engine appeared.
  o.stdout_sink = platform::Sink::Tail();
  auto node = platform::Spawn(std::move(o));
  ASSERT_TRUE(node) << node.error().message();
  std::vector<pid_t> pids;
  ASSERT_TRUE(eventually([&] {
    pids = faketools::Pids(dir.path(), "llama-server");
    return pids.size() == 1;
  })) << node->Tail();
  // Without this check, an engine that had died by itself would pass for one that died with its
  // node.
  ASSERT_TRUE(pidAlive(pids[0]));
  node->Kill();  // SIGKILL to the node alone
  node->Wait();
  // The engine is the holder's child and not the test's, so its end is watched through /proc.
  EXPECT_TRUE(eventually([&] { return !pidAlive(pids[0]); })) << "the engine outlived its node";
}

TEST(Healthy, OnlyOkCounts) {
  // Atomic because the handler reads it on a server thread while the test thread sets it between
  // probes.
  std::atomic<int> status{503};
  net::Router r;
  r.Handle("GET", "/health", [&](const net::Request&, net::ResponseWriter& w) {
    w.WriteHeader(status.load());
    w.Write("{}");
  });
  net::Server srv(net::ServerOptions{}, r.AsService());
  // Port 0 lets the kernel pick a free port, and the returned address carries the port it picked.
  auto addr = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  const std::string base = "http://" + *addr;
  // 204 is in the list to show that success codes other than 200 don't count as healthy either.
  for (int code : {503, 500, 404, 204}) {
    status = code;
    EXPECT_FALSE(healthy({}, base)) << code;
  }
  status = 200;
  EXPECT_TRUE(healthy({}, base));
  llamaKind k;
  EXPECT_TRUE(k.healthy({}, base));
  EXPECT_FALSE(healthy({}, base + "/nothing-here")) << "a 404 below the address";
}

TEST(Healthy, NothingListeningIsUnhealthy) {
  // Bind and close a port so that nothing listens on it.
  net::Router r;
  // Declared outside the block so that the address outlives the server that had it.
  std::string addr;
  {
    net::Server srv(net::ServerOptions{}, r.AsService());
    addr = srv.ListenTCP("127.0.0.1:0").value();
  }
  EXPECT_FALSE(healthy({}, "http://" + addr));
}

}  // namespace
}  // namespace node
