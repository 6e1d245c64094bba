// Test helpers: reading the copied vector files (plain or gzipped) and hex.
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace e2e::testing {

inline std::string TestDataPath(const std::string& name) {
  const char* src = std::getenv("DV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/e2e/testdata/" + name;
}

// The file's content, gunzipped when the name ends in ".gz"; empty when unreadable.
inline std::string ReadTestData(const std::string& name) {
  std::string path = TestDataPath(name);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return {};
    std::string out;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline base::Bytes Hex(std::string_view s) {
  auto r = base::HexDecode(s);
  return r ? *r : base::Bytes{};
}

// Reads "name = value" lines; the first occurrence of a name wins (the CCTV files
// hold one case each, and repeat some names in later steps).
inline std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    out.emplace(line.substr(0, eq), line.substr(eq + 3));
  }
  return out;
}

}  // namespace e2e::testing
