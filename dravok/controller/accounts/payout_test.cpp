// Payouts: the request's checks in order, the daily cap, cancellation, KYC, the
// tenant's view, the decisions' state machine with its payout-log lines, and the
// operator's list as JSON and CSV.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

using testing::MoneyRig;
using testing::T0;
using namespace std::chrono_literals;

// An account "acme" fit to be paid out: verified, 50 earned, channel "bank" open.
struct PayRig : MoneyRig {
  PayRig() {
    // Plain names with nothing registered in the books, so channel() serves both through
    // manualChannel.
    c->Payout.Channels = {"bank", "wire"};
    Account& a = Acct("acme");
    a.Earned = 50;
    a.KYC = "verified";
  }
  // std::to_string writes six decimals, so a finer amount would be lost here; the test for one
  // sends its body as raw text. The destination is quoted as JSON and may hold quotes, but the
  // channel is pasted in unescaped.
  net::ResponseRecorder Request(double credits, const std::string& channel = "bank",
                                const std::string& dest = "DE00 1234") {
    std::string body;
    base::json::AppendQuoted(body, dest);
    return Call("POST", "/v1/tenants/acme/payouts",
                "{\"credits\":" + std::to_string(credits) + ",\"channel\":\"" + channel + "\",\"destination\":" + body +
                    "}");
  }
  // Files a request that must succeed. The check is an EXPECT because gtest's ASSERT macros return
  // without a value and cannot be used in a function returning a string; on failure the caller
  // gets an empty id if the body does not decode.
  std::string RequestID(double credits) {
    auto w = Request(credits);
    EXPECT_EQ(w.status(), 200) << w.body;
    auto p = base::json::Decode<Payout>(w.body);
    return p ? p->ID : "";
  }
  // Takes the verb as the last part of the path: approve, reject or paid.
  net::ResponseRecorder Decide(const std::string& id, const std::string& verb, const std::string& body = "") {
    return Call("POST", "/v1/payouts/" + id + "/" + verb, body);
  }
};

