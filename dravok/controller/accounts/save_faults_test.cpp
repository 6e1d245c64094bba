// Saves that fail at each of their steps (injected, so no root is needed): nothing
// acknowledged is lost, nothing is in the journal or the payout log twice, a failed save
// answers every change it covered and takes back exactly those it can, a failure after
// the rename counts as landed, and a state put back from a copy moves the later lines
// aside instead of destroying them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/core/controller.h"
#include "testing/kit/logcapture.h"

namespace controller {
namespace {

namespace fs = std::filesystem;
using testing::MoneyRig;

// Tenants: "user" pays usage, "cred" takes credits, "acme" asks for payouts.
struct FaultRig : MoneyRig {
  FaultRig() {
    c->Prices = std::make_shared<Prices>();
    c->Payout.Channels = {"bank"};
    Acct("user").Gift = 100;
    Account& a = Acct("acme");
    a.Earned = 50;
    a.KYC = "verified";
    Lock held(c->mu);
    EXPECT_TRUE(c->saveLocked(held));
  }
  // Fails every step named in `failing` while it is not empty.
  void Fail(std::set<std::string> points) {
    std::lock_guard l(fmu);
    failing = std::move(points);
    c->saveFault = [this](std::string_view point) -> base::Status {
      std::lock_guard l(fmu);
      if (failing.contains(std::string(point))) return base::Err(base::StrCat("injected: ", point));
      return base::Ok();
    };
  }
  void Heal() {
    std::lock_guard l(fmu);
    failing.clear();
  }
  net::ResponseRecorder Usage(int first, int n) {
    std::string body = "[";
    for (int i = first; i < first + n; ++i) {
      body += std::string(body.size() > 1 ? "," : "") + R"({"request_id":"r)" + std::to_string(i) +
              R"(","tenant":"user","model":"m","fixed":0.1})";
    }
    return Call("POST", "/v1/usage", body + "]");
  }
  net::ResponseRecorder Credit(const std::string& note, const std::string& tenant = "cred") {
    return Call("POST", "/v1/accounts/" + tenant + "/credit", R"({"credits":1,"source":"gift","note":")" + note + "\"}");
  }
  net::ResponseRecorder Payout() {
    return Call("POST", "/v1/tenants/acme/payouts", R"({"credits":5,"channel":"bank","destination":"DE00"})");
  }

  std::mutex fmu;
  std::set<std::string> failing;
};

// The files agree with memory and with themselves: every journal line once, each
// tenant's journal sums to its balance, every payout's state has its log line and every
// log line its payout.
void ExpectBooksAgree(Controller& c, const std::string& where) {
  SCOPED_TRACE(where);
  std::map<std::string, double> sums;
  std::set<std::string> lines;
  ASSERT_TRUE(c.readJournal([&](const std::string& t, const AccountEntry& e) {
    sums[t] += e.Credits;
    const std::string key = t + "|" + e.Kind + "|" + e.Request + "|" + e.Note;
    EXPECT_TRUE(lines.insert(key).second) << "journal line twice: " << key;
  }));
  Lock held(c.mu);
  for (const auto& [t, a] : c.books.accounts) {
    // The seeded balances were set without journal lines.
    const double seeded = t == "user" ? 100 : t == "acme" ? 50 : 0;
    EXPECT_NEAR(a.Balance() - seeded, sums[t], 1e-9) << t << ": balance and journal differ";
  }
  std::set<std::pair<std::string, std::string>> logged;
  auto text = base::ReadFileIfExists(c.payoutLogPath());
  ASSERT_TRUE(text);
  for (const auto& line : base::Split(text->value_or(""), '\n')) {
    if (line.empty()) continue;
    auto p = base::json::Decode<::controller::Payout>(line);
    ASSERT_TRUE(p) << line;
    EXPECT_TRUE(logged.insert({p->ID, p->Status}).second) << "logged twice: " << line;
    EXPECT_TRUE(c.books.payouts.contains(p->ID)) << "a log line without its payout: " << line;
  }
  for (const auto& [id, p] : c.books.payouts) {
    EXPECT_TRUE(logged.contains({id, p.Status})) << "payout " << id << " " << p.Status << " has no log line";
  }
}

