// The TLS set-up and enrolment: the real client side of enrolment, renewal and the
// revocation watch against this controller over loopback mutual TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/testkit.h"
#include "dravok/controller/core/tokens.h"
#include "net/recorder.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/renew.h"
#include "pki/x509gen.h"

namespace controller {
namespace {

using testing::LogCapture;
using testing::TLSController;
using namespace std::chrono_literals;

// The result is moved out, so the caller owns the key alone. An identity's ID is derived from the
// public half, so a test that needs the same identity twice keeps its key in a variable, while a
// second call gives a stranger.
base::SecretBytes NewKey() {
  auto key = pki::GenerateKey();
  EXPECT_TRUE(key);
  return std::move(*key);
}

// Waits (without asserting any time) until cond holds; false after a generous limit.
template <class F>
bool Eventually(F cond) {
  // 2000 tries with 5 ms between them give about 10 seconds of sleeping, plus whatever cond itself
  // takes.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return cond();
}

// Sets pki's clock for the life of the object.
class PkiClock {
 public:
  // SetClock hands back the clock it replaces, which the destructor puts back. The clock passed in
  // must outlive this object: declare it first, so that it is destroyed last.
  explicit PkiClock(base::Clock* c) : old_(pki::SetClock(c)) {}
  ~PkiClock() { pki::SetClock(old_); }

 private:
  base::Clock* old_;
};

// Success comes back as the text "enrolled", so a test that expects a refusal fails with a
// readable difference when the enrolment goes through.
std::string EnrollError(const TLSController& f, std::string_view role, const base::SecretBytes& key,
                        std::string_view token) {
  auto id = pki::Enroll({}, f.url, f.ca.AnchorPEM(), role, key, token);
  return id ? "enrolled" : id.error().message();
}

TEST(EnrollOverTLS, OneTimeStaticAndKnown) {
  TLSController f;
  ASSERT_FALSE(f.url.empty());
  // Capturing starts before the token is issued, so the last check of this test covers the issuing
  // call as well as the enrolments.
  LogCapture logs;
  auto op = f.Holder("operator");
  const std::string token = f.IssueToken(*op, R"({"role":"node","ttl":3600000000000,"trust":"partner"})");

  // A one-time token.
  auto key = NewKey();
  auto node = pki::Enroll({}, f.url, f.ca.AnchorPEM(), "node", key, token);
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node.value()->Self().Role, "node");
  const std::string node_id = node.value()->Self().ID;
  // The ID depends on the key alone, not on the role, the token or the certificate. That is what
  // lets the same key be recognised later.
  EXPECT_EQ(node_id, pki::ID(pki::PublicHalf(key)));
  // The token map is keyed by the token's hash, so a lookup has to hash the text first.
  EXPECT_EQ(f.c->oneTime.tokens.at(tokenHash(token)).UsedBy, node_id);
  EXPECT_EQ(f.c->idents.trust.at(node_id), "partner");
  EXPECT_EQ(f.c->idents.enrolled.at(node_id).Role, "node");
  EXPECT_NE(logs.Text().find("by=\"one-time token\""), std::string::npos) << logs.Text();
  // The use of the token must be on disk by the time the client has its answer. If it were only in
  // memory, a restart would load the token as unused and a second key could spend it.
  auto saved = base::ReadFile(f.c->StatePath, 1 << 20);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"used_by\": \"" + node_id + "\""), std::string::npos) << *saved;

  // The same token for another key: refused, and the retry without it is refused too.
  EXPECT_EQ(EnrollError(f, "node", NewKey(), token), "enroll: 401 Unauthorized: join token already used");

  // The role's static token, then the same key again as a known identity.
  auto key2 = NewKey();
  auto st = pki::Enroll({}, f.url, f.ca.AnchorPEM(), "node", key2, "node-static-4567");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(logs.Text().find("by=\"static token\""), std::string::npos);
  // No token is sent here: the previous enrolment with key2 is the only ground for letting it in.
  auto again = pki::Enroll({}, f.url, f.ca.AnchorPEM(), "node", key2, "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(logs.Text().find("by=\"known identity\""), std::string::npos);
  // A used token is retried without it, which the known identity passes.
  auto retried = pki::Enroll({}, f.url, f.ca.AnchorPEM(), "node", key, token);
  EXPECT_TRUE(retried) << retried.error().message();

  EXPECT_EQ(logs.Text().find(token), std::string::npos) << "the token text reached the log";
}

