// The whole system: `dravok controller` over mutual TLS, and a `dravok serve` node that
// enrols with it, registers, is placed the catalog's chat model and runs it on the fake
// llama.cpp build, serves a gateway's chat completion, delivers the signed receipt to the
// ledger and ends cleanly on SIGTERM; the same once more on the real llama.cpp build of
// DV_LLAMA_DIR (skipped when it is unset).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dravok/tests/run.h"
#include "dravok/tests/units.h"
#include "base/json.h"
#include "artifact/manifest.h"
#include "platform/process.h"
#include "platform/system.h"
#include "testing/ca/testca.h"
#include "testing/fakes/faketools.h"
#include "testing/gateway/fakegateway.h"
#include "testing/kit/real_llama.h"
#include "testing/kit/scratch.h"
#include "testing/ledger/fakeledger.h"

namespace {

namespace fs = std::filesystem;
using testkit::eventually;
using ::testing::HasSubstr;

constexpr char kBench[] =
    R"([{"backends":"CPU","n_prompt":512,"n_gen":0,"avg_ts":80},{"backends":"CPU","n_prompt":0,"n_gen":128,"avg_ts":12}])";

fs::path testsDir() {
  const char* d = std::getenv("DV_TESTS_DIR");
  return d ? fs::path(d) : fs::read_symlink("/proc/self/exe").parent_path();
}

fs::path dravokBin() {
  const char* d = std::getenv("DV_BIN_DIR");
  return fs::absolute(fs::path(d ? d : "bin") / "dravok");
}

// The llama.cpp build a node runs: a folder with llama-cli, llama-bench and llama-server,
// the reference model of its probe and the catalog's chat model.
struct Build {
  fs::path folder, ref_model, chat_model;
  bool model_bench = false;  // the node measures the placed model's speed
};

// What one chat completion through the system gave.
struct Served {
  std::string body;                          // the node's answer to the gateway
  std::optional<fakeledger::Record> record;  // its receipt as the ledger holds it
  std::string log;                           // the node's log, once it has ended
};

// Starts the controller and a node on b, lets the controller place the catalog's model, asks
// it one chat completion through the gateway kit, waits for the receipt and ends the node
// with SIGTERM.
void ServeOneChat(const runtest::Scratch& dir, const Build& b, Served& out) {
  fs::create_symlink(b.chat_model, dir / "chat.gguf");
  testca::TestCA ca;
  fakeledger::FakeLedger ledger(ca);
  const auto digest = artifact::HashFile(dir / "chat.gguf");
  ASSERT_TRUE(digest) << digest.error().message();
  std::ofstream(dir / "catalog.json") << R"([{"name":"chat-tiny","file":"chat.gguf","sha256":")" << digest->sha256
                                      << R"(","size":)" << digest->size << R"(,"cpu_ok":true,"replicas":1}])";
  const int ctl_port = platform::FreeLoopbackPort().value_or(0);
  runtest::ControllerProcess ctl({"-listen", "127.0.0.1:" + std::to_string(ctl_port), "-tls-dir",
                                  ca.Folder().string(), "-join-tokens", "node=jt-system-1,operator=op-system-2",
                                  "-ledger-url", ledger.URL() + "/", "-state", "state.json"},
                                 dir.path(), ctl_port);
  ASSERT_TRUE(ctl.ready()) << ctl.Err();
  const std::string ctl_url = "https://127.0.0.1:" + std::to_string(ctl_port);
  std::ofstream(dir / "ca.pem") << ca.AnchorPEM();
  std::ofstream(dir / "token") << "jt-system-1\n";

  const auto id = runtest::Dravok({"id", "-key", (dir / "node.key").string()}, dir.path());
  ASSERT_EQ(id.status, 0) << id.err;
  const std::string node_id = id.out.substr(0, id.out.size() - 1);

  const int port = testkit::freePortWith(1000);  // the engine listens at port + 1000
  auto proc = platform::Spawn({
      .argv = {dravokBin().string(), "serve", "-engine", "cpu=" + b.folder.string(), "-ref-model",
               b.ref_model.string(), "-controller", ctl_url, "-ca", (dir / "ca.pem").string(), "-join-token",
               "@" + (dir / "token").string(), "-key", (dir / "node.key").string(), "-port", std::to_string(port),
               "-name", "system-node", std::string("-model-bench=") + (b.model_bench ? "true" : "false"),
               "-model-dir", dir.path().string()},
      .dir = dir.path(),
      .stdout_sink = platform::Sink::File(dir / "node.out"),
      .stderr_sink = platform::Sink::File(dir / "node.log"),
      .die_with_parent = true,
  });
  ASSERT_TRUE(proc) << proc.error().message();

  // The controller places the catalog's model on the node by itself.
  fakegw::Gateway gw(ca, ctl_url);
  std::optional<fakegw::RouteEntry> entry;
  ASSERT_TRUE(eventually([&] {
    auto e = gw.Pick("chat-tiny");
    if (e) entry = *e;
    return e.has_value();
  })) << runtest::Read(dir / "node.log") << ctl.Err();
  EXPECT_EQ(entry->node_id, node_id);
  EXPECT_EQ(entry->url, "https://127.0.0.1:" + std::to_string(port));

  auto resp = gw.CallNode(
      *entry, {.path = "/v1/chat/completions",
               .body = R"({"model":"chat-tiny","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})",
               .request_id = "sys-req-1"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  out.body = resp->body;

  ASSERT_TRUE(eventually([&] {
    for (const auto& r : ledger.Records())
      if (r.request_id == "sys-req-1") out.record = r;
    return out.record.has_value();
  })) << runtest::Read(dir / "node.log");
  EXPECT_EQ(out.record->node_id, node_id);
  if (b.model_bench) {
    EXPECT_TRUE(eventually([&] { return runtest::Read(dir / "node.log").find("model benchmark") != std::string::npos; }))
        << runtest::Read(dir / "node.log");
  }

  proc->Signal(SIGTERM);
  auto st = proc->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(st) << "the node did not end";
  out.log = runtest::Read(dir / "node.log");
  EXPECT_EQ(st->code, 0) << out.log;
  EXPECT_THAT(out.log, HasSubstr("INFO node stopping on a signal signal=SIGTERM\n"));
}

