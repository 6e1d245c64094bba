// One catalog entry as PUT /v1/catalog/{name} takes it (dravok/controller/core): the
// strict decode refuses unknown keys, and an entry that passes the single-entry rules
// keeps passing them after writing and reading it back.
#include "base/json.h"
#include "dravok/controller/core/catalog.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto entry = base::json::Decode<wire::CatalogModel>(fuzz::Text(data, size), base::json::DecodeOptions{.strict = true});
  if (!entry) return 0;
  auto checked = controller::checkCatalogEntry(*entry);
  auto text = base::json::Encode(*entry);
  FUZZ_CHECK(text.has_value());
  auto back = base::json::Decode<wire::CatalogModel>(*text, base::json::DecodeOptions{.strict = true});
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(base::json::Encode(*back) == text);
  FUZZ_CHECK(controller::checkCatalogEntry(*back).has_value() == checked.has_value());
  if (checked && entry->Kind != "comfyui") {
    FUZZ_CHECK(!entry->File.empty() && entry->File.find("..") == std::string::npos);
    FUZZ_CHECK(entry->SHA256.size() == 64 && entry->Size > 0);
  }
  return 0;
}
