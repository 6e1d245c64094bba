// Credit accounts: the money rules, the account routes, and what every write route of
// the accounts code does when its save fails.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <functional>

#include "base/json.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

using testing::MoneyRig;
using namespace std::chrono_literals;

// Checks the money arithmetic on bare Account values first, then drives the routes through a
// MoneyRig, which holds a controller, a clock and readable journals. Route tests compare status
// codes and often whole reply bodies, then look into the controller's books for the effect. The
// last test runs each write route in its table twice, once with saves broken and once mended, and
// compares the state around both calls. Tests that call a Locked method directly take the
// controller's mu themselves.
struct Parts {
  double gift, purchased, earned, owed;
};

// Allows for a few last-place bits of floating-point difference; the tests that claim exact
// amounts use EXPECT_EQ instead.
void ExpectParts(const Account& a, Parts want) {
  EXPECT_DOUBLE_EQ(a.Gift, want.gift);
  EXPECT_DOUBLE_EQ(a.Purchased, want.purchased);
  EXPECT_DOUBLE_EQ(a.Earned, want.earned);
  EXPECT_DOUBLE_EQ(a.Owed, want.owed);
}

TEST(AccountsMoney, SpendCreditLockUnlock) {
  // Spending and locking use up gift, then purchased, then earned: 10 out of 3, 4 and 5 takes 3 +
  // 4 + 3 and leaves 2 earned. What the parts cannot cover becomes debt: 20 against 12 leaves 8
  // owed. A credit works the other way and repays debt first, so 10 against 8 owed leaves 2
  // purchased.
  struct Row {
    std::string name;
    Parts before;
    std::function<void(Account&)> op;
    Parts after;
    // Rows that give no deposit expect it to be empty afterwards, which for the unlock row shows
    // that nothing stays behind.
    controller::Deposit deposit{};
  } rows[] = {
      {"spend within the parts", {3, 4, 5, 0}, [](Account& a) { a.spend(10); }, {0, 0, 2, 0}},
      {"spend past the parts", {3, 4, 5, 0}, [](Account& a) { a.spend(20); }, {0, 0, 0, 8}},
      {"spend rounds each part", {0.1, 0.2, 0, 0}, [](Account& a) { a.spend(0.3); }, {0, 0, 0, 0}},
      {"credit repays debt only", {0, 0, 0, 8}, [](Account& a) { a.credit("purchase", 5); }, {0, 0, 0, 3}},
      {"credit repays then adds", {0, 0, 0, 8}, [](Account& a) { a.credit("purchase", 10); }, {0, 2, 0, 0}},
      {"credit earned", {1, 0, 0, 0}, [](Account& a) { a.credit("earned", 2.5); }, {1, 0, 2.5, 0}},
      {"lock in part order", {4, 3, 5, 0}, [](Account& a) { a.lock(10); }, {0, 0, 2, 0}, {4, 3, 3, {}}},
      {"unlock returns each part", {4, 3, 5, 0},
       [](Account& a) {
         a.lock(10);
         // The total comes back as the return value, while the row's expected parts check that 4,
         // 3 and 3 went back to where they came from.
         EXPECT_DOUBLE_EQ(a.unlockAll(), 10);
       },
       {4, 3, 5, 0}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Account a{.Gift = row.before.gift, .Purchased = row.before.purchased, .Earned = row.before.earned,
              .Owed = row.before.owed};
    row.op(a);
    // For the 0.1 and 0.2 row this depends on rounding: in doubles 0.3 - 0.1 falls just short of
    // 0.2, and the tiny remainder left in purchased would not compare equal to 0.
    ExpectParts(a, row.after);
    EXPECT_EQ(a.Deposit, row.deposit);
  }
  // The credited journal entry is the caller's: it records the full amount.
  EXPECT_DOUBLE_EQ((Deposit{.Gift = 0.1, .Purchased = 0.2}.Total()), 0.3);
  // Debt lowers the balance below zero, 2 - 5 = -3, but what can be paid out stops at 0.
  EXPECT_DOUBLE_EQ((Account{.Earned = 2, .Owed = 5}.Balance()), -3);
  EXPECT_DOUBLE_EQ((Account{.Earned = 2, .Owed = 5}.Payable()), 0);
  // Half a micro-credit rounds away from zero on both sides, so a debit and a credit of the same
  // size round alike.
  EXPECT_DOUBLE_EQ(round6(2.0000005), 2.000001);
  EXPECT_DOUBLE_EQ(round6(-2.0000005), -2.000001);
}

// Both rows take a penalty of 6 and differ only in how much of it the deposit can bear.
TEST(AccountsMoney, PenaltyFromTheDepositThenTheBalance) {
  struct Row {
    std::string name;
    // The deposit gives up purchased credits before gifts, the reverse of spending: 6 out of 10
    // gift and 1 purchased takes the 1 and then 5, leaving 5 gift.
    controller::Deposit deposit;
    Parts before;
    controller::Deposit deposit_after;
    Parts after;
    std::string note;
  } rows[] = {
      {"deposit covers it", {.Gift = 10, .Purchased = 1}, {5, 0, 0, 0}, {.Gift = 5}, {5, 0, 0, 0},
       "node n1-abcdefghi cheated: 6.0000 from the deposit, 0.0000 from the balance"},
      {"rest from the balance", {.Earned = 4}, {1, 0, 0, 0}, {}, {0, 0, 0, 1},
       "node n1-abcdefghi cheated: 4.0000 from the deposit, 2.0000 from the balance"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    MoneyRig r(false);
    Account& a = r.Acct("acme");
    a.Gift = row.before.gift;
    a.Deposit = row.deposit;
    Lock held(r.c->mu);
    r.c->slashLocked(held, a, "n1-abcdefghijklmnop", r.clock.Now(), 2);
    EXPECT_EQ(a.Deposit, row.deposit_after);
    // In the second row the deposit pays 4 and the balance must bear 2: the 1 gift credit goes and
    // 1 becomes debt. The note still counts both as taken from the balance.
    ExpectParts(a, row.after);
    // One entry covers the whole penalty, even when it came from two places.
    ASSERT_EQ(a.Log.size(), 1u);
    EXPECT_EQ(a.Log[0].Kind, "penalty");
    // Negative because credits leave the account, and the sum of both shares.
    EXPECT_DOUBLE_EQ(a.Log[0].Credits, -6);
    // The note carries only the first 12 characters of the node's name.
    EXPECT_EQ(a.Log[0].Note, row.note);
  }
}

TEST(AccountsMoney, LogKeepsTheNewest200) {
  Account a;
  // One entry more than the log holds, so exactly the oldest, "1", has to go.
  for (int i = 1; i <= 201; ++i) a.log(AccountEntry{.Kind = "gift", .Note = std::to_string(i)});
  ASSERT_EQ(a.Log.size(), 200u);
  EXPECT_EQ(a.Log.front().Note, "2");
  EXPECT_EQ(a.Log.back().Note, "201");
}

TEST(AccountsRoutes, CreditRefusals) {
  MoneyRig r;
  const std::string need = "need a tenant, credits > 0 and source gift or purchase\n";
  // The amounts sit around the limits: 4.9e-324 is the smallest positive double and rounds to 0,
  // 0.00000049 is just under half a micro-credit, and 1000000000.000001 is one micro-credit above
  // the largest amount accepted. The last row is valid JSON that is refused for its length.
  struct Row {
    std::string tenant, body, text;
  } rows[] = {
      {"acme", R"({"credits":5,"source":"earned"})", need},
      {"acme", R"({"credits":0,"source":"gift"})", need},
      {"acme", R"({"credits":4.9e-324,"source":"gift"})", need},
      {"acme", R"({"credits":0.00000049,"source":"purchase"})", need},
      {"acme", R"({"credits":1000000000001,"source":"gift"})", need},
      {"acme", R"({"credits":1000000000000,"source":"purchase"})", need},
      {"acme", R"({"credits":1000000000.000001,"source":"purchase"})", need},
      {"Acme", R"({"credits":5,"source":"gift"})", need},
      {"acme", "not json", "bad request\n"},
      {"acme", R"({"credits":5,"source":"gift","note":")" + std::string(5000, 'x') + "\"}", "bad request\n"},
  };
  for (const auto& row : rows) {
    // Cut short because one of the bodies is over 5000 characters long.
    SCOPED_TRACE(row.body.substr(0, 60));
    auto w = r.Call("POST", "/v1/accounts/" + row.tenant + "/credit", row.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body, row.text);
  }
  // The checks come before the account is created, so a refused credit leaves no empty account
  // behind.
  EXPECT_TRUE(r.c->books.accounts.empty());
}

// Money counts in micro-credits: every amount a route takes in is rounded to six
// decimals before it touches an account, so the journal's entries add up to the
// account's figures exactly, and no later rounding creates or destroys credits.
// The bounds keep six decimals exact: any amount up to kMaxAmount, and any sum of them up
// to kMaxHolding, rounds to the very millionth it counts.
TEST(AccountsMoney, AmountsInBoundsStayExactToTheMillionth) {
  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937_64 gen(86);
  // The bound is 1e15 millionths, well below 2^53, so each count converts to a double without
  // loss.
  const auto max_micros = static_cast<uint64_t>(kMaxAmount * 1e6);
  std::uniform_int_distribution<uint64_t> micros(1, max_micros);
  for (int i = 0; i < 100000; ++i) {
    // Dividing by 1 to 16 gives smaller second amounts as well, which leave room for more
    // additions under the holding limit.
    const uint64_t a = micros(gen), b = micros(gen) / (1 + i % 16);
    // The oracle: the double nearest to the exact count of millionths.
    auto exact = [](uint64_t m) { return static_cast<double>(m) / 1e6; };
    const double x = round6(exact(a)), y = round6(exact(b));
    // An amount that already is the nearest double to its count must pass through round6
    // unchanged, to the last bit.
    ASSERT_EQ(x, exact(a));
    double sum = x;
    uint64_t want = a;
    // Adds up to seven times and stops before the integer total would pass the holding limit,
    // since nothing is promised beyond it.
    for (int k = 0; k < 7 && want + b <= static_cast<uint64_t>(kMaxHolding * 1e6); ++k) {
      // Rounded after every addition, as an account is, so errors cannot pile up; the integer in
      // want stays exact beside it.
      sum = round6(sum + y);
      want += b;
    }
    ASSERT_EQ(sum, exact(want)) << a << " + " << b;
  }
  MoneyRig r;
  // The same limits through the route: 1000000000 purchased and 999999999.123456 gift fit
  // together, and 1 more does not.
  ASSERT_EQ(r.Call("POST", "/v1/accounts/acme/credit", R"({"credits":1000000000,"source":"purchase"})").status(), 200);
  ASSERT_EQ(r.Call("POST", "/v1/accounts/acme/credit", R"({"credits":999999999.123456,"source":"gift"})").status(),
            200);
  EXPECT_EQ(r.Call("POST", "/v1/accounts/acme/credit", R"({"credits":1,"source":"gift"})").status(), 400)
      << "past the holding counted exactly";
  // Compared exactly, and after the refusal, so it also shows that the refused credit added
  // nothing.
  EXPECT_EQ(r.c->books.accounts.at("acme").Gift, 999999999.123456);
}

TEST(AccountsRoutes, AmountsAreTakenToTheMicroCredit) {
  MoneyRig r;
  // At InPerM 1, the 100000 input tokens reported below cost 0.1 credits.
  r.c->Prices = std::make_shared<Prices>(Prices{.CreditUSD = 0.01, .Default = {.InPerM = 1}});
  ASSERT_EQ(r.Call("POST", "/v1/accounts/acme/credit", R"({"credits":0.1234567,"source":"purchase"})").status(), 200);
  // The seventh decimal is rounded on the way in: 0.1234567 becomes 0.123457.
  EXPECT_EQ(r.c->books.accounts.at("acme").Purchased, 0.123457);
  auto usage = r.Call("POST", "/v1/usage", R"([{"request_id":"r1","tenant":"acme","model":"m","input_tokens":100000}])");
  ASSERT_EQ(usage.status(), 200) << usage.body;
  EXPECT_EQ(r.c->books.accounts.at("acme").Purchased, 0.023457) << "0.123457 - 0.1, nothing made";
  // Many small odd amounts: the entries add up to the balance to the micro-credit.
  for (int i = 0; i < 200; ++i) {
    // Neither amount is a whole number of micro-credits, so each call depends on rounding before
    // the account and the journal see it.
    const std::string body = base::StrCat(R"({"credits":)", i % 2 ? "0.0000015" : "1.23456749", R"(,"source":"gift"})");
    ASSERT_EQ(r.Call("POST", "/v1/accounts/acme/credit", body).status(), 200) << body;
  }
  double sum = 0;
  for (const AccountEntry& e : r.Journal("acme")) {
    EXPECT_EQ(e.Credits, round6(e.Credits)) << e.Kind;
    // Covers the purchase, the usage charge and all 200 gifts.
    sum += e.Credits;
  }
  // The plain sum gathers binary error over some two hundred additions, so it is rounded once and
  // then has to match exactly.
  EXPECT_EQ(round6(sum), r.c->books.accounts.at("acme").Balance());
  // A deposit, a delegated key's budget and an invite's credits are taken the same way.
  ASSERT_EQ(r.Call("POST", "/v1/tenants/acme/deposit", R"({"credits":1.0000004})").status(), 200);
  // 1.0000004 is taken as 1, whereas the tiny amount below rounds to 0 and is refused.
  EXPECT_EQ(r.c->books.accounts.at("acme").Deposit.Total(), 1);
  EXPECT_EQ(r.Call("POST", "/v1/tenants/acme/deposit", R"({"credits":4.9e-324})").status(), 400);
  auto invite = r.Call("POST", "/v1/invites", R"({"uses":1,"ttl":1000000000,"credits":2.0000006})");
  ASSERT_EQ(invite.status(), 200) << invite.body;
  // 2.0000006 rounds up to 2.000001.
  EXPECT_EQ(r.c->books.invites.begin()->second.Credits, 2.000001);
}

TEST(AccountsRoutes, CreditGetListAndBalances) {
  MoneyRig r;
  // Nothing yet: an empty list, balances with only billing and day, and no account made.
  EXPECT_EQ(r.Call("GET", "/v1/accounts").body, "[]\n");
  EXPECT_EQ(r.Call("GET", "/v1/balances").body, "{\"billing\":false,\"day\":\"2026-01-02\"}\n");
  auto missing = r.Call("GET", "/v1/accounts/ghost");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body, "no such account\n");
  // Asking for a ghost must not create it.
  EXPECT_TRUE(r.c->books.accounts.empty());

  // With 8 owed, the purchase of 5 goes entirely into debt: 3 stay owed and nothing is purchased,
  // yet the log entry shows the full 5.
  r.Acct("acme").Owed = 8;
  auto w = r.Call("POST", "/v1/accounts/acme/credit", R"({"credits":5,"source":"purchase","note":"invoice 7"})");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto got = base::json::Decode<Account>(w.body);
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->Owed, 3);
  EXPECT_DOUBLE_EQ(got->Purchased, 0);
  ASSERT_EQ(got->Log.size(), 1u);
  EXPECT_DOUBLE_EQ(got->Log[0].Credits, 5);
  EXPECT_EQ(got->Log[0].Note, "invoice 7");
  // The entry has to reach the journal as well as the account's own log.
  auto journal = r.Journal("acme");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].Kind, "purchase");

  r.Acct("bob").Earned = 2;
  r.Acct("bob").Owed = 5;
  // The list finds a tenant's quarantined nodes through the owners, so the test needs the node in
  // both tables.
  r.c->books.owners["n1"] = "bob";
  r.c->books.quarantined["n1"] = quarantine{.Reason = "r"};
  auto list = r.Call("GET", "/v1/accounts");
  // Checks the omitted fields too: acme has no nodes or quarantined field, and payable is 0 for
  // both although their balances are negative.
  EXPECT_EQ(list.body,
            "[{\"tenant\":\"acme\",\"balance\":-3,\"gift\":0,\"purchased\":0,\"earned\":0,\"owed\":3,\"spent\":0,"
            "\"payable\":0},{\"tenant\":\"bob\",\"balance\":-3,\"gift\":0,\"purchased\":0,\"earned\":2,\"owed\":5,"
            "\"spent\":0,\"payable\":0,\"nodes\":1,\"quarantined\":true}]\n");
  auto bal = r.Call("GET", "/v1/balances");
  EXPECT_EQ(bal.body, "{\"billing\":false,\"balances\":{\"acme\":-3,\"bob\":-3},\"day\":\"2026-01-02\"}\n");

  auto one = r.Call("GET", "/v1/accounts/acme");
  ASSERT_EQ(one.status(), 200);
  // The log is part of the single account's reply and not of the list rows.
  EXPECT_NE(one.body.find("\"log\":[{"), std::string::npos) << one.body;
}