TEST(EnrollOverTLS, Refusals) {
  TLSController f;
  ASSERT_FALSE(f.url.empty());
  auto op = f.Holder("operator");
  const std::string relay_token = f.IssueToken(*op, R"({"role":"relay","ttl":3600000000000})");
  const std::string bound = f.IssueToken(*op, R"({"role":"node","ttl":3600000000000,"bind_id":")" +
                                                  std::string(32, 'f') + "\"}");
  auto revoked_key = NewKey();
  {
    // revokeLocked works on state guarded by mu and takes the held lock as an argument. The server
    // is already running, so its handlers may use the same state.
    Lock held(f.c->mu);
    // This identity never enrolled. Revoking it beforehand shows that a valid static token does
    // not get a revoked ID in.
    f.c->revokeLocked(held, pki::ID(pki::PublicHalf(revoked_key)), "test", "");
  }
  struct Case {
    std::string what, role, token;
    const base::SecretBytes* key;
    std::string want;
  };
  // The refused cases share this key, apart from the revoked one. None of them may make it known,
  // since a known identity passes without a valid token and would spoil the cases after it.
  auto fresh = NewKey();
  // enroll checks the role before it looks at the token, so both role cases end in 400 even though
  // one carries the operator's real token. A refusal by admitLocked is 403 for a revoked identity
  // and 401 otherwise. The wrong static token is the right one less its last character, so a
  // matching prefix is not enough.
  const std::vector<Case> cases = {
      {"no token", "node", "", &fresh, "enroll: 401 Unauthorized: a join token is required"},
      {"wrong static token", "node", "node-static-456", &fresh,
       "enroll: 401 Unauthorized: invalid join token for this role"},
      {"token of another role", "node", relay_token, &fresh, "enroll: 401 Unauthorized: join token is for another role"},
      {"bound token", "node", bound, &fresh, "enroll: 401 Unauthorized: join token is bound to another identity"},
      {"the controller's role", "controller", "op-static-0123", &fresh, "enroll: 400 Bad Request: unknown role"},
      {"unknown role", "wizard", "", &fresh, "enroll: 400 Bad Request: unknown role"},
      {"revoked identity", "node", "node-static-4567", &revoked_key, "enroll: 403 Forbidden: identity revoked"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(EnrollError(f, tc.role, *tc.key, tc.token), tc.want);
  }
  // Refusals leave the tokens as they were.
  EXPECT_TRUE(f.c->oneTime.tokens.at(tokenHash(relay_token)).UsedBy.empty());
  // A refused attempt with a bound token must not use it up, or anyone holding the text could
  // spoil it for the identity it is meant for.
  EXPECT_TRUE(f.c->oneTime.tokens.at(tokenHash(bound)).UsedBy.empty());
  EXPECT_FALSE(f.c->idents.enrolled.contains(pki::ID(pki::PublicHalf(fresh))));
}