std::unique_ptr<Controller> FaultReload(MoneyRig& r, base::FakeClock& clock) {
  auto c = testing::NewTestController(clock);
  auto st = c->LoadState(r.c->StatePath);
  EXPECT_TRUE(st) << st.error().message();
  return c;
}

// The issue's sequence at each step of a save: a usage batch and a payout fail, the
// disk comes back, a credit and the gateway's retry of the batch land. Nothing is
// charged twice, the journal sums to the balances, before and after a restart.
TEST(SaveFaults, AFailedStepLeavesNothingTwice) {
  for (const char* point : {"journal write", "journal sync", "payout write", "payout sync", "state write",
                            "state sync", "state rename"}) {
    SCOPED_TRACE(point);
    FaultRig r;
    ASSERT_EQ(r.Credit("before").status(), 200);
    ASSERT_EQ(r.Payout().status(), 200) << "a payout line already in the log";
    // A save without payout-log lines writes nothing to the payout log.
    const bool payout_only = std::string_view(point).starts_with("payout");
    const int refused = payout_only ? 200 : 500;
    r.Fail({point});
    EXPECT_EQ(r.Usage(0, 10).status(), refused);
    EXPECT_EQ(r.Credit("refused").status(), refused);
    EXPECT_EQ(r.Call("POST", "/v1/tenants/acme/payouts/" + r.c->books.payouts.begin()->first + "/cancel").status(), 500);
    r.Heal();
    EXPECT_EQ(r.Credit("after").status(), 200);
    auto retry = r.Usage(0, 10);
    EXPECT_EQ(retry.status(), 200) << retry.body;
    {
      Lock held(r.c->mu);
      EXPECT_NEAR(r.c->books.accounts.at("user").Spent, 1.0, 1e-9);
      EXPECT_EQ(r.c->books.accounts.at("cred").Gift, payout_only ? 3 : 2) << "the refused credit was taken back";
      EXPECT_EQ(r.c->books.payouts.begin()->second.Status, "requested") << "the refused cancel was taken back";
    }
    ExpectBooksAgree(*r.c, "running");
    base::FakeClock clock(testing::T0());
    auto again = FaultReload(r, clock);
    ExpectBooksAgree(*again, "after a restart");
    Lock held(again->mu);
    EXPECT_NEAR(again->books.accounts.at("user").Spent, 1.0, 1e-9);
  }
}

// When even the cut after a failed append fails, nothing more is appended until a cut
// succeeds: the half-written lines never end up inside what a state covers.
TEST(SaveFaults, NoAppendAfterAFailedCutUntilItIsCut) {
  FaultRig r;
  r.Fail({"journal write", "journal cut"});
  EXPECT_EQ(r.Credit("torn").status(), 500);
  r.Fail({"journal cut"});
  EXPECT_EQ(r.Credit("refused while the cut fails").status(), 500);
  {
    Lock held(r.c->mu);
    EXPECT_FALSE(r.c->books.accounts.contains("cred") && r.c->books.accounts.at("cred").Gift > 0);
  }
  r.Heal();
  EXPECT_EQ(r.Credit("landed").status(), 200);
  ExpectBooksAgree(*r.c, "running");
  base::FakeClock clock(testing::T0());
  auto again = FaultReload(r, clock);
  ExpectBooksAgree(*again, "after a restart");
}

