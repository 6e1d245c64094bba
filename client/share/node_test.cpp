// The node program as the client runs it: its name, its command line, the log, and real
// child processes (the join token's life, left-over nodes, stopping), and the GPU split.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "testing/kit/hw_fixtures.h"
#include "client/share/test_util.h"
#include "testing/kit/share_registry.h"
#include "platform/process.h"
#include "testing/fakes/faketools.h"
#include "testing/platform/fakeplatform.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using velmor::testing::FakeRegistry;
using velmor::testing::ManagerRig;
using velmor::testing::Sha;

// The first row drops the underscore and the dot and lower-cases the rest. In "--ab--c--" the
// inner run of hyphens becomes one and the outer ones go, giving "ab-c". A host with too few
// letters becomes "pc-" and six digits of the hash of its unchanged text, and a configured name is
// used exactly as typed, capitals and space included.
TEST(NodeProgram, NodeNames) {
  struct Case {
    std::string configured, host, want;
  };
  const std::vector<Case> cases = {
      {"", "My_PC.local", "mypclocal"},
      {"", "A-B", "pc-" + Sha("A-B").substr(0, 6)},  // two letters are too few; hashed as reported
      {"", "--ab--c--", "ab-c"},
      {"", "-_-", "pc-" + Sha("-_-").substr(0, 6)},
      {"Lab Box", "My_PC.local", "Lab Box"},
  };
  for (const Case& c : cases) EXPECT_EQ(nodeNameFor(c.configured, c.host), c.want) << c.host;
}

