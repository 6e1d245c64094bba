// The installer's flow and file steps, in-process, with scripted boxes and a small payload.
#include "client/setup/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A temporary HOME with the XDG variables unset, the installer's self file, a scripted
// message box and a recorded start.
class Home {
 public:
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "setup-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    Write(root_ / "dl" / "velmor-setup", "SETUP-BYTES");
    env.payload = [this](std::string_view name) -> std::optional<std::string_view> {
      if (name == "velmor") return velmor;
      if (name == "dravok" && have_dravok) return dravok;
      return std::nullopt;
    };
    env.self = [this]() -> base::Result<fs::path> { return self; };
    env.start = [this](const fs::path& p) -> base::Status {
      started.push_back(p);
      return base::Ok();
    };
    env.message = [this](const std::string& text, int style) {
      boxes.push_back(style);
      texts.push_back(text);
      if (answers.empty()) return 0;
      int a = answers.front();
      answers.pop_front();
      return a;
    };
    env.err = &err;
    self = root_ / "dl" / "velmor-setup";
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path folder() const { return root_ / ".local/share/Velmor/app"; }
  fs::path data() const { return root_ / ".config/Velmor"; }
  fs::path menu() const { return root_ / ".local/share/applications/velmor.desktop"; }

  int Run(std::vector<std::string> args) { return setup::Main(args, env); }
  // An earlier version, installed as an install leaves it, with data and autostart.
  void Preinstall() {
    Write(folder() / "velmor", "OLD-VELMOR");
    Write(folder() / "dravok", "OLD-DRAVOK");
    Write(folder() / "uninstall", "OLD-SETUP");
    Write(folder() / "install.json",
          "{\"DisplayName\": \"汐桥 Velmor\", \"InstallLocation\": \"" + folder().string() + "\"}");
    Write(menu(), "[Desktop Entry]\nType=Application\nName=汐桥 Velmor\nExec=" + (folder() / "velmor").string() + "\n");
    Write(data() / "api.key", "secret");
    Write(data() / "models" / "mine.gguf", "GGUF of the user's");
    Write(root_ / ".config/autostart/Velmor.desktop", "[Desktop Entry]\n");
  }

  setup::Env env;
  std::string velmor = "NEW-VELMOR", dravok = "NEW-DRAVOK";
  bool have_dravok = true;
  fs::path self;
  std::deque<int> answers;
  std::vector<int> boxes;
  std::vector<std::string> texts;
  std::vector<fs::path> started;
  std::ostringstream err;

 private:
  fs::path root_;
};

using setup::kNo;
using setup::kYes;
constexpr int kCancel = 2;
constexpr int Q = setup::kStyleQuestion, I = setup::kStyleInfoYesNo, U = setup::kStyleWarnYesNoCancel,
              C = setup::kStyleWarnDefaultNo, OK = setup::kStyleInfo;

