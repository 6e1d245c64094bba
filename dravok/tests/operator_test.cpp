// Runs the operator commands as the built program against the fake controller: what
// each prints from fixed replies, the request each sends, and how refusals, enrolment
// problems and bad input end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "base/strings.h"
#include "dravok/tests/run.h"
#include "pki/cert.h"
#include "testing/ca/testca.h"
#include "testing/controller/fakecontroller.h"

namespace {

namespace fs = std::filesystem;
using runtest::Dravok;
using runtest::Scratch;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture registers this with the fake for the operator role, and Cmd passes it on each run,
// so any case can be the first to enrol.
constexpr std::string_view kOperatorToken = "op-join-token";

// Tests that must hold for every command loop over this list. A new command belongs here, and in
// RequiredArgs as well if it has mandatory flags, or those loops would not cover it properly.
const std::vector<std::string> kCommands = {"token",   "trust",   "invite",  "limits",   "revoke",
                                            "apikey",  "audits",  "credits", "payouts",  "scaling",
                                            "machines", "catalog-put", "catalog-delete"};

// The flags a command cannot run without, besides -ca.
std::vector<std::string> RequiredArgs(const std::string& command) {
  // The values only have to get past the check of the flags; the tests that use them end before a
  // request is sent.
  if (command == "trust") return {"-id", "n1", "-level", "owned"};
  if (command == "revoke") return {"-id", "n1"};
  if (command == "apikey") return {"-tenant", "t"};
  if (command == "catalog-put") return {"-file", "entry.json"};
  if (command == "catalog-delete") return {"-name", "m1"};
  return {};
}

// The content type is set for replies the command decodes. Text leaves it at the default of
// fakectl::Answer and serves refusals and empty 204 replies.
fakectl::Answer JSON(int status, std::string body) { return {status, std::move(body), "application/json"}; }
fakectl::Answer Text(int status, std::string body) { return {status, std::move(body)}; }

// A test scripts a reply with ctl_.Then, runs the program through Cmd, then compares the output
// and what OperatorRequests returns. ca_ is declared before ctl_ because the fake takes it in its
// constructor; swapping the two would hand over an object not yet built.
class Operator : public testing::Test {
 protected:
  Operator() : ctl_(ca_) {
    ctl_.StaticToken("operator", std::string(kOperatorToken));
    ca_file_ = dir_ / "ca.pem";
    std::ofstream(ca_file_) << ca_.AnchorPEM();
    // Written with line feeds and indentation on purpose: the catalog-put case expects the same
    // object in the request without them, so the test notices if the file's bytes were passed on
    // unchanged.
    std::ofstream(dir_ / "entry.json") << "{\n  \"name\": \"m1\",\n  \"file\": \"m1.gguf\",\n  \"vram_gib\": 4\n}\n";
  }

  // The command with the common flags pointing at the fake, then args.
  runtest::Run Cmd(const std::string& command, std::vector<std::string> args) {
    // The common flags come first and the case's own flags last. The token is given every time,
    // although it is needed just for a run that enrols.
    std::vector<std::string> argv = {command,        "-controller", ctl_.URL(),      "-ca",
                                     ca_file_.string(), "-key",     key_file().string(), "-join-token",
                                     std::string(kOperatorToken)};
    argv.insert(argv.end(), args.begin(), args.end());
    return Dravok(argv, dir_.path());
  }

  // A single path for the fixture, so that repeated runs share one identity and tests can check
  // that no key was written.
  fs::path key_file() const { return dir_ / "op.key"; }

  // The requests that reached the fake's operator routes (enrolments left out).
  std::vector<fakectl::Seen> OperatorRequests() const {
    std::vector<fakectl::Seen> out;
    // The first run of a fixture enrols and later ones need not, so counting enrolments would make
    // the number of requests depend on the position of a case in its table. Requests to other
    // routes, renewals included, are kept.
    for (auto& s : ctl_.AllRequests())
      if (!s.target.starts_with("/v1/enroll")) out.push_back(s);
    return out;
  }

