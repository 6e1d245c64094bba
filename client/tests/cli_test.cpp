// The built velmor as a command line: in a pseudo-terminal for the conversation, with
// interrupts during an answer, and the usage and service texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/process.h"
#include "testing/kit/scratch.h"
#include "testing/platform/fakeplatform.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Without DV_BIN_DIR the program is looked for in "bin" under the working directory of the test.
std::string Velmor() {
  const char* dir = std::getenv("DV_BIN_DIR");
  return fs::absolute(fs::path(dir ? dir : "bin") / "velmor").string();
}

// A file that cannot be read gives the same "" as an empty one, so a comparison with "" does not
// prove that the file exists.
std::string Read(const fs::path& p) { return base::ReadFile(p).value_or(""); }

// A data folder signed in to the fake platform.
struct Folder {
  ::testkit::Scratch tmp;
  // Built from tmp, so it must stay declared after it.
  fs::path dir = tmp / "data";
  fakeplatform::FakePlatform gw;

  // Both files must be in place before velmor starts. Each stream is a temporary that closes, and
  // so flushes, at the end of its own line. The key in api.key has to match the account's.
  Folder() {
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << json{{"gateway", gw.URL()}}.dump();
    std::ofstream(dir / "api.key") << "k-alice\n";
    gw.AddAccount({.name = "alice", .key = "k-alice"});
    gw.SetModels(R"([{"id":"beta"}])");
  }
  std::vector<json> Chats() const {
    std::vector<json> out;
    for (const auto& s : gw.Log())
      if (s.path == "/v1/chat/completions") out.push_back(json::parse(s.body));
    return out;
  }
};

