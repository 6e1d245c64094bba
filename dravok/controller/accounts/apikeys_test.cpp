// API keys: the operator's issue, disable and list routes; a tenant's own keys; and
// delegated app keys with their budgets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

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

// A key stored directly, as routes of other parts would have made it.
APIKey& Seed(MoneyRig& r, const std::string& id, const std::string& tenant, bool disabled = false,
             bool delegated = false, std::string cls = "public", int rpm = 0) {
  // The hash is the id filled up with zeros to 64 characters, the length of a real one, with no
  // key text behind it. The id must not be longer than 64, or the subtraction wraps around.
  APIKey k{.ID = id, .Hash = id + std::string(64 - id.size(), '0'), .Tenant = tenant, .Class = std::move(cls),
           .RPM = rpm, .Disabled = disabled};
  // The grant is what makes a seeded key count as delegated. Expires stays at its default.
  if (delegated) k.Grant = KeyGrant{.App = "app", .Budget = 10, .Created = r.clock.Now()};
  // Returns the stored record itself, so a test can go on to set fields such as Note. Seeding the
  // same id again overwrites the earlier key.
  return r.c->books.apiKeys[id] = k;
}

// Each character takes three bytes, so a limit counted in bytes would fail the rows that use
// exactly 60 or 100 of them.
std::string Chinese(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xe4\xb8\xad";  // U+4E2D
  return s;
}

// All rows share one rig, so the keys of accepted rows add up while the refused ones must leave
// the count alone. The tenant rows show the edges of the name rule: 1 and 63 characters pass, 64
// do not, and neither does a leading dot or dash.
TEST(APIKeyIssue, Refusals) {
  MoneyRig r;
  struct Row {
    std::string body;
    int status;
    std::string text;  // empty: accepted
  } rows[] = {
      {"not json", 400, "bad request"},
      {R"({"tenant":"acme","class":"public","rpm":1,"note":")" + std::string(5000, 'x') + "\"}", 400, "bad request"},
      {R"({"tenant":"acme","class":"public","rpm":-1})", 400, "rpm out of range"},
      {R"({"tenant":"acme","class":"public","rpm":100001})", 400, "rpm out of range"},
      {R"({"tenant":"acme","class":"public","rpm":0})", 200, ""},
      {R"({"tenant":"acme","class":"secret","rpm":100000})", 200, ""},
      {R"({"tenant":"acme","class":"Public","rpm":1})", 400, "class must be public, internal, confidential or secret"},
      {R"({"tenant":"acme","class":"","rpm":1})", 400, "class must be public, internal, confidential or secret"},
      {R"({"tenant":"a","class":"internal","rpm":1})", 200, ""},
      {R"({"tenant":")" + std::string(63, 'b') + R"(","class":"public","rpm":1})", 200, ""},
      {R"({"tenant":")" + std::string(64, 'b') + R"(","class":"public","rpm":1})", 400,
       "tenant: lowercase letters, digits, . _ -"},
      {R"({"tenant":"Acme","class":"public","rpm":1})", 400, "tenant: lowercase letters, digits, . _ -"},
      {R"({"tenant":".acme","class":"public","rpm":1})", 400, "tenant: lowercase letters, digits, . _ -"},
      {R"({"tenant":"-acme","class":"public","rpm":1})", 400, "tenant: lowercase letters, digits, . _ -"},
      {R"({"tenant":"","class":"public","rpm":1})", 400, "tenant: lowercase letters, digits, . _ -"},
  };
  // Accepted rows so far. The four of them are rpm 0, rpm 100000, the tenant of one letter and the
  // tenant of 63.
  size_t made = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 80));
    // The row with the 5000-character note is well-formed JSON, yet it expects the same answer as
    // a body that cannot be decoded.
    auto w = r.Call("POST", "/v1/apikeys", row.body);
    EXPECT_EQ(w.status(), row.status) << w.body;
    if (row.text.empty()) {
      ++made;
    } else {
      // The expected texts leave out the newline that ends an error body.
      EXPECT_EQ(w.body, row.text + "\n");
    }
    EXPECT_EQ(r.c->books.apiKeys.size(), made) << "a refusal stores nothing";
  }
  EXPECT_TRUE(r.c->books.accounts.empty()) << "issuing makes no account";
}

