// Token usage read from engine answers (`receipt`): plain JSON bodies and server-sent
// event streams, whatever their shape, give counts or nothing.
#include "receipt/receipt.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::Text(data, size);
  receipt::TokenUsage u = receipt::Usage(body);
  if (!u.found) FUZZ_CHECK(u.input == 0 && u.output == 0);
  // The same answer read twice gives the same counts.
  FUZZ_CHECK(receipt::Usage(body) == u);
  return 0;
}