TEST(AccountsRoutes, BalancesShowPricesRoomsAndTokens) {
  MoneyRig r;
  r.c->Prices = std::make_shared<Prices>(Prices{.CreditUSD = 0.01, .Default = {.InPerM = 1}});
  // Of the three keys only k1 gets a room: k2 has no budget and k3 is disabled.
  r.c->books.apiKeys["k1"] = APIKey{.ID = "k1", .Tenant = "acme", .Grant = KeyGrant{.App = "a", .Budget = 10}};
  r.c->books.apiKeys["k2"] = APIKey{.ID = "k2", .Tenant = "acme", .Grant = KeyGrant{.App = "b", .Budget = 0}};
  r.c->books.apiKeys["k3"] = APIKey{.ID = "k3", .Tenant = "acme", .Disabled = true, .Grant = KeyGrant{.Budget = 5}};
  // More than the budget of 10, so the room shows as -2.5 and not as 0.
  r.c->books.keySpent["k1"] = 12.5;
  r.c->quota.tokDay["acme"] = dayTokens{"2026-01-02", 40};
  // A count from the day before, which has to be missing from tokens_today.
  r.c->quota.tokDay["old"] = dayTokens{"2026-01-01", 9};
  // There is no balances field, because these tenants have keys but no accounts.
  EXPECT_EQ(r.Call("GET", "/v1/balances").body,
            "{\"billing\":true,\"prices\":{\"credit_usd\":0.01,\"default\":{\"in_per_m\":1}},"
            "\"key_rooms\":{\"k1\":-2.5},\"day\":\"2026-01-02\",\"tokens_today\":{\"acme\":40}}\n");
  // Taken only after the call above, since the route locks mu itself.
  Lock held(r.c->mu);
  EXPECT_TRUE(r.c->books.tenantExistsLocked(held, "acme")) << "a key names it";
  EXPECT_FALSE(r.c->books.tenantExistsLocked(held, "nobody"));
}

