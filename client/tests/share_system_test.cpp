// Sharing for real: the manager in this process over a scratch data folder joins through a
// fake platform gateway, installs a signed registry's llama.cpp build (the fake llama.cpp
// tools in a tar.gz on a fake download host) and a small reference model, and runs the built
// `dravok serve`, which enrols and registers with the control plane the join named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "client/app/platform.h"
#include "client/app/registry_store.h"
#include "client/app/store.h"
#include "testing/kit/hw_fixtures.h"
#include "client/share/manager.h"
#include "testing/kit/share_registry.h"
#include "net/client.h"
#include "platform/process.h"
#include "testing/ca/testca.h"
#include "testing/fakes/faketools.h"
#include "testing/hub/fakehub.h"
#include "testing/kit/scratch.h"
#include "testing/platform/fakeplatform.h"
#include "testing/signer/signer.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::eventually;

// The fixture joins real child processes to in-process fakes. It starts a controller, publishes a
// build, a signed registry and a reference model on the fake hub, gives the controller's URL and
// CA to the fake gateway, and stores a consent and a key. A test then takes a manager from NewOne,
// calls Apply, waits for the state "running", and checks the result through the data folder, /proc
// and the controller's state file. Nodes can outlive their manager object, so tests put their pids
// in leftovers_, which the fixture's destructor kills.
constexpr char kBench[] =
    R"([{"backends":"CPU","n_prompt":512,"n_gen":0,"avg_ts":80},{"backends":"CPU","n_prompt":0,"n_gen":128,"avg_ts":12}])";
// The fixture serves the reference model at this path and names the same hub as model hub and
// mirror, so the path has to be the one the manager asks for.
constexpr char kRefPath[] = "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf";
constexpr char kJoinToken[] = "jt-share-system";

// Without DV_TESTS_DIR the folder of the running test binary is used, so the fake tools are found
// whatever the current folder is.
fs::path testsDir() {
  const char* d = std::getenv("DV_TESTS_DIR");
  return d ? fs::path(d) : fs::read_symlink("/proc/self/exe").parent_path();
}

// Made absolute because the path is handed to child processes and to the manager, and must not
// depend on a working folder.
fs::path dravokBin() {
  const char* d = std::getenv("DV_BIN_DIR");
  return fs::absolute(fs::path(d ? d : "bin") / "dravok");
}

std::string slurp(const fs::path& p) { return velmor::testing::Slurp(p); }

// The process's parent, or 0 when it is gone or a zombie.
pid_t parentOf(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return 0;
  // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
  // counted from the last ')'. In "42 (a) b) S 7 ..." the state S is 2 characters after it and the
  // parent 7 starts 4 after it.
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 4 >= stat->size()) return 0;
  char state = (*stat)[paren + 2];
  // A zombie keeps its /proc entry until its parent reaps it. Counting it as ended lets gone()
  // turn true without waiting for that.
  if (state == 'Z' || state == 'X') return 0;
  return static_cast<pid_t>(std::atoi(stat->c_str() + paren + 4));
}

// An unreadable stat file counts as ended too, since parentOf gives 0 for it.
bool gone(pid_t pid) { return parentOf(pid) == 0; }

