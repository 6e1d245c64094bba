// Who gives way when the server needs room: one admission rule for every connection.
//
// The rule. Every peer has a fair share of the connection cap and of each kind of slot.
// A peer is its mutual-TLS identity where it has one (the key of its certificate), else
// its address, with IPv6 taken by /64 (a host holds a whole /64). A connection is of one
// kind at a time:
//   quiet  - no request in progress (just accepted, in its handshake, sending a header, or
//            waiting for its next request);
//   slow   - its reply has waited a second or more for a client taking it slower than the
//            minimum send rate;
//   parked - a long poll waiting for news;
//   busy   - any other request in progress.
// With P peers holding connections (the newcomer's counted), a peer's share of the cap is
// cap / P, and its share of a kind is that kind's bound / P (at least one each). A peer's
// excess is how far it is beyond its share of the cap plus how far beyond its share of
// each kind. When room is needed:
//   1. the connection that gives way belongs to the peer with the largest excess (ties: the
//      peer holding more connections, then the one holding the oldest);
//   2. within that peer, the cheapest kind to give up goes first (quiet, slow, parked,
//      busy), oldest first within a kind; the peer's newcomer comes just before its busy
//      connections, so a peer whose connections are all at work loses its newcomer, not a
//      request in progress;
//   3. a newcomer of a peer within its share is therefore never the one to give way, and
//      neither is any connection of a peer within its share while another peer is beyond
//      its share (a full cap has a peer beyond its share whenever the newcomer is within
//      its own).
// A connection that gives way is closed at once, releasing its descriptor (a long poll so
// closed has no answer: a client that backs off after an error does so).
//
// nginx's limit_conn keyed by address and HAProxy's stick tables have this shape; here
// the limit is not fixed but the cap divided among those who hold it, so one peer alone may
// use the whole cap and gives it back as others come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace net::admission {

// Slow readers, and parked long polls, at most at once: a quarter of the cap each.
constexpr size_t kSlowShareDivisor = 4;
constexpr size_t kParkedShareDivisor = 4;
// Long polls parked at once when the server has no cap.
constexpr size_t kWaitsWithoutCap = 1024;
// Connections picked to close whose socket is not yet closed, at most: a quarter of the
// descriptor reserve, or without a reserve an eighth of the cap. Beyond it a newcomer is
// refused rather than run the process out of descriptors.
constexpr size_t kClosingReserveDivisor = 4;
constexpr size_t kClosingCapDivisor = 8;
// Descriptors a server keeps below the process's open-file limit for its own work (the
// files it saves, the calls it makes): its cap follows the limit as it changes.
constexpr size_t kDescriptorReserve = 64;

enum class Kind : uint8_t { kQuiet = 0, kSlow = 1, kParked = 2, kBusy = 3 };
constexpr size_t kKinds = 4;

// One connection the server holds, listed oldest first.
struct Holding {
  uint64_t peer;
  Kind kind;
};

struct Bounds {
  size_t cap = 0;           // connections at most
  size_t kind[kKinds] = {};  // each kind at most (0: the cap)
};

// The bounds for a cap, each kind's from its divisor above.
Bounds BoundsFor(size_t cap);

// Which connection gives way for a newcomer of peer `newcomer` (the index into `held`,
// which is oldest first), or nullopt when the newcomer itself gives way. Without a
// newcomer (room is needed for the server's own work), the rule picks among `held` only;
// nullopt then means there is nobody to pick.
std::optional<size_t> GiveWay(std::span<const Holding> held, std::optional<uint64_t> newcomer, const Bounds& b);

// The peer of an address ("127.0.0.1:5000", "[2001:db8::1]:443", or a stream's label as it
// is): IPv4 whole, IPv6 by its /64 (an IPv4-mapped one as its IPv4 address).
uint64_t PeerOfAddress(std::string_view remote);
// The peer of a mutual-TLS identity: the key it holds, as its SubjectPublicKeyInfo (DER).
uint64_t PeerOfKey(std::string_view spki_der);

}  // namespace net::admission
