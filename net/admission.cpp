#include "net/admission.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace net::admission {

namespace {

size_t Sat(size_t have, size_t share) { return have > share ? have - share : 0; }

// Keys: an IPv6 /64 whose top bit is clear (global unicast, 2000::/3, among them) is its
// own 64 bits, an IPv4 address is 0xffffffff then its 32 bits (a /64 of ffff:ffff::/32
// would be multicast, never a peer), and every other key (any other /64, an identity, a
// stream's label) is a hash with the top bit set. Most addresses need no hash.
constexpr uint64_t kHashedBit = uint64_t(1) << 63;
constexpr uint64_t kV4 = uint64_t(0xffffffff) << 32;

uint64_t Be(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// A key that no address has (IPv4 and IPv6 addresses map to keys of their own below).
uint64_t HashedKey(char tag, std::string_view bytes) {
  std::string in(1, tag);
  in.append(bytes);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  uint64_t k;
  std::memcpy(&k, md, sizeof k);
  return k | kHashedBit;
}

struct Peer {
  size_t count = 0;
  size_t kind[kKinds] = {};
  size_t oldest = 0;  // index of its oldest holding (the newcomer: held.size())
  bool has_newcomer = false;
};

}  // namespace

Bounds BoundsFor(size_t cap) {
  Bounds b;
  b.cap = cap;
  b.kind[static_cast<size_t>(Kind::kQuiet)] = cap;
  b.kind[static_cast<size_t>(Kind::kBusy)] = cap;
  b.kind[static_cast<size_t>(Kind::kSlow)] = std::max<size_t>(1, cap / kSlowShareDivisor);
  b.kind[static_cast<size_t>(Kind::kParked)] = std::max<size_t>(1, cap / kParkedShareDivisor);
  return b;
}

std::optional<size_t> GiveWay(std::span<const Holding> held, std::optional<uint64_t> newcomer, const Bounds& b) {
  std::unordered_map<uint64_t, Peer> peers;
  peers.reserve(16);
  for (size_t i = 0; i < held.size(); ++i) {
    auto [it, fresh] = peers.try_emplace(held[i].peer);
    if (fresh) it->second.oldest = i;
    ++it->second.count;
    ++it->second.kind[static_cast<size_t>(held[i].kind)];
  }
  if (newcomer) {
    auto [it, fresh] = peers.try_emplace(*newcomer);
    if (fresh) it->second.oldest = held.size();
    ++it->second.count;
    ++it->second.kind[static_cast<size_t>(Kind::kQuiet)];
    it->second.has_newcomer = true;
  }
  if (peers.empty()) return std::nullopt;
  const size_t n = peers.size();
  const size_t cap = std::max<size_t>(b.cap, 1);
  const size_t share = std::max<size_t>(1, cap / n);
  size_t kshare[kKinds];
  for (size_t k = 0; k < kKinds; ++k) kshare[k] = std::max<size_t>(1, (b.kind[k] ? b.kind[k] : cap) / n);

  // Peers beyond their share of the cap come first; among them (or among all, when none
  // is) the largest excess, then the most held, then the oldest holding.
  bool any_over = false;
  for (auto& [_, p] : peers) any_over |= p.count > share;
  const Peer* pick = nullptr;
  uint64_t pick_key = 0;
  size_t pick_excess = 0;
  for (auto& [key, p] : peers) {
    if (any_over && p.count <= share) continue;
    size_t excess = Sat(p.count, share);
    for (size_t k = 0; k < kKinds; ++k) excess += Sat(p.kind[k], kshare[k]);
    bool better = !pick || excess > pick_excess || (excess == pick_excess && p.count > pick->count) ||
                  (excess == pick_excess && p.count == pick->count && p.oldest < pick->oldest);
    if (better) {
      pick = &p;
      pick_key = key;
      pick_excess = excess;
    }
  }

  // Within the peer: the cheapest kind first, oldest first within it; its newcomer just
  // before its requests at work.
  for (size_t k = 0; k < kKinds; ++k) {
    if (k == static_cast<size_t>(Kind::kBusy) && pick->has_newcomer) return std::nullopt;
    for (size_t i = pick->oldest; i < held.size(); ++i)
      if (held[i].peer == pick_key && static_cast<size_t>(held[i].kind) == k) return i;
  }
  return std::nullopt;
}

uint64_t PeerOfAddress(std::string_view remote) {
  std::string_view host = remote;
  if (host.starts_with('[')) {
    size_t end = host.find(']');
    host = host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos && colon == host.rfind(':')) {
    host = host.substr(0, colon);
  }
  if (size_t zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  std::string h(host);
  unsigned char a[16];
  if (inet_pton(AF_INET, h.c_str(), a) == 1) return kV4 | Be(a, 4);
  if (inet_pton(AF_INET6, h.c_str(), a) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMapped, 12) == 0) return kV4 | Be(a + 12, 4);
    if ((a[0] & 0x80) == 0) return Be(a, 8);  // its /64
    return HashedKey('6', std::string_view(reinterpret_cast<char*>(a), 8));
  }
  return HashedKey('s', remote);
}

uint64_t PeerOfKey(std::string_view spki_der) { return HashedKey('k', spki_der); }

}  // namespace net::admission
