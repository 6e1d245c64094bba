// The data-class ladder requests and nodes are ranked on.
#pragma once

#include <optional>
#include <string_view>

namespace receipt {

// The place of a data-class name in public < internal < confidential < secret (0 to 3),
// by exact, case-sensitive comparison; none for any other name.
std::optional<int> ClassRank(std::string_view data_class);

}  // namespace receipt