// Each row spoils one condition on an otherwise payable account and expects the exact status and
// text. The row that waives KYC but leaves a debt shows that the waiver skips only the first of
// the standing checks.
TEST(PayoutRequest, ChecksInOrder) {
  struct Row {
    std::string name;
    // Left null when the fixture's account already fits the case.
    std::function<void(PayRig&)> setup;
    std::string body;
    int status;
    std::string text;
  } rows[] = {
      {"zero credits", nullptr, R"({"credits":0,"channel":"bank","destination":"x"})", 400,
       "need credits > 0, a channel and a destination"},
      {"past 1e12", nullptr, R"({"credits":1e13,"channel":"bank","destination":"x"})", 400,
       "need credits > 0, a channel and a destination"},
      {"no such account", [](PayRig& r) { r.c->books.accounts.erase("acme"); },
       R"({"credits":5,"channel":"bank","destination":"x"})", 404, "no such account"},
      {"unknown channel", nullptr, R"({"credits":5,"channel":"cash","destination":"x"})", 400,
       "no such channel; open: bank, wire"},
      {"no channel open", [](PayRig& r) { r.c->Payout.Channels.clear(); },
       R"({"credits":5,"channel":"bank","destination":"x"})", 400, "no such channel; open: "},
      {"blank destination", nullptr, R"({"credits":5,"channel":"bank","destination":"   "})", 400,
       "destination: 1 to 200 characters, one line"},
      {"destination of 201 bytes", nullptr,
       R"({"credits":5,"channel":"bank","destination":")" + std::string(201, 'd') + "\"}", 400,
       "destination: 1 to 200 characters, one line"},
      {"destination with a line break", nullptr, R"({"credits":5,"channel":"bank","destination":"a\nb"})", 400,
       "destination: 1 to 200 characters, one line"},
      {"not verified", [](PayRig& r) { r.c->books.accounts.at("acme").KYC = ""; },
       R"({"credits":5,"channel":"bank","destination":"x"})", 403,
       "not payable: the account is not verified (status: none)"},
      {"owing", [](PayRig& r) { r.c->books.accounts.at("acme").Owed = 0.5; },
       R"({"credits":5,"channel":"bank","destination":"x"})", 403, "not payable: the account owes 0.5000 credits"},
      {"no KYC needed, still owing",
       [](PayRig& r) {
         // With KYC waived and the status empty, the refusal can only come from the debt.
         r.c->Payout.NoKYC = true;
         r.c->books.accounts.at("acme").KYC = "";
         r.c->books.accounts.at("acme").Owed = 0.5;
       },
       R"({"credits":5,"channel":"bank","destination":"x"})", 403, "not payable: the account owes 0.5000 credits"},
      {"quarantined node",
       [](PayRig& r) {
         // Both entries are needed: owners ties the node to the tenant, and quarantined puts that
         // node under suspicion.
         r.c->books.owners["n1"] = "acme";
         r.c->books.quarantined["n1"] = quarantine{.Reason = "r", .Confirmed = true};
       },
       R"({"credits":5,"channel":"bank","destination":"x"})", 403,
       "not payable: a node of this account is under suspicion"},
      {"open request", [](PayRig& r) { ASSERT_EQ(r.Request(2).status(), 200); },
       R"({"credits":5,"channel":"bank","destination":"x"})", 409, "an earlier request is still open"},
      {"rounded to nothing", nullptr, R"({"credits":0.0000004,"channel":"bank","destination":"x"})", 400,
       "the minimum is 1.0000 credits"},
      {"below a set minimum", [](PayRig& r) { r.c->Payout.Min = 10; },
       R"({"credits":9.99,"channel":"bank","destination":"x"})", 400, "the minimum is 10.0000 credits"},
      {"a millionth past payable", nullptr, R"({"credits":50.000001,"channel":"bank","destination":"x"})", 402,
       "only 50.0000 credits are payable (earned, past what you used)"},
      {"exactly payable", nullptr, R"({"credits":50,"channel":"bank","destination":" x "})", 200, ""},
      {"exactly the minimum", [](PayRig& r) { r.c->Payout.Min = 10; },
       R"({"credits":10,"channel":"wire","destination":"x"})", 200, ""},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    PayRig r;
    if (row.setup) row.setup(r);
    // Counted after the setup, since the row with an open request has already stored one payout by
    // then.
    const size_t before = r.c->books.payouts.size();
    auto w = r.Call("POST", "/v1/tenants/acme/payouts", row.body);
    EXPECT_EQ(w.status(), row.status) << w.body;
    if (row.status != 200) {
      // The error reply is the text plus a line break.
      EXPECT_EQ(w.body, row.text + "\n");
      EXPECT_EQ(r.c->books.payouts.size(), before);
      continue;
    }
    auto p = base::json::Decode<Payout>(w.body);
    ASSERT_TRUE(p);
    // One of the successful rows sends " x ", so this also proves that the trimmed destination is
    // what gets stored.
    EXPECT_EQ(p->Destination, "x");
    EXPECT_EQ(p->Status, "requested");
    // No cooldown is configured, so the default of 24 hours applies.
    EXPECT_EQ(p->Eligible, T0() + 24h);
    // Three characters of prefix and 12 hex digits.
    EXPECT_EQ(p->ID.size(), 15u);
    EXPECT_TRUE(p->ID.starts_with("po-"));
    EXPECT_EQ(w.body.find("net_usd"), std::string::npos) << "no price list";
    const Account& a = r.c->books.accounts.at("acme");
    // Holding only moves credits between the two fields. The row for 50 ends at 0 + 50 and the row
    // for 10 at 40 + 10.
    EXPECT_DOUBLE_EQ(a.Earned + a.PayoutHold, 50);
    auto journal = r.Journal("acme");
    // Neither successful row files anything in its setup, so the request's own hold entry is the
    // only one.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].Kind, "payout-hold");
    EXPECT_EQ(journal[0].Note, "payout " + p->ID + " requested via " + p->Channel);
  }
}

// Files 80 at the start against a cap of 100. At 23 hours 80 + 30 = 110 is over the cap; at 25
// hours the 80 has left the window and the same 30 passes.
TEST(PayoutRequest, DailyCapIsARolling24Hours) {
  PayRig r;
  r.c->Payout.DailyCap = 100;
  // Shorter than the cap's window, so that the first payout can be finished while it still counts.
  r.c->Payout.Cooldown = 1h;
  // After the 80 there are still 120 payable, so the second request is stopped by the cap and not
  // by the balance.
  r.c->books.accounts.at("acme").Earned = 200;
  const std::string id = r.RequestID(80);
  r.clock.Advance(1h);
  ASSERT_EQ(r.Decide(id, "approve").status(), 200);
  // The first payout has to be closed: while it is open, a new request gets a 409 before the cap
  // is looked at. A paid one still counts towards the cap.
  ASSERT_EQ(r.Decide(id, "paid", R"({"ref":"tx"})").status(), 200);
  // Set takes a time counted from T0, so the hour already advanced is not added on top.
  r.clock.Set(T0() + 23h);
  auto w = r.Request(30);
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body, "the daily cap is 100.0000 credits (80.0000 used)\n");
  r.clock.Set(T0() + 25h);
  EXPECT_EQ(r.Request(30).status(), 200);
}

