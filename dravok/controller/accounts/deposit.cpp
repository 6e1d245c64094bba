// Deposits: credits an owner locks as its stake against fraud, returned after a hold
// once asked for (not while one of its nodes is quarantined), and the fraud penalty
// taken from them first.
#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/retrykey.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

// Moves credits between an account's balance and its deposit. Locking adds to the deposit and
// clears any withdrawal under way, asking for a withdrawal only sets the unlock time, and
// releaseDepositsLocked hands the credits back once that time has passed. A zero unlock time
// therefore means that no withdrawal was asked for. The two request handlers register the account
// with an Undo before they change it and answer only after the save, while the two Locked methods
// leave saving to their caller.
struct DepositRequest {
  double Credits = 0;
  BASE_JSON_FIELDS(Field("credits", &DepositRequest::Credits));
};

}  // namespace

// The penalty is the basis times Penalty, or times 3 when none is set. A basis of 2 gives 6: a
// deposit of 1 purchased, 4 earned and 3 gift loses 1, 4 and 1, and the balance nothing. With no
// gift part, the last 1 is spent from the balance.
void Controller::slashLocked(const Lock& held, Account& acct, const std::string& node, base::Time now, double basis) {
  assertHeld(held);
  const double factor = Penalty > 0 ? Penalty : 3;
  const double penalty = round6(factor * basis);
  if (penalty <= 0) return;
  double taken = 0;
  for (double* part : {&acct.Deposit.Purchased, &acct.Deposit.Earned, &acct.Deposit.Gift}) {
    const double take = std::min(*part, penalty - taken);
    if (take <= 0) continue;
    *part = round6(*part - take);
    taken += take;
  }
  // Rounding clears the tiny remainder that repeated subtraction of doubles can leave, which would
  // otherwise be charged to the balance.
  const double rest = round6(penalty - taken);
  if (rest > 0) acct.spend(rest);
  acct.log(AccountEntry{.At = now,
                        .Kind = "penalty",
                        .Credits = -penalty,
                        .Note = Sprintf("node %.12s cheated: %.4f from the deposit, %.4f from the balance", node.c_str(),
                                        taken, rest)});
  base::log::Warn("fraud penalty",
                  {{"tenant", acct.Tenant}, {"node", node}, {"penalty", penalty}, {"from_deposit", taken}});
}

// Returns whether any deposit was released, which tells the caller that there is something to
// save. A deposit held back by a quarantined node keeps its unlock time and is returned by the
// first round after the quarantine ends.
bool Controller::releaseDepositsLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  bool changed = false;
  // An account whose change waits for its save is left for the next round.
  const auto pending = pendingRecordsLocked(held);
  for (auto& [tenant, acct] : books.accounts) {
    if (pending.contains("account:" + tenant)) continue;
    const base::Time unlock = acct.Deposit.Unlock;
    if (unlock.IsZero() || unlock > now || books.ownsQuarantinedLocked(held, tenant)) continue;
    const double total = acct.unlockAll();
    acct.log(AccountEntry{.At = now,
                          .Kind = "deposit",
                          .Credits = 0,
                          .Note = Sprintf("%.4f credits returned from the deposit", total)});
    changed = true;
  }
  return changed;
}

void Controller::lockDeposit(const net::Request& req, net::ResponseWriter& w) {
  DepositRequest dr;
  const bool decoded = base::json::DecodeFirstInto(CappedBody(req), dr).has_value();
  // Rounding comes before the bounds check, so 0.0000004 becomes 0 and is refused instead of being
  // locked as nothing.
  dr.Credits = round6(dr.Credits);
  if (!decoded || !AmountInBounds(dr.Credits)) {
    return net::WriteError(w, 400, "need credits > 0");
  }
  const std::string tenant = req.PathValue("tenant");
  Lock held(mu);
  auto it = books.accounts.find(tenant);
  if (it == books.accounts.end()) return net::WriteError(w, 404, "no such account");
  if (refuseMergedLocked(held, tenant, w)) return;
  // The tenant and the rounded amount are part of what the key is built from, so 1 and 1.0000001
  // give the same text, 1.000000.
  const RetryKey key(req, "deposit", tenant, Sprintf("%.6f", dr.Credits));
  // This must precede the balance check: a repeat of a request that locked the whole balance would
  // otherwise get a 402. When it was answered, the reply is already written; when it landed, the
  // current deposit is sent and nothing is locked again.
  if (const auto seen = key.check(*this, held, w); seen == RetryKey::Seen::answered) {
    return;
  } else if (seen == RetryKey::Seen::landed) {
    return writeJSONResp(w, it->second.Deposit);
  }
  // The balance is rounded like every figure shown, so the exact balance can be locked.
  if (it->second.Owed > 0 || dr.Credits > it->second.Balance()) {
    return net::WriteError(w, 402, "not enough credits to lock");
  }
  Undo undo(*this, held);
  undo.account(tenant);
  Account& acct = it->second;
  acct.lock(dr.Credits);
  acct.Deposit.Unlock = base::Time();
  acct.log(AccountEntry{.At = Now().UTC(),
                        .Kind = "deposit",
                        .Credits = 0,
                        .Note = Sprintf("%.4f credits locked as a deposit (now %.4f)", dr.Credits, acct.Deposit.Total())});
  // The key is marked under the same undo as the lock and before the save; landed follows only
  // once the save has succeeded.
  key.mark(undo, Now().UTC());
  if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
  key.landed(*this, held);
  writeJSONResp(w, books.accounts.at(tenant).Deposit);
}

void Controller::withdrawDeposit(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  Lock held(mu);
  auto it = books.accounts.find(tenant);
  if (it == books.accounts.end() || it->second.Deposit.Total() == 0) return net::WriteError(w, 404, "no deposit");
  // Only the first request sets the date; a repeat saves nothing and shows the deposit as it
  // stands.
  if (it->second.Deposit.Unlock.IsZero()) {
    Undo undo(*this, held);
    undo.account(tenant);
    const base::Time now = Now().UTC();
    Account& acct = it->second;
    // One day is added to the earnings hold, so a hold of 7 days returns the deposit after 8.
    acct.Deposit.Unlock = now + earnHold() + std::chrono::hours(24);
    acct.log(AccountEntry{.At = now,
                          .Kind = "deposit",
                          .Credits = 0,
                          .Note = "withdrawal asked for; due " + base::FormatRFC3339(acct.Deposit.Unlock)});
    if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist");
  }
  writeJSONResp(w, books.accounts.at(tenant).Deposit);
}

}  // namespace controller
