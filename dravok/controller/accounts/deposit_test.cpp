// Deposits: locking, withdrawal and its return by the housekeeping tick.
#include <gtest/gtest.h>

#include "base/json.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

using testing::MoneyRig;
using testing::T0;
using namespace std::chrono_literals;

// Drives the deposit routes through a test rig and checks replies, balances and journal entries
// together. The first test runs a table of amounts against prepared accounts, the second repeats a
// withdrawal after moving the clock, and the third calls Reap round by round to see what holds a
// deposit back. Accounts are set up by writing to their fields, so the journals hold only what the
// calls under test added.
TEST(DepositLock, Refusals) {
  struct Row {
    std::string name;
    double gift, purchased, earned, owed;
    std::string body;
    int status;
    std::string text;
  } rows[] = {
      {"zero", 5, 0, 0, 0, R"({"credits":0})", 400, "need credits > 0"},
      {"too many", 5, 0, 0, 0, R"({"credits":1e13})", 400, "need credits > 0"},
      {"not json", 5, 0, 0, 0, "x", 400, "need credits > 0"},
      {"owing", 10, 0, 0, 0.5, R"({"credits":1})", 402, "not enough credits to lock"},
      {"a millionth past the balance", 0.7, 0.1, 0.2, 0, R"({"credits":1.000001})", 402,
       "not enough credits to lock"},
      {"exactly the balance", 0.7, 0.1, 0.2, 0, R"({"credits":1})", 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row keeps one row's lock from changing the next row's balance.
    MoneyRig r;
    Account& a = r.Acct("acme");
    a.Gift = row.gift;
    a.Purchased = row.purchased;
    a.Earned = row.earned;
    a.Owed = row.owed;
    auto w = r.Call("POST", "/v1/tenants/acme/deposit", row.body);
    EXPECT_EQ(w.status(), row.status) << w.body;
    if (row.status != 200) {
      EXPECT_EQ(w.body, row.text + "\n");
      // A refusal must leave the deposit untouched, not just return the right status.
      EXPECT_TRUE(r.c->books.accounts.at("acme").Deposit.IsZero());
      continue;
    }
    EXPECT_EQ(w.body, "{\"gift\":0.7,\"purchased\":0.1,\"earned\":0.2}\n");
    EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").Deposit.Total(), 1);
    // As doubles, 0.7 + 0.1 + 0.2 comes to just under 1, so this row passes only because the
    // balance is rounded before it is compared.
    EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").Balance(), 0);
  }
  MoneyRig r;
  EXPECT_EQ(r.Call("POST", "/v1/tenants/ghost/deposit", R"({"credits":1})").status(), 404);
  // The refused request must not create the account as a side effect.
  EXPECT_FALSE(r.c->books.accounts.contains("ghost"));
}

TEST(DepositWithdraw, AskedTwiceKeepsTheFirstTime) {
  MoneyRig r;
  r.Acct("acme").Gift = 10;
  EXPECT_EQ(r.Call("POST", "/v1/tenants/acme/deposit/withdraw").status(), 404) << "nothing locked";
  ASSERT_EQ(r.Call("POST", "/v1/tenants/acme/deposit", R"({"credits":4})").status(), 200);
  auto first = r.Call("POST", "/v1/tenants/acme/deposit/withdraw");
  ASSERT_EQ(first.status(), 200);
  EXPECT_EQ(first.body, "{\"gift\":4,\"unlock\":\"2026-01-10T03:04:05.25Z\"}\n");
  // Without this step a date worked out afresh would equal the first one, and the comparison below
  // would prove nothing.
  r.clock.Advance(1h);
  EXPECT_EQ(r.Call("POST", "/v1/tenants/acme/deposit/withdraw").body, first.body);
  auto journal = r.Journal("acme");
  // One entry for the lock and one for the first withdrawal: neither the 404 nor the repeat may
  // add any.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].Note, "4.0000 credits locked as a deposit (now 4.0000)");
  // The note drops the quarter second that the reply shows.
  EXPECT_EQ(journal[1].Note, "withdrawal asked for; due 2026-01-10T03:04:05Z");
  // A new lock cancels the withdrawal; the whole deposit stays.
  ASSERT_EQ(r.Call("POST", "/v1/tenants/acme/deposit", R"({"credits":1})").body, "{\"gift\":5}\n");
}

// Deposits come back only on ticks where the release of earnings changed nothing, and
// not while the owner has a quarantined node.
TEST(DepositReturn, OnlyOnTicksWithoutEarningChanges) {
  MoneyRig r;
  Account& a = r.Acct("acme");
  a.Gift = 4;
  a.Purchased = 3;
  a.Earned = 5;
  // Locks 10 of the 12 credits, so the deposit has to draw on more than one kind of credit.
  a.lock(10);
  a.Deposit.Unlock = T0() + 1h;
  a.Pending.push_back(Earning{.Node = "n1", .Day = "2026-01-01", .Credits = 1, .Requests = 1, .Release = T0() + 1h});
  r.c->books.owners["n1"] = "acme";
  // The second node has no earnings; it is there to show that a quarantine on any node of the
  // owner holds the deposit.
  r.c->books.owners["n2"] = "acme";

  r.clock.Advance(1h);
  r.c->Reap();  // the earning is released; the deposit waits
  EXPECT_TRUE(r.c->books.accounts.at("acme").Pending.empty());
  EXPECT_FALSE(r.c->books.accounts.at("acme").Deposit.IsZero());

  r.c->books.quarantined["n2"] = quarantine{.Reason = "r"};
  r.c->Reap();
  EXPECT_FALSE(r.c->books.accounts.at("acme").Deposit.IsZero()) << "a quarantined node holds it";
  r.c->books.quarantined.clear();
  r.c->Reap();
  const Account& back = r.c->books.accounts.at("acme");
  EXPECT_TRUE(back.Deposit.IsZero());
  // Each kind gets back what it gave, and Earned ends at 6: the 5 from the start plus the released
  // earning of 1.
  EXPECT_DOUBLE_EQ(back.Gift, 4);
  EXPECT_DOUBLE_EQ(back.Purchased, 3);
  EXPECT_DOUBLE_EQ(back.Earned, 6);
  auto journal = r.Journal("acme");
  // The round stopped by the quarantine must not add an entry.
  ASSERT_EQ(journal.size(), 2u) << "saved by the ticks that changed something";
  EXPECT_EQ(journal[0].Kind, "earned");
  EXPECT_EQ(journal[1].Note, "10.0000 credits returned from the deposit");
}

}  // namespace
}  // namespace controller
