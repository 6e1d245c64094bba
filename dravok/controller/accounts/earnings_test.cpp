// Owners' earnings: booking per node and day, holds, the release pass with and
// without a ledger, day records, the node token and the contributions view.
#include <gtest/gtest.h>

#include "base/json.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/tokens.h"

namespace controller {
namespace {

using testing::MoneyRig;
using testing::T0;
using namespace std::chrono_literals;

constexpr auto kDay = 24h;

// Gives the test node an owner before anything is booked, because a node without one earns
// nothing. The bookings are charged to the tenant "user", since an owner's own charges earn
// nothing either.
struct EarnRig : MoneyRig {
  explicit EarnRig(bool persist = false) : MoneyRig(persist) { c->books.owners["node-1234567890abcdef"] = "owner"; }
  // Books one request that cost amount; the owner's share is 0.7 of it, so Earn(1.0) adds 0.7. The
  // token counts are fixed at 10 in and 20 out, which a receipt has to equal to match. The call
  // takes the lock itself, so a test must not hold it here.
  void Earn(double amount, const std::string& cls = "", const std::string& id = "") {
    Lock held(c->mu);
    c->earnLocked(held, clock.Now(), cls, amount,
                  Usage{.RequestID = id, .Tenant = "user", .InputTokens = 10, .OutputTokens = 20,
                        .NodeID = "node-1234567890abcdef"});
  }
  // Runs one release pass at the rig's current time. The result says whether the pass changed
  // anything, and freezing an earning counts as a change.
  bool Release() {
    Lock held(c->mu);
    return c->releaseEarningsLocked(held, clock.Now());
  }
  // Uses at(), so the account must exist already, through a booking or a call of Acct.
  Account& Owner() { return c->books.accounts.at("owner"); }
};

// Bookings of one node on one UTC day merge into one earning: 0.7 + 0.7 = 1.4 credits over 2
// requests. The first booking after midnight opens a second earning.
TEST(EarningsBooking, PerNodeAndDay) {
  EarnRig r;
  r.Earn(1.0);
  r.clock.Advance(1h);
  r.Earn(1.0);
  ASSERT_EQ(r.Owner().Pending.size(), 1u);
  // This reference is read only before the next new day's booking, which adds an element to
  // Pending and may invalidate it.
  const Earning& e = r.Owner().Pending[0];
  EXPECT_DOUBLE_EQ(e.Credits, 1.4);
  EXPECT_EQ(e.Requests, 2);
  EXPECT_EQ(e.Release, T0() + 1h + 7 * kDay) << "the later release stands";
  // The clock moves from 2026-01-02 to the next date, so the third booking no longer joins the
  // first earning.
  r.clock.Advance(kDay);
  r.Earn(1.0);
  ASSERT_EQ(r.Owner().Pending.size(), 2u);
  EXPECT_EQ(r.Owner().Pending[1].Day, "2026-01-03");
  // The day records are kept per node, apart from the owner's pending earnings, and split by the
  // same dates.
  ASSERT_EQ(r.c->books.nodeDays.at("node-1234567890abcdef").size(), 2u);
  EXPECT_DOUBLE_EQ(r.c->books.nodeDays.at("node-1234567890abcdef")[0].Credits, 1.4);

  // Nothing for a node without an owner, an owner charging itself, or a zero amount.
  {
    // The block ends before the next Earn, which takes the same lock.
    Lock held(r.c->mu);
    r.c->earnLocked(held, r.clock.Now(), "", 1, Usage{.Tenant = "user", .NodeID = "stray"});
    r.c->earnLocked(held, r.clock.Now(), "", 1, Usage{.Tenant = "owner", .NodeID = "node-1234567890abcdef"});
  }
  r.Earn(0);
  EXPECT_EQ(r.Owner().Pending.size(), 2u);
  // The zero amount neither opens an earning nor raises the request count of the one already open
  // for the day.
  EXPECT_EQ(r.Owner().Pending[1].Requests, 1);
}

// An ordinary request waits for EarnHold, or 7 days when that is zero. A confidential one waits
// for at least 14 days: 72h is raised to 14 days, while 30 days stands. An explicit class hold
// beats both, even when it is shorter, as 336h against 30 days shows.
TEST(EarningsBooking, Holds) {
  struct Row {
    std::string name, cls;
    Duration earn_hold, class_hold, want;
  } rows[] = {
      {"ordinary, default", "", Duration{0}, Duration{0}, 7 * kDay},
      {"ordinary, configured", "", 72h, Duration{0}, 72h},
      {"confidential, short earn hold", "confidential", 72h, Duration{0}, 14 * kDay},
      {"confidential, long earn hold", "confidential", 30 * kDay, Duration{0}, 30 * kDay},
      {"secret with a class hold", "secret", 30 * kDay, 336h, 336h},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EarnRig r;
    r.c->EarnHold = row.earn_hold;
    // An entry is made only for a positive hold, so the other rows exercise the built-in rule and
    // not an explicit zero.
    if (row.class_hold > Duration{0}) r.c->ClassHold[row.cls] = row.class_hold;
    r.Earn(1, row.cls);
    EXPECT_EQ(r.Owner().Pending.at(0).Release, T0() + row.want);
  }
}

// Each row starts from two bookings of 0.7 on one day, so 1.4 credits are pending. Its setup then
// changes the clock, the ledger or the quarantine, and exactly one pass follows.
TEST(EarningsRelease, Cases) {
  struct Row {
    std::string name;
    std::function<void(EarnRig&)> setup;
    bool changed;
    size_t pending;      // earnings left
    double earned;       // the owner's earned credits after the pass
    bool frozen = false;
    std::string note;  // the last journal note
  } rows[] = {
      {"not due", nullptr, false, 1, 0},
      {"due without a ledger", [](EarnRig& r) { r.clock.Advance(7 * kDay); }, true, 0, 1.4, false,
       "2026-01-02, 2 requests served by node node-1234567"},
      {"due, ledger never read",
       [](EarnRig& r) {
         // With a ledger configured, a due earning also needs a recent ledger read. Without one
         // the pass leaves it pending and reports no change.
         r.c->LedgerURL = "https://ledger";
         r.clock.Advance(7 * kDay);
       },
       false, 1, 0},
      {"due, ledger read 121 s ago",
       [](EarnRig& r) {
         r.c->LedgerURL = "https://ledger";
         r.clock.Advance(7 * kDay);
         // This row and the next one bracket the age limit of a ledger read: 121 s is too old and
         // the earning waits, 119 s is fresh enough and it is settled.
         r.c->ledgerSynced = r.clock.Now() - 121s;
       },
       false, 1, 0},
      {"due, ledger read 119 s ago, nothing verified",
       [](EarnRig& r) {
         r.c->LedgerURL = "https://ledger";
         r.clock.Advance(7 * kDay);
         // The ledger is fresh but matched none of the 2 requests, so the earning is removed with
         // a journal note and pays nothing.
         r.c->ledgerSynced = r.clock.Now() - 119s;
       },
       true, 0, 0, false, "2026-01-02, node node-1234567: 0 of 2 requests matched by signed receipts: nothing to pay"},
      {"suspected node freezes",
       [](EarnRig& r) {
         // The hold is over, yet an unconfirmed quarantine keeps the earning in place. The pass
         // still reports a change, because it sets Frozen.
         r.clock.Advance(7 * kDay);
         r.c->books.quarantined["node-1234567890abcdef"] = quarantine{.Reason = "r"};
       },
       true, 1, 0, true},
      {"confirmed cheat forfeits",
       [](EarnRig& r) {
         // The clock is not advanced: a confirmed quarantine forfeits the earning without waiting
         // for its hold to end.
         r.c->books.quarantined["node-1234567890abcdef"] = quarantine{.Reason = "r", .Confirmed = true};
       },
       true, 0, 0, false, "node node-1234567 failed spot checks (confirmed): 1.4000 credits of 2026-01-02 forfeited"},
      {"frozen, lifted, not due: thaws",
       [](EarnRig& r) { r.Owner().Pending[0].Frozen = true; }, true, 1, 0, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    EarnRig r;
    r.Earn(1, "", "q1");
    r.Earn(1, "", "q2");
    if (row.setup) row.setup(r);
    EXPECT_EQ(r.Release(), row.changed);
    EXPECT_EQ(r.Owner().Pending.size(), row.pending);
    EXPECT_DOUBLE_EQ(r.Owner().Earned, row.earned);
    // Rows that empty Pending have no first element to look at.
    if (row.pending > 0) {
      EXPECT_EQ(r.Owner().Pending[0].Frozen, row.frozen);
    }
    if (!row.note.empty()) {
      ASSERT_FALSE(r.Owner().Log.empty());
      EXPECT_EQ(r.Owner().Log.back().Note, row.note);
    }
    // This holds for the rows whose pass reported no change as well.
    EXPECT_TRUE(r.c->books.nodeEarn.contains("node-1234567890abcdef")) << "a record exists once a pass saw the node";
  }
}

// Of 1.0 credits over 10 requests, 0.7 over 7 are verified and 0.1 over 1 is disputed. The rest,
// 0.2 over 2, is recorded as unverified and not paid.
TEST(EarningsRelease, LedgerPaysOnlyTheVerifiedPart) {
  EarnRig r;
  r.c->LedgerURL = "https://ledger";
  r.Acct("owner").Owed = 0.2;
  r.Acct("owner").Pending.push_back(Earning{.Node = "node-1234567890abcdef",
                                            .Day = "2026-01-02",
                                            .Credits = 1.0,
                                            .Requests = 10,
                                            .Release = T0(),
                                            .Verified = 0.7,
                                            .VerifiedRequests = 7,
                                            .Disputed = 0.1,
                                            .DisputedRequests = 1});
  // Only "x" shares both node and day with the earning being released, so the pass drops it and
  // must leave "y", which waits for another day.
  r.c->earnReq["x"] = earnRec{.Node = "node-1234567890abcdef", .Day = "2026-01-02"};
  r.c->earnReq["y"] = earnRec{.Node = "node-1234567890abcdef", .Day = "2026-01-01"};
  r.c->ledgerSynced = r.clock.Now();
  EXPECT_TRUE(r.Release());
  const Account& a = r.Owner();
  EXPECT_DOUBLE_EQ(a.Earned, 0.5) << "0.7 paid, 0.2 of it repaying the debt";
  EXPECT_DOUBLE_EQ(a.Owed, 0);
  EXPECT_EQ(a.Log.back().Note, "2026-01-02, node node-1234567: 7 of 10 requests matched by signed receipts, 1 disputed");
  // The journal shows the full 0.7 paid, although 0.2 of it went to the debt and only 0.5 reached
  // Earned.
  EXPECT_DOUBLE_EQ(a.Log.back().Credits, 0.7);
  const NodeEarnings& n = r.c->books.nodeEarn.at("node-1234567890abcdef");
  EXPECT_DOUBLE_EQ(n.Credits, 0.7);
  EXPECT_EQ(n.Requests, 7);
  EXPECT_DOUBLE_EQ(n.Unverified, 0.2);
  EXPECT_EQ(n.UnverifiedRequests, 2);
  EXPECT_DOUBLE_EQ(n.Disputed, 0.1);
  EXPECT_FALSE(r.c->earnReq.contains("x"));
  EXPECT_TRUE(r.c->earnReq.contains("y"));
}

// A quarantine that is lifted only delays the payment: the first pass freezes the earning, further
// passes leave it alone, and it is paid after the lift.
TEST(EarningsRelease, SuspectedThenLiftedIsReleased) {
  EarnRig r;
  r.Earn(1);
  r.clock.Advance(8 * kDay);
  r.c->books.quarantined["node-1234567890abcdef"] = quarantine{.Reason = "r"};
  EXPECT_TRUE(r.Release());
  EXPECT_FALSE(r.Release()) << "frozen already";
  EXPECT_DOUBLE_EQ(r.Owner().PendingTotal(), 0.7) << "a frozen earning still counts as pending";
  {
    Lock held(r.c->mu);
    ASSERT_TRUE(r.c->liftQuarantineLocked(held, "node-1234567890abcdef"));
  }
  // The hold of 7 days ran out while the earning was frozen, so the first pass after the lift pays
  // it.
  EXPECT_TRUE(r.Release());
  EXPECT_DOUBLE_EQ(r.Owner().Earned, 0.7);
}

// A receipt can be read before its request is booked; it then waits in ahead under the request id.
// The booking uses it up and counts as verified at once, while a request without a receipt goes to
// earnReq to be matched later.
TEST(EarningsLedger, ReceiptSeenFirstSettlesAtOnce) {
  EarnRig r;
  r.c->LedgerURL = "https://ledger";
  // The node and the token counts equal those that Earn books, so this receipt matches.
  r.c->ahead["q1"] = ledgerSeen{.Node = "node-1234567890abcdef", .In = 10, .Out = 20};
  r.Earn(1, "", "q1");
  r.Earn(1, "", "q2");
  EXPECT_FALSE(r.c->ahead.contains("q1"));
  EXPECT_FALSE(r.c->earnReq.contains("q1"));
  EXPECT_EQ(r.c->earnReq.at("q2"), (earnRec{"node-1234567890abcdef", "2026-01-02", 0.7, 10, 20, T0()}));
  // Both bookings share one earning of 1.4 credits, of which only the part of "q1" is verified.
  EXPECT_DOUBLE_EQ(r.Owner().Pending[0].Verified, 0.7);
  EXPECT_EQ(r.Owner().Pending[0].VerifiedRequests, 1);
}

// The cutoff is 11 days before T0: the default hold of 7 days plus 4. Records of the cutoff day
// itself stay, and a node left without records loses its entry.
TEST(EarningsDays, PruneKeepsTheHoldPlusFourDays) {
  EarnRig r;
  r.c->books.nodeDays["a"] = {{"2025-12-21", 1, 1}, {"2025-12-22", 1, 1}, {"2026-01-02", 1, 1}};
  r.c->books.nodeDays["b"] = {{"2025-12-01", 1, 1}};
  r.c->books.nodeDays["q"] = {{"2025-12-01", 1, 1}};
  r.c->books.nodeDays["s"] = {{"2025-12-01", 1, 1}};
  // A quarantine that has not been fined keeps even old records; once it is marked Slashed, they
  // are pruned like those of other nodes.
  r.c->books.quarantined["q"] = quarantine{.Reason = "waits for confirmation"};
  r.c->books.quarantined["s"] = quarantine{.Reason = "fined", .Slashed = true};
  Lock held(r.c->mu);
  r.c->pruneNodeDaysLocked(held, T0());  // cutoff 2025-12-22
  EXPECT_EQ(r.c->books.nodeDays.at("a").size(), 2u);
  EXPECT_EQ(r.c->books.nodeDays.at("a")[0].Day, "2025-12-22");
  EXPECT_FALSE(r.c->books.nodeDays.contains("b"));
  EXPECT_TRUE(r.c->books.nodeDays.contains("q"));
  EXPECT_FALSE(r.c->books.nodeDays.contains("s"));
}

// Persistence is on because the last check looks for the token's hash in the saved state.
TEST(EarningsRoutes, NodeToken) {
  EarnRig r(true);
  auto none = r.Call("POST", "/v1/tenants/ghost/node-token");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body, "no such account\n");

  // A balance of 200 does not meet the minimum of 100: the credits have to be locked as a deposit.
  r.Acct("owner").Gift = 200;
  r.c->MinDeposit = 100;
  auto refused = r.Call("POST", "/v1/tenants/owner/node-token");
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body,
            "lock a deposit of at least 100 credits first (POST /v1/deposit); it is returned when you withdraw it, "
            "after the hold\n");
  r.Acct("owner").lock(100);
  // The full deposit is still there, but an unlock time marks it as being withdrawn, which is
  // refused too.
  r.Acct("owner").Deposit.Unlock = T0() + kDay;
  EXPECT_EQ(r.Call("POST", "/v1/tenants/owner/node-token").status(), 403) << "a withdrawal is pending";
  r.Acct("owner").Deposit.Unlock = base::Time();

