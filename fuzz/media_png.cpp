// The PNG scrubber (`node_media`) on whatever an engine returns: an accepted picture
// starts with the signature, is a run of whole chunks of the five kept types ending in
// IEND, each copied byte for byte from the input in order, and scrubbing it again
// changes nothing.
#include "dravok/node/media/sd.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Text(data, size);
  auto out = media::scrubPNG(in);
  if (!out) return 0;
  FUZZ_CHECK(out->size() >= 8 + 12 && out->size() <= in.size());
  FUZZ_CHECK(out->substr(0, 8) == in.substr(0, 8));
  size_t at = 8;
  std::string_view last;
  while (at < out->size()) {
    FUZZ_CHECK(out->size() - at >= 12);
    uint64_t n = uint64_t(uint8_t((*out)[at])) << 24 | uint64_t(uint8_t((*out)[at + 1])) << 16 |
                 uint64_t(uint8_t((*out)[at + 2])) << 8 | uint64_t(uint8_t((*out)[at + 3]));
    FUZZ_CHECK(at + 12 + n <= out->size());
    last = std::string_view(*out).substr(at + 4, 4);
    FUZZ_CHECK(last == "IHDR" || last == "PLTE" || last == "tRNS" || last == "IDAT" || last == "IEND");
    FUZZ_CHECK(in.find(std::string_view(*out).substr(at, 12 + n)) != std::string_view::npos);
    at += 12 + n;
  }
  FUZZ_CHECK(last == "IEND");
  auto again = media::scrubPNG(*out);
  FUZZ_CHECK(again.has_value() && *again == *out);
  return 0;
}
