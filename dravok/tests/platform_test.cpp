// The whole platform as an operator sets it up, following docs/operator.md: every shell
// block of the guide marked as a walk step runs here as written, in one folder, with the
// built programs (dravok in every role); only the outside peers are stand-ins (the
// gateway and the ledger, enrolled with tokens as the guide says). The node serves a
// sealed model on the fake llama.cpp build, or on the real one with DV_LLAMA_DIR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "dravok/tests/run.h"
#include "pki/enroll.h"
#include "pki/identity.h"
#include "pki/renew.h"
#include "pki/x509gen.h"
#include "platform/process.h"
#include "platform/system.h"
#include "testing/fakes/faketools.h"
#include "testing/gateway/fakegateway.h"
#include "testing/kit/real_llama.h"
#include "testing/kit/scratch.h"
#include "testing/ledger/fakeledger.h"

namespace {

namespace fs = std::filesystem;
using runtest::Read;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr char kBench[] =
    R"([{"backends":"CPU","n_prompt":512,"n_gen":0,"avg_ts":80},{"backends":"CPU","n_prompt":0,"n_gen":128,"avg_ts":12}])";

fs::path SourceDir() {
  const char* d = std::getenv("DV_SOURCE_DIR");
  return d ? fs::path(d) : fs::path(".");
}
fs::path TestsDir() {
  const char* d = std::getenv("DV_TESTS_DIR");
  return d ? fs::path(d) : fs::read_symlink("/proc/self/exe").parent_path();
}
fs::path BinDir() {
  const char* d = std::getenv("DV_BIN_DIR");
  return fs::absolute(d ? fs::path(d) : fs::path("bin"));
}

// The guide's walk steps: the ```sh block after each "<!-- walk: NAME -->" line.
std::map<std::string, std::string> WalkSteps(const std::string& guide) {
  std::map<std::string, std::string> out;
  const std::string mark = "<!-- walk: ";
  for (size_t at = guide.find(mark); at != std::string::npos; at = guide.find(mark, at + 1)) {
    const size_t name_end = guide.find(" -->", at);
    const std::string name = guide.substr(at + mark.size(), name_end - at - mark.size());
    const size_t open = guide.find("```sh\n", name_end);
    const size_t close = guide.find("\n```", open + 6);
    if (open == std::string::npos || close == std::string::npos) continue;
    out[name] = guide.substr(open + 6, close - open - 6);
  }
  return out;
}

// Waits up to `seconds` for cond; the bound only keeps a broken run from hanging.
template <class F>
bool WaitFor(F cond, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// One shell session over the guide's steps: the variables a step sets reach the later
// ones through a file the session keeps in its folder.
class Walk {
 public:
  Walk(const fs::path& dir, std::map<std::string, std::string> steps, const std::vector<std::string>& preset)
      : dir_(dir), steps_(std::move(steps)) {
    std::ofstream env(dir_ / ".walk-env");
    env << "export PATH='" << BinDir().string() << "':\"$PATH\"\n";
    for (const auto& kv : preset) {
      const size_t eq = kv.find('=');
      env << "export " << kv.substr(0, eq) << "='" << kv.substr(eq + 1) << "'\n";
    }
  }

  bool Has(const std::string& name) const { return steps_.contains(name); }

  // Runs the step to its end.
  runtest::Run Step(const std::string& name) {
    const std::string script = "set -euo pipefail\nset -a\n. ./.walk-env\n" + steps_.at(name) +
                               "\nexport -p > .walk-env\n";
    return runtest::Program({"bash", "-c", script}, dir_);
  }

  // Starts a step that runs for good (one command); its output goes to <log>.
  std::optional<platform::Process> Start(const std::string& name, const std::string& log) {
    const std::string script = "set -euo pipefail\nset -a\n. ./.walk-env\nexec " + steps_.at(name) + "\n";
    auto proc = platform::Spawn({.argv = {"bash", "-c", script},
                                 .dir = dir_,
                                 .stdout_sink = platform::Sink::File(dir_ / (log + ".out")),
                                 .stderr_sink = platform::Sink::File(dir_ / (log + ".log")),
                                 .die_with_parent = true});
    if (!proc) return std::nullopt;
    return std::move(*proc);
  }

 private:
  fs::path dir_;
  std::map<std::string, std::string> steps_;
};

// An outside peer's identity: enrolled with the operator's token for its role, trusting
// root.pem, and kept current as the peer itself would.
struct Peer {
  std::shared_ptr<pki::Identity> id;
  std::jthread keeper;
};

std::unique_ptr<Peer> EnrollPeer(const std::string& url, const std::string& root_pem, const std::string& role,
                                 const std::string& token) {
  auto key = pki::GenerateKey();
  if (!key) return nullptr;
  auto id = pki::Enroll({}, url, root_pem, role, *key, base::TrimSpace(token));
  if (!id) {
    ADD_FAILURE() << role << " enrolment: " << id.error().message();
    return nullptr;
  }
  auto p = std::make_unique<Peer>();
  p->id = *id;
  p->keeper = std::jthread([idp = p->id, url, root_pem](std::stop_token st) {
    pki::Maintain(*idp, st, url, root_pem, std::chrono::seconds(0), "");
  });
  return p;
}

// A JSON number, or NaN when absent.
double Num(const base::json::Value* v) { return v ? std::strtod(std::string(v->number()).c_str(), nullptr) : NAN; }
// A number member of a JSON text, or NaN.
double Number(const std::string& json, const std::string& member) {
  auto v = base::json::Parse(json);
  return v ? Num(v->Find(member)) : NAN;
}

struct Engine {
  fs::path dir, model;
};

void RunPlatform(const runtest::Scratch& dir, const Engine& engine) {
  const std::string guide = Read(SourceDir() / "docs" / "operator.md");
  ASSERT_FALSE(guide.empty()) << "docs/operator.md not found under " << SourceDir();
  const int ctl_port = platform::FreeLoopbackPort().value_or(0);
  const int ledger_port = platform::FreeLoopbackPort().value_or(0);
  const int node_port = testkit::freePortWith(1000);  // the engine listens at port + 1000
  const std::string ctl_url = "https://127.0.0.1:" + std::to_string(ctl_port);
  Walk walk(dir.path(), WalkSteps(guide),
            {"LLAMA_DIR=" + engine.dir.string(), "MODEL=" + engine.model.string(),
             "LISTEN=127.0.0.1:" + std::to_string(ctl_port), "LEDGER=https://127.0.0.1:" + std::to_string(ledger_port),
             "NODE_PORT=" + std::to_string(node_port), "CERT_TTL=30s", "EARN_HOLD=1ms", "PAYOUT_COOLDOWN=1ms"});
  for (const char* s : {"settings", "ceremonies", "seal", "controller-files", "controller", "operator", "peer-tokens",
                        "accounts", "catalog-put", "node-trust", "serve", "charge", "kyc", "payout", "rotate", "look"}) {
    ASSERT_TRUE(walk.Has(s)) << "the guide has no walk step " << s;
  }
  auto step = [&](const std::string& name) {
    auto r = walk.Step(name);
    EXPECT_EQ(r.status, 0) << name << ":\n" << r.out << r.err;
    return r;
  };

  // Ceremonies, the sealed model and the controller's files.
  ASSERT_EQ(step("settings").status, 0);
  auto ceremonies = step("ceremonies");
  ASSERT_EQ(ceremonies.status, 0);
  EXPECT_THAT(ceremonies.out, HasSubstr("tls/ca.pem: OK\n"));
  ASSERT_EQ(step("seal").status, 0);
  const std::string entry = Read(dir / "entry.json");
  EXPECT_THAT(entry, HasSubstr("\"encrypted\": true"));
  EXPECT_THAT(entry, HasSubstr("\"file\": \"tiny-chat.owe\""));
  EXPECT_TRUE(fs::exists(dir / "models" / "tiny-chat.owe"));
  ASSERT_EQ(step("controller-files").status, 0);

  // The two-tier controller with the master key.
  auto ctl = walk.Start("controller", "controller");
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(WaitFor([&] { return runtest::Accepts(ctl_port) || ctl->Poll(); }, 20) && !ctl->Poll())
      << Read(dir / "controller.log");

  auto op = step("operator");
  EXPECT_THAT(op.out, StartsWith("0 gateways reporting demand\n"));
  EXPECT_THAT(op.out, HasSubstr("defaults: tpm 0, tpd 0\n"));

  // The gateway and the ledger enrol with the operator's tokens.
  ASSERT_EQ(step("peer-tokens").status, 0);
  const std::string root_pem = Read(dir / "root" / "root.pem");
  auto gw_peer = EnrollPeer(ctl_url, root_pem, "gateway", Read(dir / "gateway.token"));
  auto ledger_peer = EnrollPeer(ctl_url, root_pem, "ledger", Read(dir / "ledger.token"));
  ASSERT_TRUE(gw_peer && ledger_peer);
  fakegw::Gateway gw(gw_peer->id, ctl_url);
  fakeledger::FakeLedger ledger(ledger_peer->id, "127.0.0.1:" + std::to_string(ledger_port));

  auto accounts = step("accounts");
  EXPECT_THAT(accounts.out, HasSubstr("alice: balance 1000.00 (gift 0.00, purchased 1000.00"));

  // The owner's node token comes through the gateway.
  auto node_token = gw.Controller("POST", "/v1/tenants/bob/node-token", "{}");
  ASSERT_TRUE(node_token) << node_token.error().message();
  ASSERT_EQ(node_token->status, 200) << node_token->body;
  auto tok = base::json::Parse(node_token->body);
  ASSERT_TRUE(tok && tok->Find("token")) << node_token->body;
  std::ofstream(dir / "node.token") << tok->Find("token")->str() << "\n";

  EXPECT_EQ(step("catalog-put").out, "catalog entry saved: tiny-chat\n");
  auto trust = step("node-trust");
  EXPECT_THAT(trust.out, MatchesRegex("trust of [0-9a-f]{32} is now owned\n"));
  const std::string node_id = trust.out.substr(9, 32);

  // The node joins, is given the sealed model and serves it.
  auto node = walk.Start("serve", "node");
  ASSERT_TRUE(node);
  std::optional<fakegw::RouteEntry> route;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto e = gw.Pick("tiny-chat");
        if (e) route = *e;
        return e.has_value() || node->Poll();
      },
      240) &&
              route)
      << Read(dir / "node.log") << Read(dir / "controller.log");
  EXPECT_EQ(route->node_id, node_id);
  EXPECT_EQ(route->trust, "owned");
  // The operator sees the node's machine and its (empty) spot-check record.
  auto look = step("look");
  EXPECT_THAT(look.out, MatchesRegex("[^ ]+ +total .* GiB  node-one\n"
                                     "node-one +owned +" + node_id.substr(0, 12) +
                                     "  similarity  0 checks mean  0\\.00 .*  ok\n"
                                     "0 gateways reporting demand\n"));

  auto chat = [&](const std::string& request_id) {
    return gw.CallNode(*route, {.path = "/v1/chat/completions",
                                .body = R"({"model":"tiny-chat","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})",
                                .request_id = request_id,
                                .data_class = "internal",
                                .tenant = "alice"});
  };
  auto resp = chat("walk-1");
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200) << resp->body << Read(dir / "node.log");
  auto answer = base::json::Parse(resp->body);
  ASSERT_TRUE(answer && answer->Find("usage")) << resp->body;
  const int64_t in = static_cast<int64_t>(Num(answer->Find("usage")->Find("prompt_tokens")));
  const int64_t out = static_cast<int64_t>(Num(answer->Find("usage")->Find("completion_tokens")));
  EXPECT_GT(out, 0) << resp->body;

  // The node's signed receipt reaches the ledger with the engine's counts.
  std::optional<fakeledger::Record> record;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& r : ledger.Records())
          if (r.request_id == "walk-1") record = r;
        return record.has_value();
      },
      30))
      << Read(dir / "node.log");
  EXPECT_EQ(record->node_id, node_id);
  EXPECT_EQ(record->input_tokens, in);
  EXPECT_EQ(record->output_tokens, out);

  // With a hold this short the earning is released at the controller's next tick as what
  // receipts matched by then, so the usage goes in only once the controller has read the
  // receipt: a read answered after the record was there is processed before the next read
  // is sent, so two more reads of the ledger mean the receipt is known.
  const size_t reads = ledger.Gets();
  ASSERT_TRUE(WaitFor([&] { return ledger.Gets() >= reads + 2; }, 30)) << Read(dir / "controller.log");

  // The gateway reports it; alice pays 1 credit per input and 2 per output token, and bob,
  // the node's owner, earns 0.7 of it once the ledger's receipt matches.
  auto charged = gw.Controller("POST", "/v1/usage",
                               base::StrCat(R"([{"request_id":"walk-1","tenant":"alice","model":"tiny-chat",)",
                                            R"("input_tokens":)", in, R"(,"output_tokens":)", out,
                                            R"(,"node_id":")", node_id, R"("}])"));
  ASSERT_TRUE(charged) << charged.error().message();
  EXPECT_EQ(charged->status, 200) << charged->body;
  const double cost = static_cast<double>(in + 2 * out);
  const double earned = std::round(cost * 0.7 * 1e6) / 1e6;
  std::string bob;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto a = gw.Controller("GET", "/v1/accounts/bob");
        if (a) bob = a->body;
        return a && a->status == 200 && Number(a->body, "earned") > 0;
      },
      90))
      << bob << "\n" << Read(dir / "controller.log");
  auto money = step("charge");
  char alice_line[128], bob_earned[64];
  std::snprintf(alice_line, sizeof alice_line, "alice: balance %.2f (gift 0.00, purchased %.2f", 1000 - cost,
                1000 - cost);
  std::snprintf(bob_earned, sizeof bob_earned, "earned %.2f", earned);
  EXPECT_THAT(money.out, HasSubstr(alice_line));
  EXPECT_THAT(money.out, HasSubstr(base::StrCat("spent ", std::to_string(static_cast<int64_t>(cost)), ".00\n")));
  EXPECT_THAT(money.out, HasSubstr(bob_earned));

  // bob is paid out what the node earned.
  EXPECT_EQ(step("kyc").out, "bob: kyc \"verified\"\n");
  char payout_body[160];
  std::snprintf(payout_body, sizeof payout_body, R"({"credits":%.6f,"channel":"bank","destination":"DE00 1234"})",
                earned);
  auto asked = gw.Controller("POST", "/v1/tenants/bob/payouts", payout_body);
  ASSERT_TRUE(asked) << asked.error().message();
  ASSERT_EQ(asked->status, 200) << asked->body;
  auto payout = step("payout");
  EXPECT_THAT(payout.out, HasSubstr(": approved, "));
  EXPECT_THAT(payout.out, HasSubstr(": paid, "));
  EXPECT_THAT(payout.out, HasSubstr(" paid       bob "));

  // The intermediate is rotated into the live folder and the controller restarted on it;
  // the node keeps serving and renews its certificate under the new intermediate.
  // The node's certificate as any caller sees it, checked by openssl: does it chain to the
  // root through this intermediate? (nullopt: the node showed no certificate)
  auto chains_via = [&](const std::string& intermediate) -> std::optional<bool> {
    auto shown = runtest::Program({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(node_port)},
                                  dir.path());
    const size_t b = shown.out.find("-----BEGIN CERTIFICATE-----");
    const size_t e = shown.out.find("-----END CERTIFICATE-----", b);
    if (b == std::string::npos || e == std::string::npos) return std::nullopt;
    std::ofstream(dir / "node-cert.pem") << shown.out.substr(b, e + 25 - b) << "\n";
    auto v = runtest::Program({"openssl", "verify", "-CAfile", "root/root.pem", "-untrusted", intermediate,
                               "node-cert.pem"},
                              dir.path());
    return v.status == 0;
  };
  fs::copy_file(dir / "tls" / "ca.pem", dir / "old-ca.pem");
  const std::string old_key = Read(dir / "tls" / "ca.key");
  auto rotated = step("rotate");
  EXPECT_THAT(rotated.out, HasSubstr("tls/ca.pem: OK\n"));
  EXPECT_NE(Read(dir / "tls" / "ca.key"), old_key);
  // The running controller keeps its intermediate in memory: the node is still under the old one.
  EXPECT_EQ(chains_via("old-ca.pem"), std::optional<bool>(true));
  EXPECT_EQ(chains_via("tls/ca.pem"), std::optional<bool>(false));
  ctl->KillTree();
  ctl->Wait();
  ctl = walk.Start("controller", "controller-restarted");
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(WaitFor([&] { return runtest::Accepts(ctl_port) || ctl->Poll(); }, 20) && !ctl->Poll())
      << Read(dir / "controller-restarted.log");
  EXPECT_TRUE(WaitFor([&] { return chains_via("tls/ca.pem") == std::optional<bool>(true); }, 90))
      << Read(dir / "node.log");
  auto again = chat("walk-2");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, 200) << again->body;

  node->Signal(SIGTERM);
  EXPECT_TRUE(node->Wait(std::chrono::seconds(60)));
}

TEST(Platform, OperatorWalkOnTheFakeEngine) {
  runtest::Scratch dir;
  const fs::path engine = dir / "llama";
  faketools::Install(engine, "llama-cli", {{.err = "Available devices:\n"}});
  faketools::Install(engine, "llama-bench", {{.out = kBench}});
  fs::create_symlink(TestsDir() / "fake_llama_server", engine / "llama-server");
  std::ofstream(engine / "llama-server.fake.json") << R"({"content": "hello from the sealed model"})";
  std::ofstream(dir / "tiny.gguf") << "GGUF tiny chat model";
  RunPlatform(dir, {.dir = engine, .model = dir / "tiny.gguf"});
}

TEST(Platform, OperatorWalkOnTheRealEngine) {
  auto llama = testkit::FindRealLlama("llama-server");
  if (!llama) GTEST_SKIP() << "DV_LLAMA_DIR is not set: the walk runs on the fake engine only";
  runtest::Scratch dir;
  RunPlatform(dir, {.dir = llama->bin, .model = llama->model});
}

}  // namespace
