#include "pki/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/time.h"
#include "pki/x509gen.h"
#include "testing/ca/testca.h"
#include "testing/controller/fakecontroller.h"

namespace pki {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

base::SecretBytes NewKey() {
  auto key = GenerateKey();
  EXPECT_TRUE(key);
  return std::move(*key);
}

// Noon of a fixed day, UTC.
const base::Time kNoon = base::Time::FromCivil({2025, 3, 14, 12, 0, 0, 0});

TEST(EnrollTextTest, IsTheSignedLayoutWithUTCTime) {
  auto key = NewKey();
  const std::string hex = base::HexEncode(PublicHalf(key));
  struct Case {
    const char* name;
    base::Time t;
    std::string time_text;
  };
  const Case cases[] = {
      {"no fraction", kNoon, "2025-03-14T12:00:00Z"},
      {"120 ms", kNoon + 120ms, "2025-03-14T12:00:00.12Z"},
      {"one nanosecond", kNoon + 1ns, "2025-03-14T12:00:00.000000001Z"},
      {"given in another zone", (kNoon + 5s).In(2 * 3600), "2025-03-14T12:00:05Z"},
  };
  for (const auto& c : cases) {
    auto req = NewEnrollRequest(key, "node", "tok-1", c.t);
    ASSERT_TRUE(req) << c.name;
    EXPECT_EQ(EnrollText(*req), "enroll\nnode\ntok-1\n" + hex + "\n" + c.time_text) << c.name;
    EXPECT_TRUE(VerifyEd25519(req->public_key, base::AsBytes(EnrollText(*req)), req->signature))
        << c.name;
  }
}

TEST(EnrollRequestTest, JSONHasTheMembersInOrderWithTheTokenAlwaysPresent) {
  auto key = NewKey();
  auto req = NewEnrollRequest(key, "relay", "", kNoon + 120ms);
  ASSERT_TRUE(req);
  auto text = base::json::Encode(*req);
  ASSERT_TRUE(text);
  const std::string want_prefix =
      "{\"role\":\"relay\",\"token\":\"\",\"public_key\":\"" +
      base::Base64Encode(PublicHalf(key)) + "\",\"time\":\"2025-03-14T12:00:00.12Z\",\"signature\":\"";
  EXPECT_EQ(text->substr(0, want_prefix.size()), want_prefix);

  // The controller rebuilds the text from what it decoded; a time written in
  // another zone still names the same instant, so the signature holds.
  std::string shifted = *text;
  shifted.replace(shifted.find("2025-03-14T12:00:00.12Z"), 23, "2025-03-14T13:00:00.12+01:00");
  auto back = base::json::Decode<EnrollRequest>(shifted);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Check(kNoon, 120s));
}

TEST(EnrollRequestTest, CheckBoundsSkewBothWaysAndTheSignature) {
  auto key = NewKey();
  auto req = NewEnrollRequest(key, "node", "tok", kNoon);
  ASSERT_TRUE(req);
  struct Case {
    const char* name;
    base::Duration now_minus_time;
    bool ok;
  };
  const Case cases[] = {
      {"same instant", 0s, true},
      {"120 s old", 120s, true},
      {"120 s ahead", -120s, true},
      {"121 s old", 121s, false},
      {"121 s ahead", -121s, false},
      {"one nanosecond past 120 s", 120s + 1ns, false},
      {"one nanosecond before -120 s", -120s - 1ns, false},
  };
  for (const auto& c : cases) {
    auto st = req->Check(kNoon + c.now_minus_time, 120s);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok && !st) {
      EXPECT_EQ(st.error().message(), "enrollment request too old") << c.name;
    }
  }

  struct Tamper {
    const char* name;
    void (*change)(EnrollRequest&);
  };
  const Tamper tampers[] = {
      {"31-byte key", [](EnrollRequest& r) { r.public_key.pop_back(); }},
      {"other role", [](EnrollRequest& r) { r.role = "operator"; }},
      {"other token", [](EnrollRequest& r) { r.token = "tok2"; }},
      {"other time", [](EnrollRequest& r) { r.time += 1ns; }},
      {"short signature", [](EnrollRequest& r) { r.signature.resize(10); }},
  };
  for (const auto& t : tampers) {
    EnrollRequest r = *req;
    t.change(r);
    auto st = r.Check(kNoon, 120s);
    ASSERT_FALSE(st) << t.name;
    EXPECT_EQ(st.error().message(), "enrollment signature invalid") << t.name;
  }
}

