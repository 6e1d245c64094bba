#include "client/app/main/start.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmor {
namespace {

namespace fs = std::filesystem;

TEST(VelmorMain, VersionArgumentsAndDamagedSettings) {
  char tmpl[] = "/tmp/velmor_main_XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  Defaults d;
  d.folder_name = "VelmorTest";

  auto run = [&](std::vector<std::string> args, std::string* out, std::string* err) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream o, e;
    int rc = Main(static_cast<int>(argv.size()), argv.data(), d, o, e);
    *out = o.str();
    *err = e.str();
    return rc;
  };
  std::string out, err;
  EXPECT_EQ(run({"-version"}, &out, &err), 0);
  EXPECT_EQ(out, "0.3.5\n");
  EXPECT_EQ(run({"-bogus"}, &out, &err), 2);
  EXPECT_EQ(err, "velmor: unknown argument -bogus\n");

  auto dir = DataFolder(d);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home / "VelmorTest");
  fs::create_directories(*dir);
  std::ofstream(*dir / "config.json") << "{not json";
  EXPECT_EQ(run({}, &out, &err), 1);
  EXPECT_TRUE(err.starts_with("velmor: config.json is damaged: ")) << err;
  fs::remove_all(home);
}

}  // namespace
}  // namespace velmor
