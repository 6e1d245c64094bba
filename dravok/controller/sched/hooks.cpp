// The scheduler's entry points that housekeeping and replanning call. Until the
// scheduler provides them these change nothing: no availability sampling, no
// autoscaling (the goal is the catalog's replicas) and no redundancy targets.
#include "dravok/controller/core/controller.h"

namespace controller {

void Controller::sampleAvailLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  (void)now;
}

bool Controller::autoscaleLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  (void)now;
  return false;
}

int Controller::goalLocked(const Lock& held, base::Time now, const wire::CatalogModel& model) const {
  assertHeld(held);
  (void)now;
  return model.Replicas;
}

void Controller::placeRedundantLocked(const Lock& held, const Live& live, base::Time now) {
  assertHeld(held);
  (void)live;
  (void)now;
}

}  // namespace controller
