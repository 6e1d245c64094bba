// The serve loop with mutual TLS beyond one plain node: serving through a relay (fake
// relay, direct path), the wake of a relay switch, and a pipeline of a worker and a head
// joined by the RPC tunnels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "dravok/node/engine/rpc.h"
#include "dravok/node/serve.h"
#include "dravok/node/tick_gate.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "relay/conn.h"
#include "relay/selector.h"
#include "testing/ca/testca.h"
#include "testing/controller/fakecontroller.h"
#include "testing/kit/scratch.h"
#include "testing/relay/fakerelay.h"

namespace node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::eventually;
using ::testing::HasSubstr;

fs::path fake(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// One node process's serve loop on a thread of its own, enrolled at ctl with the test CA.
class testNode {
 public:
  testNode(const testca::TestCA& ca, fakectl::FakeController& ctl, const std::string& name) : ctl_(ctl) {
    const std::string token = "jt-" + name;
    ctl.AddToken("node", token);
    std::ofstream(dir_ / "ca.pem") << ca.AnchorPEM();
    std::ofstream(dir_ / "tiny.gguf") << "GGUF tiny";
    fs::create_directories(dir_ / "engine");
    fs::create_symlink(fake("fake_llama_server"), dir_ / "engine" / "llama-server");
    fs::create_symlink(fake("fake_rpc_server"), dir_ / "engine" / "rpc-server");
    std::ofstream(dir_ / "engine" / "llama-server.fake.json")
        << json{{"record", (dir_ / "record.json").string()}}.dump();
    cfg.name = name;
    cfg.caPath = (dir_ / "ca.pem").string();
    cfg.joinToken = token;
    cfg.keyPath = (dir_ / "node.key").string();
    cfg.port = testkit::freePortWith(1000);
    cfg.engines = {{"llama", (dir_ / "engine").string()}};
    cfg.noModelBench = true;
    cfg.controller = ctl.URL();
    hooks.clock = &clock;
    hooks.tick = [this](std::stop_token ctx) { return gate.wait(ctx); };
    hooks.ticked = [this](uint64_t n) { gate.ticked(n); };
    hooks.probe = [](std::stop_token, const serveConfig& c) {
      wire::Descriptor d;
      d.Node = c.name;
      d.OS = "linux";
      return d;
    };
    hooks.signals = signals_.get_token();
    hooks.signal = [] { return 0; };
  }
  ~testNode() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // Starts serve and waits for the registration; the node's ID, or "" when serve ended.
  std::string start() {
    thread_ = std::thread([this] {
      auto st = serve(stop_.get_token(), cfg, hooks);
      std::lock_guard l(mu_);
      result_ = st ? "ok" : st.error().message();
      done_ = true;
    });
    EXPECT_TRUE(eventually([&] { return !idNow().empty() || ended(); })) << result();
    id = idNow();
    return id;
  }
  bool ended() {
    std::lock_guard l(mu_);
    return done_;
  }
  std::string result() {
    std::lock_guard l(mu_);
    return result_;
  }

  wire::Assignment model() const {
    wire::Assignment a;
    a.Model = "big";
    a.File = (dir_ / "tiny.gguf").string();
    a.Engine = "llama";
    a.Manifest = ctl_.SignFile(a.Model, a.File);
    return a;
  }

  // Ticks until cond holds; every tick moves the clock on by step (the supervisor's pauses).
  template <class F>
  bool tickUntil(F cond, base::Duration step = 0s, int limit = 200) {
    for (int i = 0; i < limit; ++i) {
      if (cond()) return true;
      gate.run();
      if (cond()) return true;
      if (step.count() > 0) clock.Advance(step);
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }

  // What the engine was last started with.
  json engineRecord() const {
    std::ifstream in(dir_ / "record.json");
    if (!in) return json::object();
    json j = json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  std::string engineArg(const std::string& flag) const {
    json j = engineRecord();
    if (!j.contains("args")) return "";
    const auto& args = j["args"];
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == flag) return args[i + 1].get<std::string>();
    return "";
  }

  // The process started from this node's engine folder under program, or 0.
  int childPid(const std::string& program) const {
    const std::string want = (dir_ / "engine" / program).string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline");
      std::string argv0;
      std::getline(in, argv0, '\0');
      if (argv0 == want) return std::stoi(name);
    }
    return 0;
  }

  serveConfig cfg;
  serveHooks hooks;
  base::FakeClock clock;
  TickGate gate;
  std::string id;

 private:
  std::string idNow() {
    for (const auto& [nid, d] : ctl_.Nodes())
      if (d.Node == cfg.name) return nid;
    return "";
  }

  fakectl::FakeController& ctl_;
  testkit::Scratch dir_;
  std::stop_source stop_, signals_;
  std::thread thread_;
  std::mutex mu_;
  bool done_ = false;
  std::string result_;
};

// Writes text to addr over plain TCP and reads the same number of bytes back.
std::string echoThrough(const std::string& addr, const std::string& text) {
  auto c = relay::DialTCP(addr, base::SystemClock(), 5s, {});
  if (!c) return "dial: " + c.error().message();
  if (!(*c)->Write(text)) return "write failed";
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (*c)->Close();
  return got;
}

// Whether this process listens on TCP `port` (another process may have taken a port this
// test released, so a connect cannot tell): a listening entry of /proc/net/tcp{,6} whose
// socket is one of our descriptors.
bool weListenOn(int port) {
  std::set<std::string> ours;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (st != "0A" || colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && ours.contains(inode)) return true;
    }
  }
  return false;
}

