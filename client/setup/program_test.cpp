// The built installer, run as a new user would in a temporary HOME: install, upgrade,
// stopping running copies, and uninstall. One case runs velmor-setup with the real programs
// as payload; the others run the same program built over two small stand-in files
// (velmor_setup_standin), since the payload's size does not matter to them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (!in || ec) return "";
  std::string s(size, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}
fs::path Bin(const std::string& name) { return fs::path(std::getenv("DV_BIN_DIR")) / name; }
fs::path Tests() { return fs::path(std::getenv("DV_TESTS_DIR")); }
// The installer over the stand-in payload, and its two files.
fs::path Standin() { return Tests() / "velmor_setup_standin"; }
fs::path StandinFile(const std::string& name) { return Tests() / "setup-standin" / name; }

// Whether the two files hold the same bytes, compared a MiB at a time (the real programs
// are large) and said without printing them.
::testing::AssertionResult SameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const auto na = fs::file_size(a, ea), nb = fs::file_size(b, eb);
  if (ea || eb || na == 0) return ::testing::AssertionFailure() << "missing or empty: " << a << " or " << b;
  if (na != nb) return ::testing::AssertionFailure() << a << " has " << na << " bytes, " << b << " " << nb;
  std::ifstream ia(a, std::ios::binary), ib(b, std::ios::binary);
  std::string x(1 << 20, '\0'), y(1 << 20, '\0');
  for (uintmax_t at = 0; at < na; at += x.size()) {
    const auto n = static_cast<std::streamsize>(std::min<uintmax_t>(x.size(), na - at));
    if (!ia.read(x.data(), n) || !ib.read(y.data(), n))
      return ::testing::AssertionFailure() << "reading " << a << " or " << b << " at " << at;
    if (x.compare(0, n, y, 0, n) != 0) return ::testing::AssertionFailure() << a << " and " << b << " differ after " << at;
  }
  return ::testing::AssertionSuccess();
}
uint64_t Size(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

struct Ran {
  int status = -1;
  std::string out;
};

class SetupProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DV_BIN_DIR"), nullptr);
    ASSERT_NE(std::getenv("DV_TESTS_DIR"), nullptr);
    std::string tmpl = (fs::temp_directory_path() / "setup-program-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    for (auto& p : running_) p.Kill();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  // Runs a program with HOME set to the temporary folder and the XDG variables unset
  // (unless given in env); standard output and error together.
  Ran Run(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env = {}) {
    platform::SpawnOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_mode = platform::SpawnOptions::EnvMode::kReplace;
    o.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stdout_sink = platform::Sink::Tail();
    o.stderr_sink = platform::Sink::Tail();
    o.tail_bytes = 1 << 16;
    auto p = platform::Spawn(std::move(o));
    if (!p) return {};
    auto st = p->Wait();
    return {st.code, p->Tail()};
  }
  // A long-running process whose kernel name is name, started from a copy in folder.
  pid_t StartNamed(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", folder / name, fs::copy_options::overwrite_existing);
    platform::SpawnOptions o;
    o.argv = {(folder / name).string(), "60"};
    auto p = platform::Spawn(std::move(o));
    if (!p) return -1;
    pid_t pid = p->Pid();
    running_.push_back(std::move(*p));
    return pid;
  }
  bool Alive(pid_t pid) {
    for (auto& p : running_)
      if (p.Pid() == pid) return !p.Wait(std::chrono::milliseconds(200)).has_value();
    return false;
  }
  fs::path folder() const { return home_ / ".local/share/Velmor/app"; }
  fs::path apps() const { return home_ / ".local/share/applications"; }

  fs::path home_;
  std::vector<platform::Process> running_;
};

// The real velmor-setup carries the built programs byte for byte and installs itself as the
// uninstaller; without the install record (-no-register) that uninstaller knows the files
// as its own by comparing their bytes with its payload and itself, all of full size.
TEST_F(SetupProgram, CarriesTheBuiltProgramsByteForByte) {
  auto r = Run(Bin("velmor-setup"), {"-silent", "-no-register"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(SameBytes(folder() / "velmor", Bin("velmor")));
  EXPECT_TRUE(SameBytes(folder() / "dravok", Bin("dravok")));
  EXPECT_TRUE(SameBytes(folder() / "uninstall", Bin("velmor-setup")));
  EXPECT_FALSE(fs::exists(folder() / "install.json"));
  EXPECT_FALSE(fs::exists(apps()));
  auto gone = Run(folder() / "uninstall", {"-uninstall", "-silent", "-no-register"});
  ASSERT_EQ(gone.status, 0) << gone.out;
  EXPECT_FALSE(fs::exists(folder())) << gone.out;
}

TEST_F(SetupProgram, InstallUpgradeUninstall) {
  auto first = Run(Standin(), {"-silent"});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(SameBytes(folder() / "velmor", StandinFile("velmor")));
  EXPECT_TRUE(SameBytes(folder() / "dravok", StandinFile("dravok")));
  EXPECT_TRUE(SameBytes(folder() / "uninstall", Standin()));
  EXPECT_THAT(Read(apps() / "velmor.desktop"), HasSubstr("Exec=" + (folder() / "velmor").string() + "\n"));
  EXPECT_THAT(Read(apps() / "velmor-uninstall.desktop"),
              HasSubstr("Exec=" + (folder() / "uninstall").string() + " -uninstall\n"));
  auto size_of = [&] {
    const std::string text = Read(folder() / "install.json");
    auto v = base::json::Parse(text);
    return v && v->Find("EstimatedSize") ? std::stoull(std::string(v->Find("EstimatedSize")->number())) : 0ull;
  };
  // The folder's size in KiB when the record was written: the three programs.
  uint64_t size1 = size_of();
  EXPECT_EQ(size1, (Size(StandinFile("velmor")) + Size(StandinFile("dravok")) + Size(Standin())) / 1024);

  // The upgrade stops a velmor running from the folder, not one elsewhere.
  pid_t inside = StartNamed(folder(), "velmor");
  pid_t outside = StartNamed(home_ / "elsewhere", "velmor");
  ASSERT_GT(inside, 0);
  ASSERT_GT(outside, 0);
  auto second = Run(Standin(), {"-silent"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_FALSE(Alive(inside));
  EXPECT_TRUE(Alive(outside));
  for (const char* name : {"velmor.old", "dravok.old", "uninstall.old"}) EXPECT_TRUE(fs::exists(folder() / name)) << name;
  EXPECT_TRUE(SameBytes(folder() / "velmor", StandinFile("velmor")));
  EXPECT_GT(size_of(), size1);

  // The installed uninstaller removes files and entries (and the autostart entry) but
  // keeps the data folder; -remove-data removes that too.
  fs::create_directories(home_ / ".config/Velmor");
  std::ofstream(home_ / ".config/Velmor/api.key") << "secret";
  fs::create_directories(home_ / ".config/autostart");
  std::ofstream(home_ / ".config/autostart/Velmor.desktop") << "[Desktop Entry]\n";
  auto gone = Run(folder() / "uninstall", {"-uninstall", "-silent"});
  ASSERT_EQ(gone.status, 0) << gone.out;
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(apps() / "velmor.desktop"));
  EXPECT_FALSE(fs::exists(apps() / "velmor-uninstall.desktop"));
  EXPECT_FALSE(fs::exists(home_ / ".config/autostart/Velmor.desktop"));
  EXPECT_TRUE(fs::exists(home_ / ".config/Velmor/api.key"));

  ASSERT_EQ(Run(Standin(), {"-silent", "-no-register"}).status, 0);
  EXPECT_FALSE(fs::exists(apps() / "velmor.desktop"));
  auto all = Run(folder() / "uninstall", {"-uninstall", "-silent", "-remove-data", "-no-register"});
  ASSERT_EQ(all.status, 0) << all.out;
  EXPECT_FALSE(fs::exists(home_ / ".config/Velmor"));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(SetupProgram, XDGFoldersAndAnAwkwardPath) {
  fs::path data = home_ / "xdg data";
  fs::path odd = home_ / "my \"odd\" $dir";
  auto r = Run(Standin(), {"-silent", "-dir", odd.string()},
               {"XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + (home_ / "xdg config").string()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(odd / "velmor"));
  std::string entry = Read(data / "applications/velmor.desktop");
  // Quoted for the Exec key: the quote, "$" and the blank escaped inside double quotes,
  // then the backslashes doubled as every desktop-entry string.
  EXPECT_THAT(entry, HasSubstr("Exec=\"" + home_.string() + "/my \\\\\"odd\\\\\" \\\\$dir/velmor\"\n")) << entry;
  EXPECT_FALSE(fs::exists(home_ / ".local/share/applications"));
}

// "/S" is the one word the installer takes: flags after it are read, and any other word is
// refused before anything is installed.
TEST_F(SetupProgram, SlashSIsTheOneWordTakenAndBadFlags) {
  auto stray = Run(Standin(), {"/S", "stray", "-dir", (home_ / "y").string()});
  EXPECT_EQ(stray.status, 2) << stray.out;
  EXPECT_THAT(stray.out, HasSubstr("unexpected argument \"stray\""));
  EXPECT_FALSE(fs::exists(home_ / "y"));
  EXPECT_FALSE(fs::exists(folder() / "velmor"));
  auto r = Run(Standin(), {"/S", "-dir", (home_ / "x").string()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(home_ / "x" / "velmor"));
  EXPECT_FALSE(fs::exists(folder() / "velmor"));
  auto bad = Run(Standin(), {"-nonsense"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.out, HasSubstr("install folder (default $XDG_DATA_HOME/Velmor/app)"));
}

TEST_F(SetupProgram, ForeignFilesStay) {
  ASSERT_EQ(Run(Standin(), {"-silent"}).status, 0);
  std::ofstream(folder() / "notes.txt") << "mine";
  auto r = Run(folder() / "uninstall", {"-uninstall", "-silent"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Read(folder() / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(folder() / "velmor"));
  EXPECT_FALSE(fs::exists(folder() / "uninstall"));
  EXPECT_THAT(r.out, HasSubstr("notes.txt"));
}

// Started with no terminal and no zenity (a double click on a desktop without it), the
// installer cannot ask: it says so on standard error, installs nothing and fails; a
// display without zenity on PATH is no help.
TEST_F(SetupProgram, NobodyToAskSaysSoAndFails) {
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"DISPLAY=:99"}}) {
    auto r = Run(Standin(), {}, env);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("cannot ask anything here: no terminal and no zenity"));
    EXPECT_FALSE(fs::exists(folder()));
  }
}

}  // namespace
