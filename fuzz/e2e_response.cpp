// Sealed responses (`e2e`): the client's opener fed received bytes in pieces accepts
// only what the node's sealer produced, and gives back exactly the chunks it sealed.
#include <algorithm>
#include <vector>

#include "e2e/e2e.h"
#include "fuzz/fuzz.h"

namespace {

constexpr std::string_view kModel = "m-1";
constexpr std::string_view kPath = "/v1/chat/completions";

const e2e::KeyPair& Key() {
  static const e2e::KeyPair key = *e2e::GenerateKey(0x0020);
  return key;
}

// Feeds body to the opener in pieces of the given sizes (cycled); false on a refusal.
bool FeedInPieces(e2e::ResponseOpener& opener, std::span<const uint8_t> body, std::span<const uint8_t> sizes,
                  base::Bytes& out) {
  size_t pos = 0, k = 0;
  while (pos < body.size()) {
    size_t n = sizes.empty() ? body.size() : sizes[k++ % sizes.size()] + 1;
    n = std::min(n, body.size() - pos);
    if (!opener.Feed(body.subspan(pos, n), out)) return false;
    pos += n;
  }
  return static_cast<bool>(opener.Finish());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  uint8_t pieces[4] = {in.Byte(), in.Byte(), in.Byte(), in.Byte()};
  auto rest = in.Rest();

  auto sealed = e2e::SealRequest(Key().public_key, "ref-1", kModel, kPath, base::AsBytes(std::string_view("{}")));
  FUZZ_CHECK(sealed.has_value());

  if ((mode & 1) == 0) {
    // The rest is a response body as received: its framing is read, nothing opens.
    base::Bytes out;
    bool ok = FeedInPieces(sealed->opener, rest, pieces, out);
    // Frames made under another key never authenticate.
    FUZZ_CHECK(!ok);
    return 0;
  }

  // The rest is a response the node seals, cut into chunks at each 0xff byte.
  auto opened = Key().private_key.OpenRequest(kModel, kPath, sealed->envelope);
  FUZZ_CHECK(opened.has_value());
  std::vector<std::span<const uint8_t>> chunks;
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == 0xff) {
      chunks.push_back(rest.subspan(start, i - start));
      start = i + 1;
    }
  }
  base::Bytes body, want;
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto frame = opened->sealer.Seal(chunks[i], i + 1 == chunks.size());
    FUZZ_CHECK(frame.has_value());
    body.insert(body.end(), frame->begin(), frame->end());
    want.insert(want.end(), chunks[i].begin(), chunks[i].end());
  }
  FUZZ_CHECK(opened->sealer.finished());
  FUZZ_CHECK(!opened->sealer.Seal(chunks[0], true).has_value());

  base::Bytes got;
  FUZZ_CHECK(FeedInPieces(sealed->opener, body, pieces, got));
  FUZZ_CHECK(got == want);

  // A changed byte anywhere, or a cut-off body, is refused.
  if (mode & 2) {
    auto again = e2e::SealRequest(Key().public_key, "ref-1", kModel, kPath, base::AsBytes(std::string_view("{}")));
    auto reopened = Key().private_key.OpenRequest(kModel, kPath, again->envelope);
    FUZZ_CHECK(reopened.has_value());
    base::Bytes body2;
    for (size_t i = 0; i < chunks.size(); ++i) {
      auto frame = reopened->sealer.Seal(chunks[i], i + 1 == chunks.size());
      body2.insert(body2.end(), frame->begin(), frame->end());
    }
    base::Bytes sink;
    if (mode & 4) {
      body2[(static_cast<size_t>(pieces[0]) << 8 | pieces[1]) % body2.size()] ^= (mode | 1);
    } else {
      body2.resize(body2.size() - 1 - pieces[2] % body2.size());
    }
    FUZZ_CHECK(!FeedInPieces(again->opener, body2, pieces, sink));
  }
  return 0;
}