  Scratch dir_;
  testca::TestCA ca_;
  fakectl::FakeController ctl_;
  fs::path ca_file_;
};

// One run seen from both sides: what the fake answers and what the program must send and print.
// route is the decoded path used to script the reply, while target is compared as it arrived, with
// its encoding and query.
struct Exchange {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::string route;  // decoded path the answer is scripted for
  fakectl::Answer answer;
  // The body is empty for GET. A POST without fields sends {} and the DELETE sends null, and the
  // comparison is exact, so the order of members matters too.
  std::string method, target, body;  // the request the command must send
  std::string out, err;              // standard output; standard error ("" = nothing)
};

// One table: the request each command sends for its flags, and what it prints from
// the controller's reply.
TEST_F(Operator, EachCommandSendsItsRequestAndPrintsTheReply) {
  // Serves both the add and the show case. The balance is 10 + 5.5 + 2.25 - 1 = 16.75, and the
  // deposit is 1 + 2 + 0.5 = 3.5. Spent 7.125 prints as 7.12, a tie rounded to the even digit. Log
  // times keep the reply's own offset: 23:59:58 at +08:00 is printed as 23:59:58. The second held
  // entry lacks the verified and disputed members, which must then print as zero.
  const std::string account_reply =
      R"({"tenant":"alice","gift":10,"purchased":5.5,"earned":2.25,"owed":1,"spent":7.125,)"
      R"("log":[{"at":"2026-12-15T23:59:58+08:00","kind":"gift","credits":10,"note":"welcome"},)"
      R"({"at":"2026-12-16T01:02:03Z","kind":"usage","credits":-0.125,"model":"qwen-7b","request":"r1"}],)"
      R"("pending_earnings":[{"node":"0123456789abcdef0123","day":"2026-12-15","credits":1.5,"requests":30,)"
      R"("release":"2026-12-22T00:00:00Z","frozen":true,"verified":1.25,"verified_requests":25,)"
      R"("disputed":0.25,"disputed_requests":5},{"node":"ffff","day":"2026-12-16","credits":0.5,)"
      R"("requests":3,"release":"2026-12-23T00:00:00Z"}],)"
      R"("deposit":{"gift":1,"purchased":2,"earned":0.5,"unlock":"2026-12-30T12:00:00+01:00"}})";
  // Names are padded to 12 characters, not bytes: the accented name has 5 characters in 7 bytes
  // and gets 7 spaces of padding. The longer name in the second entry is printed whole, although
  // it pushes its row out of line. Node IDs are cut to 12 characters, and a check_rate of 0.06
  // prints as 6%. The missing likelihood members of the second entry read as 0.
  const std::string audits_reply =
      R"([{"node":"abcdef0123456789abcdef","name":"ñandú","trust":"volunteer","samples":7,"mean":0.912,)"
      R"("likelihood_samples":3,"likelihood_mean":-0.25,"clean":120,"check_rate":0.2},)"
      R"({"node":"n2","name":"rig-with-a-long-name","trust":"partner","samples":20,"mean":0.4,)"
      R"("quarantined":{"reason":"similarity below 0.7","at":"2026-12-15T10:00:00Z","evidence":[]},)"
      R"("clean":3,"check_rate":0.06}])";
  // A single object for the -paid case, and wrapped in brackets it is also the one entry of the
  // list case.
  const std::string payout_reply =
      R"({"id":"p1","tenant":"alice","credits":12.5,"net_usd":11.9,"channel":"bank","destination":"DE00 1234",)"
      R"("status":"approved","eligible":"2026-12-20T08:30:00+08:00"})";
  // Durations travel as nanoseconds: 2h becomes 7200000000000. The rows also fix which flags are
  // sent: trust defaults to volunteer but is left out when given as "", limits that were not given
  // are omitted, and an explicit -rpm 0 for apikey is sent as 0. Memory is converted from MiB, so
  // 49152 prints as 48.0 GiB, and a machine with a total of 0 is shown as CPU only, even where its
  // free value is negative.
  const std::vector<Exchange> cases = {
      {"token", "token", {"-role", "gateway", "-ttl", "2h", "-note", "gw 1"}, "/v1/tokens",
       JSON(200, R"({"token":"tok-abc","expires":"2026-12-16T10:00:00Z"})"), "POST", "/v1/tokens",
       R"({"role":"gateway","ttl":7200000000000,"note":"gw 1","trust":"volunteer"})", "tok-abc\n", ""},
      {"token defaults", "token", {"-bind", "0123456789abcdef0123456789abcdef", "-trust", ""}, "/v1/tokens",
       JSON(200, R"({"token":"t2"})"), "POST", "/v1/tokens",
       R"({"role":"node","ttl":3600000000000,"bind_id":"0123456789abcdef0123456789abcdef"})", "t2\n", ""},
      {"trust", "trust", {"-id", "node-1", "-level", "partner"}, "/v1/nodes/node-1/trust", Text(204, ""), "POST",
       "/v1/nodes/node-1/trust", R"({"trust":"partner"})", "trust of node-1 is now partner\n", ""},
      {"invite", "invite", {"-credits", "250.5", "-uses", "3", "-ttl", "24h", "-note", "for bob"}, "/v1/invites",
       JSON(200, R"({"code":"INV-7","id":"i7","expires":"2026-12-17T09:00:00+08:00"})"), "POST", "/v1/invites",
       R"({"credits":250.5,"uses":3,"ttl":86400000000000,"rpm":60,"note":"for bob"})", "INV-7\n",
       "valid until 2026-12-17T09:00:00+08:00 ; redeem at the gateway: POST /v1/signup "
       "{\"invite_code\":\u2026, \"account\":\u2026}\n"},
      {"limits set", "limits", {"-tenant", "alice", "-rpm", "5", "-tpd", "100"}, "/v1/tenants/alice/limits",
       JSON(200, R"({"rpm":5,"tpd":100})"), "POST", "/v1/tenants/alice/limits", R"({"rpm":5,"tpd":100})",
       "alice: rpm 5, tpm 0, tpd 100 (0: none)\n", ""},
      {"limits removed", "limits", {"-tenant", "alice"}, "/v1/tenants/alice/limits", JSON(200, "{}"), "POST",
       "/v1/tenants/alice/limits", "{}", "alice: rpm 0, tpm 0, tpd 0 (0: none)\n", ""},
      {"limits list", "limits", {}, "/v1/limits",
       JSON(200, R"({"defaults":{"rpm":0,"tpm":1000,"tpd":50000},"tenants":{"alice":{"rpm":5,"tpm":10,"tpd":20}},)"
                 R"("tokens_today":{"bob":42}})"),
       "GET", "/v1/limits", "",
       "defaults: tpm 1000, tpd 50000\n"
       "  alice                rpm 5, tpm 10, tpd 20\n"
       "  today bob            42 tokens\n",
       ""},
      {"revoke", "revoke", {"-id", "0123456789abcdef0123456789abcdef"}, "/v1/revoke", Text(204, ""), "POST",
       "/v1/revoke", R"({"id":"0123456789abcdef0123456789abcdef","reason":""})",
       "revoked 0123456789abcdef0123456789abcdef\n", ""},
      {"apikey issue", "apikey", {"-tenant", "alice", "-class", "confidential", "-rpm", "0", "-note", "ci"},
       "/v1/apikeys", JSON(200, R"({"id":"k1","key":"sk-live-secret"})"), "POST", "/v1/apikeys",
       R"({"tenant":"alice","class":"confidential","rpm":0,"note":"ci"})", "sk-live-secret\n",
       "key k1 for tenant alice (shown once; only its hash is stored)\n"},
      {"apikey disable wins over tenant", "apikey", {"-tenant", "alice", "-disable", "k9"}, "/v1/apikeys/k9/disable",
       Text(204, ""), "POST", "/v1/apikeys/k9/disable", "{}", "disabled k9\n", ""},
      {"audits", "audits", {}, "/v1/audits", JSON(200, audits_reply), "GET", "/v1/audits", "",
       "ñandú        volunteer abcdef012345  similarity  7 checks mean  0.91 | likelihood  3 checks mean -0.25 | "
       "clean  120, checked  20%  ok\n"
       "rig-with-a-long-name partner   n2  similarity 20 checks mean  0.40 | likelihood  0 checks mean  0.00 | "
       "clean    3, checked   6%  QUARANTINED: similarity below 0.7\n",
       ""},
      {"audits json", "audits", {"-json"}, "/v1/audits", JSON(200, R"([{"node":"n1","extra":{"k":[1,2]}}])"), "GET",
       "/v1/audits", "",
       "[\n  {\n    \"node\": \"n1\",\n    \"extra\": {\n      \"k\": [\n        1,\n        2\n      ]\n    }\n  }\n]\n",
       ""},
      {"audits confirm", "audits", {"-confirm", "n2", "-json"}, "/v1/nodes/n2/quarantine/confirm", Text(204, ""),
       "POST", "/v1/nodes/n2/quarantine/confirm", "{}", "fraud confirmed for n2\n", ""},
      {"credits add", "credits", {"-tenant", "alice", "-add", "5.5", "-source", "purchase", "-note", "inv 9"},
       "/v1/accounts/alice/credit", JSON(200, account_reply), "POST", "/v1/accounts/alice/credit",
       R"({"credits":5.5,"source":"purchase","note":"inv 9"})",
       "alice: balance 16.75 (gift 10.00, purchased 5.50, earned 2.25, owed 1.00)\n", ""},
      {"credits show", "credits", {"-tenant", "alice"}, "/v1/accounts/alice", JSON(200, account_reply), "GET",
       "/v1/accounts/alice", "",
       "alice: balance 16.75 (gift 10.00, purchased 5.50, earned 2.25, owed 1.00), spent 7.12\n"
       "  deposit 3.5000 (gift 1.0000, purchased 2.0000, earned 0.5000), withdrawal due 2026-12-30T12:00:00+01:00\n"
       "  held: node 0123456789ab 2026-12-15: 1.5000 credits, 30 requests; matched by the ledger: 1.2500 (25), "
       "disputed: 0.2500 (5); release 2026-12-22T00:00:00Z FROZEN\n"
       "  held: node ffff 2026-12-16: 0.5000 credits, 3 requests; matched by the ledger: 0.0000 (0), "
       "disputed: 0.0000 (0); release 2026-12-23T00:00:00Z\n"
       "  2026-12-15 23:59:58 gift        10.0000  welcome\n"
       "  2026-12-16 01:02:03 usage       -0.1250 qwen-7b \n",
       ""},
      {"credits show without deposit", "credits", {"-tenant", "bob"}, "/v1/accounts/bob",
       JSON(200, R"({"tenant":"bob","gift":0,"purchased":0,"earned":0,"spent":0,"deposit":{"unlock":"2026-12-30T12:00:00Z"}})"),
       "GET", "/v1/accounts/bob", "",
       "bob: balance 0.00 (gift 0.00, purchased 0.00, earned 0.00, owed 0.00), spent 0.00\n", ""},
      {"credits balances", "credits", {}, "/v1/balances",
       JSON(200, R"({"billing":true,"balances":{"alice":12.5,"bob":-3},"held":{}})"), "GET", "/v1/balances", "",
       "billing: true\n  alice                       12.50\n  bob                         -3.00\n", ""},
      {"payouts kyc", "payouts", {"-kyc", "verified", "-tenant", "alice", "-note", "passport"},
       "/v1/accounts/alice/kyc", JSON(200, R"({"tenant":"alice","kyc":"verified \"ok\""})"), "POST",
       "/v1/accounts/alice/kyc", R"({"status":"verified","note":"passport"})", "alice: kyc \"verified \\\"ok\\\"\"\n",
       ""},
      {"payouts paid", "payouts", {"-paid", "p1", "-ref", "TX-1"}, "/v1/payouts/p1/paid", JSON(200, payout_reply),
       "POST", "/v1/payouts/p1/paid", R"({"ref":"TX-1"})", "p1: approved, 12.5000 credits to DE00 1234 (bank)\n", ""},
      {"payouts list", "payouts", {"-status", "approved"}, "/v1/payouts", JSON(200, "[" + payout_reply + "]"), "GET",
       "/v1/payouts?status=approved", "",
       "p1                 approved   alice             12.5000 credits      11.90 USD net  eligible 2026-12-20 08:30:00"
       "  -> bank: DE00 1234\n",
       ""},
      {"payouts csv", "payouts", {"-csv"}, "/v1/payouts",
       {200, "id,tenant,credits\r\np1,alice,12.5\r\n", "text/csv"}, "GET", "/v1/payouts?status=&format=csv", "",
       "id,tenant,credits\r\np1,alice,12.5\r\n", ""},
      {"scaling", "scaling", {}, "/v1/scaling",
       JSON(200, R"({"models":[{"model":"qwen-7b","floor":1,"max":4,"replicas":2,"serving":1,"draining":1,)"
                 R"("target":3,"slots":4,"load":6.25,"utilization":0.781,"reason":"load above 0.8"},)"
                 R"({"model":"tiny","floor":0,"max":1,"replicas":0,"serving":0,"draining":0,"target":0,"slots":4,)"
                 R"("load":0,"utilization":0}],"gateways_reporting":2,)"
                 R"("events":[{"at":"2026-12-16T09:15:07+08:00","model":"qwen-7b","from":1,"to":2,"reason":"up"}]})"),
       "GET", "/v1/scaling", "",
       "2 gateways reporting demand\n"
       "  qwen-7b                  replicas 2 (serving 1, draining 1) target 3, floor 1 max 4; load 6.2 over 4 "
       "slots each = 78%  load above 0.8\n"
       "  tiny                     replicas 0 (serving 0, draining 0) target 0, floor 0 max 1; load 0.0 over 4 "
       "slots each = 0%  \n"
       "  09:15:07 qwen-7b 1 -> 2: up\n",
       ""},
      {"scaling with waiting replicas", "scaling", {}, "/v1/scaling",
       JSON(200, R"({"models":[],"gateways_reporting":0,"events":null,)"
                 R"("waiting":[{"model":"sealed-7b","node":"n1","reason":"encrypted models stay on owned nodes"}]})"),
       "GET", "/v1/scaling", "",
       "0 gateways reporting demand\n"
       "waiting replicas:\n"
       "  sealed-7b                not on n1: encrypted models stay on owned nodes\n",
       ""},
      {"scaling with the nodes' liveness", "scaling", {}, "/v1/scaling",
       JSON(200, R"j({"models":[],"gateways_reporting":0,"events":null,"nodes":[)j"
                 R"j({"id":"0123456789abcdef0123456789abcdef","name":"node-one","up":true,"last_report_secs":2,)j"
                 R"j("probe":"ok (cpu)","model":"tiny-chat","endpoint":"https://127.0.0.1:18101"},)j"
                 R"j({"id":"fedcba9876543210fedcba9876543210","name":"node-two","up":false,"last_report_secs":600,)j"
                 R"j("probe":"failed (cpu fail: no llama-server)"},)j"
                 R"j({"id":"00112233445566778899aabbccddeeff","name":"node-three","up":true,"last_report_secs":0,)j"
                 R"j("probe":"ok (gpu)","model":"qwen"}]})j"),
       "GET", "/v1/scaling", "",
       "0 gateways reporting demand\n"
       "nodes:\n"
       "  node-one     0123456789ab  up     last report 2s ago; probe ok (cpu); serving tiny-chat at "
       "https://127.0.0.1:18101\n"
       "  node-two     fedcba987654  SILENT last report 600s ago; probe failed (cpu fail: no llama-server); no model\n"
       "  node-three   001122334455  up     last report 0s ago; probe ok (gpu); given qwen, not serving yet\n",
       ""},
      {"machines", "machines", {}, "/v1/machines",
       JSON(200, R"([{"machine":"rack-ä1","nodes":["n1","n2"],"total_mib":49152,"placed_mib":16384.5,)"
                 R"("free_mib":32767.5},{"machine":"m2","nodes":null,"total_mib":0,"placed_mib":0,"free_mib":0},)"
                 R"({"machine":"cpu-box","nodes":["c1"],"total_mib":0,"placed_mib":0,"free_mib":-1024}])"),
       "GET", "/v1/machines", "",
       "rack-ä1          total   48.0 GiB  placed   16.0 GiB  free   32.0 GiB  n1, n2\n"
       "m2               CPU only, no GPU memory                               \n"
       "cpu-box          CPU only, no GPU memory                               c1\n",
       ""},
      {"catalog-put", "catalog-put", {"-file", "entry.json"}, "/v1/catalog/m1", JSON(200, R"({"name":"m1"})"), "PUT",
       "/v1/catalog/m1", R"({"name":"m1","file":"m1.gguf","vram_gib":4})", "catalog entry saved: m1\n", ""},
      {"catalog-delete", "catalog-delete", {"-name", "m1"}, "/v1/catalog/m1", JSON(200, R"({"removed":"m1"})"),
       "DELETE", "/v1/catalog/m1", "null", "catalog entry removed: m1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is shared by all rows and keeps its list of requests, so a row has to compare with
    // the count from before its run.
    const size_t before = OperatorRequests().size();
    // The reply must be scripted before the program starts; an unscripted route is answered with
    // 404.
    ctl_.Then(c.route, c.answer);
    const auto run = Cmd(c.command, c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    const auto seen = OperatorRequests();
    // Exactly one request per command: a second one, such as a retry or an extra lookup, fails
    // here. It is an assertion because back() below needs an element.
    ASSERT_EQ(seen.size(), before + 1);
    const auto& req = seen.back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, c.body);
    // The type follows the method and not the body's content: the DELETE with its null body is
    // still marked as JSON.
    EXPECT_EQ(req.content_type, c.method == "GET" ? "" : "application/json");
    ASSERT_TRUE(req.peer.has_value());
    // The role is taken from the client's certificate, so this shows that the command presented
    // the identity it had enrolled for.
    EXPECT_EQ(req.peer->Role, "operator");
  }
}

// The account's log prints its last 20 entries, oldest first.
TEST_F(Operator, CreditsShowsTheLastTwentyLogEntries) {
  std::string log;
  for (int i = 1; i <= 23; ++i) {
    if (!log.empty()) log += ",";
    // The seconds are padded to two digits, since a time such as 10:00:4 would not be valid. The
    // number also goes into the note, so each printed line can be traced to its entry.
    log += base::StrCat(R"({"at":"2026-12-16T10:00:)", i < 10 ? "0" : "", i, R"(Z","kind":"usage","credits":-1,)",
                        R"("note":"entry )", i, R"("})");
  }
  // The amounts are left out of the reply, so the account decodes with only its tenant and log.
  ctl_.Then("/v1/accounts/alice", JSON(200, R"({"tenant":"alice","log":[)" + log + "]}"));
  const auto run = Cmd("credits", {"-tenant", "alice"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = base::Split(run.out, '\n');
  ASSERT_EQ(lines.size(), 22u);  // head, 20 entries, the empty piece after the last line feed
  // Of 23 entries the first 3 are dropped, which makes entry 4 the first one printed. The head
  // takes lines[0], so the entries fill lines[1] to lines[20].
  EXPECT_EQ(lines[1], "  2026-12-16 10:00:04 usage       -1.0000  entry 4");
  EXPECT_EQ(lines[20], "  2026-12-16 10:00:23 usage       -1.0000  entry 23");
}

// Values that name a resource arrive as one encoded path segment each, so they cannot
// reach another route; the controller's refusal of them still reaches the operator.
TEST_F(Operator, PathValuesArriveAsOneEncodedSegment) {
  // route is the decoded form under which the fake finds the reply, and target the encoded form
  // that must be on the wire. Comparing only the decoded path would not tell one segment from
  // several.
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string route, target;
  };
  // Dots are encoded too, because a bare ".." segment could be resolved away on the path to the
  // server; as a consequence bob.smith is sent as bob%2Esmith. A percent sign in the input becomes
  // %25, so "n 1%2F" arrives as n%201%252F and decodes back to what was typed. Other characters
  // are encoded byte by byte, as the two bytes of ü show. The status filter sits in the query,
  // where a space becomes + and & becomes %26, so it cannot add a parameter.
  const std::vector<Case> cases = {
      {"trust", {"-id", "../revoke", "-level", "owned"}, "/v1/nodes/../revoke/trust",
       "/v1/nodes/%2E%2E%2Frevoke/trust"},
      {"limits", {"-tenant", "a/b?c=1#x"}, "/v1/tenants/a/b?c=1#x/limits", "/v1/tenants/a%2Fb%3Fc%3D1%23x/limits"},
      {"apikey", {"-disable", ".."}, "/v1/apikeys/../disable", "/v1/apikeys/%2E%2E/disable"},
      {"audits", {"-confirm", "n 1%2F"}, "/v1/nodes/n 1%2F/quarantine/confirm",
       "/v1/nodes/n%201%252F/quarantine/confirm"},
      {"credits", {"-tenant", "."}, "/v1/accounts/.", "/v1/accounts/%2E"},
      {"credits", {"-tenant", "bob.smith", "-add", "1"}, "/v1/accounts/bob.smith/credit",
       "/v1/accounts/bob%2Esmith/credit"},
      {"payouts", {"-kyc", "none", "-tenant", "x/../y"}, "/v1/accounts/x/../y/kyc",
       "/v1/accounts/x%2F%2E%2E%2Fy/kyc"},
      {"payouts", {"-approve", "p/1"}, "/v1/payouts/p/1/approve", "/v1/payouts/p%2F1/approve"},
      {"payouts", {"-reject", "p?1"}, "/v1/payouts/p?1/reject", "/v1/payouts/p%3F1/reject"},
      {"payouts", {"-paid", "ü", "-ref", "r"}, "/v1/payouts/ü/paid", "/v1/payouts/%C3%BC/paid"},
      {"payouts", {"-status", "paid&tenant=x y"}, "/v1/payouts", "/v1/payouts?status=paid%26tenant%3Dx+y"},
      {"catalog-delete", {"-name", "org/model:q4"}, "/v1/catalog/org/model:q4", "/v1/catalog/org%2Fmodel%3Aq4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const size_t before = OperatorRequests().size();
    // The 404 is deliberate: it lets the same run check that the controller's text reaches the
    // operator, with the trailing line feed removed.
    ctl_.Then(c.route, Text(404, "no such account\n"));
    const auto run = Cmd(c.command, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(" ERROR " + c.command + " err=\"404 Not Found: no such account\""));
    const auto seen = OperatorRequests();
    ASSERT_EQ(seen.size(), before + 1);
    // The raw target is what counts here. If "../revoke" went out unencoded, the request could end
    // up at a different operator route.
    EXPECT_EQ(seen.back().target, c.target);
  }

  // A catalog entry's name read from its file is encoded the same way.
  std::ofstream(dir_ / "odd.json") << R"({"name":"../tokens"})";
  // The reply is scripted under the decoded path. Receiving this particular text proves that the
  // request arrived there and not at /v1/tokens.
  ctl_.Then("/v1/catalog/../tokens", Text(400, "the name in the entry and in the address differ"));
  const auto run = Cmd("catalog-put", {"-file", "odd.json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("400 Bad Request: the name in the entry and in the address differ"));
  EXPECT_EQ(OperatorRequests().back().target, "/v1/catalog/%2E%2E%2Ftokens");
}

// Refusals and replies that are not what the command reads end the command with the
// ERROR record and status 1, printing nothing.
TEST_F(Operator, RefusalsAndBadRepliesFail) {
  // err is the part that differs between the rows. The quotes included in most of them make the
  // comparison cover the whole message, not just its beginning.
  struct Case {
    std::string name, command;
    std::vector<std::string> args;
    std::string route;
    fakectl::Answer answer;
    std::string err;
  };
  // The spaces tell the order of the two steps apart. Cutting at 512 bytes first keeps 2 spaces
  // and 510 letters, and trimming then leaves 510; trimming first would leave 512 letters.
  const std::string long_text = "  " + std::string(600, 'x') + "  ";
  // Success codes other than the expected one count as failures as well: a list answered with 201
  // is refused although its body would decode. The last three rows get past the status and fail on
  // the content.
  const std::vector<Case> cases = {
      {"read answered 204", "limits", {}, "/v1/limits", Text(204, ""), "err=\"204 No Content: \""},
      {"read answered 201", "machines", {}, "/v1/machines", JSON(201, "[]"), "err=\"201 Created: []\""},
      {"refusal trimmed", "apikey", {"-tenant", "Alice"}, "/v1/apikeys",
       Text(400, "tenant: lowercase letters, digits, . _ -\n"),
       "err=\"400 Bad Request: tenant: lowercase letters, digits, . _ -\""},
      {"negative credit refused", "credits", {"-tenant", "alice", "-add", "-2"}, "/v1/accounts/alice/credit",
       Text(400, "need a tenant, credits > 0 and source gift or purchase\n"),
       "err=\"400 Bad Request: need a tenant, credits > 0 and source gift or purchase\""},
      {"long refusal cut at 512 bytes", "revoke", {"-id", "x"}, "/v1/revoke", Text(500, long_text),
       "err=\"500 Internal Server Error: " + std::string(510, 'x') + "\""},
      {"undecodable reply", "token", {}, "/v1/tokens", JSON(200, "not json"), "ERROR token err="},
      {"reply of the wrong shape", "scaling", {}, "/v1/scaling", JSON(200, "[1,2]"), "ERROR scaling err="},
      {"audits json of bad bytes", "audits", {"-json"}, "/v1/audits", JSON(200, "[1,"), "ERROR audits err="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl_.Then(c.route, c.answer);
    const auto run = Cmd(c.command, c.args);
    EXPECT_EQ(run.status, 1);
    // Nothing may be printed before the reply has been read and found good, or a script could take
    // partial output for a result.
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(" ERROR " + c.command + " err="));
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

// A CSV export is never silently short: a reply above 64 MiB fails, one of exactly
// 64 MiB is written whole.
TEST_F(Operator, PayoutsCSVAbove64MiBFails) {
  // 64 shifted left by 20 bits is 67108864 bytes. The two runs sit on either side of the limit, at
  // one byte above it and exactly on it.
  const size_t cap = size_t{64} << 20;
  ctl_.Then("/v1/payouts", {200, std::string(cap + 1, 'a'), "text/csv"});
  const auto over = Cmd("payouts", {"-csv"});
  EXPECT_EQ(over.status, 1);
  // The oversized export must leave standard output empty, because a truncated CSV file would look
  // like a complete one.
  EXPECT_EQ(over.out, "");
  EXPECT_THAT(over.err, HasSubstr(" ERROR payouts err="));
  EXPECT_THAT(over.err, HasSubstr("response body too large"));

  ctl_.Then("/v1/payouts", {200, std::string(cap, 'b'), "text/csv"});
  const auto whole = Cmd("payouts", {"-csv"});
  // Just the start of standard error is added to a failure message, to keep it readable if a large
  // body ended up there.
  EXPECT_EQ(whole.status, 0) << whole.err.substr(0, 500);
  // Sizes are compared instead of contents, so a failure does not print 64 MiB.
  EXPECT_EQ(whole.out.size(), cap);
}

// The payout list's columns line up whatever the amounts, statuses and destinations:
// the free text comes last.
TEST_F(Operator, PayoutListColumnsLineUp) {
  // The entries differ in the length of each printed value but the ID: 12.5 against 123456.75
  // credits, a short and a long tenant, two statuses and two channels. A column sized for the
  // first entry alone would shift in the second.
  ctl_.Then("/v1/payouts",
            JSON(200, R"([{"id":"po-0123456789ab","tenant":"alice","credits":12.5,"net_usd":11.9,"channel":"bank",)"
                      R"("destination":"DE00 1234","status":"approved","eligible":"2026-12-20T08:30:00Z"},)"
                      R"({"id":"po-ba9876543210","tenant":"a-much-longer-one","credits":123456.75,"net_usd":1234.5,)"
                      R"("channel":"paypal-business","destination":"x","status":"requested",)"
                      R"("eligible":"2026-12-21T09:00:00Z"}])"));
  const auto run = Cmd("payouts", {});
  ASSERT_EQ(run.status, 0) << run.err;
  // Without trimming, the final line feed would give a third, empty piece and the count below
  // would be wrong.
  const auto lines = base::Split(base::TrimSpace(run.out), '\n');
  ASSERT_EQ(lines.size(), 2u) << run.out;
  for (const std::string col : {" credits ", " USD net", "  eligible ", "  -> "}) {
    SCOPED_TRACE(col);
    EXPECT_EQ(lines[0].find(col), lines[1].find(col)) << run.out;
    // Needed beside the comparison above: a heading missing from both lines gives npos twice, and
    // these would compare equal.
    EXPECT_NE(lines[0].find(col), std::string::npos);
  }
}

// kyc before paid before reject before approve before the list.
TEST_F(Operator, PayoutsModePrecedence) {
  // The target shows which mode won, and the body shows that it took its own flags along.
  struct Case {
    std::vector<std::string> args;
    std::string target, body;
  };
  // Several rows name the weaker mode first, so the result cannot come from the order of the
  // flags. Given both -approve A and -paid B, only B is sent, to the paid route, and A is ignored.
  // List flags such as -status and -csv have no effect beside a decision.
  const std::vector<Case> cases = {
      {{"-approve", "A", "-paid", "B", "-ref", "R"}, "/v1/payouts/B/paid", R"({"ref":"R"})"},
      {{"-reject", "A", "-approve", "B", "-note", "n"}, "/v1/payouts/A/reject", R"({"note":"n"})"},
      {{"-approve", "A", "-reject", "B", "-paid", "C", "-ref", "R"}, "/v1/payouts/C/paid", R"({"ref":"R"})"},
      {{"-kyc", "verified", "-tenant", "t", "-approve", "A", "-paid", "B"}, "/v1/accounts/t/kyc",
       R"({"status":"verified"})"},
      {{"-approve", "A", "-status", "paid", "-csv"}, "/v1/payouts/A/approve", "{}"},
      {{"-status", "paid"}, "/v1/payouts?status=paid", ""},
      {{}, "/v1/payouts?status=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const size_t before = OperatorRequests().size();
    const auto run = Cmd("payouts", c.args);  // unscripted: the fake answers 404
    EXPECT_EQ(run.status, 1);
    const auto seen = OperatorRequests();
    // A command with several modes on its line must still send a single request; carrying out two
    // payout decisions in one run would fail here.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().body, c.body);
  }
}

// A missing required flag prints a usage that names it, then the command's flag list,
// and exits 2 before anything is sent or a key file is made: an empty ID must never
// reach a route as an empty path segment.
TEST_F(Operator, MissingRequiredFlagsPrintAUsageNamingThem) {
  // problem is compared from the start of standard error up to the usage heading, so its wording
  // must match exactly.
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string problem;  // the first line after "<command>: "
  };
  // Each row passes -ca, so that the flag under test is the one reported. The file it names does
  // not have to exist, since the check of the flags comes before it is read.
  std::vector<Case> cases = {
      {"trust", {"-ca", "ca.pem", "-level", "owned"}, "-id is required: the node ID (from dravok id)"},
      {"trust", {"-ca", "ca.pem", "-id", "n1"}, "-level is required: volunteer, partner or owned"},
      {"revoke", {"-ca", "ca.pem"}, "-id is required: the identity ID to revoke"},
      {"apikey", {"-ca", "ca.pem", "-class", "public"}, "-tenant is required (or -disable ID)"},
      {"credits", {"-ca", "ca.pem", "-add", "5"}, "-add needs -tenant: the account to credit"},
      {"credits", {"-ca", "ca.pem", "-add", "5", "-tenant", ""}, "-add needs -tenant: the account to credit"},
      {"payouts", {"-ca", "ca.pem", "-kyc", "verified"}, "-kyc needs -tenant: the account whose status is set"},
      {"payouts", {"-ca", "ca.pem", "-kyc", "verified", "-approve", "A"},
       "-kyc needs -tenant: the account whose status is set"},
      {"catalog-put", {"-ca", "ca.pem"}, "-file is required: a JSON file with one catalog entry"},
      {"catalog-delete", {"-ca", "ca.pem"}, "-name is required: the catalog entry to remove"},
      {"payouts", {"-ca", "ca.pem", "-approve", "A", "-paid", "B"}, "-paid needs -ref: the payment's reference"},
  };
  // A value that names something, given as "": refused as the flag left out would not be
  // (the payout decisions would list the payouts instead and exit 0).
  const std::vector<std::pair<std::string, std::vector<std::string>>> named = {
      {"token", {"role", "bind"}},
      {"trust", {"id", "level"}},
      {"limits", {"tenant"}},
      {"revoke", {"id"}},
      {"apikey", {"tenant", "class", "disable"}},
      {"audits", {"confirm"}},
      {"credits", {"tenant", "source"}},
      {"payouts", {"approve", "reject", "paid", "ref", "kyc", "tenant"}},
      {"catalog-put", {"file"}},
      {"catalog-delete", {"name"}},
  };
  // Builds one case for each command and flag. The empty value goes at the end, behind the good
  // one RequiredArgs may have given for the same flag, so the last value must be the one checked:
  // -id n1 ... -id "" reports that -id needs a value.
  for (const auto& [command, flags] : named) {
    for (const auto& flag : flags) {
      std::vector<std::string> args = {"-ca", "ca.pem"};
      for (auto& a : RequiredArgs(command)) args.push_back(a);
      // -ref belongs to -paid, so the case first names a payout and then leaves the reference as
      // the only thing wrong.
      if (flag == "ref") args.insert(args.end(), {"-paid", "P"});
      args.insert(args.end(), {"-" + flag, ""});
      cases.push_back({command, args, "-" + flag + " needs a value"});
    }
  }
  // Here the command's own flags are complete and -ca alone is missing, so the message must name
  // -ca.
  for (const auto& c : kCommands) {
    cases.push_back(
        {c, RequiredArgs(c), "-ca is required: the controller's trust anchor (root.pem under a two-tier CA, else ca.pem)"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + base::Join(c.args, " "));
    // Built by hand because Cmd would add a good -ca, which the cases made just above must run
    // without.
    std::vector<std::string> argv = {c.command, "-controller", ctl_.URL(), "-key", key_file().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = Dravok(argv, dir_.path());
    // Status 2 marks a wrong command line, as opposed to 1 for a command that was tried and
    // failed.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(base::StrCat(c.command, ": ", c.problem, "\nUsage of ", c.command, ":\n")));
    // The flag list follows, with the named flag in it.
    const std::string flag = c.problem.substr(0, c.problem.find(' '));
    // The flag is the first word of the problem: from "-id is required: ..." it is -id, looked up
    // as an indented line of the list.
    EXPECT_THAT(run.err, HasSubstr("\n  " + flag + " "));
  }
  // All requests are examined, not just the operator ones, since even an enrolment would be too
  // much at this point.
  EXPECT_TRUE(ctl_.AllRequests().empty());
  EXPECT_FALSE(fs::exists(key_file()));
}

// catalog-put reads its entry before anything else: a file that is not one named
// object fails without enrolling or making a key file.
TEST_F(Operator, CatalogPutRefusesABadFileBeforeAnyRequest) {
  // An empty err matches any text, so for those rows the ERROR record, the status and the empty
  // output are what is tested.
  struct Case {
    std::string name, content, err;
  };
  // "two objects" guards against reading the first object and ignoring the rest of the file.
  // "wrong member type" has a usable name, so it fails on the type of vram_gib and not on the
  // name.
  const std::vector<Case> cases = {
      {"array", R"([{"name":"m1"}])", ""},
      {"two objects", R"({"name":"m1"} {"name":"m2"})", ""},
      {"not json", "name: m1", ""},
      {"wrong member type", R"({"name":"m1","vram_gib":"big"})", ""},
      {"no name", R"({"file":"m.gguf"})", "the entry has no name"},
      {"missing file", "", "missing.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.name == "missing file" ? "missing.json" : c.name + ".json";
    // The missing file is left unwritten, and its name must then appear in the error.
    if (c.name != "missing file") std::ofstream(dir_ / file) << c.content;
    const auto run = Cmd("catalog-put", {"-file", file});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(" ERROR catalog-put err="));
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
  // Cmd supplied a good address, CA and token, so nothing but the check of the file can have kept
  // the command from enrolling.
  EXPECT_TRUE(ctl_.AllRequests().empty());
  EXPECT_FALSE(fs::exists(key_file()));
}

// Enrolment always uses TLS: every command refuses an address that is not https
// before the CA is read or a key file is made.
TEST_F(Operator, EveryCommandRefusesAPlainHTTPController) {
  for (const auto& c : kCommands) {
    // An address without a scheme is refused with the same message as one with the wrong scheme.
    for (const std::string url : {"http://127.0.0.1:9", "127.0.0.1:9", "ftp://127.0.0.1:9"}) {
      SCOPED_TRACE(c + " " + url);
      // "CA" names a file that was never created. If it were read before the address was checked,
      // the error would be about the file instead.
      std::vector<std::string> argv = {c, "-ca", "CA", "-controller", url, "-key", key_file().string()};
      for (auto& a : RequiredArgs(c)) argv.push_back(a);
      const auto run = Dravok(argv, dir_.path());
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(run.err,
                  HasSubstr("err=\"-controller must be an https URL: enrolment always uses TLS\""));
    }
  }
  const auto token = Dravok({"token", "-ca", "CA", "-controller", "http://127.0.0.1:9"}, dir_.path());
  EXPECT_EQ(token.status, 1);
  EXPECT_THAT(token.err, HasSubstr("https"));
  EXPECT_FALSE(fs::exists(key_file()));
  // The run above gives no -key, so the key file of the fixture would not show whether it wrote
  // one; this looks for operator.key in the working directory.
  EXPECT_FALSE(fs::exists(dir_ / "operator.key"));
}

// The key file makes the same identity enrol again without a token; enrolment
// problems end the command with the ERROR record.
TEST_F(Operator, EnrolmentWithAndWithoutToken) {
  ctl_.Then("/v1/tokens", JSON(200, R"({"token":"first"})"));
  const auto first = Cmd("token", {});
  ASSERT_EQ(first.status, 0) << first.err;
  // Read and write for the owner alone, since the file holds the private key.
  EXPECT_EQ(runtest::Mode(key_file()), 0600u);

  ctl_.Then("/v1/tokens", JSON(200, R"({"token":"second"})"));
  // Cmd cannot be used here because it adds the token. The key file from the first run is the only
  // thing that identifies the operator.
  const auto again = Dravok({"token", "-controller", ctl_.URL(), "-ca", ca_file_.string(), "-key",
                             key_file().string()},
                            dir_.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "second\n");

  // A token from a file (trimmed) admits a new key.
  std::ofstream(dir_ / "tok") << kOperatorToken << "\n";
  ctl_.Then("/v1/tokens", JSON(200, R"({"token":"third"})"));
  // "@tok" names a file in the working directory. The different key matters: op.key is already
  // known to the fake and would get in whatever the file held.
  const auto from_file = Dravok({"token", "-controller", ctl_.URL(), "-ca", ca_file_.string(), "-key",
                                 (dir_ / "other.key").string(), "-join-token", "@tok"},
                                dir_.path());
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, "third\n");

  // A file that exists and can be read but holds no certificate, to separate this failure from a
  // missing CA file.
  std::ofstream(dir_ / "notca.pem") << "not a certificate\n";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string err;
  };
  // The first two rows share new.key. The run without a token is refused, so the key is still
  // unknown when the wrong token is tried. The last two need neither a key nor a token, because
  // the CA is checked first.
  const std::vector<Case> cases = {
      {"unknown key without token",
       {"token", "-controller", ctl_.URL(), "-ca", ca_file_.string(), "-key", (dir_ / "new.key").string()},
       "a join token is required"},
      {"wrong token",
       {"token", "-controller", ctl_.URL(), "-ca", ca_file_.string(), "-key", (dir_ / "new.key").string(),
        "-join-token", "nope"},
       "invalid join token for this role"},
      {"unreadable CA", {"token", "-controller", ctl_.URL(), "-ca", "missing.pem"}, "missing.pem"},
      {"CA without a certificate", {"token", "-controller", ctl_.URL(), "-ca", "notca.pem"}, "bad CA PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = Dravok(c.argv, dir_.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(" ERROR token err="));
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

// Trailing "/" characters of the address are dropped before the route is appended.
TEST_F(Operator, TrailingSlashesOfTheAddressAreDropped) {
  // An empty list prints nothing, so this run's success shows in its status and in the recorded
  // request.
  ctl_.Then("/v1/machines", JSON(200, "[]"));
  const auto run = Dravok({"machines", "-controller", ctl_.URL() + "///", "-ca", ca_file_.string(), "-key",
                           key_file().string(), "-join-token", std::string(kOperatorToken)},
                          dir_.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const auto seen = OperatorRequests();
  ASSERT_EQ(seen.size(), 1u);
  // If the slashes were kept, the target would begin with several of them and miss the scripted
  // route.
  EXPECT_EQ(seen[0].target, "/v1/machines");
}

// The end of the first certificate in a PEM file, in seconds since 1970 (0 when unreadable).
time_t CertificateEnd(const fs::path& file) {
  const std::string pem = runtest::Read(file);
  // The BIO reads from the string's memory without copying it, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  // BIO_free accepts null, and by now the certificate has been parsed, so this one call covers the
  // good and the bad path.
  BIO_free(bio);
  if (!x) return 0;
  return static_cast<time_t>(pki::Certificate(x).NotAfter().Unix());
}

// The certificate is kept beside the key (0600) and used by the later runs: one
// enrolment for several commands, not one each. Near its end a run renews it over mutual
// TLS; one that does not fit (another key's, unreadable) is replaced by enrolling.
TEST(OperatorCertificate, KeptBesideTheKeyAndRenewedNearItsEnd) {
  using namespace std::chrono_literals;
  // Does not use the Operator fixture, because the fake must be built with a certificate lifetime
  // of 30 s and there it is built with the defaults.
  Scratch dir;
  testca::TestCA ca;
  fakectl::FakeController ctl(ca, {.cert_ttl = 30s});
  ctl.StaticToken("operator", "t");
  std::ofstream(dir / "ca.pem") << ca.AnchorPEM();
  // Scripts one reply per run and passes the token each time, so that a run which has to enrol
  // again can do so. Whether it did shows in the fake's request counts, not in the output.
  auto run = [&](const std::string& key) {
    ctl.Then("/v1/machines", JSON(200, "[]"));
    const auto r = Dravok({"machines", "-controller", ctl.URL(), "-ca", "ca.pem", "-key", key, "-join-token", "t"},
                          dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  run("op.key");
  run("op.key");
  run("op.key");
  // Three runs used the machines route but just the first one enrolled; the others took the
  // certificate from the file.
  EXPECT_EQ(ctl.Requests("/v1/enroll").size(), 1u);
  EXPECT_EQ(runtest::Mode(dir / "op.key.cert.pem"), 0600u);
  EXPECT_EQ(ctl.Requests("/v1/machines").size(), 3u);

  // Less than a third of its 30 s left (and a few seconds before its end): renewed, not
  // enrolled again. Counted from the certificate's own end, so that a slow machine (a
  // sanitizer build) cannot let it run out before the renewing run.
  std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(CertificateEnd(dir / "op.key.cert.pem")) - 8s);
  // Read after the wait and right before the run, so that any difference afterwards was made by
  // the renewal.
  const std::string before = runtest::Read(dir / "op.key.cert.pem");
  const auto renewing = run("op.key");
  // At 8 s before the end, less than the 10 s that make a third of the lifetime are left. The
  // enrolment count staying at 1 tells a renewal from a new enrolment.
  EXPECT_EQ(ctl.Requests("/v1/renew").size(), 1u) << renewing.err;
  EXPECT_EQ(ctl.Requests("/v1/enroll").size(), 1u);
  EXPECT_NE(runtest::Read(dir / "op.key.cert.pem"), before);
  EXPECT_EQ(runtest::Mode(dir / "op.key.cert.pem"), 0600u);

  // Another key's certificate, or no certificate at all, in the file: a fresh enrolment.
  run("other.key");
  // The certificate file is named after its key with .cert.pem added. The copied certificate comes
  // from the same CA, so what makes it unfit is that it belongs to a different key.
  fs::copy_file(dir / "op.key.cert.pem", dir / "other.key.cert.pem", fs::copy_options::overwrite_existing);
  run("other.key");
  std::ofstream(dir / "op.key.cert.pem") << "not a certificate\n";
  run("op.key");
  // The four are the first run of op.key, the first of other.key, other.key again after the copy,
  // and op.key again after its file was spoiled. With seven runs in all, the machines route was
  // reached seven times.
  EXPECT_EQ(ctl.Requests("/v1/enroll").size(), 4u);
  EXPECT_EQ(ctl.Requests("/v1/machines").size(), 7u);
}

// A server whose certificate is not of role controller is refused.
TEST(OperatorPeer, AServerThatIsNotAControllerIsRefused) {
  Scratch dir;
  testca::TestCA ca;
  // The fake uses the same CA that the command is given, so its certificate chain is accepted and
  // the role is the one thing wrong with it.
  fakectl::FakeController relay(ca, {.role = "relay"});
  relay.StaticToken("operator", "t");
  std::ofstream(dir / "ca.pem") << ca.AnchorPEM();
  const auto run = Dravok({"scaling", "-controller", relay.URL(), "-ca", "ca.pem", "-join-token", "t"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr(" ERROR scaling err="));
  EXPECT_THAT(run.err, HasSubstr("want controller"));
  // The refusal must come before the command's own request, so the operator route of the wrong
  // server never sees it.
  EXPECT_TRUE(relay.Requests("/v1/scaling").empty());
}

}  // namespace
