// Ledger reconciliation's pruning step of the housekeeping tick. Until reconciliation
// keeps records there is nothing to prune.
#include "dravok/controller/core/controller.h"

namespace controller {

void Controller::pruneReconLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  (void)now;
}

}  // namespace controller