// Follows one request of 10 through fee and price: half is 5 credits of fee, and the other 5 at
// 0.01 make 0.05 USD. Then it compares the view's JSON with a blocked account's.
TEST(PayoutRequest, FeesPricesAndTheView) {
  PayRig r;
  r.c->Payout.Fee = 0.7;  // applied as 0.5
  // Chosen so that the view has to format minutes and seconds together, as 1m30s.
  r.c->Payout.Cooldown = 90s;
  r.c->Prices = std::make_shared<Prices>(Prices{.CreditUSD = 0.01});
  auto p = base::json::Decode<Payout>(r.Request(10).body);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(p->Fee, 5);
  EXPECT_DOUBLE_EQ(p->NetUSD, 0.05);
  auto view = r.Call("GET", "/v1/tenants/acme/payouts");
  ASSERT_EQ(view.status(), 200);
  // Only the start is compared, up to the payout's id. The text has no "blocked" and no
  // "daily_cap", as both are left out when empty or zero.
  EXPECT_TRUE(view.body.starts_with("{\"payable\":40,\"held\":10,\"kyc\":\"verified\",\"min\":1,\"cooldown\":\"1m30s\","
                                    "\"fee\":0.7,\"channels\":[\"bank\",\"wire\"],\"payouts\":[{\"id\":\"" +
                                    p->ID + "\""))
      << view.body;

  // The opposite case: no channels, no KYC and no payouts. This one is compared whole, and shows
  // channels as null beside payouts as [].
  PayRig bare;
  bare.c->Payout.Channels.clear();
  bare.c->books.accounts.at("acme").KYC = "";
  EXPECT_EQ(bare.Call("GET", "/v1/tenants/acme/payouts").body,
            "{\"payable\":50,\"held\":0,\"kyc\":\"\",\"blocked\":\"the account is not verified (status: none)\","
            "\"min\":1,\"cooldown\":\"24h0m0s\",\"fee\":0,\"channels\":null,\"payouts\":[]}\n");
  EXPECT_EQ(bare.Call("GET", "/v1/tenants/ghost/payouts").status(), 404);
}

// Covers who may cancel, where the credits go, and the point after which it is too late.
TEST(PayoutCancel, Cases) {
  PayRig r;
  const std::string id = r.RequestID(10);
  // The id is real but belongs to acme, so asking as another tenant gives a 404.
  EXPECT_EQ(r.Call("POST", "/v1/tenants/other/payouts/" + id + "/cancel").status(), 404);
  EXPECT_EQ(r.Call("POST", "/v1/tenants/acme/payouts/po-000000000000/cancel").body, "no such payout\n");
  // Set after the request, because a debt already there would have blocked it.
  r.c->books.accounts.at("acme").Owed = 4;
  auto w = r.Call("POST", "/v1/tenants/acme/payouts/" + id + "/cancel");
  ASSERT_EQ(w.status(), 200);
  auto p = base::json::Decode<Payout>(w.body);
  EXPECT_EQ(p->Status, "cancelled");
  EXPECT_EQ(p->By, "acme");
  EXPECT_EQ(p->Note, "cancelled by the account");
  const Account& a = r.c->books.accounts.at("acme");
  EXPECT_DOUBLE_EQ(a.Owed, 0);
  // 40 were left after the hold of 10. Of the 10 coming back, 4 clear the debt and 6 are added,
  // which makes 46.
  EXPECT_DOUBLE_EQ(a.Earned, 46);
  EXPECT_DOUBLE_EQ(a.PayoutHold, 0);
  EXPECT_EQ(r.Journal("acme").back().Note, "payout " + id + " cancelled: cancelled by the account");

  // Goes through because the cancelled payout is no longer open and its return has brought the
  // debt to 0.
  const std::string second = r.RequestID(5);
  // The default cooldown has to pass before the approval that closes the way to cancelling.
  r.clock.Advance(24h);
  ASSERT_EQ(r.Decide(second, "approve").status(), 200);
  auto late = r.Call("POST", "/v1/tenants/acme/payouts/" + second + "/cancel");
  EXPECT_EQ(late.status(), 409);
  EXPECT_EQ(late.body, "only a request not yet approved can be cancelled\n");
}