TEST(APIKeyIssue, OnlyTheHashIsKept) {
  MoneyRig r;
  // Set up before the route is called, because the lines of that call are counted further down.
  LogLines logs;
  auto w = r.Call("POST", "/v1/apikeys", R"({"tenant":"acme","class":"confidential","rpm":60,"note":"ci"})");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto got = json::parse(w.body);
  const std::string key = got["key"], id = got["id"];
  // Exactly id and key: a field added to the reply, such as the hash, would fail here.
  EXPECT_EQ(got.size(), 2u);
  // A prefix of 7 characters and 64 hex digits make 71.
  ASSERT_EQ(key.size(), 71u);
  EXPECT_TRUE(key.starts_with(wire::kAPIKeyPrefix));
  EXPECT_TRUE(RE2::FullMatch(key.substr(7), "[0-9a-f]{64}")) << key;
  // Hashed again from the text the client received, which ties the reply to the stored record.
  const std::string hash = HashAPIKey(key);
  // SHA-256 of "abc" (FIPS 180-2, appendix B.1).
  EXPECT_EQ(HashAPIKey("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  // Shows that the id can be worked out from the key text alone: hash it and take the first 12
  // digits.
  EXPECT_EQ(id, hash.substr(0, 12));

  const APIKey& rec = r.c->books.apiKeys.at(id);
  // Compares the whole record, so fields not named here must have their defaults: not disabled and
  // no grant. Created can be compared exactly because the time comes from the rig's clock.
  EXPECT_EQ(rec, (APIKey{.ID = id, .Hash = hash, .Tenant = "acme", .Class = "confidential", .RPM = 60, .Note = "ci",
                         .Created = r.clock.Now()}));
  // Read together with the next line: finding the hash proves that the searched state does contain
  // this record, so the missing key text means something.
  EXPECT_EQ(r.StateText().find(key), std::string::npos);
  EXPECT_NE(r.StateText().find(hash), std::string::npos);
  // Searches for 20 digits from just after the prefix, which also catches a log line that shows
  // the key shortened or without its prefix.
  EXPECT_EQ(logs.Count({key.substr(7, 20)}), 0u) << "the key is never logged";
  EXPECT_EQ(logs.Count({"api key issued", id, "tenant=acme", "class=confidential", "rpm=60"}), 1u);

  // Two keys never share a text.
  auto again = json::parse(r.Call("POST", "/v1/apikeys", R"({"tenant":"acme","class":"public","rpm":0})").body);
  // The second request differs in class and rpm, but neither goes into the text; only the random
  // bytes make the keys differ.
  EXPECT_NE(again["key"], got["key"]);
}

TEST(APIKeyDisable, UnknownOnceAndTwice) {
  MoneyRig r;
  Seed(r, "k1", "acme");
  // An unknown id is a 404, unlike the repeated disable below, which succeeds both times.
  auto none = r.Call("POST", "/v1/apikeys/nope/disable");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body, "no such key\n");
  // The second round meets a key that is already disabled and expects the same 204, so a client
  // may retry after a failed save.
  for (int i = 0; i < 2; ++i) {
    auto w = r.Call("POST", "/v1/apikeys/k1/disable");
    EXPECT_EQ(w.status(), 204);
    EXPECT_TRUE(r.c->books.apiKeys.at("k1").Disabled);
  }
  EXPECT_NE(r.StateText().find("\"disabled\": true"), std::string::npos) << "the disable is saved";
}

// The keys are seeded out of id order, and each belongs to a tenant with different limits: one
// with an rpm, one with none of its own, and one with rpm 0 and a daily limit.
TEST(APIKeyList, LimitsFilledOrderAndEmpty) {
  MoneyRig r;
  // With no keys the reply is an empty array and not null.
  EXPECT_EQ(r.Call("GET", "/v1/apikeys").body, "[]\n");
  Seed(r, "k3", "lim", false, false, "public", 0);
  Seed(r, "k1", "own", true, false, "public", 7);
  Seed(r, "k2", "zero", false, true, "public", 9);
  r.c->quota.limits["lim"] = TenantLimits{.RPM = 50};
  // An rpm of 0 here does not override: k2 must still be listed with its own 9, while the daily
  // limit of 900 does apply.
  r.c->quota.limits["zero"] = TenantLimits{.RPM = 0, .TPD = 900};
  struct Row {
    std::string name;
    TenantLimits defaults;
    std::vector<std::tuple<std::string, int, int64_t, int64_t>> want;  // id, rpm, tpm, tpd
  } rows[] = {
      {"no defaults", {}, {{"k1", 7, 0, 0}, {"k2", 9, 0, 900}, {"k3", 50, 0, 0}}},
      {"defaults", {.TPM = 100, .TPD = 1000}, {{"k1", 7, 100, 1000}, {"k2", 9, 100, 900}, {"k3", 50, 100, 1000}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Defaults fill the limits a tenant leaves at 0, field by field. In the second row k2 takes
    // tpm 100 from them but keeps its tpd of 900; k1, whose tenant has no entry, takes both 100
    // and 1000.
    r.c->DefaultLimits = row.defaults;
    auto w = r.Call("GET", "/v1/apikeys");
    auto got = base::json::Decode<std::vector<APIKey>>(w.body);
    ASSERT_TRUE(got) << w.body;
    ASSERT_EQ(got->size(), row.want.size());
    for (size_t i = 0; i < got->size(); ++i) {
      const auto& [id, rpm, tpm, tpd] = row.want[i];
      // The index is the check of the order: k1, k2, k3, although k3 was seeded first.
      EXPECT_EQ((*got)[i].ID, id);
      EXPECT_EQ((*got)[i].RPM, rpm) << id;
      EXPECT_EQ((*got)[i].TPM, tpm) << id;
      EXPECT_EQ((*got)[i].TPD, tpd) << id;
    }
    // Looks at the raw body because the decoded value is 0 both for a missing field and for a
    // written zero.
    if (row.defaults.TPM == 0) {
      EXPECT_EQ(w.body.find("\"tpm\""), std::string::npos) << "absent without a limit";
    }
    // Disabled and delegated keys are listed too, with the mark that tells them apart: k1 was
    // seeded as disabled, k2 with a grant.
    EXPECT_TRUE((*got)[0].Disabled);
    EXPECT_TRUE((*got)[1].Grant);
  }
  EXPECT_EQ(r.c->books.apiKeys.at("k3").RPM, 0) << "the stored record keeps its own value";
}

TEST(TenantKeyList, ViewsOfOneTenant) {
  MoneyRig r;
  // A tenant without keys gets an empty list and not a 404.
  EXPECT_EQ(r.Call("GET", "/v1/tenants/nobody/apikeys").body, "[]\n");
  Seed(r, "k2", "acme").Note = "laptop";
  Seed(r, "k1", "acme", true, true);
  Seed(r, "k9", "other");
  r.c->books.apiKeys.at("k2").Created = r.clock.Now();
  // The last use is kept in a map beside the keys, not in the record, and the view joins the two
  // by id. An hour after the clock's 03:04:05.25 gives the 04:04:05.25 expected below.
  r.c->books.keyLastUsed["k2"] = r.clock.Now() + 1h;
  // Compares the exact text, so it also fixes what is left out: k1 shows no note and no times, k2
  // no false flags, and neither shows its hash or class. The key of the other tenant is missing.
  EXPECT_EQ(r.Call("GET", "/v1/tenants/acme/apikeys").body,
            "[{\"id\":\"k1\",\"disabled\":true,\"delegated\":true},"
            "{\"id\":\"k2\",\"note\":\"laptop\",\"created\":\"2026-01-02T03:04:05.25Z\","
            "\"last_used\":\"2026-01-02T04:04:05.25Z\"}]\n");
}

// The 409 comes only when the call would take away the last active key that is the account's own.
// Delegated keys neither count towards that number nor are protected by it.
TEST(TenantKeyDisable, NeverTheLastActiveOwnKey) {
  struct Row {
    std::string name;
    std::function<void(MoneyRig&)> setup;
    std::string id;
    int status;
    std::string text;
  } rows[] = {
      {"last own key while a delegated one is active",
       [](MoneyRig& r) {
         // The delegated key is active as well, but it does not save the own key from being the
         // last one.
         Seed(r, "own", "acme");
         Seed(r, "del", "acme", false, true);
       },
       "own", 409, "this is the account's last active key"},
      {"the delegated key",
       [](MoneyRig& r) {
         // The same two keys as above with the other id: the own key stays active, so the
         // delegated one may go.
         Seed(r, "own", "acme");
         Seed(r, "del", "acme", false, true);
       },
       "del", 204, ""},
      {"an own key already disabled, the only own key",
       [](MoneyRig& r) { Seed(r, "own", "acme", true); }, "own", 204, ""},
      {"one of two active own keys",
       [](MoneyRig& r) {
         // With a second active own key the first may be disabled.
         Seed(r, "own", "acme");
         Seed(r, "own2", "acme");
       },
       "own", 204, ""},
      {"another tenant's key", [](MoneyRig& r) { Seed(r, "own", "bob"); }, "own", 404, "no such key"},
      {"no such key", nullptr, "own", 404, "no such key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MoneyRig r;
    if (row.setup) row.setup(r);
    // A copy of the whole map, so a refusal that touched some other key would show as well.
    auto before = r.c->books.apiKeys;
    // The path names acme in each row. Bob's key therefore gets the same 404 and text as an id
    // that does not exist, and the reply does not tell the two apart.
    auto w = r.Call("POST", "/v1/tenants/acme/apikeys/" + row.id + "/disable");
    EXPECT_EQ(w.status(), row.status);
    if (row.status == 204) {
      EXPECT_TRUE(r.c->books.apiKeys.at(row.id).Disabled);
    } else {
      EXPECT_EQ(w.body, row.text + "\n");
      EXPECT_EQ(r.c->books.apiKeys, before);
    }
  }
}

// A new key copies class and rpm from an existing own key, and at most ten own keys may be active.
// The body is optional: when it is missing or unreadable, the key is made with an empty note.
TEST(TenantKeyAdd, LimitTemplateAndNotes) {
  struct Row {
    std::string name;
    int active, disabled;
    std::string body;
    int status;
    std::string text;  // refusal text, or the new key's note
  } rows[] = {
      {"nine active", 9, 0, R"({"note":"  phone  "})", 200, "phone"},
      {"ten active", 10, 0, "", 409, "too many keys; disable one first"},
      {"all disabled", 0, 3, "", 404, "no such account"},
      {"no body", 1, 0, "", 200, ""},
      {"unreadable body", 1, 0, "{", 200, ""},
      {"100 characters", 1, 0, R"({"note":")" + Chinese(100) + "\"}", 200, Chinese(100)},
      {"101 characters", 1, 0, R"({"note":")" + Chinese(101) + "\"}", 400, "note too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MoneyRig r;
    // Own keys k00.. active then disabled; a later id carries another class, so the
    // template is the last active one in id order.
    for (int i = 0; i < row.active + row.disabled; ++i) {
      // Numbers start at 10 so that all have two digits and the ids sort as they count. With nine
      // active keys they are k10 to k18, and k18 is the one with class internal and rpm 42.
      Seed(r, "k" + std::to_string(10 + i), "acme", i >= row.active, false, i + 1 == row.active ? "internal" : "public",
           i + 1 == row.active ? 42 : 5);
    }
    // An active delegated key that sorts last. If it could serve as the template, the new key
    // would have class secret and rpm 1; if it counted towards the limit, the row with nine active
    // keys would be refused. With all own keys disabled it does not keep the account alive either.
    Seed(r, "z-delegated", "acme", false, true, "secret", 1);
    const size_t before = r.c->books.apiKeys.size();
    auto w = r.Call("POST", "/v1/tenants/acme/apikeys", row.body);
    ASSERT_EQ(w.status(), row.status) << w.body;
    if (row.status != 200) {
      EXPECT_EQ(w.body, row.text + "\n");
      EXPECT_EQ(r.c->books.apiKeys.size(), before);
      continue;
    }
    auto got = json::parse(w.body);
    // A key added to an existing account brings no recovery code.
    EXPECT_FALSE(got.contains("recovery_code"));
    EXPECT_EQ(got["credits"], 0);
    EXPECT_EQ(got["account"], "acme");
    // The seeded keys before the last active one have class public and rpm 5, so taking the wrong
    // template would show in these two values.
    EXPECT_EQ(got["class"], "internal");
    EXPECT_EQ(got["rpm"], 42);
    EXPECT_EQ(got["key_hash"], HashAPIKey(got["api_key"].get<std::string>()));
    const APIKey& rec = r.c->books.apiKeys.at(got["key_id"].get<std::string>());
    // The stored note is the trimmed one: "  phone  " is kept as "phone".
    EXPECT_EQ(rec.Note, row.text);
    EXPECT_FALSE(rec.Disabled);
    EXPECT_FALSE(rec.delegated());
  }
}

// Notes can be changed on own keys only, but a disabled own key still counts as one. Delegated
// keys and those of other tenants answer like unknown ids.
TEST(TenantKeyNote, OwnKeysOnly) {
  struct Row {
    std::string name, id, body;
    int status;
    std::string text;  // refusal, or the stored note
  } rows[] = {
      {"a delegated key", "del", R"({"note":"x"})", 404, "no such key"},
      {"another tenant's key", "bobs", R"({"note":"x"})", 404, "no such key"},
      {"a disabled own key", "off", R"({"note":" old laptop "})", 204, "old laptop"},
      {"spaces clear it", "own", R"({"note":"   "})", 204, ""},
      {"100 characters", "own", R"({"note":")" + Chinese(100) + "\"}", 204, Chinese(100)},
      {"101 characters", "own", R"({"note":")" + Chinese(101) + "\"}", 400, "note too long"},
      {"not json", "own", "nope", 400, "bad request"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MoneyRig r;
    // Starts with a note, so the row that sends only spaces proves that the old one is cleared and
    // not just left empty.
    Seed(r, "own", "acme").Note = "before";
    Seed(r, "off", "acme", true);
    Seed(r, "del", "acme", false, true).Note = "delegated to app";
    Seed(r, "bobs", "bob");
    auto before = r.c->books.apiKeys;
    auto w = r.Call("POST", "/v1/tenants/acme/apikeys/" + row.id + "/note", row.body);
    EXPECT_EQ(w.status(), row.status);
    if (row.status == 204) {
      EXPECT_EQ(r.c->books.apiKeys.at(row.id).Note, row.text);
    } else {
      EXPECT_EQ(w.body, row.text + "\n");
      // Compares all keys, so a refused note must not have been stored, cut short or put on
      // another key.
      EXPECT_EQ(r.c->books.apiKeys, before);
    }
  }
}

// Calls cleanNote directly, which allows bytes that are not valid UTF-8. In the last row 99
// letters are followed by the first two bytes of a three-byte character; these count as one each,
// which makes 101 and is too long.
TEST(TenantKeyNote, LengthInCodePoints) {
  struct Row {
    std::string note;
    std::optional<std::string> want;  // none: too long
  } rows[] = {
      {" \t desk \n", "desk"},
      {"   ", ""},
      {std::string(100, 'x'), std::string(100, 'x')},
      {std::string(101, 'x'), std::nullopt},
      {"  " + Chinese(100) + "  ", Chinese(100)},
      {Chinese(101), std::nullopt},
      // A byte outside valid UTF-8 counts as one.
      {std::string(100, '\xff'), std::string(100, '\xff')},
      {std::string(99, 'x') + "\xe4\xb8", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note);
    auto got = cleanNote(row.note);
    // Stops the test on a mismatch, since the code below reads either the value or the error and
    // needs to know which of them is there.
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.want);
    } else {
      EXPECT_EQ(got.error().message(), "note too long");
    }
  }
}

