// Secrets must not outlive their use inside OpenSSL's memory. The hashing and HMAC
// contexts that are kept per thread would otherwise hold the last key or hash state
// until the thread ends. This binary routes OpenSSL's allocations through a tracker
// (installed before anything allocates) and scans every live block for a secret once
// the objects that own it are gone.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "e2e/hpke.h"

namespace e2e::hpke {
namespace {

using base::Bytes;

struct Tracker {
  std::mutex mu;
  std::map<void*, size_t> live;
};
Tracker& Live() {
  static Tracker* t = new Tracker;
  return *t;
}

void* TrackedMalloc(size_t n, const char*, int) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p) {
    std::lock_guard lock(Live().mu);
    Live().live[p] = n;
  }
  return p;
}
void TrackedFree(void* p, const char*, int) {
  if (!p) return;
  {
    std::lock_guard lock(Live().mu);
    Live().live.erase(p);
  }
  std::free(p);
}
void* TrackedRealloc(void* p, size_t n, const char* file, int line) {
  if (!p) return TrackedMalloc(n, file, line);
  if (n == 0) {
    TrackedFree(p, file, line);
    return nullptr;
  }
  std::lock_guard lock(Live().mu);
  void* q = std::realloc(p, n);
  if (q) {
    Live().live.erase(p);
    Live().live[q] = n;
  }
  return q;
}

const bool kTracking = CRYPTO_set_mem_functions(TrackedMalloc, TrackedRealloc, TrackedFree) == 1;

// Whether any live OpenSSL allocation holds the first 8 bytes of `secret` (enough to
// rule out chance; SHA-3 state keeps only its first lane in plain form on some CPUs).
bool LibraryMemoryHolds(const Bytes& secret) {
  const Bytes needle(secret.begin(), secret.begin() + 8);
  std::lock_guard lock(Live().mu);
  for (const auto& [p, n] : Live().live) {
    const auto* b = static_cast<const uint8_t*>(p);
    if (std::search(b, b + n, needle.begin(), needle.end()) != b + n) return true;
  }
  return false;
}

Bytes Copy(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(Wipe, NoSecretStaysInLibraryMemoryAfterUse) {
  ASSERT_TRUE(kTracking) << "OpenSSL allocated before the tracker was installed";
  const Bytes info = base::ToBytes("info");
  struct Case {
    const char* name;
    // Runs the operation with its objects in a scope of their own; returns the secret.
    std::function<Bytes()> run;
  };
  const std::vector<Case> cases = {
      {"exporter secret, the last HMAC key of an export",
       [&] {
         auto key = RecipientKey::Generate(kKemX25519);
         auto s = SetupBaseS(kKemX25519, key->public_key(), info);
         EXPECT_TRUE(s->context.Export(base::AsBytes("response"), 16).has_value());
         return Copy(s->context.exporter_secret());
       }},
      {"X-Wing shared secret, the last SHA3-256 output",
       [&] {
         auto key = RecipientKey::Generate(kKemXWing);
         auto e = Encap(kKemXWing, key->public_key());
         auto ss = key->Decap(e->enc);
         EXPECT_TRUE(ss->Equals(e->shared_secret.span()));
         return Copy(ss->span());
       }},
  };
  for (const Case& c : cases) {
    Bytes secret = c.run();
    ASSERT_EQ(secret.size(), 32u) << c.name;
    EXPECT_FALSE(LibraryMemoryHolds(secret)) << c.name;
  }
}

}  // namespace
}  // namespace e2e::hpke
