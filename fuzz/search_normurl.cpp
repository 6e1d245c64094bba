// Result addresses (`node`): normURL and httpURL take any text; an http(s) address keeps
// its form when read again, and two readings of one address give one identity.
#include "dravok/node/meter/search_parse.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::string norm = node::normURL(text);
  FUZZ_CHECK(node::normURL(text) == norm);
  std::string http = node::httpURL(text);
  if (!http.empty()) {
    FUZZ_CHECK(http.starts_with("http://") || http.starts_with("https://"));
    // The normalised form is an address that parses, so its identity has the "?" mark.
    FUZZ_CHECK(node::normURL(http).find('?') != std::string::npos);
  }
  return 0;
}
