// The systemd units of docs/operator.md, as the guide writes them: each ```ini block whose
// first line is "# /etc/systemd/system/NAME", read into its sections' keys.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace runtest {

struct Unit {
  std::string name;  // "dravok-node.service"
  std::string text;  // the block as written, the path comment included
  // section -> key -> the values given, in order (a key may be given more than once)
  std::map<std::string, std::map<std::string, std::vector<std::string>>> keys;

  // The last value of section.key, "" when absent.
  std::string Get(const std::string& section, const std::string& key) const {
    auto s = keys.find(section);
    if (s == keys.end()) return "";
    auto k = s->second.find(key);
    return k == s->second.end() || k->second.empty() ? "" : k->second.back();
  }
};

inline std::vector<Unit> GuideUnits(const std::string& guide) {
  constexpr std::string_view kPath = "# /etc/systemd/system/";
  std::vector<Unit> out;
  for (size_t at = guide.find("```ini\n"); at != std::string::npos; at = guide.find("```ini\n", at + 1)) {
    const size_t begin = at + 7;
    const size_t end = guide.find("\n```", begin);
    if (end == std::string::npos) break;
    const std::string block = guide.substr(begin, end - begin + 1);
    if (!block.starts_with(kPath)) continue;
    Unit u;
    u.name = block.substr(kPath.size(), block.find('\n') - kPath.size());
    u.text = block;
    std::string section;
    size_t line_at = 0;
    while (line_at < block.size()) {
      size_t nl = block.find('\n', line_at);
      if (nl == std::string::npos) nl = block.size();
      const std::string line = block.substr(line_at, nl - line_at);
      line_at = nl + 1;
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line.front() == '[' && line.back() == ']') {
        section = line.substr(1, line.size() - 2);
        continue;
      }
      const size_t eq = line.find('=');
      if (eq != std::string::npos) u.keys[section][line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    out.push_back(std::move(u));
  }
  return out;
}

// A systemd time span as units write them ("90s", "10min", "5m", "1h", "30"), in seconds;
// -1 when it is not one.
inline double UnitSeconds(const std::string& text) {
  if (text.empty()) return -1;
  size_t used = 0;
  double n = 0;
  try {
    n = std::stod(text, &used);
  } catch (...) {
    return -1;
  }
  const std::string unit = text.substr(used);
  if (unit.empty() || unit == "s" || unit == "sec") return n;
  if (unit == "min" || unit == "m") return n * 60;
  if (unit == "h") return n * 3600;
  if (unit == "ms") return n / 1000;
  return -1;
}

}  // namespace runtest
