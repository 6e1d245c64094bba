// Spot-check audits through the controller's router on a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "testing/ctlkit/trust.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"

namespace controller {
namespace {

using testing::Rig;

// A rig with an owned reference node "ref" and registered nodes.
struct AuditRig : Rig {
  // The audited nodes get no trust entry, so they count as neither owned nor partner unless a test
  // sets one.
  explicit AuditRig(std::vector<std::string> audited = {"n1"}) {
    c->idents.nodes["ref"] = wire::Descriptor{.Node = "reference box"};
    c->idents.trust["ref"] = "owned";
    for (const auto& id : audited) c->idents.nodes[id] = wire::Descriptor{.Node = "box " + id};
  }
  // Posts one report through the router, so the handler's decoding and checks run as well. An
  // empty kind leaves the field out, and each report gets a request ID of its own. std::to_string
  // writes six decimals, so finer values would be rounded.
  net::ResponseRecorder Report(const std::string& node, const std::string& kind, double value,
                               const std::string& reference = "ref") {
    std::string body = "{\"node\":\"" + node + "\",\"reference\":\"" + reference +
                       "\",\"model\":\"m\",\"request_id\":\"r" + std::to_string(++sent) + "\"";
    // Likelihood values go into delta; everything else goes into similarity, including kinds the
    // handler refuses.
    if (kind == "likelihood") {
      body += ",\"kind\":\"likelihood\",\"delta\":" + std::to_string(value) + "}";
    } else {
      body += (kind.empty() ? "" : ",\"kind\":\"" + kind + "\"") + ",\"similarity\":" + std::to_string(value) + "}";
    }
    return Call("POST", "/v1/audits", body);
  }
  // Sends n equal reports, so the window's mean is simply the value. A failed ASSERT leaves this
  // helper but not the calling test, which would go on with fewer reports than planned.
  void Reports(const std::string& node, const std::string& kind, double value, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(Report(node, kind, value).status(), 204);
  }
  int sent = 0;
};

struct Batch {
  std::string kind;  // "" is a similarity report without kind
  double value;
  int count;
};

// Each row plays its batches against a fresh rig and compares the final state. The figures rest on
// windows of 20 and thresholds of 0.70 and -0.50, so a change to those settings breaks the rows.
// In the row with a second likelihood failure, 0.6 suspects similarity, -1 suspects likelihood and
// -2 completes the pair: the mean is (20 × -1 + 20 × -2) / 40 = -1.50, and the node stays suspect
// through similarity.
TEST(AuditWindows, ScriptedSequences) {
  struct Row {
    std::string name;
    std::string trust;
    std::vector<Batch> batches;
    bool suspect;
    std::string reason;  // empty: not quarantined
    size_t evidence;
    int clean;
    double rate;
    // Similarity results left open at the end: 19 when the window is one short, 0 once it was
    // judged, 20 when a quarantined node's window was trimmed.
    size_t similarity_window;
  } rows[] = {
      {"19th result not judged", "", {{"", 0.1, 19}}, false, "", 0, 0, 0.2, 19},
      {"window of 0.75 passes", "", {{"similarity", 0.75, 20}}, false, "", 0, 20, 0.2, 0},
      {"likelihood mean equal to the threshold passes", "", {{"likelihood", -0.5, 20}}, false, "", 0, 20, 0.2, 0},
      {"failing window suspects and resets", "", {{"", 0.75, 20}, {"", 0.65, 20}}, true, "", 0, 0, 0.2, 0},
      {"passing window clears the suspicion", "", {{"", 0.65, 20}, {"", 0.75, 20}}, false, "", 0, 20, 0.2, 0},
      {"two failing similarity windows quarantine", "", {{"", 0.65, 20}, {"similarity", 0.65, 20}}, false,
       "spot checks (similarity): two windows in a row below 0.70, mean 0.65 over 40 checks", 40, 0, 0.2, 0},
      {"mixed kinds only suspect", "", {{"", 0.6, 20}, {"likelihood", -1, 20}}, true, "", 0, 0, 0.2, 0},
      {"mixed kinds then a second likelihood failure", "",
       {{"", 0.6, 20}, {"likelihood", -1, 20}, {"likelihood", -2, 20}}, true,
       "spot checks (likelihood): two windows in a row below -0.50, mean -1.50 over 40 checks", 40, 0, 0.2, 0},
      {"a quarantined node's reports are kept, never judged", "",
       {{"", 0.1, 20}, {"", 0.1, 20}, {"", 0.1, 25}}, false,
       "spot checks (similarity): two windows in a row below 0.70, mean 0.10 over 40 checks", 40, 0, 0.2, 20},
      {"partner rate", "partner", {{"", 0.9, 20}}, false, "", 0, 20, 0.01, 0},
      {"suspected partner gets the new rate", "partner", {{"", 0.1, 20}}, true, "", 0, 0, 0.2, 0},
      {"owned nodes are exempt", "owned", {{"", 0.1, 20}}, true, "", 0, 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AuditRig r;
    // Set before the reports, though recordAudit does not look at the audited node's trust: an
    // owned node is still judged and suspected, and only its rate is exempt.
    if (!row.trust.empty()) r.c->idents.trust["n1"] = row.trust;
    for (const auto& b : row.batches) r.Reports("n1", b.kind, b.value, b.count);
    // Taken after the reports, since the handler locks the same mutex.
    Lock held(r.c->mu);
    EXPECT_EQ(r.c->books.suspectedLocked(held, "n1"), row.suspect);
    auto q = r.c->books.quarantined.find("n1");
    EXPECT_EQ(q != r.c->books.quarantined.end(), !row.reason.empty());
    if (q != r.c->books.quarantined.end()) {
      EXPECT_EQ(q->second.Reason, row.reason);
      EXPECT_EQ(q->second.Evidence.size(), row.evidence);
      // Exact equality works because the fake clock has not moved since the reports.
      EXPECT_EQ(q->second.At, r.clock.Now());
    }
    // Indexing creates a zero for a node without a clean count, so an absent entry and a reset one
    // look the same here.
    EXPECT_EQ(r.c->books.clean["n1"], row.clean);
    EXPECT_DOUBLE_EQ(r.c->checkRateLocked(held, "n1"), row.rate);
    EXPECT_EQ(r.c->books.audits["n1|similarity"].Results.size(), row.similarity_window);
  }
}

// Sets the count directly instead of sending the 100 passing windows of 20 that would reach 2000,
// and checks both sides of the limit.
TEST(AuditWindows, SettledVolunteerRate) {
  AuditRig r;
  Lock held(r.c->mu);
  r.c->books.clean["n1"] = 1999;
  EXPECT_DOUBLE_EQ(r.c->checkRateLocked(held, "n1"), 0.2);
  r.c->books.clean["n1"] = 2000;
  EXPECT_DOUBLE_EQ(r.c->checkRateLocked(held, "n1"), 0.05);
}

// Covers the edges of both ranges and the order of the checks. The reference is tested before the
// node, so a node serving as its own reference passes as owned and is then refused as unknown.
TEST(AuditReports, RefusedReports) {
  AuditRig r({"n1", "p1"});
  r.c->idents.trust["p1"] = "partner";
  struct Row {
    std::string name, body;
    int status;
    std::string text;
  } rows[] = {
      {"similarity 1", R"({"node":"n1","reference":"ref","similarity":1})", 204, ""},
      {"similarity 1.01", R"({"node":"n1","reference":"ref","similarity":1.01})", 400, "bad report"},
      {"similarity below 0", R"({"node":"n1","reference":"ref","similarity":-0.01})", 400, "bad report"},
      {"delta -50", R"({"node":"n1","reference":"ref","kind":"likelihood","delta":-50})", 204, ""},
      {"delta -50.5", R"({"node":"n1","reference":"ref","kind":"likelihood","delta":-50.5})", 400, "bad report"},
      {"delta 50.5", R"({"node":"n1","reference":"ref","kind":"likelihood","delta":50.5})", 400, "bad report"},
      {"kind in another case", R"({"node":"n1","reference":"ref","kind":"Similarity","similarity":0.5})", 400,
       "bad report"},
      {"unknown kind", R"({"node":"n1","reference":"ref","kind":"bleu","similarity":0.5})", 400, "bad report"},
      {"not json", "{", 400, "bad report"},
      {"wrong type", R"({"node":"n1","reference":"ref","similarity":"high"})", 400, "bad report"},
      {"partner as reference", R"({"node":"n1","reference":"p1","similarity":0.5})", 400,
       "reference is not an owned node"},
      {"unregistered reference", R"({"node":"n1","reference":"ghost","similarity":0.5})", 400,
       "reference is not an owned node"},
      {"own reference", R"({"node":"ref","reference":"ref","similarity":0.5})", 400, "unknown node"},
      {"unregistered node", R"({"node":"ghost","reference":"ref","similarity":0.5})", 400, "unknown node"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto w = r.Call("POST", "/v1/audits", row.body);
    EXPECT_EQ(w.status(), row.status) << w.body;
    // Error texts come back with a trailing newline; accepted reports have no text to compare.
    if (row.status != 204) {
      EXPECT_EQ(w.body, row.text + "\n");
    }
  }
  Lock held(r.c->mu);
  // The two accepted rows, similarity 1 and delta -50, went to separate windows, so each holds one
  // result.
  EXPECT_EQ(r.c->books.audits["n1|similarity"].Results.size(), 1u);  // refusals recorded nothing
  EXPECT_EQ(r.c->books.audits["n1|likelihood"].Results.size(), 1u);
}

// Mirrors the handler's row type, which sits in an unnamed namespace and cannot be used from here.
// Fields left out of the JSON keep these defaults.
struct Summary {
  std::string node, name, trust, owner;
  int samples = 0;
  bool suspect = false;
  double mean = 0;
  int likelihood_samples = 0;
  double likelihood_mean = 0;
  std::optional<quarantine> quarantined;
  int clean = 0;
  double check_rate = 0;
  BASE_JSON_FIELDS(Field("node", &Summary::node), Field("name", &Summary::name), Field("trust", &Summary::trust),
                   Field("owner", &Summary::owner), Field("samples", &Summary::samples),
                   Field("suspect", &Summary::suspect), Field("mean", &Summary::mean),
                   Field("likelihood_samples", &Summary::likelihood_samples),
                   Field("likelihood_mean", &Summary::likelihood_mean), Field("quarantined", &Summary::quarantined),
                   Field("clean", &Summary::clean), Field("check_rate", &Summary::check_rate));
};

// Builds one node for each place in the list: quarantined by either kind, sampled with a low and a
// high mean, and without samples.
TEST(AuditSummaryList, OrderAndFigures) {
  {
    // The empty vector is spelled out because the default would register n1. The rig still adds
    // the reference node, so the list is cleared as well.
    AuditRig none(std::vector<std::string>{});
    none.c->idents.nodes.clear();
    auto w = none.Call("GET", "/v1/audits");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, "null\n");
  }
  AuditRig r({"empty", "high", "low", "quar", "lq"});
  r.c->books.owners["high"] = "acme";
  r.Reports("high", "", 0.9, 3);
  r.Reports("low", "", 0.5, 2);
  r.Reports("low", "likelihood", 1, 1);
  // Forty failing reports make two windows in a row, which is what quarantines the node; the same
  // goes for the likelihood reports below.
  r.Reports("quar", "", 0.2, 40);
  r.Reports("lq", "likelihood", -3, 40);
  r.Reports("lq", "", 0.95, 5);  // kept, but the summary shows the evidence's kind
  auto w = r.Call("GET", "/v1/audits");
  ASSERT_EQ(w.status(), 200);
  auto list = base::json::Decode<std::vector<Summary>>(w.body);
  ASSERT_TRUE(list) << w.body;
  std::vector<std::string> order;
  for (const auto& s : *list) order.push_back(s.node);
  // Quarantined first (by mean: lq's similarity window 0.95 is above quar's 0.2), then
  // nodes with samples by mean, then the rest (the reference and the empty node).
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], "quar");
  EXPECT_EQ(order[1], "lq");
  EXPECT_EQ(order[2], "low");
  // The last two places are not checked by name: both nodes have no samples and a mean of 0, so
  // they tie.
  EXPECT_EQ(order[3], "high");
  const Summary& quar = (*list)[0];
  ASSERT_TRUE(quar.quarantined);
  EXPECT_EQ(quar.samples, 40);
  EXPECT_DOUBLE_EQ(quar.mean, 0.2);
  const Summary& lq = (*list)[1];
  EXPECT_EQ(lq.likelihood_samples, 40);
  EXPECT_DOUBLE_EQ(lq.likelihood_mean, -3);
  // The five similarity results after the quarantine are an open window, which the likelihood
  // evidence does not replace.
  EXPECT_EQ(lq.samples, 5);
  const Summary& low = (*list)[2];
  EXPECT_EQ(low.samples, 2);
  EXPECT_EQ(low.likelihood_samples, 1);
  EXPECT_DOUBLE_EQ(low.likelihood_mean, 1);
  const Summary& high = (*list)[3];
  EXPECT_EQ(high.name, "box high");
  EXPECT_EQ(high.owner, "acme");
  // Three reports do not fill a window, so no clean checks were earned and the rate is still that
  // of a new node.
  EXPECT_DOUBLE_EQ(high.check_rate, 0.2);
  // Searched in the raw text, because the decoded struct cannot tell a missing owner from an empty
  // one.
  EXPECT_EQ(w.body.find("\"owner\":\"\""), std::string::npos);  // omitted when empty
}

TEST(AuditQuarantine, ReleasesTheAssignment) {
  AuditRig r;
  {
    // The block releases the lock before the reports are sent; the handler needs it.
    Lock held(r.c->mu);
    r.c->placement.assigned["n1"] = wire::Assignment{.Model = "pub"};
  }
  testing::LogCapture logs;
  r.Reports("n1", "", 0.1, 40);
  Lock held(r.c->mu);
  EXPECT_FALSE(r.c->placement.assigned.contains("n1"));
  // The "quarantined: " prefix is added for the release alone, so this matches the release's log
  // line and not the warning about the quarantine itself.
  EXPECT_TRUE(logs.Has("reason=\"quarantined: spot checks (similarity)"));
}

// A repeated confirmation is accepted and renews its time, but the owner pays once. The deposit of
// 15 covers the penalty exactly, so a second charge would show in the balance.
TEST(AuditQuarantine, ConfirmingTwiceFinesOnce) {
  AuditRig r;
  r.c->books.owners["n1"] = "acme";
  r.c->Penalty = 3;
  r.c->EarnHold = std::chrono::hours(24 * 7);
  r.c->books.accounts["acme"] = Account{.Tenant = "acme", .Gift = 100, .Deposit = {.Gift = 5, .Purchased = 10}};
  // Quarantined at T0 (2026-01-02): the basis takes days from 2025-12-25 on.
  r.c->books.nodeDays["n1"] = {{"2025-12-24", 100, 1}, {"2025-12-25", 2, 1}, {"2026-01-02", 3, 1}};

  // Confirming before there is a quarantine has to fail without charging anything.
  auto none = r.Call("POST", "/v1/nodes/n1/quarantine/confirm");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body, "node is not quarantined\n");
  r.Reports("n1", "", 0.1, 40);
  ASSERT_EQ(r.Call("POST", "/v1/nodes/n1/quarantine/confirm").status(), 204);
  // Moves the clock so that the second confirmation's time differs from the first.
  r.clock.Advance(std::chrono::minutes(5));
  ASSERT_EQ(r.Call("POST", "/v1/nodes/n1/quarantine/confirm").status(), 204);
  Lock held(r.c->mu);
  const Account& a = r.c->books.accounts.at("acme");
  // 3 × (2 + 3) = 15: purchased 10, then gift 5 of the deposit; nothing from the balance.
  EXPECT_DOUBLE_EQ(a.Deposit.Purchased, 0);
  EXPECT_DOUBLE_EQ(a.Deposit.Gift, 0);
  EXPECT_DOUBLE_EQ(a.Gift, 100);
  // Counted over the whole log, since the balances alone would not reveal a second entry of zero
  // credits.
  int penalties = 0;
  for (const auto& e : a.Log) {
    if (e.Kind == "penalty") {
      ++penalties;
      EXPECT_DOUBLE_EQ(e.Credits, -15);
      EXPECT_EQ(e.Note, "node n1 cheated: 15.0000 from the deposit, 0.0000 from the balance");
    }
  }
  EXPECT_EQ(penalties, 1);
  const quarantine& q = r.c->books.quarantined.at("n1");
  EXPECT_TRUE(q.Confirmed);
  EXPECT_TRUE(q.Slashed);
  EXPECT_EQ(*q.ConfirmedAt, r.clock.Now());  // the last confirmation
}

