// The model name the metering proxy reads from a request body without decoding the whole
// body: whatever the bytes, it is the name a full decode of the body gives, or nothing.
#include <string>

#include "base/json.h"
#include "dravok/node/meter/proxy.h"
#include "fuzz/fuzz.h"

namespace {

struct ModelOnly {
  std::string model;
  BASE_JSON_FIELDS(Field("model", &ModelOnly::model));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::Text(data, size);
  auto whole = base::json::Decode<ModelOnly>(body);
  FUZZ_CHECK(node::requestModel(body) == (whole ? whole->model : std::string()));
  return 0;
}
