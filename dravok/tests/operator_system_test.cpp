// The operator commands, run as the built program against a real `dravok controller`
// over mutual TLS: each enrols as operator and changes or reads the controller through
// its operator routes; against a controller without TLS every command fails at enrolment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "dravok/tests/run.h"
#include "pki/enroll.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "pki/x509gen.h"
#include "dravok/wire/descriptor.h"
#include "dravok/wire/envelope.h"
#include "platform/process.h"
#include "platform/system.h"
#include "testing/kit/scratch.h"

namespace {

namespace fs = std::filesystem;
using runtest::Read;
using runtest::Scratch;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Start registers this value for the operator role and Cmd passes it as the default join token.
// The tests also search standard error for it, to show that it is not leaked there, so it must
// stay a string that could not turn up in a message by chance.
constexpr std::string_view kOperatorToken = "op-static-e2e";
constexpr std::string_view kNodeToken = "node-static-e2e";

// The constructor only writes input files; a test that wants the TLS controller calls Start first,
// because URL() and Cmd need the port it picks and the CA under tls. The last test skips Start and
// runs a controller of its own in the same directory.
class OperatorSystem : public testing::Test {
 protected:
  // Start passes no flag for catalog.json, yet the first test expects the catalog commands'
  // changes in that very file, so its name matters. It begins with m1, which catalog-delete
  // removes, while entry.json holds m2 for catalog-put to add.
  OperatorSystem() {
    std::ofstream(dir_ / "catalog.json")
        << R"([{"name":"m1","file":"m1.gguf","sha256":")" << std::string(64, 'a') << R"(","size":100}])";
    // The amounts expected later come from these prices. At 1 credit per million input tokens, 10
    // million tokens cost 10 credits; at 0.01 USD per credit, a payout of 5 credits is worth 0.05
    // USD.
    std::ofstream(dir_ / "prices.json") << R"({"credit_usd":0.01,"default":{"in_per_m":1,"out_per_m":2}})";
    std::ofstream(dir_ / "entry.json") << R"({"name":"m2","file":"m2.gguf","sha256":")" << std::string(64, 'b')
                                       << R"(","size":200})";
  }

  // Returns void because ASSERT_TRUE needs that inside a helper. The assertion prints the
  // controller's standard error when it did not become ready, which is where the reason for a
  // failed start would be.
  void Start() {
    // The port is chosen here rather than by the controller, since -listen and URL() must name the
    // same one.
    port_ = platform::FreeLoopbackPort().value_or(0);
    // The relative file names are meant for the scratch directory, which is passed along as the
    // working directory. The 1 ms hold lets earnings become payable within the test, and "bank"
    // must be among the channels because the payout request below uses it.
    ctl_.emplace(std::vector<std::string>{"-listen", "127.0.0.1:" + std::to_string(port_), "-tls-dir", "tls",
                                          "-join-tokens", base::StrCat("operator=", kOperatorToken), "-state",
                                          "state.json", "-prices", "prices.json", "-payout-channels", "bank, paypal",
                                          "-earn-hold", "1ms"},
                 dir_.path(), port_);
    ASSERT_TRUE(ctl_->ready()) << ctl_->Err();
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The command with the controller, CA and key flags, then args; with a token unless "".
  runtest::Run Cmd(const std::string& command, std::vector<std::string> args,
                   std::string_view token = kOperatorToken) {
    // Every call names the same op.key, so all commands of a test act as one operator identity.
    std::vector<std::string> argv = {command, "-controller", URL(), "-ca", (dir_ / "tls" / "ca.pem").string(),
                                     "-key", (dir_ / "op.key").string()};
    // An empty token leaves the flag out altogether. Passing it with an empty value would test
    // something else than a run without a token.
    if (!token.empty()) argv.insert(argv.end(), {"-join-token", std::string(token)});
    argv.insert(argv.end(), args.begin(), args.end());
    // Running in the scratch directory is what lets a test name entry.json without a path.
    return runtest::Dravok(argv, dir_.path());
  }

  // Declared before ctl_, so it is destroyed after it: the controller object goes away while the
  // directory it was started in still exists.
  Scratch dir_;
  int port_ = 0;
  std::optional<runtest::ControllerProcess> ctl_;
};

