// The llama.cpp kind against the fake llama-server of testing/fakes: what the program
// receives, its health answers, its end, and the supervisor around it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/time.h"
#include "testing/kit/scratch.h"
#include "dravok/node/engine/engine.h"
#include "dravok/node/engine/supervisor.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "testing/kit/real_llama.h"

namespace node {
namespace {

using testkit::eventually;
using testkit::freePort;
using testkit::Scratch;

namespace fs = std::filesystem;
using nlohmann::json;

// Links the fake llama-server into dir with its script; the record path is added.
fs::path installFake(const fs::path& dir, json script) {
  // The fake is looked up beside the running test binary, so the test doesn't depend on the
  // working directory.
  const fs::path fake = fs::read_symlink("/proc/self/exe").parent_path() / "fake_llama_server";
  // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(::access(fake.c_str(), X_OK), 0) << fake << " is not built";
  // The link carries the name startEngine runs, and the script lies next to it under that name.
  // Creating a link that is already there throws, so a directory takes one install.
  fs::create_symlink(fake, dir / "llama-server");
  script["record"] = (dir / "record.json").string();
  std::ofstream(dir / "llama-server.fake.json") << script.dump();
  return dir / "record.json";
}

// Polls because the fake writes the record at its own pace after the start. If the wait runs out,
// the result is null when the file never opened, or a discarded value when it never parsed.
json readRecord(const fs::path& p) {
  json j;
  eventually([&] {
    std::ifstream in(p);
    if (!in) return false;
    // The last argument turns exceptions off, so a half-written file gives a discarded value and
    // another try instead of ending the test.
    j = json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    return !j.is_discarded();
  });
  return j;
}

// Two slots of 2048 make "-c 4096". The two slots come back as total_slots in the /props check
// further down.
wire::Assignment assignment() {
  wire::Assignment a;
  a.Model = "tiny";
  a.Ctx = 2048;
  a.Parallel = 2;
  return a;
}

TEST(FakeLlama, ReceivesArgumentsAndVariables) {
  // The node's own environment goes along, but the engine's settings win over it. OpenMP's
  // workers wait passively unless the operator chose a policy.
  ::setenv("LLAMA_ARG_UI", "1", 1);
  ::setenv("DV_ENGINE_TEST_MARK", "kept", 1);
  struct Case {
    bool no_mmap;
    const char* omp_policy;  // in the node's environment; nullptr: unset
    json want_env;
  };
  // LLAMA_ARG_UI is 1 in the test's own environment, so the 0 expected here shows that the
  // engine's value replaced the inherited one.
  const json base_env = {{"LLAMA_ARG_UI", "0"},          {"LLAMA_ARG_WEBUI", "0"},
                         {"LLAMA_ARG_ENDPOINT_SLOTS", "0"}, {"LLAMA_ARG_NO_WEBUI", "1"},
                         {"OMP_WAIT_POLICY", "PASSIVE"}};
  // Turning mmap off travels as these two variables and not as an argument, which is why the
  // argument check below is the same for all three cases.
  json mmap_env = base_env;
  mmap_env["LLAMA_ARG_NO_MMAP"] = "1";
  mmap_env["LLAMA_ARG_LOAD_MODE"] = "none";
  json active_env = base_env;
  active_env["OMP_WAIT_POLICY"] = "ACTIVE";
  for (const Case& c :
       std::vector<Case>{{false, nullptr, base_env}, {true, nullptr, mmap_env}, {false, "ACTIVE", active_env}}) {
    // Set or cleared before each start, since the child takes its environment at that moment and
    // the value of the previous case would otherwise still be there.
    if (c.omp_policy) ::setenv("OMP_WAIT_POLICY", c.omp_policy, 1);
    else ::unsetenv("OMP_WAIT_POLICY");
    // A fresh directory for each case leaves room for a new link and keeps readRecord from picking
    // up the record of the case before.
    Scratch dir;
    auto rec = installFake(dir.path(), json::object());
    const int port = freePort();
    const std::vector<std::string> rpc = {"127.0.0.1:6001"};
    auto p = startEngine(dir.path().string(), "/m/tiny.gguf", c.no_mmap, rpc, port, assignment());
    ASSERT_TRUE(p) << p.error().message();
    json r = readRecord(rec);
    EXPECT_EQ(r["args"].get<std::vector<std::string>>(), engineArgs("/m/tiny.gguf", rpc, port, assignment()));
    EXPECT_EQ(r["env"], c.want_env) << "no_mmap " << c.no_mmap;
    (*p)->Kill();
  }
  ::unsetenv("LLAMA_ARG_UI");
  ::unsetenv("DV_ENGINE_TEST_MARK");
  ::unsetenv("OMP_WAIT_POLICY");
}

TEST(FakeLlama, LoadingIsUnhealthyUntilOk) {
  Scratch dir;
  // The fake answers its health calls from this list in turn: two refusals while it "loads", then
  // 200. The test probes again after the first 200 and expects 200 to hold.
  installFake(dir.path(), {{"health", {503, 503, 200}}});
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto p = startEngine(dir.path().string(), "/m/tiny.gguf", false, {}, port, assignment());
  ASSERT_TRUE(p) << p.error().message();
  llamaKind kind;
  // Until it listens, and while it loads, it is unhealthy; then it is healthy.
  int unhealthy = 0;
  ASSERT_TRUE(eventually([&] {
    if (kind.healthy({}, base)) return true;
    ++unhealthy;
    return false;
  })) << (*p)->Output().value_or("");
  // The two 503 answers are certain to be counted. Probes made before the port opens fail too and
  // may raise the number, so the check is a lower bound.
  EXPECT_GE(unhealthy, 2);
  EXPECT_TRUE(healthy({}, base));
  EXPECT_FALSE((*p)->Exited());
  (*p)->Kill();
  EXPECT_TRUE(eventually([&] { return (*p)->Exited(); }));
  // Must follow the exit, because until then the old process may still hold the port and answer.
  EXPECT_FALSE(healthy({}, base)) << "the port is free again";
}

TEST(FakeLlama, SupervisorRestartsAnEngineThatExits) {
  Scratch dir;
  // The fake ends at its second health call, so the number of probes that reach it matters in this
  // test. Probes refused before it listens don't reach it and don't count.
  installFake(dir.path(), {{"exit_after", 2}, {"exit_code", 3}, {"stderr", "loading tiny\n"}});
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The supervisor takes its time from this clock, so the test decides when a second has passed
  // and doesn't have to sleep.
  base::FakeClock clock;
  llamaKind kind;
  // Both starts use this one launch, hence the same directory and port. The second start works
  // only if the first engine has let go of the port.
  launch l{.dir = dir.path().string(), .a = assignment(), .file = "/m/tiny.gguf", .port = port};
  int starts = 0;
  supervisor sup(
      [&] {
        ++starts;
        return kind.start(l);
      },
      clock);
  // The first Step starts the engine.
  ASSERT_EQ(sup.Step(false), 0);
  // eventually stops at the first success, so exactly one health call has been answered here and
  // the next one ends the engine.
  ASSERT_TRUE(eventually([&] { return kind.healthy({}, base); }));  // the first answer
  EXPECT_EQ(sup.Step(true), 0);
  EXPECT_FALSE(kind.healthy({}, base));  // the second call ends it
  int got = 0;
  // The process needs a moment to end after its last call, so Step is repeated until it reports
  // the exit with a value other than 0.
  ASSERT_TRUE(eventually([&] {
    got = sup.Step(false);
    return got != 0;
  }));
  EXPECT_EQ(got, 1);
  // The output of the ended engine has to be still at hand in the supervisor after the process is
  // gone.
  EXPECT_NE(sup.LastOutput.find("exiting on cue"), std::string::npos) << sup.LastOutput;
  EXPECT_FALSE(sup.Alive());
  // Time is moved on before the Step that must bring the second start, as the count of starts then
  // confirms.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(sup.Step(false), 0);
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(eventually([&] { return kind.healthy({}, base); })) << "the restarted engine took the port again";
  // Ends the second engine, which would otherwise still be running when its directory goes out of
  // scope.
  sup.Stop();
}

TEST(FakeLlama, AHungEngineIsUnhealthy) {
  Scratch dir;
  // The first health call is answered and the second gets no answer. The wait below ends at the
  // first success, so the single probe after it is the one that hangs.
  installFake(dir.path(), {{"stall_after", 2}});
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto p = startEngine(dir.path().string(), "/m/tiny.gguf", false, {}, port, assignment());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(eventually([&] { return healthy({}, base); }));
  EXPECT_FALSE(healthy({}, base)) << "an engine that stops answering is judged by the probe's limit";
  // The process is still running, so watching for an exit would miss this state; the health probe
  // is what shows it.
  EXPECT_FALSE((*p)->Exited());
  (*p)->Kill();
}

TEST(FakeLlama, AnswersTheRoutesTheNodeUses) {
  Scratch dir;
  installFake(dir.path(), {{"content", "two words"}});
  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto p = startEngine(dir.path().string(), "/m/tiny.gguf", false, {}, port, assignment());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(eventually([&] { return healthy({}, base); }));
  net::Client c;
  auto post = [&](const std::string& path, const json& body) {
    net::ClientRequest req{.method = "POST", .url = base + path, .body = body.dump()};
    req.headers.Set("Content-Type", "application/json");
    return c.Do(req).value();
  };
  // In nlohmann's brace form an object is a list of pairs, so the extra braces around role and
  // content make messages an array that holds one object.
  auto chat = post("/v1/chat/completions", {{"messages", {{{"role", "user"}, {"content", "say hi"}}}}});
  ASSERT_EQ(chat.status, 200);
  json cj = json::parse(chat.body);
  EXPECT_EQ(cj["choices"][0]["message"]["content"], "two words");
  // The expected counts equal the numbers of words: "say hi" gives 2, the scripted "two words"
  // gives 2, and "a b c" gives 3 further down.
  EXPECT_EQ(cj["usage"]["prompt_tokens"], 2);
  EXPECT_EQ(cj["usage"]["completion_tokens"], 2);

  auto stream = post("/v1/chat/completions", {{"stream", true}, {"messages", {{{"role", "user"}, {"content", "x"}}}}});
  ASSERT_EQ(stream.status, 200);
  EXPECT_EQ(stream.headers.Get("Content-Type"), "text/event-stream");
  // A streamed reply has to carry the token usage as well as the closing [DONE] event.
  EXPECT_NE(stream.body.find("\"usage\""), std::string::npos) << stream.body;
  EXPECT_NE(stream.body.rfind("data: [DONE]\n\n"), std::string::npos) << stream.body;

  auto comp = post("/completion", {{"prompt", "a b c"}});
  EXPECT_EQ(json::parse(comp.body)["tokens_evaluated"], 3);
  // Two inputs must give two entries in data.
  auto emb = post("/v1/embeddings", {{"input", {"a", "b"}}});
  EXPECT_EQ(json::parse(emb.body)["data"].size(), 2u);
  auto props = c.Do({.url = base + "/props"}).value();
  EXPECT_EQ(json::parse(props.body)["total_slots"], 2);
  auto metrics = c.Do({.url = base + "/metrics"}).value();
  EXPECT_NE(metrics.body.find("llamacpp:"), std::string::npos);
  (*p)->Kill();
}

TEST(RealLlama, StartsAndBecomesHealthy) {
  auto llama = testkit::FindRealLlama("llama-server");
  // Without a configured llama-server the test is skipped. Once one is configured, a missing
  // program or model below is a failure.
  if (!llama) GTEST_SKIP() << "DV_LLAMA_DIR is not set: the real llama-server is not started";
  const fs::path bin = llama->bin, model = llama->model;
  ASSERT_TRUE(fs::exists(bin / "llama-server")) << bin;
  ASSERT_TRUE(fs::exists(model)) << model;
  const int port = freePort();
  wire::Assignment a;
  a.Model = "tiny";
  a.Ctx = 256;
  a.Parallel = 1;
  auto p = startEngine(bin.string(), model.string(), false, {}, port, a);
  ASSERT_TRUE(p) << p.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  bool up = false;
  // Allows 600 pauses of 100 ms, so at least a minute for a real model to load, but stops at once
  // when the engine exits. The output is then shown as the reason.
  for (int i = 0; i < 600 && !up && !(*p)->Exited(); ++i) {
    up = healthy({}, base);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(up) << (*p)->Output().value_or("");
  (*p)->Kill();
  EXPECT_TRUE(eventually([&] { return (*p)->Exited(); }));
}

// The real llama-server on files that are no model: what the crash report keeps says why
// (it comes a few lines before the engine's closing words), and how the engine ended.
TEST(RealLlama, AFailedLoadKeepsItsCause) {
  auto llama = testkit::FindRealLlama("llama-server");
  if (!llama) GTEST_SKIP() << "DV_LLAMA_DIR is not set: the real llama-server is not started";
  Scratch dir;
  // Each cause is a fragment of the engine's own error text, searched for in the kept output, so
  // the lines around it may vary.
  struct Case {
    std::string name, content, cause;
  } cases[] = {
      // "GGUF" then a version far past any the engine reads.
      {"unknown version", std::string("GGUF\xce\xfa\x4a\xdb") + std::string(64, '\0'), "only supports up to version 3"},
      {"not a GGUF file", std::string(256, 'x'), "invalid magic characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "bad.gguf";
    {
      // Opening the file truncates it, so the second case replaces the first. The inner block
      // closes it, which puts all bytes in place before the engine reads them.
      std::ofstream out(file, std::ios::binary);
      out << c.content;
    }
    wire::Assignment a;
    a.Model = "bad";
    auto p = startEngine(llama->bin.string(), file.string(), false, {}, freePort(), a);
    // The start succeeds even with a bad file: the program does run, and the failure shows later
    // as its exit.
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(eventually([&] { return (*p)->Exited(); }));
    const std::string out = (*p)->Output().value_or("");
    EXPECT_NE(out.find(c.cause), std::string::npos) << out;
    EXPECT_NE(out.find("exiting due to model loading error"), std::string::npos) << out;
    // The cause has to survive within the size limit of the tail, not because everything was kept.
    EXPECT_LE(out.size(), kEngineTailBytes);
    EXPECT_EQ((*p)->Status(), "exit status 1");
  }
}

}  // namespace
}  // namespace node
