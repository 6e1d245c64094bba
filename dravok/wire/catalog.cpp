/*
 * Derives a model's role from its catalog entry by testing fields in order, the first match
 * winning.
 */
#include "dravok/wire/catalog.h"

namespace wire {

std::string RoleName(const CatalogModel& m) {
  if (!m.Role.empty()) return m.Role;
  if (m.Embed) return "embedding";
  if (m.Kind == "sdcpp") return m.SD && m.SD->Mode == "video" ? "video" : "image";
  if (m.Kind == "comfyui") return m.Video ? "video" : "image";
  return "chat";
}

}  // namespace wire
