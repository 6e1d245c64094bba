// Kills the money script of the crash program at seeded moments and at each point where
// a change becomes durable, over the same files, and after each kill rebuilds a
// controller from the files: every acknowledged change is there once, nothing is there
// twice, no journal or payout-log line lacks its change, and re-sending every usage
// batch charges each request ID once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/crash.h"

namespace controller {
namespace {

namespace fs = std::filesystem;
using crashkit::ChildPath;
using crashkit::ReadAll;
using crashkit::ReadLines;

constexpr double kFunds = 1'000'000;

std::pair<pid_t, int> Start(const std::string& state, uint64_t seed, const std::string& point, int n) {
  return crashkit::StartChild({"money", state, std::to_string(seed), point, std::to_string(n)});
}

int Rank(const std::string& status) {
  if (status == "requested") return 0;
  if (status == "approved") return 1;
  if (status == "paid") return 2;
  return -1;
}

// What the script has reported over all rounds.
struct Acked {
  std::set<std::string> credits;
  std::set<std::string> tried;  // every usage request ID ever sent
  std::vector<std::string> batches;
  std::set<std::string> charged;  // IDs of batches answered 200
  int64_t deposit = 0;            // the largest deposit total answered
  std::map<std::string, int> payouts;  // id -> highest status answered
};

void Parse(const std::string& said, Acked& acked) {
  std::istringstream lines(said);
  std::string line;
  while (std::getline(lines, line)) {
    auto f = base::Split(line, ' ');
    ASSERT_GE(f.size(), 2u) << line;
    if (f[0] == "credit") {
      acked.credits.insert(f[1]);
    } else if (f[0] == "try") {
      acked.batches.push_back(f[1]);
      for (const auto& id : base::Split(f[1], ',')) acked.tried.insert(id);
    } else if (f[0] == "usage") {
      for (const auto& id : base::Split(f[1], ',')) acked.charged.insert(id);
    } else if (f[0] == "deposit") {
      acked.deposit = std::max<int64_t>(acked.deposit, std::stoll(f[1]));
    } else if (f[0] == "payout") {
      ASSERT_EQ(f.size(), 3u) << line;
      acked.payouts[f[1]] = std::max(acked.payouts[f[1]], Rank(f[2]));
    } else {
      FAIL() << "unexpected output: " << line;
    }
  }
}

// Rebuilds a controller from the files and checks them against what was acknowledged.
void Check(const std::string& state, const Acked& acked, int kills) {
  base::FakeClock clock;
  auto c = testing::NewTestController(clock);
  auto loaded = c->LoadState(state);
  ASSERT_TRUE(loaded) << loaded.error().message();
  Lock held(c->mu);

  std::map<std::string, std::map<std::string, int>> journal;  // tenant -> note or request -> count
  ASSERT_TRUE(c->readJournal([&](const std::string& t, const AccountEntry& e) {
    ++journal[t][e.Kind == "usage" ? e.Request : e.Kind + ":" + e.Note];
  }));
  for (const auto& [t, lines] : journal) {
    for (const auto& [what, n] : lines) EXPECT_EQ(n, 1) << t << " journal line twice: " << what;
  }

  // Credits: every acknowledged one journaled; the gift holds each journaled one once.
  const double gift = c->books.accounts.contains("cred") ? c->books.accounts.at("cred").Gift : 0;
  for (const auto& note : acked.credits) EXPECT_TRUE(journal["cred"].contains("gift:" + note)) << "credit " << note;
  EXPECT_GE(gift, static_cast<double>(journal["cred"].size())) << "a journal line without its credit";
  EXPECT_LE(gift, static_cast<double>(journal["cred"].size() + kills)) << "a credit applied twice";

  // Usage: the charged IDs are exactly what was spent; every acknowledged ID is charged.
  auto& sp = c->chargedLocked(held);
  const double spent = c->books.accounts.contains("user") ? c->books.accounts.at("user").Spent : 0;
  EXPECT_EQ(spent, static_cast<double>(sp.Len())) << "an ID charged twice, or charged without its mark";
  for (const auto& id : acked.charged) EXPECT_TRUE(sp.Get(id)) << "acknowledged usage " << id << " lost";
  for (const auto& [id, n] : journal["user"]) EXPECT_TRUE(sp.Get(id)) << "journal line of an uncharged " << id;

  // Deposits: each lock once, none lost, none journaled without its change.
  if (c->books.accounts.contains("dep")) {
    const Account& dep = c->books.accounts.at("dep");
    const double total = dep.Deposit.Total();
    EXPECT_EQ(dep.Gift + total, kFunds);
    EXPECT_GE(total, static_cast<double>(acked.deposit));
    EXPECT_GE(total, static_cast<double>(journal["dep"].size()));
    EXPECT_LE(total, static_cast<double>(journal["dep"].size() + kills));
  }

  // Payouts: credits neither made nor lost; acknowledged states present; every log line
  // and journal line backed by the stored payout.
  const Account& pay = c->books.accounts.at("pay");
  EXPECT_EQ(pay.Earned + pay.PayoutHold + pay.PaidOut, kFunds);
  int open = 0;
  for (const auto& [id, p] : c->books.payouts) open += p.open();
  EXPECT_LE(open, 1);
  for (const auto& [id, rank] : acked.payouts) {
    ASSERT_TRUE(c->books.payouts.contains(id)) << "acknowledged payout " << id << " lost";
    EXPECT_GE(Rank(c->books.payouts.at(id).Status), rank) << id;
  }
  std::set<std::pair<std::string, std::string>> logged;
  auto log = base::ReadFileIfExists(c->payoutLogPath());
  ASSERT_TRUE(log);
  if (*log) {
    for (const auto& line : base::Split(**log, '\n')) {
      if (line.empty()) continue;
      auto p = base::json::Decode<Payout>(line);
      ASSERT_TRUE(p) << line;
      EXPECT_TRUE(logged.insert({p->ID, p->Status}).second) << "logged twice: " << line;
      ASSERT_TRUE(c->books.payouts.contains(p->ID)) << "a log line without its payout: " << line;
      EXPECT_GE(Rank(c->books.payouts.at(p->ID).Status), Rank(p->Status)) << line;
    }
  }
  double held_credits = 0;
  for (const auto& [id, p] : c->books.payouts) {
    if (p.open()) held_credits += p.Credits;
  }
  EXPECT_EQ(pay.PayoutHold, held_credits);
}

TEST(MoneyCrash, EveryAcknowledgedChangeOnceAfterSIGKILL) {
  ASSERT_TRUE(fs::exists(ChildPath())) << ChildPath();
  testing::TempDir dir;
  const std::string state = (dir.path() / "state.json").string();
  {
    base::FakeClock clock;
    auto c = testing::NewTestController(clock);
    ASSERT_TRUE(c->LoadState(state));
    Lock held(c->mu);
    for (const char* t : {"cred", "user", "dep", "pay"}) c->accountLocked(held, t);
    c->books.accounts.at("dep").Gift = kFunds;
    c->books.accounts.at("pay").Earned = kFunds;
    c->books.accounts.at("pay").KYC = "verified";
    ASSERT_TRUE(c->saveLocked(held));
  }

  // About a hundred seeded moments, then kills at each durability point.
  struct Round {
    std::string point;
    int n;
  };
  std::vector<Round> rounds(100, Round{"none", 0});
  for (const char* point : {"state", "spool", "journal"}) {
    for (int n : {1, 2, 3, 5, 8}) rounds.push_back(Round{point, n});
  }
  std::mt19937_64 rng(20260102);
  Acked acked;
  int kills = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const Round& round = rounds[i];
    SCOPED_TRACE(base::StrCat("round ", static_cast<int64_t>(i), " at ", round.point, " ", round.n));
    auto [pid, out] = Start(state, rng(), round.point, round.n);
    ASSERT_GT(pid, 0);
    std::string said;
    if (round.point == "none") {
      ReadLines(out, rng() % 6, said);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
      ::kill(pid, SIGKILL);
    }
    said = ReadAll(out, std::move(said));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ": " << said;
    ++kills;
    // A line cut by the kill is not a report.
    if (auto nl = said.rfind('\n'); nl != std::string::npos) {
      said.resize(nl + 1);
    } else {
      said.clear();
    }
    Parse(said, acked);
    Check(state, acked, kills);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_FALSE(acked.charged.empty()) << "no usage batch got through";
  EXPECT_FALSE(acked.payouts.empty()) << "no payout got through";

  // The gateway re-sends every batch: each ID is charged once.
  {
    base::FakeClock clock;
    auto c = testing::NewTestController(clock);
    ASSERT_TRUE(c->LoadState(state));
    c->Prices = std::make_shared<Prices>();
    auto router = c->Handler();
    for (const auto& ids : acked.batches) {
      std::string body = "[";
      for (const auto& id : base::Split(ids, ',')) {
        body += std::string(body.size() > 1 ? "," : "") + R"({"request_id":")" + id +
                R"(","tenant":"user","model":"m","fixed":1})";
      }
      body += "]";
      net::Request req{.method = "POST", .target = "/v1/usage", .path = "/v1/usage", .body = body};
      net::ResponseRecorder w;
      router->Serve(req, w);
      ASSERT_EQ(w.status(), 200) << w.body;
    }
    Lock held(c->mu);
    EXPECT_EQ(c->books.accounts.at("user").Spent, static_cast<double>(acked.tried.size()));
    EXPECT_EQ(c->chargedLocked(held).Len(), acked.tried.size());
  }
}

