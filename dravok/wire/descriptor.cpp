/*
 * Finds each required name by binary search, so an unsorted Files list can hide a present name.
 */
#include "dravok/wire/descriptor.h"

#include <algorithm>

namespace wire {

bool hasFiles(const std::vector<std::string>& required, const BackendStatus& backend) {
  for (const auto& name : required) {
    if (!std::binary_search(backend.Files.begin(), backend.Files.end(), name)) return false;
  }
  return true;
}

}  // namespace wire