// The node unit of docs/operator.md.
runtest::Unit GuideNodeUnit() {
  const char* src = std::getenv("DV_SOURCE_DIR");
  const std::string guide = runtest::Read(fs::path(src ? src : ".") / "docs" / "operator.md");
  for (auto& u : runtest::GuideUnits(guide))
    if (u.name == "dravok-node.service") return u;
  ADD_FAILURE() << "docs/operator.md has no dravok-node.service unit";
  return {};
}

// A controller (mutual TLS, the test CA as one tier) and a node on the fake llama.cpp build
// serving the catalog's chat model, found by the gateway kit. The node's command line is
// kept, so that the test can start it again as its unit would.
class LiveNode {
 public:
  LiveNode(const runtest::Scratch& dir, const std::string& fake_script) : dir_(dir), ledger_(ca_) {
    const fs::path engine = dir / "cpu";
    faketools::Install(engine, "llama-cli", {{.err = "Available devices:\n"}});
    faketools::Install(engine, "llama-bench", {{.out = kBench}});
    fs::create_symlink(testsDir() / "fake_llama_server", engine / "llama-server");
    std::ofstream(engine / "llama-server.fake.json") << fake_script;
    std::ofstream(dir / "ref.gguf") << "GGUF ref";
    std::ofstream(dir / "chat.gguf") << "GGUF chat";
    const auto digest = artifact::HashFile(dir / "chat.gguf");
    std::ofstream(dir / "catalog.json") << R"([{"name":"chat-tiny","file":"chat.gguf","sha256":")" << digest->sha256
                                        << R"(","size":)" << digest->size << R"(,"cpu_ok":true,"replicas":1}])";
    const int ctl_port = platform::FreeLoopbackPort().value_or(0);
    ctl_url_ = "https://127.0.0.1:" + std::to_string(ctl_port);
    ctl_ = std::make_unique<runtest::ControllerProcess>(
        std::vector<std::string>{"-listen", "127.0.0.1:" + std::to_string(ctl_port), "-tls-dir", ca_.Folder().string(),
                                 "-join-tokens", "node=jt-live-1,operator=op-live-2", "-ledger-url", ledger_.URL() + "/",
                                 "-state", "state.json"},
        dir.path(), ctl_port);
    std::ofstream(dir / "ca.pem") << ca_.AnchorPEM();
    std::ofstream(dir / "token") << "jt-live-1\n";
    const auto id = runtest::Dravok({"id", "-key", (dir / "node.key").string()}, dir.path());
    node_id_ = id.out.substr(0, id.out.empty() ? 0 : id.out.size() - 1);
    port_ = testkit::freePortWith(1000);
    argv_ = {dravokBin().string(), "serve", "-engine", "cpu=" + engine.string(), "-ref-model",
             (dir / "ref.gguf").string(), "-controller", ctl_url_, "-ca", (dir / "ca.pem").string(), "-join-token",
             "@" + (dir / "token").string(), "-key", (dir / "node.key").string(), "-port", std::to_string(port_),
             "-name", "unit-node", "-model-bench=false", "-model-dir", dir.path().string()};
  }
  bool ready() const { return ctl_->ready() && !node_id_.empty(); }
  std::string ControllerLog() const { return ctl_->Err(); }

  // Starts the node; its log goes to <log>.
  std::optional<platform::Process> Start(const std::string& log) {
    auto proc = platform::Spawn({.argv = argv_,
                                 .dir = dir_.path(),
                                 .stdout_sink = platform::Sink::File(dir_ / (log + ".out")),
                                 .stderr_sink = platform::Sink::File(dir_ / log),
                                 .die_with_parent = true});
    if (!proc) return std::nullopt;
    return std::move(*proc);
  }
  // The routing entry of the chat model, once the node serves it.
  std::optional<fakegw::RouteEntry> Route(fakegw::Gateway& gw) {
    std::optional<fakegw::RouteEntry> entry;
    eventually([&] {
      auto e = gw.Pick("chat-tiny");
      if (e) entry = *e;
      return e.has_value();
    });
    return entry;
  }
  testca::TestCA& ca() { return ca_; }
  fakeledger::FakeLedger& ledger() { return ledger_; }
  const std::string& url() const { return ctl_url_; }
  const std::string& node_id() const { return node_id_; }

 private:
  const runtest::Scratch& dir_;
  testca::TestCA ca_;
  fakeledger::FakeLedger ledger_;
  std::unique_ptr<runtest::ControllerProcess> ctl_;
  std::string ctl_url_, node_id_;
  int port_ = 0;
  std::vector<std::string> argv_;
};

