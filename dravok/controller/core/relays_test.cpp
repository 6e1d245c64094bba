// The relay registry and the signed relay list, over mutual TLS.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/testkit.h"
#include "dravok/wire/relays.h"
#include "pki/cert.h"

namespace controller {
namespace {

using testing::LogCapture;
using testing::TLSController;
using namespace std::chrono_literals;

// Runs every case over mutual TLS against a controller built on one CA tier and again on two. A
// relay identity posts its address, a node identity fetches the list, and List() checks the
// signature before it hands the entries to the test. Time stands still unless a test advances
// clock_, so issue and expiry times can be compared exactly. Each test gets its own fixture and so
// starts with an empty registry.
class RelayTest : public ::testing::TestWithParam<testca::Tiers> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(f_.url.empty());
    f_.c->Clock = &clock_;
  }
  net::ClientResponse Announce(const pki::Identity& relay, const std::string& body) {
    return TLSController::Call(relay, "POST", f_.url + "/v1/relays", body);
  }
  // The address is pasted in unescaped, so it must hold no quote or backslash.
  static std::string Addr(const std::string& a) { return R"({"addr":")" + a + "\"}"; }

  // The list as a node fetches it, with its signature checked.
  wire::RelayList List(std::string* raw = nullptr) {
    auto r = TLSController::Call(*node_, "GET", f_.url + "/v1/relays");
    EXPECT_EQ(r.status, 200) << r.body;
    if (raw) *raw = r.body;
    auto signed_list = base::json::Decode<wire::SignedRelayList>(r.body);
    EXPECT_TRUE(signed_list) << r.body;
    // EXPECT lets the function run on, and ASSERT cannot be used where a value is returned, so a
    // failed decode leaves here before the dereference below.
    if (!signed_list) return {};
    // The signature covers the body's exact bytes, so they are checked as received and only then
    // decoded.
    auto st = pki::VerifyChainSigned(f_.ca.AnchorPEM(), base::AsString(signed_list->Chain), signed_list->Body,
                                     signed_list->Signature);
    EXPECT_TRUE(st) << st.error().message();
    auto list = base::json::Decode<wire::RelayList>(base::AsString(signed_list->Body));
    EXPECT_TRUE(list);
    return list ? *list : wire::RelayList{};
  }

  // Declared before f_ and so destroyed after it, since the controller keeps a pointer to this
  // clock.
  base::FakeClock clock_{base::Time::Now()};
  TLSController f_{GetParam()};
  std::shared_ptr<pki::Identity> node_ = f_.Holder("node");
};

TEST_P(RelayTest, SignedListVerifiesUnderTheAnchor) {
  std::string raw;
  wire::RelayList empty = List(&raw);
  EXPECT_TRUE(empty.Relays.empty());
  auto signed_list = base::json::Decode<wire::SignedRelayList>(raw);
  ASSERT_TRUE(signed_list);
  const std::string body = std::string(base::AsString(signed_list->Body));
  // A list without relays is encoded as null, not as an empty array.
  EXPECT_NE(body.find("\"relays\":null"), std::string::npos) << body;
  EXPECT_EQ(empty.Issued, clock_.Now());
  EXPECT_EQ(empty.Expires, clock_.Now() + 10min);
  EXPECT_EQ(signed_list->Signature.size(), 64u);
  if (GetParam() == testca::Tiers::kOne) {
    EXPECT_EQ(raw.find("\"chain\""), std::string::npos) << raw;
  } else {
    // Signed by the intermediate: the anchor (the root) alone cannot check it.
    ASSERT_FALSE(signed_list->Chain.empty());
    EXPECT_FALSE(pki::VerifyChainSigned(f_.ca.AnchorPEM(), "", signed_list->Body, signed_list->Signature));
  }
  // A changed body fails the check.
  signed_list->Body.back() ^= 1;
  EXPECT_FALSE(pki::VerifyChainSigned(f_.ca.AnchorPEM(), base::AsString(signed_list->Chain), signed_list->Body,
                                      signed_list->Signature));
}

TEST_P(RelayTest, Announcements) {
  auto relay = f_.Holder("relay");
  struct Case {
    std::string body;
    int status;
  };
  // The limit is 255 bytes: 256 is refused and 255 accepted. Every case uses the same identity, so
  // the registry ends with one entry.
  const std::vector<Case> cases = {
      {Addr(std::string(256, 'a')), 400},
      {Addr(""), 400},
      {"{}", 400},
      {"addr", 400},
      {R"({"addr":7})", 400},
      {Addr(std::string(255, 'a')), 204},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 40));
    auto r = Announce(*relay, tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.status == 400 ? "need addr\n" : "");
  }
  auto list = List();
  ASSERT_EQ(list.Relays.size(), 1u);
  EXPECT_EQ(list.Relays[0].ID, relay->Self().ID);
  EXPECT_EQ(list.Relays[0].Addr, std::string(255, 'a'));

  // Only relays may announce.
  EXPECT_EQ(Announce(*node_, Addr("n:1")).status, 403);
}

TEST_P(RelayTest, NewAddressReplacesTheOldWithoutANewLogLine) {
  auto relay = f_.Holder("relay");
  LogCapture logs;
  ASSERT_EQ(Announce(*relay, Addr("10.0.0.1:7000")).status, 204);
  ASSERT_EQ(Announce(*relay, Addr("10.0.0.2:7000")).status, 204);
  auto list = List();
  ASSERT_EQ(list.Relays.size(), 1u);
  EXPECT_EQ(list.Relays[0].Addr, "10.0.0.2:7000");
  const std::string text = logs.Text();
  const size_t first = text.find("relay registered");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("addr=10.0.0.1:7000", first), std::string::npos);
  // The search starts one past the first match, so it finds only a second message. The second
  // announcement overwrites an existing key, which does not count as fresh.
  EXPECT_EQ(text.find("relay registered", first + 1), std::string::npos) << text;
}

TEST_P(RelayTest, ListedForRelayTTLAfterTheLastAnnouncement) {
  auto a = f_.Holder("relay");
  auto b = f_.Holder("relay");
  ASSERT_EQ(Announce(*a, Addr("a:1")).status, 204);
  clock_.Advance(20s);
  ASSERT_EQ(Announce(*b, Addr("b:1")).status, 204);

  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : List().Relays) out.push_back(r.ID);
    return out;
  };
  std::vector<std::string> both = {a->Self().ID, b->Self().ID};
  // The list comes in ascending byte order of the IDs, whichever relay announced first.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids(), both);
  // An entry is dropped only when its age exceeds RelayTTL, so at exactly that age it is still
  // listed. One second later a is at RelayTTL + 1s and gone, while b is at RelayTTL - 19s and
  // stays.
  clock_.Advance(f_.c->RelayTTL - 20s);  // exactly RelayTTL after a's announcement
  EXPECT_EQ(ids(), both);
  clock_.Advance(1s);
  EXPECT_EQ(ids(), std::vector<std::string>{b->Self().ID});

  // A revoked relay drops out at once.
  {
    // The lock has to be released before ids() is called, because the handler takes mu to build
    // the list.
    Lock held(f_.c->mu);
    f_.c->revokeLocked(held, b->Self().ID, "test", "");
  }
  EXPECT_TRUE(ids().empty());
}

INSTANTIATE_TEST_SUITE_P(Tiers, RelayTest, ::testing::Values(testca::Tiers::kOne, testca::Tiers::kTwo),
                         [](const auto& info) { return info.param == testca::Tiers::kOne ? "OneTier" : "TwoTier"; });

}  // namespace
}  // namespace controller
