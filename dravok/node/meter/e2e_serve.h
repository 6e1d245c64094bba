// The node side of end-to-end encrypted requests: the attested keys as the attestor
// renews them, the replay guard, and the token cap. The handler itself is
// meteringProxy::serveE2E, reached as POST /v1/e2e.
//
// A key stays usable until its attestation's validity ends; once replaced it opens
// requests for 120 s more. A replay ID is remembered until the end of the validity of the
// key that accepted it, so no envelope can be sent twice while a key that opens it lives.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "e2e/e2e.h"

namespace node {

// Largest envelope body: 16 MiB plus 4 KiB.
inline constexpr size_t kE2EBodyLimit = (size_t{16} << 20) + 4096;

struct e2eKey {
  e2e::PrivateKey priv;
  std::string ref;
  base::Time until;
  base::Time retired;  // zero while current
};

class e2eEndpoint {
 public:
  explicit e2eEndpoint(base::Clock& clock = base::SystemClock()) : now_(clock) {}

  // Installs a new current key; the current one becomes the old one.
  void SetKey(const e2e::PrivateKey& priv, std::string ref, base::Time until);

  // Under the lock: the key for ref whose validity has not ended, then, for an unseen
  // replay ID, records it until that key's validity ends. Nothing when the reference is
  // unknown or expired (replay false), or when the ID was seen (replay true).
  struct Admission {
    std::optional<e2eKey> key;
    bool replay = false;
  };
  Admission admit(std::string_view ref, const std::string& replay_id);

  // The key for ref, or none. The caller holds mu_.
  std::optional<e2eKey> keyFor(std::string_view ref, const std::unique_lock<std::mutex>& held);
  // True for an ID not seen before (and records it until `until`), false for a replay.
  // The caller holds mu_.
  bool firstUse(const std::string& id, base::Time until, const std::unique_lock<std::mutex>& held);

  // Replay IDs remembered now.
  size_t remembered();

  static constexpr base::Duration kOverlap = std::chrono::seconds(120);
  static constexpr size_t kPruneAbove = 100000;

 private:
  std::mutex mu_;
  std::optional<e2eKey> cur_;
  std::optional<e2eKey> old_;
  std::map<std::string, base::Time, std::less<>> seen_;  // replay ID -> end of its key's validity
  base::Clock& now_;
};

// The plaintext with its token limits capped at the decimal header value; unchanged when
// the value is missing, not a number or not positive, or the plaintext is no JSON object.
std::string capAnswer(std::string_view plaintext, std::string_view header_value);

}  // namespace node
