// Ledger reconciliation against the fake ledger on a fake clock: matching receipts and
// disputes with held earnings, the cursors, the ledger's failures and the pruning.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stop_token>
#include <string>
#include <thread>

#include "base/files.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/ledger.h"
#include "testing/ctlkit/kit.h"
#include "testing/ca/testca.h"
#include "testing/kit/scratch.h"
#include "testing/ledger/fakeledger.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::T0;
using testing::TempDir;

const std::string kDay = "2026-01-02";

class Recon : public ::testing::Test {
 protected:
  Recon() : clock_(T0()) { c_ = Make(); }

  // A controller whose node n1 is owned by alice with a held earning of kDay.
  std::unique_ptr<Controller> Make() {
    auto c = testing::NewTestController(clock_);
    c->StatePath = (dir_.path() / "state.json").string();
    c->LedgerURL = ledger_.URL();
    Lock held(c->mu);
    c->books.owners["n1"] = "alice";
    c->books.accounts["alice"] = Account{.Tenant = "alice", .Pending = {Earning{.Node = "n1", .Day = kDay, .Credits = 1}}};
    return c;
  }
  void File(Controller& c, const std::string& id, int64_t in, int64_t out, double credits = 0.1234567,
            const std::string& node = "n1") {
    Lock held(c.mu);
    c.earnReq[id] = earnRec{.Node = node, .Day = kDay, .Credits = credits, .In = in, .Out = out, .At = clock_.Now()};
  }
  void File(const std::string& id, int64_t in, int64_t out, double credits = 0.1234567) {
    File(*c_, id, in, out, credits);
  }
  ReconcileResult Pass(Controller& c) { return c.ReconcileOnce(c.ledgerFetch(stop_.get_token())); }
  ReconcileResult Pass() { return Pass(*c_); }
  Earning EarningOf(Controller& c) {
    Lock held(c.mu);
    return c.books.accounts.at("alice").Pending.at(0);
  }
  Earning EarningOf() { return EarningOf(*c_); }

  TempDir dir_;
  fakeledger::FakeLedger ledger_;
  base::FakeClock clock_;
  std::stop_source stop_;
  std::unique_ptr<Controller> c_;
};

TEST_F(Recon, ReceiptsAfterTheirUsage) {
  LogLines logs;
  File("same", 10, 20);
  File("counts", 10, 20, 0.5);
  File("node", 3, 4, 0.25);
  File("unread", 1, 1);
  ledger_.AddRecord("same", "n1", 10, 20);
  ledger_.AddRecord("counts", "n1", 10, 21);
  ledger_.AddRecord("node", "n2", 3, 4);
  auto r = Pass();
  EXPECT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.changed);
  Earning e = EarningOf();
  EXPECT_EQ(e.Verified, 0.123457);  // kept to six decimals
  EXPECT_EQ(e.VerifiedRequests, 1);
  EXPECT_EQ(e.Disputed, 0.75);
  EXPECT_EQ(e.DisputedRequests, 2);
  EXPECT_EQ(logs.Count({"WARN earning disputed", "request=counts", "node=n1", "ledger_node=n1", "dispute=false",
                        "usage_in_out=10/20", "receipt_in_out=10/21"}),
            1u);
  EXPECT_EQ(logs.Count({"WARN earning disputed", "request=node", "ledger_node=n2", "usage_in_out=3/4"}), 1u);
  Lock held(c_->mu);
  EXPECT_EQ(c_->earnReq.size(), 1u);
  EXPECT_TRUE(c_->earnReq.contains("unread"));
  EXPECT_TRUE(c_->ahead.empty());
  EXPECT_EQ(c_->ledgerNext, 3u);
  EXPECT_EQ(c_->ledgerSynced, clock_.Now());
}

