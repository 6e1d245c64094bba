// Shared by the search-page targets: the invariants every parsed result keeps.
#pragma once

#include <string>
#include <vector>

#include "dravok/node/meter/search_parse.h"
#include "dravok/wire/tables.h"
#include "fuzz/fuzz.h"

namespace fuzz {

// Text made by textOf: words joined by single spaces, nothing at either end.
inline bool Collapsed(const std::string& s) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.find("  ") != std::string::npos) return false;
  return s.find_first_of("\t\n\r\v\f") == std::string::npos;
}

inline void CheckResults(const std::vector<node::searchResult>& rs) {
  for (const auto& r : rs) {
    FUZZ_CHECK(!r.title.empty());
    FUZZ_CHECK(r.url.starts_with("http://") || r.url.starts_with("https://"));
    FUZZ_CHECK(Collapsed(r.title) && Collapsed(r.snippet));
    FUZZ_CHECK(r.engines.empty());
  }
  auto merged = node::merge({{"a", rs}, {"b", rs}}, 8);
  FUZZ_CHECK(merged.size() <= 8 && merged.size() <= rs.size());
  for (const auto& m : merged) FUZZ_CHECK(m.engines.size() >= 2 && m.engines.size() % 2 == 0);
}

}  // namespace fuzz
