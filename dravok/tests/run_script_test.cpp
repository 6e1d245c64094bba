// scripts/run.sh as an operator starts it: what it prints about reaching the controller
// before it hands over to the program (here a stand-in that only records its arguments).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dravok/tests/run.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path Script() {
  const char* src = std::getenv("DV_SOURCE_DIR");
  return fs::path(src ? src : ".") / "scripts" / "run.sh";
}

// Under mutual TLS the hint names the folder given and the anchor clients trust there:
// the root under a two-tier CA, the controller's own CA under one tier.
TEST(RunScript, MutualTLSHintNamesTheRealFolderAndAnchor) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // in the TLS folder before the start
    std::vector<std::string> flag;   // how the folder is given, "D" standing for it
    std::string anchor;
  };
  const std::vector<Case> cases = {
      {"two tiers", {"root.pem", "ca.pem", "ca.key"}, {"-tls-dir", "D"}, "root.pem"},
      {"two tiers, flag=value", {"root.pem", "ca.pem", "ca.key"}, {"--tls-dir=D"}, "root.pem"},
      {"one tier", {"ca.pem", "ca.key"}, {"-tls-dir", "D"}, "ca.pem"},
      {"one tier, first run", {}, {"-tls-dir=D"}, "ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtest::Scratch dir;
    const fs::path tls = dir / "my tls";
    fs::create_directories(tls);
    for (const auto& f : c.files) std::ofstream(tls / f) << "x";
    // The stand-in for dravok: prints its arguments, one a line.
    const fs::path fake = dir / "fake-dravok";
    std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg: $a\"; done\n";
    fs::permissions(fake, fs::perms::owner_all);
    std::vector<std::string> argv = {"env", "XDG_DATA_HOME=" + (dir / "data").string(), "bash", Script().string(),
                                     fake.string(), "-listen", "127.0.0.1:18999"};
    for (const auto& f : c.flag) {
      std::string a = f;
      if (const size_t at = a.find('D'); at != std::string::npos && (a == "D" || a.ends_with("=D")))
        a.replace(at, 1, "my tls");
      argv.push_back(a);
    }
    const auto r = runtest::Program(argv, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path run = dir / "data" / "dravok" / "run";
    EXPECT_THAT(r.out, HasSubstr("dravok scaling -ca " + (tls / c.anchor).string() +
                                 " -controller https://127.0.0.1:18999 -key " + (run / "operator.key").string() +
                                 " -join-token @" + (run / "operator.token").string() + "\n"));
    EXPECT_THAT(r.out, HasSubstr("arg: -join-tokens\narg: @" + (run / "join-tokens.txt").string() + "\n"));
    EXPECT_EQ(runtest::Mode(run / "operator.token"), 0600u);
    EXPECT_THAT(r.out, Not(HasSubstr("TLSDIR")));
    EXPECT_THAT(r.out, HasSubstr("arg: controller\n"));
  }
}

// With a two-tier folder the real controller starts: the shipped catalog's entry has no
// root-signed manifest, so the script gives it an empty catalog, also over an unchanged
// copy that a one-tier run left. A catalog the operator changed is left alone.
TEST(RunScript, TwoTierFolderStartsTheController) {
  const char* bin_dir = std::getenv("DV_BIN_DIR");
  const fs::path dravok = fs::absolute(fs::path(bin_dir ? bin_dir : "bin") / "dravok");
  runtest::Scratch dir;
  ASSERT_EQ(runtest::Dravok({"root-init", "-shares", "3", "-threshold", "2", "-out", "root"}, dir.path()).status, 0);
  const auto inter = runtest::Dravok({"intermediate", "-root", "root/root.pem", "-root-shares",
                                      "root/root-share-1.txt,root/root-share-2.txt", "-out", "tls"},
                                     dir.path());
  ASSERT_EQ(inter.status, 0) << inter.err;
  const fs::path data = dir / "data";
  const fs::path catalog = data / "dravok" / "run" / "catalog.json";
  const fs::path shipped = Script().parent_path() / "run-catalog.json";
  for (const std::string before : {"none", "one-tier copy"}) {
    SCOPED_TRACE(before);
    fs::remove_all(data);
    if (before == "one-tier copy") {
      fs::create_directories(catalog.parent_path());
      fs::copy_file(shipped, catalog);
    }
    const int port = platform::FreeLoopbackPort().value_or(0);
    auto proc = platform::Spawn({.argv = {"env", "XDG_DATA_HOME=" + data.string(), "bash", Script().string(),
                                          dravok.string(), "-tls-dir", "tls", "-join-tokens", "operator=op-token",
                                          "-listen", "127.0.0.1:" + std::to_string(port)},
                                 .dir = dir.path(),
                                 .stdout_sink = platform::Sink::File(dir / "run.out"),
                                 .stderr_sink = platform::Sink::File(dir / "run.log"),
                                 .die_with_parent = true});
    ASSERT_TRUE(proc);
    bool up = false;
    for (int i = 0; i < 300 && !up && !proc->Poll(); ++i) {
      up = runtest::Accepts(port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(up) << runtest::Read(dir / "run.out") << runtest::Read(dir / "run.log");
    EXPECT_THAT(runtest::Read(dir / "run.out"), HasSubstr("two-tier CA: the catalog starts empty"));
    EXPECT_EQ(runtest::Read(catalog), "[]\n");
    EXPECT_EQ(runtest::Mode(catalog), 0600u);
    proc->KillTree();
    proc->Wait();
  }
  // Given only -tls-dir the controller starts all the same (the script makes an operator
  // token), and the scaling command it prints works as printed.
  {
    fs::remove_all(data);
    const int port = platform::FreeLoopbackPort().value_or(0);
    auto proc = platform::Spawn({.argv = {"env", "XDG_DATA_HOME=" + data.string(), "bash", Script().string(),
                                          dravok.string(), "-tls-dir", "tls", "-listen",
                                          "127.0.0.1:" + std::to_string(port)},
                                 .dir = dir.path(),
                                 .stdout_sink = platform::Sink::File(dir / "alone.out"),
                                 .stderr_sink = platform::Sink::File(dir / "alone.log"),
                                 .die_with_parent = true});
    ASSERT_TRUE(proc);
    bool up = false;
    for (int i = 0; i < 300 && !up && !proc->Poll(); ++i) {
      up = runtest::Accepts(port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up) << runtest::Read(dir / "alone.out") << runtest::Read(dir / "alone.log");
    const std::string out = runtest::Read(dir / "alone.out");
    const size_t at = out.find("e.g. dravok scaling ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at + 5, out.find('\n', at) - at - 5);
    const auto scaled = runtest::Program({"bash", "-c", "PATH=" + dravok.parent_path().string() + ":$PATH; " + line},
                                         dir.path());
    EXPECT_EQ(scaled.status, 0) << line << "\n" << scaled.err;
    EXPECT_THAT(scaled.out, HasSubstr("gateways reporting demand\n"));
    proc->KillTree();
    proc->Wait();
  }
  // An operator's own catalog is never replaced.
  std::ofstream(catalog) << "[ ]";
  const auto r = runtest::Program({"env", "XDG_DATA_HOME=" + data.string(), "bash", Script().string(), "/bin/true",
                                   "-tls-dir", "tls"},
                                  dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(runtest::Read(catalog), "[ ]");
}

}  // namespace
