// Invite codes and signup: an operator issues a code good for a number of accounts
// within its lifetime; the gateway redeems it for a new account, which gets a gift of
// the code's credits, a first key and a recovery code. Only the code's hash is kept.
#include <algorithm>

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

// Uses and ttl have to be given, because their default of 0 is refused by issueInvite; credits and
// rpm may be 0.
struct InviteRequest {
  double Credits = 0;
  int Uses = 0;
  int64_t TTL = 0;  // nanoseconds
  int RPM = 0;
  std::string Note;
  BASE_JSON_FIELDS(Field("credits", &InviteRequest::Credits), Field("uses", &InviteRequest::Uses),
                   Field("ttl", &InviteRequest::TTL), Field("rpm", &InviteRequest::RPM),
                   Field("note", &InviteRequest::Note, OmitEmpty));
};

// The one reply that carries the code in clear. ID is the short form that listInvites shows and
// revokeInvite takes.
struct InviteResponse {
  std::string Code;
  std::string ID;
  base::Time Expires;
  BASE_JSON_FIELDS(Field("code", &InviteResponse::Code), Field("id", &InviteResponse::ID),
                   Field("expires", &InviteResponse::Expires));
};

struct InviteView {
  std::string ID;
  double Credits = 0;
  int Uses = 0;
  int Used = 0;
  int RPM = 0;
  std::string Note;
  std::string Issuer;
  base::Time Created;
  base::Time Expires;
  // Worked out while listing, not stored, so it can differ between two calls without any change to
  // the invite.
  std::string Status;
  std::vector<std::string> Tenants;
  BASE_JSON_FIELDS(Field("id", &InviteView::ID), Field("credits", &InviteView::Credits),
                   Field("uses", &InviteView::Uses), Field("used", &InviteView::Used), Field("rpm", &InviteView::RPM),
                   Field("note", &InviteView::Note, OmitEmpty), Field("issuer", &InviteView::Issuer),
                   Field("created", &InviteView::Created), Field("expires", &InviteView::Expires),
                   Field("status", &InviteView::Status), Field("tenants", &InviteView::Tenants, OmitEmpty));
};

struct InviteState {
  std::string ID;
  std::string Status;
  BASE_JSON_FIELDS(Field("id", &InviteState::ID), Field("status", &InviteState::Status));
};

struct SignupRequest {
  std::string InviteCode;
  std::string Account;
  BASE_JSON_FIELDS(Field("invite_code", &SignupRequest::InviteCode), Field("account", &SignupRequest::Account));
};

constexpr size_t kCodeBytes = 16;
// An invite's id is the first 12 characters of its hash. Issuing, listing and revoking all depend
// on this length, so changing it makes ids already handed out useless.
constexpr size_t kIDLength = 12;
constexpr base::Duration kMaxInviteTTL = std::chrono::hours(24 * 90);

std::string inviteID(std::string_view hash) { return std::string(hash.substr(0, kIDLength)); }

}  // namespace

// The first reason that applies wins: an invite used 5 of 5 times and past its end reads "used
// up". The end itself is still valid, as only a later time counts as expired. signup tests the
// same conditions on its own, so a new reason has to be added there as well.
std::string Controller::inviteStatusLocked(const Lock& held, const invite& inv) const {
  assertHeld(held);
  if (inv.Revoked) return "revoked";
  if (inv.Used >= inv.Uses) return "used up";
  if (Now() > inv.Expires) return "expired";
  return "valid";
}

// The code is drawn and hashed before the lock is taken; only the hash and the terms enter the
// books. The code is returned only after the save succeeded.
void Controller::issueInvite(const net::Request& req, net::ResponseWriter& w) {
  InviteRequest ir;
  if (!base::json::DecodeFirstInto(CappedBody(req), ir)) return net::WriteError(w, 400, "bad request");
  ir.Credits = round6(ir.Credits);
  const base::Duration ttl(ir.TTL);
  // As the credits test is negated, NaN is refused too. A ttl of zero or less is refused, since
  // such an invite would be expired from the start.
  if (ir.Uses < 1 || ir.Uses > 10000 || ttl <= base::Duration::zero() || ttl > kMaxInviteTTL ||
      !(ir.Credits >= 0 && ir.Credits <= 1e9) || ir.RPM < 0 || ir.RPM > 100000) {
    return net::WriteError(w, 400, "need uses 1-10000, ttl up to 90 days, credits >= 0");
  }
  auto code = randomCode(wire::kInviteCodePrefix, kCodeBytes);
  if (!code) return net::WriteError(w, 500, "could not make a code");
  // signup finds the invite by hashing the given code with the same function, so both have to
  // change together.
  const std::string hash = HashAPIKey(*code);
  const std::string by = CallerID(req);
  const base::Time now = Now().UTC();
  invite inv{.Credits = ir.Credits,
             .Uses = ir.Uses,
             .Expires = now + ttl,
             .RPM = ir.RPM,
             .Note = ir.Note,
             .Issuer = by,
             .Created = now};
  {
    Lock held(mu);
    Undo undo(*this, held);
    // Called before the entry is added, so that a failed save can take the books back to the state
    // without it.
    undo.invite(hash);
    books.invites[hash] = inv;
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
  }
  base::log::Info("invite issued", {{"uses", inv.Uses},
                                    {"credits", inv.Credits},
                                    {"expires", base::FormatRFC3339(inv.Expires)},
                                    {"by", by}});
  writeJSONResp(w, InviteResponse{*code, inviteID(hash), inv.Expires});
}