// Checks the stored status as well as the reply, and that refusals leave no trace of a new
// account.
TEST(PayoutKYC, Statuses) {
  PayRig r;
  auto w = r.Call("POST", "/v1/accounts/acme/kyc", R"({"status":"none"})");
  EXPECT_EQ(w.body, "{\"tenant\":\"acme\",\"kyc\":\"\"}\n");
  EXPECT_EQ(r.c->books.accounts.at("acme").KYC, "");
  // The journal joins status and note with a blank, which remains at the end when the note is
  // empty.
  EXPECT_EQ(r.Journal("acme").back().Note, "none ");
  // Statuses are compared letter by letter, so a capital is enough for a 400.
  auto caps = r.Call("POST", "/v1/accounts/acme/kyc", R"({"status":"Verified"})");
  EXPECT_EQ(caps.status(), 400);
  EXPECT_EQ(caps.body, "status: none, pending, verified or rejected\n");
  EXPECT_EQ(r.Call("POST", "/v1/accounts/ghost/kyc", R"({"status":"pending"})").status(), 404);
  // Guards the lookup by find: indexing the map with [] would have created the account.
  EXPECT_FALSE(r.c->books.accounts.contains("ghost"));
  EXPECT_EQ(r.Call("POST", "/v1/accounts/acme/kyc", R"({"status":"verified","note":"id seen"})").status(), 200);
  EXPECT_EQ(r.Journal("acme").back().Note, "verified id seen");
}

// Runs lists of steps against one payout of 10 credits per row. Besides the operator's real verbs,
// the steps "wait", "owe" and "close" change the clock, the debt or the channels without a call;
// their status and text are not looked at.
TEST(PayoutDecisions, StateMachine) {
  struct Step {
    std::string verb, body;
    int status;
    std::string text;  // refusal text, or the status after the step
  };
  struct Row {
    std::string name;
    std::function<void(PayRig&)> setup;
    std::vector<Step> steps;
  } rows[] = {
      {"approve too early, then in time, then paid",
       nullptr,
       {{"approve", "", 409, "cooling down until 2026-01-03T03:04:05Z"},
        {"wait", "", 0, ""},
        {"paid", R"({"ref":"x"})", 409, "approve it first (status: requested)"},
        {"approve", R"({"note":"ok"})", 200, "approved"},
        {"approve", "", 409, "already approved"},
        {"paid", R"({"ref":"   "})", 400, "need the payment's reference"},
        {"paid", "", 400, "need the payment's reference"},
        {"paid", R"({"ref":" tx-1 "})", 200, "paid"},
        {"reject", "", 409, "already paid"}}},
      {"reject an approved one", nullptr,
       {{"wait", "", 0, ""}, {"approve", "", 200, "approved"}, {"reject", R"({"note":"fraud"})", 200, "rejected"},
        {"approve", "", 409, "already rejected"}}},
      {"account no longer payable", nullptr,
       {{"wait", "", 0, ""}, {"owe", "", 0, ""}, {"approve", "", 409, "not payable now: the account owes 1.0000 credits"}}},
      {"channel closed", nullptr,
       {{"wait", "", 0, ""}, {"close", "", 0, ""}, {"approve", "", 409, "the channel is closed"},
        {"reject", "", 200, "rejected"}}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    PayRig r;
    const std::string id = r.RequestID(10);
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.verb + " " + step.body);
      if (step.verb == "wait") {
        // Lands exactly on Eligible, so the approvals that follow also show that this very moment
        // is no longer too early.
        r.clock.Advance(24h);
        continue;
      }
      if (step.verb == "owe") {
        // The debt arises after the request, so only an approval that checks the account again can
        // notice it.
        r.c->books.accounts.at("acme").Owed = 1;
        continue;
      }
      if (step.verb == "close") {
        // Drops "bank", the channel of this payout. Approving then fails, but rejecting still
        // works, so the held credits are not stuck.
        r.c->Payout.Channels = {"wire"};
        continue;
      }
      // A copy, not a reference: a reference would follow the stored payout, and the comparison
      // below could not fail.
      const Payout before = r.c->books.payouts.at(id);
      auto w = r.Decide(id, step.verb, step.body);
      EXPECT_EQ(w.status(), step.status) << w.body;
      if (step.status != 200) {
        EXPECT_EQ(w.body, step.text + "\n");
        EXPECT_EQ(r.c->books.payouts.at(id), before) << "a refusal changes nothing";
        continue;
      }
      // Reads the books and not the reply, so the step is known to have changed the stored payout.
      EXPECT_EQ(r.c->books.payouts.at(id).Status, step.text);
    }
  }
}

