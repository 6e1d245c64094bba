// The whole platform as an operator sets it up, following docs/operator.md: every shell
// block of the guide is a walk step that runs here as written, in order, in one folder,
// with the built programs (dravok in every role) and the stand-in gateway and ledger
// programs the guide uses; what each step's text promises is checked after it. The node
// serves a sealed model on the fake llama.cpp build, or on the real one with DV_LLAMA_DIR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "dravok/tests/run.h"
#include "dravok/tests/units.h"
#include "platform/process.h"
#include "platform/system.h"
#include "testing/fakes/faketools.h"
#include "testing/kit/real_llama.h"
#include "testing/kit/scratch.h"

namespace {

namespace fs = std::filesystem;
using runtest::Read;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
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

// The guide's walk, in order: what the test runs. A step added to the guide without a
// place here fails EveryShellBlockOfTheGuideIsAStepTheWalkRuns.
const std::vector<std::string> kWalk = {
    "settings", "ceremonies", "seal",       "controller-files", "controller", "operator",   "peer-tokens",
    "ledger",   "gateway",    "by-hand",    "accounts",         "catalog-put", "node-token", "own-node-token",
    "node-trust", "serve",    "route",      "look",             "chat",        "usage",      "charge",
    "kyc",      "payout-request", "payout", "rotate"};

struct GuideStep {
  std::string name, script;
};

// The guide's steps in order: each ```sh block with the "<!-- walk: NAME -->" line before
// it (a block without one gets the name "", which no walk runs).
std::vector<GuideStep> WalkSteps(const std::string& guide) {
  std::vector<GuideStep> out;
  std::string pending;
  size_t at = 0;
  while (at < guide.size()) {
    size_t end = guide.find('\n', at);
    if (end == std::string::npos) end = guide.size();
    const std::string line = guide.substr(at, end - at);
    if (line.starts_with("<!-- walk: ") && line.ends_with(" -->")) {
      pending = line.substr(11, line.size() - 15);
    } else if (line == "```sh" || line == "```bash" || line == "```shell") {
      const size_t close = guide.find("\n```", end);
      if (close == std::string::npos) break;
      out.push_back({pending, guide.substr(end + 1, close - end - 1)});
      pending.clear();
      end = guide.find('\n', close + 1);
      if (end == std::string::npos) end = guide.size();
    } else if (!line.empty()) {
      pending.clear();  // a marker counts only right above its block
    }
    at = end + 1;
  }
  return out;
}

std::vector<std::string> Names(const std::vector<GuideStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.name);
  return out;
}