  // A merged account has no deposit of its own here; the request is judged by the account it was
  // merged into, which also becomes the token's owner.
  r.Acct("merged").MergedInto = "owner";
  auto w = r.Call("POST", "/v1/tenants/merged/node-token");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto tok = base::json::Decode<TokenResponse>(w.body);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->Token.size(), 52u);
  EXPECT_EQ(tok->Expires, T0() + 1h);
  // The token is filed under its hash, so the lookup has to hash the one from the reply.
  const joinToken& stored = r.c->oneTime.tokens.at(tokenHash(tok->Token));
  EXPECT_EQ(stored.Owner, "owner");
  EXPECT_EQ(stored.Trust, "volunteer");
  EXPECT_EQ(stored.Issuer, "self-service");
  EXPECT_EQ(stored.Note, "contributed by owner");
  EXPECT_NE(r.StateText().find(tokenHash(tok->Token)), std::string::npos);
}

// An unknown account gets a zeroed view with an empty node list, not a 404. For a known one the
// view joins identity, placement, quarantine and pending earnings per node.
TEST(EarningsRoutes, Contributions) {
  EarnRig r;
  EXPECT_EQ(r.Call("GET", "/v1/tenants/nobody/contributions").body,
            "{\"account\":\"nobody\",\"node_share\":0.7,\"hold_days\":7,\"earned\":0,\"pending\":0,"
            "\"pending_verified\":0,\"deposit\":{},\"nodes\":[]}\n");

  // Appears twice in the reply: as hold_days 1.5, and in the release time, which is 36 hours after
  // T0.
  r.c->EarnHold = 36h;
  r.c->idents.nodes["node-1234567890abcdef"] = wire::Descriptor{.Node = "zeta"};
  r.c->idents.nodes["n2"] = wire::Descriptor{.Node = "alpha"};
  r.c->books.owners["n2"] = "owner";
  r.c->placement.seen["n2"] = T0();
  r.c->placement.assigned["n2"] = wire::Assignment{.Model = "m"};
  r.c->idents.trust["n2"] = "volunteer";
  r.c->books.quarantined["node-1234567890abcdef"] = quarantine{.Reason = "r"};
  // Books 2 × 0.7 = 1.4. No release pass runs in this test, yet the earning of the quarantined
  // node is shown as frozen.
  r.Earn(2);
  auto w = r.Call("GET", "/v1/tenants/owner/contributions");
  EXPECT_EQ(w.body,
            "{\"account\":\"owner\",\"node_share\":0.7,\"hold_days\":1.5,\"earned\":0,\"pending\":1.4,"
            "\"pending_verified\":0,\"deposit\":{},\"nodes\":[{\"id\":\"n2\",\"name\":\"alpha\",\"trust\":"
            "\"volunteer\",\"online\":true,\"serving\":\"m\",\"released\":{\"requests\":0,\"credits\":0}},"
            "{\"id\":\"node-1234567890abcdef\",\"name\":\"zeta\",\"trust\":\"\",\"online\":false,\"quarantined\":"
            "true,\"released\":{\"requests\":0,\"credits\":0}}],\"held\":[{\"node\":\"node-1234567890abcdef\","
            "\"day\":\"2026-01-02\",\"credits\":1.4,\"requests\":1,\"release\":\"2026-01-03T15:04:05.25Z\","
            "\"frozen\":true}]}\n");
}

}  // namespace
}  // namespace controller
