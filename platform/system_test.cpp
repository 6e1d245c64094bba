/*
 * Runs the real functions in a controlled setting: environment variables are replaced for one
 * scope, and small shell scripts act as xdg-open and zenity by coming first in PATH. The scripts
 * write their arguments to a file, which shows exactly what a helper received. A free port is
 * tried with a real socket, and the terminal question runs on stdio streams in place of a
 * terminal. The scoped classes undo their changes even when a failed assertion leaves the test
 * early.
 */
#include "platform/system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied, because the setenv below may replace the storage that getenv points into.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again, not left behind as an empty one.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name has to outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A new, empty folder that is deleted with all its content at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "platform_system_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteScript(const fs::path& p, const std::string& body) {
  // The temporary stream is closed at the end of this statement. A script still open for writing
  // could not be executed.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

TEST(FoldersTest, XdgVariablesAndHomeFallbacks) {
  using Opt = std::optional<std::string>;
  // Three environment values and the three results expected from them. nullopt unsets a variable
  // and "" sets it to nothing, and both must lead to the fallback.
  struct Case {
    Opt home, xdg_config, xdg_data;
    std::string config, data, home_dir;  // "error: ..." for errors
  } cases[] = {
      {"/home/u", std::nullopt, std::nullopt, "/home/u/.config", "/home/u/.local/share", "/home/u"},
      {"/home/u", "", "", "/home/u/.config", "/home/u/.local/share", "/home/u"},
      {"/home/u", "/cfg", "/dat", "/cfg", "/dat", "/home/u"},
      {std::nullopt, "/cfg", "/dat", "/cfg", "/dat", "error: $HOME is not defined"},
      {"/home/u", "rel/cfg", "rel/dat", "error: path in $XDG_CONFIG_HOME is relative",
       "error: path in $XDG_DATA_HOME is relative", "/home/u"},
      {std::nullopt, std::nullopt, std::nullopt, "error: neither $XDG_CONFIG_HOME nor $HOME are defined",
       "error: neither $XDG_DATA_HOME nor $HOME are defined", "error: $HOME is not defined"},
  };
  // Folds a path or an error into one string, so that a row can expect either.
  auto text = [](const base::Result<fs::path>& r) { return r ? r->string() : "error: " + r.error().message(); };
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home), xc("XDG_CONFIG_HOME", c.xdg_config), xd("XDG_DATA_HOME", c.xdg_data);
    EXPECT_EQ(text(ConfigDir()), c.config);
    EXPECT_EQ(text(DataDir()), c.data);
    EXPECT_EQ(text(HomeDir()), c.home_dir);
  }
}