// A failed folder sync comes after the rename: the new state is in place, so the change
// is answered as saved and kept, and the next start finds the journal as long as the
// state says.
TEST(SaveFaults, AFailedFolderSyncAfterTheRenameCountsAsLanded) {
  FaultRig r;
  r.Fail({"state dir sync"});
  testkit::LogCapture logs;
  EXPECT_EQ(r.Credit("landed, durability unknown").status(), 200);
  EXPECT_FALSE(logs.With("its folder could not be synced").empty());
  r.Heal();
  {
    Lock held(r.c->mu);
    EXPECT_EQ(r.c->books.accounts.at("cred").Gift, 1);
  }
  base::FakeClock clock(testing::T0());
  auto again = FaultReload(r, clock);
  EXPECT_TRUE(logs.With("shorter than the state says").empty());
  ExpectBooksAgree(*again, "after a restart");
  Lock held(again->mu);
  EXPECT_EQ(again->books.accounts.at("cred").Gift, 1);
}

// A state file put back from a copy: the journal and payout-log lines written since are
// moved to a side file named with the time, not destroyed, and the warning says where.
TEST(SaveFaults, AnOlderStatePutBackMovesLaterLinesAside) {
  FaultRig r;
  ASSERT_EQ(r.Credit("yesterday").status(), 200);
  const std::string copy = r.StateText();
  const std::string journal_then = *base::ReadFile(r.c->journalPath());
  ASSERT_EQ(r.Credit("today").status(), 200);
  ASSERT_EQ(r.Payout().status(), 200);
  const std::string journal_now = *base::ReadFile(r.c->journalPath());
  const std::string payouts_now = *base::ReadFile(r.c->payoutLogPath());
  ASSERT_TRUE(base::WriteFileAtomic(r.c->StatePath, copy));

  testkit::LogCapture logs;
  base::FakeClock clock(testing::T0());
  auto again = FaultReload(r, clock);
  EXPECT_EQ(*base::ReadFile(r.c->journalPath()), journal_then);
  std::map<std::string, std::string> aside;
  for (const auto& e : fs::directory_iterator(fs::path(r.c->StatePath).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.find(".cut-") != std::string::npos) aside[name.substr(0, name.find(".cut-"))] = *base::ReadFile(e.path());
  }
  EXPECT_EQ(aside["state.json.accounts.jsonl"], journal_now.substr(journal_then.size()));
  EXPECT_EQ(aside["state.json.payouts.jsonl"], payouts_now);
  auto warned = logs.With("moved aside");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[0].find(".cut-"), std::string::npos) << warned[0];
  ExpectBooksAgree(*again, "after the restore");
}

