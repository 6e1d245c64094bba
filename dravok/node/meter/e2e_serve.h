// The node side of end-to-end encrypted requests: the attested keys as the attestor
// renews them, the replay guard, and the token cap. The handler itself is
// meteringProxy::serveE2E, reached as POST /v1/e2e.
//
// A key stays usable until its attestation's validity ends; once replaced it opens
// requests for 120 s more. A replay ID is remembered until the end of the validity of the
// key that accepted it, so no envelope can be sent twice while a key that opens it lives.
// The replay memory holds at most kMaxRemembered IDs: past that, new requests are refused
// until remembered IDs expire, so no sender can make it grow without bound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // cap: most replay IDs remembered at once.
  explicit e2eEndpoint(base::Clock& clock = base::SystemClock(), size_t cap = kMaxRemembered);

  // Installs a new current key; the current one becomes the old one.
  void SetKey(const e2e::PrivateKey& priv, std::string ref, base::Time until);

  // Under the lock: the key for ref whose validity has not ended, then, for an unseen
  // replay ID, records it until that key's validity ends. Nothing when the reference is
  // unknown or expired, when the ID was seen (replay) or when the replay memory is full.
  struct Admission {
    std::optional<e2eKey> key;
    bool replay = false;
    bool full = false;
  };
  Admission admit(std::string_view ref, const std::string& replay_id);

  // The key for ref, or none. The caller holds mu_.
  std::optional<e2eKey> keyFor(std::string_view ref, const std::unique_lock<std::mutex>& held);
  enum class Use { first, replay, full };
  // first for an ID not seen before (and records it until `until`), replay for one seen,
  // full when the cap of unexpired IDs leaves no room. Amortised O(1). The caller holds mu_.
  Use firstUse(const std::string& id, base::Time until, const std::unique_lock<std::mutex>& held);

  // Replay IDs remembered now (expired ones not yet let go included).
  size_t remembered();

  static constexpr base::Duration kOverlap = std::chrono::seconds(120);
  // About 70 bytes each: the memory stays under 150 MiB.
  static constexpr size_t kMaxRemembered = size_t{2} << 20;

 private:
  // The first 16 bytes of a salted SHA-256 of the ID: fixed size, and a sender who does
  // not know the salt cannot aim IDs at one hash bucket.
  using replayKey = std::array<uint8_t, 16>;
  struct replayHash {
    size_t operator()(const replayKey& k) const noexcept;
  };
  replayKey digest(std::string_view id) const;
  // Lets go of up to `budget` IDs whose memory has ended.
  void pruneLocked(base::Time now, size_t budget);

  const size_t cap_;
  std::mutex mu_;
  std::optional<e2eKey> cur_;
  std::optional<e2eKey> old_;
  std::array<uint8_t, 32> salt_{};
  std::unordered_map<replayKey, base::Time, replayHash> seen_;  // ID -> end of its key's validity
  // The same IDs by the end of their memory: one queue per key validity, oldest first.
  std::map<base::Time, std::deque<replayKey>> expiry_;
  base::Clock& now_;
};

// The plaintext with its token limits capped at the decimal header value; unchanged when
// the value is missing, not a number or not positive, or the plaintext is no JSON object.
std::string capAnswer(std::string_view plaintext, std::string_view header_value);

}  // namespace node