TEST(URLTest, JoinAndPlainRemoteHosts) {
  EXPECT_EQ(JoinURL("https://ctl:1//", "/v1/enroll"), "https://ctl:1/v1/enroll");
  EXPECT_EQ(JoinURL("https://ctl:1", "/v1/enroll"), "https://ctl:1/v1/enroll");
  struct Case {
    const char* url;
    bool remote_plain;
  };
  const Case cases[] = {
      {"https://10.0.0.1/v1/enroll", false},
      {"http://10.0.0.1/v1/enroll", true},
      {"HTTP://ctl.example:80/x", true},
      {"http://127.0.0.1:18000/v1/enroll", false},
      {"http://127.8.9.10/x", false},
      {"http://localhost:18000/x", false},
      {"http://[::1]:18000/x", false},
      {"http://[::2]:18000/x", true},
      {"http://127.evil.example/x", true},
      {"http://127.0.0.1@evil.example/x", true},
      {"http://evil.example@127.0.0.1/x", false},
      // curl also reads these as clear-text http to the host named.
      {"http:/evil.example/x", true},
      {"http:///evil.example/x", true},
      {"evil.example:18000/v1/enroll", true},
      {"10.0.0.1/v1/enroll", true},
      {"127.0.0.1:18000/v1/enroll", false},
      {"https:/evil.example/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainToRemote(c.url), c.remote_plain) << c.url;
}

// Enrolment against the fake controller, on a fake clock.
class EnrollTest : public testing::Test {
 protected:
  EnrollTest()
      : old_(SetClock(&clock_)),
        ca_(std::make_unique<testca::TestCA>()),
        ctl_(std::make_unique<fakectl::FakeController>(*ca_)) {}
  ~EnrollTest() override {
    ctl_.reset();
    ca_.reset();
    SetClock(old_ == &base::SystemClock() ? nullptr : old_);
  }

  base::Result<std::shared_ptr<Identity>> Run(const base::SecretBytes& key, std::string_view token,
                                              std::string_view role = "node") {
    return Enroll({}, ctl_->URL(), ca_->AnchorPEM(), role, key, token);
  }
  // The tokens of the enrolment requests the fake received, in order.
  std::vector<std::string> TokensSent() {
    std::vector<std::string> out;
    for (const auto& s : ctl_->Requests("/v1/enroll")) {
      auto r = base::json::Decode<EnrollRequest>(s.body);
      out.push_back(r ? r->token : "<bad request>");
    }
    return out;
  }

  base::FakeClock clock_{base::Time::FromUnix(base::Time::Now().Unix())};
  base::Clock* old_;
  std::unique_ptr<testca::TestCA> ca_;
  std::unique_ptr<fakectl::FakeController> ctl_;
};

TEST_F(EnrollTest, OneTimeTokenGivesAnIdentityInContactWithTheController) {
  auto key = NewKey();
  ctl_->AddToken("node", "tok-1");
  auto id = Run(key, "tok-1");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ((*id)->Self(), (Peer{"node", ID(PublicHalf(key))}));
  EXPECT_TRUE((*id)->Key().Equals(key.span()));
  EXPECT_THAT(TokensSent(), ElementsAre("tok-1"));
  // The contact was recorded: ten minutes and a second later the controller counts as lost.
  EXPECT_FALSE((*id)->ControllerLost());
  clock_.Advance(10min + 1s);
  EXPECT_TRUE((*id)->ControllerLost());
}

TEST_F(EnrollTest, RefusedTokenIsRetriedWithoutItAndTheFirstErrorWins) {
  auto known = NewKey();
  ctl_->AddToken("node", "tok-1");
  ASSERT_TRUE(Run(known, "tok-1"));
  // The token is spent; the key is known, so the second attempt without it succeeds.
  auto again = Run(known, "tok-1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_THAT(TokensSent(), ElementsAre("tok-1", "tok-1", ""));

  // An unknown key: both attempts refused; the token's refusal is the one returned.
  auto stranger = NewKey();
  auto both = Run(stranger, "tok-1");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "enroll: 401 Unauthorized: join token already used");
  EXPECT_THAT(TokensSent(), ElementsAre("tok-1", "tok-1", "", "tok-1", ""));

  // Without a token there is nothing to retry.
  auto bare = Run(NewKey(), "");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "enroll: 401 Unauthorized: a join token is required");
  EXPECT_EQ(TokensSent().size(), 6u);
}

TEST_F(EnrollTest, RevokedIdentityIsRefused403) {
  auto key = NewKey();
  ctl_->StaticToken("gateway", "static-1");
  ctl_->Revoke(ID(PublicHalf(key)));
  auto id = Run(key, "static-1", "gateway");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "enroll: 403 Forbidden: identity revoked");
}

TEST_F(EnrollTest, RefusalQuotesAtMost512BytesOfTheBodyTrimmed) {
  ctl_->Then("/v1/enroll", {.status = 403, .body = "\n  " + std::string(600, 'x')});
  auto id = Run(NewKey(), "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "enroll: 403 Forbidden: " + std::string(509, 'x'));
}

TEST_F(EnrollTest, AnswerForAnotherKeyIsRefused) {
  auto other = ca_->Issue("node");
  EnrollResponse resp{base::ToBytes(other.cert_pem), base::ToBytes(ca_->AnchorPEM())};
  ctl_->Then("/v1/enroll", {.status = 200, .body = *base::json::Encode(resp),
                            .content_type = "application/json"});
  auto id = Run(NewKey(), "");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "certificate is for a different key");
}

TEST_F(EnrollTest, ServerThatIsNotAControllerFailsTheHandshake) {
  fakectl::FakeController relay(*ca_, {.role = "relay"});
  relay.AddToken("node", "tok-1");
  auto id = Enroll({}, relay.URL(), ca_->AnchorPEM(), "node", NewKey(), "tok-1");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "server is a relay, want controller");
  // A transport failure is not retried without the token.
  EXPECT_TRUE(relay.Requests("/v1/enroll").empty());

  // A server from a foreign CA fails the chain check.
  testca::TestCA foreign;
  fakectl::FakeController stranger(foreign);
  auto id2 = Enroll({}, stranger.URL(), ca_->AnchorPEM(), "node", NewKey(), "");
  ASSERT_FALSE(id2);
  EXPECT_TRUE(stranger.Requests("/v1/enroll").empty());
}

TEST_F(EnrollTest, LocalRefusals) {
  auto bad_ca = Enroll({}, ctl_->URL(), "not a pem", "node", NewKey(), "");
  ASSERT_FALSE(bad_ca);
  EXPECT_EQ(bad_ca.error().message(), "bad CA PEM");

  // A join token never travels in the clear to another host.
  auto plain = Enroll({}, "http://192.0.2.1:18000/", ca_->AnchorPEM(), "node", NewKey(), "tok");
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().message(), HasSubstr("refusing to send a join token over plain http"));
  EXPECT_TRUE(ctl_->Requests("/v1/enroll").empty());
}

}  // namespace
}  // namespace pki
