// The fraud penalty and the ledger's settling of earnings wait for an account's
// pending change like every other money writer: a confirmation whose save fails is
// answered as failed and leaves nothing behind, and a settle never lands on top of a
// credit that may yet be taken back.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/ledger.h"

namespace controller {
namespace {

using testing::MoneyRig;

const std::string kEarnDay = "2026-01-02";

// Node n1 of "acme" is quarantined, with 10 credits in acme's deposit, 1 credit earned
// on the day of the quarantine and an earning of kEarnDay waiting for the ledger.
struct KeptRig : MoneyRig {
  KeptRig() {
    Account& a = Acct("acme");
    a.Deposit.Purchased = 10;
    a.Pending = {Earning{.Node = "n1", .Day = kEarnDay, .Credits = 1}};
    Lock held(c->mu);
    c->books.owners["n1"] = "acme";
    c->books.quarantined["n1"] = quarantine{.Reason = "spot checks", .At = c->Now()};
    c->books.nodeDays["n1"] = {NodeDay{.Day = base::FormatDate(c->Now().UTC()), .Credits = 1, .Requests = 1}};
    c->earnReq["q1"] = earnRec{.Node = "n1", .Day = kEarnDay, .Credits = 0.5, .In = 1, .Out = 1, .At = c->Now()};
    EXPECT_TRUE(c->saveLocked(held));
  }
  void FailSaves(bool on) {
    c->saveFault = [on](std::string_view point) -> base::Status {
      if (on && point == "state write") return base::Err("injected: the disk is full");
      return base::Ok();
    };
  }
  double DepositOf() {
    Lock held(c->mu);
    return c->books.accounts.at("acme").Deposit.Total();
  }
  int Penalties() {
    int n = 0;
    for (const auto& e : Journal("acme")) n += e.Kind == "penalty";
    return n;
  }
  std::unique_ptr<Controller> Reload() {
    auto again = testing::NewTestController(clock);
    auto st = again->LoadState(c->StatePath);
    EXPECT_TRUE(st) << st.error().message();
    return again;
  }
};

TEST(KeptWaits, AFraudConfirmationWhoseSaveFailsLeavesNothing) {
  KeptRig r;
  r.FailSaves(true);
  auto w = r.Call("POST", "/v1/nodes/n1/quarantine/confirm");
  EXPECT_EQ(w.status(), 500) << "answered as done on a full disk: " << w.body;
  EXPECT_EQ(r.DepositOf(), 10) << "the penalty stayed in memory";
  {
    Lock held(r.c->mu);
    EXPECT_FALSE(r.c->books.quarantined.at("n1").Slashed) << "marked as fined without the fine";
    EXPECT_FALSE(r.c->books.quarantined.at("n1").Confirmed);
  }
  r.FailSaves(false);
  // A later save (any writer's) must not carry the refused penalty to disk.
  ASSERT_EQ(r.Call("POST", "/v1/accounts/other/credit", R"({"credits":1,"source":"gift"})").status(), 200);
  EXPECT_EQ(r.Reload()->books.accounts.at("acme").Deposit.Total(), 10) << "a refused penalty landed later";
  EXPECT_EQ(r.Penalties(), 0);
  // Retried once the disk is back: fined once, however often it is confirmed.
  EXPECT_EQ(r.Call("POST", "/v1/nodes/n1/quarantine/confirm").status(), 204);
  EXPECT_EQ(r.Call("POST", "/v1/nodes/n1/quarantine/confirm").status(), 204);
  EXPECT_EQ(r.DepositOf(), 7);
  EXPECT_EQ(r.Reload()->books.accounts.at("acme").Deposit.Total(), 7);
  EXPECT_EQ(r.Penalties(), 1);
}

TEST(KeptWaits, ASettleWaitsForACreditThatMayBeTakenBack) {
  KeptRig r;
  r.c->SaveWait = std::chrono::milliseconds(300);
  ledgerPage page{.Records = {ledgerRecord{.Index = 0, .RequestID = "q1", .NodeID = "n1", .InputTokens = 1,
                                           .OutputTokens = 1}},
                  .Next = 1,
                  .Size = 1};
  LedgerFetch fetch = [&](uint64_t from, int64_t) -> base::Result<ledgerPage> {
    if (from >= 1) return ledgerPage{.Next = 1, .Size = 1};
    return page;
  };
  std::optional<ReconcileResult> during;
  bool once = false;
  r.c->saveFault = [&](std::string_view point) -> base::Status {
    if (point != "state write" || once) return base::Ok();
    once = true;
    // The ledger is read while the credit's save is being written (the lock is free).
    during = r.c->ReconcileOnce(fetch);
    return base::Err("injected: the disk is full");
  };
  auto w = r.Call("POST", "/v1/accounts/acme/credit", R"({"credits":1,"source":"gift","note":"taken back"})");
  EXPECT_EQ(w.status(), 500) << w.body;
  ASSERT_TRUE(during);
  EXPECT_FALSE(during->status) << "settled on top of a credit waiting for its save";
  {
    Lock held(r.c->mu);
    EXPECT_EQ(r.c->books.accounts.at("acme").Gift, 0) << "a credit answered as failed is in memory";
    EXPECT_EQ(r.c->books.accounts.at("acme").Pending.at(0).Verified, 0);
  }
  r.FailSaves(false);
  auto again = r.c->ReconcileOnce(fetch);
  EXPECT_TRUE(again.status) << again.status.error().message();
  {
    Lock held(r.c->mu);
    ASSERT_TRUE(r.c->saveLocked(held));
  }
  auto after = r.Reload();
  EXPECT_EQ(after->books.accounts.at("acme").Gift, 0) << "a credit answered as failed landed later";
  EXPECT_EQ(after->books.accounts.at("acme").Pending.at(0).Verified, 0.5) << "settled once";
  for (const auto& e : r.Journal("acme")) EXPECT_NE(e.Note, "taken back") << "in the journal";
}

}  // namespace
}  // namespace controller
