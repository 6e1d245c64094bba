// Taking back a route's change when its save fails: the route names each record before
// it changes it, and a failed save restores the copies and drops the journal and
// payout-log lines the change queued, so that a refused save changes nothing and a
// retry applies the change once.
//
// Saves are shared (see state.cpp): when a write fails, every change it covered that an
// Undo holds is taken back, newest first, together with the later changes made on top
// of the same records. Kept changes (a usage batch, the housekeeping tick) are not made
// on top of an account whose Undo-held change waits for its save (they wait, or leave
// that account for the next tick), so such a change can always be taken back alone.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "dravok/controller/core/controller.h"

namespace controller {

class Undo {
 public:
  Undo(Controller& c, const Lock& held);
  ~Undo();
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

  // Remember the record as it is now (absent included); later calls for it do nothing.
  void account(const std::string& tenant);
  void payout(const std::string& id);
  void tokens();
  void apiKey(const std::string& id);
  // A key the change made: taken out again on restore.
  void addedKey(const std::string& id);
  void invite(const std::string& hash);
  void recovery(const std::string& tenant);
  void owner(const std::string& node);
  void quarantine(const std::string& node);
  // A key the change adds to the charged IDs (a credit's Idempotency-Key): taken out again
  // on restore.
  void chargedKey(const std::string& key, base::Time at);

  // Saves the state; when the save fails the change is taken back and the error
  // returned. The wait is bounded: when the caller leaves (stop) or the controller's
  // SaveWait passes before a write has taken the change, it is taken back and an error
  // returned, so that a caller who gave up never sees its change land later.
  base::Status save(std::stop_token stop = {});
  // Puts everything back without saving.
  void restore();

  // For the save path (under mu).
  uint64_t seq = 0;  // the save this change waits for
  // The records remembered, named by kind and key.
  const std::set<std::string>& records() const { return names_; }
  // True when every remembered record is still as the change left it (as it was when
  // save was called).
  bool untouchedSince() const;

 private:
  template <class V>
  struct Copies {
    std::map<std::string, std::optional<V>> before, after;
  };
  template <class V>
  void remember(Copies<V>& copies, const std::map<std::string, V>& from, const std::string& kind,
                const std::string& key);

  Controller& c_;
  const Lock& held_;
  uint64_t tag_, outer_;
  std::set<std::string> names_;
  Copies<Account> accounts_;
  Copies<Payout> payouts_;
  std::optional<std::map<std::string, joinToken>> tokens_, tokensAfter_;
  Copies<APIKey> keys_;
  Copies<::controller::invite> invites_;
  Copies<recoveryRecord> recovery_;
  Copies<std::string> owners_;
  Copies<::controller::quarantine> quarantines_;
  std::vector<std::string> chargedKeys_;
};

}  // namespace controller