// A restore of the state without the files beside it, or with copies older than it, is
// refused with the file named (the money its lines record, or the request IDs that keep
// a replayed report from being charged again, would be gone); the flag accepts the loss.
// A whole restore starts, and the gateway's replay of a report charges nothing twice.
TEST(SaveFaults, ARestoreWithoutItsSideFilesIsRefused) {
  FaultRig r;
  const std::string report = R"([{"request_id":"r-45","tenant":"user","model":"m","fixed":45}])";
  ASSERT_EQ(r.Credit("first").status(), 200);
  ASSERT_EQ(r.Payout().status(), 200);
  const fs::path st = fs::path(r.c->StatePath).parent_path();
  ASSERT_EQ(r.Usage(0, 3).status(), 200);
  const fs::path before = r.dir.path() / "before-report";
  fs::copy(st, before, fs::copy_options::recursive);
  ASSERT_EQ(r.Call("POST", "/v1/usage", report).status(), 200);
  ASSERT_EQ(r.Credit("second").status(), 200);  // this state names the spool's newest ID
  const fs::path whole = r.dir.path() / "whole";
  fs::copy(st, whole, fs::copy_options::recursive);

  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"journal missing", "state.json.accounts.jsonl", [](const fs::path& f) { fs::remove(f); }},
      {"journal cut", "state.json.accounts.jsonl", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 1); }},
      {"payout log missing", "state.json.payouts.jsonl", [](const fs::path& f) { fs::remove(f); }},
      {"payout log cut", "state.json.payouts.jsonl", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"spool missing", "state.json.charged", [](const fs::path& f) { fs::remove(f); }},
      {"spool older than the state", "state.json.charged",
       [&](const fs::path& f) { fs::copy_file(before / "state.json.charged", f, fs::copy_options::overwrite_existing); }},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path to = r.dir.path() / base::StrCat("restore-", n++);
    fs::copy(whole, to, fs::copy_options::recursive);
    k.spoil(to / k.file);
    base::FakeClock clock(testing::T0());
    {
      auto c = testing::NewTestController(clock);
      auto loaded = c->LoadState(to / "state.json");
      ASSERT_FALSE(loaded) << "a start without what the state records";
      EXPECT_NE(loaded.error().message().find((to / k.file).string()), std::string::npos) << loaded.error().message();
    }
    auto c = testing::NewTestController(clock);
    c->AcceptSideFileLoss = true;
    EXPECT_TRUE(c->LoadState(to / "state.json")) << "the loss accepted";
  }

  base::FakeClock clock(testing::T0());
  auto c = testing::NewTestController(clock);
  ASSERT_TRUE(c->LoadState(whole / "state.json"));
  c->Prices = std::make_shared<Prices>();
  auto router = c->Handler();
  net::Request req{.method = "POST", .target = "/v1/usage", .path = "/v1/usage", .body = report};
  net::ResponseRecorder w;
  router->Serve(req, w);
  EXPECT_EQ(w.status(), 200) << w.body;
  EXPECT_NE(w.body.find("\"charged\":0"), std::string::npos) << w.body;
  Lock held(c->mu);
  EXPECT_NEAR(c->books.accounts.at("user").Spent, 45.3, 1e-9) << "the replayed report charged again";
}

// Starting again and writing to the journal and the payout log adds no empty line: each
// file stays strict JSON lines.
TEST(SaveFaults, AStartAddsNoEmptyLineToTheSideLogs) {
  FaultRig r;
  ASSERT_EQ(r.Credit("first").status(), 200);
  ASSERT_EQ(r.Payout().status(), 200);
  for (int start = 0; start < 2; ++start) {
    base::FakeClock clock(testing::T0());
    auto c = FaultReload(r, clock);
    c->Prices = std::make_shared<Prices>();
    c->Payout.Channels = {"bank"};
    r.c = std::move(c);
    r.router = r.c->Handler();
    ASSERT_EQ(r.Credit(base::StrCat("after start ", start)).status(), 200);
    if (start == 0) {
      ASSERT_EQ(r.Call("POST", "/v1/tenants/acme/payouts/" + r.c->books.payouts.begin()->first + "/cancel").status(), 200);
    } else {
      ASSERT_EQ(r.Payout().status(), 200);
    }
  }
  for (const std::string& path : {r.c->journalPath(), r.c->payoutLogPath()}) {
    const std::string text = *base::ReadFile(path);
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << path << ":\n" << text;
    EXPECT_NE(text.front(), '\n') << path;
  }
}

// A payout's log line is on disk before the state that holds the change: a kill right
// after the rename keeps both.
TEST(SaveFaults, PayoutLineIsWrittenBeforeTheRename) {
  FaultRig r;
  std::string log_at_rename;
  r.c->durableHook = [&](std::string_view point) {
    if (point == "state") log_at_rename = base::ReadFileIfExists(r.c->payoutLogPath()).value_or(std::nullopt).value_or("");
  };
  ASSERT_EQ(r.Payout().status(), 200);
  EXPECT_NE(log_at_rename.find("\"status\":\"requested\""), std::string::npos) << log_at_rename;
}