// No value may come out in exponent form: 1e21 is written with all 22 digits and 0.000001 with its
// zeros, while whole numbers carry no decimal point.
TEST(NodeProgram, PlainDecimals) {
  const std::vector<std::pair<double, std::string>> cases = {
      {8, "8"}, {7.5, "7.5"}, {0.1, "0.1"}, {20, "20"}, {1e21, "1000000000000000000000"}, {0.000001, "0.000001"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(plainDecimal(v), want);
}

class NodeProgramArgs : public ::testing::Test {
 protected:
  NodeProgramArgs() {
    rig.Settings([](Config& c) { c.node_name = "box"; });
    rig.m.Registry = registry;
  }
  std::string d(const std::string& name) { return (rig.dir() / name).string(); }
  // The fixed head of every command line up to the reference model.
  std::vector<std::string> Head(const prepared& p, const std::string& key, const std::string& name) {
    // The order matters because the rows are compared element by element. The port is the one the
    // test passes to nodeArgsFor, and the paths come from the same prepared value, so head and
    // call must be changed together.
    return {"serve", "-controller", "https://ctl.test:8443", "-ca", d("ca.pem"), "-relay", "auto", "-key", key,
            "-name", name, "-port", "18222", "-model-dir", d("models"), "-engine",
            p.engine + "=" + p.engineDir.string(), "-ref-model", p.refModel.string()};
  }

  ManagerRig rig;
  // The manager is given this same object in the constructor, so a row can swap the described
  // engines later with Set.
  std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
};

TEST_F(NodeProgramArgs, RowsByConsentPlanAndFiles) {
  fit::EngineSpec spec;
  spec.ID = "whisper";
  spec.Version = "1";
  spec.Roles = {"asr"};
  spec.Exe = "w";
  struct Case {
    std::string name;
    std::string engine = "cuda";
    std::optional<Consent> consent;
    agentSpec plan;
    bool sd = false;
    bool engines = false;
    std::vector<std::string> tokens;  // token files present
    std::string key, node;            // -key file and -name
    std::vector<std::string> tail;    // what follows -ref-model
  };
  // The thread count is set here too, yet "-cpu-threads" is expected only in the row whose engine
  // is cpu. The cuda row with the same consent leaves it out.
  Consent big = velmor::testing::SharingConsent();
  big.share_vram_gib = 7.5;
  big.max_disk_gib = 20;
  big.share_search = true;
  big.cpu_threads = 6;
  // Six threads with the default cuda engine must still give an empty tail.
  Consent zero = velmor::testing::SharingConsent();
  zero.cpu_threads = 6;
  // The token rows show that each node looks for its own file only. The main node of two ignores
  // join-gpu1.token, and the agent takes it although join.token is there as well. In the last
  // three rows "-install-requests" appears once: right after the sd engine if there is one,
  // otherwise after "-engine-root".
  const std::vector<Case> cases = {
      {.name = "one node, no consent", .key = d("node.key"), .node = "box"},
      {.name = "token present", .tokens = {"join.token"}, .key = d("node.key"), .node = "box",
       .tail = {"-join-token", "@" + d("join.token")}},
      {.name = "main node of two",
       .plan = {.Index = 0, .Devices = {0}, .Total = 2},
       .tokens = {"join-gpu1.token"},
       .key = d("node.key"),
       .node = "box-gpu0",
       .tail = {"-devices", "0"}},
      {.name = "agent of two",
       .plan = {.Index = 1, .Devices = {1}, .Total = 2},
       .tokens = {"join-gpu1.token", "join.token"},
       .key = d("node-gpu1.key"),
       .node = "box-gpu1",
       .tail = {"-devices", "1", "-join-token", "@" + d("join-gpu1.token")}},
      {.name = "consent figures on a GPU",
       .consent = big,
       .key = d("node.key"),
       .node = "box",
       .tail = {"-share-vram-gib", "7.5", "-search", "-max-model-disk-gib", "20"}},
      {.name = "threads with the processor build",
       .engine = "cpu",
       .consent = big,
       .key = d("node.key"),
       .node = "box",
       .tail = {"-cpu-threads", "6", "-share-vram-gib", "7.5", "-search", "-max-model-disk-gib", "20"}},
      {.name = "zero figures add nothing", .consent = zero, .key = d("node.key"), .node = "box"},
      {.name = "sd build and described engines",
       .sd = true,
       .engines = true,
       .key = d("node.key"),
       .node = "box",
       .tail = {"-engine", "sd=sdcpp:" + d("sdcpp/cuda"), "-install-requests", d("requests"), "-engine-specs",
                d("engine-specs.json"), "-engine-root", d("engines")}},
      {.name = "described engines alone",
       .engines = true,
       .key = d("node.key"),
       .node = "box",
       .tail = {"-engine-specs", d("engine-specs.json"), "-engine-root", d("engines"), "-install-requests",
                d("requests")}},
      {.name = "sd build alone",
       .sd = true,
       .key = d("node.key"),
       .node = "box",
       .tail = {"-engine", "sd=sdcpp:" + d("sdcpp/cuda"), "-install-requests", d("requests")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one rig folder, so token files of an earlier row must go first or they would
    // add a "-join-token" the next row does not expect.
    for (const char* t : {"join.token", "join-gpu1.token"}) fs::remove(rig.dir() / t);
    for (const std::string& t : c.tokens) std::ofstream(rig.dir() / t) << "jt";
    Registry reg;
    if (c.engines) reg.engines = {spec};
    registry->Set(std::make_shared<Registry>(reg));
    // The consent is replaced on each turn, also by an empty one, so no figures carry over from
    // the row before.
    rig.Settings([&](Config& cfg) { cfg.consent = c.consent; });
    prepared p{.engine = c.engine, .engineDir = rig.dir() / "llama" / c.engine, .refModel = rig.dir() / "ref" / "r.gguf",
               .ca = rig.dir() / "ca.pem", .controller = "https://ctl.test:8443"};
    if (c.sd) p.sdDir = rig.dir() / "sdcpp" / c.engine;
    std::vector<std::string> want = Head(p, c.key, c.node);
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // ElementsAreArray demands the same elements in the same order, so an extra, missing or moved
    // argument fails the row.
    EXPECT_THAT(rig.m.nodeArgsFor(p, 18222, c.plan, rig.store().Get()), ElementsAreArray(want));
  }
}

TEST(NodeProgram, LogMovedAsideOnlyPastEightMiB) {
  // The two sizes sit on either side of the limit: a log of exactly kMaxNodeLog bytes stays in
  // place, and one byte more moves it.
  for (int64_t size : {kMaxNodeLog, kMaxNodeLog + 1}) {
    testkit::Scratch dir;
    const fs::path log = dir / "node.log";
    std::ofstream(log).close();
    // resize_file needs an existing file, hence the empty one made just before. It sets the length
    // without the test having to write the megabytes.
    fs::resize_file(log, static_cast<uintmax_t>(size));
    std::ofstream(dir / "node.log.1") << "older";
    auto fd = openLog(log);
    ASSERT_TRUE(fd) << fd.error().message();
    ::close(*fd);
    const bool moved = size > kMaxNodeLog;
    EXPECT_EQ(fs::file_size(log), moved ? 0u : static_cast<uintmax_t>(size)) << size;
    // The 5 is the length of "older". Below the move the old copy survives untouched; after it,
    // the copy has been replaced by the full log and node.log starts again at zero bytes.
    EXPECT_EQ(fs::file_size(dir / "node.log.1"), moved ? static_cast<uintmax_t>(size) : 5u) << size;
  }
  // A new log is private to the user.
  testkit::Scratch dir;
  auto fd = openLog(dir / "node.log");
  ASSERT_TRUE(fd);
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "node.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // openLog creates the file but not its folder, so a missing parent comes back as an error.
  EXPECT_FALSE(openLog(dir / "missing" / "node.log"));
}

// The tail is cut by bytes and then moved forward to the next line start. The second text has 24
// bytes, and its last 10 are "ond\nthird\n"; everything through the first line break is dropped,
// leaving "third\n".
TEST(NodeProgram, LogTailStartsAtALine) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // With the line break added this makes 100 bytes, far below the 65536 asked for. Nothing is cut,
  // so the first line must not be dropped.
  const std::string hundred(99, 'x');
  const std::vector<Case> cases = {
      {hundred + "\n", 65536, hundred + "\n"},
      {"first line\nsecond\nthird\n", 10, "third\n"},  // the cut "second" is dropped
      {"aaaaaaaaaaaaaaaaaaaa", 5, "aaaaa"},            // no line break: the bytes as they are
      {"", 10, ""},
  };
  for (const Case& c : cases) {
    ManagerRig rig;
    std::ofstream(rig.dir() / "node.log") << c.text;
    EXPECT_EQ(rig.m.LogTail(c.n), c.want);
  }
  ManagerRig rig;
  EXPECT_EQ(rig.m.LogTail(100), "");  // no log yet
}

// Whether the process has ended (gone, or a zombie nobody reaps yet).
bool Gone(pid_t pid) {
  // A file that cannot be read counts as ended, since the /proc entry disappears once a process
  // has been reaped.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return true;
  // The program name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the last one is searched for. In "12 (a) b) Z 1" the state letter is two characters after it.
  size_t paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z' ||
         (*stat)[paren + 2] == 'X';
}

// Real children: a script stands in for the node program.
class NodeProgramChildren : public ::testing::Test {
 protected:
  NodeProgramChildren() : gw_() {
    rig = std::make_unique<ManagerRig>(gw_.URL());
    gw_.AddAccount({.name = "owner", .key = "vk-test"});
    // Start is pointed at the real startNode, so these tests run actual processes and see real
    // exit states and log output.
    rig->m.Start = [](std::stop_token stop, const std::vector<std::string>& argv, const fs::path& log) {
      return startNode(std::move(stop), argv, log);
    };
    // The lambda reads the member when it is called, so a test can fill groups after construction
    // as long as it does so before Apply.
    rig->m.Groups = [this](const std::string&) { return groups; };
    rig->Share(velmor::testing::SharingConsent());
    // Share has to come first: this callback dereferences the consent.
    rig->Settings([](Config& c) { c.consent->share_cpu = true; });
  }
  ~NodeProgramChildren() override {
    // The manager stops its own nodes before the copies started by the tests are killed. Both
    // happen while the rig and gw_ still exist, because members are destroyed after this body.
    rig->m.Stop();
    for (pid_t p : strays) ::kill(p, SIGKILL);
  }
  // The script needs mode 0755 and its first line to be executable as a program. Calling it again
  // replaces the file.
  void Script(const std::string& body) {
    base::WriteFileAtomic(rig->dir() / "dravok", "#!/bin/sh\n" + body + "\n", 0755).value();
    rig->m.NodeBin = rig->dir() / "dravok";
  }
  // A long-running copy of sh under the given name, running `script`.
  platform::Process Copy(const fs::path& as, const std::string& script) {
    fs::create_directories(as.parent_path());
    // The shell binary itself is copied because /proc shows the executable a process runs. A
    // script named dravok would show up there as the shell, not under its own name.
    fs::copy_file("/bin/sh", as, fs::copy_options::overwrite_existing);
    auto p = platform::Spawn({.argv = {as.string(), "-c", script}, .die_with_parent = true});
    EXPECT_TRUE(p);
    strays.push_back(p->Pid());
    return std::move(*p);
  }

  fakeplatform::FakePlatform gw_;
  std::unique_ptr<ManagerRig> rig;
  std::vector<std::vector<int>> groups;
  std::vector<pid_t> strays;
};

TEST_F(NodeProgramChildren, JoinTokenRemovedAfterThirtySecondsOfRunning) {
  // exec replaces the shell with sleep, so the process ID the manager holds is that of the
  // sleeping program and no second process is left behind it.
  Script("exec sleep 60");
  std::ofstream(rig->dir() / "join.token") << "jt1";
  rig->Apply();
  ASSERT_EQ(rig->m.Status().state, "running");
  processPtr child = rig->m.child();
  ASSERT_TRUE(child);
  EXPECT_EQ(base::ReadFile(rig->dir() / "node.pid").value(), std::to_string(child->pid));
  EXPECT_THAT(child->cmd, ::testing::Contains("@" + (rig->dir() / "join.token").string()));
  // The steps add up to the limit: after 29 seconds the token file is still there, and one more
  // second makes 30 and removes it while the node keeps running.
  rig->After(29s);
  EXPECT_TRUE(fs::exists(rig->dir() / "join.token"));
  rig->After(1s);
  EXPECT_FALSE(fs::exists(rig->dir() / "join.token"));
  EXPECT_FALSE(child->exited());
}

TEST_F(NodeProgramChildren, JoinTokenKeptWhenTheNodeEndsEarly) {
  Script("echo started; exit 0");
  std::ofstream(rig->dir() / "join.token") << "jt1";
  rig->Apply();
  processPtr child = rig->m.child();
  ASSERT_TRUE(child);
  // The real exit is awaited before time is moved on, so the manager has an ended child to notice.
  ASSERT_TRUE(child->waitExit(20s));
  EXPECT_EQ(child->err(), "exit status 0");
  // Together these steps also make 30 seconds, enough to remove the token of a node that kept
  // running. This one ended, so its token must survive for the next start.
  rig->After(10s);
  rig->After(20s);
  EXPECT_TRUE(fs::exists(rig->dir() / "join.token"));
  EXPECT_EQ(rig->m.Status().restarts, 1);
  // Only the first eight bytes are compared, because a restarted node may add the same line again.
  EXPECT_EQ(rig->m.LogTail(1000).substr(0, 8), "started\n");
}

TEST_F(NodeProgramChildren, LeftOversOnlyWhenTheyRunTheNodeProgram) {
  // A stranger named in node.pid is spared; a node program copy is killed with its tree;
  // unreadable agent pid files are removed without killing anything.
  platform::Process stranger = Copy(rig->dir() / "bin" / "sh-stranger", "sleep 60");
  std::ofstream(rig->dir() / "node.pid") << " " << stranger.Pid() << "\n";
  rig->m.killStale();
  // A false result means the wait ran out, so the stranger is still alive although node.pid named
  // it.
  EXPECT_FALSE(stranger.Wait(100ms));
  EXPECT_FALSE(fs::exists(rig->dir() / "node.pid"));

  const fs::path kid_file = rig->dir() / "kid";
  // The shell starts a background sleep, writes its process ID to the file and waits. That gives a
  // two-level tree in which killing the parent alone would leave the sleep running.
  platform::Process node = Copy(rig->dir() / "bin" / "dravok", "sleep 60 & echo $! > " + kid_file.string() + "; wait");
  // The redirection creates the file before echo fills it, so existence alone is not enough to
  // read a number from it.
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(kid_file) && fs::file_size(kid_file) > 0; }));
  const pid_t kid = std::stoi(base::ReadFile(kid_file).value());
  strays.push_back(kid);
  // A separate folder is needed because bin/dravok is running at this point, and Linux refuses to
  // open a running executable for writing.
  platform::Process agent = Copy(rig->dir() / "bin2" / "dravok", "sleep 60");
  std::ofstream(rig->dir() / "node.pid") << node.Pid();
  // The tab and the line ending around the number must be tolerated: the agent has to be found and
  // killed through this file.
  std::ofstream(rig->dir() / "node-gpu1.pid") << "\t" << agent.Pid() << "\r\n";
  std::ofstream(rig->dir() / "node-gpu2.pid") << "12x";
  std::ofstream(rig->dir() / "node-gpu3.pid") << stranger.Pid();
  rig->m.killStale();
  rig->m.killStaleAgents();
  EXPECT_TRUE(node.Wait(20s));
  EXPECT_TRUE(agent.Wait(20s));
  // The sleep is a grandchild, so the test has no handle to wait on and polls /proc instead, where
  // a zombie also counts as ended.
  EXPECT_TRUE(testkit::eventually([&] { return Gone(kid); }));
  EXPECT_FALSE(stranger.Wait(100ms));
  for (const char* f : {"node.pid", "node-gpu1.pid", "node-gpu2.pid", "node-gpu3.pid"})
    EXPECT_FALSE(fs::exists(rig->dir() / f)) << f;
}

