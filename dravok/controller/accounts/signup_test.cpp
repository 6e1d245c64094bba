// Invite codes, signup, recovery codes and trial claims.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/core/controller.h"
#include "dravok/wire/keys.h"

namespace controller {
namespace {

using testing::LogLines;
using testing::MoneyRig;
using namespace std::chrono_literals;
using nlohmann::json;

// Invite lifetimes travel in the request body as whole nanoseconds, so a day is
// 86,400,000,000,000. Starting the product with int64_t keeps it from overflowing a 32-bit int.
constexpr int64_t kDay = int64_t{24} * 3600 * 1'000'000'000;

// Issues an invite through the route; returns the code.
std::string Invite(MoneyRig& r, const std::string& body) {
  // A body refused by the route is not JSON, so a failed call records the status mismatch here and
  // then throws in json::parse. EXPECT is used because ASSERT macros cannot return from a function
  // with a result.
  auto w = r.Call("POST", "/v1/invites", body);
  EXPECT_EQ(w.status(), 200) << w.body;
  return json::parse(w.body).value("code", "");
}

// The expected status, not the actual one, picks the result's shape: with want 200 the body is
// parsed, otherwise the plain-text refusal is wrapped as a JSON string. Callers that expect a
// refusal read it with get<std::string>().
json SignUp(MoneyRig& r, const std::string& code, const std::string& account, int want = 200) {
  auto w = r.Call("POST", "/v1/signup", json{{"invite_code", code}, {"account", account}}.dump());
  EXPECT_EQ(w.status(), want) << w.body;
  return want == 200 ? json::parse(w.body) : json(w.body);
}

// Writes the key straight into the books instead of going through a route, so a test can set up
// states such as a disabled or delegated key directly. The id doubles as the hash, and an existing
// entry with the same id is overwritten. The tenant gets no account or recovery record from this.
APIKey& Seed(MoneyRig& r, const std::string& id, const std::string& tenant, bool disabled = false,
             bool delegated = false, std::string cls = "public", int rpm = 0) {
  APIKey k{.ID = id, .Hash = id, .Tenant = tenant, .Class = std::move(cls), .RPM = rpm, .Disabled = disabled};
  // The presence of a grant is what sets a delegated key apart from the tenant's own keys.
  if (delegated) k.Grant = KeyGrant{.App = "app", .Created = r.clock.Now()};
  return r.c->books.apiKeys[id] = k;
}

TEST(InviteIssue, Bounds) {
  MoneyRig r;
  // One text answers each limit in the table, including two it does not spell out: credits above
  // 1,000,000,000 and an rpm outside 0 to 100,000.
  const std::string refused = "need uses 1-10000, ttl up to 90 days, credits >= 0\n";
  struct Row {
    std::string body;
    bool ok;
  } rows[] = {
      {R"({"credits":5,"uses":1,"ttl":0})", false},
      {R"({"credits":5,"uses":1,"ttl":)" + std::to_string(90 * kDay + 1) + "}", false},
      {R"({"credits":5,"uses":1,"ttl":)" + std::to_string(90 * kDay) + "}", true},
      {R"({"credits":5,"uses":0,"ttl":1})", false},
      {R"({"credits":5,"uses":10001,"ttl":1})", false},
      {R"({"credits":0,"uses":10000,"ttl":1})", true},
      {R"({"credits":-1,"uses":1,"ttl":1})", false},
      {R"({"credits":1000000001,"uses":1,"ttl":1})", false},
      {R"({"credits":1,"uses":1,"ttl":1,"rpm":-1})", false},
      {R"({"credits":1,"uses":1,"ttl":1,"rpm":100001})", false},
      {R"({"credits":1,"uses":1,"ttl":1,"rpm":100000})", true},
  };
  // The rows share one rig, so this runs up over the accepted rows and ends at 3. Comparing it
  // after each row shows that a refused request stores nothing.
  size_t stored = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto w = r.Call("POST", "/v1/invites", row.body);
    if (!row.ok) {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(w.body, refused);
    } else {
      EXPECT_EQ(w.status(), 200) << w.body;
      ++stored;
    }
    EXPECT_EQ(r.c->books.invites.size(), stored);
  }
  // Well-formed JSON that is not an object is refused with a different text from the one for
  // values out of range.
  EXPECT_EQ(r.Call("POST", "/v1/invites", "[]").body, "bad request\n");
}

TEST(InviteIssue, CodeIdAndRecord) {
  MoneyRig r;
  LogLines logs;
  // The ttl is one hour plus one nanosecond. The odd nanosecond must survive into both the stored
  // expiry and the printed time, which ends in .250000001, so any rounding to seconds or
  // microseconds would show.
  auto w = r.Call("POST", "/v1/invites", R"({"credits":2.5,"uses":3,"ttl":3600000000001,"rpm":20,"note":"for bob"})");
  ASSERT_EQ(w.status(), 200);
  auto got = json::parse(w.body);
  const std::string code = got["code"];
  ASSERT_EQ(code.size(), 36u);
  EXPECT_TRUE(code.starts_with(wire::kInviteCodePrefix));
  // The books are keyed by the full hash of the code, and the public id is just the first 12
  // characters of that hash.
  const std::string hash = HashAPIKey(code);
  EXPECT_EQ(got["id"], hash.substr(0, 12));
  EXPECT_EQ(got["expires"], "2026-01-02T04:04:05.250000001Z");
  // Comparing the whole record also checks the fields not named here: a new invite has no uses
  // counted, no tenants and is not revoked.
  EXPECT_EQ(r.c->books.invites.at(hash), (invite{.Credits = 2.5, .Uses = 3, .Expires = r.clock.Now() + 1h + 1ns, .RPM = 20,
                                           .Note = "for bob", .Created = r.clock.Now()}));
  // The code itself is handed out in the response alone; neither the saved state nor the log may
  // contain it.
  EXPECT_EQ(r.StateText().find(code), std::string::npos);
  EXPECT_EQ(logs.Count({code}), 0u);
  EXPECT_EQ(logs.Count({"invite issued", "uses=3", "credits=2.5"}), 1u);
}

TEST(InviteList, StatusOrderAndExpiryInstant) {
  MoneyRig r;
  // With no invites the list is an empty array, not null.
  EXPECT_EQ(r.Call("GET", "/v1/invites").body, "[]\n");
  const base::Time t = r.clock.Now();
  // Stored directly: statuses that need use or revocation, and two made at one instant.
  r.c->books.invites["aaaaaaaaaaaa-valid"] = invite{.Uses = 2, .Used = 1, .Expires = t + 1h, .Created = t};
  r.c->books.invites["bbbbbbbbbbbb-usedup"] = invite{.Uses = 1, .Used = 1, .Expires = t + 1h, .Tenants = {"x"},
                                               .Created = t + 1s};
  // This one is revoked, used up and past its expiry all at once, so its status shows that revoked
  // wins over both of the others.
  r.c->books.invites["cccccccccccc-revoked"] = invite{.Uses = 1, .Used = 1, .Expires = t - 1h, .Created = t - 1s,
                                                .Revoked = true};
  r.c->books.invites["dddddddddddd-expired"] = invite{.Uses = 5, .Expires = t + 1h, .Created = t};
  // Each call goes through the route again, so the statuses follow the clock as the test moves it.
  // The ids listed are the first 12 characters of the map keys, which is the part before the dash.
  auto statuses = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& v : json::parse(r.Call("GET", "/v1/invites").body)) out.emplace_back(v["id"], v["status"]);
    return out;
  };
  using P = std::vector<std::pair<std::string, std::string>>;
  // At the expiry instant a code is still valid.
  r.clock.Advance(1h);
  // The newest invite comes first: b was made at t + 1s, a and d at t, c at t - 1s. The tie
  // between a and d is settled by id.
  EXPECT_EQ(statuses(), (P{{"bbbbbbbbbbbb", "used up"},
                           {"aaaaaaaaaaaa", "valid"},
                           {"dddddddddddd", "valid"},
                           {"cccccccccccc", "revoked"}}));
  // One nanosecond later it has expired; used up and revoked win over expired.
  r.clock.Advance(1ns);
  EXPECT_EQ(statuses(), (P{{"bbbbbbbbbbbb", "used up"},
                           {"aaaaaaaaaaaa", "expired"},
                           {"dddddddddddd", "expired"},
                           {"cccccccccccc", "revoked"}}));
  auto list = json::parse(r.Call("GET", "/v1/invites").body);
  // The tenants field is left out when it is empty. Entry 1 is the a invite, which was stored with
  // one use counted but no tenant.
  EXPECT_EQ(list[0]["tenants"], json::array({"x"}));
  EXPECT_FALSE(list[1].contains("tenants"));
}