// Follows a penalty larger than everything the owner has. With the rig's own factor of 3, the 3
// credits of the one day cost 9; deposit and balance together hold 7, and the remainder becomes a
// debt.
TEST(AuditQuarantine, PenaltyBeyondTheDepositIsSpentThenOwed) {
  AuditRig r;
  r.c->books.owners["n1"] = "acme";
  r.c->books.accounts["acme"] = Account{.Tenant = "acme", .Gift = 1, .Purchased = 2, .Deposit = {.Earned = 4}};
  r.c->books.nodeDays["n1"] = {{"2026-01-01", 3, 9}};
  r.Reports("n1", "", 0.1, 40);
  ASSERT_EQ(r.Call("POST", "/v1/nodes/n1/quarantine/confirm").status(), 204);
  Lock held(r.c->mu);
  const Account& a = r.c->books.accounts.at("acme");  // penalty 9: 4 deposit, 1 gift, 2 purchased, 2 owed
  EXPECT_DOUBLE_EQ(a.Deposit.Earned, 0);
  EXPECT_DOUBLE_EQ(a.Gift, 0);
  EXPECT_DOUBLE_EQ(a.Purchased, 0);
  EXPECT_DOUBLE_EQ(a.Owed, 2);
}

// The reports leave something in each map that lifting must clear: a quarantine, a zero clean
// count, a likelihood suspicion and an open likelihood window of 3.
TEST(AuditQuarantine, LiftingForgetsEverythingOfBothKinds) {
  AuditRig r;
  r.Reports("n1", "likelihood", -5, 20);  // suspected in likelihood
  r.Reports("n1", "", 0.1, 40);          // quarantined by similarity
  r.Reports("n1", "likelihood", -5, 3);
  testing::LogCapture logs;
  Lock held(r.c->mu);
  ASSERT_TRUE(r.c->liftQuarantineLocked(held, "n1"));
  EXPECT_TRUE(logs.Has("quarantine lifted by operator"));
  EXPECT_FALSE(r.c->books.quarantined.contains("n1"));
  // The entry itself has to go, not just its value; the quarantine had left it at 0.
  EXPECT_FALSE(r.c->books.clean.contains("n1"));
  EXPECT_TRUE(r.c->books.audits.empty());
  EXPECT_TRUE(r.c->books.suspects.empty());
  // With the quarantine gone, a second lift finds nothing and says so.
  EXPECT_FALSE(r.c->liftQuarantineLocked(held, "n1"));
}