TEST_F(NodeProgramChildren, StoppingEndsEveryNodeAndRemovesEveryPidFile) {
  Script("exec sleep 60");
  // Three groups give one main node and two agents, which is why agents() holds two entries below.
  groups = {{0}, {1}, {2}};
  rig->Apply();
  ASSERT_EQ(rig->m.Status().state, "running");
  ASSERT_EQ(rig->m.agents().size(), 2u);
  std::vector<processPtr> all = {rig->m.child()};
  for (const agentChild& a : rig->m.agents()) {
    ASSERT_TRUE(a.pr);
    all.push_back(a.pr);
  }
  for (const char* f : {"node.pid", "node-gpu1.pid", "node-gpu2.pid"}) EXPECT_TRUE(fs::exists(rig->dir() / f)) << f;
  // Entry 0 of the list is the main node, so entry 2 is the second agent, with device 2 and the
  // gpu2 files. IsSupersetOf ignores order and further arguments.
  EXPECT_THAT(all[2]->cmd, ::testing::IsSupersetOf(std::vector<std::string>{"-devices", "2", "-key", (rig->dir() / "node-gpu2.key").string()}));
  EXPECT_EQ(base::ReadFile(rig->dir() / "join-gpu2.token").value(), "jt1.fake");
  EXPECT_EQ(gw_.Count("/v1/contribute"), 2u);  // one join per agent; the main node's was the preparation's
  rig->m.Stop();
  for (const processPtr& p : all) EXPECT_TRUE(p->exited());
  for (const char* f : {"node.pid", "node-gpu1.pid", "node-gpu2.pid"}) EXPECT_FALSE(fs::exists(rig->dir() / f)) << f;
  EXPECT_EQ(rig->m.Status().state, "off");
  // Stopping must also clear the record of owned process roots, not just end the processes.
  EXPECT_TRUE(getOwnedRoots().empty());
}