// Follows one payout through approval and payment an hour apart, then looks at its fields, the
// account, the journal and the payout log.
TEST(PayoutDecisions, PaidKeepsTheApprovalAndMovesTheHold) {
  PayRig r;
  const std::string id = r.RequestID(10);
  r.clock.Advance(24h);
  ASSERT_EQ(r.Decide(id, "approve", R"({"note":"looks fine"})").status(), 200);
  // Moves the clock so that Decided and Paid get different times and a mix-up would show.
  r.clock.Advance(1h);
  auto w = r.Decide(id, "paid", R"({"ref":" tx-77 "})");
  ASSERT_EQ(w.status(), 200);
  const Payout& p = r.c->books.payouts.at(id);
  // Paying keeps the note and the time of the approval; it adds its own time and the trimmed
  // reference.
  EXPECT_EQ(p.Note, "looks fine");
  EXPECT_EQ(p.Decided, T0() + 24h);
  EXPECT_EQ(p.Paid, T0() + 25h);
  EXPECT_EQ(p.Ref, "tx-77");
  const Account& a = r.c->books.accounts.at("acme");
  EXPECT_DOUBLE_EQ(a.PayoutHold, 0);
  EXPECT_DOUBLE_EQ(a.PaidOut, 10);
  // Unchanged by the payment: the 10 left Earned when the request was filed, and now move from the
  // hold to PaidOut.
  EXPECT_DOUBLE_EQ(a.Earned, 40);
  EXPECT_EQ(r.Journal("acme").back().Note, "payout " + id + " paid: 10.0000 credits via bank, ref tx-77");

  // Three lines in the payout log: requested, approved, paid; each the payout after its change.
  auto lines = r.PayoutLog();
  ASSERT_EQ(lines.size(), 3u);
  const char* statuses[] = {"requested", "approved", "paid"};
  for (size_t i = 0; i < 3; ++i) {
    // Each line starts with the time of logging, followed by the payout's own fields, so it still
    // decodes as a Payout.
    EXPECT_TRUE(lines[i].starts_with("{\"at\":\"")) << lines[i];
    EXPECT_NE(lines[i].find(",\"id\":\"" + id + "\""), std::string::npos) << lines[i];
    auto back = base::json::Decode<Payout>(lines[i]);
    ASSERT_TRUE(back) << lines[i];
    EXPECT_EQ(back->Status, statuses[i]);
  }
  struct stat st {};
  ASSERT_EQ(::stat(r.c->payoutLogPath().c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner alone, as
  // the log holds payment destinations.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a state path no file is written.
  PayRig none;
  // Cleared before the request, so that no log line is queued or written for it.
  none.c->StatePath.clear();
  none.RequestID(5);
  EXPECT_TRUE(none.c->payoutQueue.empty());
  EXPECT_FALSE(std::filesystem::exists(none.dir.path() / "st" / "state.json.payouts.jsonl"));
}

// A channel that completes payments itself.
class PayingChannel : public PayoutChannel {
 public:
  // Refuses above 20 credits, so one channel can serve both outcomes. The true in the result
  // reports the payment as done, and the reference is made from the payout's id.
  base::Result<Done> Execute(const Payout& p) override {
    if (p.Credits > 20) return base::Err("over the limit");
    return Done{"auto-" + p.ID, true};
  }
  std::string Name() const override { return "auto"; }
  // Accepts whatever destination it is given, so these requests depend on the amount alone.
  base::Status Validate(std::string_view) const override { return base::Ok(); }
};

TEST(PayoutDecisions, ACompletingChannelPaysAtOnce) {
  PayRig r;
  // "auto" is not in Payout.Channels; being registered in the books is enough for a request to
  // find it.
  r.c->books.payoutChannels["auto"] = std::make_shared<PayingChannel>();
  auto big = base::json::Decode<Payout>(r.Request(30, "auto").body);
  ASSERT_TRUE(big);
  r.clock.Advance(24h);
  auto refused = r.Decide(big->ID, "approve");
  EXPECT_EQ(refused.status(), 502);
  EXPECT_EQ(refused.body, "the channel refused: over the limit\n");
  // A refusal by the channel leaves the payout waiting, so the operator can still decide on it.
  EXPECT_EQ(r.c->books.payouts.at(big->ID).Status, "requested");
  // Needed for the next request: it closes the open payout and gives back the 30 credits.
  ASSERT_EQ(r.Decide(big->ID, "reject").status(), 200);

  auto small = base::json::Decode<Payout>(r.Request(10, "auto").body);
  r.clock.Advance(24h);
  auto w = r.Decide(small->ID, "approve");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(r.c->books.payouts.at(small->ID).Status, "paid");
  EXPECT_EQ(r.c->books.payouts.at(small->ID).Ref, "auto-" + small->ID);
  auto lines = r.PayoutLog();
  EXPECT_EQ(base::json::Decode<Payout>(lines.back())->Status, "paid") << "only the final state is logged";
  // The line before it is the request itself, so approval and payment together wrote one line, not
  // two.
  EXPECT_EQ(base::json::Decode<Payout>(lines[lines.size() - 2])->Status, "requested");
}

// Compares both forms of the operator's list, including what each gives when there is nothing to
// list: JSON writes null, CSV its header line alone.
TEST(PayoutList, JSONAndCSV) {
  PayRig r;
  EXPECT_EQ(r.Call("GET", "/v1/payouts").body, "null\n");
  auto empty_csv = r.Call("GET", "/v1/payouts?format=csv");
  EXPECT_EQ(empty_csv.headers().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(empty_csv.body,
            "id,tenant,credits,fee_credits,net_usd,channel,destination,status,requested,decided,paid,by,ref,note\n");

  r.c->Payout.Fee = 0.015;
  // Starts with = and holds quotes, so the CSV has to do two things: put an apostrophe in front
  // and double the quotes. The fee is 10.5 * 0.015 = 0.1575.
  auto first = base::json::Decode<Payout>(r.Request(10.5, "bank", "=HYPERLINK(\"x\")").body);
  ASSERT_TRUE(first);
  // Puts a day between the requested and decided columns of the first row, and dates the second
  // request after it.
  r.clock.Advance(24h);
  ASSERT_EQ(r.Decide(first->ID, "reject", R"({"note":"-no, thanks"})").status(), 200);
  // The amount is exactly 1, the default minimum, and must come out as a plain 1. The blank before
  // "plain" is trimmed when the request is filed.
  auto second = base::json::Decode<Payout>(r.Request(0.000001e6, "wire", " plain").body);
  ASSERT_TRUE(second);

  auto csv = r.Call("GET", "/v1/payouts?format=csv").body;
  // The older payout comes first here, while the tenant's view lists the newest first.
  EXPECT_EQ(csv,
            "id,tenant,credits,fee_credits,net_usd,channel,destination,status,requested,decided,paid,by,ref,note\n" +
                first->ID +
                ",acme,10.5,0.1575,0,bank,\"'=HYPERLINK(\"\"x\"\")\",rejected,2026-01-02T03:04:05Z,"
                "2026-01-03T03:04:05Z,,,,\"'-no, thanks\"\n" +
                second->ID + ",acme,1,0.015,0,wire,plain,requested,2026-01-03T03:04:05Z,,,,,\n");
  // The JSON keeps the destination as it is.
  auto json = r.Call("GET", "/v1/payouts?status=rejected").body;
  EXPECT_NE(json.find("\"destination\":\"=HYPERLINK(\\\"x\\\")\""), std::string::npos) << json;
  // The status filter is exact, capitals included, and a filter that matches nothing gives null,
  // not an error.
  EXPECT_EQ(r.Call("GET", "/v1/payouts?status=Paid").body, "null\n");
  // Only the lower-case "csv" selects CSV; this spelling gets the JSON array.
  EXPECT_EQ(r.Call("GET", "/v1/payouts?format=CSV").body.front(), '[');
  EXPECT_EQ(r.Call("GET", "/v1/payouts?tenant=other").body, "null\n");
}

// Spreadsheets may run a cell as a formula when it starts with one of these characters, so an
// apostrophe goes in front. Only the first character matters: " =x" starts with a blank and stays
// as it is, as does the empty text.
TEST(PayoutList, CsvSafe) {
  struct Row {
    std::string in, out;
  } rows[] = {{"=1+1", "'=1+1"}, {"+31", "'+31"}, {"-5", "'-5"},   {"@sum", "'@sum"}, {"\tx", "'\tx"},
              {"\rx", "'\rx"},   {"", ""},         {"plain", "plain"}, {" =x", " =x"}};
  for (const auto& row : rows) EXPECT_EQ(csvSafe(row.in), row.out) << row.in;
}

}  // namespace
}  // namespace controller