// velmor run in a pseudo-terminal: standard input, output and error are the terminal.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Velmor()};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, which must not change until the exec. execv
    // needs the null at the end.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The child gets the terminal as its controlling terminal, which is what lets a typed Ctrl+C
    // reach it as SIGINT.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    // execv returns only on failure. _exit then ends the child without running the exit handlers
    // copied from the test, and Exit() reports 127.
    if (pid_ == 0) {
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    // Once the child has been waited for, its pid may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool Started() const { return pid_ > 0; }

  void Type(std::string_view s) { (void)!::write(master_, s.data(), s.size()); }

  // Reads until the screen holds text after the position `from`; false after 20 s.
  bool WaitFor(std::string_view text, size_t from = 0) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (screen_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{master_, POLLIN, 0};
      // Short waits of 100 ms let the loop check its deadline even when the program prints
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      // On Linux, reading the master fails once the child's side is closed, so no more text can
      // come and waiting on would be pointless.
      if (n <= 0) return screen_.find(text, from) != std::string::npos;
      screen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit code (-1 for a signal), waiting up to 20 s; the rest of the output is kept.
  int Exit() {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      // WNOHANG lets the loop go on reading between checks. A child whose output nobody reads can
      // block on a full terminal and would then never exit.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        Drain();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      // Once the child has closed the terminal the master reads nothing; wait a little.
      if (!ReadSome()) ::usleep(10000);
    }
    // Marks the time limit; it cannot be mistaken for an exit code, 0 to 255, or for the -1 of a
    // signal.
    return -100;
  }

  const std::string& Screen() const { return screen_; }

 private:
  // Reads what the terminal holds now; false when nothing came.
  bool ReadSome() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Stops at the first 10 ms without output, which is enough here because the child has already
  // ended.
  void Drain() {
    while (ReadSome()) {
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

TEST(VelmorCli, HelpAndService) {
  ::testkit::Scratch tmp;
  struct Case {
    std::string command;
    int code;
    std::string out, err;
  };
  std::vector<Case> cases = {
      {"help", 0, "用法：velmor <命令>\n", ""},
      {"service", 2, "", "用法：velmor service install | uninstall\n"},
  };
  for (const Case& c : cases) {
    platform::SpawnOptions o;
    o.argv = {Velmor(), "-data", (tmp / "d").string(), c.command};
    o.stdout_sink = platform::Sink::File(tmp / "out");
    o.stderr_sink = platform::Sink::File(tmp / "err");
    o.die_with_parent = true;
    auto p = platform::Spawn(std::move(o));
    ASSERT_TRUE(p);
    auto st = p->Wait(60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.code) << c.command;
    std::string out = Read(tmp / "out");
    EXPECT_TRUE(out.starts_with(c.out)) << c.command << ": " << out;
    if (c.command == "help") {
      EXPECT_NE(out.find("\n加 -data <目录> 可以指定客户端的数据目录。"), std::string::npos) << out;
    }
    // Compared in full, so help must print nothing to standard error, and service nothing but its
    // usage line.
    EXPECT_EQ(Read(tmp / "err"), c.err) << c.command;
  }
}

TEST(VelmorCli, ConversationInATerminal) {
  Folder f;
  Terminal t({"-data", f.dir.string(), "run", "beta"});
  ASSERT_TRUE(t.Started());
  ASSERT_TRUE(t.WaitFor("和 beta 聊天。输入 /bye 退出，/clear 清空上下文，Ctrl+C 打断当前回答。")) << t.Screen();
  ASSERT_TRUE(t.WaitFor(">>> ")) << t.Screen();
  t.Type("first question\n");
  ASSERT_TRUE(t.WaitFor("hello from the platform")) << t.Screen();
  // The same words can already be on the screen. Searching from this position accepts only what is
  // printed after the next input.
  size_t at = t.Screen().size();
  t.Type("/clear\n");
  ASSERT_TRUE(t.WaitFor("已清空。", at)) << t.Screen();
  at = t.Screen().size();
  t.Type("second\n");
  ASSERT_TRUE(t.WaitFor("hello from the platform", at)) << t.Screen();
  ASSERT_TRUE(t.WaitFor(">>> ", at + 1)) << t.Screen();
  t.Type("/bye\n");
  EXPECT_EQ(t.Exit(), 0) << t.Screen();

  auto chats = f.Chats();
  // Two questions make two requests, so /clear and /bye were handled without asking the model.
  ASSERT_EQ(chats.size(), 2u);
  // The first question and its answer would stand before "second" here if /clear had not dropped
  // them.
  EXPECT_EQ(chats[1]["messages"], json::parse(R"([{"role":"user","content":"second"}])"));

  // End of input (Ctrl+D at the prompt) ends it as well.
  Terminal eof({"-data", f.dir.string(), "run", "beta"});
  ASSERT_TRUE(eof.WaitFor(">>> ")) << eof.Screen();
  eof.Type("\x04");
  EXPECT_EQ(eof.Exit(), 0) << eof.Screen();
}

TEST(VelmorCli, CtrlCDuringAnAnswerEndsTheConversation) {
  Folder f;
  fakeplatform::ChatScript slow;
  // 200 pieces at 100 ms each make an answer of about 20 s, long enough to be interrupted halfway.
  slow.pieces.assign(200, "tick ");
  slow.pace_ms = 100;
  f.gw.SetChat(slow);
  Terminal t({"-data", f.dir.string(), "run", "beta"});
  ASSERT_TRUE(t.WaitFor(">>> ")) << t.Screen();
  t.Type("count for me\n");
  // Two pieces on the screen prove that the answer has begun, so the interrupt cannot arrive at
  // the prompt.
  ASSERT_TRUE(t.WaitFor("tick tick")) << t.Screen();
  t.Type("\x03");  // the terminal sends SIGINT
  // 130 is 128 plus 2, the number of SIGINT. The program must exit with it by itself: if the
  // signal killed it, Exit() would give -1.
  EXPECT_EQ(t.Exit(), 130) << t.Screen();
  EXPECT_NE(t.Screen().find("出错： "), std::string::npos) << t.Screen();
}

TEST(VelmorCli, InterruptDuringAOneQuestionRun) {
  Folder f;
  f.gw.SetFault("POST /v1/chat/completions", {.stall = true});
  platform::SpawnOptions o;
  o.argv = {Velmor(), "-data", f.dir.string(), "run", "beta", "why?"};
  o.stdout_sink = platform::Sink::File(f.tmp / "out");
  o.stderr_sink = platform::Sink::File(f.tmp / "err");
  o.die_with_parent = true;
  auto p = platform::Spawn(std::move(o));
  ASSERT_TRUE(p);
  // The interrupt must find the request under way. The stalled answer keeps it there, so there is
  // no race with a finished run.
  ASSERT_TRUE(::testkit::eventually([&] { return f.gw.Count("/v1/chat/completions") == 1; }));
  // Sent straight to the process, as this run has no terminal to turn a key into a signal.
  p->Signal(SIGINT);
  auto st = p->Wait(20s);
  ASSERT_TRUE(st);
  // A single question ends with 1 when interrupted, not with the 130 of the conversation.
  EXPECT_EQ(st->code, 1);
  // No answer text arrived, so standard output holds just the line end, and the message goes to
  // standard error.
  EXPECT_EQ(Read(f.tmp / "out"), "\n");
  EXPECT_TRUE(Read(f.tmp / "err").starts_with("出错： ")) << Read(f.tmp / "err");
}

}  // namespace
