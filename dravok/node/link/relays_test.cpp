// The signed relay list from the fake controller, and autoRelay's wait and refresh on a
// fake clock against fake relays.
#include "dravok/node/link/relays.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pki/http.h"
#include "pki/identity.h"
#include "testing/ca/testca.h"
#include "testing/controller/fakecontroller.h"
#include "testing/kit/scratch.h"
#include "testing/relay/fakerelay.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testkit::eventually;
using ::testing::HasSubstr;

// Joins a test CA, a fake controller built on it and a node identity whose HTTP client serves as
// the request function.
class RelayList : public ::testing::Test {
 protected:
  RelayList() : ctl_(ca_), node_(ca_.NewIdentity("node")) {
    auto client = std::shared_ptr<pki::HTTPClient>(node_->HTTPClient(pki::ExpectRole("controller")));
    // The client is captured by shared_ptr, so it lives as long as any copy of this function,
    // including the one the refresh thread holds.
    links_.controller = [client](const net::ClientRequest& r) { return client->Do(r); };
    links_.id = node_;
    links_.caPEM = ca_.AnchorPEM();
  }
  base::Result<std::vector<relay::RelayInfo>> fetch() {
    // The added slash makes each call through here depend on the trimming in fetchRelays.
    return fetchRelays({}, links_.controller, ctl_.URL() + "/", ca_.AnchorPEM(), base::Time::Now());
  }

  testca::TestCA ca_;
  fakectl::FakeController ctl_;
  std::shared_ptr<pki::Identity> node_;
  relayLinks links_;
};

TEST_F(RelayList, OnlyACurrentListSignedByTheCAIsTaken) {
  const std::vector<relay::RelayInfo> relays = {{"r1", "127.0.0.1:1"}, {"r2", "127.0.0.1:2"}};
  struct Case {
    fakectl::RelayListKind kind;
    std::string err;
  };
  const Case cases[] = {
      {fakectl::RelayListKind::kValid, ""},
      {fakectl::RelayListKind::kExpired, "relay list expired"},
      {fakectl::RelayListKind::kForeign, "relay list: "},
  };
  for (const Case& c : cases) {
    ctl_.SetRelays(relays, c.kind);
    auto got = fetch();
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, relays);
    } else {
      ASSERT_FALSE(got);
      // Only the start is compared, since the rest of the foreign list's message comes from the
      // certificate check. The colon still tells it from "relay list expired".
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.err));
    }
  }
  ctl_.Then("/v1/relays", {.status = 503, .body = "busy\n"});
  auto refused = fetch();
  ASSERT_FALSE(refused);
  // The text after the number is the standard phrase for the status, not the body the controller
  // sent.
  EXPECT_EQ(refused.error().message(), "relay list: 503 Service Unavailable");
  // The slash-trimmed address was used.
  EXPECT_EQ(ctl_.Requests("/v1/relays").back().target, "/v1/relays");
}

// The root did not sign this list itself, so the fetch succeeds only if the chain from the reply
// reaches the signature check.
TEST(RelayListTwoTiers, TheChainLeadsToTheAnchor) {
  testca::TestCA ca(testca::Tiers::kTwo);
  fakectl::FakeController ctl(ca);
  auto node = ca.NewIdentity("node");
  auto client = std::shared_ptr<pki::HTTPClient>(node->HTTPClient(pki::ExpectRole("controller")));
  wire::RequestFunc send = [client](const net::ClientRequest& r) { return client->Do(r); };
  ctl.SetRelays({{"r", "127.0.0.1:9"}});
  // The node's anchor is the root; the intermediate comes with the list.
  auto got = fetchRelays({}, send, ctl.URL(), ca.RootPEM(), base::Time::Now());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 1u);
}