// pid and every live process below it.
std::set<pid_t> treeOf(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  // With the error code given, a /proc that cannot be opened yields no entries instead of an
  // exception.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::atoi(name.c_str());
    // A process that ended between the listing and this read has parent 0 and is left out.
    if (pid_t pp = parentOf(pid)) parent[pid] = pp;
  }
  std::set<pid_t> tree;
  // An ended root gives an empty set, even when its former children live on under another parent.
  if (!parent.contains(root)) return tree;
  tree.insert(root);
  // The map is ordered by pid, and a child can have a lower pid than its parent, so one pass is
  // not enough. With root 500, 300 under 500 and 200 under 300, the first pass skips 200 and adds
  // 300, the second adds 200, and the third adds nothing and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, pp] : parent)
      if (tree.contains(pp) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// The control plane the join names: the built `dravok controller` with a TLS folder (its CA
// made on the first start) and a node join token; Registered reads its state file.
class ControlPlane {
 public:
  ControlPlane() : port_(testkit::freePort()) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // controller starts.
    std::ofstream(dir_ / "catalog.json") << "[]";
    // Both output streams go to one file, which Log and the readiness check read. die_with_parent
    // covers a test process that ends without running the destructor.
    auto p = platform::Spawn({
        .argv = {dravokBin().string(), "controller", "-listen", base::StrCat("127.0.0.1:", port_), "-catalog",
                 (dir_ / "catalog.json").string(), "-state", (dir_ / "state.json").string(), "-tls-dir",
                 (dir_ / "tls").string(), "-join-tokens",
                 base::StrCat("node=", kJoinToken, ",operator=op-share-system")},
        .stdout_sink = platform::Sink::File(dir_ / "controller.log"),
        .stderr_sink = platform::Sink::File(dir_ / "controller.log"),
        .die_with_parent = true,
    });
    // A constructor cannot use the ASSERT macros, so the failure is recorded and proc_ stays
    // empty, which the destructor checks before killing.
    if (!p) {
      ADD_FAILURE() << "controller: " << p.error().message();
      return;
    }
    proc_.emplace(std::move(*p));
    // Both signs are needed: the fixture reads the CA through CAPEM right after construction, and
    // the log line tells that the port is being served.
    ready_ = eventually([&] {
      return fs::exists(dir_ / "tls" / "ca.pem") &&
             slurp(dir_ / "controller.log").find("controller listening") != std::string::npos;
    });
    EXPECT_TRUE(ready_) << Log();
  }
  // The process tree is ended and waited for here, before the member dir_, which holds its state
  // and log, is destroyed.
  ~ControlPlane() {
    if (proc_) {
      proc_->KillTree();
      proc_->Wait();
    }
  }
  std::string URL() const { return base::StrCat("https://127.0.0.1:", port_); }
  std::string CAPEM() const { return slurp(dir_ / "tls" / "ca.pem"); }
  std::string Log() const { return slurp(dir_ / "controller.log"); }
  // Made for polling: a state file that is missing or half written parses to a discarded value,
  // not an exception, and reads as "not registered yet". Nodes are keyed by id, so the name is
  // looked for inside each entry.
  bool Registered(const std::string& name) const {
    auto state = nlohmann::json::parse(slurp(dir_ / "state.json"), nullptr, false);
    if (!state.is_object() || !state.contains("nodes") || !state["nodes"].is_object()) return false;
    for (const auto& [id, d] : state["nodes"].items())
      if (d.is_object() && d.value("node", "") == name) return true;
    return false;
  }

 private:
  testkit::Scratch dir_;
  int port_;
  std::optional<platform::Process> proc_;
  bool ready_ = false;
};

