// Revoked identities and the wake generation of the revocation feed's long polls.
//
// One member of the Controller (`revocation`), guarded by its one mutex. Revoking an
// identity also drops its node and frees its pipeline, so revokeLocked stays on the
// Controller.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/signal.h"
#include "base/time.h"
#include "dravok/controller/core/lock.h"

namespace controller {

struct Revocations {
  explicit Revocations(const std::mutex& mu) : mu_(&mu) {}
  Revocations(const Revocations&) = delete;
  Revocations& operator=(const Revocations&) = delete;

  std::map<std::string, base::Time> revoked;  // identity -> when it was revoked; saved
  // Closed and replaced on every revocation, which answers the polls waiting on it.
  std::shared_ptr<base::Signal> revWake = std::make_shared<base::Signal>();

  void assertHeld(const Lock& held) const { AssertHeld(held, *mu_); }

 private:
  const std::mutex* mu_;
};

}  // namespace controller
