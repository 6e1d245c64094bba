// The accounts code's housekeeping entry points. Until earnings and deposits are kept
// these change nothing and report no change.
#include "dravok/controller/core/controller.h"

namespace controller {

void Controller::pruneNodeDaysLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  (void)now;
}

bool Controller::releaseEarningsLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  (void)now;
  return false;
}

bool Controller::releaseDepositsLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  (void)now;
  return false;
}

}  // namespace controller
