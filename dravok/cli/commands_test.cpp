#include "dravok/cli/commands.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/log.h"
#include "base/strings.h"

namespace cli {
namespace {

TEST(Commands, TableHoldsTheTwentySixNamesExactly) {
  const std::vector<std::string_view> listed = {
      "serve",   "probe",   "id",       "list-gpus", "controller",  "verifier",       "simulate", "conformance",
      "root-init", "intermediate", "kek-init", "seal", "manifest", "token", "revoke", "apikey", "audits",
      "scaling", "trust",   "invite",   "limits",    "credits",     "payouts",        "machines", "catalog-put",
      "catalog-delete"};
  std::set<std::string_view> names;
  for (const auto& c : Commands()) {
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
  }
  EXPECT_EQ(names, std::set<std::string_view>(listed.begin(), listed.end()));
  for (std::string_view n : {"Serve", "SERVE", "help", "", "serve ", "-h", "catalog"}) {
    EXPECT_EQ(FindCommand(n), nullptr) << "\"" << n << "\"";
  }
}

// The general usage names every command, and no operator command with the one-tier
// anchor: under two tiers ca.pem is not a trust anchor.
TEST(Commands, UsageListsEveryCommand) {
  const std::string text(UsageText());
  EXPECT_TRUE(text.starts_with("usage:\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  for (const auto& c : Commands()) {
    const bool listed = text.find(base::StrCat("\n  dravok ", c.name, " ")) != std::string::npos ||
                        text.find(base::StrCat("\n  dravok ", c.name, "\n")) != std::string::npos;
    EXPECT_TRUE(listed) << c.name;
  }
  EXPECT_EQ(text.find("-ca ca.pem"), std::string::npos) << text;
}

TEST(Commands, StandardCommandTurnsAnErrorIntoOneErrorRecord) {
  std::vector<std::string> lines;
  base::log::SetSink(base::log::Format::kText, [&](std::string_view l) { lines.emplace_back(l); });

  std::vector<std::string> seen;
  auto ok = StandardCommand("id", [&](std::span<const std::string> args) -> base::Status {
    seen.assign(args.begin(), args.end());
    return base::Ok();
  });
  auto failing = StandardCommand("revoke", [](std::span<const std::string>) -> base::Status {
    return base::Err("revoke: status 403: not an operator");
  });

  const std::vector<std::string> args = {"-key", "k", "extra"};
  EXPECT_EQ(ok(args), 0);
  EXPECT_EQ(seen, args);
  EXPECT_TRUE(lines.empty());

  EXPECT_EQ(failing({}), 1);
  base::log::SetSink(base::log::Format::kText, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(base::HasSuffix(lines[0], " ERROR revoke err=\"revoke: status 403: not an operator\"\n")) << lines[0];
}

struct Ran {
  int status = -1;  // -1: killed after the time limit
  std::string out, err;
};

// Runs the dispatcher on args in a child process (a command ends its process), with
// both output streams captured; a child still running after 20 s is killed.
Ran DispatchInChild(const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::setpgid(0, 0);
    std::exit(Dispatch(args));
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Ran ran;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool killed = false;
  for (int open = 2; open > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (!killed && WIFEXITED(wstatus)) ran.status = WEXITSTATUS(wstatus);
  return ran;
}

// A word left on a command line is refused before the command reads, writes or sends
// anything: the flag list and exit status 2, never a run with the flags after the word
// dropped. The named cases are the ones seen doing harm: each ran with its flags
// ignored (a credit that credited nothing, a node token for a gateway, a controller in
// plain HTTP with no caller checks).
TEST(Commands, StrayWordsAreRefusedNamedCases) {
  const std::vector<std::vector<std::string>> cases = {
      {"credits", "-ca", "ca.pem", "alice", "-add", "5", "-source", "gift"},
      {"limits", "-ca", "ca.pem", "alice", "-rpm", "5"},
      {"token", "-ca", "ca.pem", "gateway", "-ttl", "1h", "-note", "typo"},
      {"controller", "-listen", "127.0.0.1:0", "-catalog", "catalog.json", "stray", "-tls-dir", "tls"},
      {"controller", "-listen", "127.0.0.1:0", "-catalog", "catalog.json", "-payout-channels", "bank", "wire"},
      {"id", "-key", "node.key", "extra"},
  };
  for (const auto& args : cases) {
    const std::string line = base::Join(args, " ");
    SCOPED_TRACE(line);
    const Ran ran = DispatchInChild(args);
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find("unexpected argument \""), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("Usage of " + args[0] + ":\n"), std::string::npos) << ran.err;
  }
}

// Every command but list-gpus (which takes no flags and ignores what follows it) refuses
// a stray word wherever it stands, whatever the word looks like: status 2, nothing on
// standard output, the parser's message on standard error. A -h after the word is not
// read either.
TEST(Commands, PropertyEveryCommandRefusesAStrayWord) {
  const std::vector<std::vector<std::string>> tails = {
      {"stray"}, {"alice", "-h"}, {"false"}, {"-"}, {"--", "x"}, {"1h", "-h"}};
  for (const auto& c : Commands()) {
    if (c.name == "list-gpus") continue;
    for (const auto& tail : tails) {
      std::vector<std::string> args = {std::string(c.name)};
      args.insert(args.end(), tail.begin(), tail.end());
      const std::string line = base::Join(args, " ");
      SCOPED_TRACE(line);
      const Ran ran = DispatchInChild(args);
      EXPECT_EQ(ran.status, 2) << ran.err;
      EXPECT_EQ(ran.out, "");
      const std::string word = tail[0] == "--" ? tail[1] : tail[0];
      EXPECT_NE(ran.err.find("unexpected argument \"" + word + "\""), std::string::npos) << ran.err;
    }
  }
}

}  // namespace
}  // namespace cli