TEST_F(Recon, LedgerFirst) {
  ledger_.AddRecord("receipt", "n1", 5, 6);
  ledger_.AddRecord("stranger", "n9", 5, 6);  // no owner: forgotten
  ledger_.AddRecord("both", "n1", 1, 2);
  ledger_.AddDispute("both", "n1");           // a dispute replaces the record
  ledger_.AddDispute("disputed", "n1");
  ledger_.AddDispute("stranger2", "n9");      // disputes are kept whoever the node
  ASSERT_TRUE(Pass().status);
  Lock held(c_->mu);
  EXPECT_EQ(c_->ahead.size(), 4u);
  EXPECT_FALSE(c_->ahead.contains("stranger"));
  EXPECT_EQ(c_->ahead.at("receipt"), (ledgerSeen{.Node = "n1", .In = 5, .Out = 6, .At = clock_.Now()}));
  EXPECT_TRUE(c_->ahead.at("both").Dispute);
  EXPECT_TRUE(c_->ahead.at("disputed").Dispute);
  EXPECT_EQ(c_->ledgerDNext, 3);

  // The usage report that comes later settles against what was remembered.
  const earnRec rec{.Node = "n1", .Day = kDay, .Credits = 2, .In = 5, .Out = 6, .At = clock_.Now()};
  c_->settleReqLocked(held, "receipt", rec, c_->ahead.at("receipt"));
  c_->settleReqLocked(held, "disputed", rec, c_->ahead.at("disputed"));
  const Earning e = c_->books.accounts.at("alice").Pending.at(0);
  EXPECT_EQ(e.VerifiedRequests, 1);
  EXPECT_EQ(e.Verified, 2);
  EXPECT_EQ(e.DisputedRequests, 1);
  // Without the earning, the owner or the account nothing happens.
  const earnRec other_day{.Node = "n1", .Day = "2026-01-03", .Credits = 2, .In = 5, .Out = 6};
  c_->settleReqLocked(held, "x", other_day, c_->ahead.at("receipt"));
  const earnRec unowned{.Node = "n9", .Day = kDay, .Credits = 2};
  c_->settleReqLocked(held, "y", unowned, c_->ahead.at("receipt"));
  EXPECT_EQ(c_->books.accounts.at("alice").Pending.at(0), e);
}

TEST_F(Recon, AnEmptyFirstPage) {
  auto r = Pass();
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(ledger_.Gets(), 1u);
  Lock held(c_->mu);
  EXPECT_EQ(c_->ledgerSynced, clock_.Now());
  EXPECT_EQ(c_->ledgerNext, 0u);
}

TEST_F(Recon, ALongLedgerAndItsCursors) {
  for (int i = 0; i < 4500; ++i) ledger_.AddRecord("r" + std::to_string(i), "n1", 1, 1);
  File("r4499", 1, 1, 1);
  auto r = Pass();
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(ledger_.Gets(), 4u);  // three full pages and the empty one
  {
    Lock held(c_->mu);
    EXPECT_EQ(c_->ledgerNext, 4500u);
    EXPECT_EQ(c_->ahead.size(), 4499u);
  }
  EXPECT_EQ(EarningOf().VerifiedRequests, 1);

  // An empty page ends the pass without a change, but counts as read.
  clock_.Advance(5s);
  r = Pass();
  EXPECT_TRUE(r.status);
  EXPECT_FALSE(r.changed);
  Lock held(c_->mu);
  EXPECT_EQ(c_->ledgerSynced, clock_.Now());
}

TEST_F(Recon, ALedgerThatLostData) {
  LogLines logs;
  for (int i = 0; i < 5; ++i) ledger_.AddRecord("r" + std::to_string(i), "n1", 1, 1);
  ledger_.AddDispute("d0", "n1");
  ASSERT_TRUE(Pass().status);
  ledger_.Truncate(2, 0);
  {
    Lock held(c_->mu);
    c_->ahead.clear();
  }
  auto r = Pass();
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(logs.Count({"WARN ledger is behind the reconciliation cursor; starting over", "cursor=5",
                        "ledger_size=2"}),
            1u);
  Lock held(c_->mu);
  EXPECT_EQ(c_->ledgerNext, 2u);
  EXPECT_EQ(c_->ledgerDNext, 0);
  EXPECT_EQ(c_->ahead.size(), 2u);
}