TEST(TenantKeyRevokeOthers, KeepsOneAndTheDelegatedKeys) {
  // An empty body and an empty id get the same answer, so both count as not saying which key to
  // keep.
  const std::string need_keep = "send JSON {\"keep\": key id}\n";
  struct Row {
    std::string body;
    int status;
    std::string text;
  } rows[] = {
      {"", 400, need_keep},
      {R"({"keep":""})", 400, need_keep},
      {R"({"keep":"del"})", 404, "no such active key\n"},
      {R"({"keep":"off"})", 404, "no such active key\n"},
      {R"({"keep":"bobs"})", 404, "no such active key\n"},
      {R"({"keep":"b"})", 200, "{\"revoked\":[\"a\",\"c\"]}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    MoneyRig r;
    // Three active own keys. Keeping the middle one shows that those on both sides of it are
    // revoked.
    for (const char* id : {"a", "b", "c"}) Seed(r, id, "acme");
    // These three must not be accepted as the key to keep: one is disabled, one delegated and one
    // belongs to another tenant. A refusal has to come before anything is disabled.
    Seed(r, "off", "acme", true);
    Seed(r, "del", "acme", false, true);
    Seed(r, "bobs", "bob");
    auto before = r.c->books.apiKeys;
    auto w = r.Call("POST", "/v1/tenants/acme/apikeys/revoke-others", row.body);
    EXPECT_EQ(w.status(), row.status);
    // The exact text fixes the list as well: a and c in id order, without off, which was disabled
    // before the call.
    EXPECT_EQ(w.body, row.text);
    if (row.status != 200) {
      EXPECT_EQ(r.c->books.apiKeys, before);
      continue;
    }
    EXPECT_FALSE(r.c->books.apiKeys.at("b").Disabled);
    EXPECT_FALSE(r.c->books.apiKeys.at("del").Disabled) << "delegated keys are left alone";
    EXPECT_FALSE(r.c->books.apiKeys.at("bobs").Disabled);
    EXPECT_TRUE(r.c->books.apiKeys.at("a").Disabled && r.c->books.apiKeys.at("c").Disabled);
  }

  // Keeping the only active own key disables nothing and needs no save.
  MoneyRig r;
  Seed(r, "only", "acme");
  Seed(r, "del", "acme", false, true);
  r.BreakSaves();
  // The list of revoked keys is empty here, as an array and not null.
  auto w = r.Call("POST", "/v1/tenants/acme/apikeys/revoke-others", R"({"keep":"only"})");
  r.MendSaves();
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"revoked\":[]}\n");
}