// Overlapping writers on a failing disk: the controller stays up, every change a failed
// save covered is answered 500 and taken back, reads go on, and once the disk allows the
// next save lands everything answered 200.
TEST(SaveFaults, OverlappingWritersOnAFailingDiskAreAnsweredAndTakenBack) {
  FaultRig r;
  r.Fail({"state write"});
  constexpr int kWriters = 8;
  std::atomic<int> refused{0}, saved{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 5; ++n) {
        auto w = r.Credit(base::StrCat("w", i, "-", n), base::StrCat("t", i % 2));
        (w.status() == 200 ? saved : refused)++;
        EXPECT_TRUE(w.status() == 200 || w.status() == 500) << w.status();
      }
    });
  }
  // Reads are answered meanwhile.
  EXPECT_EQ(r.Call("GET", "/v1/balances").status(), 200);
  for (auto& t : writers) t.join();
  EXPECT_EQ(saved.load(), 0);
  EXPECT_EQ(refused.load(), kWriters * 5);
  {
    Lock held(r.c->mu);
    for (const char* t : {"t0", "t1"}) EXPECT_FALSE(r.c->books.accounts.contains(t) && r.c->books.accounts.at(t).Gift != 0) << t;
    EXPECT_TRUE(r.c->journalQueue.empty()) << "lines of changes taken back";
  }
  r.Heal();
  EXPECT_EQ(r.Credit("after", "t0").status(), 200);
  ExpectBooksAgree(*r.c, "running");
}

