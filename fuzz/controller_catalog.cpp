// The catalog file as the controller's start-up reads it (dravok/controller/core): a
// file is taken only when every entry passes the single-entry rules and the names are
// unique, and the file written from what was taken reads back to the same file.
#include <set>

#include "base/json.h"
#include "dravok/controller/core/catalog.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = controller::ParseCatalog(fuzz::Text(data, size));
  if (!list) return 0;
  std::set<std::string> names;
  for (const auto& m : *list) {
    FUZZ_CHECK(controller::checkCatalogEntry(m).has_value());
    FUZZ_CHECK(names.insert(m.Name).second);
    if (m.Kind != "comfyui") FUZZ_CHECK(m.File.find("..") == std::string::npos && !m.File.starts_with("/"));
  }
  auto text = base::json::EncodeIndent(*list, "", "  ");
  FUZZ_CHECK(text.has_value());
  auto again = controller::ParseCatalog(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->size() == list->size());
  FUZZ_CHECK(base::json::EncodeIndent(*again, "", "  ") == text);
  return 0;
}