// ---- the GPU split ----

MachineGPU Card(int index, std::string vendor, double gib) {
  return {.index = index, .name = "card", .vendor = std::move(vendor), .total_gib = gib};
}

// Zero groups means no split. That is the answer for a single card however large, for the word
// "one" and for mixed vendors; any other word splits. Small cards are left out before counting,
// and twenty cards stop at 16 groups.
TEST(GPUSplit, GroupsOfTheMachine) {
  struct Case {
    std::string name;
    std::vector<MachineGPU> gpus;
    std::string split;
    size_t groups;
  };
  std::vector<MachineGPU> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(Card(i, "nvidia", 16));
  const std::vector<Case> cases = {
      {"24 and 8 GiB", {Card(0, "nvidia", 24), Card(1, "nvidia", 8)}, "", 2},
      {"a 2 GiB card left out", {Card(0, "nvidia", 24), Card(1, "nvidia", 2), Card(2, "nvidia", 24)}, "", 2},
      {"twenty cards", twenty, "", 16},
      {"split one", {Card(0, "nvidia", 24), Card(1, "nvidia", 24)}, "one", 0},
      {"other split words split", {Card(0, "nvidia", 24), Card(1, "nvidia", 24)}, "each", 2},
      {"an Intel card beside", {Card(0, "nvidia", 24), Card(1, "intel", 16)}, "", 0},
      {"one big card", {Card(0, "nvidia", 80)}, "", 0},
  };
  for (const Case& c : cases) {
    MachineProfile p;
    p.gpus = c.gpus;
    auto g = groupsOf(p, c.split);
    EXPECT_EQ(g.size(), c.groups) << c.name;
  }
  MachineProfile p;
  p.gpus = {Card(0, "nvidia", 24), Card(1, "nvidia", 2), Card(2, "nvidia", 24)};
  // Groups hold the cards' own index values, not their positions after filtering: with card 1 left
  // out, the second group is 2.
  EXPECT_THAT(groupsOf(p, ""), ElementsAre(ElementsAre(0), ElementsAre(2)));
}

