// Recovery codes: an account's one current code, kept as its hash. With the code the
// gateway recovers an account that lost its keys (its own keys are disabled, a new key
// and code made); a tenant that still has a key may replace its code.
#include <openssl/crypto.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/wire/keys.h"

namespace controller {
namespace {

struct RecoverRequest {
  std::string Account;
  std::string Code;
  BASE_JSON_FIELDS(Field("account", &RecoverRequest::Account), Field("code", &RecoverRequest::Code));
};

struct RecoveredAccount {
  std::string Account;
  std::string KeyID;
  std::string APIKey;
  double Credits = 0;
  std::string KeyHash;
  std::string Class;
  int RPM = 0;
  std::string RecoveryCode;
  // Holds only the keys this recovery turned off. An own key that was already disabled is left
  // out.
  std::vector<std::string> RevokedKeys;
  BASE_JSON_FIELDS(Field("account", &RecoveredAccount::Account), Field("key_id", &RecoveredAccount::KeyID),
                   Field("api_key", &RecoveredAccount::APIKey), Field("credits", &RecoveredAccount::Credits),
                   Field("key_hash", &RecoveredAccount::KeyHash), Field("class", &RecoveredAccount::Class),
                   Field("rpm", &RecoveredAccount::RPM), Field("recovery_code", &RecoveredAccount::RecoveryCode),
                   Field("revoked_keys", &RecoveredAccount::RevokedKeys));
};

struct FreshCode {
  std::string RecoveryCode;
  BASE_JSON_FIELDS(Field("recovery_code", &FreshCode::RecoveryCode));
};

constexpr size_t kRecoveryCodeBytes = 16;

// Equal hashes, compared in time that depends only on their length.
bool SameHash(std::string_view a, std::string_view b) {
  // The size test must come first: CRYPTO_memcmp reads a.size() bytes from both sides, so a
  // shorter b would be read past its end.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Replaces the tenant's record, so the code before it stops matching at once. The plain code
// exists only in the returned value, as the books get just its hash. The caller holds the lock,
// notes the old record with undo.recovery() first and saves afterwards. When no random code can be
// made, the books are left as they were.
base::Result<std::string> Controller::newRecoveryLocked(const Lock& held, const std::string& tenant) {
  assertHeld(held);
  auto code = randomCode(wire::kRecoveryCodePrefix, kRecoveryCodeBytes);
  if (!code) return std::unexpected(base::Error("recovery code: " + code.error().message()));
  books.recovery[tenant] = recoveryRecord{.Hash = HashAPIKey(*code), .Created = Now().UTC()};
  return code;
}

void Controller::recoverAccount(const net::Request& req, net::ResponseWriter& w) {
  RecoverRequest rr;
  if (!base::json::DecodeFirstInto(CappedBody(req), rr)) return net::WriteError(w, 400, "bad request");
  if (!ValidTenant(rr.Account)) return net::WriteError(w, 400, "account: 1-63 lowercase letters, digits, . _ -");
  const std::string& account = rr.Account;
  const std::string via = CallerID(req);
  // Spaces or a line end pasted around the code are dropped before hashing, or the right code
  // would give another hash. Hashing is done before the lock is taken.
  const std::string hash = HashAPIKey(base::TrimSpace(rr.Code));
  RecoveredAccount out;
  {
    Lock held(mu);
    auto rec = books.recovery.find(account);
    // An account without a code and a wrong code get the same 401, so the answer doesn't tell
    // which accounts exist. The 409 and 404 below come after this test and are seen only by a
    // caller who has the code.
    if (rec == books.recovery.end() || !SameHash(hash, rec->second.Hash)) {
      base::log::Warn("account recovery refused", {{"account", account}, {"via", via}});
      return net::WriteError(w, 401, "invalid account or recovery code");
    }
    if (const std::string into = books.mergedIntoLocked(held, account); !into.empty()) {
      return net::WriteError(w, 409, "account merged into " + into);
    }
    // This is a copy, so the class and rate read from it don't depend on the changes made to the
    // books below.
    const std::vector<APIKey> own = books.ownKeysLocked(held, account);
    if (own.empty()) return net::WriteError(w, 404, "no such account");
    // The new key takes the data class and rate of the first own key, active or not.
    const std::string cls = own.front().Class;
    const int rpm = own.front().RPM;
    Undo undo(*this, held);
    // Each record is noted in undo before it is changed, since restore() can only put back what
    // was noted. Here that is the code, and in the loop each key just before it is disabled.
    undo.recovery(account);
    for (const APIKey& k : own) {
      // With own keys A (active) and B (disabled), only A is noted, disabled and reported.
      if (k.Disabled) continue;
      undo.apiKey(k.ID);
      books.apiKeys.at(k.ID).Disabled = true;
      out.RevokedKeys.push_back(k.ID);
    }
    books.recovery.erase(account);
    auto made = newAPIKeyLocked(held, account, cls, rpm, "recovered");
    // The new key can be noted only after it is made, because its ID isn't known earlier.
    if (made) undo.addedKey(made->second.ID);
    // If the key failed, its error is passed on as the code's error and no code is made, so the
    // one test below covers both failures.
    auto code = made ? newRecoveryLocked(held, account) : base::Result<std::string>(std::unexpected(made.error()));
    if (!code) {
      // By now the old keys are disabled and the old code is erased. Without this the account
      // would be left in memory with neither.
      undo.restore();
      return net::WriteError(w, 500, "could not make a key");
    }
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
    // The answer is filled in only after the save succeeded, so no caller is handed a key or code
    // that was not kept.
    out.Account = account;
    out.KeyID = made->second.ID;
    out.APIKey = made->first;
    out.KeyHash = made->second.Hash;
    out.Class = made->second.Class;
    out.RPM = made->second.RPM;
    out.RecoveryCode = *code;
  }
  base::log::Info("account recovered",
                  {{"tenant", account}, {"key", out.KeyID}, {"retired", out.RevokedKeys.size()}, {"via", via}});
  writeJSONResp(w, out);
}

void Controller::issueRecovery(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  FreshCode out;
  {
    Lock held(mu);
    if (books.ownKeysLocked(held, tenant).empty()) return net::WriteError(w, 404, "no such account");
    if (const std::string into = books.mergedIntoLocked(held, tenant); !into.empty()) {
      return net::WriteError(w, 409, "account merged into " + into);
    }
    Undo undo(*this, held);
    undo.recovery(tenant);
    auto code = newRecoveryLocked(held, tenant);
    // Nothing needs restoring here: newRecoveryLocked fails before it touches the record, and the
    // old code still works.
    if (!code) return net::WriteError(w, 500, "could not make a code");
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
    out.RecoveryCode = *code;
  }
  base::log::Info("recovery code replaced", {{"tenant", tenant}});
  writeJSONResp(w, out);
}

}  // namespace controller
