// Node owners' earnings: the owner's share of each charged request is held per node
// and UTC day, then released to the owner's earned credits by the housekeeping tick
// (only the part the receipt ledger verified, when a ledger is configured), frozen
// while the node is suspected and forfeited once its fraud is confirmed. Also the
// owner's self-service join token and contributions view.
#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/tokens.h"

namespace controller {
namespace {

using std::chrono::hours;

// Follows a node's earnings from charge to payment. earnLocked adds the owner's share to a pending
// entry per node and day and, with a ledger set, leaves a record for the receipt to be matched
// with; releaseEarningsLocked later pays, keeps or forfeits each entry. A second tally in nodeDays
// outlives the payment and gives confirmLocked the basis of the fraud penalty. The Locked methods
// need the lock held and leave saving to their caller, while the two request handlers take the
// lock themselves.
struct OwnedNode {
  std::string ID;
  std::string Name;
  std::string Trust;
  bool Online = false;
  std::string Serving;
  bool Quarantined = false;
  NodeEarnings Released;
  BASE_JSON_FIELDS(Field("id", &OwnedNode::ID), Field("name", &OwnedNode::Name), Field("trust", &OwnedNode::Trust),
                   Field("online", &OwnedNode::Online), Field("serving", &OwnedNode::Serving, OmitEmpty),
                   Field("quarantined", &OwnedNode::Quarantined, OmitEmpty),
                   Field("released", &OwnedNode::Released));
};

// HoldDays is the general hold; a single entry in Held can have a later or earlier release because
// of its request class. Pending counts all held credits and PendingVerified the part matched by
// receipts.
struct Contribution {
  std::string Account;
  double NodeShare = 0;
  double HoldDays = 0;
  double Earned = 0;
  double Pending = 0;
  double PendingVerified = 0;
  controller::Deposit Deposit;
  std::vector<OwnedNode> Nodes;
  std::vector<Earning> Held;
  BASE_JSON_FIELDS(Field("account", &Contribution::Account), Field("node_share", &Contribution::NodeShare),
                   Field("hold_days", &Contribution::HoldDays), Field("earned", &Contribution::Earned),
                   Field("pending", &Contribution::Pending), Field("pending_verified", &Contribution::PendingVerified),
                   Field("deposit", &Contribution::Deposit), Field("nodes", &Contribution::Nodes),
                   Field("held", &Contribution::Held, OmitEmpty));
};

// Zero or a negative setting means the default of 0.7, so a share of nothing cannot be configured
// this way.
double ShareOf(double configured) { return configured > 0 ? configured : 0.7; }

}  // namespace

// Only the last entry is compared, so the list relies on charges arriving in date order; a day
// that came back later would get a second entry.
void Books::addNodeDayLocked(const Lock& held, const std::string& node, const std::string& day, double credits) {
  assertHeld(held);
  auto& days = nodeDays[node];
  if (!days.empty() && days.back().Day == day) {
    days.back().Credits = round6(days.back().Credits + credits);
    ++days.back().Requests;
    return;
  }
  days.push_back(NodeDay{day, credits, 1});
}

// Books one charged request for the node's owner. Nothing is earned when the node has no owner or
// the amount is not positive.
void Controller::earnLocked(const Lock& held, base::Time now, const std::string& cls, double amount, const Usage& u) {
  assertHeld(held);
  auto owner_it = books.owners.find(u.NodeID);
  if (owner_it == books.owners.end() || amount <= 0) return;
  const std::string owner = owner_it->second;
  // Canonical names are compared so that an owner earns nothing from its own requests, even when
  // they come in under another name of the same account.
  if (books.canonicalLocked(held, owner) == books.canonicalLocked(held, u.Tenant)) return;
  const double earned = round6(ShareOf(NodeShare) * amount);
  const std::string day = base::FormatDate(now.UTC());
  Account& acct = accountLocked(held, owner);
  books.addNodeDayLocked(held, u.NodeID, day, earned);

  Duration hold = earnHold();
  // A hold set for the class replaces the general one, even with a shorter time. Without one,
  // confidential and secret requests wait at least 14 days: a general hold of 7 becomes 14, one of
  // 20 stays 20.
  if (auto h = ClassHold.find(cls); h != ClassHold.end() && h->second > Duration::zero()) {
    hold = h->second;
  } else if (cls == "confidential" || cls == "secret") {
    hold = std::max(hold, Duration(hours(24 * 14)));
  }
  const base::Time release = now + hold;
  auto e = std::find_if(acct.Pending.begin(), acct.Pending.end(),
                        [&](const Earning& x) { return x.Node == u.NodeID && x.Day == day; });
  if (e != acct.Pending.end()) {
    e->Credits = round6(e->Credits + earned);
    ++e->Requests;
    // The latest release wins for the whole day, so a single request with a long hold delays all
    // that the node earned that day.
    e->Release = std::max(e->Release, release);
  } else {
    acct.Pending.push_back(Earning{.Node = u.NodeID, .Day = day, .Credits = earned, .Requests = 1, .Release = release});
  }

  // No record is kept without a ledger or a request ID. With a ledger set, a request lacking an ID
  // can never be matched and ends up in the unverified part.
  if (LedgerURL.empty() || u.RequestID.empty()) return;
  earnRec rec{.Node = u.NodeID, .Day = day, .Credits = earned, .At = now};
  // The counts must be in the units the receipt uses, since settleReqLocked compares them exactly:
  // images or whole seconds go in Out with In left at 0, and 2.5 seconds count as 3.
  if (u.Images > 0) {
    rec.Out = u.Images;
  } else if (u.VideoSeconds > 0) {
    rec.Out = static_cast<int64_t>(std::floor(u.VideoSeconds + 0.5));
  } else {
    rec.In = u.InputTokens;
    rec.Out = u.OutputTokens;
  }
  // The receipt can arrive before the charge and then waits in ahead. It is settled at once, which
  // works only because the pending entry was already updated above.
  if (auto seen = ahead.find(u.RequestID); seen != ahead.end()) {
    // Copied first, because the erase invalidates the iterator.
    const ledgerSeen l = seen->second;
    ahead.erase(seen);
    settleReqLocked(held, u.RequestID, rec, l);
    return;
  }
  earnReq[u.RequestID] = rec;
}

void Controller::pruneNodeDaysLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  // Reaches back three days further than the window confirmLocked uses. With a hold of 7 days, on
  // 2026-03-20 the days before 2026-03-09 are dropped; year-month-day text compares in date order.
  const std::string cutoff = base::FormatDate((now - (earnHold() + hours(24 * 4))).UTC());
  for (auto it = books.nodeDays.begin(); it != books.nodeDays.end();) {
    const quarantine* q = books.quarantineOfLocked(held, it->first);
    if (q && !q->Slashed) {
      ++it;  // kept whole for the fraud penalty
      continue;
    }
    std::erase_if(it->second, [&](const NodeDay& d) { return d.Day < cutoff; });
    it = it->second.empty() ? books.nodeDays.erase(it) : std::next(it);
  }
}