// A save killed after its journal lines went out but before its state landed, beside a
// state that names no journal length (none yet, or one written by hand or by an older
// controller): the next start must not count those lines, whose change it does not hold.
TEST(MoneyCrash, JournalLinesOfAnUnlandedFirstSaveDoNotCount) {
  ASSERT_TRUE(fs::exists(ChildPath())) << ChildPath();
  struct Case {
    const char* name;
    const char* state;  // nullptr: no state file
  };
  const Case cases[] = {
      {"no state", nullptr},
      {"state without lengths", R"({"nodes":{},"keys":{},"assigned":{},"limits":{"t":{"rpm":1}}})"},
  };
  for (const Case& tc : cases) {
    for (uint64_t seed : {1, 2, 3}) {
      SCOPED_TRACE(base::StrCat(tc.name, " seed ", static_cast<int64_t>(seed)));
      testing::TempDir dir;
      const std::string state = (dir.path() / "state.json").string();
      if (tc.state) {
        ASSERT_TRUE(base::WriteFileAtomic(state, tc.state, 0600));
      }
      auto [pid, out] = Start(state, seed, "journal", 1);
      ASSERT_GT(pid, 0);
      std::string said = ReadAll(out, "");
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ": " << said;

      base::FakeClock clock;
      auto c = testing::NewTestController(clock);
      auto loaded = c->LoadState(state);
      ASSERT_TRUE(loaded) << loaded.error().message();
      Lock held(c->mu);
      std::map<std::string, int> lines;
      ASSERT_TRUE(c->readJournal([&](const std::string& t, const AccountEntry&) { ++lines[t]; }));
      const double gift = c->books.accounts.contains("cred") ? c->books.accounts.at("cred").Gift : 0;
      const double spent = c->books.accounts.contains("user") ? c->books.accounts.at("user").Spent : 0;
      EXPECT_EQ(gift, lines["cred"]) << "journal and balance disagree";
      EXPECT_EQ(spent, lines["user"]) << "journal and spending disagree";
    }
  }
}

}  // namespace
}  // namespace controller
