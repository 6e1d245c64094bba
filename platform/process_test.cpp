/*
 * Runs the tail buffer, spawning, waiting, tree killing and program lookup against real processes,
 * mostly shells, sleeps and small helper programs. Most tests start a child whose output goes to a
 * tail, wait for its end and compare the exit status and the kept text exactly. Tests that need a
 * running child use a long sleep and end it themselves, with a guard that kills the tree when the
 * scope is left early. Where an event in another process can't be waited for directly, the tests
 * poll the tail or /proc until it shows.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/procfs.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The helper programs land beside the test binaries.
std::string Helper(const char* name) {
  // The link leads to the running test binary, so the helpers are found whatever the working
  // folder is.
  std::string path = (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a string.
  EXPECT_EQ(::access(path.c_str(), X_OK), 0) << path << " is not built";
  return path;
}

// Owns one fresh folder for the length of a scope; the destructor removes it with everything the
// test put inside.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "platform_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Polls cond for up to 20 s; returns its last answer. Never a timing assertion: a
// slow machine only makes the loop run longer.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // The condition may have come true during the last sleep, so it is asked once more.
  return cond();
}

// Spawns argv with combined output kept in a tail.
base::Result<Process> SpawnTail(std::vector<std::string> argv, size_t tail = 1 << 16) {
  SpawnOptions opts;
  opts.argv = std::move(argv);
  opts.stdout_sink = Sink::Tail();
  opts.stderr_sink = Sink::Tail();
  opts.tail_bytes = tail;
  return Spawn(std::move(opts));
}

// Ends whatever is left of a test's child tree, also when an assertion fails.
struct KillOnExit {
  // Only a reference: the Process has to outlive the guard.
  Process& p;
  ~KillOnExit() { p.KillTree(); }
};

// A macro because ASSERT_TRUE must return from the test itself, and because the result, the
// reference and the guard have to live in the test's scope. The guard is declared last and so
// destroyed first, while the result still holds the Process. The variadic part puts braced lists
// back together, since the preprocessor splits them at their commas.
#define SPAWN_TAIL(var, ...)                                     \
  auto var##_result = SpawnTail(__VA_ARGS__);                    \
  ASSERT_TRUE(var##_result) << var##_result.error().message();   \
  Process& var = *var##_result;                                  \
  KillOnExit var##_guard{var}

// Reads the first line a helper prints (a pid).
pid_t FirstLinePid(Process& p) {
  std::string line;
  Eventually([&] {
    std::string t = p.Tail();
    // Without the newline the number may still be incomplete: "12" could be the start of "1234".
    size_t nl = t.find('\n');
    if (nl == std::string::npos) return false;
    line = t.substr(0, nl);
    return true;
  });
  // If no line came in time, line is empty and atoi gives 0, which callers rule out with ASSERT_GT
  // before they signal the pid.
  return static_cast<pid_t>(std::atoi(line.c_str()));
}

// Covers filling, wrapping and a single write larger than the buffer. With max 4, "xy" then
// "abcdef" leaves "cdef", and "z" pushes out the "c" to give "defz". A max of 0 must accept writes
// and keep nothing.
TEST(TailBufferTest, KeepsExactlyTheLastBytes) {
  struct Case {
    size_t max;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {4, {}, ""},
      {4, {"ab"}, "ab"},
      {4, {"ab", "cd"}, "abcd"},
      {4, {"ab", "cde"}, "bcde"},
      {4, {"abcdefgh"}, "efgh"},
      {4, {"abc", "d", "e", "fg"}, "defg"},
      {4, {"xy", "abcdef", "z"}, "def" "z"},
      {0, {"abc"}, ""},
  };
  for (const auto& c : cases) {
    TailBuffer t(c.max);
    for (const auto& w : c.writes) t.Write(w);
    EXPECT_EQ(t.Contents(), c.want) << "max " << c.max << " writes " << c.writes.size();
  }
}

TEST(TailBufferTest, DroppedLinesLeaveTheRestWhole) {
  struct Case {
    const char* name;
    size_t max;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"whole lines", 64, {"keep 1\nGET /poll 200\nkeep 2\n"}, "keep 1\nkeep 2\n"},
      {"a line split across writes", 64, {"keep 1\nGE", "T /po", "ll 200\nkee", "p 2\n"}, "keep 1\nkeep 2\n"},
      {"an unfinished line is shown", 64, {"keep 1\nlast wor", "ds"}, "keep 1\nlast words"},
      {"an unfinished dropped line is shown until it ends", 64, {"keep\nGET /poll"}, "keep\nGET /poll"},
      {"many dropped lines do not push out the rest", 16,
       {"last words\n", "GET /poll 503\nGET /poll 503\nGET /poll 503\nGET /poll 503\n"}, "last words\n"},
      {"a line longer than the tail is kept cut", 8, {"0123456789abcdef"}, "89abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TailBuffer t(c.max, {"GET /poll"});
    for (const auto& w : c.writes) t.Write(w);
    // Read without ending the last line first, so the text of an unfinished line has to be part of
    // the result as well.
    EXPECT_EQ(t.Contents(), c.want);
  }
}

TEST(SpawnTest, TailOfCombinedOutputKeepsExactlyTheLastBytes) {
  // Nearly 500 times more output than the tail holds, so the buffer wraps many times before the
  // end.
  const size_t total = 1'000'000, bound = 2048;
  SPAWN_TAIL(p, {Helper("proc_chatter"), std::to_string(total)}, bound);
  EXPECT_TRUE(p.Wait().Success());
  std::string want;
  // Rebuilds the bytes the helper has to print at positions 997952 to 999999. All are printable,
  // from '!' to '~', and the pattern repeats only every 251 bytes, so a tail that is off by a few
  // bytes does not match. The first one is 997952 % 251 = 227, then 227 % 94 = 39, and '!' + 39 is
  // 'H'.
  for (size_t i = total - bound; i < total; ++i) want.push_back(static_cast<char>('!' + (i % 251) % 94));
  EXPECT_EQ(p.Tail(), want);
}

// Quotes, globs, variables and separators would all be changed by a shell, so their unchanged
// arrival shows that none is involved.
TEST(SpawnTest, ArgumentsArriveUnchanged) {
  std::vector<std::string> args = {"plain",  "with space", "\"double\"", "'single'", "",
                                   "a\\b",   "$HOME",      "*",          "line\nfeed", "; ls",
                                   "汐桥", "--flag=x y"};
  std::vector<std::string> argv = {Helper("proc_args")};
  argv.insert(argv.end(), args.begin(), args.end());
  SPAWN_TAIL(p, argv);
  ASSERT_TRUE(p.Wait().Success());
  std::string want;
  // A NUL ends each argument because no argument can contain one. The empty argument shows up as a
  // lone NUL, and "with space" can't be mistaken for two arguments.
  for (const auto& a : args) want += a + '\0';
  EXPECT_EQ(p.Tail(), want);
}

// The three cases show a variable being overridden and one added, plain inheritance, and a
// replaced environment in which the inherited variables are gone. Unset variables print as
// nothing, so the last case gives "||only|".
TEST(SpawnTest, EnvironmentAndWorkingFolderReachTheChild) {
  TempDir dir;
  ::setenv("PLATFORM_TEST_KEPT", "kept", 1);
  ::setenv("PLATFORM_TEST_OVER", "old", 1);
  struct Case {
    SpawnOptions::EnvMode mode;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {SpawnOptions::EnvMode::kInherit, {"PLATFORM_TEST_OVER=new", "PLATFORM_TEST_ADDED=a b"}, "kept|new|a b|"},
      {SpawnOptions::EnvMode::kInherit, {}, "kept|old||"},
      {SpawnOptions::EnvMode::kReplace, {"PLATFORM_TEST_ADDED=only"}, "||only|"},
  };
  for (const auto& c : cases) {
    SpawnOptions opts;
    // pwd is named by its full path, so finding it does not depend on PATH, which the kReplace
    // case does not pass on.
    opts.argv = {"/bin/sh", "-c",
                 "printf '%s|%s|%s|%s\\n' \"$PLATFORM_TEST_KEPT\" \"$PLATFORM_TEST_OVER\" \"$PLATFORM_TEST_ADDED\" "
                 "\"$HOME\"; /bin/pwd -P"};
    opts.env_mode = c.mode;
    opts.env = c.env;
    // Empties the inherited HOME, so that the fourth field is blank here as it is in the kReplace
    // case.
    if (c.mode == SpawnOptions::EnvMode::kInherit) opts.env.push_back("HOME=");
    opts.dir = dir.path();
    opts.stdout_sink = Sink::Tail();
    auto p = Spawn(opts);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(p->Wait().Success());
    // pwd -P prints the path with symbolic links resolved, so the expected folder has to be
    // resolved too.
    EXPECT_EQ(p->Tail(), c.want + "\n" + fs::canonical(dir.path()).string() + "\n");
  }
  ::unsetenv("PLATFORM_TEST_KEPT");
  ::unsetenv("PLATFORM_TEST_OVER");
}

// $$ is the shell's own pid, so the last two scripts end the shell by a signal. The code is then
// -1, which keeps such an end apart from every real exit code.
TEST(SpawnTest, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code, signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", c.script};
    auto p = Spawn(opts);
    ASSERT_TRUE(p) << p.error().message();
    ExitStatus st = p->Wait();
    EXPECT_EQ(st.code, c.code) << c.script;
    EXPECT_EQ(st.signal, c.signal) << c.script;
    EXPECT_EQ(st.String(), c.text);
    // The status must stay readable after Wait has returned it.
    EXPECT_EQ(p->Poll().has_value(), true);
  }
}

// A program that can't be executed, or a folder that can't be entered, has to come back as an
// error from Spawn itself, not as the exit status of a child. The strings with a NUL are built
// with an explicit length, since a plain literal would stop at the NUL: "A=1", the NUL and "B=2"
// make 7 bytes. Argument numbers in the messages are argv indexes, with the program at 0.
TEST(SpawnTest, StartFailuresAreErrors) {
  TempDir dir;
  struct Case {
    SpawnOptions opts;
    std::string want;
  } cases[] = {
      {{.argv = {}}, "start: empty argument vector"},
      {{.argv = {"/nonexistent/prog"}}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{.argv = {"platform-test-no-such-program"}},
       "exec: \"platform-test-no-such-program\": executable file not found in $PATH"},
      {{.argv = {"/bin/true"}, .dir = "/nonexistent/dir"}, "chdir /nonexistent/dir: no such file or directory"},
      {{.argv = {"/bin/true"}, .stdout_sink = Sink::File("/nonexistent/dir/out.log")},
       "start: open /nonexistent/dir/out.log: no such file or directory"},
      {{.argv = {dir.path().string()}},
       base::StrCat("fork/exec ", dir.path().string(), ": permission denied")},
      // A NUL would cut the text short: /bin/true would run, "keep" or A=1 arrive.
      {{.argv = {std::string("/bin/true\0/x", 12)}}, "start: program name holds a NUL byte"},
      {{.argv = {"/bin/true", "ok", std::string("keep\0--dropped", 14)}}, "start: argument 2 holds a NUL byte"},
      {{.argv = {"/bin/true"}, .env = {"X=1", std::string("A=1\0B=2", 7)}},
       "start: environment entry \"A\" holds a NUL byte"},
      {{.argv = {"/bin/true"}, .env_mode = SpawnOptions::EnvMode::kReplace, .env = {std::string("A=1\0B=2", 7)}},
       "start: environment entry \"A\" holds a NUL byte"},
      {{.argv = {"/bin/true"}, .dir = std::string("/tmp\0/x", 7)}, "start: working folder holds a NUL byte"},
  };
  for (auto& c : cases) {
    auto p = Spawn(c.opts);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
}

TEST(SpawnTest, OutputFileIsAppendedTo) {
  TempDir dir;
  fs::path log = dir.path() / "child.log";
  // The temporary stream is closed at the end of this statement, so the line is in the file before
  // the child starts.
  std::ofstream(log) << "before\n";
  SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "echo out; echo err >&2"};
  opts.stdout_sink = Sink::File(log);
  // Both streams name the same file. Each has to append, or "err" would overwrite what is already
  // there.
  opts.stderr_sink = Sink::File(log);
  auto p = Spawn(opts);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->Wait().Success());
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "before\nout\nerr\n");
}

TEST(SpawnTest, StdinPipeAndNullStdin) {
  SpawnOptions opts;
  opts.argv = {"/bin/cat"};
  opts.stdin_pipe = true;
  opts.stdout_sink = Sink::Tail();
  auto p = Spawn(opts);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->WriteStdin("hello\n"));
  // cat ends only when its input does; with the pipe left open the Wait below would never return.
  p->CloseStdin();
  ASSERT_TRUE(p->Wait().Success());
  EXPECT_EQ(p->Tail(), "hello\n");
  // Writing after the child is gone is an error, not a SIGPIPE.
  EXPECT_FALSE(p->WriteStdin("late"));

  SpawnOptions quiet;
  quiet.argv = {"/bin/cat"};
  quiet.stdout_sink = Sink::Tail();
  auto q = Spawn(quiet);
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_TRUE(q->Wait().Success());  // /dev/null: cat sees the end at once
  EXPECT_EQ(q->Tail(), "");
}

TEST(SpawnTest, WriteToChildThatClosedStdinFails) {
  SpawnOptions opts;
  // The shell closes its standard input and then stays alive, so the write has to fail because of
  // the closed pipe and not because the child has ended.
  opts.argv = {"/bin/sh", "-c", "exec 0<&-; sleep 1000"};
  opts.stdin_pipe = true;
  auto p = Spawn(opts);
  ASSERT_TRUE(p) << p.error().message();
  // 1 MiB is more than a Linux pipe holds by default (64 KiB), so the pipe can't simply absorb the
  // write when it comes before the shell has closed its end.
  std::string big(1 << 20, 'x');
  bool failed = Eventually([&] { return !p->WriteStdin(big); });
  EXPECT_TRUE(failed);
  // This test has no guard, and destroying a Process does not kill the child, so the shell and its
  // sleep are ended here.
  p->KillTree();
  p->Wait();
}

TEST(SpawnTest, ChildRunsInItsOwnProcessGroup) {
  SPAWN_TAIL(p, {"/bin/sleep", "1000"});
  auto info = ReadProcessStat(p.Pid());
  ASSERT_TRUE(info);
  // A group id equal to the pid means the child leads its group. Signals sent to that group then
  // can't reach the test process.
  EXPECT_EQ(info->pgid, p.Pid());
  p.Kill();
  EXPECT_EQ(p.Wait().signal, SIGKILL);
}

TEST(WaitTest, TimeOutThenKill) {
  SPAWN_TAIL(p, {"/bin/sleep", "1000"});
  EXPECT_FALSE(p.Wait(50ms).has_value());
  EXPECT_FALSE(p.Poll().has_value());
  p.KillTree();
  auto st = p.Wait(std::chrono::nanoseconds::max());  // no overflow: waits for the end
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  // IsAlive counts a zombie as ended, so this holds whether or not the /proc entry is already
  // gone.
  EXPECT_FALSE(IsAlive(p.Pid()));
}

TEST(WaitTest, ManyWaitersSeeTheSameEnd) {
  SPAWN_TAIL(p, {"/bin/sleep", "1000"});
  // Each thread writes only its own element and the vector never grows, so no lock is needed.
  std::vector<int> signals(4, 0);
  {
    // jthread joins on destruction, so the end of this block guarantees that all four results are
    // written before they are read.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&, i] { signals[i] = p.Wait().signal; });
    // Some waiters may not have called Wait yet when the child dies; they have to get the same
    // status as those already waiting.
    p.KillTree();
  }
  EXPECT_THAT(signals, testing::Each(SIGKILL));
}

TEST(KillTreeTest, GraceLetsTermWorkAndEscalatesToKill) {
  struct Case {
    std::string script;
    int want_signal;
  } cases[] = {
      {"exec sleep 1000", SIGTERM},
      // Ignores SIGTERM (and so does the sleep it starts): only SIGKILL ends it.
      {"trap '' TERM; sleep 1000; sleep 1000", SIGKILL},
  };
  for (const auto& c : cases) {
    SPAWN_TAIL(p, {"/bin/sh", "-c", c.script});
    // Let the shell set its trap before it is signalled.
    Eventually([&] {
      // Once a sleep is seen, the script has passed its trap line. In the first case exec keeps
      // the pid, so the sleep is p itself; in the second it is a child of the shell.
      return std::ranges::any_of(ListProcessStats(), [&](const ProcessInfo& i) {
        return (i.ppid == p.Pid() || i.pid == p.Pid()) && i.name == "sleep";
      });
    });
    // The first script dies of SIGTERM at once. The second outlasts the 200 ms and shows SIGKILL
    // as its end.
    p.KillTree(200ms);
    EXPECT_EQ(p.Wait().signal, c.want_signal) << c.script;
  }
}

TEST(KillTreeTest, GrandchildThatLeftTheGroupDiesWithItsTree) {
  SPAWN_TAIL(p, {Helper("proc_tree")});
  pid_t grandchild = FirstLinePid(p);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(IsAlive(grandchild));
  auto info = ReadProcessStat(grandchild);
  ASSERT_TRUE(info);
  EXPECT_NE(info->pgid, p.Pid());  // only the /proc walk can find it
  p.KillTree();
  EXPECT_EQ(p.Wait().signal, SIGKILL);
  // The grandchild is not a child of this process, so it can't be waited for and its end is polled
  // in /proc.
  EXPECT_TRUE(Eventually([&] { return !IsAlive(grandchild); }));
}

TEST(KillTreeTest, FreeFunctionByPidAndEndedPid) {
  SPAWN_TAIL(p, {Helper("proc_tree")});
  pid_t grandchild = FirstLinePid(p);
  ASSERT_GT(grandchild, 0);
  KillTree(p.Pid(), 100ms);
  // Whether SIGTERM is enough or SIGKILL has to follow depends on the helper, so any signal will
  // do.
  EXPECT_TRUE(p.Wait().signal != 0);
  EXPECT_TRUE(Eventually([&] { return !IsAlive(grandchild); }));
  // Nothing left to kill: returns quietly.
  KillTree(p.Pid());
  KillTree(grandchild);
  // For kill(2) a pid of 0 means the caller's own process group; passed on as it is, it would hit
  // the test run itself.
  KillTree(0);
}

// The "no" run is the control: there the child outlives its parent, so its end in the "yes" run
// can't be put down to the parent's death alone.
TEST(DieWithParentTest, ChildEndsWhenItsParentIsKilled) {
  for (bool die : {true, false}) {
    SPAWN_TAIL(parent, {Helper("proc_pdeath"), die ? "yes" : "no"});
    pid_t child = FirstLinePid(parent);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(IsAlive(child));
    parent.Kill();  // the parent alone, by force
    EXPECT_EQ(parent.Wait().signal, SIGKILL);
    if (die) {
      EXPECT_TRUE(Eventually([&] { return !IsAlive(child); }));
    } else {
      EXPECT_TRUE(IsAlive(child));  // nothing else ends it
      // The orphan has been given a new parent, so a walk from the dead one no longer leads to it
      // and it has to be killed by its own pid.
      KillTree(child);
      EXPECT_TRUE(Eventually([&] { return !IsAlive(child); }));
    }
  }
}

TEST(LookPathTest, Table) {
  TempDir tmp;
  fs::path a = tmp.path() / "a", b = tmp.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // The mode is set with chmod after the file exists, because the mode of a newly created file is
  // reduced by the umask.
  auto make = [](const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  };
  make(a / "tool", 0755);
  make(b / "tool", 0755);     // shadowed by a/tool
  make(a / "plain", 0644);    // not executable
  make(b / "plain", 0755);    // so b/plain is found
  fs::create_directories(a / "dir");  // a folder is never a match
  make(b / "dir", 0755);
  // The lookup has to return the link's own path and not that of its target.
  fs::create_symlink(b / "tool", a / "link");
  // Lies outside both PATH folders, so only the checks on the current folder can meet it.
  make(tmp.path() / "here", 0755);

  std::string path_list = a.string() + ":" + b.string();
  // A search passes over unusable matches in silence: a/plain has mode 0644, so b/plain is the
  // answer. A name with a slash has no second candidate, so its error tells the actual reason.
  struct Case {
    std::string path_env;
    std::string name;
    std::string want;  // a path, or "error: <message>"
  } cases[] = {
      {path_list, "tool", (a / "tool").string()},
      {path_list, "plain", (b / "plain").string()},
      {path_list, "dir", (b / "dir").string()},
      {path_list, "link", (a / "link").string()},
      {path_list, "missing", "error: exec: \"missing\": executable file not found in $PATH"},
      {path_list, "", "error: exec: \"\": executable file not found in $PATH"},
      {"", "tool", "error: exec: \"tool\": executable file not found in $PATH"},
      {path_list, (a / "plain").string(), "error: exec: \"" + (a / "plain").string() + "\": permission denied"},
      {path_list, (a / "tool").string(), (a / "tool").string()},
      {path_list, (a / "nope").string(),
       "error: exec: \"" + (a / "nope").string() + "\": stat " + (a / "nope").string() + ": no such file or directory"},
      {path_list, (a / "dir").string(), "error: exec: \"" + (a / "dir").string() + "\": is a directory"},
  };
  // PATH belongs to the whole process, so it is put back at the end for later tests. The value is
  // copied because setenv may invalidate the pointer from getenv.
  std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    ::setenv("PATH", c.path_env.c_str(), 1);
    auto got = LookPath(c.name);
    std::string text = got ? *got : "error: " + got.error().message();
    EXPECT_EQ(text, c.want) << "PATH=" << c.path_env << " name=" << c.name;
  }
  // Matches relative to the current folder are refused; "./here" by hand is fine.
  fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  // The leading colon makes an empty first entry, which stands for the current folder just as "."
  // does.
  for (std::string p : {std::string(":") + a.string(), std::string(".")}) {
    ::setenv("PATH", p.c_str(), 1);
    auto got = LookPath("here");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "exec: \"here\": cannot run executable found relative to current directory");
  }
  // The slash bypasses PATH, and the name comes back as given, not made absolute.
  EXPECT_EQ(LookPath("./here").value_or(""), "./here");
  // Leaves the temporary folder before tmp removes it, so later tests don't run in a deleted
  // folder.
  fs::current_path(cwd);
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace platform
