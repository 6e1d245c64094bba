// The verifier's HTTP API: GET /v1/info tells who it is, POST /v1/attest appraises a
// node's evidence and signs fresh claims or co-signs claims another verifier proposed.
// A token bucket per client address keeps one client from flooding the appraisal route.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"
#include "dravok/verifier/service.h"
#include "net/router.h"

namespace verifier {

// Largest body of POST /v1/attest; a longer one is answered 413 by the server.
inline constexpr size_t kMaxAttestBody = 1 << 20;
// Most evidence items one request may carry.
inline constexpr size_t kMaxEvidenceItems = 8;
// How long one appraisal may take.
inline constexpr base::Duration kAttestDeadline = std::chrono::seconds(20);
// How far a proposal's times may be from this verifier's own.
inline constexpr base::Duration kCoSignTolerance = std::chrono::seconds(60);

struct vbucket {
  double tokens = 0;
  base::Time at;
};

// Per-address token buckets: 20 at once, refilled at 6 per minute. When more than
// 10,000 addresses are known, every bucket is dropped and all clients start afresh.
class verifierLimiter {
 public:
  // Whether a request from addr may go on at now; takes a token when it may.
  bool allow(std::string_view addr, base::Time now);

  static constexpr double kPerMin = 6;
  static constexpr double kBurst = 20;
  static constexpr size_t kMaxBuckets = 10000;

 private:
  std::mutex mu_;
  std::map<std::string, vbucket, std::less<>> buckets_;
};

// The host part of a remote address: the text before its last colon, or all of it
// ("[::1]:5000" gives "[::1]").
std::string clientIP(std::string_view remote_addr);

}  // namespace verifier