// A ledger whose pages contradict themselves or stay behind the cursor costs one warning
// a pass, not one a page, and no save when nothing moved.
TEST_F(Recon, ABrokenLedgerWarnsOncePerPass) {
  struct Row {
    std::string name;
    ledgerPage page;
  } rows[] = {
      {"negative dispute size", ledgerPage{.DSize = -1}},
      {"negative dispute cursor", ledgerPage{.DNext = -4}},
      {"cursor past the end on every page",
       ledgerPage{.Records = {ledgerRecord{.RequestID = "x", .NodeID = "n9"}}, .Next = 10, .Size = 5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogLines logs;
    int fetched = 0;
    const LedgerFetch fetch = [&](uint64_t, int64_t) -> base::Result<ledgerPage> {
      ++fetched;
      return row.page;
    };
    for (int pass = 0; pass < 2; ++pass) {
      const int before = fetched;
      ReconcileResult r = c_->ReconcileOnce(fetch);
      EXPECT_LE(fetched - before, 3) << "pass " << pass;
      EXPECT_LE(logs.Count({"WARN ledger is behind the reconciliation cursor"}), static_cast<size_t>(pass + 1));
      EXPECT_FALSE(r.status) << "pass " << pass;
    }
    Lock held(c_->mu);
    EXPECT_GE(c_->ledgerDNext, 0);
    c_->ledgerNext = 0;
    c_->ledgerDNext = 0;
  }
}

TEST_F(Recon, AFailedReadLeavesTheCursors) {
  ledger_.AddRecord("a", "n1", 1, 1);
  ledger_.AddRecord("b", "n1", 1, 1);
  {
    Lock held(c_->mu);
    c_->ledgerNext = 1;
  }
  ledger_.ScriptGet({503});
  auto r = Pass();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "ledger: 503 Service Unavailable");
  EXPECT_FALSE(r.changed);
  {
    Lock held(c_->mu);
    EXPECT_EQ(c_->ledgerNext, 1u);
    EXPECT_TRUE(c_->ledgerSynced.IsZero());
    EXPECT_TRUE(c_->ahead.empty());
  }
  // A page that does not decode fails the same way; a closed port is a transport error.
  auto bad = fetchLedger({}, "http://127.0.0.1:1", [](const net::ClientRequest&) {
    return base::Result<net::ClientResponse>(net::ClientResponse{.status = 200, .body = "{\"records\":5}"});
  });
  EXPECT_FALSE(bad(0, 0));
  c_->LedgerURL = "http://127.0.0.1:" + std::to_string(testkit::freePort());
  r = Pass();
  EXPECT_FALSE(r.status);
  // The next pass reads from where it stood.
  c_->LedgerURL = ledger_.URL();
  r = Pass();
  ASSERT_TRUE(r.status);
  Lock held(c_->mu);
  EXPECT_EQ(c_->ledgerNext, 2u);
  EXPECT_TRUE(c_->ahead.contains("b"));
  EXPECT_FALSE(c_->ahead.contains("a"));
}

TEST_F(Recon, TheAddressItAsks) {
  std::vector<std::string> urls;
  auto fetch = fetchLedger({}, "https://ledger.example", [&](const net::ClientRequest& req) {
    urls.push_back(req.url);
    EXPECT_EQ(req.timeout, std::chrono::milliseconds(10000));
    EXPECT_EQ(req.max_body, size_t{64} << 20);
    return base::Result<net::ClientResponse>(net::ClientResponse{.status = 200, .body = "{}"});
  });
  ASSERT_TRUE(fetch(18446744073709551615u, 7));
  EXPECT_EQ(urls.at(0), "https://ledger.example/v1/records?from=18446744073709551615&dfrom=7&limit=2000");
}

TEST_F(Recon, OnlyALedgerPeerIsRead) {
  testca::TestCA ca;
  for (const std::string role : {"ledger", "relay"}) {
    SCOPED_TRACE(role);
    fakeledger::FakeLedger tls_ledger(ca, role);
    tls_ledger.AddRecord("r", "n1", 1, 1);
    auto c = Make();
    c->tlsID = ca.NewIdentity("controller");
    c->LedgerURL = tls_ledger.URL();
    auto r = Pass(*c);
    Lock held(c->mu);
    if (role == "ledger") {
      EXPECT_TRUE(r.status) << r.status.error().message();
      EXPECT_EQ(c->ledgerNext, 1u);
    } else {
      EXPECT_FALSE(r.status);
      EXPECT_EQ(c->ledgerNext, 0u);
      EXPECT_EQ(tls_ledger.Gets(), 0u);
    }
  }
}

TEST_F(Recon, PruningAfter72Hours) {
  {
    Lock held(c_->mu);
    auto& sp = c_->chargedLocked(held);
    ASSERT_TRUE(sp.Set("old", clock_.Now()));
    ASSERT_TRUE(sp.Set("new", clock_.Now() + 1h));
    c_->earnReq["old"] = earnRec{.Node = "n1", .At = clock_.Now()};
    c_->earnReq["new"] = earnRec{.Node = "n1", .At = clock_.Now() + 1h};
    c_->ahead["old"] = ledgerSeen{.Node = "n1", .At = clock_.Now()};
    c_->ahead["new"] = ledgerSeen{.Node = "n1", .At = clock_.Now() + 1h};
  }
  auto names = [&] {
    Lock held(c_->mu);
    std::vector<std::string> out;
    for (const auto& [id, r] : c_->earnReq) out.push_back("req:" + id);
    for (const auto& [id, r] : c_->ahead) out.push_back("ahead:" + id);
    for (const std::string id : {"old", "new"}) {
      if (c_->chargedLocked(held).Get(id)) out.push_back("charged:" + id);
    }
    return out;
  };
  const std::vector<std::string> all = {"req:new", "req:old", "ahead:new", "ahead:old", "charged:old", "charged:new"};
  clock_.Advance(72h);
  c_->Reap();
  EXPECT_EQ(names(), all);  // exactly 72 hours: kept
  clock_.Advance(1s);
  c_->Reap();
  EXPECT_EQ(names(), (std::vector<std::string>{"req:new", "ahead:new", "charged:new"}));
  clock_.Advance(1h);
  c_->Reap();
  EXPECT_TRUE(names().empty());
}

// Pruning keeps the spool's IDs in age order instead of walking all of them on every
// step: IDs spooled after the first prune, IDs set behind its back and IDs of a spool
// reopened at another path all still go exactly when they are past 72 hours.
TEST_F(Recon, PruningFollowsEveryWayIntoTheSpool) {
  auto has = [&](const std::string& id) {
    Lock held(c_->mu);
    return c_->chargedLocked(held).Get(id).has_value();
  };
  auto set = [&](const std::string& id, base::Time at) {
    Lock held(c_->mu);
    ASSERT_TRUE(c_->chargedLocked(held).Set(id, at));
  };
  set("a", clock_.Now());
  c_->Reap();  // builds the order
  {
    // As a saved usage batch moves its IDs in.
    Lock held(c_->mu);
    c_->chargedNew["b"] = clock_.Now() + 1h;
    c_->chargedSaved.insert("b");
    c_->spoolChargedLocked(held);
  }
  set("c", clock_.Now() + 2h);  // unknown to the order
  clock_.Advance(72h + 1s);
  c_->Reap();
  EXPECT_FALSE(has("a"));
  EXPECT_TRUE(has("b"));
  EXPECT_TRUE(has("c"));
  clock_.Advance(1h);
  c_->Reap();
  EXPECT_FALSE(has("b"));
  EXPECT_TRUE(has("c"));
  // A new state path opens another spool, which takes over the live IDs.
  testing::TempDir dir;
  c_->StatePath = (dir.path() / "state.json").string();
  set("d", clock_.Now() + 30min);
  clock_.Advance(1h);
  c_->Reap();
  EXPECT_FALSE(has("c"));
  EXPECT_TRUE(has("d"));
}

TEST_F(Recon, ACrashBeforeTheSaveCountsEachRequestOnce) {
  File("r1", 4, 4, 0.5);
  {
    Lock held(c_->mu);
    ASSERT_TRUE(c_->saveLocked(held));
  }
  ledger_.AddRecord("r1", "n1", 4, 4);
  ASSERT_TRUE(Pass().changed);
  EXPECT_EQ(EarningOf().VerifiedRequests, 1);
  // The process dies here: the page was applied, the state not saved.
  c_.reset();

  auto back = testing::NewTestController(clock_);
  back->LedgerURL = ledger_.URL();
  ASSERT_TRUE(back->LoadState(dir_.path() / "state.json"));
  EXPECT_EQ(EarningOf(*back).VerifiedRequests, 0);
  ASSERT_TRUE(Pass(*back).changed);
  {
    Lock held(back->mu);
    ASSERT_TRUE(back->saveLocked(held));
  }
  back.reset();
  auto again = testing::NewTestController(clock_);
  again->LedgerURL = ledger_.URL();
  ASSERT_TRUE(again->LoadState(dir_.path() / "state.json"));
  EXPECT_FALSE(Pass(*again).changed);
  Earning e = EarningOf(*again);
  EXPECT_EQ(e.VerifiedRequests, 1);
  EXPECT_EQ(e.Verified, 0.5);
  Lock held(again->mu);
  EXPECT_EQ(again->ledgerNext, 1u);
  EXPECT_TRUE(again->earnReq.empty());
}

TEST_F(Recon, TheLoopReadsSavesAndStops) {
  File("r1", 1, 2, 0.25);
  ledger_.AddRecord("r1", "n1", 1, 2);
  std::jthread loop([&](std::stop_token stop) { c_->ReconcileLoop(stop, 5s); });
  ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(dir_.path() / "state.json"); }));
  clock_.WaitForSleepers(1);
  auto saved = nlohmann::json::parse(*base::ReadFile(dir_.path() / "state.json"));
  EXPECT_EQ(saved["ledger_next"], 1);
  EXPECT_EQ(ledger_.Gets(), 2u);

  // The next tick reads again.
  ledger_.AddRecord("r2", "n1", 1, 2);
  clock_.Advance(5s);
  ASSERT_TRUE(testkit::eventually([&] { return ledger_.Gets() >= 4; }));
  clock_.WaitForSleepers(1);
  {
    Lock held(c_->mu);
    EXPECT_EQ(c_->ledgerNext, 2u);
  }
  loop.request_stop();
  loop.join();

  // Without a ledger address the loop returns at once.
  c_->LedgerURL.clear();
  c_->ReconcileLoop(std::stop_token{}, 5s);
}