TEST(EnrollOverTLS, RenewalAndTheRevocationWatch) {
  TLSController f;
  ASSERT_FALSE(f.url.empty());
  f.c->RevocationWait = 1h;  // only a revocation can answer a waiting poll
  auto op = f.Holder("operator");

  auto watcher = pki::Enroll({}, f.url, f.ca.AnchorPEM(), "node", NewKey(), "node-static-4567");
  ASSERT_TRUE(watcher) << watcher.error().message();
  auto victim_key = NewKey();
  auto victim = pki::Enroll({}, f.url, f.ca.AnchorPEM(), "gateway", victim_key,
                            f.IssueToken(*op, R"({"role":"gateway","ttl":60000000000})"));
  ASSERT_TRUE(victim) << victim.error().message();
  const std::string victim_id = victim.value()->Self().ID;

  // Renewal: a fresh certificate for the same key and role.
  const base::Bytes first_cert = victim.value()->Cert()->Leaf().DER();
  // This is a copy of the time, taken before the renewal moves Last forward in the map.
  const base::Time first_seen = f.c->idents.enrolled.at(victim_id).Last;
  ASSERT_TRUE(pki::Renew(**victim, {}, f.url));
  // Renew replaces the certificate inside the same Identity object, so the new leaf is read
  // through the same pointer.
  EXPECT_NE(victim.value()->Cert()->Leaf().DER(), first_cert);
  EXPECT_EQ(victim.value()->Self().ID, victim_id);
  EXPECT_GT(f.c->idents.enrolled.at(victim_id).Last, first_seen);

  // A connection of the victim's that stays open across the revocation.
  auto kept = victim.value()->HTTPClient(pki::ExpectRole("controller"));
  // Using the client now makes it connect before the revocation. Without this call its first
  // handshake might come afterwards, and the "kept connection" case would test the same thing as
  // the new one.
  auto before = kept->Do({.method = "POST", .url = f.url + "/v1/renew"});
  ASSERT_TRUE(before && before->status == 200);

  std::shared_ptr<pki::Identity> w = *watcher;
  // The lambda holds w and f by reference. The thread is declared after both, so it is stopped and
  // joined before either is destroyed.
  std::jthread watch([&](std::stop_token st) { pki::WatchRevocations(*w, st, f.url); });
  // The first poll answers at once; the second waits in the current generation.
  ASSERT_TRUE(Eventually([&] {
    // The lock is taken anew on each try and released between tries, so the poll's handler can get
    // mu and start waiting.
    Lock held(f.c->mu);
    // Revoking before the poll is parked could let an immediate answer deliver the news, and the
    // wake-up of a waiting poll would go untested.
    return f.c->revocation.revWake->Waiting() == 1;
  }));
  // The watcher does not know the ID yet, so a later true can only come from the revocation below.
  EXPECT_FALSE(w->Revoked(victim_id));

  auto resp = TLSController::Call(*op, "POST", f.url + "/v1/revoke", R"({"id":")" + victim_id + R"(","reason":"lost"})");
  EXPECT_EQ(resp.status, 204) << resp.body;
  // RevocationWait is an hour and Eventually gives up after some ten seconds, so a poll that
  // merely times out cannot make this pass.
  EXPECT_TRUE(Eventually([&] { return w->Revoked(victim_id); })) << "the parked poll was not answered";

  // On a connection opened before the revocation and on a new one alike, the route gate
  // turns the identity away with the answer that stops a node; the open attestation
  // token route stays reachable.
  auto fresh = victim.value()->HTTPClient(pki::ExpectRole("controller"));
  for (auto* client : {kept.get(), fresh.get()}) {
    SCOPED_TRACE(client == kept.get() ? "kept connection" : "new connection");
    for (const std::string& path :
         std::vector<std::string>{"/v1/renew", "/v1/revoked", "/v1/nodes/" + victim_id + "/assignment"}) {
      SCOPED_TRACE(path);
      auto r = client->Do({.method = path == "/v1/renew" ? "POST" : "GET", .url = f.url + path});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(r->body, "identity revoked\n");
    }
    auto token = client->Do({.method = "GET", .url = f.url + "/v1/attest/token/" + std::string(32, 'f')});
    ASSERT_TRUE(token) << token.error().message();
    // Only the gate's refusals are ruled out. The ID in the path is made up, so the route's own
    // status is left open.
    EXPECT_NE(token->status, 403);
    EXPECT_NE(token->status, 401);
  }
  EXPECT_FALSE(pki::Renew(**victim, {}, f.url));
  // The controller's own peer check knows the revocation too.
  EXPECT_TRUE(f.c->tlsID->Revoked(victim_id));
  watch.request_stop();
}

// Calls the handler without TLS, a server or the route gate, so a test can choose the signing time
// and read the raw status and body. An error reply shows up in the recorder, not as a failure
// here.
net::ResponseRecorder EnrollDirect(Controller& c, const base::SecretBytes& key, const std::string& role,
                                   const std::string& token, base::Time signed_at) {
  auto req = pki::NewEnrollRequest(key, role, token, signed_at);
  EXPECT_TRUE(req);
  net::Request r;
  r.method = "POST";
  r.body = *base::json::Encode(*req);
  net::ResponseRecorder w;
  c.enroll(r, w);
  return w;
}