// The app name may have 1 to 60 code points after trimming, the budget goes from 0 to 1000000000
// and the days from 0 to 365. Zero days means no expiry.
TEST(GrantMake, Bounds) {
  struct Row {
    std::string body;
    bool ok;
    // No value on an accepted row means that the grant does not expire; on a refused row it is not
    // read.
    std::optional<base::Duration> lifetime;  // of an accepted grant
  } rows[] = {
      {R"({"app":"   ","budget":1,"days":1})", false, {}},
      {R"({"app":")" + std::string(61, 'a') + R"(","budget":1,"days":1})", false, {}},
      {R"({"app":" )" + std::string(60, 'a') + R"( ","budget":1,"days":1})", true, 24h},
      {R"({"app":")" + Chinese(60) + R"(","budget":1,"days":0})", true, std::nullopt},
      {R"({"app":")" + Chinese(61) + R"(","budget":1,"days":0})", false, {}},
      {R"({"app":"bot","budget":0,"days":365})", true, 365 * 24h},
      {R"({"app":"bot","budget":1000000000,"days":366})", false, {}},
      {R"({"app":"bot","budget":1,"days":-1})", false, {}},
      {R"({"app":"bot","budget":-0.5,"days":1})", false, {}},
      {R"({"app":"bot","budget":1000000000.5,"days":1})", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body.substr(0, 80));
    MoneyRig r;
    // A grant copies its class and rpm from an active own key, so without this one the accepted
    // rows would be answered with 404.
    Seed(r, "own", "acme");
    auto w = r.Call("POST", "/v1/tenants/acme/grants", row.body);
    if (!row.ok) {
      EXPECT_EQ(w.status(), 400);
      // One text covers all the bounds, so the rows vary one field at a time to show which of them
      // was refused.
      EXPECT_EQ(w.body, "need app (up to 60 characters), budget >= 0 and days 0-365\n");
      // The one key left is the seeded own key.
      EXPECT_EQ(r.c->books.apiKeys.size(), 1u);
      continue;
    }
    ASSERT_EQ(w.status(), 200) << w.body;
    auto got = json::parse(w.body);
    const APIKey& rec = r.c->books.apiKeys.at(got["key_id"].get<std::string>());
    ASSERT_TRUE(rec.Grant);
    EXPECT_EQ(rec.Grant->Created, r.clock.Now());
    if (row.lifetime) {
      ASSERT_TRUE(rec.Grant->Expires);
      // The expiry counts from the moment of creation in full days of 24 hours: 365 days are 8760
      // hours, not the end of a calendar day.
      EXPECT_EQ(*rec.Grant->Expires - rec.Grant->Created, *row.lifetime);
    } else {
      EXPECT_FALSE(rec.Grant->Expires);
      // The field is missing from the reply, not null or a zero time.
      EXPECT_FALSE(got["grant"].contains("expires"));
    }
    // The note is built from the trimmed app name; the request has no say in it.
    EXPECT_EQ(rec.Note, "delegated to " + rec.Grant->App);
    EXPECT_FALSE(rec.Grant->App.starts_with(' ') || rec.Grant->App.ends_with(' ')) << "trimmed";
  }
}