TEST(SetupFlow, BoxesAnswersAndOutcome) {
  struct {
    std::string label;
    std::vector<std::string> args;
    bool preinstalled;
    std::vector<int> answers;
    std::vector<int> boxes;
    bool installed_new;  // the new velmor is in the folder afterwards
    bool folder_absent;  // no install folder afterwards
    bool data_kept;
    bool started;
  } cases[] = {
      {"first install, open it", {}, false, {kYes, kYes}, {Q, I}, true, false, false, true},
      {"first install, do not open", {}, false, {kYes, kNo}, {Q, I}, true, false, false, false},
      {"install declined", {}, false, {kNo}, {Q}, false, true, false, false},
      {"box closed", {}, false, {0}, {Q}, false, true, false, false},
      {"upgrade declined", {}, true, {kNo}, {Q}, false, false, true, false},
      {"upgrade", {"-no-start"}, true, {kYes}, {Q}, true, false, true, false},
      {"silent", {"-silent"}, false, {}, {}, true, false, false, false},
      {"/s anywhere", {"/s"}, false, {}, {}, true, false, false, false},
      {"uninstall, keep data", {"-uninstall"}, true, {kYes}, {U, OK}, false, true, true, false},
      {"uninstall, remove data", {"-uninstall"}, true, {kNo, kYes}, {U, C, OK}, false, true, false, false},
      {"uninstall, no then no", {"-uninstall"}, true, {kNo, kNo}, {U, C}, false, false, true, false},
      {"uninstall cancelled", {"-uninstall"}, true, {kCancel}, {U}, false, false, true, false},
      {"remove-data asks nothing", {"-uninstall", "-remove-data"}, true, {}, {OK}, false, true, false, false},
      {"silent uninstall", {"-uninstall", "-silent"}, true, {}, {}, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Home h;
    if (c.preinstalled) h.Preinstall();
    h.answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(h.Run(c.args), 0) << h.err.str();
    EXPECT_THAT(h.boxes, ElementsAreArray(c.boxes));
    EXPECT_EQ(Read(h.folder() / "velmor") == "NEW-VELMOR", c.installed_new);
    EXPECT_EQ(!fs::exists(h.folder()), c.folder_absent);
    if (!c.installed_new && !c.folder_absent && c.preinstalled) {
      EXPECT_EQ(Read(h.folder() / "velmor"), "OLD-VELMOR") << "nothing may change";
      EXPECT_TRUE(fs::exists(h.menu()));
    }
    EXPECT_EQ(fs::exists(h.data() / "api.key"), c.data_kept);
    if (c.preinstalled) {
      EXPECT_EQ(Read(h.data() / "models" / "mine.gguf"), "GGUF of the user's") << "the user's model files stay";
    }
    EXPECT_EQ(h.started.size(), c.started ? 1u : 0u);
    if (c.started) {
      EXPECT_EQ(h.started[0], h.folder() / "velmor");
    }
  }
}

TEST(SetupFlow, BoxTextsNameTheFolderAndVersion) {
  Home h;
  h.answers = {kYes, kNo};
  ASSERT_EQ(h.Run({}), 0);
  ASSERT_EQ(h.texts.size(), 2u);
  EXPECT_EQ(h.texts[0], setup::InstallText(h.env.defaults, h.folder()));
  EXPECT_THAT(h.texts[0], HasSubstr("安装 汐桥 Velmor 0.3.5 到你的账户下？\n\n位置：\n" + h.folder().string()));
  EXPECT_EQ(h.texts[1], "汐桥 Velmor 0.3.5 安装完成。现在打开？");
  h.texts.clear();
  h.answers = {kNo};
  ASSERT_EQ(h.Run({}), 0);
  EXPECT_THAT(h.texts.at(0), HasSubstr("这台电脑上已经装了 汐桥 Velmor。升级到 0.3.5？"));
}

TEST(SetupInstall, FilesEntriesAndRecord) {
  Home h;
  ASSERT_EQ(h.Run({"-silent"}), 0) << h.err.str();
  EXPECT_EQ(Read(h.folder() / "velmor"), "NEW-VELMOR");
  EXPECT_EQ(Read(h.folder() / "dravok"), "NEW-DRAVOK");
  EXPECT_EQ(Read(h.folder() / "uninstall"), "SETUP-BYTES");
  EXPECT_EQ(fs::status(h.folder() / "velmor").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_THAT(Read(h.menu()), HasSubstr("\nName=汐桥 Velmor\n"));
  EXPECT_THAT(Read(h.menu()), HasSubstr("\nExec=" + (h.folder() / "velmor").string() + "\n"));
  EXPECT_THAT(Read(h.menu()), HasSubstr("\nPath=" + h.folder().string() + "\n"));
  std::string record = Read(h.folder() / "install.json");
  const char* order[] = {"DisplayName", "DisplayVersion", "Publisher", "InstallLocation", "URLInfoAbout",
                         "HelpLink", "InstallDate", "EstimatedSize", "NoModify", "NoRepair", "UninstallString",
                         "QuietUninstallString", "DisplayIcon"};
  size_t at = 0;
  for (const char* key : order) {
    size_t found = record.find(std::string("\"") + key + "\"", at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << record;
    at = found;
  }
  EXPECT_THAT(record, HasSubstr("\"UninstallString\": \"\\\"" + (h.folder() / "uninstall").string() +
                                "\\\" -uninstall\""));
  EXPECT_THAT(record, HasSubstr("-uninstall -silent\""));
  // A second install keeps the earlier programs as .old.
  h.velmor = "NEWER-VELMOR";
  ASSERT_EQ(h.Run({"-silent"}), 0);
  EXPECT_EQ(Read(h.folder() / "velmor"), "NEWER-VELMOR");
  EXPECT_EQ(Read(h.folder() / "velmor.old"), "NEW-VELMOR");
  EXPECT_EQ(Read(h.folder() / "uninstall.old"), "SETUP-BYTES");
}

TEST(SetupInstall, MissingPayloadChangesNothing) {
  Home h;
  h.have_dravok = false;
  EXPECT_EQ(h.Run({"-silent"}), 1);
  EXPECT_EQ(h.err.str(), "this installer is incomplete (dravok is missing)\n");
  EXPECT_FALSE(fs::exists(h.folder()));
  // Not silent: the failure box.
  h.answers = {kYes};
  EXPECT_EQ(h.Run({}), 1);
  EXPECT_EQ(h.texts.back(), "没有完成：\nthis installer is incomplete (dravok is missing)");
  EXPECT_EQ(h.boxes.back(), OK);
}

TEST(SetupInstall, NoRegisterTouchesNoEntry) {
  Home h;
  ASSERT_EQ(h.Run({"-silent", "-no-register"}), 0);
  EXPECT_TRUE(fs::exists(h.folder() / "velmor"));
  EXPECT_FALSE(fs::exists(h.menu()));
  EXPECT_FALSE(fs::exists(h.folder() / "install.json"));
  Write(h.menu(), "kept");
  ASSERT_EQ(h.Run({"-uninstall", "-silent", "-no-register"}), 0);
  EXPECT_EQ(Read(h.menu()), "kept");
}

// A stream that fails after handing out a few bytes.
class brokenBuf : public std::streambuf {
 protected:
  int_type underflow() override {
    if (served_) throw std::ios_base::failure("disk gone");
    served_ = true;
    setg(buf_, buf_, buf_ + 4);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  char buf_[4] = {'p', 'a', 'r', 't'};
  bool served_ = false;
};

TEST(SetupPlace, KeepsOldAndRestoresOnFailure) {
  Home h;
  fs::path target = h.root() / "app" / "velmor";
  Write(target, "ONE");
  std::istringstream two("TWO");
  ASSERT_TRUE(setup::place(target, two).has_value());
  EXPECT_EQ(Read(target), "TWO");
  EXPECT_EQ(Read(target.string() + ".old"), "ONE");

  brokenBuf buf;
  std::istream broken(&buf);
  auto st = setup::place(target, broken);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Read(target), "TWO") << "the old file stays under its name";
  EXPECT_EQ(Read(target.string() + ".old"), "ONE");
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    EXPECT_THAT(e.path().filename().string(), ::testing::AnyOf("velmor", "velmor.old")) << "no temporary file left";
}

// -dir pointing at a folder of the user's: nothing of theirs goes, whatever its name, and
// a folder in the way does not stop the uninstall half-way.
TEST(SetupRemove, LeavesWhatItDidNotInstall) {
  struct Case {
    std::string what;
    std::string record;                                // install.json's text; empty: none
    std::map<std::string, std::string> files;         // name -> bytes, before
    std::vector<std::string> folders;                  // folders of the user's, before
    std::vector<std::string> gone;                     // removed after
  };
  const std::string ours = "{\"DisplayName\": \"汐桥 Velmor\", \"InstallLocation\": \"@\"}";
  const std::vector<Case> cases = {
      {"no record: the user's own files of the same names stay",
       "",
       {{"notes.txt", "mine"}, {"uninstall", "my script"}, {"velmor.old", "my backup"}, {"dravok", "my dravok"}},
       {"velmor"},
       {}},
      {"no record (an install without entries): exactly the installed bytes go",
       "",
       {{"velmor", "NEW-VELMOR"}, {"dravok", "NEW-DRAVOK"}, {"uninstall", "SETUP-BYTES"}, {"velmor.old", "OLD"}},
       {},
       {"velmor", "dravok", "uninstall"}},
      {"a record of another folder counts as none",
       "{\"DisplayName\": \"汐桥 Velmor\", \"InstallLocation\": \"/elsewhere\"}",
       {{"velmor", "OLD-VELMOR"}, {"uninstall", "my script"}},
       {},
       {}},
      {"its own record: the installed names and their .old copies go, a folder of that name stays",
       ours,
       {{"dravok", "OLD-DRAVOK"}, {"uninstall", "OLD-SETUP"}, {"velmor.old", "OLDER"}, {"notes.txt", "mine"}},
       {"velmor"},
       {"dravok", "uninstall", "velmor.old", "install.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    const fs::path dir = h.root() / "home";
    std::map<std::string, std::string> before = c.files;
    if (!c.record.empty()) {
      std::string rec = c.record;
      if (size_t at = rec.find('@'); at != std::string::npos) rec.replace(at, 1, dir.string());
      before["install.json"] = rec;
    }
    for (const auto& [name, bytes] : before) Write(dir / name, bytes);
    for (const std::string& f : c.folders) fs::create_directories(dir / f / "inside");
    ASSERT_EQ(h.Run({"-uninstall", "-silent", "-no-register", "-dir", dir.string()}), 0) << h.err.str();
    for (const auto& [name, bytes] : before) {
      const bool removed = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
      EXPECT_EQ(fs::exists(dir / name), !removed) << name;
      if (!removed) {
        EXPECT_EQ(Read(dir / name), bytes) << name;
        EXPECT_THAT(h.err.str(), HasSubstr((dir / name).string())) << name;
      }
    }
    for (const std::string& f : c.folders) EXPECT_TRUE(fs::exists(dir / f / "inside")) << f;
    EXPECT_TRUE(fs::exists(h.root() / "dl" / "velmor-setup"));
  }
}

TEST(SetupRemove, DataFolderNeedsAHome) {
  Home h;
  h.Preinstall();
  ::setenv("HOME", "", 1);
  EXPECT_EQ(h.Run({"-uninstall", "-silent", "-remove-data", "-dir", h.folder().string()}), 1);
  EXPECT_THAT(h.err.str(), HasSubstr("neither XDG_CONFIG_HOME nor HOME is set"));
  EXPECT_TRUE(fs::exists(h.folder() / "velmor")) << "nothing removed";
}

TEST(SetupFolder, Choice) {
  Home h;
  setup::Options o;
  EXPECT_EQ(setup::chooseFolder(o, h.env).value(), h.folder());
  ::setenv("XDG_DATA_HOME", (h.root() / "xdg").c_str(), 1);
  EXPECT_EQ(setup::chooseFolder(o, h.env).value(), h.root() / "xdg/Velmor/app");
  h.self = h.root() / "elsewhere" / "UNINSTALL";
  EXPECT_EQ(setup::chooseFolder(o, h.env).value(), h.root() / "elsewhere");
  o.dir = (h.root() / "given").string();
  EXPECT_EQ(setup::chooseFolder(o, h.env).value(), h.root() / "given");
  ::unsetenv("XDG_DATA_HOME");
}

// Removing the data takes the key, settings, logs and caches, never the user's model files;
// the confirmation box lists what goes and names what stays.
TEST(SetupRemove, DataGoesModelsStay) {
  Home h;
  h.Preinstall();
  Write(h.data() / "settings.json", "{}");
  Write(h.data() / "llama" / "cpu" / "llama-server", "engine");
  Write(h.data() / "models" / "sub" / "big.gguf", "more");
  h.answers = {kNo, kYes};
  ASSERT_EQ(h.Run({"-uninstall"}), 0) << h.err.str();
  ASSERT_GE(h.texts.size(), 2u);
  EXPECT_EQ(h.texts[1], setup::ConfirmRemoveText(h.data(), {"api.key", "llama", "settings.json"}));
  EXPECT_THAT(h.texts[1], HasSubstr("\n  api.key\n  llama\n  settings.json\n"));
  EXPECT_THAT(h.texts[1], HasSubstr((h.data() / "models").string() + " 里你的模型文件（不会删除）"));
  EXPECT_THAT(h.texts[0], HasSubstr("models 文件夹里你的模型文件保留"));
  EXPECT_FALSE(fs::exists(h.data() / "api.key"));
  EXPECT_FALSE(fs::exists(h.data() / "llama"));
  EXPECT_EQ(Read(h.data() / "models" / "sub" / "big.gguf"), "more");
  EXPECT_EQ(Read(h.data() / "models" / "mine.gguf"), "GGUF of the user's");

  // -remove-data without boxes, and with no models folder: the whole data folder goes.
  Home bare;
  bare.Preinstall();
  fs::remove_all(bare.data() / "models");
  ASSERT_EQ(bare.Run({"-uninstall", "-silent", "-remove-data"}), 0) << bare.err.str();
  EXPECT_FALSE(fs::exists(bare.data()));
  ASSERT_EQ(h.Run({"-help"}), 0);
  EXPECT_THAT(h.err.str(), HasSubstr("the model files in models/ are kept"));
}

// A folder holding files of the installed names that no install of ours recorded: the
// install is refused, naming them, and nothing in the folder changes. Files holding what
// this installer writes are its own even without a record.
TEST(SetupInstall, RefusesAFolderWithTheUsersFilesOfOurNames) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::string record;  // install.json's text; "@" is the folder; empty: none
    std::string refused;  // the names listed; empty: installed
  };
  const std::string ours = "{\"DisplayName\": \"汐桥 Velmor\", \"InstallLocation\": \"@\"}";
  const std::vector<Case> cases = {
      {"the user's velmor", {{"velmor", "my velmor"}, {"notes.txt", "n"}}, "", "velmor"},
      {"the user's backups", {{"dravok.old", "b"}, {"uninstall.old", "u"}}, "", "dravok.old, uninstall.old"},
      {"another program's install.json", {{"install.json", "{}"}}, "", "install.json"},
      {"a record of another folder", {{"uninstall", "mine"}},
       "{\"DisplayName\": \"汐桥 Velmor\", \"InstallLocation\": \"/elsewhere\"}", "uninstall, install.json"},
      {"a folder named velmor", {{"velmor/inside", "x"}}, "", "velmor"},
      {"an install without a record: the same bytes", {{"velmor", "NEW-VELMOR"}, {"uninstall", "SETUP-BYTES"}}, "", ""},
      {"our own record: an upgrade", {{"velmor", "OLD"}, {"velmor.old", "OLDER"}}, ours, ""},
      {"only other files", {{"notes.txt", "n"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    const fs::path dir = h.root() / "mine";
    std::map<std::string, std::string> before = c.files;
    if (!c.record.empty()) {
      std::string rec = c.record;
      if (size_t at = rec.find('@'); at != std::string::npos) rec.replace(at, 1, dir.string());
      before["install.json"] = rec;
    }
    for (const auto& [name, bytes] : before) Write(dir / name, bytes);
    const int got = h.Run({"-silent", "-no-register", "-dir", dir.string()});
    if (c.refused.empty()) {
      EXPECT_EQ(got, 0) << h.err.str();
      EXPECT_EQ(Read(dir / "velmor"), "NEW-VELMOR");
      continue;
    }
    EXPECT_EQ(got, 1);
    EXPECT_EQ(h.err.str(), dir.string() + " already holds files this installer did not put there (" + c.refused +
                               "): move them away or choose another folder with -dir\n");
    for (const auto& [name, bytes] : before) EXPECT_EQ(Read(dir / name), bytes) << name;
    std::vector<std::string> now;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) now.push_back(fs::relative(e.path(), dir).string());
    EXPECT_EQ(now.size(), before.size()) << "nothing added";
  }
}

// Only the user's own folders are trusted: an install folder (or a folder above it) that
// another user owns or that others may change is refused before anything is written, and
// an existing folder keeps its mode; only the folders the installer made get 0755.
TEST(SetupInstall, TrustsOnlyTheUsersOwnFolders) {
  struct Case {
    std::string what;
    std::string dir;     // under the scratch home
    mode_t mode;         // of the folder "made" (made before the run), 0: none made
    std::string made;    // the folder made before the run, under the home
    bool other_owner;    // "made" is chowned to nobody (needs root)
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a new folder under the home", "apps/velmor", 0, "", false, false},
      {"the user's own 0700 folder", "mine", 0700, "mine", false, false},
      {"a folder others may write", "shared", 0777, "shared", false, true},
      {"a folder the group may write", "group", 0775, "group", false, true},
      {"a sticky folder for all", "sticky", 01777, "sticky", false, true},
      {"a folder below one others may write", "open/app", 0777, "open", false, true},
      {"another user's folder", "theirs", 0755, "theirs", true, true},
      {"a folder below another user's", "theirs/app", 0755, "theirs", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    const fs::path dir = h.root() / c.dir;
    if (!c.made.empty()) {
      fs::create_directories(h.root() / c.made);
      ASSERT_EQ(::chmod((h.root() / c.made).c_str(), c.mode), 0);
      if (c.other_owner && ::geteuid() != 0) {
        std::cout << "skipped (" << c.what << "): chown to another user needs root\n";
        continue;
      }
      if (c.other_owner) {
        ASSERT_EQ(::chown((h.root() / c.made).c_str(), 65534, 65534), 0);
      }
    }
    const int got = h.Run({"-silent", "-no-register", "-dir", dir.string()});
    if (c.refused) {
      EXPECT_EQ(got, 1);
      EXPECT_THAT(h.err.str(), HasSubstr("belongs to another user or others may change it")) << h.err.str();
      EXPECT_FALSE(fs::exists(dir / "velmor"));
      if (!c.made.empty()) {
        struct stat st {};
        ASSERT_EQ(::stat((h.root() / c.made).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "the mode of a folder it did not make stays";
      }
      continue;
    }
    EXPECT_EQ(got, 0) << h.err.str();
    EXPECT_EQ(Read(dir / "velmor"), "NEW-VELMOR");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode ? c.mode : 0755u);
  }
}

// The temporary copy is a new file of the installer's own: a link or file planted under its
// name is never written through, and the install then changes nothing (the programs
// placed before it are put back).
TEST(SetupInstall, PlantedTemporaryFileIsNeverFollowedAndTheOldInstallStays) {
  Home h;
  h.Preinstall();
  const fs::path victim = h.root() / "victim";
  Write(victim, "the user's file");
  fs::create_symlink(victim, h.folder() / ("velmor.new-" + std::to_string(::getpid())));
  EXPECT_EQ(h.Run({"-silent", "-no-register"}), 1);
  EXPECT_THAT(h.err.str(), HasSubstr("File exists")) << h.err.str();
  EXPECT_EQ(Read(victim), "the user's file");
  EXPECT_EQ(Read(h.folder() / "velmor"), "OLD-VELMOR");

  // A failure at the last program: the two placed before it are the old ones again.
  fs::remove(h.folder() / ("velmor.new-" + std::to_string(::getpid())));
  fs::create_symlink(victim, h.folder() / ("uninstall.new-" + std::to_string(::getpid())));
  EXPECT_EQ(h.Run({"-silent", "-no-register"}), 1);
  EXPECT_EQ(Read(victim), "the user's file");
  EXPECT_EQ(Read(h.folder() / "velmor"), "OLD-VELMOR");
  EXPECT_EQ(Read(h.folder() / "dravok"), "OLD-DRAVOK");
  EXPECT_EQ(Read(h.folder() / "uninstall"), "OLD-SETUP");
}

// Removing the data without boxes names every file that goes.
TEST(SetupRemove, SilentRemoveDataListsWhatGoes) {
  Home h;
  h.Preinstall();
  Write(h.data() / "notes.txt", "the user's notes");
  ASSERT_EQ(h.Run({"-uninstall", "-silent", "-remove-data"}), 0) << h.err.str();
  EXPECT_THAT(h.err.str(), HasSubstr("velmor-setup: removing " + (h.data() / "api.key").string() + "\n"));
  EXPECT_THAT(h.err.str(), HasSubstr("velmor-setup: removing " + (h.data() / "notes.txt").string() + "\n"));
  EXPECT_THAT(h.err.str(), ::testing::Not(HasSubstr("removing " + (h.data() / "models").string())));
}

// Uninstall removes the menu entries this installer wrote for this folder, and no other
// file of those names.
TEST(SetupRemove, OnlyItsOwnMenuEntries) {
  struct Case {
    std::string what;
    std::string menu;  // "@" is the install folder
    bool removed;
  };
  const std::vector<Case> cases = {
      {"ours", "[Desktop Entry]\nType=Application\nName=汐桥 Velmor\nExec=@/velmor\n", true},
      {"another program's", "[Desktop Entry]\nType=Application\nName=Velmor Player\nExec=/opt/player\n", false},
      {"ours for another folder", "[Desktop Entry]\nName=汐桥 Velmor\nExec=/elsewhere/velmor\n", false},
      {"not an entry", "Exec=@/velmor\n汐桥 Velmor\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    ASSERT_EQ(h.Run({"-silent"}), 0) << h.err.str();
    const fs::path uninstall_entry = h.root() / ".local/share/applications/velmor-uninstall.desktop";
    ASSERT_TRUE(fs::exists(uninstall_entry));
    std::string menu = c.menu;
    for (size_t at; (at = menu.find('@')) != std::string::npos;) menu.replace(at, 1, h.folder().string());
    Write(h.menu(), menu);
    ASSERT_EQ(h.Run({"-uninstall", "-silent"}), 0) << h.err.str();
    EXPECT_EQ(!fs::exists(h.menu()), c.removed);
    if (!c.removed) {
      EXPECT_EQ(Read(h.menu()), menu);
    }
    EXPECT_FALSE(fs::exists(uninstall_entry)) << "the uninstall entry it wrote goes";
  }
  // Another program's uninstall entry of that name stays.
  Home h;
  ASSERT_EQ(h.Run({"-silent", "-no-register"}), 0);
  const fs::path other = h.root() / ".local/share/applications/velmor-uninstall.desktop";
  Write(other, "[Desktop Entry]\nName=Uninstall something\nExec=/opt/x -uninstall\n");
  ASSERT_EQ(h.Run({"-uninstall", "-silent"}), 0);
  EXPECT_TRUE(fs::exists(other));
}

// With nobody to ask (no terminal, no zenity), nothing is installed, and standard error
// says why with a failing status; -silent still installs.
TEST(SetupFlow, NoWayToAskSaysSoAndFails) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-uninstall"}}) {
    Home h;
    h.env.can_ask = [] { return false; };
    if (args.size() == 1) h.Preinstall();
    EXPECT_EQ(h.Run(args), 1);
    EXPECT_THAT(h.err.str(), HasSubstr("cannot ask anything here: no terminal and no zenity"));
    EXPECT_TRUE(h.boxes.empty());
    EXPECT_EQ(fs::exists(h.folder() / "velmor"), args.size() == 1);
  }
  Home h;
  h.env.can_ask = [] { return false; };
  EXPECT_EQ(h.Run({"-silent"}), 0) << h.err.str();
  EXPECT_EQ(Read(h.folder() / "velmor"), "NEW-VELMOR");
}

TEST(SetupFlags, BadFlagAndSlashS) {
  Home h;
  EXPECT_EQ(h.Run({"-bogus"}), 2);
  EXPECT_THAT(h.err.str(), HasSubstr("-no-register"));
  EXPECT_TRUE(h.boxes.empty());
  // "/S" is a word the installer takes: flags after it are still read, and any other
  // word is refused before anything is installed.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"/S", "stray"}, {"stray", "/S"}, {"/s", "-dir", (h.root() / "y").string(), "extra"}, {"-silent", "false"}}) {
    SCOPED_TRACE(args.back());
    h.err.str("");
    EXPECT_EQ(h.Run(args), 2);
    EXPECT_THAT(h.err.str(), HasSubstr("unexpected argument"));
    EXPECT_FALSE(fs::exists(h.folder() / "velmor"));
    EXPECT_FALSE(fs::exists(h.root() / "y"));
  }
  EXPECT_TRUE(h.boxes.empty());
  ASSERT_EQ(h.Run({"/S", "-dir", (h.root() / "x").string()}), 0) << h.err.str();
  EXPECT_TRUE(fs::exists(h.root() / "x" / "velmor"));
  EXPECT_TRUE(h.boxes.empty());
}

}  // namespace

namespace disk {

// A small tmpfs of its own (mounting needs root; the test is skipped otherwise), unmounted
// at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at_);
    const std::string opts = "size=" + size + ",mode=0755";
    mounted_ = ::geteuid() == 0 && std::system(("mount -t tmpfs -o " + opts + " tmpfs '" + at_.string() + "'").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) (void)std::system(("umount '" + at_.string() + "'").c_str());
  }
  bool mounted() const { return mounted_; }
  bool ReadOnly() { return std::system(("mount -o remount,ro '" + at_.string() + "'").c_str()) == 0; }
  // Fills the disk until at most about `left` bytes are free.
  void Fill(uint64_t left) {
    std::ofstream out(at_ / "filler", std::ios::binary);
    std::string block(64 * 1024, 'f');
    for (;;) {
      struct statvfs vs{};
      if (::statvfs(at_.c_str(), &vs) != 0 || static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize <= left) break;
      if (!out.write(block.data(), block.size()) || !out.flush()) break;
    }
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

std::string record(const fs::path& folder) {
  return "{\"DisplayName\": \"汐桥 Velmor\", \"InstallLocation\": \"" + folder.string() + "\"}";
}

// An earlier install in folder, as an install leaves it.
void oldInstall(const fs::path& folder) {
  Write(folder / "velmor", "OLD-VELMOR");
  Write(folder / "dravok", "OLD-DRAVOK");
  Write(folder / "uninstall", "OLD-SETUP");
  Write(folder / "install.json", record(folder));
}

// The earlier install is there whole, and nothing of the failed one is left.
void expectOldInstallWhole(const fs::path& folder) {
  EXPECT_EQ(Read(folder / "velmor"), "OLD-VELMOR");
  EXPECT_EQ(Read(folder / "dravok"), "OLD-DRAVOK");
  EXPECT_EQ(Read(folder / "uninstall"), "OLD-SETUP");
  EXPECT_EQ(Read(folder / "install.json"), record(folder));
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr(".new-"))) << "a temporary file is left";
}

// An upgrade on a disk that cannot take it: too little room from the start, a write that
// fails at the second program (a file size limit stands in for a disk filled meanwhile by
// something else), and a folder that became read-only. Each fails with its reason and
// leaves the earlier install as it was.
TEST(SetupUpgrade, FullOrReadOnlyDiskLeavesTheOldInstallWhole) {
  struct Case {
    std::string what;
    std::function<void(SmallDisk&, Home&)> setup;
    rlim_t fsize;  // a file size limit during the run, 0: none
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"too little room from the start", [](SmallDisk& d, Home&) { d.Fill(512 << 10); }, 0,
       "not enough free space in "},
      {"a write that fails at the second program", [](SmallDisk&, Home& h) { h.dravok = std::string(3 << 20, 'D'); },
       1 << 20, "writing dravok: the disk refused the copy: "},
      {"a read-only folder", [](SmallDisk& d, Home&) { ASSERT_TRUE(d.ReadOnly()); }, 0, "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    SmallDisk d(h.root() / "disk", "8m");
    if (!d.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const fs::path folder = h.root() / "disk" / "app";
    oldInstall(folder);
    c.setup(d, h);
    struct rlimit was{};
    ::getrlimit(RLIMIT_FSIZE, &was);
    auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
    if (c.fsize) {
      struct rlimit lim = was;
      lim.rlim_cur = c.fsize;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    }
    const int code = h.Run({"-silent", "-no-register", "-dir", folder.string()});
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, xfsz);
    EXPECT_EQ(code, 1);
    EXPECT_THAT(h.err.str(), HasSubstr(c.reason));
    expectOldInstallWhole(folder);
  }
}

}  // namespace disk
