// Account merges, and what every key, invite, signup, recovery, claim and merge route
// does when its save fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/tokens.h"

namespace controller {
namespace {

using testing::MoneyRig;
using namespace std::chrono_literals;
using nlohmann::json;

// The tests send requests through a MoneyRig's routes and then read the controller's books
// directly. MergeOn sets the switch first and rebuilds the router after it, since a router built
// earlier has no merge route; Merge then posts one request. Seed writes keys straight into the
// books, past the routes. The table tests build a new rig for each row or share one merged pair,
// and compare the books with copies taken before the call. The last test breaks one save, retries
// the same request and reloads the state file.
void MergeOn(MoneyRig& r) {
  r.c->AccountMerge = true;
  r.router = r.c->Handler();
}

net::ResponseRecorder Merge(MoneyRig& r, const std::string& from, const std::string& to) {
  return r.Call("POST", "/v1/accounts/merge", json{{"from", from}, {"to", to}}.dump());
}

// The ID doubles as hash and map key, so tests can look a key up by its short name. An existing
// key with that ID is overwritten. The grant is what makes a key a delegated one.
APIKey& Seed(MoneyRig& r, const std::string& id, const std::string& tenant, bool disabled = false,
             bool delegated = false) {
  APIKey k{.ID = id, .Hash = id, .Tenant = tenant, .Class = "public", .Disabled = disabled};
  if (delegated) k.Grant = KeyGrant{.App = "app", .Created = r.clock.Now()};
  return r.c->books.apiKeys[id] = k;
}

TEST(MergeRoute, AbsentWhileTheSwitchIsOff) {
  MoneyRig r;
  r.Acct("alice");
  r.Acct("bob");
  auto w = Merge(r, "alice", "bob");
  EXPECT_EQ(w.status(), 405) << "the account view's path has no POST";
  EXPECT_TRUE(r.c->books.accounts.at("alice").MergedInto.empty());
  MergeOn(r);
  EXPECT_EQ(Merge(r, "alice", "bob").status(), 200);
  // By now alice is merged away, yet the answer is about the body: decoding fails before any
  // account is looked at.
  EXPECT_EQ(r.Call("POST", "/v1/accounts/merge", "nope").body, "bad request\n");
}

// The conditions that make checks 7 to 15 fail, applied from one check on: the
// refusal is then always that of the first check that fails.
void Spoil(MoneyRig& r, int from_check) {
  Account& src = r.Acct("alice");
  // A fault is set for its own check and for every later one. Spoil(r, 12) adds the deposit, the
  // quarantined node and both frozen earnings but no payout hold, so the deposit text must win
  // over those of checks 13 to 15. Moving a check in mergeLocked behind a later one would change
  // the answer.
  auto at = [&](int check) { return check >= from_check; };
  if (at(7)) src.MergedInto = "carol";
  if (at(8)) src.ClaimedBy = "someone";
  if (at(9) && r.c->books.accounts.contains("bob")) r.Acct("bob").MergedInto = "dave";
  // Starting at 10 the open payout belongs to bob, which shows that the target's payouts are
  // looked at too. A lower start gives it to alice, and a start of 11 or more sets none.
  if (at(10)) {
    r.c->books.payouts["po-1"] = Payout{.ID = "po-1", .Tenant = from_check == 10 ? "bob" : "alice", .Status = "approved"};
  }
  if (at(11)) src.PayoutHold = 2;
  if (at(12)) src.Deposit.Gift = 1;
  // Quarantine is recorded by node and not by account, so the node also needs an owner before it
  // can count against bob.
  if (at(13)) {
    r.c->books.owners["n-bob"] = "bob";
    r.c->books.quarantined["n-bob"] = quarantine{.Reason = "failed two windows"};
  }
  if (at(14)) src.Pending.push_back(Earning{.Node = "n1", .Day = "2026-01-01", .Credits = 1, .Frozen = true});
  if (at(15) && r.c->books.accounts.contains("bob")) {
    r.Acct("bob").Pending.push_back(Earning{.Node = "n2", .Day = "2026-01-01", .Credits = 1, .Frozen = true});
  }
}

// Each row expects the text of one check while later checks would fail as well, and then compares
// the books with copies taken just before the request. The number in a row's name is the check it
// aims at.
TEST(MergeRefusals, FirstFailingCheckAndNothingChanged) {
  const std::string names = "account names are 1-63 lowercase letters, digits, . _ -";
  const std::string reserved = "system and trial accounts cannot be merged";
  struct Row {
    std::string name, from, to;
    int spoil_from;  // Spoil(r, n); 16: nothing spoiled
    // Runs after Spoil and adds a fault that Spoil does not set, such as an open payout of the
    // source. Those rows start the spoiling one check later, at 11 for check 10, so that only the
    // extra fault can trigger the expected refusal.
    std::function<void(MoneyRig&)> extra;
    int status;
    std::string text;
  } rows[] = {
      {"1 source name", "Alice", "bob", 7, nullptr, 400, names},
      {"1 target name", "alice", "bob!", 7, nullptr, 400, names},
      {"2 itself", "alice", "alice", 7, nullptr, 400, "merging an account into itself"},
      {"3 trial source", "try-abc", "bob", 7, nullptr, 400, reserved},
      {"3 system source", "webchat-pool", "bob", 7, nullptr, 400, reserved},
      {"4 audit target", "alice", "audit", 7, nullptr, 400, reserved},
      {"4 trial target", "alice", "try-x", 7, nullptr, 400, reserved},
      {"5 no source", "ghost", "bob", 7, nullptr, 404, "no such account to merge from"},
      {"6 no target", "alice", "nobody", 7, nullptr, 404, "no such account to merge into"},
      {"7 merged source", "alice", "bob", 7, nullptr, 409, "this account was already merged into carol"},
      {"8 claimed trial", "alice", "bob", 8, nullptr, 409, "this trial account was claimed; it has nothing to merge"},
      {"9 merged target", "alice", "bob", 9, nullptr, 409, "the target account was merged into dave"},
      {"10 open payout of the target", "alice", "bob", 10, nullptr, 409,
       "an account has a payout that is still open; settle it first"},
      {"10 open payout of the source", "alice", "bob", 11,
       [](MoneyRig& r) { r.c->books.payouts["po-2"] = Payout{.ID = "po-2", .Tenant = "alice", .Status = "requested"}; }, 409,
       "an account has a payout that is still open; settle it first"},
      {"11 payout hold", "alice", "bob", 11, nullptr, 409, "the source has credits held for a payout"},
      {"12 deposit", "alice", "bob", 12, nullptr, 409, "the source has a deposit; withdraw it first"},
      {"12 pending withdrawal", "alice", "bob", 13, [](MoneyRig& r) { r.Acct("alice").Deposit.Unlock = testing::T0(); }, 409,
       "the source has a deposit; withdraw it first"},
      {"13 target's node", "alice", "bob", 13, nullptr, 409, "a node of one of the accounts is under suspicion"},
      {"13 source's node", "alice", "bob", 14,
       [](MoneyRig& r) {
         // Spoiling starts at 14 here, so bob's node is not quarantined and the refusal can come
         // only from the source's node.
         r.c->books.owners["n-alice"] = "alice";
         r.c->books.quarantined["n-alice"] = quarantine{.Reason = "r"};
       },
       409, "a node of one of the accounts is under suspicion"},
      {"14 source frozen", "alice", "bob", 14, nullptr, 409, "the source has frozen earnings"},
      {"15 target frozen", "alice", "bob", 15, nullptr, 409, "the target has frozen earnings"},
      {"a target named only by keys stays without a record", "alice", "keys-only", 13,
       [](MoneyRig& r) {
         // Bob's quarantined node is also set in this row, but bob takes no part in the merge. The
         // refusal therefore rests on the node of keys-only, found through the owners map although
         // that name has no account record.
         r.c->books.owners["n-k"] = "keys-only";
         r.c->books.quarantined["n-k"] = quarantine{.Reason = "r"};
       },
       409, "a node of one of the accounts is under suspicion"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MoneyRig r;
    MergeOn(r);
    // The source has balances, a node, a key and a recovery code, so a refusal that came after
    // part of the move would show in the comparisons below.
    Account& a = r.Acct("alice");
    a.Earned = 10;
    a.Purchased = 5;
    a.Gift = 3;
    r.Acct("bob").Earned = 1;
    // The reserved names get real records, so their 400 cannot be mistaken for a missing account.
    // The names ghost and nobody are left without any.
    r.Acct("try-abc").Earned = 1;
    r.Acct("webchat-pool");
    r.Acct("audit");
    r.Acct("try-x");
    Seed(r, "ka", "alice");
    // A key and no account record: this alone makes the name exist for the merge's target check.
    Seed(r, "kk", "keys-only");
    r.c->books.owners["n-a"] = "alice";
    {
      // newRecoveryLocked needs the lock held. The block gives it up again before the request,
      // whose handler takes the same mutex.
      Lock held(r.c->mu);
      (void)r.c->newRecoveryLocked(held, "alice");
    }
    Spoil(r, row.spoil_from);
    if (row.extra) row.extra(r);
    // The copies are taken after all spoiling, so the planted faults are part of the expected
    // state and only the request itself can cause a difference.
    const std::string accounts = *base::json::Encode(r.c->books.accounts);
    const auto keys = r.c->books.apiKeys;
    const auto owners = r.c->books.owners;
    const auto recovery = r.c->books.recovery;

    auto w = Merge(r, row.from, row.to);
    EXPECT_EQ(w.status(), row.status);
    EXPECT_EQ(w.body, row.text + "\n");
    EXPECT_EQ(*base::json::Encode(r.c->books.accounts), accounts);
    EXPECT_EQ(r.c->books.apiKeys, keys);
    EXPECT_EQ(r.c->books.owners, owners);
    EXPECT_EQ(r.c->books.recovery, recovery);
    // Nothing in the setup has written a journal line, so one line here would come from a merge
    // that was refused.
    EXPECT_TRUE(r.Journal().empty());
    // Checking the target must not create its record. That holds for every row, including the one
    // that names keys-only.
    EXPECT_FALSE(r.c->books.accounts.contains("keys-only"));
  }
}

// Alice brings 10 earned, 5 purchased, 2 owed and 1.5 pending to bob, who starts with 1 earned and
// 0.25 pending. Bob ends with 11 earned, while alice keeps her 3 gift credits and her record of 4
// spent.
TEST(MergeMove, CreditsEarningsNodesKeysAndJournal) {
  MoneyRig r;
  MergeOn(r);
  Account& a = r.Acct("alice");
  a.Earned = 10;
  a.Purchased = 5;
  a.Owed = 2;
  a.Gift = 3;
  a.Spent = 4;
  a.Pending.push_back(Earning{.Node = "n1", .Day = "2026-01-01", .Credits = 1.5, .Requests = 3});
  Account& b = r.Acct("bob");
  b.Earned = 1;
  b.Pending.push_back(Earning{.Node = "n9", .Day = "2025-12-31", .Credits = 0.25});
  r.c->books.owners["n1"] = "alice";
  r.c->books.owners["n2"] = "alice";
  r.c->books.owners["n9"] = "bob";
  // Of the four keys only ka and kd are active ones of alice. The already disabled ko is not
  // counted and bob's kb is untouched, hence two keys in the answer.
  Seed(r, "ka", "alice");
  Seed(r, "kd", "alice", false, true);
  Seed(r, "ko", "alice", true);
  Seed(r, "kb", "bob");
  // A settled payout does not stand in the way.
  r.c->books.payouts["po-1"] = Payout{.ID = "po-1", .Tenant = "alice", .Status = "paid"};
  std::string code;
  {
    Lock held(r.c->mu);
    code = *r.c->newRecoveryLocked(held, "alice");
  }

  auto w = Merge(r, "alice", "bob");
  ASSERT_EQ(w.status(), 200) << w.body;
  // The whole text is compared, which pins the field names and their order as well as the amounts.
  // Two nodes are reported because n9 was bob's before.
  EXPECT_EQ(w.body,
            "{\"from\":\"alice\",\"to\":\"bob\",\"earned\":10,\"purchased\":5,\"owed\":2,\"pending\":1.5,\"nodes\":2,"
            "\"keys\":2,\"key_ids\":[\"ka\",\"kd\"],\"gift_left_behind\":3}\n");
  const Account& src = r.c->books.accounts.at("alice");
  EXPECT_DOUBLE_EQ(src.Gift, 3);
  EXPECT_DOUBLE_EQ(src.Earned + src.Purchased + src.Owed, 0);
  EXPECT_TRUE(src.Pending.empty());
  EXPECT_DOUBLE_EQ(src.Spent, 4);
  EXPECT_EQ(src.MergedInto, "bob");
  const Account& dst = r.c->books.accounts.at("bob");
  EXPECT_DOUBLE_EQ(dst.Earned, 11);
  EXPECT_DOUBLE_EQ(dst.Purchased, 5);
  EXPECT_DOUBLE_EQ(dst.Owed, 2);
  ASSERT_EQ(dst.Pending.size(), 2u);
  // Bob's own entry stays first and alice's follows it with its node, day and request count
  // intact.
  EXPECT_EQ(dst.Pending[0].Node, "n9");
  EXPECT_EQ(dst.Pending[1], (Earning{.Node = "n1", .Day = "2026-01-01", .Credits = 1.5, .Requests = 3}));
  EXPECT_EQ(r.c->books.owners, (std::map<std::string, std::string>{{"n1", "bob"}, {"n2", "bob"}, {"n9", "bob"}}));
  EXPECT_TRUE(r.c->books.apiKeys.at("ka").Disabled && r.c->books.apiKeys.at("kd").Disabled);
  EXPECT_EQ(r.c->books.apiKeys.at("ka").Tenant, "alice") << "keys keep their tenant";
  EXPECT_FALSE(r.c->books.apiKeys.at("kb").Disabled);
  EXPECT_FALSE(r.c->books.recovery.contains("alice"));

  auto out = r.Journal("alice");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Kind, "merged-out");
  EXPECT_DOUBLE_EQ(out[0].Credits, -13);
  // The note ends in a space because this request has no caller ID to put after "by".
  EXPECT_EQ(out[0].Note, "merged into bob by ");
  EXPECT_EQ(out[0].At, r.clock.Now());
  auto in = r.Journal("bob");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].Kind, "merged-in");
  EXPECT_DOUBLE_EQ(in[0].Credits, 13);
  EXPECT_EQ(in[0].Note, "merged from alice: 10.0000 earned, 5.0000 purchased, 2.0000 owed, 1.5000 pending, 2 nodes");

