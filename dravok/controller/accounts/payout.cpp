// Payout requests: the gateway files one for a tenant, the controller checks account
// and policy and holds the credits; the tenant may cancel it while it waits. Also the
// operator's KYC status and the tenant's payout view.
#include <openssl/rand.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/retrykey.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

// Takes payout requests from JSON, checks them under the controller's lock and moves the credits
// from the account's Earned to its PayoutHold until the payout is decided. Cancelling runs the
// move backwards through returnPayoutLocked, which settles debt first. The KYC status set here
// feeds payoutBlockLocked, which both refuses requests and fills the tenant's view. The three
// handlers that change the books keep one order: lock, look up, name to Undo what will change,
// change it, save, and only then answer with success.
struct PayoutRequest {
  double Credits = 0;
  std::string Channel;
  std::string Destination;
  BASE_JSON_FIELDS(Field("credits", &PayoutRequest::Credits), Field("channel", &PayoutRequest::Channel),
                   Field("destination", &PayoutRequest::Destination));
};

struct SetKYCRequest {
  std::string Status;
  std::string Note;
  BASE_JSON_FIELDS(Field("status", &SetKYCRequest::Status), Field("note", &SetKYCRequest::Note, OmitEmpty));
};

struct KYCReply {
  std::string Tenant;
  std::string KYC;
  BASE_JSON_FIELDS(Field("tenant", &KYCReply::Tenant), Field("kyc", &KYCReply::KYC));
};

struct PayoutView {
  double Payable = 0;
  double Held = 0;
  std::string KYC;
  // The reason from payoutBlockLocked. It is left out of the JSON when empty, so a view without it
  // means the account's standing is no obstacle; the amount, the cap and an open request are not
  // covered.
  std::string Blocked;
  double Min = 0;
  std::string Cooldown;
  double DailyCap = 0;
  double Fee = 0;
  // An empty list is written as null, while an empty Payouts is written as [].
  std::vector<std::string> Channels;
  std::vector<Payout> Payouts;
  BASE_JSON_FIELDS(Field("payable", &PayoutView::Payable), Field("held", &PayoutView::Held),
                   Field("kyc", &PayoutView::KYC), Field("blocked", &PayoutView::Blocked, OmitEmpty),
                   Field("min", &PayoutView::Min), Field("cooldown", &PayoutView::Cooldown),
                   Field("daily_cap", &PayoutView::DailyCap, OmitEmpty), Field("fee", &PayoutView::Fee),
                   Field("channels", &PayoutView::Channels, NullIfEmpty), Field("payouts", &PayoutView::Payouts));
};

}  // namespace

// A zero or negative setting means 24 hours, so a cooldown cannot be switched off by setting it to
// 0.
Duration Controller::payoutCooldown() const {
  return Payout.Cooldown > Duration::zero() ? Payout.Cooldown : Duration(std::chrono::hours(24));
}

// The result is above zero whatever is configured, which is what lets requestPayout refuse an
// amount that rounded down to 0.
double Controller::payoutMin() const { return Payout.Min > 0 ? Payout.Min : 1; }

// A channel registered in the books wins over a configured name, and need not be listed in
// Payout.Channels. A registered entry holding a null pointer counts as absent and falls through to
// the configured names. Callers must handle the null result for an unknown name.
std::shared_ptr<PayoutChannel> Controller::channel(const Lock& held, const std::string& name) const {
  assertHeld(held);
  if (auto it = books.payoutChannels.find(name); it != books.payoutChannels.end() && it->second) return it->second;
  if (std::find(Payout.Channels.begin(), Payout.Channels.end(), name) != Payout.Channels.end()) {
    // Built anew on each lookup, so nothing stored in this object lasts until the next call.
    return std::make_shared<manualChannel>(name);
  }
  return nullptr;
}

// Gives the first reason found, or an empty string when nothing stands in the way. The order
// decides which text the tenant sees: an unverified account that also owes credits hears about the
// verification.
std::string Controller::payoutBlockLocked(const Lock& held, const Account& acct) const {
  // Only the exact word "verified" passes. An empty KYC is shown as "none", the word setKYC takes
  // for it.
  if (!Payout.NoKYC && acct.KYC != "verified") {
    return "the account is not verified (status: " + (acct.KYC.empty() ? std::string("none") : acct.KYC) + ")";
  }
  if (acct.Owed > 0) return Sprintf("the account owes %.4f credits", acct.Owed);
  if (books.ownsQuarantinedLocked(held, acct.Tenant)) return "a node of this account is under suspicion";
  return "";
}

// Six random bytes become 12 hex digits, so an id has 15 characters with its prefix. The id is not
// reserved: it stays unique only if the caller keeps the lock until the payout is stored.
base::Result<std::string> Books::newPayoutID(const Lock& held) const {
  assertHeld(held);
  for (;;) {
    uint8_t raw[6];
    if (RAND_bytes(raw, sizeof raw) != 1) return base::Err("payout id: random source failed");
    std::string id = "po-" + base::HexEncode(raw);
    // 48 bits collide rarely, but a collision would overwrite another payout.
    if (!payouts.contains(id)) return id;
  }
}