TEST(InviteRevoke, IdLengthUnknownAndTwice) {
  MoneyRig r;
  Invite(r, R"({"uses":1,"ttl":1000000000})");
  // The route takes the 12-character prefix of the stored hash, so the id can be read from the
  // only invite's map key.
  const std::string id = r.c->books.invites.begin()->first.substr(0, 12);
  // An id of 11 or 13 characters is refused for its length before any lookup. The unknown id has
  // the right length but differs from the real one in its first character. The last two rows run
  // in order on the same invite: revoking it a second time gives the same answer as the first.
  struct Row {
    std::string id;
    int status;
    std::string body;
  } rows[] = {
      {id.substr(0, 11), 400, "need an invite id\n"},
      {id + "0", 400, "need an invite id\n"},
      {std::string(12, id[0] == 'z' ? 'y' : 'z'), 404, "no such invite\n"},
      {id, 200, "{\"id\":\"" + id + "\",\"status\":\"revoked\"}\n"},
      {id, 200, "{\"id\":\"" + id + "\",\"status\":\"revoked\"}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto w = r.Call("DELETE", "/v1/invites/" + row.id);
    EXPECT_EQ(w.status(), row.status);
    EXPECT_EQ(w.body, row.body);
  }
  // The flag has to be set in memory and also appear in the saved state, or a revocation would not
  // outlast a restart.
  EXPECT_TRUE(r.c->books.invites.begin()->second.Revoked);
  EXPECT_NE(r.StateText().find("\"revoked\": true"), std::string::npos);
}

TEST(SignupNames, RefusedAndAccepted) {
  const std::string bad_name = "account: 1-63 lowercase letters, digits, . _ -\n";
  // Any name starting with audit is refused with the general text, while webchat-pool is reserved
  // only as an exact match, so webchat-pools passes. A name starting with try- is allowed here,
  // although a claim refuses it as the new name.
  struct Row {
    std::string account;
    int status;
    std::string body;  // of a refusal
  } rows[] = {
      {"has space", 400, bad_name}, {"audit", 400, bad_name},  {"audit7", 400, bad_name},
      {"auditor", 400, bad_name},   {"Alice", 400, bad_name},  {"try-abc", 200, ""},
      {"webchat-pool", 400, "account: the name webchat-pool is reserved\n"}, {"webchat-pools", 200, ""},
      {"taken-by-key", 409, "account name taken\n"},           {"taken", 409, "account name taken\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.account);
    // A fresh rig for each row keeps an account made by one row from affecting the next, and makes
    // the invite below the only one in the books.
    MoneyRig r;
    // One taken name is held by nothing but a disabled key, which is enough to block it; the other
    // comes from the accounts.
    Seed(r, "k1", "taken-by-key", true);
    r.Acct("taken");
    const std::string code = Invite(r, R"({"uses":5,"ttl":1000000000})");
    auto got = SignUp(r, code, row.account, row.status);
    if (row.status != 200) {
      EXPECT_EQ(got.get<std::string>(), row.body);
      EXPECT_EQ(r.c->books.invites.begin()->second.Used, 0) << "a refusal counts no use";
    }
  }
}

TEST(SignupCodes, TrimmedUsedUpExpiredAndRevoked) {
  MoneyRig r;
  const std::string code = Invite(r, R"({"uses":1,"ttl":60000000000})");
  // Unknown, used up, expired and revoked codes share one answer, so the caller cannot tell which
  // case applied.
  const std::string refused = "invalid, used or expired invite code\n";
  EXPECT_EQ(SignUp(r, "inv-0000", "alice", 403).get<std::string>(), refused);
  // At the expiry instant the code still works, with white space around it.
  r.clock.Advance(60s);
  SignUp(r, " \t" + code + "\n ", "alice");
  // The clock still stands at the expiry instant, where the code was accepted a moment ago, so
  // this refusal comes from the spent use and not from expiry.
  EXPECT_EQ(SignUp(r, code, "bob", 403).get<std::string>(), refused) << "used up";

  const std::string later = Invite(r, R"({"uses":5,"ttl":1000000000})");
  // One nanosecond past the ttl is the first instant at which the code is refused.
  r.clock.Advance(1s + 1ns);
  EXPECT_EQ(SignUp(r, later, "bob", 403).get<std::string>(), refused) << "expired";

  const std::string revoked = Invite(r, R"({"uses":5,"ttl":1000000000})");
  // The clock does not move after this invite is issued and it has five uses left, so revocation
  // is the only reason the next signup can fail.
  ASSERT_EQ(r.Call("DELETE", "/v1/invites/" + HashAPIKey(revoked).substr(0, 12)).status(), 200);
  EXPECT_EQ(SignUp(r, revoked, "bob", 403).get<std::string>(), refused) << "revoked";
  // The temporary lock lives to the end of the full expression, so the mutex is held for the whole
  // lookup.
  EXPECT_FALSE(r.c->books.tenantExistsLocked(Lock(r.c->mu), "bob"));
}

TEST(SignupAccount, KeyCodeCreditsAndJournal) {
  // A gift of zero credits leaves the journal empty; 7.5 credits write exactly one entry.
  struct Row {
    double credits;
    size_t entries;
  } rows[] = {{0, 0}, {7.5, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.credits);
    MoneyRig r;
    LogLines logs;
    const std::string code = Invite(r, json{{"credits", row.credits}, {"uses", 2}, {"ttl", kDay}, {"rpm", 12}}.dump());
    auto got = SignUp(r, code, "alice");
    const std::string key = got["api_key"], rc = got["recovery_code"], id = got["key_id"];
    EXPECT_EQ(got["account"], "alice");
    EXPECT_EQ(got["credits"], row.credits);
    EXPECT_EQ(got["class"], "public");
    EXPECT_EQ(got["rpm"], 12);
    EXPECT_EQ(got["key_hash"], HashAPIKey(key));
    EXPECT_EQ(id, HashAPIKey(key).substr(0, 12));
    EXPECT_EQ(key.size(), 71u);
    ASSERT_EQ(rc.size(), 35u);
    EXPECT_TRUE(rc.starts_with(wire::kRecoveryCodePrefix));

    const APIKey& rec = r.c->books.apiKeys.at(id);
    EXPECT_EQ(rec.Note, "signup");
    EXPECT_EQ(rec.Tenant, "alice");
    // The recovery record keeps the hash of the code and the time it was made, not the code.
    EXPECT_EQ(r.c->books.recovery.at("alice"), (recoveryRecord{HashAPIKey(rc), r.clock.Now()}));
    const invite& inv = r.c->books.invites.begin()->second;
    EXPECT_EQ(inv.Used, 1);
    EXPECT_EQ(inv.Tenants, std::vector<std::string>{"alice"});
    EXPECT_DOUBLE_EQ(r.c->books.accounts.at("alice").Gift, row.credits);
    auto journal = r.Journal("alice");
    // This has to stop the test on a mismatch, because journal[0] is read below.
    ASSERT_EQ(journal.size(), row.entries);
    if (row.entries) {
      EXPECT_EQ(journal[0].Kind, "gift");
      EXPECT_EQ(journal[0].Note, "invite");
      EXPECT_DOUBLE_EQ(journal[0].Credits, row.credits);
    }
    // The key and the recovery code are returned once in the response and must not reach the saved
    // state or the log.
    for (const std::string& secret : {key, rc}) {
      EXPECT_EQ(r.StateText().find(secret), std::string::npos);
      EXPECT_EQ(logs.Count({secret}), 0u);
    }
    EXPECT_EQ(logs.Count({"account created", "tenant=alice", "key=" + id}), 1u);
  }
}

// An account with a recovery code from signup, own keys k1 (disabled, the template)
// and k2, a delegated key, and the code.
std::string RecoverySetup(MoneyRig& r) {
  // The first two keys differ in class and rpm on purpose: a recovered key with class secret and
  // rpm 7 can only have been modelled on k1, not on k2 with public and 99.
  Seed(r, "k1", "acme", true, false, "secret", 7);
  Seed(r, "k2", "acme", false, false, "public", 99);
  Seed(r, "k3", "acme", false, true);
  // newRecoveryLocked takes the held lock as an argument, so the mutex must be locked first; it is
  // released when this function returns.
  Lock held(r.c->mu);
  return *r.c->newRecoveryLocked(held, "acme");
}

// The result has the same two shapes as that of SignUp: the parsed object for 200, the refusal
// text as a JSON string otherwise.
json Recover(MoneyRig& r, const std::string& account, const std::string& code, int want) {
  auto w = r.Call("POST", "/v1/recover", json{{"account", account}, {"code", code}}.dump());
  EXPECT_EQ(w.status(), want) << w.body;
  return want == 200 ? json::parse(w.body) : json(w.body);
}

TEST(RecoveryRecover, RefusalsChangeNothing) {
  MoneyRig r;
  const std::string code = RecoverySetup(r);
  // This tenant has a key but no recovery record. It gets the same 401 text as a wrong code and an
  // unknown account, so the answer does not reveal which accounts exist. A malformed name is
  // answered with 400 instead, whatever the code.
  r.Acct("norecord");
  Seed(r, "n1", "norecord");
  // One letter in another case.
  std::string upper = code;
  upper[0] = 'R';
  const std::string invalid = "invalid account or recovery code\n";
  struct Row {
    std::string account, code;
    int status;
    std::string body;
  } rows[] = {
      {"acme", upper, 401, invalid},
      {"acme", "", 401, invalid},
      {"norecord", code, 401, invalid},
      {"nobody", code, 401, invalid},
      {"Acme", "not looked at", 400, "account: 1-63 lowercase letters, digits, . _ -\n"},
  };
  // Both maps are copied by value, so the comparisons in the loop would catch a key disabled or a
  // record replaced by a refused attempt.
  const auto keys = r.c->books.apiKeys;
  const auto records = r.c->books.recovery;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.account + " " + row.code);
    EXPECT_EQ(Recover(r, row.account, row.code, row.status).get<std::string>(), row.body);
    EXPECT_EQ(r.c->books.apiKeys, keys);
    EXPECT_EQ(r.c->books.recovery, records);
  }
  auto bad = r.Call("POST", "/v1/recover", "{");
  EXPECT_EQ(bad.body, "bad request\n");
}

