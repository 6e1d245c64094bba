// Taking back a route's change when its save fails: the route names each record before
// it changes it, and a failed save restores the copies and drops the journal and
// payout-log lines queued since, so that a refused save changes nothing and a retry
// applies the change once.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "dravok/controller/core/controller.h"

namespace controller {

class Undo {
 public:
  Undo(Controller& c, const Lock& held)
      : c_(c), held_(held), journal_(c.journalQueue.size()), payout_log_(c.payoutQueue.size()) {}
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

  // Saves the state; on failure puts every remembered record back and drops the lines
  // queued since this object was made, and returns the error.
  base::Status save();
  // Puts everything back without saving.
  void restore();

 private:
  Controller& c_;
  const Lock& held_;
  size_t journal_, payout_log_;
  std::map<std::string, std::optional<Account>> accounts_;
  std::map<std::string, std::optional<Payout>> payouts_;
  std::optional<std::map<std::string, joinToken>> tokens_;
  std::map<std::string, std::optional<APIKey>> keys_;
  std::map<std::string, std::optional<::controller::invite>> invites_;
  std::map<std::string, std::optional<recoveryRecord>> recovery_;
  std::map<std::string, std::optional<std::string>> owners_;
};

}  // namespace controller