TEST_F(RelayList, AutoRelayWaitsUntilARelayIsReachable) {
  fakerelay::FakeRelay relay(ca_, {.refuse = true});
  ctl_.SetRelays({{relay.ID(), relay.Addr()}});
  base::FakeClock clock;
  // Atomic because it is polled while the thread runs; choice is a plain value and is read only
  // after the join.
  std::atomic<bool> done{false};
  // Declared after the clock, so its refresh thread is stopped and joined before the clock it
  // sleeps on is destroyed.
  relayChoice choice;
  // autoRelay blocks until a relay answers, so it needs a thread of its own while this one moves
  // the clock.
  std::thread t([&] {
    choice = autoRelay({}, ctl_.URL(), links_, {.clock = &clock});
    done = true;
  });
  // Refused relays leave the list empty: it waits 5 s and tries again.
  clock.WaitForSleepers(1);
  EXPECT_FALSE(done);
  // An expired list is no better.
  ctl_.SetRelays({{relay.ID(), relay.Addr()}}, fakectl::RelayListKind::kExpired);
  // The relay would answer from here on, so in the next round only the expired list can keep
  // autoRelay waiting.
  relay.SetOptions({});
  // Moves the waits only; whether a list has expired is judged on pki::Now, which this clock does
  // not drive.
  clock.Advance(5s);
  clock.WaitForSleepers(1);
  EXPECT_FALSE(done);
  ctl_.SetRelays({{relay.ID(), relay.Addr()}});
  clock.Advance(5s);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(choice.selector->Current().Addr, relay.Addr());
  // One attempt met a refusing relay, one an expired list, and one succeeded.
  EXPECT_GE(ctl_.Requests("/v1/relays").size(), 3u);
}

TEST_F(RelayList, RefreshesKeepAHealthyCurrentRelayAndTheListOnFailure) {
  const relay::RelayInfo a{"a", "127.0.0.1:1"}, b{"b", "127.0.0.1:2"}, c{"c", "127.0.0.1:3"};
  ctl_.SetRelays({a, b, c});
  // Ranking as scripted: first a is fastest, then b.
  std::mutex mu;
  std::vector<std::vector<relay::RelayInfo>> orders = {{a, b}, {b, a, c}};
  std::atomic<int> ranked{0};
  auto rank = [&](std::stop_token, const pki::Identity&, const std::vector<relay::RelayInfo>&) {
    // The first ranking runs on the test's thread and later ones on the refresh thread.
    std::lock_guard l(mu);
    // The last order is repeated rather than used up, so a further ranking would still have an
    // answer.
    auto out = orders.size() > 1 ? orders.front() : orders.back();
    if (orders.size() > 1) orders.erase(orders.begin());
    ++ranked;
    return out;
  };
  base::FakeClock clock;
  std::stop_source stop;
  std::atomic<int> switches{0};
  relayChoice choice = autoRelay(stop.get_token(), ctl_.URL(), links_,
                                 {.clock = &clock, .rank = rank, .onSwitch = [&](auto&, auto&) { ++switches; }});
  // The first ranking is done inside autoRelay, so a is current as soon as the call returns.
  ASSERT_EQ(choice.selector->Current(), a);

  // b measured faster, but a is still listed and healthy: it stays current.
  clock.WaitForSleepers(1);
  clock.Advance(120s);
  ASSERT_TRUE(eventually([&] { return ranked.load() == 2; }));
  // The counter rises inside rank, before the selector is updated. Only when the refresh thread
  // sleeps again is Update finished and the list fit to compare.
  clock.WaitForSleepers(1);
  EXPECT_EQ(choice.selector->Current(), a);
  EXPECT_EQ(choice.selector->List(), (std::vector<relay::RelayInfo>{b, a, c}));

  // A refresh that cannot get the list keeps the old one.
  ctl_.Then("/v1/relays", {.status = 500, .body = "down\n"});
  clock.Advance(120s);
  // The third request follows the initial fetch and the first refresh.
  ASSERT_TRUE(eventually([&] { return ctl_.Requests("/v1/relays").size() == 3; }));
  clock.WaitForSleepers(1);
  EXPECT_EQ(choice.selector->List(), (std::vector<relay::RelayInfo>{b, a, c}));
  // The failed fetch returns before rank is called, so the count stays at 2.
  EXPECT_EQ(ranked.load(), 2);
  EXPECT_EQ(switches.load(), 0);
  // Stops through the caller's token, not the jthread's own. If that token did not reach the
  // sleeping refresh, the join below would hang.
  stop.request_stop();
  choice.refresh.join();
}

}  // namespace
}  // namespace node