std::string LastLine(const std::string& log) {
  std::string text = log;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Stopping the node as its unit does (the unit's KillSignal) lets a live stream finish: the
// stream is held by the engine well past the 2 s a hard stop allows, then completes, its
// receipt reaches the ledger, and the node ends with status 0.
TEST(NodeUnit, AStopByTheUnitLetsALiveStreamFinish) {
  const runtest::Unit unit = GuideNodeUnit();
  const std::string kill = unit.Get("Service", "KillSignal").empty() ? "SIGTERM" : unit.Get("Service", "KillSignal");
  const int sig = kill == "SIGINT" ? SIGINT : kill == "SIGTERM" ? SIGTERM : kill == "SIGQUIT" ? SIGQUIT : 0;
  ASSERT_NE(sig, 0) << "KillSignal=" << kill;
  runtest::Scratch dir;
  LiveNode live(dir, R"({"content": "part", "repeat": 3, "hold": ")" + (dir / "go").string() + R"(", "holding": ")" +
                         (dir / "held").string() + R"("})");
  ASSERT_TRUE(live.ready()) << live.ControllerLog();
  auto node = live.Start("node.log");
  ASSERT_TRUE(node);
  fakegw::Gateway gw(live.ca(), live.url());
  auto entry = live.Route(gw);
  ASSERT_TRUE(entry) << runtest::Read(dir / "node.log");

  std::optional<base::Result<net::ClientResponse>> streamed;
  std::thread call([&] {
    streamed = gw.CallNode(*entry, {.path = "/v1/chat/completions",
                                    .body = R"({"model":"chat-tiny","stream":true,"messages":[{"role":"user","content":"hi"}]})",
                                    .request_id = "unit-stream-1"});
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "held"); })) << runtest::Read(dir / "node.log");
  node->Signal(sig);
  // Longer than a hard stop's 2 s: a node that cut its streams has done so by now.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::ofstream(dir / "go") << "go\n";
  call.join();
  ASSERT_TRUE(streamed && *streamed) << (streamed ? streamed->error().message() : "no answer");
  EXPECT_EQ((*streamed)->status, 200);
  EXPECT_THAT((*streamed)->body, HasSubstr("data: [DONE]")) << (*streamed)->body;
  auto st = node->Wait(std::chrono::seconds(90));
  ASSERT_TRUE(st) << "the node did not end";
  EXPECT_EQ(st->code, 0) << runtest::Read(dir / "node.log");
  // The delivered reply's receipt is owed: at the ledger, or (when the stop came before its
  // delivery) kept in the node's spool for the next start.
  bool delivered = false;
  for (const auto& r : live.ledger().Records()) delivered = delivered || r.request_id == "unit-stream-1";
  const std::string spool = runtest::Read(dir / "node.attestations.spool");
  EXPECT_TRUE(delivered || spool.find("unit-stream-1") != std::string::npos)
      << runtest::Read(dir / "node.log");
  EXPECT_THAT(runtest::Read(dir / "node.log"), HasSubstr("INFO node stopping on a signal signal=" + kill + "\n"));
}

