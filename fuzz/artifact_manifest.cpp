// Signed model manifests (`artifact`): a received signed manifest is checked against a
// CA's anchor (a foreign signature is refused), and a manifest that decodes, once
// signed, verifies to the same manifest.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "artifact/manifest.h"
#include "base/json.h"
#include "pki/ca.h"
#include "fuzz/fuzz.h"

namespace {

const pki::CA& CA() {
  static const pki::CA ca = [] {
    char dir[] = "/tmp/fuzz-artifact-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr);
    auto got = pki::LoadOrCreateCA(std::filesystem::path(dir) / "ca");
    FUZZ_CHECK(got.has_value());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return std::move(*got);
  }();
  return ca;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  const pki::CA& ca = CA();

  if (auto s = base::json::Decode<artifact::Signed>(text)) {
    // Signatures made elsewhere never verify under this CA.
    FUZZ_CHECK(!s->Verify(ca.PEM).has_value());
    (void)s->Verify(text);
  }

  if (auto m = base::json::Decode<artifact::Manifest>(text)) {
    auto s = artifact::Sign(*m, ca);
    if (!s) return 0;
    auto back = s->Verify(ca.PEM);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(base::json::Encode(*back) == base::json::Encode(*m));
    if (!s->body.empty()) {
      artifact::Signed changed = *s;
      changed.body.back() ^= 1;
      FUZZ_CHECK(!changed.Verify(ca.PEM).has_value());
    }
  }
  return 0;
}
