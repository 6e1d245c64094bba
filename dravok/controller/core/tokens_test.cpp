// Join tokens: the static-token text, issuing one-time tokens, pruning, and admission.
#include "dravok/controller/core/tokens.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "dravok/controller/core/testkit.h"
#include "dravok/wire/tables.h"
#include "net/recorder.h"
#include "pki/enroll.h"

namespace controller {
namespace {

using testing::LogCapture;
using testing::TempDir;
using namespace std::chrono_literals;

// The whole map is compared, so a pair kept by mistake fails a case just as a missing one does.
TEST(JoinTokenText, StaticPairs) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"operator=op1, node=n1", {{"operator", "op1"}, {"node", "n1"}}},
      {"  gateway=g1 ,relay=r1  ", {{"gateway", "g1"}, {"relay", "r1"}}},
      // Only the whole piece is trimmed: "node " is no role, so nothing is kept.
      {"node = n1", {}},
      {"operator=op1,node = n1", {{"operator", "op1"}}},
      {"node=first,node=second", {{"node", "second"}}},
      {"ledger=a=b", {{"ledger", "a=b"}}},
      {"node=,justtext,=x", {}},
      {"", {}},
      {",,,", {}},
      // The controller's role can never be admitted by a token.
      {"controller=c1,operator=op1", {{"operator", "op1"}}},
      {"controller=c1", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(parseJoinTokens(tc.text), tc.want);
  }
}

TEST(JoinTokenText, IgnoredRoleIsNamedButItsTokenNeverLogged) {
  // The capture has to exist before the parse, since the warning is written during it.
  LogCapture logs;
  EXPECT_TRUE(parseJoinTokens("controller=secret-value-9").empty());
  EXPECT_NE(logs.Text().find("role=controller"), std::string::npos) << logs.Text();
  EXPECT_EQ(logs.Text().find("secret-value-9"), std::string::npos) << logs.Text();
}

TEST(JoinTokenText, NewTokensAndTheirHash) {
  wire::InitTables();
  const RE2 form(R"(jt1\.[0-9a-f]{48})");
  auto a = newTokenText();
  auto b = newTokenText();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(RE2::FullMatch(*a, form)) << *a;
  // The prefix "jt1." gives 4 characters and the 24 random bytes give 48 hex digits, 52 in all.
  EXPECT_EQ(a->size(), 52u);
  EXPECT_NE(*a, *b);
  // This is the well-known SHA-256 of "abc". It pins the digest and its lower-case hex form
  // together; changing either would cut saved tokens off from the texts their holders present.
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(tokensEqual("same", "same"));
  // Equal lengths with only the last byte different take this pair through the byte comparison.
  // The pair below shares its first four bytes and is told apart by length alone.
  EXPECT_FALSE(tokensEqual("same", "samf"));
  EXPECT_FALSE(tokensEqual("same", "same-but-longer"));
}

// Calls the issue handler directly on a test controller, with a recorder in place of a connection.
// The fake clock moves only when told to, so expiry times can be compared exactly.
class IssueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wire::InitTables();
    // A successful issue writes the state file, so each test gets its own folder and finds no
    // state left by another.
    c_->StatePath = (dir_.path() / "state.json").string();
  }
  // The request carries no TLS details, so the caller's ID comes out empty, and so does the stored
  // token's Issuer.
  net::ResponseRecorder Issue(const std::string& body) {
    net::Request req;
    req.method = "POST";
    req.body = body;
    net::ResponseRecorder w;
    c_->issueToken(req, w);
    return w;
  }

  // The controller is built on this clock, so the clock is declared first: members are built in
  // this order and destroyed in reverse, and the clock outlives its user.
  base::FakeClock clock_{testing::T0()};
  std::unique_ptr<Controller> c_ = testing::NewTestController(clock_);
  TempDir dir_;
};

