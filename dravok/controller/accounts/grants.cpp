// Delegated app keys: a key of the tenant's that carries a grant (an app name, a credit
// budget and an optional end). The tenant makes, lists and revokes them through the
// gateway; their remaining budgets are published with the balances.
#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

// An app name is required, as an empty one fails the length check in makeGrant. A budget of 0 is
// accepted, and 0 days means the grant has no end.
struct GrantRequest {
  std::string App;
  double Budget = 0;
  int Days = 0;
  BASE_JSON_FIELDS(Field("app", &GrantRequest::App), Field("budget", &GrantRequest::Budget),
                   Field("days", &GrantRequest::Days));
};

// The reply of a creation: the new key as SignupResponse shows it, and its grant.
struct GrantMade {
  std::string Account;
  std::string KeyID;
  std::string APIKey;
  // makeGrant leaves this at 0; the key's allowance is in Grant.Budget.
  double Credits = 0;
  std::string KeyHash;
  std::string Class;
  int RPM = 0;
  GrantView Grant;
  BASE_JSON_FIELDS(Field("account", &GrantMade::Account), Field("key_id", &GrantMade::KeyID),
                   Field("api_key", &GrantMade::APIKey), Field("credits", &GrantMade::Credits),
                   Field("key_hash", &GrantMade::KeyHash), Field("class", &GrantMade::Class),
                   Field("rpm", &GrantMade::RPM), Field("grant", &GrantMade::Grant));
};

// Counts active delegated keys per tenant, so revoking one makes room for another.
constexpr int kMaxActiveGrants = 20;

}  // namespace

// Also works for a key without a grant, whose app, budget and times then keep their defaults. The
// caller must hold the lock.
GrantView Books::grantViewLocked(const Lock& held, const APIKey& key) const {
  assertHeld(held);
  GrantView v{.ID = key.ID, .Disabled = key.Disabled};
  if (key.Grant) {
    v.App = key.Grant->App;
    v.Budget = key.Grant->Budget;
    v.Expires = key.Grant->Expires;
    v.Created = key.Grant->Created;
  }
  // Spending is kept by key id outside the key record; a key with no entry yet shows 0.
  if (auto it = keySpent.find(key.ID); it != keySpent.end()) v.Spent = round6(it->second);
  return v;
}

// Checks the input before taking the lock. The cap check, the new key, its grant and the save then
// happen in one locked block, and the log line and reply follow once the lock is released.
void Controller::makeGrant(const net::Request& req, net::ResponseWriter& w) {
  GrantRequest gr;
  if (!base::json::DecodeFirstInto(CappedBody(req), gr)) return net::WriteError(w, 400, "bad request");
  // Rounded before the range check, so the value that is checked is the value that is stored.
  gr.Budget = round6(gr.Budget);
  const std::string app(base::TrimSpace(gr.App));
  // The limit counts code points after trimming: 60 accented letters pass although they take more
  // bytes, and a name of spaces alone has length 0 and is refused.
  const size_t app_len = codePoints(app);
  // The budget test is negated on purpose: NaN fails both comparisons and is refused, while a test
  // for < 0 or > 1e9 would let it through.
  if (app_len < 1 || app_len > 60 || !(gr.Budget >= 0 && gr.Budget <= 1e9) || gr.Days < 0 || gr.Days > 365) {
    return net::WriteError(w, 400, "need app (up to 60 characters), budget >= 0 and days 0-365");
  }
  const std::string tenant = req.PathValue("tenant");
  GrantMade out;
  {
    Lock held(mu);
    const std::vector<APIKey> own = books.ownKeysLocked(held, tenant);
    // The new key takes the data class and rate of the first active own key.
    const auto first = std::find_if(own.begin(), own.end(), [](const APIKey& k) { return !k.Disabled; });
    // A tenant whose own keys are all disabled gets the same answer as an unknown one.
    if (first == own.end()) return net::WriteError(w, 404, "no such account");
    int grants = 0;
    for (const APIKey& k : books.tenantKeysLocked(held, tenant)) grants += k.delegated() && !k.Disabled;
    if (grants >= kMaxActiveGrants) return net::WriteError(w, 409, "too many delegated keys; revoke one first");
    KeyGrant grant{.App = app, .Budget = gr.Budget, .Created = Now().UTC()};
    // With 30 days the end is 720 hours after Created; with 0 Expires stays unset.
    if (gr.Days > 0) grant.Expires = grant.Created + std::chrono::hours(24) * gr.Days;
    Undo undo(*this, held);
    auto made = newAPIKeyLocked(held, tenant, first->Class, first->RPM, "delegated to " + app);
    if (!made) return net::WriteError(w, 500, "could not make a key");
    // Registered as soon as the id is known and before the save, so that a failed save takes the
    // key back.
    undo.addedKey(made->second.ID);
    APIKey& rec = books.apiKeys.at(made->second.ID);
    // Set on the record in the books, since that is what gets saved, and before the save, so the
    // key is never stored without its budget.
    rec.Grant = grant;
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
    out = GrantMade{.Account = tenant,
                    .KeyID = rec.ID,
                    .APIKey = made->first,
                    .KeyHash = rec.Hash,
                    .Class = rec.Class,
                    .RPM = rec.RPM,
                    .Grant = books.grantViewLocked(held, rec)};
  }
  base::log::Info("key delegated",
                  {{"tenant", tenant},
                   {"key", out.KeyID},
                   {"app", app},
                   {"budget", gr.Budget},
                   {"expires", out.Grant.Expires ? base::FormatRFC3339(*out.Grant.Expires) : std::string()}});
  writeJSONResp(w, out);
}

// Revoked keys are listed too, marked as disabled.
void Controller::listGrants(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  std::vector<GrantView> out;
  {
    Lock held(mu);
    for (const APIKey& k : books.tenantKeysLocked(held, tenant)) {
      if (k.delegated()) out.push_back(books.grantViewLocked(held, k));
    }
  }
  writeJSONResp(w, out);
}

void Controller::revokeGrant(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  const std::string id = req.PathValue("id");
  std::string app;
  {
    Lock held(mu);
    auto it = books.apiKeys.find(id);
    // Another tenant's key and a key without a grant are answered like an unknown id, so this
    // route cannot disable a tenant's ordinary key. Revoking twice is harmless: the second call
    // saves again and succeeds.
    if (it == books.apiKeys.end() || it->second.Tenant != tenant || !it->second.delegated()) {
      return net::WriteError(w, 404, "no such delegated key");
    }
    // The revocation holds in memory when the save fails; a retry saves it.
    it->second.Disabled = true;
    // Copied for the log line, which runs after the lock is released. Reading Grant relies on the
    // delegated() check above.
    app = it->second.Grant->App;
    if (auto st = saveLocked(held); !st) {
      base::log::Error("saving controller state failed", {{"err", st.error()}});
      return net::WriteError(w, 500, "could not persist");
    }
  }
  base::log::Info("delegated key revoked", {{"tenant", tenant}, {"key", id}, {"app", app}});
  net::WriteNoContent(w);
}

}  // namespace controller