TEST(GPUSplit, PlanNamesFilesPerEntry) {
  ManagerRig rig;
  rig.m.Groups = [](const std::string& split) {
    // An empty list of groups still has to give a plan of one entry, with no devices and a total
    // of 1, as checked at the end.
    return split == "one" ? std::vector<std::vector<int>>{} : std::vector<std::vector<int>>{{0}, {1}};
  };
  auto plan = rig.m.plan();
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].Devices, std::vector<int>{0});
  EXPECT_EQ(plan[1].Devices, std::vector<int>{1});
  EXPECT_EQ(plan[1].Total, 2);
  const fs::path d = rig.dir();
  EXPECT_EQ(plan[1].keyFile(d), d / "node-gpu1.key");
  EXPECT_EQ(plan[1].tokenFile(d), d / "join-gpu1.token");
  EXPECT_EQ(plan[1].logFile(d), d / "node-gpu1.log");
  EXPECT_EQ(plan[1].pidFile(d), d / "node-gpu1.pid");
  // The first entry keeps the plain file names without a gpu suffix, the same ones a single node
  // uses.
  EXPECT_EQ(plan[0].pidFile(d), d / "node.pid");
  rig.Settings([](Config& c) { c.gpu_split = "one"; });
  plan = rig.m.plan();
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_TRUE(plan[0].Devices.empty());
  EXPECT_EQ(plan[0].Total, 1);
  EXPECT_EQ(devicesArg({0, 3, 12}), "0,3,12");
}

