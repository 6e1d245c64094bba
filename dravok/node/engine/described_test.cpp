/*
 * Tests template expansion, command building, a real spawn, table loading, reports and the install
 * wait, all in scratch folders. The install tests run the same steps for three kinds of install
 * through one fixture. Its fake clock and since member play the part of the serve loop's, so hours
 * pass without sleeping. Each check() call there is one tick that may file a request, consume a
 * failure or reset the clock, so the order of calls within a test matters.
 */
#include "dravok/node/engine/described.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include "base/files.h"
#include "testing/kit/scratch.h"

namespace node {
namespace {

using testkit::Scratch;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so comparing with a timestamp also proves
// that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default of 0 leaves the parallel limit unset, which the code under test treats as 1. The id
// vx is also part of the request names and messages expected by the "engine" install case.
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
  // The numbers in a row are the spec's limit, the requested parallel count and the context. Limit
  // 4 with 8 requested gives 4, and limit 16 gives the requested 8. A context of 0 is written as
  // it is, with no fallback.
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
  // The first entry becomes min(2, 4) = 2. Both entries must survive, since specCommand does not
  // merge duplicates and leaves the choice to the spawn.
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
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it runs; an open writer can make the start fail with "text file
    // busy".
    std::ofstream(root.path() / "vx.sh") << "#!/bin/sh\necho \"$1 $VX_A $(pwd)\"\n";
  }
  // A file made by a stream has no execute permission, and the script is started directly.
  fs::permissions(root.path() / "vx.sh", fs::perms::owner_all);
  auto p = startSpec(root.path().string(), "/m.gguf", 9100, s, {});
  ASSERT_TRUE(p) << p.error().message();
  // At most 1000 polls of 10 ms, about 10 seconds, so a hung child fails the next assertion
  // instead of blocking the run.
  for (int i = 0; i < 1000 && !(*p)->Exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE((*p)->Exited());
  // One line proves the expanded argument, the later variable and the working folder. canonical
  // resolves links in the scratch path, as pwd may print the resolved one, and the newline from
  // echo is gone because Output trims.
  EXPECT_EQ((*p)->Output().value(), "9100 2 " + fs::canonical(root.path()).string());
}

TEST(LoadEngineSpecs, EmptyPathMissingFileAndTable) {
  auto none = loadEngineSpecs("");
  ASSERT_TRUE(none);
  // The outer Result succeeded while the optional inside is empty, unlike the missing and
  // malformed files below, which are errors.
  EXPECT_FALSE(none->has_value());
  Scratch dir;
  EXPECT_FALSE(loadEngineSpecs((dir.path() / "absent.json").string()));
  std::ofstream(dir.path() / "bad.json") << "{not json";
  EXPECT_FALSE(loadEngineSpecs((dir.path() / "bad.json").string()));
}

TEST(SpecReports, SortedWithParallelDefault) {
  specTable t;
  // Inserted as b and then a, so the order checked below comes from the map and not from
  // insertion.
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

// The install wait of a described engine and of stable-diffusion.cpp (image and video):
// the same steps with their own file names, program checks and limits.
struct installKind {
  // Also the suffix of the test name, so it must be unique and made of letters and digits, as
  // gtest requires.
  const char* name;
  std::string need, failed;
  base::Duration limit;
  std::string too_late, not_installed;
  // Program paths (relative to the root) that make it installed.
  std::vector<std::string> programs;
  bool video = false;
  // Chooses specInstallFor over sdInstallFor; video is read only when this is false.
  bool engine = true;
};

// gtest finds this overload by argument type and prints the name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const installKind& k, std::ostream* os) { *os << k.name; }

class InstallFor : public ::testing::TestWithParam<installKind> {
 protected:
  // Must stay above the two paths, which are built from it: members are initialised in the order
  // they are declared.
  Scratch tmp;
  // Two levels that do not exist yet, so the first check has to create the parent as well.
  fs::path installs = tmp.path() / "requests" / "deep";
  fs::path root = tmp.path() / "engines" / "vx" / "1.2";
  base::FakeClock clock;
  // Kept from one check to the next, and zero at first: no wait is running.
  base::Time since;

  installCheck check(const std::string& dir) {
    const installKind& k = GetParam();
    if (k.engine) return specInstallFor(dir, root.string(), since, clock.Now(), spec());
    return sdInstallFor(dir, root.string(), k.video, since, clock.Now());
  }
  installCheck check() { return check(installs.string()); }
  // Sets no execute permission; the install checks look only at what type of file is there.
  void install(const std::string& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
  }
};

TEST_P(InstallFor, AsksOnceAndFindsTheProgram) {
  const installKind& k = GetParam();
  installCheck c = check();
  EXPECT_FALSE(c.ready);
  EXPECT_EQ(c.fail, "");
  EXPECT_EQ(since, clock.Now());
  const fs::path need = installs / k.need;
  EXPECT_EQ(slurp(need), base::FormatRFC3339(clock.Now()));
  struct stat st {};
  ASSERT_EQ(::stat(need.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(installs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Folders named like the programs do not count.
  for (const auto& p : k.programs) fs::create_directories(root / p);
  // Ten minutes is below the shortest limit of the three kinds, 30 minutes, so the wait goes on.
  clock.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(check().ready);
  EXPECT_EQ(slurp(need), base::FormatRFC3339(clock.Now() - std::chrono::minutes(10))) << "the old need file is kept";
  for (size_t i = 0; i < k.programs.size(); ++i) {
    // The folder of the same name has to go before a file can take its place. Only the last
    // program may turn the result to ready: for sdvideo, sd-cli alone is not enough and bin/ffmpeg
    // completes it.
    fs::remove(root / k.programs[i]);
    install(k.programs[i]);
    EXPECT_EQ(check().ready, i + 1 == k.programs.size()) << k.programs[i];
  }
  EXPECT_EQ(since, base::Time()) << "the wait ends";
}

TEST_P(InstallFor, FailedFileIsConsumed) {
  // Creates the install folder, without which the stream below could not open its file.
  check();
  std::ofstream(installs / GetParam().failed) << "  disk full\n";
  installCheck c = check();
  EXPECT_EQ(c.fail, "install failed: disk full");
  EXPECT_FALSE(fs::exists(installs / GetParam().failed));
  EXPECT_EQ(since, base::Time());
  EXPECT_EQ(check().fail, "") << "a later check starts a new wait";
}

TEST_P(InstallFor, GivesUpAtTheLimitAndStartsAgain) {
  check();
  clock.Advance(GetParam().limit);
  EXPECT_EQ(check().fail, "") << "exactly the limit still waits";
  clock.Advance(1s);
  EXPECT_EQ(check().fail, GetParam().too_late);
  EXPECT_EQ(since, base::Time());
  // Giving up zeroed the clock, so this call starts a new wait at the present time instead of
  // failing again.
  EXPECT_EQ(check().fail, "");
  EXPECT_EQ(since, clock.Now());
}

TEST_P(InstallFor, NoInstallFolder) {
  EXPECT_EQ(check("").fail, GetParam().not_installed);
  // A refusal for want of a folder must not start the clock.
  EXPECT_EQ(since, base::Time());
}

TEST_P(InstallFor, UnwritableFolderKeepsWaiting) {
  // A regular file where the parent folder belongs makes creating the folder fail for any user,
  // root included, whom permission bits would not stop.
  std::ofstream(tmp.path() / "requests") << "a file in the way";
  installCheck c = check();
  EXPECT_FALSE(c.ready);
  EXPECT_EQ(c.fail, "");
}

// The "engine" row leaves both flags at their defaults. The lambda puts the kind's name at the end
// of each test, as in Kinds/InstallFor.NoInstallFolder/sdvideo.
INSTANTIATE_TEST_SUITE_P(
    Kinds, InstallFor,
    ::testing::Values(
        installKind{"engine", "need-engine-vx", "failed-engine-vx", 3h, "the client did not install engine vx in time",
                    "engine vx is not installed on this node", {"vx-serve"}},
        installKind{"sdimage", "need-sdcpp", "failed-sdcpp", 30min,
                    "the client did not install stable-diffusion.cpp in time",
                    "stable-diffusion.cpp is not installed on this node", {"sd-server"}, false, false},
        installKind{"sdvideo", "need-sdcpp", "failed-sdcpp", 30min,
                    "the client did not install stable-diffusion.cpp in time",
                    "stable-diffusion.cpp is not installed on this node", {"sd-cli", "bin/ffmpeg"}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoTools, Table) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string missing, ffmpeg;
  };
  // A row gives the files and folders to create, then the tool expected as missing and the ffmpeg
  // path expected, where empty means none.
  for (const Case& c : std::vector<Case>{
           {{}, {}, "sd-cli", ""},
           {{"sd-cli"}, {}, "ffmpeg", ""},
           {{"sd-cli", "ffmpeg"}, {}, "", "ffmpeg"},
           {{"sd-cli", "bin/ffmpeg"}, {}, "", "bin/ffmpeg"},
           {{"sd-cli", "bin/ffmpeg"}, {"ffmpeg"}, "", "bin/ffmpeg"},  // a folder named ffmpeg is skipped
           {{"sd-cli"}, {"ffmpeg", "bin/ffmpeg"}, "ffmpeg", ""},
           {{}, {"sd-cli"}, "sd-cli", ""},
       }) {
    Scratch dir;
    for (const auto& d : c.dirs) fs::create_directories(dir.path() / d);
    for (const auto& f : c.files) {
      // Needed for bin/ffmpeg; for a plain name the parent is the scratch folder itself and
      // nothing happens.
      fs::create_directories((dir.path() / f).parent_path());
      std::ofstream(dir.path() / f) << "x";
    }
    videoTools v = sdVideoReady(dir.path().string());
    EXPECT_EQ(v.ready, c.missing.empty());
    EXPECT_EQ(v.missing, c.missing);
    // An empty expectation has to stay empty, since joining it would give the scratch folder's own
    // path.
    std::string want = c.ffmpeg.empty() ? "" : (dir.path() / c.ffmpeg).string();
    EXPECT_EQ(findFFmpeg(dir.path().string()), want);
  }
}

}  // namespace
}  // namespace node
