// Trial claims: the gateway turns a free-trial account ("try-...") into a named account.
// The trial's gift credits move to the new account, which gets a key and a recovery
// code; the trial's own keys are disabled and the trial is marked as claimed, for good.
#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

struct ClaimRequest {
  std::string From;
  std::string Account;
  BASE_JSON_FIELDS(Field("from", &ClaimRequest::From), Field("account", &ClaimRequest::Account));
};

constexpr int kMinClaimRPM = 30;

}  // namespace

void Controller::claimTrial(const net::Request& req, net::ResponseWriter& w) {
  ClaimRequest cr;
  if (!base::json::DecodeFirstInto(CappedBody(req), cr)) return net::WriteError(w, 400, "bad request");
  if (!cr.From.starts_with("try-") || !ValidTenant(cr.From)) {
    return net::WriteError(w, 400, "only a free trial account can be claimed");
  }
  if (cr.Account == kPoolTenant) return net::WriteError(w, 400, kPoolReserved);
  if (!ValidTenant(cr.Account) || SystemTenant(cr.Account) || cr.Account.starts_with("try-")) {
    return net::WriteError(w, 400, "account: 1-63 lowercase letters, digits, . _ - (not starting with audit or try-)");
  }
  const std::string via = CallerID(req);
  SignupResponse out;
  {
    Lock held(mu);
    auto trial = books.accounts.find(cr.From);
    if (trial == books.accounts.end()) return net::WriteError(w, 404, "no such trial account");
    // A claimed trial stays claimed, also when a recovery has given it an active key
    // again: a second claim would move nothing and overwrite who claimed it.
    if (!trial->second.ClaimedBy.empty()) return net::WriteError(w, 409, "this trial account was already claimed");
    const std::vector<APIKey> own = books.ownKeysLocked(held, cr.From);
    const auto key = std::find_if(own.begin(), own.end(), [](const APIKey& k) { return !k.Disabled; });
    if (key == own.end()) return net::WriteError(w, 404, "no such trial account");
    if (books.tenantExistsLocked(held, cr.Account)) return net::WriteError(w, 409, "account name taken");

    const base::Time now = Now().UTC();
    Undo undo(*this, held);
    undo.account(cr.From);
    undo.account(cr.Account);
    undo.recovery(cr.Account);
    Account& t = trial->second;
    const double credits = t.Gift > 0 ? round6(t.Gift) : 0;
    t.Gift = 0;
    t.ClaimedBy = cr.Account;
    if (credits > 0) {
      t.log(AccountEntry{.At = now, .Kind = "gift", .Credits = -credits, .Note = "claimed by " + cr.Account, .By = via});
    }
    for (const APIKey& k : own) {
      undo.apiKey(k.ID);
      books.apiKeys.at(k.ID).Disabled = true;
    }
    auto made = newAPIKeyLocked(held, cr.Account, "public", std::max(key->RPM, kMinClaimRPM), "claimed from a free trial");
    if (made) undo.addedKey(made->second.ID);
    auto code = made ? newRecoveryLocked(held, cr.Account) : base::Result<std::string>(std::unexpected(made.error()));
    if (!code) {
      undo.restore();
      return net::WriteError(w, 500, "could not make a key");
    }
    Account& acct = accountLocked(held, cr.Account);
    if (credits > 0) {
      acct.credit("gift", credits);
      acct.log(AccountEntry{.At = now, .Kind = "gift", .Credits = credits, .Note = "claimed from a free trial", .By = via});
    }
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
    out = SignupResponse{.Account = cr.Account,
                         .KeyID = made->second.ID,
                         .APIKey = made->first,
                         .Credits = credits,
                         .KeyHash = made->second.Hash,
                         .Class = made->second.Class,
                         .RPM = made->second.RPM,
                         .RecoveryCode = *code};
  }
  base::log::Info("trial account claimed",
                  {{"from", cr.From}, {"tenant", cr.Account}, {"credits", out.Credits}, {"via", via}});
  writeJSONResp(w, out);
}

}  // namespace controller
