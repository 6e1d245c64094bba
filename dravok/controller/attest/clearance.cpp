// Trust and clearance as far as the attestation registry decides them: a valid current
// attestation makes the node `tee` and raises its clearance to the token's class.
#include <array>

#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

// The place of a data class in public < internal < confidential < secret; -1 for
// anything else.
int ClassRank(std::string_view c) {
  static constexpr std::array<std::string_view, 4> kOrder = {"public", "internal", "confidential", "secret"};
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == c) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string Controller::baseClearanceLocked(const Lock& held, const std::string& node) const {
  assertHeld(held);
  auto t = trust.find(node);
  const std::string level = t == trust.end() ? "" : t->second;
  if (level == "owned") return OwnedConfidential ? "confidential" : "internal";
  if (level == "partner") return "internal";
  return "public";
}

std::string Controller::clearanceLocked(const Lock& held, const std::string& node) const {
  std::string base = baseClearanceLocked(held, node);
  if (auto rec = attestOfLocked(held, node, Now()); rec && ClassRank(rec->Claims.data_class) > ClassRank(base)) {
    return rec->Claims.data_class;
  }
  return base;
}

std::string Controller::effectiveTrustLocked(const Lock& held, const std::string& node) const {
  if (attestOfLocked(held, node, Now())) return "tee";
  auto t = trust.find(node);
  return t == trust.end() ? "" : t->second;
}

std::string Controller::attestRefNowLocked(const Lock& held, const std::string& node) const {
  if (!attestOfLocked(held, node, Now())) return "";
  return attestCur.at(node);
}

std::string Controller::whyNotLocked(const Lock& held, const std::string& node, const wire::CatalogModel& model) const {
  const std::string want = model.Class.empty() ? "public" : model.Class;
  if (ClassRank(want) > ClassRank(clearanceLocked(held, node))) return "not cleared for " + want;
  return "";
}

}  // namespace controller