// Waits up to `seconds` for cond; the bound only keeps a broken run from hanging.
template <class F>
bool WaitFor(F cond, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One shell session over the guide's steps, run in the guide's order: the variables a
// step sets reach the later ones through a file the session keeps in its folder.
class Walk {
 public:
  Walk(const fs::path& dir, std::vector<GuideStep> steps, const std::vector<std::string>& preset)
      : dir_(dir), steps_(std::move(steps)) {
    std::ofstream env(dir_ / ".walk-env");
    env << "export PATH='" << BinDir().string() << "':\"$PATH\"\n";
    for (const auto& kv : preset) {
      const size_t eq = kv.find('=');
      env << "export " << kv.substr(0, eq) << "='" << kv.substr(eq + 1) << "'\n";
    }
  }

  // Runs the guide's next step, which must be `name`, to its end.
  runtest::Run Step(const std::string& name) { return Shell(Next(name)); }

  // Starts the guide's next step, `name`, which runs for good (one command); its output
  // goes to <log>.out and <log>.log.
  std::optional<platform::Process> Start(const std::string& name, const std::string& log) {
    return Spawn(Next(name), log);
  }
  // Starts an earlier step again (the controller after the rotation).
  std::optional<platform::Process> Restart(const std::string& name, const std::string& log) {
    for (const auto& s : steps_)
      if (s.name == name) return Spawn(s.script, log);
    return std::nullopt;
  }

  // A script of the test's own in the walk's shell (variables of earlier steps set).
  runtest::Run Shell(const std::string& script) {
    return runtest::Program({"bash", "-c", "set -euo pipefail\nset -a\n. ./.walk-env\n" + script +
                                               "\nexport -p > .walk-env\n"},
                            dir_);
  }

  size_t Ran() const { return next_; }
  size_t Size() const { return steps_.size(); }

 private:
  const std::string& Next(const std::string& name) {
    static const std::string kNone = "false";
    if (next_ >= steps_.size() || steps_[next_].name != name) {
      ADD_FAILURE() << "the walk runs " << name << " but the guide's next step is "
                    << (next_ < steps_.size() ? steps_[next_].name : std::string("none"));
      return kNone;
    }
    return steps_[next_++].script;
  }
  std::optional<platform::Process> Spawn(const std::string& script, const std::string& log) {
    auto proc = platform::Spawn({.argv = {"bash", "-c", "set -euo pipefail\nset -a\n. ./.walk-env\nexec " + script + "\n"},
                                 .dir = dir_,
                                 .stdout_sink = platform::Sink::File(dir_ / (log + ".out")),
                                 .stderr_sink = platform::Sink::File(dir_ / (log + ".log")),
                                 .die_with_parent = true});
    if (!proc) return std::nullopt;
    return std::move(*proc);
  }

  fs::path dir_;
  std::vector<GuideStep> steps_;
  size_t next_ = 0;
};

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

// The guide's blocks are the steps the walk runs, every one of them: a shell block added
// to the guide (marked or not) that the walk does not run fails here.
TEST(Platform, EveryShellBlockOfTheGuideIsAStepTheWalkRuns) {
  const std::string guide = Read(SourceDir() / "docs" / "operator.md");
  ASSERT_FALSE(guide.empty()) << "docs/operator.md not found under " << SourceDir();
  EXPECT_EQ(Names(WalkSteps(guide)), kWalk);
  // The extraction itself: a block with no marker right above it is unnamed, and a
  // marker's name is what stands between "walk: " and " -->".
  const auto steps = WalkSteps("<!-- walk: a -->\n```sh\necho a\n```\n\ntext\n```sh\necho b\n```\n"
                               "<!-- walk: c -->\nprose\n```sh\nx\n```\n```ini\n[Unit]\n```\n");
  EXPECT_EQ(Names(steps), (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(steps[0].script, "echo a");
}

// The guide's units: a node stopped by its unit drains (SIGINT, and systemd waits past the
// 60 s drain), a node that fails at once again and again (revoked) is not restarted for
// ever, network-online.target is wanted where it is waited for, and neither program runs as
// root. systemd-analyze verify finds nothing to say about them.
TEST(Platform, GuideUnitsStopCleanlyAndGiveUp) {
  const std::string guide = Read(SourceDir() / "docs" / "operator.md");
  ASSERT_FALSE(guide.empty());
  const auto units = runtest::GuideUnits(guide);
  std::vector<std::string> names;
  for (const auto& u : units) names.push_back(u.name);
  ASSERT_EQ(names, (std::vector<std::string>{"dravok-controller.service", "dravok-node.service"}));
  std::set<std::string> users;
  for (const auto& u : units) {
    SCOPED_TRACE(u.name);
    const std::string user = u.Get("Service", "User");
    EXPECT_NE(user, "");
    EXPECT_NE(user, "root");
    users.insert(user);
    EXPECT_THAT(u.Get("Unit", "After"), HasSubstr("network-online.target"));
    EXPECT_THAT(u.Get("Unit", "Wants"), HasSubstr("network-online.target"));
    // Restarts after failures at once: the burst fits in the interval, so systemd stops.
    const double interval = runtest::UnitSeconds(u.Get("Unit", "StartLimitIntervalSec"));
    const double burst = std::atof(u.Get("Unit", "StartLimitBurst").c_str());
    const double restart_sec = runtest::UnitSeconds(u.Get("Service", "RestartSec"));
    EXPECT_GT(burst, 0);
    EXPECT_GT(restart_sec, 0);
    EXPECT_LT(burst * restart_sec, interval);
  }
  EXPECT_EQ(users.size(), units.size()) << "each unit runs as a user of its own";
  const auto& node = units[1];
  EXPECT_EQ(node.Get("Service", "KillSignal"), "SIGINT");
  EXPECT_GT(runtest::UnitSeconds(node.Get("Service", "TimeoutStopSec")), 60);

  auto where = runtest::Program({"sh", "-c", "command -v systemd-analyze"}, SourceDir());
  if (where.status != 0) GTEST_SKIP() << "systemd-analyze is missing (Debian package systemd): units not verified";
  runtest::Scratch dir;
  std::vector<std::string> argv = {"systemd-analyze", "verify", "--man=no"};
  for (const auto& u : units) {
    std::string text = u.text;
    // The built program stands where the guide installs it.
    for (size_t at; (at = text.find("/usr/local/bin/dravok")) != std::string::npos;)
      text.replace(at, 21, (BinDir() / "dravok").string());
    std::ofstream(dir / u.name) << text;
    argv.push_back((dir / u.name).string());
  }
  auto verified = runtest::Program(argv, dir.path());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out + verified.err, "");
}

// The payout block run in a plain shell (no errexit, as an operator types it) when no payout
// request is open: it must end with a failure, not with the list of paid payouts. The
// stand-in dravok lists nothing and refuses an empty value, as the real one does.
TEST(Platform, PayoutBlockFailsWhenThePayoutFails) {
  const std::string guide = Read(SourceDir() / "docs" / "operator.md");
  ASSERT_FALSE(guide.empty());
  std::string block;
  for (const auto& s : WalkSteps(guide))
    if (s.name == "payout") block = s.script;
  ASSERT_NE(block, "");
  const std::string stub =
      "dravok() { for a in \"$@\"; do [ -n \"$a\" ] || { echo usage >&2; return 2; }; done; return 0; }\n"
      "OP=\"-controller https://127.0.0.1:1\"\n";
  runtest::Scratch dir;
  auto ran = runtest::Program({"bash", "-c", stub + block}, dir.path());
  EXPECT_NE(ran.status, 0) << ran.out << ran.err;
}

void RunPlatform(const runtest::Scratch& dir, const Engine& engine) {
  const std::string guide = Read(SourceDir() / "docs" / "operator.md");
  ASSERT_FALSE(guide.empty()) << "docs/operator.md not found under " << SourceDir();
  ASSERT_EQ(Names(WalkSteps(guide)), kWalk);
  const int ctl_port = platform::FreeLoopbackPort().value_or(0);
  const int ledger_port = platform::FreeLoopbackPort().value_or(0);
  const int node_port = testkit::freePortWith(1000);  // the engine listens at port + 1000
  Walk walk(dir.path(), WalkSteps(guide),
            {"LLAMA_DIR=" + engine.dir.string(), "MODEL=" + engine.model.string(),
             "LISTEN=127.0.0.1:" + std::to_string(ctl_port), "LEDGER=https://127.0.0.1:" + std::to_string(ledger_port),
             "NODE_PORT=" + std::to_string(node_port), "DRAVOK_BIN=" + BinDir().string(),
             "TRIAL_BIN=" + TestsDir().string()});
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

  // Two operator commands, one enrolment: the second uses the certificate the first kept.
  auto op = step("operator");
  EXPECT_THAT(op.out, StartsWith("0 gateways reporting demand\n"));
  EXPECT_THAT(op.out, HasSubstr("defaults: tpm 0, tpd 0\n"));
  EXPECT_EQ(runtest::Mode(dir / "operator.key.cert.pem"), 0600u);
  EXPECT_EQ(Count(Read(dir / "controller.log"), "enrolled role=operator"), 1u) << Read(dir / "controller.log");

  // The ledger and the gateway enrol with the operator's tokens.
  ASSERT_EQ(step("peer-tokens").status, 0);
  // The guide's ledger writes its lines to ledger.out itself; the terminal gets the rest.
  auto ledger = walk.Start("ledger", "ledger-terminal");
  ASSERT_TRUE(ledger);
  const std::string ledger_url = "https://127.0.0.1:" + std::to_string(ledger_port);
  ASSERT_TRUE(WaitFor([&] { return Read(dir / "ledger.out").find(" listening on ") != std::string::npos || ledger->Poll(); },
                      20))
      << Read(dir / "ledger-terminal.log");
  EXPECT_THAT(Read(dir / "ledger.out"), MatchesRegex("ledger [0-9a-f]{32} listening on " + ledger_url + "\n"));
  auto gateway = step("gateway");
  EXPECT_THAT(gateway.out, MatchesRegex("gateway [0-9a-f]{32} enrolled with https://127\\.0\\.0\\.1:" +
                                        std::to_string(ctl_port) + "\n"));

  // Stock tools: the controller's identity is only its URI; the answer's certificate is
  // base64 of PEM, and decoded it chains to the root.
  auto by_hand = step("by-hand");
  EXPECT_THAT(by_hand.out, HasSubstr("URI:ondrel://controller/"));
  EXPECT_THAT(by_hand.out, HasSubstr("hand.pem: OK\n"));
  EXPECT_THAT(by_hand.out, HasSubstr("URI:ondrel://gateway/"));
  EXPECT_THAT(by_hand.out, Not(HasSubstr("DNS:")));
  EXPECT_THAT(by_hand.out, Not(HasSubstr("IP Address:")));
  // As the guide says, curl with the root alone fails on the host name, with status 60.
  auto plain_curl = runtest::Program({"curl", "-sS", "--cacert", "root/root.pem", "-o", "/dev/null",
                                      "https://127.0.0.1:" + std::to_string(ctl_port) + "/v1/enroll"},
                                     dir.path());
  EXPECT_EQ(plain_curl.status, 60) << plain_curl.out << plain_curl.err;
  EXPECT_THAT(plain_curl.out + plain_curl.err, HasSubstr("curl: (60) SSL: "));

  auto accounts = step("accounts");
  EXPECT_THAT(accounts.out, HasSubstr("alice: balance 1000.00 (gift 0.00, purchased 1000.00"));
  EXPECT_EQ(step("catalog-put").out, "catalog entry saved: tiny-chat\n");

  // The owner's node token comes through the gateway; the operator's own is another.
  ASSERT_EQ(step("node-token").status, 0);
  EXPECT_THAT(Read(dir / "node.token"), MatchesRegex("[^\n ]+\n"));
  ASSERT_EQ(step("own-node-token").status, 0);
  EXPECT_THAT(Read(dir / "own-node.token"), MatchesRegex("[^\n ]+\n"));
  EXPECT_NE(Read(dir / "own-node.token"), Read(dir / "node.token"));

  auto trust = step("node-trust");
  EXPECT_THAT(trust.out, MatchesRegex("trust of [0-9a-f]{32} is now owned\n"));
  const std::string node_id = trust.out.substr(9, 32);

  // The node joins, is given the sealed model and serves it; the gateway finds it.
  auto node = walk.Start("serve", "node");
  ASSERT_TRUE(node);
  auto route = step("route");
  ASSERT_EQ(route.status, 0) << Read(dir / "node.log") << Read(dir / "controller.log");
  EXPECT_THAT(route.out, MatchesRegex("tiny-chat " + node_id + " [^ ]*127\\.0\\.0\\.1:" + std::to_string(node_port) +
                                      " owned\n"));
  EXPECT_FALSE(node->Poll()) << Read(dir / "node.log");
  // The engine listens at the node's port plus 1000.
  EXPECT_TRUE(runtest::Accepts(node_port + 1000));

  // The operator sees the node's CPU machine and its (empty) spot-check record.
  auto look = step("look");
  EXPECT_THAT(look.out, MatchesRegex("[^ ]+ +CPU only, no GPU memory +node-one\n"
                                     "node-one +owned +" + node_id.substr(0, 12) +
                                     "  similarity  0 checks mean  0\\.00 .*  ok\n"
                                     "0 gateways reporting demand\n.*"));
  EXPECT_THAT(look.out, HasSubstr("nodes:\n  node-one     " + node_id.substr(0, 12) + "  up     last report "));
  EXPECT_THAT(look.out, MatchesRegex(".*; probe ok \\(cpu\\); serving tiny-chat at https://127\\.0\\.0\\.1:" +
                                     std::to_string(node_port) + "\n"));

  // A chat through the node with the gateway's headers; the ledger shows its receipt with
  // the engine's counts and then that the controller has read it.
  auto chat = step("chat");
  ASSERT_EQ(chat.status, 0) << Read(dir / "node.log");
  const std::string reply = Read(dir / "reply.json");
  auto answer = base::json::Parse(reply);
  ASSERT_TRUE(answer && answer->Find("usage")) << Read(dir / "reply.json");
  const int64_t in = static_cast<int64_t>(Num(answer->Find("usage")->Find("prompt_tokens")));
  const int64_t out = static_cast<int64_t>(Num(answer->Find("usage")->Find("completion_tokens")));
  EXPECT_GT(out, 0) << Read(dir / "reply.json");
  EXPECT_EQ(Number(chat.out, "prompt_tokens"), static_cast<double>(in)) << chat.out;
  EXPECT_EQ(Number(chat.out, "completion_tokens"), static_cast<double>(out)) << chat.out;
  const std::string receipt = base::StrCat("receipt walk-1 node ", node_id, " in ", in, " out ", out, "\n");

  // The gateway reports it once the guide's block has waited for the controller to read
  // the receipt; alice pays 1 credit per input and 2 per output token, and bob, the node's
  // owner, earns 0.7 of it once the ledger's receipt matches.
  auto usage = step("usage");
  EXPECT_EQ(usage.out, "usage reported: walk-1\n") << Read(dir / "ledger.out") << Read(dir / "node.log");
  EXPECT_THAT(Read(dir / "ledger.out"), HasSubstr(receipt));
  EXPECT_THAT(Read(dir / "ledger.out"), HasSubstr("records read by the controller: 1\n"));
  const double cost = static_cast<double>(in + 2 * out);
  const double earned = std::round(cost * 0.7 * 1e6) / 1e6;
  std::string bob;
  ASSERT_TRUE(WaitFor(
      [&] {
        bob = walk.Shell("stand-in-gateway account $GW -tenant bob").out;
        return Number(bob, "earned") > 0;
      },
      90))
      << bob << "\n" << Read(dir / "controller.log");
  EXPECT_NEAR(Number(bob, "earned"), earned, 1e-6) << bob;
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
  EXPECT_EQ(step("payout-request").out, "requested\n");
  auto payout = step("payout");
  EXPECT_THAT(payout.out, MatchesRegex("po-[0-9a-f]+: approved, [0-9.]+ credits to DE00 1234 \\(bank\\)\n"
                                       "po-[0-9a-f]+: paid, [0-9.]+ credits to DE00 1234 \\(bank\\)\n"
                                       "po-[0-9a-f]+ +paid +bob +[0-9.]+ credits .*\n"));
  char credits[32];
  std::snprintf(credits, sizeof credits, ": paid, %.4f credits", earned);
  EXPECT_THAT(payout.out, HasSubstr(credits));

  // The intermediate is rotated into the live folder and the controller restarted on it;
  // the node and the ledger keep serving and renew their certificates under the new
  // intermediate, and so does the gateway at its next command.
  // A certificate as a caller sees it, checked by openssl: does it chain to the root
  // through this intermediate? (nullopt: nothing showed a certificate)
  auto chains_via = [&](int port, const std::string& intermediate) -> std::optional<bool> {
    auto shown =
        runtest::Program({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)}, dir.path());
    const size_t b = shown.out.find("-----BEGIN CERTIFICATE-----");
    const size_t e = shown.out.find("-----END CERTIFICATE-----", b);
    if (b == std::string::npos || e == std::string::npos) return std::nullopt;
    std::ofstream(dir / "shown-cert.pem") << shown.out.substr(b, e + 25 - b) << "\n";
    auto v = runtest::Program({"openssl", "verify", "-CAfile", "root/root.pem", "-untrusted", intermediate,
                               "shown-cert.pem"},
                              dir.path());
    return v.status == 0;
  };
  auto file_chains_via = [&](const std::string& cert, const std::string& intermediate) {
    return runtest::Program({"openssl", "verify", "-CAfile", "root/root.pem", "-untrusted", intermediate, cert},
                            dir.path())
               .status == 0;
  };
  fs::copy_file(dir / "tls" / "ca.pem", dir / "old-ca.pem");
  const std::string old_key = Read(dir / "tls" / "ca.key");
  auto rotated = step("rotate");
  EXPECT_THAT(rotated.out, HasSubstr("tls/ca.pem: OK\n"));
  EXPECT_NE(Read(dir / "tls" / "ca.key"), old_key);
  EXPECT_EQ(walk.Ran(), walk.Size()) << "every step of the guide ran";
  // The running controller keeps its intermediate in memory: the node is still under the old one.
  EXPECT_EQ(chains_via(node_port, "old-ca.pem"), std::optional<bool>(true));
  EXPECT_EQ(chains_via(node_port, "tls/ca.pem"), std::optional<bool>(false));
  ctl->KillTree();
  ctl->Wait();
  ctl = walk.Restart("controller", "controller-restarted");
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(WaitFor([&] { return runtest::Accepts(ctl_port) || ctl->Poll(); }, 20) && !ctl->Poll())
      << Read(dir / "controller-restarted.log");
  EXPECT_TRUE(WaitFor([&] { return chains_via(node_port, "tls/ca.pem") == std::optional<bool>(true); }, 90))
      << Read(dir / "node.log");
  EXPECT_TRUE(WaitFor([&] { return chains_via(ledger_port, "tls/ca.pem") == std::optional<bool>(true); }, 90))
      << Read(dir / "ledger-terminal.log");
  EXPECT_TRUE(WaitFor(
      [&] {
        walk.Shell("stand-in-gateway routes $GW >/dev/null");
        return file_chains_via("gateway/cert.pem", "tls/ca.pem");
      },
      90));
  EXPECT_TRUE(WaitFor(
      [&] {
        walk.Shell("dravok scaling $OP >/dev/null");
        return file_chains_via("operator.key.cert.pem", "tls/ca.pem");
      },
      90));
  auto again = walk.Shell(
      "stand-in-gateway chat $GW -model tiny-chat -tenant alice -class internal -request-id walk-2 -message again");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("\"usage\""));

  node->Signal(SIGTERM);
  EXPECT_TRUE(node->Wait(std::chrono::seconds(60)));
  ledger->Signal(SIGTERM);
  EXPECT_TRUE(ledger->Wait(std::chrono::seconds(20)));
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