// All cases run against one controller, so tokens from accepted requests stay in the map while
// later cases run.
TEST_F(IssueTest, Requests) {
  // Seven days in nanoseconds: 7 x 24 x 3600 x 1000000000. This is the longest lifetime accepted,
  // and week_plus is the shortest one refused for being too long.
  const std::string week = std::to_string(int64_t{604800000000000});
  const std::string week_plus = std::to_string(int64_t{604800000000001});
  struct Case {
    std::string body;
    int status;
    std::string err;  // the refusal's text, or the stored trust on success
  };
  const std::vector<Case> cases = {
      {"not json", 400, "bad request"},
      {R"({"role":"node","ttl":"1h"})", 400, "bad request"},
      {R"({"role":"node","ttl":3600000000000,"note":")" + std::string(70000, 'n') + "\"}", 400, "bad request"},
      {R"({"role":"controller","ttl":3600000000000})", 400, "unknown role"},
      {R"({"role":"","ttl":3600000000000})", 400, "unknown role"},
      {R"({"role":"node","ttl":0})", 400, "ttl must be between 0 and 7 days"},
      {R"({"role":"node","ttl":-5})", 400, "ttl must be between 0 and 7 days"},
      {R"({"role":"node","ttl":)" + week_plus + "}", 400, "ttl must be between 0 and 7 days"},
      {R"({"role":"node","ttl":)" + week + "}", 200, "volunteer"},
      {R"({"role":"node","ttl":1,"bind_id":")" + std::string(31, 'a') + "\"}", 400,
       "bind_id must be a 32-hex-digit identity ID"},
      {R"({"role":"node","ttl":1,"bind_id":")" + std::string(33, 'a') + "\"}", 400,
       "bind_id must be a 32-hex-digit identity ID"},
      {R"({"role":"node","ttl":1,"bind_id":")" + std::string(32, 'z') + "\"}", 200, "volunteer"},
      {R"({"role":"node","ttl":1,"trust":"tee"})", 400,
       "trust must be volunteer, partner or owned (tee needs attestation)"},
      {R"({"role":"gateway","ttl":1,"trust":"owned"})", 200, "owned"},
      {R"({"role":"relay","ttl":1,"owner":"alice"})", 400, "owner: an account name, for node tokens"},
      {R"({"role":"node","ttl":1,"owner":"Alice"})", 400, "owner: an account name, for node tokens"},
      {R"({"role":"node","ttl":1,"owner":"alice.b-2","trust":"partner"})", 200, "partner"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 120));
    // Counted afresh for each case, because earlier accepted cases have already added tokens.
    const size_t before = c_->oneTime.tokens.size();
    auto w = Issue(tc.body);
    ASSERT_EQ(w.status(), tc.status) << w.body;
    if (tc.status != 200) {
      // The recorded body of a refusal is its message followed by a newline.
      EXPECT_EQ(w.body, tc.err + "\n");
      EXPECT_EQ(c_->oneTime.tokens.size(), before);
      continue;
    }
    auto resp = base::json::Decode<TokenResponse>(w.body);
    ASSERT_TRUE(resp) << w.body;
    EXPECT_TRUE(RE2::FullMatch(resp->Token, R"(jt1\.[0-9a-f]{48})")) << resp->Token;
    // Looking up the hash of the returned text shows that the reply and the stored entry belong to
    // the same token.
    auto it = c_->oneTime.tokens.find(tokenHash(resp->Token));
    ASSERT_NE(it, c_->oneTime.tokens.end());
    // For accepted requests, err holds the expected trust level, which is "volunteer" where the
    // body names none.
    EXPECT_EQ(it->second.Trust, tc.err);
    // Several cases ask for a lifetime of 1 ns, so this also shows that the expiry passes through
    // the JSON reply without being rounded to seconds, as the log line is.
    EXPECT_EQ(it->second.Expires, resp->Expires);
    EXPECT_TRUE(it->second.UsedBy.empty());
    EXPECT_EQ(it->second.Issuer, "");  // no TLS: no caller certificate
  }
}

// Follows one token to the three places it could leave a trace: the map, the state file and the
// log. Only the reply may hold the text itself.
TEST_F(IssueTest, StoresOnlyTheHashAndNeverLogsTheText) {
  LogCapture logs;
  auto w = Issue(R"({"role":"node","ttl":3600000000000,"note":"rack 4","owner":"bob"})");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto resp = base::json::Decode<TokenResponse>(w.body);
  ASSERT_TRUE(resp);
  // The ttl of 3600000000000 ns is one hour, counted from the fake clock's start.
  EXPECT_EQ(resp->Expires, testing::T0() + 1h);
  const joinToken& tok = c_->oneTime.tokens.at(tokenHash(resp->Token));
  EXPECT_EQ(tok.Role, "node");
  EXPECT_EQ(tok.Note, "rack 4");
  EXPECT_EQ(tok.Owner, "bob");

  auto file = base::ReadFile(c_->StatePath, 1 << 20);
  ASSERT_TRUE(file);
  // The hash must be in the file, which shows that the save took place; without this check, the
  // absence of the text below would prove little.
  EXPECT_NE(file->find(tokenHash(resp->Token)), std::string::npos);
  EXPECT_EQ(file->find(resp->Token), std::string::npos);
  EXPECT_NE(logs.Text().find("join token issued"), std::string::npos);
  EXPECT_EQ(logs.Text().find(resp->Token), std::string::npos) << logs.Text();
}