TEST(AuditState, QuarantinesAndCleanCountsSurviveARestart) {
  testing::TempDir dir;
  const auto path = dir.path() / "state.json";
  {
    // The first rig is destroyed at the end of this block, so the state file is all that passes to
    // the second one.
    AuditRig r({"n1", "n2"});
    // The file does not exist yet, and loading has to succeed all the same; later saves go to this
    // path.
    ASSERT_TRUE(r.c->LoadState(path));
    r.Reports("n1", "", 0.9, 20);  // clean 20, saved
    r.Reports("n2", "", 0.1, 40);  // quarantined
    r.Reports("n1", "", 0.1, 20);  // a first failing window: clean reset, and saved
  }
  // Registers neither n1 nor n2, so what is found about them below was read from the file.
  AuditRig again(std::vector<std::string>{});
  ASSERT_TRUE(again.c->LoadState(path));
  Lock held(again.c->mu);
  // at() throws for a missing key, so this also proves that the zero was stored. Without the save
  // after the failing window, the count would come back as 20.
  EXPECT_EQ(again.c->books.clean.at("n1"), 0);
  EXPECT_TRUE(again.c->books.quarantined.contains("n2"));
  EXPECT_EQ(again.c->books.quarantined.at("n2").Evidence.size(), 40u);
  // n1 was suspected before the restart; afterwards it takes two new failing windows to quarantine
  // it.
  EXPECT_TRUE(again.c->books.suspects.empty());  // windows and suspicions are not kept
  EXPECT_TRUE(again.c->books.audits.empty());
}

}  // namespace
}  // namespace controller
