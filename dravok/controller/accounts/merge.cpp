// Account merges (only while the controller's AccountMerge switch is on): the source's
// earned and purchased credits, debt, held earnings and nodes move to the target, its
// keys are disabled and its recovery code dropped, and its name resolves to the target
// from then on. Gift credits stay behind. A merge is refused while anything of either
// account is tied up.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

// mergeAccounts decodes the request, takes the controller's lock and calls mergeLocked, which runs
// its refusal checks before it changes anything and then moves the balances, earnings, nodes and
// keys in memory. The Undo object is told of each record before that record changes, so that a
// failed save can put the old values back. Refusals travel as a mergeRefusal, whose status and
// text become the HTTP answer. mergeLocked relies on its caller for both the lock and the save.
struct MergeRequest {
  std::string From;
  std::string To;
  BASE_JSON_FIELDS(Field("from", &MergeRequest::From), Field("to", &MergeRequest::To));
};

// A text longer than 511 characters is cut, never written past the buffer, and vsnprintf ends it
// with a null. The attribute lets the compiler check the arguments against the format.
[[gnu::format(printf, 2, 3)]] std::unexpected<mergeRefusal> refuse(int status, const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return std::unexpected(mergeRefusal{status, buf});
}

// System and trial accounts.
bool reservedTenant(std::string_view name) {
  return name.starts_with("try-") || SystemTenant(name);
}

// A null account has nothing frozen, which lets mergeLocked pass a target that has no record yet.
bool anyFrozen(const Account* a) {
  return a && std::any_of(a->Pending.begin(), a->Pending.end(), [](const Earning& e) { return e.Frozen; });
}

}  // namespace