// A ledger that stays unreadable is logged once, then when the error changes and after
// quiet spells that double (1, 2, 4 minutes...), and once when it is read again: not at
// every pass (720 lines an hour at 5 s).
TEST_F(Recon, AnUnreadableLedgerIsLoggedOnceThenRarely) {
  LogLines logs;
  const std::string warn = "ledger not read; earnings stay held";
  // 503 for the first 60 passes (5 minutes at 5 s), then 500 for 2, then service.
  std::vector<int> script(60, 503);
  script.insert(script.end(), {500, 500});
  ledger_.ScriptGet(script);
  std::jthread loop([&](std::stop_token stop) { c_->ReconcileLoop(stop, 5s); });
  for (size_t pass = 1; pass <= script.size(); ++pass) {
    ASSERT_TRUE(testkit::eventually([&] { return ledger_.Gets() >= pass; }));
    clock_.WaitForSleepers(1);
    clock_.Advance(5s);
  }
  ASSERT_TRUE(testkit::eventually([&] { return ledger_.Gets() >= script.size() + 1; }));
  clock_.WaitForSleepers(1);
  loop.request_stop();
  loop.join();
  // 503 at 0 s, 60 s and 180 s (the next would be 420 s); 500 once; then read again.
  EXPECT_EQ(logs.Count({warn, "503"}), 3u);
  EXPECT_EQ(logs.Count({warn, "500"}), 1u);
  EXPECT_EQ(logs.Count({warn}), 4u);
  EXPECT_EQ(logs.Count({"ledger read again", "failed_passes=62"}), 1u);
}

}  // namespace
}  // namespace controller
