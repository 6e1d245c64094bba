// The role gate: what placement does with a node that reports its measured roles but
// not the one a model needs.
#include <string>

#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/sched/place.h"
#include "dravok/wire/tables.h"

namespace controller {

base::Status setRoleGate(std::string_view value) {
  if (value != "off" && value != "shadow" && value != "enforce") {
    return base::Err(base::StrCat("-role-gate: ", base::GoQuote(value), " is not off, shadow or enforce"));
  }
  wire::RoleGate().SetMode(std::string(value));
  return {};
}

bool roleAllowed(const std::string& node_id, const wire::Descriptor& d, const wire::CatalogModel& model) {
  // A node that measured nothing is never held back.
  if (d.Roles.empty()) return true;
  const std::string role = wire::RoleName(model);
  for (const auto& cert : d.Roles) {
    if (cert.Role == role && (cert.State == "ok" || cert.State == "derived")) return true;
  }
  wire::RoleGateState& gate = wire::RoleGate();
  const std::string mode = gate.Mode();
  if (mode == "off") return true;
  if (mode == "enforce") return false;
  if (gate.FirstWarning(node_id, role)) {
    std::string reports;
    for (const auto& cert : d.Roles) {
      if (!reports.empty()) reports += ',';
      reports += cert.Role + ":" + cert.State;
    }
    base::log::Warn("role gate (shadow): the node does not report the role this model needs; placed anyway",
                    {{"node", node_id}, {"model", model.Name}, {"role", role}, {"reports", reports}});
  }
  return true;
}

}  // namespace controller
