// Signed release manifests (`velmor::VerifyReleaseAny`): the input is read both as a
// signed document and as a release body signed on the spot with a fixed key, so every
// body reaches the decoder. Nothing crashes; a body that verifies encodes to one that
// verifies to the same bytes; names the updater would stage are plain names.
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "client/app/endpoints.h"
#include "client/app/update.h"
#include "fuzz/fuzz.h"
#include "pki/x509gen.h"

namespace {

struct Key {
  base::SecretBytes priv;
  std::vector<base::Bytes> pubs;
};

const Key& TheKey() {
  static const Key k = [] {
    Key out;
    const uint8_t seed[32] = {7, 1, 7, 1};
    out.priv = pki::KeyFromSeed(seed).value();
    auto pub = pki::PublicHalf(out.priv);
    out.pubs.emplace_back(pub.begin(), pub.end());
    return out;
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Key& key = TheKey();
  const std::string_view text = fuzz::Text(data, size);

  if (auto doc = base::json::Decode<velmor::SignedRelease>(text))
    (void)velmor::VerifyReleaseAny(key.pubs, doc->release, doc->signature);

  auto sig = pki::SignEd25519(key.priv, base::AsBytes(text));
  FUZZ_CHECK(sig.has_value());
  auto rel = velmor::VerifyReleaseAny(key.pubs, base::Base64Encode(base::AsBytes(text)), base::Base64Encode(*sig));
  if (!rel) return 0;
  auto once = base::json::Encode(*rel);
  FUZZ_CHECK(once.has_value());
  auto back = base::json::Decode<velmor::Release>(*once);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(base::json::Encode(*back) == once);
  (void)velmor::versionNewer(rel->version, "0.3.5");
  for (const auto& [platform, files] : rel->files)
    for (const auto& f : files)
      if (velmor::safeName(f.name)) {
        FUZZ_CHECK(f.name.find('/') == std::string::npos && f.name != ".." && f.name != ".");
      }
  return 0;
}
