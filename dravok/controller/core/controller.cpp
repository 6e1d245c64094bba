/*
 * Sets up and tears down the controller and enforces its locking rule. The constructor routes both
 * side logs' fault points to one test hook, and AssertHeld ends the process when a method is given
 * the wrong lock.
 */
#include "dravok/controller/core/controller.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pki/ca.h"
#include "pki/identity.h"

namespace controller {

Controller::Controller(std::vector<wire::CatalogModel> catalog) : Catalog(std::move(catalog)) {
  auto fault = [this](std::string file) {
    // saveFault is looked up at each step, so a hook set after construction still works; the
    // journal's "write" reaches it as "journal write".
    return [this, file](std::string_view step) {
      return saveFault ? saveFault(file + " " + std::string(step)) : base::Ok();
    };
  };
  journalLog.fault = fault("journal");
  payoutLog.fault = fault("payout");
}

Controller::~Controller() {
  // A destructor cannot return the error, so it is dropped.
  if (charged) (void)charged->Close();
}

void AssertHeld(const Lock& held, const std::mutex& mu) {
  // A lock that is held but belongs to another mutex fails too.
  if (!held.owns_lock() || held.mutex() != &mu) {
    std::fputs("controller: a Locked method was called without holding mu\n", stderr);
    std::abort();
  }
}

void Controller::assertHeld(const Lock& held) const { AssertHeld(held, mu); }

std::unique_ptr<Controller> NewController(std::vector<wire::CatalogModel> catalog) {
  return std::make_unique<Controller>(std::move(catalog));
}

}  // namespace controller
