// Signed envelopes and the records in them (dravok/wire): a received envelope is opened
// or refused, never accepted unless its signature is good; a body sealed with the node's
// key opens to the sealer's node ID and decodes as it was sent.
#include "base/json.h"
#include "base/secret.h"
#include "dravok/wire/descriptor.h"
#include "dravok/wire/envelope.h"
#include "fuzz/fuzz.h"

namespace {

using namespace std::chrono_literals;

const base::Time kNow = base::Time::FromUnix(1893456000);

// A fixed 64-byte Ed25519 key (seed, then public key).
const base::SecretBytes& Key() {
  static const base::SecretBytes key = [] {
    auto bytes = *base::HexDecode(
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    return base::SecretBytes(std::span<const uint8_t>(bytes));
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);

  if (auto env = base::json::Decode<wire::Envelope>(text)) {
    wire::Descriptor d;
    auto id = wire::open(kNow, 2min, &d, *env);
    if (id) FUZZ_CHECK(*id == wire::NodeID(env->PublicKey));
    (void)wire::signedBytes(env->Body.bytes, env->Signed);
  }

  if (auto d = base::json::Decode<wire::Descriptor>(text)) {
    auto env = wire::seal(Key(), *d, kNow - 30s);
    FUZZ_CHECK(env.has_value());
    auto json = base::json::Encode(*env);
    FUZZ_CHECK(json.has_value());
    auto received = base::json::Decode<wire::Envelope>(*json);
    FUZZ_CHECK(received.has_value());
    wire::Descriptor back;
    auto id = wire::open(kNow, 2min, &back, *received);
    FUZZ_CHECK(id.has_value());
    FUZZ_CHECK(*id == wire::NodeID(Key().span().subspan(32)));
    FUZZ_CHECK(base::json::Encode(back) == base::json::Encode(*d));
    // Outside the window it is refused.
    FUZZ_CHECK(!wire::open(kNow + 10min, 2min, &back, *received).has_value());
  }
  return 0;
}