std::expected<MergeResult, mergeRefusal> Controller::mergeLocked(const Lock& held, const std::string& from,
                                                                 const std::string& to, base::Time t,
                                                                 const std::string& by, Undo* undo) {
  assertHeld(held);
  if (!ValidTenant(from) || !ValidTenant(to)) {
    return refuse(400, "account names are 1-63 lowercase letters, digits, . _ -");
  }
  if (from == to) return refuse(400, "merging an account into itself");
  if (reservedTenant(from) || reservedTenant(to)) return refuse(400, "system and trial accounts cannot be merged");
  auto src_it = books.accounts.find(from);
  if (src_it == books.accounts.end()) return refuse(404, "no such account to merge from");
  if (!books.tenantExistsLocked(held, to)) return refuse(404, "no such account to merge into");
  const Account& src = src_it->second;
  if (!src.MergedInto.empty()) return refuse(409, "this account was already merged into %s", src.MergedInto.c_str());
  if (!src.ClaimedBy.empty()) return refuse(409, "this trial account was claimed; it has nothing to merge");
  // A target named only by keys has no record yet; it is made only when the merge
  // happens, so that a refusal leaves no empty account behind.
  auto dst_it = books.accounts.find(to);
  const Account* dst = dst_it == books.accounts.end() ? nullptr : &dst_it->second;
  if (dst && !dst->MergedInto.empty()) {
    return refuse(409, "the target account was merged into %s", dst->MergedInto.c_str());
  }
  // Payouts carry their tenant's name and are not rewritten by the merge, so an open one of the
  // source would stay under the old name. Settled payouts do not count.
  for (const auto& [id, p] : books.payouts) {
    if ((p.Tenant == from || p.Tenant == to) && p.open()) {
      return refuse(409, "an account has a payout that is still open; settle it first");
    }
  }
  // Neither a payout hold nor a deposit is moved further down, so a source with either is turned
  // away here instead of leaving it behind.
  if (src.PayoutHold > 0) return refuse(409, "the source has credits held for a payout");
  // An unlock time alone is enough to refuse, even when the deposit's total is zero.
  if (src.Deposit.Total() > 0 || !src.Deposit.Unlock.IsZero()) {
    return refuse(409, "the source has a deposit; withdraw it first");
  }
  if (books.ownsQuarantinedLocked(held, from) || books.ownsQuarantinedLocked(held, to)) {
    return refuse(409, "a node of one of the accounts is under suspicion");
  }
  if (anyFrozen(&src)) return refuse(409, "the source has frozen earnings");
  if (anyFrozen(dst)) return refuse(409, "the target has frozen earnings");

  // These notes must come before the first write. The target is noted before accountLocked can
  // create its record.
  if (undo) {
    undo->account(from);
    undo->account(to);
    undo->recovery(from);
  }
  Account& source = books.accounts.at(from);
  Account& target = accountLocked(held, to);
  // The amounts are copied here because the source is zeroed below, while the journal lines and
  // the answer still need them. Forfeit only reports the gift credits; they are not taken off the
  // source.
  MergeResult res{.From = from,
                  .To = to,
                  .Earned = source.Earned,
                  .Purchased = source.Purchased,
                  .Owed = source.Owed,
                  .Forfeit = source.Gift};
  target.Earned = round6(target.Earned + res.Earned);
  target.Purchased = round6(target.Purchased + res.Purchased);
  target.Owed = round6(target.Owed + res.Owed);
  // Entries are appended unchanged behind the target's own, with no joining of entries for the
  // same node and day.
  for (const Earning& e : source.Pending) {
    target.Pending.push_back(e);
    res.Pending = round6(res.Pending + e.Credits);
  }
  source.Purchased = 0;
  source.Earned = 0;
  source.Owed = 0;
  source.Pending.clear();
  // Only the mapped value changes, never the key, so the map can be altered while it is walked.
  for (auto& [node, owner] : books.owners) {
    if (owner != from) continue;
    if (undo) undo->owner(node);
    owner = to;
    ++res.Nodes;
  }
  for (auto& [id, key] : books.apiKeys) {
    // Keys that were already disabled are passed over, so the count and the ID list name just the
    // keys this merge turned off. Each key keeps its tenant.
    if (key.Tenant != from || key.Disabled) continue;
    if (undo) undo->apiKey(id);
    key.Disabled = true;
    ++res.Keys;
    res.KeyIDs.push_back(id);
  }
  books.recovery.erase(from);
  source.MergedInto = to;
  // With 10 earned, 5 purchased and 2 owed this is 13, giving journal lines of -13 and +13.
  // Pending earnings are left out and appear only in the target's note.
  const double moved = round6(res.Purchased + res.Earned - res.Owed);
  const base::Time at = t.UTC();
  source.log(AccountEntry{.At = at, .Kind = "merged-out", .Credits = -moved, .Note = "merged into " + to + " by " + by,
                          .By = by});
  target.log(AccountEntry{.At = at,
                          .Kind = "merged-in",
                          .Credits = moved,
                          .Note = Sprintf("merged from %s: %.4f earned, %.4f purchased, %.4f owed, %.4f pending, %d nodes",
                                          from.c_str(), res.Earned, res.Purchased, res.Owed, res.Pending, res.Nodes),
                          .By = by});
  return res;
}

void Controller::mergeAccounts(const net::Request& req, net::ResponseWriter& w) {
  MergeRequest mr;
  if (!base::json::DecodeFirstInto(CappedBody(req), mr)) return net::WriteError(w, 400, "bad request");
  const std::string by = CallerID(req);
  std::expected<MergeResult, mergeRefusal> res;
  {
    // The lock spans the change and its save, so no other holder of it sees a merge that may still
    // be taken back. Undo is declared after the lock and therefore destroyed before the lock is
    // released. The answer is written outside.
    Lock held(mu);
    Undo undo(*this, held);
    res = mergeLocked(held, mr.From, mr.To, Now(), by, &undo);
    // A failed save takes the whole merge back.
    if (res && !undo.save(req.stop)) res = std::unexpected(mergeRefusal{500, "could not persist"});
  }
  if (!res) return net::WriteError(w, res.error().status, res.error().msg);
  base::log::Info("accounts merged",
                  {{"from", res->From}, {"to", res->To}, {"nodes", res->Nodes}, {"keys", res->Keys}, {"via", by}});
  writeJSONResp(w, *res);
}

}  // namespace controller
