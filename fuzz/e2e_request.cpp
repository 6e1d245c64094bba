// Sealed requests (`e2e`): an envelope the node receives is opened or refused with one of
// the two refusals; a request sealed to the node's key opens to the sealed plaintext, and
// any changed byte, model or path makes it refuse.
#include "base/json.h"
#include "e2e/e2e.h"
#include "fuzz/fuzz.h"

namespace {

constexpr std::string_view kModel = "m-1";
constexpr std::string_view kPath = "/v1/chat/completions";

const e2e::KeyPair& Key(bool hybrid) {
  static const e2e::KeyPair x25519 = *e2e::GenerateKey(0x0020);
  static const e2e::KeyPair xwing = *e2e::GenerateKey(0x647A);
  return hybrid ? xwing : x25519;
}

bool Refusal(const base::Error& e) {
  return e.message() == "e2e: envelope not accepted" || e.message() == "e2e: cannot decrypt";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  const e2e::KeyPair& key = Key(mode & 1);

  if ((mode & 2) == 0) {
    // The rest is an envelope as received.
    auto env = base::json::Decode<e2e::Envelope>(in.RestText());
    if (!env) return 0;
    auto opened = key.private_key.OpenRequest(kModel, kPath, *env);
    if (!opened) FUZZ_CHECK(Refusal(opened.error()));
    (void)e2e::EncID(*env);
    return 0;
  }

  // The rest is a plaintext; two bytes pick a byte to change.
  uint16_t at = in.U16();
  uint8_t flip = in.Byte() | 1;
  auto rest = in.Rest();
  auto sealed = e2e::SealRequest(key.public_key, "ref-1", kModel, kPath, rest);
  FUZZ_CHECK(sealed.has_value());
  auto json = base::json::Encode(sealed->envelope);
  FUZZ_CHECK(json.has_value());
  auto env = base::json::Decode<e2e::Envelope>(*json);
  FUZZ_CHECK(env.has_value());
  auto opened = key.private_key.OpenRequest(kModel, kPath, *env);
  FUZZ_CHECK(opened.has_value());
  FUZZ_CHECK(opened->plaintext == base::Bytes(rest.begin(), rest.end()));

  auto other_model = key.private_key.OpenRequest("m-2", kPath, *env);
  FUZZ_CHECK(!other_model && Refusal(other_model.error()));
  auto other_path = key.private_key.OpenRequest(kModel, "/v1/completions", *env);
  FUZZ_CHECK(!other_path && Refusal(other_path.error()));

  e2e::Envelope changed = *env;
  base::Bytes& field = (at & 1) ? changed.enc : changed.ct;
  if (!field.empty()) {
    field[(at >> 1) % field.size()] ^= flip;
    auto bad = key.private_key.OpenRequest(kModel, kPath, changed);
    FUZZ_CHECK(!bad && Refusal(bad.error()));
  }
  return 0;
}