TEST(RecoveryRecover, OneUseNewKeyAndDelegatedKeysKept) {
  MoneyRig r;
  LogLines logs;
  const std::string code = RecoverySetup(r);
  // White space around the code is trimmed, as it is for invite codes.
  auto got = Recover(r, "acme", "  " + code + "\t", 200);
  // The template is the first own key in id order, disabled or not.
  EXPECT_EQ(got["class"], "secret");
  EXPECT_EQ(got["rpm"], 7);
  EXPECT_EQ(got["credits"], 0);
  // Only keys that this recovery disabled are listed: k1 was already disabled and k3 is delegated.
  // The retired count in the log is 1 for the same reason.
  EXPECT_EQ(got["revoked_keys"], json::array({"k2"}));
  const std::string next = got["recovery_code"];
  const APIKey& rec = r.c->books.apiKeys.at(got["key_id"].get<std::string>());
  EXPECT_FALSE(rec.Disabled);
  EXPECT_EQ(rec.Note, "recovered");
  EXPECT_TRUE(r.c->books.apiKeys.at("k2").Disabled);
  EXPECT_FALSE(r.c->books.apiKeys.at("k3").Disabled) << "delegated keys stay active";
  EXPECT_EQ(logs.Count({"account recovered", "tenant=acme", "retired=1"}), 1u);
  EXPECT_EQ(logs.Count({next}), 0u);

  // The used code is spent; the new one works once; with every own key disabled the
  // list of revoked keys is empty.
  EXPECT_EQ(Recover(r, "acme", code, 401).get<std::string>(), "invalid account or recovery code\n");
  // This also disables the key made by the first recovery, so the next one finds no active key of
  // the account's own.
  for (auto& [id, k] : r.c->books.apiKeys) {
    if (!k.delegated()) k.Disabled = true;
  }
  auto again = Recover(r, "acme", next, 200);
  EXPECT_EQ(again["revoked_keys"], json::array());
  // The template may now be k1 or the key made by the first recovery, whichever id sorts first.
  // Both have class secret, and k2 sorts after k1, so the result does not depend on the generated
  // id.
  EXPECT_EQ(again["class"], "secret");
  EXPECT_EQ(Recover(r, "acme", next, 401).get<std::string>(), "invalid account or recovery code\n");
}