// Ends a payout without payment and gives its credits back, debt first: with 10 credits held and 4
// owed, 4 clear the debt and 6 go to Earned. It changes memory only; cancelPayout names the
// account and the payout to Undo beforehand and saves afterwards.
void Controller::returnPayoutLocked(const Lock& held, ::controller::Payout& p, const std::string& status,
                                    const std::string& by, const std::string& note, base::Time t) {
  Account& acct = accountLocked(held, p.Tenant);
  // The floor at 0 keeps the hold from going negative if it is smaller than the payout.
  acct.PayoutHold = round6(std::max(0.0, acct.PayoutHold - p.Credits));
  const double repaid = std::min(acct.Owed, p.Credits);
  acct.Owed -= repaid;
  acct.Earned += p.Credits - repaid;
  p.Status = status;
  p.Decided = t;
  p.By = by;
  p.Note = note;
  acct.log(AccountEntry{
      .At = t, .Kind = "payout-return", .Credits = p.Credits, .Note = "payout " + p.ID + " " + status + ": " + note});
  // Comes after the fields are set, so that the log line carries the new status.
  payoutLogLocked(held, p);
}

void Controller::requestPayout(const net::Request& req, net::ResponseWriter& w) {
  PayoutRequest pr;
  // The bounds are checked on the amount as sent. 0.0000004 passes here, rounds to 0 below and is
  // then refused by the minimum.
  if (!base::json::DecodeFirstInto(CappedBody(req), pr) || !AmountInBounds(pr.Credits)) {
    return net::WriteError(w, 400, "need credits > 0, a channel and a destination");
  }
  const double credits = round6(pr.Credits);
  const std::string dest(base::TrimSpace(pr.Destination));
  const std::string tenant = req.PathValue("tenant");
  Lock held(mu);
  auto it = books.accounts.find(tenant);
  if (it == books.accounts.end()) return net::WriteError(w, 404, "no such account");
  if (refuseMergedLocked(held, tenant, w)) return;
  // Built from the rounded amount and the trimmed destination, so a retry that differs only in
  // outer blanks yields the same text.
  const RetryKey key(req, "payout", tenant, base::StrCat(Sprintf("%.6f", credits), " ", pr.Channel, " ", dest));
  // Must run before the checks below: a retry whose first attempt landed would otherwise meet its
  // own open payout and get a 409.
  if (const auto seen = key.check(*this, held, w); seen == RetryKey::Seen::answered) {
    return;
  } else if (seen == RetryKey::Seen::landed) {
    // Answered with the payout the first attempt made, as it is now.
    for (const auto& [id, p] : books.payouts) {
      if (p.Tenant == tenant && key.made(*this, held, id)) return writeJSONResp(w, p);
    }
    return net::WriteError(w, 409, "the payout asked for with this Idempotency-Key is no longer kept");
  }
  auto ch = channel(held, pr.Channel);
  if (!ch) return net::WriteError(w, 400, "no such channel; open: " + base::Join(Payout.Channels, ", "));
  if (auto v = ch->Validate(dest); !v) return net::WriteError(w, 400, v.error().message());
  if (auto why = payoutBlockLocked(held, it->second); !why.empty()) {
    return net::WriteError(w, 403, "not payable: " + why);
  }
  const base::Time now = Now().UTC();
  // Sums the last 24 hours for the daily cap. Rejected and cancelled payouts do not count, and one
  // requested exactly 24 hours ago has dropped out.
  double recent = 0;
  for (const auto& [id, p] : books.payouts) {
    if (p.Tenant != tenant) continue;
    if (p.open()) return net::WriteError(w, 409, "an earlier request is still open");
    if (p.Status != "rejected" && p.Status != "cancelled" && now - p.Requested < std::chrono::hours(24)) {
      recent += p.Credits;
    }
  }
  if (credits < payoutMin()) return net::WriteError(w, 400, Sprintf("the minimum is %.4f credits", payoutMin()));
  if (credits > it->second.Payable()) {
    return net::WriteError(
        w, 402, Sprintf("only %.4f credits are payable (earned, past what you used)", it->second.Payable()));
  }
  // Reaching the cap exactly is allowed. With a cap of 100 and 80 used, 20 passes and 30 is
  // refused; a cap of 0 means no limit.
  if (Payout.DailyCap > 0 && credits + recent > Payout.DailyCap) {
    return net::WriteError(w, 429, Sprintf("the daily cap is %.4f credits (%.4f used)", Payout.DailyCap, recent));
  }
  auto id = books.newPayoutID(held);
  if (!id) return net::WriteError(w, 500, "could not persist");
  // The share is kept between 0 and one half, so a configured 0.7 takes 5 of 10 credits.
  const double share = std::clamp(Payout.Fee, 0.0, 0.5);
  ::controller::Payout p{.ID = *id,
                         .Tenant = tenant,
                         .Credits = credits,
                         .Fee = round6(credits * share),
                         .Channel = pr.Channel,
                         .Destination = dest,
                         .Status = "requested",
                         .Requested = now,
                         .Eligible = now + payoutCooldown()};
  if (Prices) p.NetUSD = round6((p.Credits - p.Fee) * Prices->CreditUSD);

  Undo undo(*this, held);
  undo.account(tenant);
  undo.payout(p.ID);
  Account& acct = it->second;
  // The whole amount is held, fee included: 50 earned and a request for 10 leave 40 earned and 10
  // held.
  acct.Earned = round6(acct.Earned - credits);
  acct.PayoutHold = round6(acct.PayoutHold + credits);
  acct.log(AccountEntry{
      .At = now, .Kind = "payout-hold", .Credits = -credits, .Note = "payout " + p.ID + " requested via " + p.Channel});
  books.payouts[p.ID] = p;
  payoutLogLocked(held, p);
  // The key is marked before the save and confirmed only after it succeeded, so a failed save
  // never reaches landed.
  key.mark(undo, now, p.ID);
  if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
  key.landed(*this, held);
  base::log::Info("payout requested", {{"tenant", tenant}, {"id", p.ID}, {"credits", credits}, {"channel", p.Channel}});
  writeJSONResp(w, p);
}

