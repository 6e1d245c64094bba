// The whole system: `dravok controller` over mutual TLS, and a `dravok serve` node that
// enrols with it, registers, is placed the catalog's chat model and runs it on the fake
// llama.cpp build, serves a gateway's chat completion, delivers the signed receipt to the
// ledger and ends cleanly on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dravok/tests/run.h"
#include "artifact/manifest.h"
#include "platform/process.h"
#include "platform/system.h"
#include "testing/ca/testca.h"
#include "testing/fakes/faketools.h"
#include "testing/gateway/fakegateway.h"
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

TEST(NodeSystem, ServesAChatModelWithReceiptsAndStopsOnSIGTERM) {
  runtest::Scratch dir;
  const fs::path engine = dir / "cpu";
  faketools::Install(engine, "llama-cli", {{.err = "Available devices:\n"}});
  faketools::Install(engine, "llama-bench", {{.out = kBench}});
  fs::create_symlink(testsDir() / "fake_llama_server", engine / "llama-server");
  std::ofstream(engine / "llama-server.fake.json") << R"({"content": "hello from the node"})";
  std::ofstream(dir / "ref.gguf") << "GGUF ref";
  std::ofstream(dir / "chat.gguf") << "GGUF chat";

  // The controller's CA is the test CA, so the fake ledger and gateway hold its certificates.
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
      .argv = {dravokBin().string(), "serve", "-engine", "cpu=" + engine.string(), "-ref-model",
               (dir / "ref.gguf").string(), "-controller", ctl_url, "-ca", (dir / "ca.pem").string(),
               "-join-token", "@" + (dir / "token").string(), "-key", (dir / "node.key").string(), "-port",
               std::to_string(port), "-name", "system-node", "-model-bench=false", "-model-dir", dir.path().string()},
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

  auto resp = gw.CallNode(*entry, {.path = "/v1/chat/completions",
                                   .body = R"({"model":"chat-tiny","messages":[{"role":"user","content":"hi"}]})",
                                   .request_id = "sys-req-1"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_THAT(resp->body, HasSubstr("hello from the node"));

  ASSERT_TRUE(eventually([&] {
    for (const auto& r : ledger.Records())
      if (r.request_id == "sys-req-1") return true;
    return false;
  })) << runtest::Read(dir / "node.log");
  for (const auto& r : ledger.Records()) {
    if (r.request_id == "sys-req-1") {
      EXPECT_EQ(r.node_id, node_id);
    }
  }

  proc->Signal(SIGTERM);
  auto st = proc->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(st) << "the node did not end";
  EXPECT_EQ(st->code, 0) << runtest::Read(dir / "node.log");
}

}  // namespace
