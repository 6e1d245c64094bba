// Sealed model files (`artifact`): a file beginning "OWE1" is read under the test key
// (the one of artifact/testdata/owe); what opens seals and opens again to the same bytes.
// Any other input is a plaintext sealed in small chunks: it opens to itself, and a changed
// or cut-off file is refused as corrupt.
#include <algorithm>

#include "artifact/sealed.h"
#include "base/encoding.h"
#include "fuzz/fuzz.h"

namespace {

const base::Bytes& Key() {
  static const base::Bytes key = *base::HexDecode("26313c47525d68737e89949faab5c0cbd6e1ecf7020d18232e39444f5a65707b");
  return key;
}

// Hands out the bytes a few at a time and lends nothing, so the copying paths run.
class PieceReader : public artifact::Reader {
 public:
  PieceReader(std::span<const uint8_t> data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), piece_, data_.size()});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t piece_;
};

base::Result<base::Bytes> Open(std::span<const uint8_t> sealed, size_t piece) {
  base::Bytes out;
  artifact::BytesWriter w(out);
  if (piece == 0) {
    artifact::MemoryReader r(sealed);
    BASE_TRY(artifact::Decrypt(w, r, Key()));
  } else {
    PieceReader r(sealed, piece);
    BASE_TRY(artifact::Decrypt(w, r, Key()));
  }
  return out;
}

base::Bytes Seal(std::span<const uint8_t> plain, uint32_t chunk) {
  base::Bytes out;
  artifact::BytesWriter w(out);
  artifact::MemoryReader r(plain);
  const uint8_t prefix[7] = {1, 2, 3, 4, 5, 6, 7};
  FUZZ_CHECK(artifact::detail::EncryptChunked(w, r, Key(), chunk, prefix).has_value());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (size >= 4 && std::equal(data, data + 4, "OWE1")) {
    auto whole = Open(input, 0);
    auto pieces = Open(input, 3);
    FUZZ_CHECK(whole.has_value() == pieces.has_value());
    if (!whole) {
      FUZZ_CHECK(whole.error().message() == artifact::kCorrupt);
      return 0;
    }
    FUZZ_CHECK(*whole == *pieces);
    auto again = Open(Seal(*whole, 7), 0);
    FUZZ_CHECK(again.has_value() && *again == *whole);
    return 0;
  }

  fuzz::Input in(data, size);
  uint32_t chunk = in.Byte() % 32 + 1;
  uint16_t at = in.U16();
  auto plain = in.Rest();
  base::Bytes sealed = Seal(plain, chunk);
  FUZZ_CHECK(sealed.size() >= artifact::kHeaderSize + artifact::kTagSize);
  auto opened = Open(sealed, chunk % 5);
  FUZZ_CHECK(opened.has_value());
  FUZZ_CHECK(*opened == base::Bytes(plain.begin(), plain.end()));

  base::Bytes changed = sealed;
  changed[at % changed.size()] ^= 0x20;
  auto bad = Open(changed, 0);
  FUZZ_CHECK(!bad.has_value());
  auto cut = Open(std::span<const uint8_t>(sealed).first(sealed.size() - 1 - at % (sealed.size() - 1)), 0);
  FUZZ_CHECK(!cut.has_value() && cut.error().message() == artifact::kCorrupt);
  return 0;
}
