// Bundle indexes (`node_models`): whatever a download host serves, an accepted index
// lists only plain relative paths that stay inside the model folder, none reserved or
// repeated, each with a size, a 64-character digest and https addresses; allowing plain
// http never refuses what was accepted without it.
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "dravok/node/models/bundle.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto strict = node::ParseBundleIndex(text, false);
  auto loose = node::ParseBundleIndex(text, true);
  if (strict) FUZZ_CHECK(loose.has_value());
  if (!loose) return 0;

  const std::filesystem::path folder = "/models/folder";
  std::set<std::string> seen;
  for (const auto& f : loose->files) {
    FUZZ_CHECK(!f.path.empty() && f.path.front() != '/' && !f.path.ends_with("/"));
    FUZZ_CHECK(f.path.find('\\') == std::string::npos && f.path.find(':') == std::string::npos);
    FUZZ_CHECK(f.path.find('\0') == std::string::npos);
    FUZZ_CHECK(!f.path.ends_with(".part"));
    FUZZ_CHECK(seen.insert(f.path).second);
    FUZZ_CHECK(f.size > 0 && f.sha256.size() == 64 && !f.urls.empty());
    auto joined = base::SafeJoin(folder, f.path);
    FUZZ_CHECK(joined.has_value());
    auto rel = joined->lexically_relative(folder);
    FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
    for (const auto& u : f.urls) {
      FUZZ_CHECK(u.starts_with("https://") || u.starts_with("http://"));
      if (strict) FUZZ_CHECK(u.starts_with("https://"));
    }
  }
  return 0;
}