// Returns false only for a node that is not quarantined. Confirming again updates who and when,
// but the Slashed mark keeps the penalty from being taken twice.
bool Controller::confirmLocked(const Lock& held, const std::string& node, const std::string& by, base::Time now) {
  assertHeld(held);
  auto q = books.quarantined.find(node);
  if (q == books.quarantined.end()) return false;
  q->second.Confirmed = true;
  q->second.ConfirmedBy = by;
  q->second.ConfirmedAt = now;
  if (q->second.Slashed) return true;
  q->second.Slashed = true;
  auto owner = books.owners.find(node);
  if (owner == books.owners.end()) return true;
  // The window counts back from the start of the quarantine, not from the confirmation, so a slow
  // decision does not shrink the basis. A quarantine on 2026-03-20 with a hold of 7 days covers
  // 2026-03-12 onwards.
  const std::string cutoff = base::FormatDate((q->second.At - (earnHold() + hours(24))).UTC());
  double basis = 0;
  if (auto days = books.nodeDays.find(node); days != books.nodeDays.end()) {
    for (const auto& d : days->second) {
      if (d.Day >= cutoff) basis += d.Credits;
    }
  }
  slashLocked(held, accountLocked(held, owner->second), node, now, basis);
  return true;
}

// Goes through each account's pending entries and rebuilds the list from those that must wait. The
// checks run in a fixed order: confirmed fraud, quarantine, release time, then ledger freshness.
// Returns whether anything changed that needs saving.
bool Controller::releaseEarningsLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  const bool ledger = !LedgerURL.empty();
  // With a ledger that has not synced for over two minutes, due entries wait, because receipts
  // still on their way would otherwise be counted as unverified and go unpaid.
  const bool stale = ledger && (ledgerSynced.IsZero() || now - ledgerSynced > std::chrono::seconds(120));
  // Removes the request records still waiting for a receipt, as the entry they would be settled
  // against is leaving the pending list.
  auto drop_recs = [&](const std::string& node, const std::string& day) {
    std::erase_if(earnReq, [&](const auto& kv) { return kv.second.Node == node && kv.second.Day == day; });
  };
  bool changed = false;
  // An account whose credit or payout waits for its save is left for the next round.
  const auto pending = pendingRecordsLocked(held);
  for (auto& [tenant, acct] : books.accounts) {
    if (pending.contains("account:" + tenant)) continue;
    std::vector<Earning> kept;
    for (Earning& e : acct.Pending) {
      NodeEarnings& total = books.nodeEarn[e.Node];
      const quarantine* q = books.quarantineOfLocked(held, e.Node);
      // Comes before the release time is looked at, so even an entry that is already due is
      // forfeited.
      if (q && q->Confirmed) {
        acct.log(AccountEntry{.At = now,
                              .Kind = "forfeit",
                              .Credits = 0,
                              .Note = Sprintf("node %.12s failed spot checks (confirmed): %.4f credits of %s forfeited",
                                              e.Node.c_str(), e.Credits, e.Day.c_str())});
        total.Forfeit = round6(total.Forfeit + e.Credits);
        drop_recs(e.Node, e.Day);
        changed = true;
        continue;
      }
      if (q) {
        // Only the first round that freezes an entry counts as a change, so a long quarantine does
        // not cause a save on each round.
        if (!e.Frozen) e.Frozen = changed = true;
        kept.push_back(std::move(e));
        continue;
      }
      if (now < e.Release) {
        if (e.Frozen) {
          e.Frozen = false;
          changed = true;
        }
        kept.push_back(std::move(e));
        continue;
      }
      if (stale) {
        kept.push_back(std::move(e));
        continue;
      }
      double pay;
      int64_t served;
      std::string note;
      if (!ledger) {
        pay = e.Credits;
        served = e.Requests;
        note = Sprintf("%s, %lld requests served by node %.12s", e.Day.c_str(), static_cast<long long>(e.Requests),
                       e.Node.c_str());
      } else {
        pay = e.Verified;
        served = e.VerifiedRequests;
        // Only the verified part is paid. An entry of 10 credits with 6 verified and 1 disputed
        // pays 6 and adds 3 to Unverified and 1 to Disputed.
        total.Unverified = round6(total.Unverified + e.Credits - e.Verified - e.Disputed);
        const int64_t unmatched = e.Requests - e.VerifiedRequests - e.DisputedRequests;
        if (unmatched >= 0) total.UnverifiedRequests += unmatched;
        total.Disputed = round6(total.Disputed + e.Disputed);
        note = Sprintf("%s, node %.12s: %lld of %lld requests matched by signed receipts", e.Day.c_str(),
                       e.Node.c_str(), static_cast<long long>(e.VerifiedRequests), static_cast<long long>(e.Requests));
        if (e.DisputedRequests > 0) note += Sprintf(", %lld disputed", static_cast<long long>(e.DisputedRequests));
        drop_recs(e.Node, e.Day);
      }
      if (pay > 0) {
        acct.credit("earned", pay);
        acct.log(AccountEntry{.At = now, .Kind = "earned", .Credits = pay, .Note = note});
      } else {
        // An entry with nothing to pay is still journaled, so the owner can see why the day
        // brought no credits.
        acct.log(AccountEntry{.At = now, .Kind = "earned", .Credits = 0, .Note = note + ": nothing to pay"});
      }
      total.Credits = round6(total.Credits + pay);
      total.Requests += served;
      changed = true;
    }
    acct.Pending = std::move(kept);
  }
  return changed;
}

