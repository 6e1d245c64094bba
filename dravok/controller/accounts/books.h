// The accounts' books: tenants' credit accounts, API keys, invites, recovery codes, the
// nodes' owners and their earnings, payouts and the spot checks' findings.
//
// One member of the Controller, guarded by its one mutex like the rest of its state;
// every Locked method takes the caller's lock on that mutex as proof. What needs more
// than these maps (the clock, the journal, a save, the settings) stays on the
// Controller, which reaches the books as `books`. A test may set up the books alone:
//
//   std::mutex mu;
//   Books books{mu};
//   Lock held(mu);
//   books.accounts["alice"].MergedInto = "bob";
//   books.canonicalLocked(held, "alice");  // "bob"
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dravok/controller/accounts/account.h"
#include "dravok/controller/core/lock.h"

namespace controller {

struct Books {
  explicit Books(const std::mutex& mu) : mu_(&mu) {}
  Books(const Books&) = delete;
  Books& operator=(const Books&) = delete;

  std::map<std::string, APIKey> apiKeys;     // id -> key; saved
  std::map<std::string, Account> accounts;   // saved without entry logs
  std::map<std::string, invite> invites;     // code hash -> invite; saved
  std::map<std::string, std::string> owners;  // node -> owning tenant; saved
  std::map<std::string, NodeEarnings> nodeEarn;        // node -> released totals; saved
  std::map<std::string, std::vector<NodeDay>> nodeDays;  // node -> day records in day order; saved
  std::map<std::string, double> keySpent;              // key id -> credits charged through it; saved
  std::map<std::string, base::Time> keyLastUsed;       // key id -> last reported use; saved
  std::map<std::string, recoveryRecord> recovery;      // tenant -> current recovery code; saved
  std::map<std::string, ::controller::Payout> payouts;  // id -> payout; saved
  std::map<std::string, std::shared_ptr<PayoutChannel>> payoutChannels;
  std::map<std::string, auditWindow> audits;
  std::map<std::string, quarantine> quarantined;  // saved
  std::map<std::string, suspicion> suspects;
  std::map<std::string, int> clean;  // saved

  // The account a name stands for after merges (at most 8 steps).
  std::string canonicalLocked(const Lock& held, const std::string& name) const;
  // What usage under the name can spend: the balance of the account it stands for (the
  // one it was merged into, if any); 0 for no account.
  double spendableLocked(const Lock& held, const std::string& name) const;
  // An account of that name exists, or some API key names it as its tenant.
  bool tenantExistsLocked(const Lock& held, const std::string& name) const;
  // The account the name was merged into, or "" while the name is not merged away. A
  // merged-away name gets no keys, recovery codes or signup again.
  std::string mergedIntoLocked(const Lock& held, const std::string& name) const;
  // Remaining budget of every active delegated key that has one.
  std::map<std::string, double> keyRoomsLocked(const Lock& held) const;
  // The node's quarantine record, or null.
  const quarantine* quarantineOfLocked(const Lock& held, const std::string& node) const;
  bool ownsQuarantinedLocked(const Lock& held, const std::string& tenant) const;
  bool suspectedLocked(const Lock& held, const std::string& node) const;
  // Every key of the tenant, own or delegated, active or not, in id order.
  std::vector<APIKey> tenantKeysLocked(const Lock& held, const std::string& tenant) const;
  // The tenant's keys without a grant, in id order.
  std::vector<APIKey> ownKeysLocked(const Lock& held, const std::string& tenant) const;
  GrantView grantViewLocked(const Lock& held, const APIKey& key) const;
  void addNodeDayLocked(const Lock& held, const std::string& node, const std::string& day, double credits);
  // A payout ID that no stored payout has.
  base::Result<std::string> newPayoutID(const Lock& held) const;

  void assertHeld(const Lock& held) const { AssertHeld(held, *mu_); }

 private:
  const std::mutex* mu_;
};

}  // namespace controller
