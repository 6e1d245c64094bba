// The verifier's DER reader: elements are read in order, each inside its parent with its
// content inside itself, into constructed elements too; an INTEGER that ParseInt64 takes
// is exactly the minimal encoding of its value.
#include <string>

#include "dravok/verifier/der.h"
#include "fuzz/fuzz.h"

namespace {

void Walk(std::span<const uint8_t> data, int depth) {
  verifier::der::Reader r(data);
  const uint8_t* next = data.data();
  while (auto e = r.Next()) {
    FUZZ_CHECK(e->whole.data() == next);
    FUZZ_CHECK(e->whole.data() + e->whole.size() <= data.data() + data.size());
    FUZZ_CHECK(e->content.data() >= e->whole.data());
    FUZZ_CHECK(e->content.data() + e->content.size() == e->whole.data() + e->whole.size());
    FUZZ_CHECK(e->tag == e->whole[0]);
    next = e->whole.data() + e->whole.size();
    if ((e->tag & 0x20) && depth < 32) Walk(e->content, depth + 1);
  }
}

base::Bytes MinimalInteger(int64_t v) {
  base::Bytes content;
  for (int shift = 56; shift >= 0; shift -= 8) content.push_back(static_cast<uint8_t>(v >> shift));
  while (content.size() > 1 && ((content[0] == 0x00 && !(content[1] & 0x80)) || (content[0] == 0xff && (content[1] & 0x80))))
    content.erase(content.begin());
  base::Bytes out = {verifier::der::kInteger, static_cast<uint8_t>(content.size())};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  Walk(input, 0);
  if (auto v = verifier::der::ParseInt64(input)) {
    FUZZ_CHECK(MinimalInteger(*v) == base::Bytes(input.begin(), input.end()));
  }
  (void)verifier::der::EncodeOID(fuzz::Text(data, size));
  return 0;
}
