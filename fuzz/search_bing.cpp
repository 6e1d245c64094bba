// The first search engine's result pages (`node`): any page gives well-formed results
// or none, and merging them keeps its bounds.
#include "fuzz/search_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (wire::InitTables(), true);
  (void)once;
  fuzz::CheckResults(node::parseBingPage(fuzz::Text(data, size)));
  return 0;
}