// One command with its expected end. The steps share one controller and run in table order, so a
// step may rest on what earlier ones left behind; moving or removing one can break those after it.
struct Step {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  // 0 for a command that succeeded, 1 for one the controller refused. A refused step has an empty
  // out, which then demands that nothing was printed.
  int status;
  std::string out;  // a regular expression standard output must match whole
  std::string err;  // text standard error must hold ("" = nothing is written)
};

// Works in three stages: a gateway, a node and two accounts are set up through the real routes,
// the table of steps is run over that data, and the last checks look at the catalog file, the
// revoked gateway and a run without a token.
TEST_F(OperatorSystem, EveryCommandWorksAgainstTheController) {
  Start();

  // A gateway enrolled with a token the operator made.
  auto token = Cmd("token", {"-role", "gateway", "-ttl", "10m", "-note", "gw one"});
  ASSERT_EQ(token.status, 0) << token.err;
  // Standard output must be the token and a line feed, nothing more, so that it can be used
  // directly. TrimSpace drops the line feed before enrolling.
  ASSERT_THAT(token.out, MatchesRegex("[^ \n]+\n"));
  EXPECT_EQ(token.err, "");
  auto gw_key = pki::GenerateKey();
  ASSERT_TRUE(gw_key);
  auto gateway = pki::Enroll({}, URL(), Read(dir_ / "tls" / "ca.pem"), "gateway", *gw_key,
                             base::TrimSpace(token.out));
  ASSERT_TRUE(gateway) << gateway.error().message();
  // Kept for the last step, which revokes the gateway by this ID.
  const std::string gateway_id = (*gateway)->Self().ID;
  auto gw_client = (*gateway)->HTTPClient(pki::ExpectRole("controller"));
  // Shows that the gateway is admitted before the steps run. Without this, the refusal at the end
  // would not prove that the revocation caused it.
  auto state = gw_client->Do({.method = "GET", .url = URL() + "/v1/state"});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->status, 200);

  // A lambda that returns a value cannot use ASSERT_TRUE, so a failed request is recorded and an
  // empty response handed back; callers then check the status themselves.
  auto gw_post = [&](const std::string& path, const std::string& body) {
    auto r = gw_client->Do({.method = "POST", .url = URL() + path, .body = body});
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    return r ? *r : net::ClientResponse{};
  };
  auto setup = [&](const std::string& command, std::vector<std::string> args) {
    auto r = Cmd(command, std::move(args));
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  };

  // Data for the reading commands: olga's node (one GPU of 24 GiB in machine rig-7) joins
  // with the token the gateway asked for her, carol's usage on it earns olga credits, and
  // olga asks for 5 of them to be paid out; a gateway spot check compares the node with an
  // owned reference.
  setup("credits", {"-tenant", "olga", "-add", "1"});
  setup("credits", {"-tenant", "carol", "-add", "100"});
  auto node_token = gw_post("/v1/tenants/olga/node-token", "{}");
  ASSERT_EQ(node_token.status, 200) << node_token.body;
  // The 9 is the length of "token":" with its quotes, so the position is the token's first
  // character. The token is then read up to the next quote, which assumes it holds no escaped
  // quote.
  const size_t tok_at = node_token.body.find("\"token\":\"") + 9;
  const std::string tok = node_token.body.substr(tok_at, node_token.body.find('"', tok_at) - tok_at);
  auto node_key = pki::GenerateKey();
  ASSERT_TRUE(node_key);
  auto node = pki::Enroll({}, URL(), Read(dir_ / "tls" / "ca.pem"), "node", *node_key, tok);
  ASSERT_TRUE(node) << node.error().message();
  // The controller knows the node by this ID, while box-1 is just its display name. Usage and
  // audits must refer to the ID.
  const std::string box_id = (*node)->Self().ID;
  std::shared_ptr<pki::HTTPClient> node_client = (*node)->HTTPClient(pki::ExpectRole("controller"));
  wire::Descriptor d;
  d.Node = "box-1";
  d.Machine = "rig-7";
  // 24576 MB divided by 1024 gives the 24.0 GiB that the machines step expects as the total of
  // rig-7.
  d.Backends.push_back(wire::BackendStatus{
      .Engine = "cuda",
      .Status = "ok",
      .Devices = {wire::Device{.ID = "CUDA0", .Backend = "CUDA", .Name = "card", .TotalMB = 24576, .FreeMB = 24000,
                               .TotalGB = 24}},
      .Bench = wire::BenchResult{}});
  auto registered = wire::post({}, [&](const net::ClientRequest& r) { return node_client->Do(r); }, *node_key,
                               URL() + "/v1/nodes", d);
  ASSERT_TRUE(registered) << registered.error().message();
  // 10 million input tokens at 1 credit per million: carol pays 10, olga earns 7.
  auto usage = gw_post("/v1/usage", base::StrCat(R"([{"request_id":"u-1","tenant":"carol","model":"m1",)",
                                                 R"("input_tokens":10000000,"node_id":")", box_id, R"("}])"));
  // The same report supplies the 10000000 tokens that the limits steps show for carol today.
  EXPECT_EQ(usage.status, 200) << usage.body;
  auto released = gw_client->Do({.method = "GET", .url = URL() + "/v1/tenants/olga/contributions"});
  // The request may fail outright or be answered with another status, and the message covers both
  // cases. The payout asked for below needs olga's earnings to be past the hold.
  ASSERT_TRUE(released && released->status == 200) << (released ? released->body : released.error().message());
  setup("payouts", {"-kyc", "verified", "-tenant", "olga"});
  // Taking 5 of the 7 earned credits leaves 2, and with the gift of 1 that is the balance of 3.00
  // the later steps expect for olga.
  auto asked = gw_post("/v1/tenants/olga/payouts", R"({"credits":5,"channel":"bank","destination":"IBAN 1"})");
  ASSERT_EQ(asked.status, 200) << asked.body;
  const size_t id_at = asked.body.find("\"id\":\"") + 6;
  const std::string payout_id = asked.body.substr(id_at, asked.body.find('"', id_at) - id_at);
  // This ID never enrols: the trust level is set for it all the same, and the audit can then name
  // it as the owned reference.
  const std::string reference(32, 'f');
  setup("trust", {"-id", reference, "-level", "owned"});
  auto audit = gw_post("/v1/audits", base::StrCat(R"({"node":")", box_id, R"(","reference":")", reference,
                                                  R"(","model":"m1","similarity":0.9,"request_id":"u-1"})"));
  EXPECT_EQ(audit.status, 204) << audit.body;

  const std::string node_id(32, 'e');
  // Output patterns must match whole, so parentheses and the bar are escaped. The order carries
  // meaning: the account still shows 12.50 after the refused -3, the second removal of m1 finds
  // nothing, and the gateway is revoked last.
  const std::vector<Step> steps = {
      {"limits set", "limits", {"-tenant", "alice", "-rpm", "5", "-tpm", "100", "-tpd", "1000"}, 0,
       "alice: rpm 5, tpm 100, tpd 1000 \\(0: none\\)\n", ""},
      {"limits listed", "limits", {}, 0,
       "defaults: tpm 0, tpd 0\n  alice                rpm 5, tpm 100, tpd 1000\n  today carol          10000000 tokens\n", ""},
      {"limits removed", "limits", {"-tenant", "alice"}, 0, "alice: rpm 0, tpm 0, tpd 0 \\(0: none\\)\n", ""},
      {"limits gone", "limits", {}, 0, "defaults: tpm 0, tpd 0\n  today carol          10000000 tokens\n", ""},
      {"credits added", "credits", {"-tenant", "alice", "-add", "12.5", "-note", "inv 7"}, 0,
       "alice: balance 12\\.50 \\(gift 12\\.50, purchased 0\\.00, earned 0\\.00, owed 0\\.00\\)\n", ""},
      {"negative credits refused", "credits", {"-tenant", "alice", "-add", "-3"}, 1, "",
       "400 Bad Request: need a tenant, credits > 0 and source gift or purchase"},
      {"credits shown", "credits", {"-tenant", "alice"}, 0,
       "alice: balance 12\\.50 .*, spent 0\\.00\n  [-0-9]+ [0-9:]+ gift +12\\.5000 +inv 7\n", ""},
      {"balances", "credits", {}, 0,
       "billing: true\n  alice +12\\.50\n  carol +90\\.00\n  olga +3\\.00\n", ""},
      {"the owner's account", "credits", {"-tenant", "olga"}, 0,
       "olga: balance 3\\.00 \\(gift 1\\.00, purchased 0\\.00, earned 2\\.00, owed 0\\.00\\), spent 0\\.00\n"
       "(  .*\n)*  [-0-9]+ [0-9:]+ earned +7\\.0000 .*\n(  .*\n)*",
       ""},
      {"unknown account", "credits", {"-tenant", "bob"}, 1, "", "404 Not Found: no such account"},
      {"kyc set", "payouts", {"-kyc", "verified", "-tenant", "alice", "-note", "passport"}, 0,
       "alice: kyc \"verified\"\n", ""},
      {"kyc of an unknown account", "payouts", {"-kyc", "verified", "-tenant", "bob"}, 1, "",
       "404 Not Found: no such account"},
      {"payouts listed", "payouts", {"-status", "requested"}, 0,
       payout_id + " +requested +olga +5\\.0000 credits +0\\.05 USD net  eligible [-0-9]+ [0-9:]+  -> bank: IBAN 1\n",
       ""},
      {"none paid yet", "payouts", {"-status", "paid"}, 0, "", ""},
      {"payouts as csv", "payouts", {"-csv"}, 0,
       "id,tenant,credits,fee_credits,net_usd,channel,destination,status,requested,decided,paid,by,ref,note\n" +
           payout_id + ",olga,5(\\.0+)?,0(\\.0+)?,0\\.05,bank,IBAN 1,requested,.*\n",
       ""},
      {"approval before the cooldown", "payouts", {"-approve", payout_id}, 1, "", "409"},
      {"unknown payout", "payouts", {"-approve", "po-0123"}, 1, "", "404 Not Found: no such payout"},
      {"machines", "machines", {}, 0,
       "rig-7 +total +24\\.0 GiB  placed +[0-9]+\\.[0-9] GiB  free +[0-9]+\\.[0-9] GiB  box-1\n", ""},
      {"audits", "audits", {}, 0,
       "box-1 +[a-z]* +" + box_id.substr(0, 12) +
           "  similarity  1 checks mean  0\\.90 \\| likelihood  0 checks mean  0\\.00 \\| clean    0, checked +[0-9]+%  ok\n",
       ""},
      {"audits as JSON", "audits", {"-json"}, 0, "\\[\n  \\{\n    \"node\": \"" + box_id + "\",\n(.*\n)*\\]\n", ""},
      {"trust", "trust", {"-id", node_id, "-level", "partner"}, 0, "trust of " + node_id + " is now partner\n", ""},
      {"catalog put", "catalog-put", {"-file", "entry.json"}, 0, "catalog entry saved: m2\n", ""},
      {"catalog delete", "catalog-delete", {"-name", "m1"}, 0, "catalog entry removed: m1\n", ""},
      {"catalog delete unknown", "catalog-delete", {"-name", "m1"}, 1, "", "404 Not Found: no such model"},
      {"revoke the gateway", "revoke", {"-id", gateway_id, "-reason", "test"}, 0, "revoked " + gateway_id + "\n",
       ""},
  };
  // Expectations rather than assertions are used inside, so one failing step does not hide the
  // results of the rest.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = Cmd(s.command, s.args);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_THAT(r.out, MatchesRegex(s.out));
    // The empty case needs its own comparison, because every string contains the empty string and
    // HasSubstr would accept any output.
    if (s.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(s.err));
    }
  }

  // The catalog file holds what the two catalog commands did.
  const std::string catalog = Read(dir_ / "catalog.json");
  EXPECT_THAT(catalog, HasSubstr("m2.gguf"));
  EXPECT_THAT(catalog, Not(HasSubstr("m1.gguf")));

  // The revoked gateway is refused from now on.
  auto refused = gw_client->Do({.method = "GET", .url = URL() + "/v1/state"});
  // Either form counts as a refusal: the request may fail below HTTP, or be answered with 403.
  EXPECT_TRUE(!refused || refused->status == 403);

  // The operator's key enrolled once: a run without any token still works.
  auto again = Cmd("limits", {}, "");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "defaults: tpm 0, tpd 0\n  today carol          10000000 tokens\n");
  // The token was on the controller's command line and in the runs above, yet must not appear in
  // what it logs.
  EXPECT_THAT(ctl_->Err(), Not(HasSubstr(std::string(kOperatorToken))));
}