  // Once merged: never again, never a target, and its recovery code is gone.
  r.Acct("carol");
  EXPECT_EQ(Merge(r, "alice", "carol").body, "this account was already merged into bob\n");
  EXPECT_EQ(Merge(r, "carol", "alice").body, "the target account was merged into bob\n");
  // The code was valid until the merge erased it, so recovery fails on the code itself with 401.
  // The next test plants a code after the merge and gets 409 instead.
  auto rec = r.Call("POST", "/v1/recover", json{{"account", "alice"}, {"code", code}}.dump());
  EXPECT_EQ(rec.status(), 401);
}

// A merged-away name stays away: no recovery code, no recovered or new key, and no
// signup gives it an active key whose usage the target would pay.
TEST(MergeMove, MergedAwayNameGetsNoKeyOrCode) {
  MoneyRig r;
  MergeOn(r);
  r.Acct("alice");
  r.Acct("bob");
  Seed(r, "ka", "alice");
  Seed(r, "kb", "bob");
  ASSERT_EQ(Merge(r, "alice", "bob").status(), 200);
  std::string code;  // one that outlived the merge (an older state file)
  {
    Lock held(r.c->mu);
    // Issued directly in the books, because the route refuses the name. With a valid code in hand,
    // the 409 below can only come from the merge and not from a wrong code.
    code = *r.c->newRecoveryLocked(held, "alice");
  }
  const std::string merged = "account merged into bob\n";
  struct Row {
    std::string name, method, path, body;
    int status;
    std::string text;
  } rows[] = {
      {"fresh recovery code", "POST", "/v1/tenants/alice/recovery", "", 409, merged},
      {"recovery with a valid code", "POST", "/v1/recover", json{{"account", "alice"}, {"code", code}}.dump(), 409,
       merged},
      {"operator key", "POST", "/v1/apikeys", R"({"tenant":"alice","class":"public","rpm":0})", 409, merged},
      {"own key", "POST", "/v1/tenants/alice/apikeys", "", 404, "no such account\n"},
  };
  // The rows share one rig, so whatever an earlier row let through would still be there for the
  // later ones to find.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = r.Call(row.method, row.path, row.body);
    EXPECT_EQ(w.status(), row.status) << w.body;
    EXPECT_EQ(w.body, row.text);
    // A status alone would not show a key issued before the refusal. The seeded ka was disabled by
    // the merge, so any active key under alice must be new.
    for (const auto& [id, k] : r.c->books.apiKeys) {
      if (k.Tenant == "alice") {
        EXPECT_TRUE(k.Disabled) << id;
      }
    }
  }
  EXPECT_EQ(r.c->books.accounts.at("alice").MergedInto, "bob");
}