// Issues a join token for a node that will belong to the account. With MinDeposit above zero the
// account must hold that much as a deposit.
void Controller::nodeToken(const net::Request& req, net::ResponseWriter& w) {
  auto text = newTokenText();
  if (!text) return net::WriteError(w, 500, "could not persist token");
  Lock held(mu);
  const std::string tenant = books.canonicalLocked(held, req.PathValue("tenant"));
  if (!books.tenantExistsLocked(held, tenant)) return net::WriteError(w, 404, "no such account");
  if (MinDeposit > 0) {
    auto a = books.accounts.find(tenant);
    const double total = a == books.accounts.end() ? 0 : a->second.Deposit.Total();
    // A deposit whose withdrawal has been asked for no longer counts, even though its credits are
    // still locked.
    const bool leaving = a != books.accounts.end() && !a->second.Deposit.Unlock.IsZero();
    if (total < MinDeposit || leaving) {
      return net::WriteError(w, 403,
                             Sprintf("lock a deposit of at least %.4g credits first (POST /v1/deposit); it is "
                                     "returned when you withdraw it, after the hold",
                                     MinDeposit));
    }
  }
  const base::Time now = Now().UTC();
  Undo undo(*this, held);
  undo.tokens();
  const base::Time expires = now + hours(1);
  // The map is keyed by the token's hash; the text itself is handed out in the reply below.
  oneTime.tokens[tokenHash(*text)] = joinToken{.Role = "node",
                                       .Expires = expires,
                                       .Note = "contributed by " + tenant,
                                       .Issuer = "self-service",
                                       .Trust = "volunteer",
                                       .Owner = tenant};
  pruneTokensLocked(held);
  if (!undo.save(req.stop)) return net::WriteError(w, 500, "could not persist token");
  base::log::Info("node token issued to an account", {{"tenant", tenant}});
  writeJSONResp(w, TokenResponse{*text, expires});
}