TEST(RecoveryIssue, ReplacesTheCode) {
  MoneyRig r;
  const std::string old = RecoverySetup(r);
  auto w = r.Call("POST", "/v1/tenants/acme/recovery");
  ASSERT_EQ(w.status(), 200);
  const std::string fresh = json::parse(w.body)["recovery_code"];
  EXPECT_TRUE(fresh.starts_with(wire::kRecoveryCodePrefix));
  // Issuing a new code ends the old one even though it was never used, since a tenant has a single
  // recovery record.
  EXPECT_EQ(Recover(r, "acme", old, 401).get<std::string>(), "invalid account or recovery code\n");
  Recover(r, "acme", fresh, 200);

  // Only delegated keys, or none: no account to recover.
  Seed(r, "d1", "apps", false, true);
  for (const char* tenant : {"apps", "nobody"}) {
    auto none = r.Call("POST", std::string("/v1/tenants/") + tenant + "/recovery");
    EXPECT_EQ(none.status(), 404);
    EXPECT_EQ(none.body, "no such account\n");
    // A refused request must not leave a recovery record behind for a tenant that has no account.
    EXPECT_FALSE(r.c->books.recovery.contains(tenant));
  }
}

// A trial made by signup, with a gift balance and a delegated key.
struct Trial {
  std::string key_id, recovery_code;
};
// The account is a trial only through its name, so callers pass one starting with try-. A positive
// gift also leaves one journal entry from the invite; a gift of 0 leaves none.
Trial MakeTrial(MoneyRig& r, const std::string& name, double gift, int rpm) {
  const std::string code = Invite(r, json{{"credits", gift}, {"uses", 1}, {"ttl", kDay}, {"rpm", rpm}}.dump());
  auto got = SignUp(r, code, name);
  // The id is built from the name so that tests can look the delegated key up again after a claim.
  Seed(r, "zz-" + name, name, false, true);
  return {got["key_id"].get<std::string>(), got["recovery_code"].get<std::string>()};
}

