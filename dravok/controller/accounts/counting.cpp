// Tenants' daily token counts and the settling of an earning against its ledger record,
// as usage charging needs them.
#include "base/log.h"
#include "dravok/controller/core/controller.h"

namespace controller {

// Keeps one token total per tenant that starts over when the UTC date changes, and adds a ledger
// record's verdict to the pending earning it belongs to. Adding and reading compare the same date
// text, so a total from an earlier day is replaced by the next add and skipped by a read. All
// three methods need the controller's lock held.
void Controller::addTokensLocked(const Lock& held, const std::string& tenant, int64_t tokens, base::Time now) {
  assertHeld(held);
  if (tokens < 1) return;
  const std::string day = base::FormatDate(now.UTC());
  dayTokens& d = tokDay[tenant];
  if (d.Day != day) d = dayTokens{day, 0};
  d.Tokens += tokens;
}

std::map<std::string, int64_t> Controller::tokensTodayLocked(const Lock& held, base::Time now) const {
  assertHeld(held);
  const std::string day = base::FormatDate(now.UTC());
  std::map<std::string, int64_t> out;
  for (const auto& [tenant, d] : tokDay) {
    if (d.Day == day) out[tenant] = d.Tokens;
  }
  return out;
}

// Does nothing when the node has no owner, the owner has no account, or that node's day is no
// longer pending.
void Controller::settleReqLocked(const Lock& held, const std::string& request, const earnRec& rec,
                                 const ledgerSeen& seen) {
  assertHeld(held);
  auto owner = owners.find(rec.Node);
  if (owner == owners.end()) return;
  auto acct = accounts.find(owner->second);
  if (acct == accounts.end()) return;
  for (Earning& e : acct->second.Pending) {
    if (e.Node != rec.Node || e.Day != rec.Day) continue;
    // Node and both counts must match exactly: 100 in and 50 out against a receipt of 100 and 49
    // is disputed. Credits keeps the full amount either way.
    if (!seen.Dispute && seen.Node == rec.Node && seen.In == rec.In && seen.Out == rec.Out) {
      e.Verified = round6(e.Verified + rec.Credits);
      ++e.VerifiedRequests;
    } else {
      e.Disputed = round6(e.Disputed + rec.Credits);
      ++e.DisputedRequests;
      base::log::Warn("earning disputed",
                      {{"request", request},
                       {"node", rec.Node},
                       {"ledger_node", seen.Node},
                       {"dispute", seen.Dispute},
                       {"usage_in_out", std::to_string(rec.In) + "/" + std::to_string(rec.Out)},
                       {"receipt_in_out", std::to_string(seen.In) + "/" + std::to_string(seen.Out)}});
    }
    return;
  }
}

}  // namespace controller