TEST(EnrollHandler, RequestAge) {
  TLSController f;
  base::FakeClock clock(base::Time::Now());
  // The handler and the signing time now use the same stopped clock, which makes the ages below
  // exact to the second.
  f.c->Clock = &clock;
  struct Case {
    base::Duration age;
    int status;
  };
  // The limit of 120 s is inclusive and holds in both directions. An age of -121s means signed_at
  // is 121 s ahead of the clock, and it is refused with the same message as an old request. Each
  // case has a new key, so an earlier success cannot admit a later one.
  for (const Case& tc : std::vector<Case>{{120s, 200}, {121s, 401}, {-120s, 200}, {-121s, 401}}) {
    SCOPED_TRACE(base::FormatDuration(tc.age));
    auto w = EnrollDirect(*f.c, NewKey(), "node", "node-static-4567", clock.Now() - tc.age);
    EXPECT_EQ(w.status(), tc.status) << w.body;
    if (tc.status == 401) {
      EXPECT_EQ(w.body, "enrollment request too old\n");
    }
  }
  net::Request bad;
  // Truncated JSON fails at decoding, before the age or the signature is looked at.
  bad.body = "{";
  net::ResponseRecorder w;
  f.c->enroll(bad, w);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "bad request\n");

  // A request whose signature does not match its fields.
  auto req = pki::NewEnrollRequest(NewKey(), "node", "", clock.Now());
  ASSERT_TRUE(req);
  // The role is changed after signing, and to one that may enrol, so the signature is what fails.
  // The empty token is not reported because the signature is checked before admission.
  req->role = "relay";
  net::Request forged;
  forged.body = *base::json::Encode(*req);
  net::ResponseRecorder fw;
  f.c->enroll(forged, fw);
  EXPECT_EQ(fw.status(), 401);
  EXPECT_EQ(fw.body, "enrollment signature invalid\n");
}

TEST(EnrollHandler, WithoutTheCA) {
  // Without enableTLS there is no CA, and enroll answers 404 before it reads the body. The request
  // is otherwise well formed.
  auto c = NewController({});
  auto w = EnrollDirect(*c, NewKey(), "node", "x", base::Time::Now());
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "enrollment disabled\n");
}

TEST(EnrollHandler, FailedIssueGivesTheTokenBack) {
  // With two tiers the issuing certificate is the intermediate, whose end date the test can step
  // past.
  TLSController f(testca::Tiers::kTwo);
  ASSERT_FALSE(f.url.empty());
  auto op = f.Holder("operator");
  const std::string token =
      f.IssueToken(*op, R"({"role":"node","ttl":3600000000000,"trust":"owned","owner":"acme"})");
  auto key = NewKey();
  const std::string id = pki::ID(pki::PublicHalf(key));
  {
    // Past the intermediate's end the CA issues nothing.
    base::FakeClock late(f.c->CA->Cert.NotAfter() + 1h);
    // Only pki's clock moves. The controller keeps its own, so the request still counts as fresh,
    // is admitted and takes the token, and the failure comes afterwards in CA->Issue.
    PkiClock set(&late);
    auto w = EnrollDirect(*f.c, key, "node", token, f.c->Now());
    EXPECT_EQ(w.status(), 400);
    EXPECT_NE(w.body.find("CA certificate expired"), std::string::npos) << w.body;
  }
  // The admission had already marked the token used and recorded its trust and owner for the ID.
  // undoAdmitLocked has to take back all of it, and these records live in separate maps.
  const joinToken& tok = f.c->oneTime.tokens.at(tokenHash(token));
  EXPECT_TRUE(tok.UsedBy.empty());
  EXPECT_FALSE(tok.UsedAt.has_value());
  EXPECT_FALSE(f.c->idents.trust.contains(id));
  EXPECT_FALSE(f.c->books.owners.contains(id));
  EXPECT_FALSE(f.c->idents.enrolled.contains(id));
  // The saved state agrees with memory.
  auto reloaded = NewController({});
  // Loading the file into a second controller checks that the undo was saved too. A token left as
  // used on disk would be lost at the next restart although memory shows it free.
  ASSERT_TRUE(reloaded->LoadState(f.c->StatePath));
  EXPECT_TRUE(reloaded->oneTime.tokens.at(tokenHash(token)).UsedBy.empty());
  EXPECT_FALSE(reloaded->books.owners.contains(id));

  // pki's clock is back to normal after the block above, so the same key and token now succeed,
  // which proves the token was really given back.
  auto w = EnrollDirect(*f.c, key, "node", token, f.c->Now());
  EXPECT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(f.c->books.owners.at(id), "acme");
}

TEST(EnableTLS, TokenTextThatLeavesNoToken) {
  // In turn: no text, a role that takes no join token, spaces around the equals sign, blank
  // entries, and a role without a value. Each leaves the parsed map empty.
  for (std::string text : {"", "controller=abc", "node = b", " , ", "node="}) {
    SCOPED_TRACE(text);
    testca::TestCA ca;
    auto c = NewController({});
    // The error comes after the CA and controller.key have been loaded or created in the folder,
    // but before CA and JoinTokens are set on the controller.
    auto ctx = c->enableTLS(ca.Folder(), text);
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().message(), "mTLS needs -join-tokens (at least operator=..., to issue one-time tokens)");
  }
}

