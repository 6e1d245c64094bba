// The scheduler's entry points that housekeeping and replanning call. Until the
// scheduler provides them these change nothing: no availability sampling, no
// autoscaling (the goal is the catalog's replicas), no redundancy targets and no split
// placement.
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

void Controller::placeSplitLocked(const Lock& held, const Live& live, std::set<std::string>& busy, base::Time now,
                                  const wire::CatalogModel& model) {
  assertHeld(held);
  (void)live, (void)busy, (void)now, (void)model;
}

void Controller::placeAutoLocked(const Lock& held, const Live& live, std::set<std::string>& busy, base::Time now,
                                 const wire::CatalogModel& model) {
  assertHeld(held);
  (void)live, (void)busy, (void)now, (void)model;
}

}  // namespace controller
