// scripts/run.sh as an operator starts it: what it prints about reaching the controller
// before it hands over to the program (here a stand-in that only records its arguments).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dravok/tests/run.h"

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
    EXPECT_THAT(r.out, HasSubstr("dravok scaling -ca " + (tls / c.anchor).string() +
                                 " -controller https://127.0.0.1:18999\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("TLSDIR")));
    EXPECT_THAT(r.out, HasSubstr("arg: controller\n"));
  }
}

}  // namespace