// A usage batch (kept when its save fails) that arrives while a credit's save is written
// waits for that save: on a disk that stays full the credit is answered 500 at once and
// taken back, the batch then charges and is kept, and once space returns the retries of
// both land once each. The credit never waits for a save that lands behind its back.
TEST(SaveFaults, AUsageBatchWaitsForACreditsSaveOnAFullDisk) {
  FaultRig r;
  ASSERT_EQ(r.Credit("seed", "shared").status(), 200);
  std::thread usage;
  std::atomic<int> usage_status{0};
  std::atomic<bool> full{true}, started{false};
  r.c->saveFault = [&](std::string_view point) -> base::Status {
    if (point != "state write" || !full) return base::Ok();
    if (!started.exchange(true)) {
      // While the credit's save is written, a usage batch charges the same account.
      usage = std::thread([&] {
        std::string body = R"([{"request_id":"u1","tenant":"shared","model":"m","fixed":0.5}])";
        usage_status = r.Call("POST", "/v1/usage", body).status();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return base::Err("injected: the disk is full");
  };
  auto credit = std::async(std::launch::async, [&] { return r.Credit("under usage", "shared").status(); });
  const bool answered = credit.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the credit still waits on a disk that stays full";
  usage.join();
  full = false;  // space returns
  const int first = credit.get();
  EXPECT_EQ(first, 500);
  EXPECT_EQ(usage_status.load(), 500);
  // The callers retry.
  if (first != 200) {
    EXPECT_EQ(r.Credit("under usage", "shared").status(), 200);
  }
  EXPECT_EQ(r.Call("POST", "/v1/usage", R"([{"request_id":"u1","tenant":"shared","model":"m","fixed":0.5}])").status(),
            200);
  {
    Lock held(r.c->mu);
    EXPECT_EQ(r.c->books.accounts.at("shared").Gift + r.c->books.accounts.at("shared").Spent, 2.0) << "credited once";
  }
  ExpectBooksAgree(*r.c, "running");
  base::FakeClock clock(testing::T0());
  auto again = FaultReload(r, clock);
  ExpectBooksAgree(*again, "after a restart");
}

// More writers than could ever be served while the disk stays full, each caller giving
// up after a short time and retrying with the same note, usage batches on the same
// accounts among them. Every wait ends; once space returns nothing answered as failed
// lands later, every credit answered 200 is in the journal once, and the books agree.
TEST(SaveFaults, CallersWhoGiveUpOnAFullDiskNeverSeeTheirCreditLandLater) {
  FaultRig r;
  r.c->SaveWait = std::chrono::milliseconds(300);
  std::atomic<bool> full{true};
  r.c->saveFault = [&](std::string_view point) -> base::Status {
    if (point != "state write" || !full) return base::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow failing disk
    return base::Err("injected: the disk is full");
  };
  std::mutex m;
  std::set<std::string> ok, failed, timed_out;
  std::atomic<int> next_usage{0};
  std::vector<std::thread> writers;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  for (int i = 0; i < 24; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        const std::string tenant = base::StrCat("t", i % 3);
        if (i % 4 == 3) {
          const int id = next_usage++;
          r.Call("POST", "/v1/usage",
                 base::StrCat(R"([{"request_id":"q)", id, R"(","tenant":")", tenant, R"(","model":"m","fixed":0.25}])"));
          continue;
        }
        // The caller leaves after 50 ms.
        std::stop_source caller;
        std::jthread timeout([&caller](std::stop_token st) {
          for (int k = 0; k < 50 && !st.stop_requested(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          caller.request_stop();
        });
        const std::string note = base::StrCat("w", i, "-", n);
        auto w = r.Call("POST", "/v1/accounts/" + tenant + "/credit",
                        R"({"credits":1,"source":"gift","note":")" + note + "\"}", caller.get_token());
        // An answer after the caller left is one it never saw: it retries later.
        const bool left = caller.get_token().stop_requested();
        std::lock_guard l(m);
        (left ? timed_out : w.status() == 200 ? ok : failed).insert(note);
      }
    });
  }
  // Were a wait to outlive every caller, space returning ends it.
  std::jthread watchdog([&](std::stop_token st) {
    for (int k = 0; k < 1000 && !st.stop_requested(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    full = false;
  });
  for (auto& t : writers) t.join();
  EXPECT_TRUE(full) << "a wait lasted until space returned";
  full = false;
  // Space is back: every caller that saw no answer retries.
  for (const auto& note : timed_out) {
    const std::string tenant = base::StrCat("t", std::stoi(note.substr(1)) % 3);
    EXPECT_EQ(r.Credit(note, tenant).status(), 200) << note;
    ok.insert(note);
  }
  ASSERT_EQ(r.Credit("after").status(), 200);
  EXPECT_FALSE(failed.empty() && timed_out.empty());
  std::multiset<std::string> notes;
  ASSERT_TRUE(r.c->readJournal([&](const std::string&, const AccountEntry& e) { notes.insert(e.Note); }));
  for (const auto& n : ok) EXPECT_EQ(notes.count(n), 1u) << "answered 200 or retried: " << n;
  for (const auto& n : failed) EXPECT_EQ(notes.count(n), 0u) << "answered as failed, landed later: " << n;
  {
    Lock held(r.c->mu);
    EXPECT_TRUE(r.c->saveWaiters.empty()) << "a caller still waits";
  }
  ExpectBooksAgree(*r.c, "running");
}

// A credit that carries an Idempotency-Key is known by it when retried: once landed, a
// retry (also after a restart) credits nothing; one answered as failed was taken back
// with its key, so its retry credits once.
TEST(SaveFaults, ACreditRetriedWithItsIdempotencyKeyCreditsOnce) {
  FaultRig r;
  auto credit = [&](MoneyRig& m, const std::string& key) {
    std::string path = "/v1/accounts/cred/credit";
    net::Request req{.method = "POST", .target = path, .path = path,
                     .body = R"({"credits":1,"source":"gift","note":")" + key + "\"}"};
    req.headers.Set("Idempotency-Key", key);
    net::ResponseRecorder w;
    m.router->Serve(req, w);
    return w.status();
  };
  auto gift = [&](Controller& c) {
    Lock held(c.mu);
    return c.books.accounts.contains("cred") ? c.books.accounts.at("cred").Gift : 0;
  };
  EXPECT_EQ(credit(r, "k1"), 200);
  EXPECT_EQ(credit(r, "k1"), 200) << "a retry is answered as the first time";
  EXPECT_EQ(gift(*r.c), 1);
  r.Fail({"state write"});
  EXPECT_EQ(credit(r, "k2"), 500);
  r.Heal();
  EXPECT_EQ(credit(r, "k2"), 200);
  EXPECT_EQ(credit(r, "k2"), 200);
  EXPECT_EQ(gift(*r.c), 2);
  base::FakeClock clock(testing::T0());
  r.c = FaultReload(r, clock);
  r.router = r.c->Handler();
  EXPECT_EQ(credit(r, "k1"), 200);
  EXPECT_EQ(credit(r, "k2"), 200);
  EXPECT_EQ(gift(*r.c), 2) << "a retry after a restart credited again";
  EXPECT_EQ(credit(r, "k3"), 200);
  EXPECT_EQ(gift(*r.c), 3);
  ExpectBooksAgree(*r.c, "after the retries");
}

// A read of money issued while a save is being written answers once the save is
// decided: a change that save then takes back is never shown.
TEST(SaveFaults, MoneyReadsWaitForTheSaveBeingWritten) {
  FaultRig r;
  ASSERT_EQ(r.Credit("seed").status(), 200);
  std::thread reader;
  std::atomic<bool> read_done{false};
  std::string account_seen, balances_seen;
  r.c->saveFault = [&](std::string_view point) -> base::Status {
    if (point != "state write") return base::Ok();
    reader = std::thread([&] {
      account_seen = r.Call("GET", "/v1/accounts/cred").body;
      balances_seen = r.Call("GET", "/v1/balances").body;
      read_done = true;
    });
    // Without the wait the reads answer at once, from the save in flight.
    for (int i = 0; i < 200 && !read_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return base::Err("injected: the disk is full");
  };
  EXPECT_EQ(r.Credit("taken back").status(), 500);
  reader.join();
  auto account = nlohmann::json::parse(account_seen, nullptr, false);
  auto balances = nlohmann::json::parse(balances_seen, nullptr, false);
  EXPECT_EQ(account.value("gift", 0.0), 1.0) << account_seen;
  EXPECT_EQ(balances["balances"].value("cred", 0.0), 1.0) << balances_seen;
}

}  // namespace
}  // namespace controller

namespace controller {
namespace {

// Writers on two accounts while the disk fails on and off: each credit answered 200 is
// in memory and the journal once, none answered 500 is anywhere.
TEST(SaveFaults, CreditsOnAFlickeringDiskAreAnsweredAsTheyLand) {
  FaultRig r;
  std::atomic<bool> full{false}, stop{false};
  r.c->saveFault = [&](std::string_view point) -> base::Status {
    if (full && point == "state write") return base::Err("injected: full");
    return base::Ok();
  };
  std::mutex m;
  std::set<std::string> ok, refused;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 60; ++n) {
        const std::string note = base::StrCat("w", i, "-", n);
        auto w = r.Credit(note, base::StrCat("t", i % 2));
        std::lock_guard l(m);
        (w.status() == 200 ? ok : refused).insert(note);
      }
    });
  }
  std::thread flicker([&] {
    for (int i = 0; !stop; ++i) {
      full = i % 2 == 0;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (auto& t : writers) t.join();
  stop = true;
  flicker.join();
  full = false;
  std::multiset<std::string> notes;
  ASSERT_TRUE(r.c->readJournal([&](const std::string&, const AccountEntry& e) { notes.insert(e.Note); }));
  for (const auto& n : ok) EXPECT_EQ(notes.count(n), 1u) << "answered 200: " << n;
  for (const auto& n : refused) EXPECT_EQ(notes.count(n), 0u) << "answered 500: " << n;
  Lock held(r.c->mu);
  double gifts = 0;
  for (const char* t : {"t0", "t1"}) gifts += r.c->books.accounts.contains(t) ? r.c->books.accounts.at(t).Gift : 0;
  EXPECT_EQ(gifts, static_cast<double>(ok.size()));
  EXPECT_FALSE(refused.empty());
  EXPECT_FALSE(ok.empty());
}

}  // namespace
}  // namespace controller