TEST(GrantMake, TemplateReplyAndTheLimitOfTwenty) {
  MoneyRig r;
  // Sorts first but is disabled, so it must be passed over as the template; b-own is the next one.
  // This differs from adding an own key, which copies the last active one.
  Seed(r, "a-off", "acme", true, false, "secret", 1);
  Seed(r, "b-own", "acme", false, false, "confidential", 77);
  Seed(r, "c-own", "acme", false, false, "public", 5);
  auto w = r.Call("POST", "/v1/tenants/acme/grants", R"({"app":"  my bot ","budget":2.5,"days":3})");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto got = json::parse(w.body);
  const std::string id = got["key_id"];
  // The first active own key in id order is the template.
  EXPECT_EQ(got["class"], "confidential");
  EXPECT_EQ(got["rpm"], 77);
  EXPECT_EQ(got["credits"], 0);
  EXPECT_FALSE(got.contains("recovery_code"));
  // Parsing the expected text sorts its fields as in the reply, so their order does not matter.
  // Comparing dumps is stricter than comparing values, because 0 and 0.0 are written differently.
  // Three days after January 2 is January 5, at the same time of day.
  EXPECT_EQ(got["grant"].dump(), json::parse(R"({"id":")" + id +
                                             R"(","app":"my bot","budget":2.5,"spent":0,)"
                                             R"("expires":"2026-01-05T03:04:05.25Z","created":"2026-01-02T03:04:05.25Z"})")
                                     .dump());
  EXPECT_EQ(r.c->books.apiKeys.at(id).Note, "delegated to my bot");

  // Nineteen more make twenty active; the next is refused until one is revoked.
  for (int i = 0; i < 19; ++i) ASSERT_EQ(r.Call("POST", "/v1/tenants/acme/grants", R"({"app":"x"})").status(), 200);
  auto full = r.Call("POST", "/v1/tenants/acme/grants", R"({"app":"x"})");
  EXPECT_EQ(full.status(), 409);
  EXPECT_EQ(full.body, "too many delegated keys; revoke one first\n");
  // Revoking frees a place, so the count covers active delegated keys and not all that were ever
  // made.
  ASSERT_EQ(r.Call("POST", "/v1/tenants/acme/grants/" + id + "/revoke").status(), 204);
  EXPECT_EQ(r.Call("POST", "/v1/tenants/acme/grants", R"({"app":"x"})").status(), 200);

  // Without an active own key there is no account to delegate from, delegated keys or not.
  r.c->books.apiKeys.at("b-own").Disabled = true;
  r.c->books.apiKeys.at("c-own").Disabled = true;
  // Twenty delegated keys are active again at this point, yet the answer is 404 and not 409: the
  // search for an active own key comes before the limit.
  auto none = r.Call("POST", "/v1/tenants/acme/grants", R"({"app":"x"})");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body, "no such account\n");
}