TEST(AccountsRoutes, MergesAreFollowedAtMostEightSteps) {
  MoneyRig r(false);
  // Builds a chain from t0 to t10 in which t10 is only named and has no account.
  for (int i = 0; i < 10; ++i) r.Acct("t" + std::to_string(i)).MergedInto = "t" + std::to_string(i + 1);
  Lock held(r.c->mu);
  // Eight steps from t0 end at t8, although the chain goes on.
  EXPECT_EQ(r.c->books.canonicalLocked(held, "t0"), "t8");
  // The walk returns t10 even though it has no account, just as it returns an unknown name
  // unchanged.
  EXPECT_EQ(r.c->books.canonicalLocked(held, "t9"), "t10");
  EXPECT_EQ(r.c->books.canonicalLocked(held, "free"), "free");
}

// Every write route that answers 500 after a failed save has changed nothing; its retry
// then applies the change once.
TEST(AccountsFailedSave, EachRouteAnswers500AndChangesNothing) {
  struct Row {
    std::string name;
    // Runs while saves still work and before the state is recorded, so what it does counts as the
    // starting point. Null when a row needs nothing more than the common account.
    std::function<void(MoneyRig&)> setup;
    // {id} in a path stands for the payout that the row's setup made.
    std::string method, path, body, text;
    std::function<void(MoneyRig&)> once;  // the change, applied once
  } rows[] = {
      {"credit", nullptr, "POST", "/v1/accounts/acme/credit", R"({"credits":5,"source":"gift"})",
       "could not persist", [](MoneyRig& r) { EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").Gift, 9); }},
      {"deposit", nullptr, "POST", "/v1/tenants/acme/deposit", R"({"credits":3})", "could not persist",
       [](MoneyRig& r) { EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").Deposit.Total(), 3); }},
      {"withdraw",
       [](MoneyRig& r) { r.Acct("acme").lock(3); }, "POST", "/v1/tenants/acme/deposit/withdraw", "",
       "could not persist", [](MoneyRig& r) { EXPECT_FALSE(r.c->books.accounts.at("acme").Deposit.Unlock.IsZero()); }},
      {"kyc", nullptr, "POST", "/v1/accounts/acme/kyc", R"({"status":"pending","note":"passport"})",
       "could not persist", [](MoneyRig& r) { EXPECT_EQ(r.c->books.accounts.at("acme").KYC, "pending"); }},
      {"payout request", nullptr, "POST", "/v1/tenants/acme/payouts",
       R"({"credits":2,"channel":"bank","destination":"DE00 1234"})", "could not persist",
       [](MoneyRig& r) {
         EXPECT_EQ(r.c->books.payouts.size(), 1u);
         // The 2 credits requested move out of earned into the hold, 6 = 4 + 2.
         EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").Earned, 4);
         EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").PayoutHold, 2);
       }},
      {"payout cancel",
       [](MoneyRig& r) { ASSERT_EQ(r.Call("POST", "/v1/tenants/acme/payouts", R"({"credits":2,"channel":"bank","destination":"x"})").status(), 200); },
       "POST", "/v1/tenants/acme/payouts/{id}/cancel", "", "could not persist",
       [](MoneyRig& r) {
         // Cancelling returns the held 2 to earned, which is back at 6.
         EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").Earned, 6);
         EXPECT_EQ(r.c->books.payouts.begin()->second.Status, "cancelled");
       }},
      {"payout reject",
       [](MoneyRig& r) { ASSERT_EQ(r.Call("POST", "/v1/tenants/acme/payouts", R"({"credits":2,"channel":"bank","destination":"x"})").status(), 200); },
       "POST", "/v1/payouts/{id}/reject", R"({"note":"no"})", "could not persist",
       [](MoneyRig& r) {
         EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").Earned, 6);
         EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").PayoutHold, 0);
       }},
      {"payout approve",
       [](MoneyRig& r) {
         ASSERT_EQ(r.Call("POST", "/v1/tenants/acme/payouts", R"({"credits":2,"channel":"bank","destination":"x"})").status(), 200);
         r.clock.Advance(25h);
       },
       "POST", "/v1/payouts/{id}/approve", "", "could not persist",
       [](MoneyRig& r) { EXPECT_EQ(r.c->books.payouts.begin()->second.Status, "approved"); }},
      {"payout paid",
       [](MoneyRig& r) {
         ASSERT_EQ(r.Call("POST", "/v1/tenants/acme/payouts", R"({"credits":2,"channel":"bank","destination":"x"})").status(), 200);
         r.clock.Advance(25h);
         // The payout is approved in the setup, so the failing call is the paid step alone.
         ASSERT_EQ(r.Call("POST", "/v1/payouts/" + r.c->books.payouts.begin()->first + "/approve").status(), 200);
       },
       "POST", "/v1/payouts/{id}/paid", R"({"ref":"tx-9"})", "could not persist",
       [](MoneyRig& r) {
         // The 2 credits leave the hold for the paid-out total and do not return to earned.
         EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").PaidOut, 2);
         EXPECT_DOUBLE_EQ(r.c->books.accounts.at("acme").PayoutHold, 0);
       }},
      {"node token", nullptr, "POST", "/v1/tenants/acme/node-token", "", "could not persist token",
       [](MoneyRig& r) {
         EXPECT_EQ(r.c->oneTime.tokens.size(), 1u) << "the new token, the expired one pruned";
         EXPECT_FALSE(r.c->oneTime.tokens.contains("old"));
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, so no row sees another's payouts, tokens or journal lines.
    MoneyRig r;
    r.c->Payout.Channels = {"bank"};
    Account& a = r.Acct("acme");
    a.Gift = 4;
    a.Earned = 6;
    a.KYC = "verified";
    // Expired 48 hours ago. Issuing a new token prunes it, so a failed save has to bring it back
    // as well as drop the new one.
    r.c->oneTime.tokens["old"] = joinToken{.Role = "node", .Expires = r.clock.Now() - 48h};
    {
      // In its own scope so that mu is free again before the routes run.
      Lock held(r.c->mu);
      ASSERT_TRUE(r.c->saveLocked(held));
    }
    if (row.setup) row.setup(r);
    std::string path = row.path;
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, r.c->books.payouts.begin()->first);

    // Compared as encoded text, so a change in any encoded field shows up, the log included.
    const std::string account_before = *base::json::Encode(r.c->books.accounts.at("acme"));
    const auto payouts_before = r.c->books.payouts;
    const auto tokens_before = r.c->oneTime.tokens;
    const size_t journal_before = r.Journal().size();
    const size_t log_before = r.PayoutLog().size();

    r.BreakSaves();
    auto w = r.Call(row.method, path, row.body);
    // Mended before the checks, ready for the second call.
    r.MendSaves();
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body, row.text + "\n");
    EXPECT_EQ(*base::json::Encode(r.c->books.accounts.at("acme")), account_before);
    EXPECT_EQ(r.c->books.payouts, payouts_before);
    EXPECT_EQ(r.c->oneTime.tokens, tokens_before);
    // A line left in a queue would be written by the next good save and record a change that was
    // taken back.
    EXPECT_TRUE(r.c->journalQueue.empty());
    EXPECT_TRUE(r.c->payoutQueue.empty());

    // The same request again. Had the failed call left its credit behind, the first row would end
    // at 14 gift credits and not at 9.
    auto again = r.Call(row.method, path, row.body);
    EXPECT_EQ(again.status(), 200) << again.body;
    row.once(r);
    // Each change writes at most one journal line and one payout-log line, and both
    // reach their files only with the save.
    EXPECT_LE(r.Journal().size(), journal_before + 1);
    EXPECT_LE(r.PayoutLog().size(), log_before + 1);
    // After a good save the queue has been written out, so nothing is left to be written a second
    // time.
    EXPECT_TRUE(r.c->journalQueue.empty());
  }
}

}  // namespace
}  // namespace controller
