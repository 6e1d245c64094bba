/*
 * Runs Main in-process with string streams for output and compares the exit status and text of
 * start-ups that end before the page is served. RunMain turns a list of strings into the argument
 * array Main takes, and each test keeps its files in a Scratch folder that goes away with it. The
 * cases follow the order of the steps in Main: flags, version or probe, addresses, folders, then
 * settings. An early failure is therefore also checked for what it must not have left on disk.
 */
#include "client/app/main/start.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmor {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path path;
  Scratch() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/velmor_start_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(path); }
};

// The arguments are taken by value because argv points into their characters, which must stay
// alive and writable while Main runs. No program name is added, since Main expects the arguments
// without it.
int RunMain(std::vector<std::string> args, std::string* out, std::string* err) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::ostringstream o, e;
  Defaults d;
  d.folder_name = "VelmorStartTest";
  int rc = Main(static_cast<int>(argv.size()), argv.data(), d, o, e);
  *out = o.str();
  *err = e.str();
  return rc;
}

// Everything that ends start-up before a port is claimed, run in-process.
TEST(VelmorMain, EarlyExits) {
  Scratch tmp;
  ::setenv("XDG_CONFIG_HOME", tmp.path.c_str(), 1);
  fs::path data = tmp.path / "data";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err_start;
  };
  const std::string loopback = "the page must listen on a loopback address (127.0.0.1:port)\n";
  // With -version and -probe together the version wins because it is tested first. The stray word
  // comes with a refused address, yet parsing fails before CheckAddresses runs, so only the
  // argument error is expected. "localhost" is an allowed host but has no port, so splitting it
  // fails and gives the loopback message.
  std::vector<Case> cases = {
      {{"-version"}, 0, "velmor 0.3.5\n", ""},
      {{"-version", "-probe"}, 0, "velmor 0.3.5\n", ""},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n"},
      // A word that is no command is refused, not taken as the end of the flags.
      {{"-no-browser", "stray", "-listen", "0.0.0.0:1"}, 2, "", "unexpected argument \"stray\"\n"},
      {{"-data", data.string(), "-no-browser", "false"}, 2, "", "unexpected argument \"false\"\n"},
      {{"-data", data.string(), "-listen", "0.0.0.0:18650"}, 2, "", loopback},
      {{"-data", data.string(), "-listen", "[::1]:18650"}, 2, "", loopback},
      {{"-data", data.string(), "-listen", "192.168.1.20:18650"}, 2, "", loopback},
      {{"-data", data.string(), "-listen", "localhost"}, 2, "", loopback},
      {{"-data", data.string(), "-gateway", "http://gateway.example"}, 2, "",
       "the gateway address must look like https://host\n"},
      {{"-data", data.string(), "-gateway", "gateway.example"}, 2, "",
       "the gateway address must look like https://host\n"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(RunMain(c.args, &out, &err), c.status) << c.args.back() << "\n" << err;
    EXPECT_EQ(out, c.out) << c.args.back();
    EXPECT_TRUE(err.starts_with(c.err_start)) << c.args.back() << ": " << err;
    // The folder is first made by OpenDataFolderAndLog, after the address checks, so it must not
    // exist after any of these cases.
    EXPECT_FALSE(fs::exists(data)) << c.args.back();
  }

  auto dir = DataFolder(Defaults{.folder_name = "VelmorStartTest"});
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp.path / "VelmorStartTest");
}

// The address passes the loopback check, so start-up gets as far as OpenStore, whose failure gives
// status 1 rather than the 2 of a bad flag or address.
TEST(VelmorMain, DamagedSettingsEndStartUp) {
  Scratch tmp;
  fs::create_directories(tmp.path / "d");
  std::ofstream(tmp.path / "d" / "config.json") << "{not json";
  std::string out, err;
  EXPECT_EQ(RunMain({"-data", (tmp.path / "d").string(), "-no-browser", "-listen", "127.0.0.1:0"}, &out, &err), 1);
  EXPECT_TRUE(err.starts_with("config.json is damaged: ")) << err;
}


// -probe prints the hardware and exits before any folder is made. The GPU list depends on
// the machine; the use reading is always unknown here (no per-process GPU counters).
TEST(VelmorMain, ProbePrintsTheHardware) {
  Scratch tmp;
  ::setenv("XDG_CONFIG_HOME", tmp.path.c_str(), 1);
  std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", tmp.path.c_str(), 1);  // no nvidia-smi, no lspci
  std::string out, err;
  int rc = RunMain({"-probe"}, &out, &err);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(rc, 0) << err;
  EXPECT_TRUE(out.starts_with("gpus: [")) << out;
  EXPECT_NE(out.find("]\nengine: \""), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\"\ngpu use by other programs: 0% (known: false, per program: false, busiest: \"\")\n"))
      << out;
  // The probe returns before FindFolders, so the default data folder is never reached.
  EXPECT_FALSE(fs::exists(tmp.path / "VelmorStartTest"));
}

}  // namespace
}  // namespace velmor