TEST(EnableTLS, OwnIdentityRevokedSetAndKeyFile) {
  testca::TestCA ca;
  auto c = NewController({});
  const std::string gone(32, 'e');
  // Set before enableTLS, which copies the revoked IDs into tlsID as it creates it.
  c->revocation.revoked[gone] = base::Time::Now();
  LogCapture logs;
  auto ctx = c->enableTLS(ca.Folder(), "operator=o1, gateway=g1");
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_TRUE(*ctx);
  // The space after the comma in the token text is dropped and does not become part of the role.
  EXPECT_EQ(c->JoinTokens, (std::map<std::string, std::string>{{"operator", "o1"}, {"gateway", "g1"}}));
  ASSERT_TRUE(c->tlsID);
  EXPECT_EQ(c->tlsID->Self().Role, "controller");
  EXPECT_TRUE(c->tlsID->Revoked(gone));
  const auto lifetime = c->tlsID->Cert()->Leaf().NotAfter() - c->tlsID->Cert()->Leaf().NotBefore();
  // The certificate spans 5 minutes more than the lifetime asked of Issue: 8760 hours plus 5
  // minutes.
  EXPECT_EQ(lifetime, std::chrono::hours(24 * 365) + 5min);

  auto key = base::ReadFile(ca.Folder() / "controller.key", 1024);
  ASSERT_TRUE(key);
  // enableTLS takes the public half from bytes 32 to 63 of this file, so a shorter key would not
  // do.
  EXPECT_EQ(key->size(), 64u);
  // The mask keeps the ordinary permission bits, and the comparison is exact: any access for group
  // or others fails the test.
  EXPECT_EQ(std::filesystem::status(ca.Folder() / "controller.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(logs.Text().find("controller CA ready ca=" + (ca.Folder() / "ca.pem").string() +
                             " controller_id=" + c->tlsID->Self().ID),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("two-tier"), std::string::npos);

  // The same key at the next start, with a new certificate.
  const std::string id = c->tlsID->Self().ID;
  // A second controller on the same folder plays the restart. It finds the controller.key the
  // first one wrote, and the ID follows from that key.
  auto c2 = NewController({});
  ASSERT_TRUE(c2->enableTLS(ca.Folder(), "operator=o1"));
  EXPECT_EQ(c2->tlsID->Self().ID, id);
}

TEST(EnableTLS, IntermediateExpiryWarning) {
  struct Case {
    base::Duration left;
    std::string want;  // the warning's left=, or "" for none
  };
  // 24 * 6 + 20 is 164 hours. RoundHour adds half an hour and cuts to whole hours: 164h29m becomes
  // 164h59m and then 164h, while 164h31m becomes 165h01m and then 165h. At exactly 168 hours
  // nothing is logged, because the comparison with the warning limit is strict.
  const std::vector<Case> cases = {
      {std::chrono::hours(24 * 6 + 20), "164h0m0s"},
      {std::chrono::hours(24 * 6 + 20) + 29min, "164h0m0s"},
      {std::chrono::hours(24 * 6 + 20) + 31min, "165h0m0s"},
      {std::chrono::hours(24 * 7), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(base::FormatDuration(tc.left));
    testca::TestCA ca(testca::Tiers::kTwo);
    const base::Time expires = ca.CA().Cert.NotAfter();
    base::FakeClock clock(expires - tc.left);
    // pki gets the same clock as the controller, so certificates are issued at the very moment
    // from which the time left is counted.
    PkiClock set(&clock);
    auto c = NewController({});
    c->Clock = &clock;
    LogCapture logs;
    ASSERT_TRUE(c->enableTLS(ca.Folder(), "operator=o1"));
    const std::string text = logs.Text();
    // This line is expected in every case, with or without the warning. The expiry is cut to whole
    // seconds just as enableTLS does before logging it.
    EXPECT_NE(text.find("INFO two-tier CA: issuing with an intermediate under an offline root intermediate_expires=" +
                        base::FormatRFC3339(expires.UTC().Truncate(1s))),
              std::string::npos)
        << text;
    const std::string warning = "WARN intermediate CA expires soon; issue the next one (dravok intermediate)";
    if (tc.want.empty()) {
      EXPECT_EQ(text.find(warning), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(warning + " left=" + tc.want), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace controller