// Usage under a merged-away name is charged to its target; money sent to that name would
// sit where nothing spends it. Every route that puts money on a named account or lets
// it out refuses the name with 409 naming the target; the withdrawal of a deposit (one
// left from an older state) still returns what is the owner's.
TEST(MergeMove, MergedAwayNameTakesNoMoney) {
  MoneyRig r;
  MergeOn(r);
  r.Acct("alice").Purchased = 5;
  r.Acct("bob");
  ASSERT_EQ(Merge(r, "alice", "bob").status(), 200);
  // The merge took the purchased credits away. With 20 on the name again, the refusal of a deposit
  // of 10 cannot be put down to an empty balance.
  r.c->books.accounts.at("alice").Gift = 20;  // a balance the name still shows
  // Encodes the whole account, so a change to any encoded field shows. Bob is compared too,
  // because a credit passed on to the target would be as wrong here as one kept by alice.
  auto text = [&](const std::string& t) { return *base::json::Encode(r.c->books.accounts.at(t)); };
  const std::string alice = text("alice"), bob = text("bob");
  const std::string merged = "account merged into bob\n";
  struct Row {
    std::string name, path, body;
  } rows[] = {
      {"operator credit", "/v1/accounts/alice/credit", R"({"credits":50,"source":"purchase"})"},
      {"operator gift", "/v1/accounts/alice/credit", R"({"credits":1,"source":"gift"})"},
      {"deposit", "/v1/tenants/alice/deposit", R"({"credits":10})"},
      {"payout", "/v1/tenants/alice/payouts", R"({"credits":5,"channel":"bank","destination":"DE00"})"},
      {"kyc", "/v1/accounts/alice/kyc", R"({"status":"verified"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = r.Call("POST", row.path, row.body);
    EXPECT_EQ(w.status(), 409) << w.body;
    EXPECT_EQ(w.body, merged);
    EXPECT_EQ(text("alice"), alice);
    EXPECT_EQ(text("bob"), bob);
  }
  // The answer concerns the absent deposit and not the merge, so the withdrawal route does not
  // turn the name away as the routes above do.
  EXPECT_EQ(r.Call("POST", "/v1/tenants/alice/deposit/withdraw").status(), 404) << "no deposit to return";
}

// Usage under a merged-away name is charged to the target: the balance lists show that
// name with the target's balance, never the money left behind as spendable.
TEST(MergeMove, BalanceListsShowAMergedAwayNameWithTheTargetsBalance) {
  MoneyRig r;
  MergeOn(r);
  r.Acct("alice").Purchased = 5;
  r.Acct("bob").Gift = 2;
  ASSERT_EQ(Merge(r, "alice", "bob").status(), 200);
  // The 20 differs from what bob holds, his gift of 2 and the 5 that moved, so a list that read
  // alice's own record would show another number.
  r.c->books.accounts.at("alice").Gift = 20;  // left behind
  const double bob = r.c->books.accounts.at("bob").Balance();
  auto balances = json::parse(r.Call("GET", "/v1/balances").body);
  EXPECT_EQ(balances["balances"]["alice"].get<double>(), bob);
  EXPECT_EQ(balances["balances"]["bob"].get<double>(), bob);
  // This route gives one row per account instead of a map, and both names must carry the same
  // balance here as well.
  for (const auto& row : json::parse(r.Call("GET", "/v1/accounts").body)) {
    if (row["tenant"] == "alice" || row["tenant"] == "bob") {
      EXPECT_EQ(row["balance"].get<double>(), bob) << row;
    }
  }
}

TEST(MergeMove, TargetNamedOnlyByKeysGetsItsRecord) {
  MoneyRig r;
  MergeOn(r);
  r.Acct("alice").Purchased = 2;
  // Even a disabled key makes bob a known name. He has no account record until the merge creates
  // one.
  Seed(r, "kb", "bob", true);
  ASSERT_EQ(Merge(r, "alice", "bob").status(), 200);
  ASSERT_TRUE(r.c->books.accounts.contains("bob"));
  EXPECT_DOUBLE_EQ(r.c->books.accounts.at("bob").Purchased, 2);
  EXPECT_TRUE(r.c->books.accounts.at("bob").sink) << "a journalled account";
}

// The usage and the token both name a, two merges away from c, so following a single merge would
// stop at b.
TEST(MergeChain, UsageAndJoinTokensFollowTheMerges) {
  MoneyRig r;
  MergeOn(r);
  // A million input tokens at InPerM 1 cost 1 credit. The merges leave c with 30 purchased, and
  // the charge takes that to 29.
  r.c->Prices = std::make_shared<Prices>(Prices{.CreditUSD = 0.01, .Default = {.InPerM = 1}});
  for (const char* t : {"a", "b", "c"}) r.Acct(t).Purchased = 10;
  // This order is needed: once b is merged into c it is refused as a target. The first merge gives
  // b 20 credits and the second carries them on to c.
  ASSERT_EQ(Merge(r, "a", "b").status(), 200);
  ASSERT_EQ(Merge(r, "b", "c").status(), 200);
  auto w = r.Call("POST", "/v1/usage", R"([{"request_id":"r1","tenant":"a","model":"m","input_tokens":1000000}])");
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_DOUBLE_EQ(r.c->books.accounts.at("c").Spent, 1);
  EXPECT_DOUBLE_EQ(r.c->books.accounts.at("c").Purchased, 29);
  EXPECT_DOUBLE_EQ(r.c->books.accounts.at("a").Spent + r.c->books.accounts.at("b").Spent, 0);

  auto tok = r.Call("POST", "/v1/tenants/a/node-token");
  ASSERT_EQ(tok.status(), 200) << tok.body;
  const std::string text = json::parse(tok.body)["token"];
  // The books of one-time tokens are keyed by hash, so the issued text is hashed to find the
  // entry. Its owner was settled when the token was issued.
  EXPECT_EQ(r.c->oneTime.tokens.at(tokenHash(text)).Owner, "c");
}

// Every changing route of keys, invites, signup, recovery, claims and merges: after a
// failed save nothing it touched has changed (a disable excepted, which holds in
// memory), and a retry does the work once and is saved.
TEST(KeyRoutesFailedSave, Answer500AndRetry) {
  struct Row {
    std::string name, method, path, body;
    int ok;               // the retry's status
    bool keeps = false;   // the change holds in memory after the failure
    // Checks the effect of the change and runs after the retry. In rows with keeps set it also
    // runs right after the failed save, so it must hold both times.
    std::function<void(MoneyRig&)> once;
  } rows[] = {
      {"issue key", "POST", "/v1/apikeys", R"({"tenant":"acme","class":"public","rpm":1})", 200, false,
       [](MoneyRig& r) { EXPECT_EQ(r.c->books.apiKeys.size(), 6u); }},
      {"operator disable", "POST", "/v1/apikeys/own2/disable", "", 204, true,
       [](MoneyRig& r) { EXPECT_TRUE(r.c->books.apiKeys.at("own2").Disabled); }},
      {"issue invite", "POST", "/v1/invites", R"({"uses":1,"ttl":1000})", 200, false,
       [](MoneyRig& r) { EXPECT_EQ(r.c->books.invites.size(), 2u); }},
      {"revoke invite", "DELETE", "/v1/invites/{invite}", "", 200, false,
       [](MoneyRig& r) { EXPECT_TRUE(r.c->books.invites.begin()->second.Revoked); }},
      {"signup", "POST", "/v1/signup", R"({"invite_code":"{code}","account":"newbie"})", 200, false,
       [](MoneyRig& r) {
         // The invite allows a single use, so the retry succeeds only if the failed signup gave
         // that use back. The gift of 4 is the invite's credits.
         EXPECT_EQ(r.c->books.invites.begin()->second.Used, 1);
         EXPECT_DOUBLE_EQ(r.c->books.accounts.at("newbie").Gift, 4);
         EXPECT_TRUE(r.c->books.recovery.contains("newbie"));
       }},
      {"tenant note", "POST", "/v1/tenants/acme/apikeys/own1/note", R"({"note":"desk"})", 204, false,
       [](MoneyRig& r) { EXPECT_EQ(r.c->books.apiKeys.at("own1").Note, "desk"); }},
      {"sign out others", "POST", "/v1/tenants/acme/apikeys/revoke-others", R"({"keep":"own1"})", 200, false,
       [](MoneyRig& r) { EXPECT_TRUE(r.c->books.apiKeys.at("own2").Disabled); }},
      {"tenant add", "POST", "/v1/tenants/acme/apikeys", "", 200, false,
       [](MoneyRig& r) { EXPECT_EQ(r.c->books.apiKeys.size(), 6u); }},
      {"tenant disable", "POST", "/v1/tenants/acme/apikeys/own2/disable", "", 204, true,
       [](MoneyRig& r) { EXPECT_TRUE(r.c->books.apiKeys.at("own2").Disabled); }},
      {"grant create", "POST", "/v1/tenants/acme/grants", R"({"app":"bot","budget":1})", 200, false,
       [](MoneyRig& r) { EXPECT_EQ(r.c->books.apiKeys.size(), 6u); }},
      {"grant revoke", "POST", "/v1/tenants/acme/grants/del/revoke", "", 204, true,
       [](MoneyRig& r) { EXPECT_TRUE(r.c->books.apiKeys.at("del").Disabled); }},
      {"recover", "POST", "/v1/recover", R"({"account":"acme","code":"{rc}"})", 200, false,
       [](MoneyRig& r) {
         // Recovery turns the old keys off and adds one. The five seeded keys become six; a key
         // left over from the failed try would make seven.
         EXPECT_TRUE(r.c->books.apiKeys.at("own1").Disabled);
         EXPECT_EQ(r.c->books.apiKeys.size(), 6u);
       }},
      {"recovery code", "POST", "/v1/tenants/acme/recovery", "", 200, false,
       [](MoneyRig& r) { EXPECT_TRUE(r.c->books.recovery.contains("acme")); }},
      {"claim", "POST", "/v1/claim", R"({"from":"try-t","account":"keeper"})", 200, false,
       [](MoneyRig& r) {
         // The trial account's 2 gift credits reach keeper once. If the failed claim had left its
         // mark, the retry would find try-t already claimed.
         EXPECT_EQ(r.c->books.accounts.at("try-t").ClaimedBy, "keeper");
         EXPECT_DOUBLE_EQ(r.c->books.accounts.at("keeper").Gift, 2);
       }},
      {"merge", "POST", "/v1/accounts/merge", R"({"from":"acme","to":"bob"})", 200, false,
       [](MoneyRig& r) {
         // Bob starts with nothing earned, so 6 is acme's balance moved once. The retry is
         // possible only because the failed merge left acme unmerged.
         EXPECT_EQ(r.c->books.accounts.at("acme").MergedInto, "bob");
         EXPECT_EQ(r.c->books.owners.at("n1"), "bob");
         EXPECT_DOUBLE_EQ(r.c->books.accounts.at("bob").Earned, 6);
       }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    MoneyRig r;
    MergeOn(r);
    r.Acct("acme").Earned = 6;
    r.Acct("bob");
    r.Acct("try-t").Gift = 2;
    r.c->books.owners["n1"] = "acme";
    Seed(r, "own1", "acme");
    Seed(r, "own2", "acme");
    Seed(r, "del", "acme", false, true);
    Seed(r, "trial", "try-t");
    Seed(r, "bobs", "bob");
    std::string rc, code;
    {
      Lock held(r.c->mu);
      rc = *r.c->newRecoveryLocked(held, "acme");
    }
    // Made through the route while saves still work, because the signup row needs the plain code
    // from the answer. It is the only invite at this point, so issuing another makes two.
    code = json::parse(r.Call("POST", "/v1/invites", R"({"credits":4,"uses":1,"ttl":1000000000})").body)["code"].get<std::string>();
    std::string path = row.path, body = row.body;
    // Replaces the first occurrence and does nothing if there is none, so the same three calls
    // suit every row.
    auto fill = [](std::string& s, const std::string& name, const std::string& value) {
      if (auto at = s.find(name); at != std::string::npos) s.replace(at, name.size(), value);
    };
    // The revoke route is given the first 12 characters of the invite's map key instead of the
    // plain code.
    fill(path, "{invite}", r.c->books.invites.begin()->first.substr(0, 12));
    fill(body, "{code}", code);
    fill(body, "{rc}", rc);

    const std::string accounts = *base::json::Encode(r.c->books.accounts);
    const auto keys = r.c->books.apiKeys;
    const auto invites = r.c->books.invites;
    const auto recovery = r.c->books.recovery;
    const auto owners = r.c->books.owners;
    // Setup may already have journalled something, so the limit further down is set against this
    // count and not against zero.
    const size_t journal = r.Journal().size();

    // Only the one request runs with saves broken. The setup before it and the retry after it save
    // normally.
    r.BreakSaves();
    auto w = r.Call(row.method, path, body);
    r.MendSaves();
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body, row.name == "issue key" ? "could not persist key\n" : "could not persist\n");
    // A disable holds although it was not saved, so the comparison with the earlier copies would
    // fail for these rows; their effect is checked instead.
    if (row.keeps) {
      row.once(r);
    } else {
      EXPECT_EQ(*base::json::Encode(r.c->books.accounts), accounts);
      EXPECT_EQ(r.c->books.apiKeys, keys);
      EXPECT_EQ(r.c->books.invites, invites);
      EXPECT_EQ(r.c->books.recovery, recovery);
      EXPECT_EQ(r.c->books.owners, owners);
    }
    // Lines of the failed change must not stay queued, or the next successful save would journal a
    // change that was taken back.
    EXPECT_TRUE(r.c->journalQueue.empty());

    // Path and body are the same as before, so the retry also shows that codes and invites used in
    // the failed try still work. A key that is already disabled must again answer 204.
    auto again = r.Call(row.method, path, body);
    EXPECT_EQ(again.status(), row.ok) << again.body;
    row.once(r);
    // A merge writes two lines, one for each account, and no row may add more. If the failed merge
    // had left its own two behind, there would be four.
    EXPECT_LE(r.Journal().size(), journal + 2);
    // The retry's change is on disk: a controller loaded from the file agrees.
    auto back = NewController({});
    ASSERT_TRUE(back->LoadState(r.c->StatePath));
    // For rows with keeps set this is the real test of the retry: the key was already disabled in
    // memory, and only the file can show that the disable was saved.
    EXPECT_EQ(back->books.apiKeys, r.c->books.apiKeys);
    EXPECT_EQ(back->books.invites, r.c->books.invites);
    EXPECT_EQ(back->books.recovery, r.c->books.recovery);
    EXPECT_EQ(back->books.owners, r.c->books.owners);
  }
}

}  // namespace
}  // namespace controller