TEST(MachineTest, MachineIDFromFileElseHostName) {
  TempDir tmp;
  std::ofstream(tmp.path() / "id") << "  0123456789abcdef0123456789abcdef\n";
  // A lone newline is trimmed to nothing, so this file must give the same result as a missing one.
  std::ofstream(tmp.path() / "empty") << "\n";
  EXPECT_EQ(MachineID(tmp.path() / "id"), "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(HostName().empty());
  EXPECT_EQ(MachineID(tmp.path() / "empty"), HostName());
  EXPECT_EQ(MachineID(tmp.path() / "missing"), HostName());
}

TEST(MachineTest, ConstantsAndExecutablePath) {
  EXPECT_EQ(kPlatform, "linux/amd64");
  EXPECT_EQ(kExeSuffix, "");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  // Holds only while the test binary is named platform_test.
  EXPECT_EQ(exe->filename(), "platform_test");
  EXPECT_TRUE(exe->is_absolute());
}

TEST(FreePortTest, PortIsBindableOnLoopback) {
  for (int i = 0; i < 3; ++i) {
    auto port = FreeLoopbackPort();
    ASSERT_TRUE(port) << port.error().message();
    ASSERT_GT(*port, 0);
    ASSERT_LT(*port, 65536);
    // Opened without SO_REUSEADDR, so the bind is a stricter check that nothing still holds the
    // port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(*port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << *port;
    EXPECT_EQ(::listen(fd, 1), 0);
    ::close(fd);
  }
}

TEST(OpenURLTest, RunsXdgOpenWithTheAddressAsOneArgument) {
  TempDir tmp;
  fs::path out = tmp.path() / "args";
  // printf repeats its format, so the file holds the argument count and then each argument, all
  // ended by '|'. Writing to a .tmp file and renaming it makes the result appear complete, which
  // matters because the test polls for its existence.
  WriteScript(tmp.path() / "xdg-open", "printf '%s|' \"$#\" \"$@\" > \"$OPEN_URL_OUT.tmp\"; mv \"$OPEN_URL_OUT.tmp\" \"$OPEN_URL_OUT\"\n");
  // The script's folder comes first so that it is the one found; the system folders are there for
  // mv.
  ScopedEnv path("PATH", tmp.path().string() + ":/usr/bin:/bin");
  ScopedEnv where("OPEN_URL_OUT", out.string());
  // The space, quotes, semicolon and $(id) would be split or expanded if a shell read the address.
  const std::string url = "http://127.0.0.1:8080/a b?x=1&y='2';$(id)";
  ASSERT_TRUE(OpenURL(url));
  bool seen = false;
  // OpenURL does not wait for its child, so the file is awaited for up to 2000 times 10 ms, or 20
  // seconds.
  for (int i = 0; i < 2000 && !(seen = fs::exists(out)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(seen);
  EXPECT_EQ(ReadAll(out), "1|" + url + "|");
}

TEST(OpenURLTest, MissingXdgOpenIsAnError) {
  TempDir tmp;
  // PATH holds nothing but an empty folder, so the lookup fails even on a machine that has
  // xdg-open.
  ScopedEnv path("PATH", tmp.path().string());
  auto st = OpenURL("http://127.0.0.1/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open url: xdg-open not found: exec: \"xdg-open\": executable file not found in $PATH");
}

TEST(ShowMessageTest, StandardErrorAndZenityWhenPresent) {
  TempDir tmp;
  fs::path out = tmp.path() / "args";
  ScopedEnv where("ZENITY_OUT", out.string());
  {
    ScopedEnv path("PATH", tmp.path().string());  // no zenity
    testing::internal::CaptureStderr();
    ShowMessage("Title", "first line\nsecond", MessageKind::kInfo);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Title: first line\nsecond\n");
    EXPECT_FALSE(fs::exists(out));
  }
  // Brackets around each argument show where it starts and ends, even with spaces or line breaks
  // inside. The redirection truncates the file, so the second case does not see the first one's
  // record.
  WriteScript(tmp.path() / "zenity", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$ZENITY_OUT\"\n");
  struct Case {
    MessageKind kind;
    std::string flag;
  } cases[] = {{MessageKind::kInfo, "--info"}, {MessageKind::kError, "--error"}};
  for (const auto& c : cases) {
    ScopedEnv path("PATH", tmp.path().string() + ":/usr/bin:/bin");
    testing::internal::CaptureStderr();
    ShowMessage("汐桥 Velmor", "没有完成：\n<b>x</b> & y", c.kind);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "汐桥 Velmor: 没有完成：\n<b>x</b> & y\n");
    // ShowMessage waits for the dialog, so the record is complete.
    EXPECT_EQ(ReadAll(out), "[" + c.flag + "][--no-markup][--title=汐桥 Velmor][--text=没有完成：\n<b>x</b> & y]");
  }
}

// The terminal form of a question: the answers each question admits.
TEST(AskTerminal, Answers) {
  struct {
    std::string input;
    Question q;
    Answer want;
  } cases[] = {
      {"y\n", Question::kYesNo, Answer::kYes},
      {"YES\n", Question::kYesNo, Answer::kYes},
      {"n\n", Question::kYesNo, Answer::kNo},
      {"\n", Question::kYesNo, Answer::kNone},
      {"\n", Question::kYesNoDefaultNo, Answer::kNo},
      {"c\n", Question::kYesNo, Answer::kNone},
      {"c\n", Question::kYesNoCancel, Answer::kCancel},
      {"否\n", Question::kYesNoCancel, Answer::kNo},
      {"", Question::kYesNo, Answer::kNone},  // end of input
      {"maybe\n", Question::kYesNoCancel, Answer::kNone},
  };
  for (const auto& c : cases) {
    std::FILE* in = ::fmemopen(const_cast<char*>(c.input.data()), c.input.size() + 1, "r");
    // Empty input has to be a real end of file. The memory buffer includes the terminating NUL,
    // which fgets would return as a line.
    if (c.input.empty()) in = ::fopen("/dev/null", "r");
    char* buf = nullptr;
    size_t len = 0;
    // buf and len are valid only after a flush or close, so out is closed before they are read;
    // the buffer is then the caller's to free.
    std::FILE* out = ::open_memstream(&buf, &len);
    EXPECT_EQ(AskTerminal("Title", "Proceed?", c.q, in, out), c.want) << c.input;
    std::fclose(in);
    std::fclose(out);
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    EXPECT_EQ(std::string(buf, len).rfind("Title\nProceed?\n", 0), 0u);
    std::free(buf);
  }
}

}  // namespace
}  // namespace platform