class ShareSystem : public ::testing::Test {
 protected:
  ShareSystem()
      : web_(ca_.IssueWeb({"127.0.0.1"})),
        anchor_(testca::WriteAnchorFile(ca_)),
        hub_(ca_, {"127.0.0.1"}),
        gw_({.tls = testca::WebServerContext(web_)}),
        control_() {
    // The llama.cpp build: the fake tools, each with its script beside it.
    std::vector<velmor::testing::ArchiveFile> files = {
        {"llama-server", slurp(testsDir() / "fake_llama_server"), 0755},
        {"llama-server.fake.json", R"({"content": "hello from the shared node"})"},
        {"llama-cli", slurp(testsDir() / "fake_tool"), 0755},
        {"llama-cli.fake.json", R"({"cases": [{"stderr": "Available devices:\n"}]})"},
        {"llama-bench", slurp(testsDir() / "fake_tool"), 0755},
        {"llama-bench.fake.json", base::StrCat(R"({"cases": [{"stdout": )", base::GoQuote(kBench), "}]}")},
    };
    // The digest and size in the registry entry below are computed from these same bytes, so
    // changing a tool script needs no other edit.
    const std::string build = velmor::testing::MakeArchive("llama-t1-bin-linux.tar.gz", files);
    hub_.Put("/builds/llama-t1-bin-linux.tar.gz", build);
    const std::string entry =
        base::StrCat(R"({"version":"t1","assets":[{"url":")", hub_.URL(), R"(/builds/llama-t1-bin-linux.tar.gz",)",
                     R"("sha256":")", velmor::testing::Sha(build), R"(","size":)", build.size(), "}]}");
    keys_ = releasesign::NewPair().value();
    // Both runtimes share one entry, so the processor and card tests install the same archive into
    // different folders. The registry is signed with a fresh key whose public half NewOne gives to
    // the registry store.
    hub_.Put("/client/registry.json",
             releasesign::Registry(keys_.key, base::StrCat(R"({"serial":1,"runtimes":{"llamacpp/linux/cpu":)", entry,
                                                           R"(,"llamacpp/linux/cuda":)", entry, "}}")));
    const std::string ref = "GGUF small reference model";
    hub_.Put(kRefPath, ref);
    defaults_.model_hub = hub_.URL();
    defaults_.model_hub_mirror = hub_.URL();
    defaults_.ref_model_sha256 = velmor::testing::Sha(ref);
    defaults_.ref_model_size = static_cast<int64_t>(ref.size());
    // The hub's certificate comes from the test CA, so downloads need this anchor to accept it.
    defaults_.extra_ca_file = anchor_.string();

    gw_.AddAccount({.name = "owner", .key = "vk-share"});
    // The token must equal the one the controller got in -join-tokens, or the node could not
    // enrol.
    gw_.SetJoin({.join_token = kJoinToken, .controller = control_.URL(), .ca_url = "/ca.pem"});
    gw_.SetCA(control_.CAPEM());

    store_ = OpenStore(dir_.path(), gw_.URL()).value();
    Consent c;
    c.version = kConsentVersion;
    c.share = true;
    c.idle_only = false;
    c.share_cpu = true;
    EXPECT_TRUE(store_->Update([&](Config& cfg) {
      cfg.consent = c;
      cfg.node_name = "share-box";
    }));
    EXPECT_TRUE(store_->SetKey("vk-share"));
    platform_ = std::make_unique<Platform>(
        gw_.URL(), std::make_shared<net::Client>(net::ClientOptions{.ca_file = anchor_.string()}));
    // This folder stays empty, so the host's own cards are not listed through it.
    fs::create_directories(sys_ / "drm");
  }

  // Managers stop first, so that nodes end the regular way; the kill is for those a test left
  // running or that outlived a failed check.
  ~ShareSystem() override {
    for (auto& m : managers_) m->Stop();
    for (pid_t p : leftovers_) ::kill(p, SIGKILL);
  }

  // A manager over the folder whose machine facts come from the scratch system folder and
  // the tools on PATH.
  Manager& NewOne() {
    // The registry, machine facts and start hook are replaced before the manager is returned, so a
    // test must not build one another way. The reference stays valid as managers_ grows, because
    // the vector holds pointers, and ends when managers_ is cleared.
    auto m = NewManager(*store_, *platform_, dir_.path(), dravokBin(), defaults_);
    auto reg = NewRegistryStore({hub_.URL() + "/client/registry.json"}, keys_.pub, dir_.path(), defaults_);
    reg->Client = std::make_shared<net::Client>(net::ClientOptions{.ca_file = anchor_.string()});
    m->Registry = std::move(reg);
    const HostPaths paths{.drm = sys_ / "drm", .meminfo = "/proc/meminfo"};
    // paths is captured by value because the hooks outlive this function.
    m->Detect = [paths] { return detectGPUs(paths); };
    m->Groups = [paths](const std::string& split) { return groupsOf(CollectMachine(paths), split); };
    // Records the command line, then starts the real node. The inner block releases the lock
    // before startNode, so a slow start does not hold up a reader of started_.
    m->Start = [this](std::stop_token stop, const std::vector<std::string>& argv, const fs::path& log) {
      {
        std::lock_guard l(mu_);
        started_.push_back(argv);
      }
      return startNode(std::move(stop), argv, log);
    };
    managers_.push_back(std::move(m));
    return *managers_.back();
  }

