// The attestation registry's entry points that housekeeping and clearance call. Until
// the registry holds records these change nothing: no node is attested.
#include "dravok/controller/core/controller.h"

namespace controller {

void Controller::lapseAttestationsLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  (void)now;
}

std::optional<AttestRecord> Controller::attestOfLocked(const Lock& held, const std::string& node,
                                                       base::Time t) const {
  (void)held;
  (void)node;
  (void)t;
  return std::nullopt;
}

}  // namespace controller
