// The admission rule as a pure function: who gives way at the cap.
#include "net/admission.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace net::admission {
namespace {

// S is the peer that floods in the table's storm cases. A, B and C are the peers set against it or
// against each other.
constexpr uint64_t A = 1, B = 2, C = 3, S = 4;  // peers
constexpr Kind q = Kind::kQuiet, slow = Kind::kSlow, parked = Kind::kParked, busy = Kind::kBusy;
// An empty result means no held connection is closed. With a newcomer, it is the newcomer that
// gives way; with none, as in the table's last case, there is nobody to close.
constexpr std::optional<size_t> kNewcomer = std::nullopt;

TEST(AdmissionRule, WhoGivesWay) {
  struct Case {
    const char* name;
    size_t cap;
    // The index is the age, so the order of this list is part of each case. Every case but the
    // empty one fills the cap exactly.
    std::vector<Holding> held;  // oldest first
    std::optional<uint64_t> newcomer;
    std::optional<size_t> gives_way;  // index into held, or the newcomer
  } cases[] = {
      {"a storm's own newcomer closes the storm's oldest", 4, {{S, q}, {S, q}, {S, q}, {S, q}}, S, 0},
      {"another peer's newcomer closes the storm's oldest", 4, {{S, q}, {S, q}, {S, q}, {S, q}}, A, 0},
      {"a peer within its share keeps its connection, even the oldest", 4, {{A, q}, {S, q}, {S, q}, {S, q}}, S, 1},
      {"a newcomer within its share, the storm's oldest gives way", 4, {{A, q}, {S, q}, {S, q}, {S, q}}, A, 1},
      {"a peer whose connections all work loses its newcomer", 4, {{A, busy}, {A, busy}, {A, busy}, {A, busy}}, A,
       kNewcomer},
      {"readers at work beyond their share give way to another peer", 4,
       {{S, busy}, {S, busy}, {S, busy}, {S, busy}}, A, 0},
      {"within a peer a quiet one goes before a busy one", 4, {{S, busy}, {S, q}, {S, busy}, {S, busy}}, A, 1},
      {"within a peer: slow before parked before busy", 4, {{S, busy}, {S, parked}, {S, slow}, {S, busy}}, A, 2},
      {"within a peer: parked before busy", 4, {{S, busy}, {S, parked}, {S, busy}, {S, busy}}, A, 1},
      {"a peer's own newcomer closes its oldest poll", 3, {{A, parked}, {A, parked}, {A, parked}}, A, 0},
      {"its own newcomer goes before its busy ones", 3, {{A, busy}, {A, parked}, {A, busy}}, A, 1},
      {"the peer most beyond its share gives way", 6, {{A, q}, {A, q}, {B, busy}, {B, busy}, {B, busy}, {B, busy}}, C,
       2},
      {"slow readers beyond their share weigh more than an older peer's quiet ones", 8,
       {{B, q}, {B, q}, {B, q}, {B, q}, {A, slow}, {A, slow}, {A, slow}, {A, slow}}, C, 4},
      {"equal excess: the peer holding the oldest", 4, {{B, q}, {A, q}, {A, q}, {B, q}}, C, 0},
      {"a newcomer within its cap share but beyond its slow share still keeps its own", 8,
       {{A, slow}, {A, slow}, {A, slow}, {B, q}, {B, q}, {B, q}, {B, q}, {B, q}}, A, 3},
      {"no newcomer (out of descriptors): the peer beyond its share", 4, {{A, q}, {B, busy}, {B, busy}, {B, busy}},
       std::nullopt, 1},
      {"no newcomer, one peer: its oldest quiet", 3, {{A, busy}, {A, q}, {A, q}}, std::nullopt, 1},
      {"nothing held and no newcomer", 3, {}, std::nullopt, kNewcomer},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(GiveWay(tc.held, tc.newcomer, BoundsFor(tc.cap)), tc.gives_way) << tc.name;
  }
}

// Generated holdings at a full cap: no connection of a peer within its share of the cap is
// picked while some peer is beyond its share, and a newcomer within its share is admitted.
TEST(AdmissionRule, NobodyWithinTheirShareGivesWayToAPeerBeyondIt) {
  // The fixed seed gives the same rounds on every run, so a round number from a failure is enough
  // to reproduce it.
  std::mt19937_64 rng(84);
  for (int round = 0; round < 20000; ++round) {
    const size_t cap = 1 + rng() % 40;
    const size_t peers = 1 + rng() % 6;
    std::vector<Holding> held(cap);
    // Casting the remainder needs the kinds to be numbered from 0 to kKinds - 1 without gaps.
    for (auto& h : held) h = {1 + rng() % peers, static_cast<Kind>(rng() % kKinds)};
    const uint64_t newcomer = 1 + rng() % (peers + 1);  // sometimes a new peer
    std::map<uint64_t, size_t> count;
    for (const auto& h : held) ++count[h.peer];
    // The newcomer counts towards its peer before shares are worked out, so the counts add up to
    // cap + 1 and a new peer already lowers everyone's share.
    ++count[newcomer];
    // The division rounds down, but a share is at least 1: cap 10 with 3 peers gives 3, and cap 2
    // with 3 peers gives 1 instead of 0.
    const size_t share = std::max<size_t>(1, cap / count.size());
    bool someone_beyond = false;
    // This stays false only when every connection, the newcomer included, belongs to a different
    // peer. With cap 2, holders 1 and 2 and newcomer 3, each count equals the share of 1; someone
    // must still give way, so the check on the loser is skipped.
    for (auto& [_, n] : count) someone_beyond |= n > share;
    const auto pick = GiveWay(held, newcomer, BoundsFor(cap));
    // The test is for presence, not value: a pick of index 0 is the oldest connection, not a
    // refusal.
    const uint64_t loser = pick ? held[*pick].peer : newcomer;
    SCOPED_TRACE(testing::Message() << "round " << round << " cap " << cap << " peers " << count.size());
    if (someone_beyond) {
      ASSERT_GT(count[loser], share) << "a peer within its share gave way";
    }
    // A newcomer beyond its share may be refused or admitted; both outcomes pass here.
    if (count[newcomer] <= share) {
      ASSERT_TRUE(pick.has_value()) << "a newcomer within its share was refused";
    }
    // The peer that loses holds no older connection of a cheaper kind than the one picked.
    if (pick) {
      for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].peer != loser) continue;
        // The comparison takes the numeric order of Kind as the order of cost, so reordering the
        // enumerators changes what this demands.
        ASSERT_FALSE(held[i].kind < held[*pick].kind) << "a cheaper connection of the peer was kept";
        if (held[i].kind == held[*pick].kind) {
          // The scan runs from the oldest, so the first match must be the pick itself. With busy,
          // parked, slow, busy and pick 2, indexes 0 and 1 pass as costlier and the scan ends at
          // 2.
          ASSERT_EQ(i, *pick) << "not the oldest of its kind";
          break;
        }
      }
    }
  }
}

TEST(AdmissionRule, PeersOfAddresses) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1:6000", true},
      {"127.0.0.1:5000", "127.0.0.2:5000", false},
      {"[2001:db8:1:2::1]:443", "[2001:db8:1:2:ffff::9]:80", true},  // one /64
      {"[2001:db8:1:2::1]:443", "[2001:db8:1:3::1]:443", false},
      {"[::ffff:10.0.0.1]:1", "10.0.0.1:2", true},
      {"[fe80::1%eth0]:1", "[fe80::2%eth1]:2", true},
      {"relay:abc", "relay:abc", true},
      {"relay:abc", "relay:abd", false},
  };
  for (const auto& tc : cases) {
    // Only equality is compared, so the form of a peer's identity can change as long as the same
    // addresses fall together.
    EXPECT_EQ(PeerOfAddress(tc.a) == PeerOfAddress(tc.b), tc.same) << tc.a << " " << tc.b;
  }
  // A key and an address with the same text must stay two peers, or their connections would count
  // against one share.
  EXPECT_NE(PeerOfKey("k"), PeerOfAddress("k"));
}

}  // namespace
}  // namespace net::admission
