// base::json: the parser, and records decoded from received JSON. What decodes and is
// encoded again decodes to a value that encodes to the same bytes.
#include "base/json.h"
#include "dravok/verifier/appraiser.h"
#include "dravok/wire/descriptor.h"
#include "dravok/wire/envelope.h"
#include "e2e/e2e.h"
#include "artifact/manifest.h"
#include "receipt/receipt.h"
#include "fuzz/fuzz.h"

namespace {

template <class T>
void RoundTrip(std::string_view text, base::json::DecodeOptions options = {}) {
  auto v = base::json::Decode<T>(text, options);
  if (!v) return;
  auto once = base::json::Encode(*v);
  if (!once) return;  // some values (NaN never decodes; others may not encode) are refused
  auto back = base::json::Decode<T>(*once, options);
  FUZZ_CHECK(back.has_value());
  auto twice = base::json::Encode(*back);
  FUZZ_CHECK(twice.has_value());
  FUZZ_CHECK(*once == *twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  auto parsed = base::json::Parse(text);
  FUZZ_CHECK(parsed.has_value() == base::json::Valid(text));
  if (!parsed) return 0;
  // Indenting a valid text keeps it valid.
  auto indented = base::json::Indent(text, "", "  ");
  FUZZ_CHECK(indented.has_value());
  FUZZ_CHECK(base::json::Valid(*indented));

  RoundTrip<e2e::Envelope>(text);
  RoundTrip<e2e::PublicKey>(text);
  RoundTrip<artifact::Manifest>(text);
  RoundTrip<artifact::Signed>(text);
  RoundTrip<receipt::Receipt>(text);
  RoundTrip<verifier::wireEvidence>(text);
  RoundTrip<wire::Envelope>(text);
  RoundTrip<wire::Descriptor>(text);
  RoundTrip<wire::Descriptor>(text, base::json::DecodeOptions{.strict = true});
  return 0;
}
