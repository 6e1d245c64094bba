/*
 * Pins down how an engine spec becomes a command, how that command runs, how specs are loaded and
 * reported, and how the node waits for an engine to be installed. The expansion tests compare
 * plain strings, while the others work on real files in a Scratch folder, and one runs a shell
 * script. The install tests share a fixture whose since field carries the wait from one check to
 * the next, so the order of checks and clock advances matters there.
 */
#include "dravok/node/engine/spec.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/files.h"

namespace node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "engine-spec-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable buffer, and path_ can be taken
    // only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    // With an error_code, file system errors are not thrown; an exception leaving a destructor
    // would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a match with non-empty text also
// proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fit::EngineSpec spec(int max_parallel = 0) {
  fit::EngineSpec s;
  s.ID = "vx";
  s.Version = "1.2";
  s.Roles = {"chat"};
  s.Exe = "vx-serve";
  s.MaxParallel = max_parallel;
  return s;
}

TEST(SpecExpand, Table) {
  struct Case {
    std::string tmpl;
    int max_parallel, parallel, ctx;
    std::string want;
  };
  // {parallel} is the smaller of the spec's limit and the assignment's value, and 0 on either side
  // gives 1: 4 and 8 give 4, 16 and 8 give 8. Doubled braces are no escape; the inner {port} is
  // still replaced.
  for (const Case& c : std::vector<Case>{
           {"--port={port}", 0, 0, 0, "--port=19101"},
           {"{host}:{port}", 0, 0, 0, "127.0.0.1:19101"},
           {"{parallel}", 0, 8, 0, "1"},
           {"{parallel}", 4, 8, 0, "4"},
           {"{parallel}", 4, 0, 0, "1"},
           {"{parallel}", 16, 8, 0, "8"},
           {"{ctx}", 0, 0, 0, "0"},
           {"{ctx}", 0, 0, 4096, "4096"},
           {"{model}", 0, 0, 0, "/m/{port}.gguf"},  // replaced text is not searched again
           {"{unknown} {port} {", 0, 0, 0, "{unknown} 19101 {"},
           {"{{port}}", 0, 0, 0, "{19101}"},
       }) {
    wire::Assignment a;
    a.Parallel = c.parallel;
    a.Ctx = c.ctx;
    EXPECT_EQ(specExpand(c.tmpl, "/m/{port}.gguf", 19101, spec(c.max_parallel), a), c.want) << c.tmpl;
  }
}

TEST(SpecCommand, ExpandsArgsAndEnvInOrder) {
  fit::EngineSpec s = spec(2);
  s.Args = {"serve", "--model", "{model}", "--port", "{port}"};
  // Both settings of one variable must survive in this order. The first becomes 2 because the
  // spec's limit of 2 is below the assignment's 4.
  s.Env = {"VX_SLOTS={parallel}", "VX_SLOTS=9"};
  wire::Assignment a;
  a.Parallel = 4;
  specCmd c = specCommand("/opt/vx/1.2", "/m.gguf", 9100, s, a);
  EXPECT_EQ(c.program, "/opt/vx/1.2/vx-serve");
  EXPECT_EQ(c.args, (std::vector<std::string>{"serve", "--model", "/m.gguf", "--port", "9100"}));
  EXPECT_EQ(c.env, (std::vector<std::string>{"VX_SLOTS=2", "VX_SLOTS=9"}));
}