json Claim(MoneyRig& r, const std::string& from, const std::string& account, int want) {
  auto w = r.Call("POST", "/v1/claim", json{{"from", from}, {"account", account}}.dump());
  EXPECT_EQ(w.status(), want) << w.body;
  return want == 200 ? json::parse(w.body) : json(w.body);
}

TEST(ClaimTrial, RefusalsLeaveTheTrial) {
  MoneyRig r;
  MakeTrial(r, "try-abc", 5.25, 10);
  // As at signup, a disabled key alone is enough to make the name bob taken.
  Seed(r, "kb", "bob", true);
  const std::string only_trial = "only a free trial account can be claimed\n";
  const std::string bad_name = "account: 1-63 lowercase letters, digits, . _ - (not starting with audit or try-)\n";
  // The trial name needs the try- prefix and must be well formed, or the answer is 400. The bare
  // prefix passes that check and fails as an unknown account with 404. The new name may not itself
  // start with try-, so a claim cannot turn one trial into another.
  struct Row {
    std::string from, account;
    int status;
    std::string body;
  } rows[] = {
      {"abc", "alice", 400, only_trial},
      {"try-ABC", "alice", 400, only_trial},
      {"try-abc", "try-new", 400, bad_name},
      {"try-abc", "auditor", 400, bad_name},
      {"try-abc", "webchat-pool", 400, "account: the name webchat-pool is reserved\n"},
      {"try-abc", "Alice", 400, bad_name},
      {"try-", "alice", 404, "no such trial account\n"},
      {"try-nobody", "alice", 404, "no such trial account\n"},
      {"try-abc", "bob", 409, "account name taken\n"},
  };
  // The accounts are compared through their encoded text and the keys through a copied map, so a
  // gift moved or a key disabled by a refused claim would show.
  const std::string before = *base::json::Encode(r.c->books.accounts);
  const auto keys = r.c->books.apiKeys;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.from + " -> " + row.account);
    EXPECT_EQ(Claim(r, row.from, row.account, row.status).get<std::string>(), row.body);
    EXPECT_EQ(*base::json::Encode(r.c->books.accounts), before);
    EXPECT_EQ(r.c->books.apiKeys, keys);
  }
}

