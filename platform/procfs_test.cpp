/*
 * Checks the /proc readers against processes whose facts are known: the test process itself, a
 * spawned shell and a forked child. Expected values come from separate calls, such as getppid or
 * the /proc/self/exe link, so the parser is not compared with itself. Order matters in the child
 * tests: a child is inspected while it is held running or still unreaped, and only then collected.
 */
#include "platform/procfs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace platform {
namespace {

TEST(ProcfsTest, ListsThisProcessWithItsDetails) {
  auto all = ListProcesses();
  ASSERT_TRUE(all) << all.error().message();
  auto self = std::ranges::find_if(*all, [](const ProcessInfo& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, all->end());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgrp());
  EXPECT_EQ(self->exe, std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_FALSE(self->cmdline.empty());
  EXPECT_EQ(std::filesystem::path(self->cmdline[0]).filename(), std::filesystem::path(self->exe).filename());
  EXPECT_GT(self->start_time, 0u);
}

TEST(ProcfsTest, ChildWithOddNameAndArguments) {
  // A name with spaces and parentheses must not confuse the stat parser.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("procfs_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stat line wraps the name in parentheses, so a parser that stops at the first ')' would
  // read the name as "a" and shift the fields after it.
  std::filesystem::path odd = dir / "a) b (c";
  std::filesystem::copy_file("/bin/sh", odd, std::filesystem::copy_options::overwrite_existing);
  SpawnOptions opts;
  // The shell waits on its standard input until the pipe is closed.
  opts.argv = {odd.string(), "-c", "read x; true", "a b", ""};
  opts.stdin_pipe = true;
  auto p = Spawn(opts);
  ASSERT_TRUE(p) << p.error().message();
  auto info = ReadProcess(p->Pid());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->name, "a) b (c");
  EXPECT_EQ(info->ppid, ::getpid());
  EXPECT_EQ(info->pgid, p->Pid());
  EXPECT_EQ(info->exe, odd.string());
  // Five entries, the last one empty: a split that drops empty pieces would return four.
  EXPECT_EQ(info->cmdline, (std::vector<std::string>{odd.string(), "-c", "read x; true", "a b", ""}));
  EXPECT_TRUE(IsAlive(p->Pid()));
  p->CloseStdin();
  EXPECT_TRUE(p->Wait().Success());
  EXPECT_FALSE(IsAlive(p->Pid()));
  EXPECT_FALSE(ReadProcess(p->Pid()));
  std::filesystem::remove_all(dir);
}

TEST(ProcfsTest, ZombieIsNotAlive) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // Not reaped yet: the entry stays, as a zombie.
  for (int i = 0; i < 2000 && IsAlive(pid); ++i) ::usleep(10000);
  EXPECT_FALSE(IsAlive(pid));
  // The entry stays readable until waitpid, so IsAlive must judge by the state and not by the
  // entry's existence.
  auto info = ReadProcessStat(pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, 'Z');
  ::waitpid(pid, nullptr, 0);
  // To kill, 0 and -1 mean groups of processes, so neither may pass as a live pid.
  EXPECT_FALSE(IsAlive(0));
  EXPECT_FALSE(IsAlive(-1));
}

}  // namespace
}  // namespace platform
