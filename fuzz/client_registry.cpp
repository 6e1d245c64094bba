// Signed engine registries (`velmor::VerifyRegistryAny`): the input is read both as a
// signed document and as a registry body signed on the spot with a fixed key. Nothing
// crashes; a registry that verifies has a positive serial, three-part keys and https
// assets and mirrors, and encodes to one that verifies the same way.
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/app/registry_store.h"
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
    const uint8_t seed[32] = {9, 2, 9, 2};
    out.priv = pki::KeyFromSeed(seed).value();
    auto pub = pki::PublicHalf(out.priv);
    out.pubs.emplace_back(pub.begin(), pub.end());
    return out;
  }();
  return k;
}

base::Result<velmor::Registry> Verify(const Key& key, std::string_view body) {
  auto sig = pki::SignEd25519(key.priv, base::AsBytes(body));
  FUZZ_CHECK(sig.has_value());
  return velmor::VerifyRegistryAny(key.pubs, base::Base64Encode(base::AsBytes(body)), base::Base64Encode(*sig));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Key& key = TheKey();
  const std::string_view text = fuzz::Text(data, size);

  if (auto doc = base::json::Decode<velmor::SignedRegistry>(text))
    (void)velmor::VerifyRegistryAny(key.pubs, doc->registry, doc->signature);

  auto reg = Verify(key, text);
  if (!reg) return 0;
  FUZZ_CHECK(reg->serial > 0);
  for (const auto& [k, build] : reg->runtimes) {
    FUZZ_CHECK(base::Split(k, '/').size() == 3);
    FUZZ_CHECK(!build.version.empty() && !build.assets.empty());
    for (const auto& a : build.assets) {
      FUZZ_CHECK(a.url.starts_with("https://") && a.sha256.size() == 64 && a.size > 0);
      for (const auto& m : a.mirrors) FUZZ_CHECK(m.starts_with("https://"));
    }
  }
  auto once = base::json::Encode(*reg);
  FUZZ_CHECK(once.has_value());
  auto again = Verify(key, *once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(base::json::Encode(*again) == once);
  return 0;
}
