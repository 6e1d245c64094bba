// Binds the trust registry's and the spot-check audits' route slots.
#include "dravok/controller/core/controller.h"

namespace controller {

// Looks the slot up by exact name and wraps the matching member function in a closure over this
// controller. The closure keeps a raw this, so the controller must outlive the handler it returns.
net::Handler Controller::trustHandler(std::string_view slot) {
  using Method = void (Controller::*)(const net::Request&, net::ResponseWriter&);
  static const std::pair<std::string_view, Method> kSlots[] = {
      {"attestNonce", &Controller::attestNonce},
      {"attest", &Controller::attestSubmit},
      {"attestRevoke", &Controller::revokeNodeAttest},
      {"attestList", &Controller::attestList},
      {"attestToken", &Controller::attestToken},
      {"measurementPut", &Controller::putMeasurement},
      {"measurementDelete", &Controller::revokeMeasurement},
      {"auditPost", &Controller::recordAudit},
      {"auditList", &Controller::auditSummary},
      {"quarantineConfirm", &Controller::confirmFraud},
  };
  for (const auto& [name, method] : kSlots) {
    if (name == slot) {
      return [this, method](const net::Request& req, net::ResponseWriter& w) { (this->*method)(req, w); };
    }
  }
  // An unknown slot gives an empty handler, so the caller must test the result before calling it.
  return nullptr;
}

}  // namespace controller
