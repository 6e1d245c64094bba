/*
 * Measures fake relays with Rank in real time and checks three rules: reachable relays come back
 * fastest first, relays that refuse or show the wrong identity are dropped, and a stopped token or
 * an empty list gives an empty result.
 */
#include <gtest/gtest.h>

#include <stop_token>

#include "relay/selector.h"
#include "testing/ca/testca.h"
#include "testing/relay/fakerelay.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

class RankTest : public ::testing::Test {
 protected:
  testca::TestCA ca;
  std::shared_ptr<pki::Identity> node = ca.NewIdentity("node");
};

TEST_F(RankTest, ReachableFastestFirst) {
  fakerelay::FakeRelay fast(ca);
  // Slow, yet well inside Rank's 3 s limit, so it must be ranked and not dropped.
  fakerelay::FakeRelay slow(ca, {.handshake_delay = 1000ms});
  fakerelay::FakeRelay refusing(ca, {.refuse = true});
  fakerelay::FakeRelay impostor(ca);  // listed under another relay's ID

  RelayInfo f{fast.ID(), fast.Addr()};
  RelayInfo s{slow.ID(), slow.Addr()};
  RelayInfo r{refusing.ID(), refusing.Addr()};
  RelayInfo i{fast.ID(), impostor.Addr()};

  std::stop_source stop;
  // The fastest relay is passed last, so returning the input order would fail.
  auto got = Rank(stop.get_token(), *node, {s, r, i, f});
  EXPECT_EQ(got, (std::vector<RelayInfo>{f, s}));
  // The handshakes offered the relay protocol id.
  EXPECT_EQ(fast.OfferedALPN(), std::vector<std::string>{"vm-relay/1"});
}

TEST_F(RankTest, StoppedContextRanksNothing) {
  fakerelay::FakeRelay relay(ca);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(Rank(stop.get_token(), *node, {{relay.ID(), relay.Addr()}}).empty());
}

TEST_F(RankTest, EmptyListRanksEmpty) {
  std::stop_source stop;
  EXPECT_TRUE(Rank(stop.get_token(), *node, {}).empty());
}

}  // namespace
}  // namespace relay