// Two NVIDIA cards listed by nvidia-smi beside an Intel card in the drm folder: the profile
// holds the NVIDIA cards only, so they split; without nvidia-smi the Intel card stops it.
TEST(GPUSplit, NvidiaBesideIntelFromTheMachine) {
  testkit::Scratch tools, sys;
  velmor::testing::PathGuard path(tools.path());
  velmor::testing::WriteMeminfo(sys / "meminfo", 32 * 1048576, 8 * 1048576, 10 * 1048576);
  velmor::testing::WriteDrmCard(sys / "drm", {.entry = "card0", .slot = "0000:00:02.0", .driver = "i915",
                                              .vendor = "0x8086", .device = "0xa7a0", .vram = 1 << 30});
  velmor::testing::WriteDrmCard(sys / "drm", {.entry = "card1", .slot = "0000:01:00.0", .driver = "nvidia",
                                              .vendor = "0x10de", .device = "0x2684"});
  const HostPaths paths{.drm = sys / "drm", .meminfo = sys / "meminfo"};
  // This has to be checked before the tool is installed below, as the same folders give the
  // opposite answer afterwards.
  EXPECT_TRUE(groupsOf(CollectMachine(paths), "").empty());
  faketools::Install(tools.path(), "nvidia-smi",
                     {{.args = std::vector<std::string>{"--query-gpu=index,name,memory.total,memory.free,"
                                                        "pcie.link.gen.current,pcie.link.width.current",
                                                        "--format=csv,noheader,nounits"},
                       .out = "0, NVIDIA GeForce RTX 4090, 24564, 23552, 4, 16\n"
                              "1, NVIDIA GeForce RTX 4090, 24564, 23552, 4, 16\n"},
                      {.exit = 1}});
  EXPECT_THAT(groupsOf(CollectMachine(paths), ""), ElementsAre(ElementsAre(0), ElementsAre(1)));
}

}  // namespace
}  // namespace velmor