TEST_F(IssueTest, FailedSaveAnswers500AndKeepsTheToken) {
  // The parent folder does not exist, so the state file cannot be written and the handler takes
  // its save-failure branch.
  c_->StatePath = (dir_.path() / "missing-folder" / "state.json").string();
  auto w = Issue(R"({"role":"node","ttl":3600000000000})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "could not persist token\n");
  // The token enters the map before the save is tried, and the failure branch returns without
  // removing it, so the count is 1 although the reply holds no token.
  EXPECT_EQ(c_->oneTime.tokens.size(), 1u);
}

TEST_F(IssueTest, IssuingPrunesTokensExpiredMoreThanADayAgo) {
  const base::Time now = clock_.Now();
  // The keys are plain words rather than hashes, which is enough here because pruning looks only
  // at Expires.
  c_->oneTime.tokens["old-unused"] = joinToken{.Role = "node", .Expires = now - 24h - 1s};
  c_->oneTime.tokens["old-used"] = joinToken{.Role = "node", .Expires = now - 48h, .UsedBy = "x", .UsedAt = now - 50h};
  // Its expiry equals the cutoff exactly, and pruning removes only what lies before the cutoff, so
  // it stays.
  c_->oneTime.tokens["just-a-day"] = joinToken{.Role = "node", .Expires = now - 24h};
  c_->oneTime.tokens["live"] = joinToken{.Role = "node", .Expires = now + 1h};
  ASSERT_EQ(Issue(R"({"role":"node","ttl":1})").status(), 200);
  EXPECT_FALSE(c_->oneTime.tokens.contains("old-unused"));
  EXPECT_FALSE(c_->oneTime.tokens.contains("old-used"));
  EXPECT_TRUE(c_->oneTime.tokens.contains("just-a-day"));
  EXPECT_TRUE(c_->oneTime.tokens.contains("live"));
  // The three are "just-a-day", "live" and the token just issued, whose own expiry lies ahead of
  // the cutoff.
  EXPECT_EQ(c_->oneTime.tokens.size(), 3u);
}

// Admission, step by step against one controller: each step may spend what the
// earlier ones stored.
class AdmitTest : public ::testing::Test {
 protected:
  // Tokens are put straight into the map, which allows states that issueToken would not create,
  // such as one already expired or one with no trust level.
  void SetUp() override {
    c_->StatePath = (dir_.path() / "state.json").string();
    const base::Time now = clock_.Now();
    Store("tok-node", {.Role = "node", .Expires = now + 1h, .Trust = "partner"});
    Store("tok-relay", {.Role = "relay", .Expires = now + 1h});
    Store("tok-expired", {.Role = "node", .Expires = now - 1s});
    // Both used and expired, to show which of the two reasons admission reports first.
    Store("tok-used-expired", {.Role = "node", .Expires = now - 1h, .UsedBy = Id('u'), .UsedAt = now - 2h});
    Store("tok-bound", {.Role = "node", .Expires = now + 1h, .BindID = Id('b')});
    Store("tok-both", {.Role = "gateway", .Expires = now + 1h});
    // "tok-both" is a stored token and also the gateway's static token, so the steps can show
    // which one decides.
    c_->JoinTokens = {{"node", "static-node"}, {"gateway", "tok-both"}};
  }
  // Stores under the hash of the text, the same key admission computes from what the caller
  // presents.
  void Store(const std::string& text, joinToken t) { c_->oneTime.tokens[tokenHash(text)] = std::move(t); }
  // One letter repeated to the 32 characters of an identity ID, so each letter stands for a
  // separate identity.
  static std::string Id(char c) { return std::string(32, c); }
  // Takes the controller's lock for this one call, so it must not be used where the lock is
  // already held. It passes no undo record, which also covers admission with a null undo.
  base::Result<std::string> Admit(const std::string& id, const std::string& role, const std::string& token) {
    pki::EnrollRequest req;
    req.role = role;
    req.token = token;
    Lock held(c_->mu);
    return c_->admitLocked(held, id, req);
  }
  const joinToken& Token(const std::string& text) { return c_->oneTime.tokens.at(tokenHash(text)); }

  base::FakeClock clock_{testing::T0()};
  std::unique_ptr<Controller> c_ = testing::NewTestController(clock_);
  TempDir dir_;
};

// The order of the steps matters. "tok-relay" must be spent by one identity before another is
// refused it, and the static-token step enrols the identity that later returns without a token.
TEST_F(AdmitTest, Grounds) {
  c_->revocation.revoked[Id('r')] = clock_.Now();
  struct Step {
    std::string what;
    std::string id, role, token;
    std::string want;  // the ground, or the refusal's text
    base::Duration advance{0};  // the clock moves this far before the step
  };
  const std::vector<Step> steps = {
      {"revoked, even with a good token", Id('r'), "node", "tok-node", "identity revoked"},
      {"unknown token", Id('a'), "node", "nope", "invalid join token for this role"},
      {"token of another role", Id('a'), "node", "tok-relay", "join token is for another role"},
      {"it stays usable for its own role", Id('a'), "relay", "tok-relay", "one-time token"},
      {"second use", Id('c'), "relay", "tok-relay", "join token already used"},
      {"expired", Id('c'), "node", "tok-expired", "join token expired"},
      {"used comes before expired", Id('c'), "node", "tok-used-expired", "join token already used"},
      {"bound to another identity", Id('c'), "node", "tok-bound", "join token is bound to another identity"},
      {"bound to this identity", Id('b'), "node", "tok-bound", "one-time token"},
      {"static token", Id('s'), "node", "static-node", "static token"},
      {"static token of another role", Id('t'), "gateway", "static-node", "invalid join token for this role"},
      {"static token, length differs", Id('t'), "node", "static-nod", "invalid join token for this role"},
      {"stored and static: stored wins", Id('g'), "gateway", "tok-both", "one-time token"},
      {"once used, the static twin is refused", Id('h'), "gateway", "tok-both", "join token already used"},
      {"known identity", Id('s'), "node", "", "known identity"},
      {"known identity, other role", Id('s'), "relay", "", "a join token is required"},
      {"known, exactly the window later", Id('s'), "node", "", "known identity", c_->ReenrollWindow},
      {"known, beyond the window", Id('s'), "node", "", "identity unseen for too long; a new join token is required",
       c_->ReenrollWindow + 1ns},
      {"stranger without a token", Id('x'), "node", "", "a join token is required"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    // Most steps leave the clock alone. The one that moves it by exactly the window succeeds and
    // renews Last, so the next gap is measured from there: the window plus 1 ns, which is just too
    // long.
    clock_.Advance(st.advance);
    auto got = Admit(st.id, st.role, st.token);
    // One column serves both outcomes: the ground when admitted, the error text when refused.
    EXPECT_EQ(got ? *got : got.error().message(), st.want);
  }
  // Only the revoked identity presented this token, and revocation is checked before any token is
  // looked up.
  EXPECT_TRUE(Token("tok-node").UsedBy.empty()) << "a refused token is left unchanged";
  EXPECT_EQ(Token("tok-relay").UsedBy, Id('a'));
  // The clock first moves in the window steps near the end, so this token was spent at the
  // starting time.
  EXPECT_EQ(Token("tok-relay").UsedAt, testing::T0());
  EXPECT_EQ(Token("tok-bound").UsedBy, Id('b'));
  // This identity first failed as a node with the relay token. Only the later success as a relay
  // is recorded.
  EXPECT_EQ(c_->idents.enrolled.at(Id('a')), (enrollment{.Role = "relay", .Last = testing::T0()}));
  // Every attempt by this identity was refused, and a refusal must not enrol it, or it could come
  // back later without a token.
  EXPECT_FALSE(c_->idents.enrolled.contains(Id('c')));
  EXPECT_FALSE(c_->idents.enrolled.contains(Id('r')));
  // Static tokens give neither trust nor owner.
  EXPECT_FALSE(c_->idents.trust.contains(Id('s')));
  EXPECT_FALSE(c_->books.owners.contains(Id('s')));

  // Every admission was saved.
  auto file = base::ReadFile(c_->StatePath, 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_NE(file->find(Id('b')), std::string::npos);
}

TEST_F(AdmitTest, TrustAndOwnerFromTheToken) {
  auto acct = [](std::string tenant, std::string into) {
    Account a;
    a.Tenant = std::move(tenant);
    a.MergedInto = std::move(into);
    return a;
  };
  // Two merges in a row: alice leads to bob and bob to carol, so a token naming alice should give
  // the identity to carol.
  c_->books.accounts["alice"] = acct("alice", "bob");
  c_->books.accounts["bob"] = acct("bob", "carol");
  c_->books.accounts["carol"] = acct("carol", "");
  // A merge loop ends after a bounded number of steps.
  c_->books.accounts["loop1"] = acct("loop1", "loop2");
  c_->books.accounts["loop2"] = acct("loop2", "loop1");
  const base::Time now = clock_.Now();
  Store("t-merged", {.Role = "node", .Expires = now + 1h, .Trust = "partner", .Owner = "alice"});
  Store("t-plain", {.Role = "node", .Expires = now + 1h, .Trust = "owned", .Owner = "dave"});
  Store("t-loop", {.Role = "node", .Expires = now + 1h, .Trust = "owned", .Owner = "loop1"});
  Store("t-again", {.Role = "node", .Expires = now + 1h, .Trust = "owned", .Owner = "erin"});

  // The merge chain is followed at admission, so the owner stored is the surviving account and not
  // the name written in the token.
  ASSERT_TRUE(Admit(Id('1'), "node", "t-merged"));
  EXPECT_EQ(c_->books.owners.at(Id('1')), "carol");
  EXPECT_EQ(c_->idents.trust.at(Id('1')), "partner");

  ASSERT_TRUE(Admit(Id('2'), "node", "t-plain"));
  EXPECT_EQ(c_->books.owners.at(Id('2')), "dave");  // no such account: taken as named

  ASSERT_TRUE(Admit(Id('3'), "node", "t-loop"));
  // Either name is accepted. What matters is that the lookup ends and yields one of the accounts
  // in the loop.
  const std::string looped = c_->books.owners.at(Id('3'));
  EXPECT_TRUE(looped == "loop1" || looped == "loop2") << looped;

  // An identity that has a trust level and an owner keeps both.
  ASSERT_TRUE(Admit(Id('1'), "node", "t-again"));
  EXPECT_EQ(c_->books.owners.at(Id('1')), "carol");
  EXPECT_EQ(c_->idents.trust.at(Id('1')), "partner");
}

// Covers both shapes of undo: a newcomer admitted by token, whose records must all go, and a known
// identity without one, whose earlier enrolment must return.
TEST_F(AdmitTest, UndoGivesTheTokenBack) {
  // Enrolled an hour before the start, so the restored Last can be told from one written during
  // the test.
  c_->idents.enrolled[Id('k')] = enrollment{.Role = "node", .Last = testing::T0() - 1h};
  Store("t-owner", {.Role = "node", .Expires = clock_.Now() + 1h, .Trust = "owned", .Owner = "dave"});

  struct Case {
    std::string id, token;
  };
  for (const Case& tc : std::vector<Case>{{Id('n'), "t-owner"}, {Id('k'), ""}}) {
    SCOPED_TRACE(tc.id + " " + tc.token);
    std::optional<enrollment> before;
    if (auto e = c_->idents.enrolled.find(tc.id); e != c_->idents.enrolled.end()) before = e->second;
    // Moves the time on so that admission writes a new Last. With the clock still, an enrolment
    // that was never restored could look the same as one that was.
    clock_.Advance(1min);
    pki::EnrollRequest req;
    req.role = "node";
    req.token = tc.token;
    // Held across the admission and its undo, so nothing else can change the records in between.
    // It is released at the end of each round, which lets the last Admit take the lock itself.
    Lock held(c_->mu);
    Controller::admitUndo undo;
    ASSERT_TRUE(c_->admitLocked(held, tc.id, req, &undo));
    c_->undoAdmitLocked(held, tc.id, undo);
    if (before) {
      // Compares role and time together, so bringing back the role alone would not pass.
      EXPECT_EQ(c_->idents.enrolled.at(tc.id), *before);
    } else {
      EXPECT_FALSE(c_->idents.enrolled.contains(tc.id));
    }
  }
  // UsedBy is what admission tests, but UsedAt must be cleared too for the token to be as it was
  // before.
  EXPECT_TRUE(Token("t-owner").UsedBy.empty());
  EXPECT_FALSE(Token("t-owner").UsedAt.has_value());
  EXPECT_FALSE(c_->idents.trust.contains(Id('n')));
  EXPECT_FALSE(c_->books.owners.contains(Id('n')));
  // The final proof is to spend the token again. The clock has moved two minutes in all, well
  // within its hour, so only a use left in place could have it refused.
  EXPECT_TRUE(Admit(Id('n'), "node", "t-owner"));
}

}  // namespace
}  // namespace controller