void Controller::cancelPayout(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  const std::string id = req.PathValue("id");
  Lock held(mu);
  auto it = books.payouts.find(id);
  // Another tenant's payout gets the same answer as an unknown id, so the reply does not reveal
  // that it exists.
  if (it == books.payouts.end() || it->second.Tenant != tenant) return net::WriteError(w, 404, "no such payout");
  if (it->second.Status != "requested") {
    return net::WriteError(w, 409, "only a request not yet approved can be cancelled");
  }
  Undo undo(*this, held);
  undo.account(tenant);
  undo.payout(id);
  returnPayoutLocked(held, it->second, "cancelled", tenant, "cancelled by the account", Now().UTC());
  if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
  writeJSONResp(w, books.payouts.at(id));
}

void Controller::setKYC(const net::Request& req, net::ResponseWriter& w) {
  SetKYCRequest kr;
  static constexpr std::string_view kStatuses[] = {"none", "pending", "verified", "rejected"};
  if (!base::json::DecodeFirstInto(CappedBody(req), kr) ||
      std::find(std::begin(kStatuses), std::end(kStatuses), kr.Status) == std::end(kStatuses)) {
    return net::WriteError(w, 400, "status: none, pending, verified or rejected");
  }
  const std::string by = CallerID(req);
  const std::string tenant = req.PathValue("tenant");
  Lock held(mu);
  auto it = books.accounts.find(tenant);
  if (it == books.accounts.end()) return net::WriteError(w, 404, "no such account");
  if (refuseMergedLocked(held, tenant, w)) return;
  Undo undo(*this, held);
  undo.account(tenant);
  // "none" is stored as an empty string, the same value payoutBlockLocked reports as "none".
  it->second.KYC = kr.Status == "none" ? "" : kr.Status;
  it->second.log(
      AccountEntry{.At = Now().UTC(), .Kind = "kyc", .Credits = 0, .Note = kr.Status + " " + kr.Note, .By = by});
  if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
  writeJSONResp(w, KYCReply{tenant, books.accounts.at(tenant).KYC});
}

void Controller::listTenantPayouts(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  // Filled with copies under the lock; sorting and writing happen after it is released.
  PayoutView view;
  {
    Lock held(mu);
    auto it = books.accounts.find(tenant);
    if (it == books.accounts.end()) return net::WriteError(w, 404, "no such account");
    const Account& acct = it->second;
    view.Payable = acct.Payable();
    view.Held = acct.PayoutHold;
    view.KYC = acct.KYC;
    view.Blocked = payoutBlockLocked(held, acct);
    view.Min = payoutMin();
    view.Cooldown = base::FormatDuration(payoutCooldown());
    view.DailyCap = Payout.DailyCap;
    view.Fee = Payout.Fee;
    view.Channels = Payout.Channels;
    for (const auto& [id, p] : books.payouts) {
      if (p.Tenant == tenant) view.Payouts.push_back(p);
    }
  }
  // Newest first; payouts with equal times keep the order they have in the books.
  std::stable_sort(view.Payouts.begin(), view.Payouts.end(),
                   [](const ::controller::Payout& a, const ::controller::Payout& b) { return a.Requested > b.Requested; });
  writeJSONResp(w, view);
}

}  // namespace controller
