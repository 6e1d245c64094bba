// Kills a program that changes controller state with SIGKILL at random moments, many
// times over the same files, and checks that every change it reported as done is
// there when a new controller loads the state and reads the journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/crash.h"
#include "testing/ctlkit/kit.h"
#include "pki/cert.h"

namespace controller {
namespace {

namespace fs = std::filesystem;
using crashkit::ChildPath;
using crashkit::ReadAll;
using crashkit::ReadLines;

// Starts the child with its standard output on a pipe; returns its pid and the pipe.
std::pair<pid_t, int> Start(const std::string& state, uint64_t seed, size_t ballast) {
  return crashkit::StartChild({state, std::to_string(seed), std::to_string(ballast)});
}

TEST(Crash, EveryAcknowledgedChangeSurvivesSIGKILL) {
  ASSERT_TRUE(fs::exists(ChildPath())) << ChildPath();
  testing::TempDir dir;
  const std::string state = (dir.path() / "state.json").string();
  const size_t ballast = size_t{3} << 20;  // every save writes a state of some MiB
  std::mt19937_64 rng(std::random_device{}());
  std::set<std::string> nodes, tokens;
  std::set<std::pair<std::string, std::string>> entries;
  size_t acked = 0;

  for (int round = 0; round < 30; ++round) {
    auto [pid, out] = Start(state, rng(), ballast);
    ASSERT_GT(pid, 0);
    // After a few reported changes (none in some rounds, so that kills also land in
    // the start-up), at a random moment: mostly while a save is under way.
    std::string said;
    ReadLines(out, rng() % 4, said);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ::kill(pid, SIGKILL);
    said = ReadAll(out, std::move(said));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended on its own (status " << status << "): " << said;

    std::istringstream lines(said);
    std::string kind, a, b;
    while (lines >> kind) {
      if (kind == "node") {
        lines >> a;
        nodes.insert(a);
      } else if (kind == "token") {
        lines >> a;
        tokens.insert(a);
      } else if (kind == "entry") {
        lines >> a >> b;
        entries.insert({a, b});
      } else {
        FAIL() << "unexpected output: " << said;
      }
      ++acked;
    }

    auto c = NewController({});
    auto loaded = c->LoadState(state);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message();
    for (const auto& id : nodes) {
      ASSERT_TRUE(c->idents.nodes.contains(id)) << "round " << round << ": node " << id << " lost";
      EXPECT_EQ(pki::ID(c->idents.keys.at(id)), id);
    }
    for (const auto& h : tokens) ASSERT_TRUE(c->oneTime.tokens.contains(h)) << "round " << round << ": token " << h << " lost";
    std::set<std::pair<std::string, std::string>> journal;
    ASSERT_TRUE(c->readJournal([&](const std::string& t, const AccountEntry& e) { journal.insert({t, e.Note}); }));
    for (const auto& e : entries) {
      ASSERT_TRUE(journal.contains(e)) << "round " << round << ": entry " << e.first << " " << e.second << " lost";
    }
  }
  EXPECT_GT(acked, 0u) << "the child never got to report a change";
}

}  // namespace
}  // namespace controller