TEST(RelayLoop, GatewaysReachTheNodeThroughTheRelay) {
  testca::TestCA ca;
  fakectl::FakeController ctl(ca);
  fakerelay::FakeRelay relay(ca);
  testNode n(ca, ctl, "relayed");
  n.cfg.relay = relay.Addr();
  const std::string id = n.start();
  ASSERT_FALSE(id.empty()) << n.result();
  ctl.Assign(id, n.model());
  ASSERT_TRUE(n.tickUntil([&] { return !ctl.Instances(id).empty(); })) << n.result();
  const wire::Instance inst = ctl.Instances(id).front();
  EXPECT_EQ(inst.Endpoint, "https://" + id + ".relay");
  EXPECT_EQ(inst.Relay, relay.Addr());
  // The node API takes no TCP port of its own.
  EXPECT_FALSE(weListenOn(n.cfg.port));

  ASSERT_TRUE(relay.WaitParked(1));
  struct Case {
    std::string role;
    int status;
  };
  for (const Case& c : {Case{"gateway", 200}, Case{"node", 403}}) {
    auto caller = ca.NewIdentity(c.role);
    auto client = caller->HTTPClient(pki::ExpectRole("node"));
    auto resp = client->Do({.method = "GET", .url = "https://" + relay.ClientAddr() + "/health"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.role;
  }
  EXPECT_EQ(relay.NodeIDs().front(), id);

  // A withdrawn assignment takes the parked connections away again.
  ctl.Assign(id, std::nullopt);
  n.gate.run();
  EXPECT_TRUE(eventually([&] { return relay.Parked() == 0; }));
}

TEST(RelayLoop, ARelaySwitchRunsATickAtOnce) {
  testca::TestCA ca;
  fakectl::FakeController ctl(ca);
  fakerelay::FakeRelay r1(ca), r2(ca);
  ctl.SetRelays({{r1.ID(), r1.Addr()}, {r2.ID(), r2.Addr()}});
  testNode n(ca, ctl, "switching");
  n.cfg.relay = "auto";
  // The loop's own ticker, so slow that every tick in this test comes from a wake.
  n.hooks.tick = nullptr;
  n.hooks.tickPeriod = std::chrono::hours(1);
  std::atomic<relay::Selector*> sel{nullptr};
  std::atomic<int> ticks{0};
  n.hooks.onRelay = [&](relay::Selector& s) { sel = &s; };
  n.hooks.ticked = [&](uint64_t) { ++ticks; };
  ASSERT_FALSE(n.start().empty()) << n.result();
  ASSERT_TRUE(eventually([&] { return sel.load() != nullptr; }));
  EXPECT_EQ(ticks.load(), 0);
  const relay::RelayInfo first = sel.load()->Current();
  for (int i = 0; i < 3; ++i) sel.load()->Failed(first);
  EXPECT_NE(sel.load()->Current(), first);
  ASSERT_TRUE(eventually([&] { return ticks.load() == 1; }));
}

TEST(PipelineLoop, TheHeadReachesItsWorkerAndFollowsItsRestart) {
  testca::TestCA ca;
  fakectl::FakeController ctl(ca);
  testNode worker(ca, ctl, "worker"), head(ca, ctl, "head");
  ASSERT_FALSE(worker.start().empty()) << worker.result();
  ASSERT_FALSE(head.start().empty()) << head.result();

  wire::Assignment w;
  w.Model = "big";
  w.Engine = "llama";
  w.Role = "rpc";
  w.Head = head.id;
  w.Device = "CUDA0";
  ctl.Assign(worker.id, w);
  ASSERT_TRUE(worker.tickUntil([&] { return !ctl.Instances(worker.id).empty(); }));
  const wire::Instance wi = ctl.Instances(worker.id).back();
  EXPECT_EQ(wi.Role, "rpc");
  EXPECT_EQ(wi.Endpoint, "127.0.0.1:" + std::to_string(worker.cfg.port));
  EXPECT_GT(wi.Epoch, 0);

  // The head waits until every worker is listed, then runs its engine over the tunnel.
  wire::Assignment h = head.model();
  h.Role = "head";
  h.Workers = {worker.id};
  ctl.Assign(head.id, h);
  head.gate.run();
  EXPECT_EQ(head.engineRecord().size(), 0u);
  h.RPC = {{.NodeID = worker.id, .Addr = wi.Endpoint, .Epoch = wi.Epoch}};
  ctl.Assign(head.id, h);
  ASSERT_TRUE(head.tickUntil([&] { return !ctl.Instances(head.id).empty(); }));
  const std::string tunnel = head.engineArg("--rpc");
  ASSERT_THAT(tunnel, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(tunnel, wi.Endpoint);
  EXPECT_EQ(echoThrough(tunnel, "tensor bytes"), "tensor bytes");
  const int engine = head.engineRecord().value("pid", 0);

  // The worker's RPC server dies; its restart brings a new epoch.
  const int rpc = worker.childPid("rpc-server");
  ASSERT_GT(rpc, 0);
  ASSERT_EQ(::kill(rpc, SIGKILL), 0);
  ASSERT_TRUE(worker.tickUntil([&] { return ctl.Instances(worker.id).back().Epoch != wi.Epoch; }, 30s));
  const wire::Instance wi2 = ctl.Instances(worker.id).back();

  // The new epoch changes the head's assignment: engine and tunnels are made afresh.
  h.RPC[0].Epoch = wi2.Epoch;
  ctl.Assign(head.id, h);
  ASSERT_TRUE(head.tickUntil([&] {
    const int pid = head.engineRecord().value("pid", 0);
    return pid != 0 && pid != engine;
  }));
  EXPECT_TRUE(eventually([&] { return ::kill(engine, 0) != 0; }));
  const std::string tunnel2 = head.engineArg("--rpc");
  ASSERT_THAT(tunnel2, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(echoThrough(tunnel2, "again"), "again");
}

}  // namespace
}  // namespace node