TEST_F(OperatorSystem, InvitesAndAPIKeys) {
  Start();
  auto invite = Cmd("invite", {"-credits", "25", "-uses", "2", "-ttl", "48h"});
  EXPECT_EQ(invite.status, 0) << invite.err;
  EXPECT_THAT(invite.out, MatchesRegex("[^ \n]+\n"));
  // The code alone goes to standard output and the explanation to standard error, so a script can
  // capture the code.
  EXPECT_THAT(invite.err, HasSubstr("valid until "));

  auto refused = Cmd("apikey", {"-tenant", "Alice Smith"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("400 Bad Request: tenant: lowercase letters, digits, . _ -"));

  // The key issued for alice, then disabled by its ID (named on standard error).
  auto issued = Cmd("apikey", {"-tenant", "alice", "-class", "public"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  EXPECT_THAT(issued.out, MatchesRegex("[^ \n]+\n"));
  ASSERT_THAT(issued.err, HasSubstr(" for tenant alice (shown once; only its hash is stored)"));
  // The 4 skips "key " itself, and the ID runs to the next space: "key k1 for tenant alice" would
  // give k1.
  const size_t at = issued.err.find("key ") + 4;
  const std::string key_id = issued.err.substr(at, issued.err.find(' ', at) - at);
  auto disabled = Cmd("apikey", {"-disable", key_id});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "disabled " + key_id + "\n");
}

TEST_F(OperatorSystem, Scaling) {
  Start();
  auto r = Cmd("scaling", {});
  EXPECT_EQ(r.status, 0) << r.err;
  // No gateway has enrolled in this test, hence 0. Just the start is compared, since further
  // sections may follow.
  EXPECT_THAT(r.out, ::testing::StartsWith("0 gateways reporting demand\n"));
  EXPECT_EQ(r.err, "");
}

// Start and Cmd are left aside, as they assume TLS and its CA file. The argument lists are built
// by hand around a controller started without -tls-dir.
TEST_F(OperatorSystem, EveryCommandFailsAtEnrolmentAgainstAPlainController) {
  const int port = platform::FreeLoopbackPort().value_or(0);
  runtest::ControllerProcess plain({"-listen", "127.0.0.1:" + std::to_string(port)}, dir_.path(), port);
  ASSERT_TRUE(plain.ready()) << plain.Err();
  // Any CA will do: the plain controller never shows a certificate.
  auto root = runtest::Dravok({"root-init", "-out", "root"}, dir_.path());
  ASSERT_EQ(root.status, 0) << root.err;

  // Each entry carries the flags its command cannot run without; otherwise it would stop at the
  // usage text and never get as far as enrolment.
  const std::vector<std::vector<std::string>> commands = {
      {"token"},
      {"trust", "-id", "n1", "-level", "owned"},
      {"invite"},
      {"limits"},
      {"revoke", "-id", std::string(32, 'a')},
      {"apikey", "-tenant", "t"},
      {"audits"},
      {"credits"},
      {"payouts"},
      {"scaling"},
      {"machines"},
      {"catalog-put", "-file", "entry.json"},
      {"catalog-delete", "-name", "m1"},
  };
  const std::string https = "https://127.0.0.1:" + std::to_string(port);
  for (const auto& c : commands) {
    SCOPED_TRACE(c[0]);
    std::vector<std::string> argv = c;
    // The address says https while the port speaks plain HTTP, so it is the TLS connection that
    // fails, not the check of the address.
    argv.insert(argv.end(), {"-controller", https, "-ca", (dir_ / "root" / "root.pem").string(), "-key",
                             (dir_ / "op.key").string(), "-join-token", std::string(kOperatorToken)});
    auto r = runtest::Dravok(argv, dir_.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(base::StrCat("ERROR ", c[0], " err=")));
    EXPECT_THAT(r.err, HasSubstr("enroll"));
    EXPECT_THAT(r.err, Not(HasSubstr(std::string(kOperatorToken))));
  }
  // An http address is refused before anything is sent.
  auto r = runtest::Dravok({"limits", "-controller", "http://127.0.0.1:" + std::to_string(port), "-ca",
                            (dir_ / "root" / "root.pem").string(), "-key", (dir_ / "op2.key").string()},
                           dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("-controller must be an https URL: enrolment always uses TLS"));
  // A key name of its own is used because the runs above may already have made op.key. Its absence
  // shows that the refusal came before any key was written.
  EXPECT_FALSE(fs::exists(dir_ / "op2.key"));
}

}  // namespace