TEST(StartSpec, RunsInTheRootWithTheLaterVariable) {
  Scratch root;
  fit::EngineSpec s = spec();
  s.Exe = "vx.sh";
  s.Args = {"{port}"};
  s.Env = {"VX_A=1", "VX_A=2"};
  {
    // The temporary stream closes at the end of the statement, so the script is fully written
    // before it is run.
    std::ofstream(root.path() / "vx.sh") << "#!/bin/sh\necho \"$1 $VX_A $(pwd)\"\n";
  }
  // ofstream creates files without the execute bit, which starting the script by its path needs.
  fs::permissions(root.path() / "vx.sh", fs::perms::owner_all);
  auto p = startSpec(root.path().string(), "/m.gguf", 9100, s, {});
  ASSERT_TRUE(p) << p.error().message();
  // Polls for about 10 s at most (1000 times 10 ms), so a hanging script fails the next assertion
  // instead of blocking the run.
  for (int i = 0; i < 1000 && !(*p)->Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE((*p)->Exited());
  // The path is made canonical because the temporary folder may be reached through a symbolic
  // link. The newline that echo writes is not part of Output.
  EXPECT_EQ((*p)->Output().value(), "9100 2 " + fs::canonical(root.path()).string());
}

TEST(LoadEngineSpecs, EmptyPathMissingFileAndTable) {
  auto none = loadEngineSpecs("");
  ASSERT_TRUE(none);
  // No path is a success without a table; a path that is absent or does not parse is an error.
  EXPECT_FALSE(none->has_value());
  Scratch dir;
  EXPECT_FALSE(loadEngineSpecs((dir.path() / "absent.json").string()));
  std::ofstream(dir.path() / "bad.json") << "{not json";
  EXPECT_FALSE(loadEngineSpecs((dir.path() / "bad.json").string()));
}

// The table is filled with b before a to show the sorting. A limit of 0 is reported as 1, the same
// default that {parallel} uses.
TEST(SpecReports, SortedWithParallelDefault) {
  specTable t;
  t["b"] = spec(0), t["b"].ID = "b";
  t["a"] = spec(3), t["a"].ID = "a";
  t["a"].ResumeFast = true;
  auto r = specReports(&t);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ID, "a");
  EXPECT_EQ(r[0].MaxParallel, 3);
  EXPECT_TRUE(r[0].ResumeFast);
  EXPECT_EQ(r[1].ID, "b");
  EXPECT_EQ(r[1].MaxParallel, 1);
  EXPECT_TRUE(specReports(nullptr).empty());
  specTable empty;
  EXPECT_TRUE(specReports(&empty).empty());
}

class InstallFor : public ::testing::Test {
 protected:
  // Declared first because the two paths below are initialized from it.
  Scratch tmp;
  fs::path installs = tmp.path() / "requests" / "deep";
  fs::path root = tmp.path() / "engines" / "vx" / "1.2";
  base::FakeClock clock;
  // The caller's side of the wait: a default Time means that none is running. The check sets it
  // when it asks and resets it when the wait ends.
  base::Time since;

  installCheck check() { return specInstallFor(installs.string(), root.string(), since, clock.Now(), spec()); }
};

TEST_F(InstallFor, AsksOnceAndFindsTheProgram) {
  installCheck c = check();
  EXPECT_FALSE(c.ready);
  EXPECT_EQ(c.fail, "");
  EXPECT_EQ(since, clock.Now());
  const fs::path need = installs / "need-engine-vx";
  EXPECT_EQ(slurp(need), base::FormatRFC3339(clock.Now()));
  struct stat st {};
  ASSERT_EQ(::stat(need.c_str(), &st), 0);
  // The mask drops the file type, which st_mode carries beside the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(installs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A folder named like the program does not count.
  fs::create_directories(root / "vx-serve");
  clock.Advance(1h);
  EXPECT_FALSE(check().ready);
  EXPECT_EQ(slurp(need), base::FormatRFC3339(clock.Now() - 1h)) << "the old need file is kept";
  fs::remove(root / "vx-serve");
  std::ofstream(root / "vx-serve") << "x";
  EXPECT_TRUE(check().ready);
  EXPECT_EQ(since, base::Time()) << "the wait ends";
}

TEST_F(InstallFor, FailedFileIsConsumed) {
  // This first check also creates the installs folder, without which the failed file below could
  // not be written.
  check();
  std::ofstream(installs / "failed-engine-vx") << "  disk full\n";
  installCheck c = check();
  EXPECT_EQ(c.fail, "install failed: disk full");
  // Left in place, the file would make the next check report the same failure instead of starting
  // a new wait.
  EXPECT_FALSE(fs::exists(installs / "failed-engine-vx"));
  EXPECT_EQ(since, base::Time());
  EXPECT_EQ(check().fail, "") << "a later check starts a new wait";
}

TEST_F(InstallFor, GivesUpAfterThreeHoursAndStartsAgain) {
  check();
  clock.Advance(3h);
  EXPECT_EQ(check().fail, "") << "exactly the limit still waits";
  clock.Advance(1s);
  EXPECT_EQ(check().fail, "the client did not install engine vx in time");
  EXPECT_EQ(since, base::Time());
  // Giving up has reset since, so this check counts as a first one and starts the three hours
  // afresh.
  EXPECT_EQ(check().fail, "");
  EXPECT_EQ(since, clock.Now());
}

TEST_F(InstallFor, NoInstallFolder) {
  base::Time s;
  // Without a folder to leave the request in there is nothing to wait for, so the very first check
  // fails.
  installCheck c = specInstallFor("", root.string(), s, clock.Now(), spec());
  EXPECT_EQ(c.fail, "engine vx is not installed on this node");
}

}  // namespace
}  // namespace node
