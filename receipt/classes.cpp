/*
 * Ranks a data class by its index in an ordered ladder, so "confidential" gives 2.
 */
#include "receipt/classes.h"

namespace receipt {

std::optional<int> ClassRank(std::string_view data_class) {
  static constexpr std::string_view kLadder[] = {"public", "internal", "confidential", "secret"};
  for (int i = 0; i < 4; ++i) {
    if (kLadder[i] == data_class) return i;
  }
  return std::nullopt;
}

}  // namespace receipt