  bool Running(Manager& m) {
    return eventually([&] { return m.Status().state == "running"; });
  }
  std::string Why(Manager& m) {
    return base::StrCat("state ", m.Status().state, " ", m.Status().detail, "\nnode.log:\n", m.LogTail(8192),
                        "\nnode-gpu1.log:\n", slurp(dir_ / "node-gpu1.log"), "\ncontroller:\n", control_.Log());
  }
  pid_t NodePid() {
    auto t = base::ReadFile(dir_ / "node.pid");
    return t ? std::atoi(t->c_str()) : 0;
  }

  // The order of these members matters: ca_ issues web_ and feeds anchor_ and hub_, and web_ must
  // exist before gw_.
  testca::TestCA ca_;
  testca::WebCert web_;
  fs::path anchor_;
  fakehub::FakeHub hub_;
  fakeplatform::FakePlatform gw_;
  ControlPlane control_;
  releasesign::Pair keys_;
  Defaults defaults_;
  testkit::Scratch dir_, sys_, tools_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Platform> platform_;
  std::vector<std::unique_ptr<Manager>> managers_;
  std::vector<pid_t> leftovers_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> started_;  // every node command line, in start order
};

// The value after flag in a command line, or "".
std::string flagValue(const std::vector<std::string>& argv, const std::string& flag) {
  // Writing i + 1 < size() avoids underflow on an empty list, and a flag at the very end gives "".
  // The first match wins.
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag) return argv[i + 1];
  return "";
}

TEST_F(ShareSystem, ProcessorNodeRegistersAndSharingOffEndsItsTree) {
  velmor::testing::PathGuard path(tools_.path().string() + ":/usr/bin:/bin");
  Manager& m = NewOne();
  m.Apply();
  ASSERT_TRUE(Running(m)) << Why(m);
  EXPECT_EQ(m.Status().engine, "cpu");
  const pid_t pid = NodePid();
  // NodePid gives 0 when there is no file, and kill on pid 0 would signal the test's whole process
  // group, so the pid is checked before it is kept.
  ASSERT_GT(pid, 0) << "node.pid while running";
  leftovers_.push_back(pid);
  ASSERT_TRUE(eventually([&] { return control_.Registered("share-box"); })) << Why(m);
  EXPECT_TRUE(fs::exists(dir_ / "node.log"));
  EXPECT_TRUE(fs::exists(dir_ / "ca.pem"));
  EXPECT_TRUE(fs::exists(dir_ / "llama" / "cpu" / ".unpacked-t1"));
  EXPECT_EQ(gw_.Log().front().authorization, "Bearer vk-share");

  // The tree is taken while the node runs, because the parent links are lost once it ends.
  const std::set<pid_t> tree = treeOf(pid);
  ASSERT_TRUE(store_->Update([](Config& c) { c.consent->share = false; }));
  m.Apply();
  // Checked without polling: Apply must have stopped the node and set the state by the time it
  // returns.
  EXPECT_EQ(m.Status().state, "off");
  for (pid_t p : tree) EXPECT_TRUE(eventually([&] { return gone(p); })) << p;
  EXPECT_FALSE(fs::exists(dir_ / "node.pid"));
}

TEST_F(ShareSystem, ANewManagerEndsTheNodeADroppedOneLeftBehind) {
  velmor::testing::PathGuard path(tools_.path().string() + ":/usr/bin:/bin");
  {
    Manager& first = NewOne();
    first.Apply();
    ASSERT_TRUE(Running(first)) << Why(first);
  }
  const pid_t old = NodePid();
  ASSERT_GT(old, 0);
  leftovers_.push_back(old);
  const std::set<pid_t> tree = treeOf(old);
  managers_.clear();  // dropped without Stop: the node is left running
  EXPECT_TRUE(fs::exists(dir_ / "node.pid"));

  Manager& second = NewOne();
  second.Apply();
  ASSERT_TRUE(Running(second)) << Why(second);
  for (pid_t p : tree) EXPECT_TRUE(eventually([&] { return gone(p); })) << p;
  const pid_t now = NodePid();
  leftovers_.push_back(now);
  // A different pid shows that a new node was started and the old one was not adopted.
  EXPECT_NE(now, old);
  EXPECT_TRUE(eventually([&] { return control_.Registered("share-box"); })) << Why(second);
}

