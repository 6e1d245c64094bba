#include "client/share/procs/procs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/procfs.h"
#include "testing/kit/scratch.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using testkit::eventually;
using testkit::Scratch;

fs::path testProgram(const std::string& name) {
  const char* dir = std::getenv("DV_TESTS_DIR");
  fs::path base = dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe").parent_path();
  return base / name;
}

// Starts prog and returns it once it has printed its first line, parsed as a pid.
struct Started {
  platform::Process proc;
  pid_t printed = 0;
};
Started startPrinting(const fs::path& prog) {
  platform::SpawnOptions o;
  o.argv = {prog.string()};
  o.stdout_sink = platform::Sink::Tail();
  auto p = platform::Spawn(std::move(o));
  EXPECT_TRUE(p) << prog << ": " << (p ? "" : p.error().message());
  if (!p) std::abort();
  Started s{std::move(*p)};
  EXPECT_TRUE(eventually([&] { return s.proc.Tail().find('\n') != std::string::npos; })) << prog;
  s.printed = std::stoi(s.proc.Tail());
  return s;
}

platform::Process startCopy(const fs::path& file) {
  fs::create_directories(file.parent_path());
  fs::copy_file("/bin/sleep", file);
  platform::SpawnOptions o;
  o.argv = {file.string(), "1000"};
  auto p = platform::Spawn(std::move(o));
  EXPECT_TRUE(p) << file;
  if (!p) std::abort();
  // Wait until the exec has happened, so /proc shows the copy and not this test.
  EXPECT_TRUE(eventually([&] {
    auto info = platform::ReadProcess(p->Pid());
    return info && info->exe.find(file.filename().string()) != std::string::npos;
  }));
  return std::move(*p);
}

TEST(ProcsIsDravok, TellsTheNodeProgramByItsFileName) {
  Scratch tmp;
  struct Case {
    std::string name;
    fs::path file;  // a copy of a program run under this path
    bool want;
  };
  const Case cases[] = {
      {"copied as dravok", tmp / "bin" / "dravok", true},
      {"upper-case name", tmp / "bin" / "DRAVOK-node", true},
      {"own name in a dravok folder", tmp / "dravok" / "sleep", false},
      {"own name", tmp / "other" / "sleep", false},
  };
  for (const Case& c : cases) {
    platform::Process p = startCopy(c.file);
    EXPECT_EQ(isDravok(p.Pid()), c.want) << c.name;
    p.Kill();
    p.Wait();
  }

  // A program whose file was removed while it runs is still told by its name.
  {
    platform::Process p = startCopy(tmp / "gone" / "dravok");
    fs::remove(tmp / "gone" / "dravok");
    EXPECT_TRUE(isDravok(p.Pid()));
    p.Kill();
    p.Wait();
  }

  // An ended process (even one that ran dravok), pid 1 and no pid at all are never confirmed.
  platform::Process ended = startCopy(tmp / "ended" / "dravok");
  pid_t ended_pid = ended.Pid();
  ended.Kill();
  ended.Wait();
  EXPECT_FALSE(isDravok(ended_pid));
  EXPECT_FALSE(isDravok(1));
  EXPECT_FALSE(isDravok(0));
  EXPECT_FALSE(isDravok(-1));
}

TEST(ProcsKillTree, EndsAGrandchildThatLeftTheGroup) {
  Started tree = startPrinting(testProgram("proc_tree"));
  const pid_t grandchild = tree.printed;
  ASSERT_TRUE(platform::IsAlive(grandchild));
  ASSERT_NE(platform::ReadProcessStat(grandchild)->pgid, tree.proc.Pid());

  killTree(tree.proc.Pid());
  EXPECT_FALSE(tree.proc.Wait().Success());
  EXPECT_TRUE(eventually([&] { return !platform::IsAlive(grandchild); }));

  // Once ended, the same pid is left alone and nothing fails.
  killTree(tree.proc.Pid());
  killTree(0);
}

TEST(ProcsEngine, EndsWhenItsParentIsKilledByForce) {
  Started parent = startPrinting(testProgram("proc_engine_parent"));
  const pid_t engine = parent.printed;
  ASSERT_TRUE(platform::IsAlive(engine));
  parent.proc.Signal(SIGKILL);
  parent.proc.Wait();
  EXPECT_TRUE(eventually([&] { return !platform::IsAlive(engine); }));
}

TEST(ProcsEngine, AttachNeedsAStartedProcess) {
  EXPECT_EQ(attachEngine(nullptr).error().message(), "attachEngine: process not started");
  platform::SpawnOptions o;
  o.argv = {"/bin/true"};
  auto p = spawnEngine(std::move(o));
  ASSERT_TRUE(p);
  EXPECT_TRUE(attachEngine(&*p));
  platform::Process moved = std::move(*p);
  EXPECT_EQ(attachEngine(&*p).error().message(), "attachEngine: process not started");
  moved.Wait();
}

TEST(ProcsFreePort, GivesAPortOneCanListenOn) {
  int port = freePort();
  ASSERT_GT(port, 0);
  net::Router r;
  net::Server srv(net::ServerOptions{}, r.AsService());
  EXPECT_TRUE(srv.ListenTCP("127.0.0.1:" + std::to_string(port))) << port;
}

}  // namespace
}  // namespace velmor