void Controller::listInvites(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  std::vector<InviteView> out;
  {
    Lock held(mu);
    out.reserve(books.invites.size());
    for (const auto& [hash, inv] : books.invites) {
      out.push_back(InviteView{.ID = inviteID(hash),
                               .Credits = inv.Credits,
                               .Uses = inv.Uses,
                               .Used = inv.Used,
                               .RPM = inv.RPM,
                               .Note = inv.Note,
                               .Issuer = inv.Issuer,
                               .Created = inv.Created,
                               .Expires = inv.Expires,
                               .Status = inviteStatusLocked(held, inv),
                               .Tenants = inv.Tenants});
    }
  }
  // Newest first. The id settles equal creation times, so the order does not depend on how the map
  // is walked.
  std::sort(out.begin(), out.end(), [](const InviteView& a, const InviteView& b) {
    if (a.Created != b.Created) return a.Created > b.Created;
    return a.ID < b.ID;
  });
  writeJSONResp(w, out);
}

// Revoking only sets a flag: accounts that already signed up with the code are left as they are.
void Controller::revokeInvite(const net::Request& req, net::ResponseWriter& w) {
  const std::string id = req.PathValue("id");
  // The search below matches by prefix, so an empty or shorter id could revoke some other invite.
  if (id.size() != kIDLength) return net::WriteError(w, 400, "need an invite id");
  const std::string by = CallerID(req);
  {
    Lock held(mu);
    // The books are keyed by the full hash and the caller has only its beginning, hence a scan
    // instead of a lookup.
    auto it = std::find_if(books.invites.begin(), books.invites.end(), [&](const auto& e) { return e.first.starts_with(id); });
    if (it == books.invites.end()) return net::WriteError(w, 404, "no such invite");
    // A repeated revocation gets the same reply without another save.
    if (it->second.Revoked) return writeJSONResp(w, InviteState{id, "revoked"});
    Undo undo(*this, held);
    undo.invite(it->first);
    it->second.Revoked = true;
    // Taken back on a failed save: the retry then revokes again and saves.
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
  }
  base::log::Info("invite revoked", {{"id", id}, {"by", by}});
  writeJSONResp(w, InviteState{id, "revoked"});
}

// Checks the name, then does the rest in one locked block: test the code, test that the name is
// free, register what may be taken back, count the use, make the key and recovery code, book the
// gift and save.
void Controller::signup(const net::Request& req, net::ResponseWriter& w) {
  SignupRequest sr;
  if (!base::json::DecodeFirstInto(CappedBody(req), sr)) return net::WriteError(w, 400, "bad request");
  const std::string& account = sr.Account;
  // Tested ahead of the general name rules so that the caller gets the specific message.
  if (account == kPoolTenant) return net::WriteError(w, 400, kPoolReserved);
  if (!ValidTenant(account) || SystemTenant(account)) {
    return net::WriteError(w, 400, "account: 1-63 lowercase letters, digits, . _ -");
  }
  const std::string by = CallerID(req);
  // Trimmed because a space or newline pasted with the code would change the hash.
  const std::string hash = HashAPIKey(base::TrimSpace(sr.InviteCode));
  SignupResponse out;
  double credits = 0;
  {
    Lock held(mu);
    const base::Time now = Now().UTC();
    auto it = books.invites.find(hash);
    // One answer covers all four reasons. As this comes before the name check, a caller without a
    // good code is not told whether a name is taken.
    if (it == books.invites.end() || it->second.Revoked || it->second.Used >= it->second.Uses || now > it->second.Expires) {
      return net::WriteError(w, 403, "invalid, used or expired invite code");
    }
    if (books.tenantExistsLocked(held, account)) return net::WriteError(w, 409, "account name taken");
    // Every change is taken back when the save fails, so a failed signup leaves the
    // name free and the use of the code uncounted.
    Undo undo(*this, held);
    // These three calls come before the changes they cover; the key is registered separately
    // below, once it has an id.
    undo.invite(hash);
    undo.account(account);
    undo.recovery(account);
    invite& inv = it->second;
    // Used and Tenants grow together, one account per use. With Uses 3 and Used 2 this signup
    // takes the last use, and the next one is refused.
    ++inv.Used;
    inv.Tenants.push_back(account);
    credits = inv.Credits;
    auto made = newAPIKeyLocked(held, account, "public", inv.RPM, "signup");
    if (made) undo.addedKey(made->second.ID);
    // Passes on the key's error when there is no key, so the single check below covers both steps.
    // It also means that made holds a key wherever code holds a value.
    auto code = made ? newRecoveryLocked(held, account) : base::Result<std::string>(std::unexpected(made.error()));
    if (!code) {
      // This return comes before save, which otherwise does the taking back, so it has to be done
      // by hand.
      undo.restore();
      return net::WriteError(w, 500, "could not make a key");
    }
    Account& acct = accountLocked(held, account);
    // An invite without credits still opens the account, but leaves no gift and no journal entry.
    if (credits > 0) {
      acct.credit("gift", credits);
      acct.log(AccountEntry{.At = now, .Kind = "gift", .Credits = credits, .Note = "invite", .By = by});
    }
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
    out = SignupResponse{.Account = account,
                         .KeyID = made->second.ID,
                         .APIKey = made->first,
                         .Credits = credits,
                         .KeyHash = made->second.Hash,
                         .Class = made->second.Class,
                         .RPM = made->second.RPM,
                         .RecoveryCode = *code};
  }
  // Names the key by its id only; the key and the recovery code go to the caller alone.
  base::log::Info("account created", {{"tenant", account}, {"key", out.KeyID}, {"credits", credits}, {"via", by}});
  writeJSONResp(w, out);
}

}  // namespace controller