TEST_F(ShareSystem, TwoNvidiaCardsRunTwoNodes) {
  const std::vector<std::string> machine_query = {
      "--query-gpu=index,name,memory.total,memory.free,pcie.link.gen.current,pcie.link.width.current",
      "--format=csv,noheader,nounits"};
  const std::vector<std::string> detect_query = {"--query-gpu=name,memory.total,compute_cap,driver_version",
                                                 "--format=csv,noheader,nounits"};
  // Arguments have to match the two queries above word for word. The last case names no arguments
  // and exits with 9, so a changed query does not pass unnoticed.
  faketools::Install(tools_.path(), "nvidia-smi",
                     {{.args = machine_query,
                       .out = "0, NVIDIA GeForce RTX 4090, 24564, 23552, 4, 16\n"
                              "1, NVIDIA GeForce RTX 4090, 24564, 23552, 4, 16\n"},
                      {.args = detect_query,
                       .out = "NVIDIA GeForce RTX 4090, 24564, 8.9, 575.57.08\n"
                              "NVIDIA GeForce RTX 4090, 24564, 8.9, 575.57.08\n"},
                      {.args = std::vector<std::string>{"-L"},
                       .out = "GPU 0: NVIDIA GeForce RTX 4090 (UUID: GPU-11111111-1111-1111-1111-111111111111)\n"
                              "GPU 1: NVIDIA GeForce RTX 4090 (UUID: GPU-22222222-2222-2222-2222-222222222222)\n"},
                      {.exit = 9}});
  velmor::testing::PathGuard path(tools_.path().string() + ":/usr/bin:/bin");
  Manager& m = NewOne();
  m.Apply();
  ASSERT_TRUE(Running(m)) << Why(m);
  EXPECT_EQ(m.Status().engine, "cuda");
  ASSERT_TRUE(eventually([&] { return control_.Registered("share-box-gpu0"); })) << Why(m);
  ASSERT_TRUE(eventually([&] { return control_.Registered("share-box-gpu1"); })) << Why(m);
  // The first card's node keeps the plain file names; the second has its own pid, key, log and
  // token files marked gpu1.
  leftovers_.push_back(NodePid());
  auto pid1 = base::ReadFile(dir_ / "node-gpu1.pid");
  ASSERT_TRUE(pid1);
  leftovers_.push_back(std::atoi(pid1->c_str()));
  EXPECT_TRUE(fs::exists(dir_ / "node-gpu1.key"));
  {
    std::lock_guard l(mu_);
    // Restarts may add entries, so only the first two are checked, and they must come in card
    // order.
    ASSERT_GE(started_.size(), 2u);
    EXPECT_EQ(flagValue(started_[0], "-name"), "share-box-gpu0");
    EXPECT_EQ(flagValue(started_[0], "-devices"), "0");
    EXPECT_EQ(flagValue(started_[0], "-engine"), "cuda=" + (dir_ / "llama" / "cuda").string());
    EXPECT_EQ(flagValue(started_[1], "-name"), "share-box-gpu1");
    EXPECT_EQ(flagValue(started_[1], "-devices"), "1");
    // The second node gets a token file of its own, passed as "@" and its path, not the token
    // text.
    EXPECT_EQ(flagValue(started_[1], "-join-token"), "@" + (dir_ / "join-gpu1.token").string());
  }
  // The destructor calls Stop again, so it must bear a second call.
  m.Stop();
  EXPECT_FALSE(fs::exists(dir_ / "node.pid"));
  EXPECT_FALSE(fs::exists(dir_ / "node-gpu1.pid"));
}

}  // namespace
}  // namespace velmor