TEST(GrantRooms, ListRevokeAndRooms) {
  MoneyRig r;
  Seed(r, "own", "acme");
  EXPECT_EQ(r.Call("GET", "/v1/tenants/acme/grants").body, "[]\n");
  auto make = [&](const std::string& body) {
    auto w = r.Call("POST", "/v1/tenants/acme/grants", body);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns a string.
    EXPECT_EQ(w.status(), 200) << w.body;
    return json::parse(w.body)["key_id"].get<std::string>();
  };
  const std::string over = make(R"({"app":"over","budget":10})");
  const std::string nobudget = make(R"({"app":"free","budget":0})");
  const std::string expired = make(R"({"app":"old","budget":4,"days":1})");
  const std::string revoked = make(R"({"app":"gone","budget":5})");
  // Spending is written straight into the books, where it is kept by key id beside the record.
  // 12.5 is more than the budget of 10.
  r.c->books.keySpent[over] = 12.5;
  // A tiny fraction to show the rounding: the spent amount is listed as 1, and the room of 4 -
  // 1.0000004 = 2.9999996 is reported as 3.
  r.c->books.keySpent[expired] = 1.0000004;
  // Takes the one-day grant a full day past its expiry; the others have none.
  r.clock.Advance(48h);

  auto own = r.Call("POST", "/v1/tenants/acme/grants/own/revoke");
  // An own key cannot be revoked through the grants route, even by its own tenant.
  EXPECT_EQ(own.status(), 404);
  EXPECT_EQ(own.body, "no such delegated key\n");
  // A real grant id under the wrong tenant is not found, and the loop below shows that the grant
  // was still there to revoke.
  EXPECT_EQ(r.Call("POST", "/v1/tenants/bob/grants/" + revoked + "/revoke").status(), 404);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(r.Call("POST", "/v1/tenants/acme/grants/" + revoked + "/revoke").status(), 204);

  // keyRoomsLocked reads the books and takes the held lock as its proof.
  Lock held(r.c->mu);
  // Budget 0 has no room, a revoked key none; an expired grant keeps its room.
  EXPECT_EQ(r.c->books.keyRoomsLocked(held), (std::map<std::string, double>{{over, -2.5}, {expired, 3}}));
  // Released before the next call, since a route that reads the books takes the lock itself and
  // would wait for this one.
  held.unlock();
  auto list = base::json::Decode<std::vector<GrantView>>(r.Call("GET", "/v1/tenants/acme/grants").body);
  ASSERT_TRUE(list);
  // All four grants are listed, the expired and the revoked one included, but not the own key.
  ASSERT_EQ(list->size(), 4u);
  for (const GrantView& g : *list) {
    // Only revoking sets the flag; the expired grant is still listed as not disabled.
    EXPECT_EQ(g.Disabled, g.ID == revoked) << g.App;
    if (g.ID == over) {
      EXPECT_DOUBLE_EQ(g.Spent, 12.5);
    }
    if (g.ID == expired) {
      EXPECT_DOUBLE_EQ(g.Spent, 1);
    }
  }
  // The ids come from random keys, so the test can check that the list is sorted but cannot name
  // the order in advance.
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
                             [](const GrantView& a, const GrantView& b) { return a.ID < b.ID; }));
}

}  // namespace
}  // namespace controller