void Controller::contributions(const net::Request& req, net::ResponseWriter& w) {
  const std::string tenant = req.PathValue("tenant");
  Contribution out;
  {
    Lock held(mu);
    const base::Time now = Now().UTC();
    // Due earnings are released first, so the figures below do not show as pending what could
    // already be paid.
    if (releaseEarningsLocked(held, now)) (void)saveLocked(held);
    out.Account = tenant;
    out.NodeShare = ShareOf(NodeShare);
    out.HoldDays = std::chrono::duration<double, std::ratio<3600>>(earnHold()).count() / 24;
    // A tenant without an account keeps the zero figures and still gets a reply.
    if (auto a = books.accounts.find(tenant); a != books.accounts.end()) {
      out.Earned = a->second.Earned;
      out.Pending = a->second.PendingTotal();
      out.PendingVerified = a->second.PendingVerifiedTotal();
      out.Deposit = a->second.Deposit;
      out.Held = a->second.Pending;
    }
    for (const auto& [node, owner] : books.owners) {
      if (owner != tenant) continue;
      OwnedNode n{.ID = node};
      if (auto d = idents.nodes.find(node); d != idents.nodes.end()) n.Name = d->second.Node;
      if (auto t = idents.trust.find(node); t != idents.trust.end()) n.Trust = t->second;
      // A node that was never seen stays offline, the default of the field.
      if (auto s = placement.seen.find(node); s != placement.seen.end()) n.Online = now - s->second <= LostAfter;
      if (auto a = placement.assigned.find(node); a != placement.assigned.end()) n.Serving = a->second.Model;
      n.Quarantined = books.quarantineOfLocked(held, node) != nullptr;
      if (auto r = books.nodeEarn.find(node); r != books.nodeEarn.end()) n.Released = r->second;
      out.Nodes.push_back(std::move(n));
    }
  }
  std::sort(out.Nodes.begin(), out.Nodes.end(), [](const OwnedNode& a, const OwnedNode& b) { return a.Name < b.Name; });
  writeJSONResp(w, out);
}

}  // namespace controller