TEST(ClaimTrial, MovesTheGiftOnce) {
  MoneyRig r;
  const Trial trial = MakeTrial(r, "try-abc", 5.25, 10);
  auto got = Claim(r, "try-abc", "alice", 200);
  EXPECT_EQ(got["credits"], 5.25);
  EXPECT_EQ(got["class"], "public");
  // The trial had an rpm of 10, which the claim raises to its floor of 30.
  EXPECT_EQ(got["rpm"], 30);
  EXPECT_TRUE(got["recovery_code"].get<std::string>().starts_with(wire::kRecoveryCodePrefix));
  // The gift is moved, not copied: 5.25 arrives at alice and the trial drops to 0. The two
  // journals below mirror this with -5.25 and +5.25.
  EXPECT_DOUBLE_EQ(r.c->books.accounts.at("alice").Gift, 5.25);
  EXPECT_DOUBLE_EQ(r.c->books.accounts.at("try-abc").Gift, 0);
  EXPECT_EQ(r.c->books.accounts.at("try-abc").ClaimedBy, "alice");
  // The trial's own key stops working, while its delegated key and its recovery code are left
  // alone.
  EXPECT_TRUE(r.c->books.apiKeys.at(trial.key_id).Disabled);
  EXPECT_FALSE(r.c->books.apiKeys.at("zz-try-abc").Disabled) << "delegated keys stay active";
  EXPECT_EQ(r.c->books.apiKeys.at(got["key_id"].get<std::string>()).Note, "claimed from a free trial");
  EXPECT_TRUE(r.c->books.recovery.contains("try-abc")) << "the trial keeps its code";
  auto trial_log = r.Journal("try-abc");
  ASSERT_EQ(trial_log.size(), 2u);  // the invite's gift, then the claim
  EXPECT_DOUBLE_EQ(trial_log[1].Credits, -5.25);
  EXPECT_EQ(trial_log[1].Note, "claimed by alice");
  auto new_log = r.Journal("alice");
  ASSERT_EQ(new_log.size(), 1u);
  EXPECT_EQ(new_log[0].Kind, "gift");
  EXPECT_DOUBLE_EQ(new_log[0].Credits, 5.25);
  EXPECT_EQ(new_log[0].Note, "claimed from a free trial");

  const std::string claimed = "this trial account was already claimed\n";
  EXPECT_EQ(Claim(r, "try-abc", "carol", 409).get<std::string>(), claimed);
  // A recovery gives the trial an active key again; it stays claimed.
  Recover(r, "try-abc", trial.recovery_code, 200);
  EXPECT_EQ(Claim(r, "try-abc", "carol", 409).get<std::string>(), claimed);
  EXPECT_EQ(r.c->books.accounts.at("try-abc").ClaimedBy, "alice");
  EXPECT_FALSE(r.c->books.accounts.contains("carol"));
}

TEST(ClaimTrial, RateFloorAndNoGift) {
  // The new key gets the larger of the trial's rpm and 30: 0 and 10 become 30, 30 stays, and 60 is
  // kept.
  struct Row {
    int trial_rpm, want;
  } rows[] = {{0, 30}, {10, 30}, {30, 30}, {60, 60}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.trial_rpm);
    MoneyRig r;
    MakeTrial(r, "try-x", 0, row.trial_rpm);
    auto got = Claim(r, "try-x", "alice", 200);
    EXPECT_EQ(got["rpm"], row.want);
    EXPECT_EQ(got["credits"], 0);
    // Neither the signup with a zero gift nor the claim may write an entry, so the journal stays
    // empty through both steps.
    EXPECT_TRUE(r.Journal().empty()) << "nothing moved, nothing journalled";
  }
}

}  // namespace
}  // namespace controller
