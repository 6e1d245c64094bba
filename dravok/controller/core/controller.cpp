#include "dravok/controller/core/controller.h"

#include <unistd.h>

#include <cassert>

#include "pki/ca.h"
#include "pki/identity.h"

namespace controller {

Controller::Controller(std::vector<wire::CatalogModel> catalog) : Catalog(std::move(catalog)) {}

Controller::~Controller() {
  if (jfile >= 0) ::close(jfile);
  if (charged) (void)charged->Close();
}

void Controller::assertHeld([[maybe_unused]] const Lock& held) const {
  assert(held.owns_lock() && held.mutex() == &mu);
}

std::unique_ptr<Controller> NewController(std::vector<wire::CatalogModel> catalog) {
  return std::make_unique<Controller>(std::move(catalog));
}

}  // namespace controller
