// How the placement log lines write lists and maps: "[a b c]" and "map[a:1 b:2]".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace controller {

inline std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

inline std::string mapText(const std::map<std::string, int64_t>& items) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + std::to_string(v);
  }
  return out + "]";
}

}  // namespace controller
