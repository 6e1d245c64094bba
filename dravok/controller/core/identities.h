// The identities the controller knows: registered nodes with their descriptors and
// signing keys, the enrolment history of every admitted identity, and node trust levels.
//
// One member of the Controller (`idents`), guarded by its one mutex. Liveness, clearance
// and admission also read the clock, the settings and the attestations, so they stay on
// the Controller.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/encoding.h"
#include "dravok/controller/core/lock.h"
#include "dravok/controller/core/records.h"
#include "dravok/wire/descriptor.h"

namespace controller {

struct Identities {
  explicit Identities(const std::mutex& mu) : mu_(&mu) {}
  Identities(const Identities&) = delete;
  Identities& operator=(const Identities&) = delete;

  std::map<std::string, wire::Descriptor> nodes;  // registered nodes; saved
  std::map<std::string, base::Bytes> keys;        // node -> 32-byte public key; saved
  std::map<std::string, enrollment> enrolled;     // identity -> its latest enrolment; saved
  std::map<std::string, std::string> trust;       // node -> trust level; saved

  void assertHeld(const Lock& held) const { AssertHeld(held, *mu_); }

 private:
  const std::mutex* mu_;
};

}  // namespace controller