// A revoked node ends with status 1 and its last line says it was revoked, and so does
// every start after that (what its unit's restarts run): each fails at once, so the
// unit's start limit ends them.
TEST(NodeUnit, ARevokedNodeSaysSoAndFailsAtOnceOnEveryStart) {
  runtest::Scratch dir;
  LiveNode live(dir, R"({"content": "hello"})");
  ASSERT_TRUE(live.ready()) << live.ControllerLog();
  auto node = live.Start("node.log");
  ASSERT_TRUE(node);
  fakegw::Gateway gw(live.ca(), live.url());
  ASSERT_TRUE(live.Route(gw)) << runtest::Read(dir / "node.log");

  auto revoked = runtest::Dravok({"revoke", "-controller", live.url(), "-ca", (dir / "ca.pem").string(), "-key",
                                  (dir / "operator.key").string(), "-join-token", "op-live-2", "-id", live.node_id(),
                                  "-reason", "test"},
                                 dir.path());
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  auto st = node->Wait(std::chrono::seconds(90));
  ASSERT_TRUE(st) << "the revoked node kept running\n" << runtest::Read(dir / "node.log");
  EXPECT_EQ(st->code, 1);
  EXPECT_THAT(LastLine(runtest::Read(dir / "node.log")), HasSubstr("revoked")) << runtest::Read(dir / "node.log");

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const std::string log = "node-again-" + std::to_string(start) + ".log";
    auto again = live.Start(log);
    ASSERT_TRUE(again);
    auto ended = again->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "a start of the revoked node kept running\n" << runtest::Read(dir / log);
    EXPECT_EQ(ended->code, 1);
    EXPECT_THAT(LastLine(runtest::Read(dir / log)), HasSubstr("revoked")) << runtest::Read(dir / log);
  }
}

TEST(NodeSystem, ServesAChatModelWithReceiptsAndStopsOnSIGTERM) {
  runtest::Scratch dir;
  const fs::path engine = dir / "cpu";
  faketools::Install(engine, "llama-cli", {{.err = "Available devices:\n"}});
  faketools::Install(engine, "llama-bench", {{.out = kBench}});
  fs::create_symlink(testsDir() / "fake_llama_server", engine / "llama-server");
  std::ofstream(engine / "llama-server.fake.json") << R"({"content": "hello from the node"})";
  std::ofstream(dir / "ref.gguf") << "GGUF ref";
  std::ofstream(dir / "tiny.gguf") << "GGUF chat";
  Served s;
  ServeOneChat(dir, {.folder = engine, .ref_model = dir / "ref.gguf", .chat_model = dir / "tiny.gguf"}, s);
  EXPECT_THAT(s.body, HasSubstr("hello from the node"));
}

// The same with the real llama.cpp build and its tiny model: real tokens, the receipt counts
// what the engine reported in usage, and the node's own speed measurement finds a decode rate.
TEST(RealLlamaNodeSystem, ServesTheTinyModelWithEngineCountsInTheReceipt) {
  auto llama = testkit::FindRealLlama("llama-server");
  if (!llama) GTEST_SKIP() << "DV_LLAMA_DIR is not set: the node does not serve the real llama-server";
  runtest::Scratch dir;
  Served s;
  ServeOneChat(dir, {.folder = llama->bin, .ref_model = llama->model, .chat_model = llama->model, .model_bench = true},
               s);
  if (HasFatalFailure()) return;
  auto j = base::json::Parse(s.body);
  ASSERT_TRUE(j) << s.body;
  const base::json::Value* usage = j->Find("usage");
  ASSERT_TRUE(usage && usage->Find("prompt_tokens") && usage->Find("completion_tokens")) << s.body;
  EXPECT_EQ(std::to_string(s.record->input_tokens), usage->Find("prompt_tokens")->number()) << s.body;
  EXPECT_EQ(std::to_string(s.record->output_tokens), usage->Find("completion_tokens")->number()) << s.body;
  EXPECT_GT(s.record->output_tokens, 0);
  const auto* choices = j->Find("choices");
  ASSERT_NE(choices, nullptr) << s.body;
  EXPECT_FALSE(choices->items()[0].Find("message")->Find("content")->str().empty()) << s.body;
  // The speed measurement's log line: a decode rate above zero.
  const size_t at = s.log.find("decode_tok_s");
  ASSERT_NE(at, std::string::npos) << s.log;
  const size_t num = s.log.find_first_of("0123456789", at + 12);
  ASSERT_NE(num, std::string::npos) << s.log;
  EXPECT_GT(std::strtod(s.log.c_str() + num, nullptr), 0) << s.log.substr(at, 80);
}

}  // namespace
