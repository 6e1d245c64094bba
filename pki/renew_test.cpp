/*
 * Runs renewal and the revocation watch against a fake controller and a test CA, with time moved
 * by hand. Controller has to be called before Enrolled, which uses the fake's URL and tokens. The
 * loop tests run Maintain or WatchRevocations on a thread and use WaitHeld and WaitForSleepers to
 * learn that it is idle before they advance the clock or read results. Leaving the inner block
 * stops and joins that thread, so checks after it see a finished run.
 */
#include "pki/renew.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "pki/enroll.h"
#include "pki/x509gen.h"
#include "testing/ca/testca.h"
#include "testing/controller/fakecontroller.h"

namespace pki {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink keeps this pointer, so the capture has to stay where it is until its destructor
    // removes the sink.
    base::log::SetSink(base::log::Format::kText, [this](std::string_view line) {
      // Lines can arrive from the loops' threads while the test is reading.
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::log::SetSink(base::log::Format::kText, nullptr); }
  // The lines holding text.
  std::vector<std::string> With(std::string_view text) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& s : lines_)
      if (s.find(text) != std::string::npos) out.push_back(s);
    return out;
  }
  // The values of key in the lines holding text, in order.
  std::vector<std::string> Values(std::string_view text, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& s : With(text)) {
      // Takes the first "key=" in the line and reads up to a blank or newline, or to the end if
      // neither follows: "retry_in=2s" gives "2s". A matching line without the key is skipped, so
      // the result can be shorter than With's.
      size_t at = s.find(std::string(key) + "=");
      if (at == std::string::npos) continue;
      at += key.size() + 1;
      out.push_back(s.substr(at, s.find_first_of(" \n", at) - at));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Everything runs on one fake clock (pki's and the loops'), starting on a whole second.
class RenewTest : public testing::Test {
 protected:
  RenewTest()
      : old_(SetClock(&clock_)),
        ca_(std::make_unique<testca::TestCA>()) {}
  ~RenewTest() override {
    // The fake was built on *ca_ and goes first; the clock is put back once both are gone.
    ctl_.reset();
    ca_.reset();
    SetClock(old_ == &base::SystemClock() ? nullptr : old_);
  }

  // A second call replaces the fake together with its recorded requests and queued answers.
  // revocation_wait is set here whatever opts says.
  fakectl::FakeController& Controller(fakectl::Options opts = {}) {
    // Polls stay held until a revocation; the tests never wait for the hold to end.
    opts.revocation_wait = 10min;
    ctl_ = std::make_unique<fakectl::FakeController>(*ca_, opts);
    return *ctl_;
  }
  // An identity enrolled at the fake with a one-time token.
  std::shared_ptr<Identity> Enrolled(std::string_view role = "node") {
    auto key = GenerateKey();
    EXPECT_TRUE(key);
    ctl_->AddToken(std::string(role), "first");
    auto id = Enroll({}, ctl_->URL(), ca_->AnchorPEM(), role, *key, "first");
    EXPECT_TRUE(id) << id.error().message();
    return *id;
  }
  std::vector<std::string> Targets(std::string_view path) {
    std::vector<std::string> out;
    // The target keeps its query string although the requests are looked up by bare path; the
    // "?after=" checks need that.
    for (const auto& s : ctl_->Requests(path)) out.push_back(s.target);
    return out;
  }
  std::vector<std::string> EnrollTokens() {
    std::vector<std::string> out;
    for (const auto& s : ctl_->Requests("/v1/enroll")) {
      auto r = base::json::Decode<EnrollRequest>(s.body);
      // A body that can't be decoded still gets an entry, so the list has one per request. An
      // empty entry is an attempt without a token.
      out.push_back(r ? r->token : "<bad request>");
    }
    return out;
  }

  // The order of these members matters: clock_ must exist before old_'s initializer installs it,
  // and both come before ca_, so that the CA is created on fake time. Certificate times have no
  // fractions, so starting on a whole second lets expiry times be compared exactly.
  base::FakeClock clock_{base::Time::FromUnix(base::Time::Now().Unix())};
  base::Clock* old_;
  std::unique_ptr<testca::TestCA> ca_;
  std::unique_ptr<fakectl::FakeController> ctl_;
};

TEST(CheckIntervalTest, IsATwentiethOfTheLifetimeWithin5To60Seconds) {
  // A twentieth of 24 h is 72 min, cut to 60 s; 10 min gives 30 s as it is; 1 min gives 3 s,
  // raised to 5 s.
  EXPECT_EQ(CheckInterval(24h), 60s);
  EXPECT_EQ(CheckInterval(10min), 30s);
  EXPECT_EQ(CheckInterval(1min), 5s);
}

TEST_F(RenewTest, RenewalIsDueOnceLessThanAThirdOfTheLifetimeRemains) {
  auto id = ca_->NewIdentity("node", 24h);
  const base::Time not_after = id->Cert()->Leaf().NotAfter();
  EXPECT_EQ(CertLifetime(*id), 24h);
  EXPECT_FALSE(NeedsRenewal(*id, clock_.Now()));
  // 8 h is a third of 24 h: with exactly that left renewal is not due, and one nanosecond later it
  // is.
  EXPECT_FALSE(NeedsRenewal(*id, not_after - 8h));
  EXPECT_TRUE(NeedsRenewal(*id, not_after - 8h + 1ns));
  EXPECT_TRUE(NeedsRenewal(*id, not_after + 1h));
}

TEST_F(RenewTest, RenewInstallsAFreshCertificateAndRecordsContact) {
  Controller();
  auto id = Enrolled();
  const base::Time old_expiry = id->Cert()->Leaf().NotAfter();
  // By now 7 of 24 hours remain and the controller counts as lost, so the ControllerLost check
  // further down shows that Renew recorded contact.
  clock_.Advance(17h);
  EXPECT_TRUE(id->ControllerLost());
  // The trailing slash must not lead to a double one in the request's target.
  auto st = Renew(*id, {}, ctl_->URL() + "/");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(id->Cert()->Leaf().NotAfter(), old_expiry + 17h);
  EXPECT_FALSE(id->ControllerLost());
  EXPECT_THAT(Targets("/v1/renew"), ElementsAre("/v1/renew"));
  // Renew sends no body, so the certificate shown in the TLS handshake is what tells the
  // controller who is asking.
  ASSERT_TRUE(ctl_->Requests("/v1/renew")[0].peer);
  EXPECT_EQ(*ctl_->Requests("/v1/renew")[0].peer, id->Self());
}

TEST_F(RenewTest, RefusedOrUnusableRenewalKeepsTheCertificate) {
  Controller();
  auto id = Enrolled();
  auto before = id->Cert();
  // This certificate comes from the same CA, so it is the key that makes it unusable for this
  // identity.
  auto other = ca_->Issue("node");
  EnrollResponse foreign{base::ToBytes(other.cert_pem), base::ToBytes(ca_->AnchorPEM())};
  struct Case {
    const char* name;
    fakectl::Answer answer;
    std::string error;
  };
  // The first two bodies show how a refusal is quoted: surrounding blanks are trimmed, and 600
  // bytes are cut to 512.
  const Case cases[] = {
      {"refused", {.status = 500, .body = "  boom\n"}, "renew: 500 Internal Server Error: boom"},
      {"long refusal", {.status = 403, .body = std::string(600, 'y')},
       "renew: 403 Forbidden: " + std::string(512, 'y')},
      {"another key",
       {.status = 200, .body = *base::json::Encode(foreign), .content_type = "application/json"},
       "certificate is for a different key"},
  };
  for (const auto& c : cases) {
    ctl_->Then("/v1/renew", c.answer);
    auto st = Renew(*id, {}, ctl_->URL());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    // Compares pointers: the very same certificate object must still be installed.
    EXPECT_EQ(id->Cert(), before) << c.name;
  }
}

TEST_F(RenewTest, MaintainRenewsAtTwoThirdsOfTheLifetime) {
  Controller();
  auto id = Enrolled();
  const base::Time first_expiry = id->Cert()->Leaf().NotAfter();
  LogCapture logs;
  {
    std::jthread keeper([&](std::stop_token st) {
      Maintain(*id, st, ctl_->URL(), ca_->AnchorPEM(), 0s, "", &clock_);
    });
    // The watch waits in a held request and not on the clock, so the one sleeper awaited next is
    // the certificate loop. If time moved before that loop slept, its 60 s would count from the
    // later time.
    ASSERT_TRUE(ctl_->WaitHeld(1));  // the revocation watch is long-polling
    clock_.WaitForSleepers(1);       // the first check ran and found nothing to do
    // Exactly a third remains after 16 hours: not yet.
    clock_.Advance(16h);
    clock_.WaitForSleepers(1);
    EXPECT_THAT(ctl_->Requests("/v1/renew"), IsEmpty());
    // One 60 s tick later it is due.
    clock_.Advance(60s);
    clock_.WaitForSleepers(1);
    EXPECT_EQ(ctl_->Requests("/v1/renew").size(), 1u);
    // The clock stands still during the request, so the expiry moves by exactly the time advanced.
    EXPECT_EQ(id->Cert()->Leaf().NotAfter(), first_expiry + 16h + 60s);
  }
  EXPECT_THAT(logs.Values("certificate renewed", "id"), ElementsAre(id->Self().ID));
  EXPECT_THAT(logs.Values("certificate renewed", "expires"),
              ElementsAre(base::FormatRFC3339(first_expiry + 16h + 60s)));
  EXPECT_THAT(logs.With("renewal failed"), IsEmpty());
}

TEST_F(RenewTest, MaintainReenrolsOnceTheCertificateHasExpired) {
  struct Case {
    const char* name;
    bool known;  // the fake still knows the identity
    std::vector<std::string> tokens_after_first;
  };
  const Case cases[] = {
      {"known identity, no token needed", true, {""}},
      {"unknown identity, token after the bare attempt", false, {"", "again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 10 min certificates one jump of 11 min goes past the not-after, and the first check
    // after it finds the certificate expired rather than merely due.
    Controller({.cert_ttl = 10min});
    std::shared_ptr<Identity> id;
    if (c.known) {
      id = Enrolled();
    } else {
      // Enrolled elsewhere (an earlier controller state): the fake does not know it.
      id = ca_->NewIdentity("node", 10min);
      ctl_->AddToken("node", "again");
    }
    // In the known case Enrolled has already made one enrolment request, which is left out of the
    // comparison below.
    const size_t enrolled_before = ctl_->Requests("/v1/enroll").size();
    LogCapture logs;
    {
      std::jthread keeper([&](std::stop_token st) {
        Maintain(*id, st, ctl_->URL(), ca_->AnchorPEM(), 0s, "again", &clock_);
      });
      ASSERT_TRUE(ctl_->WaitHeld(1));
      clock_.WaitForSleepers(1);
      // Past the not-after: mutual TLS fails, so the key enrols again.
      clock_.Advance(11min);
      clock_.WaitForSleepers(1);
      EXPECT_GT(id->Cert()->Leaf().NotAfter(), clock_.Now());
    }
    auto tokens = EnrollTokens();
    // Keeps the iterator arithmetic below within the vector.
    ASSERT_GE(tokens.size(), enrolled_before);
    EXPECT_THAT(std::vector<std::string>(tokens.begin() + enrolled_before, tokens.end()),
                ElementsAreArray(c.tokens_after_first));
    // Re-enrolment ends in the same log line as a plain renewal.
    EXPECT_EQ(logs.With("certificate renewed").size(), 1u);
  }
}

TEST_F(RenewTest, MaintainLogsAFailedRenewalAndRetries) {
  Controller();
  auto id = Enrolled();
  // Queues a single 503; the request after it gets the fake's normal answer.
  ctl_->Then("/v1/renew", {.status = 503, .body = "busy"});
  LogCapture logs;
  {
    std::jthread keeper([&](std::stop_token st) {
      Maintain(*id, st, ctl_->URL(), ca_->AnchorPEM(), 0s, "", &clock_);
    });
    ASSERT_TRUE(ctl_->WaitHeld(1));
    clock_.WaitForSleepers(1);
    // 7 of 24 hours are left: renewal is due, but the certificate is still valid, so the failure
    // does not lead to re-enrolment.
    clock_.Advance(17h);
    clock_.WaitForSleepers(1);
    EXPECT_THAT(logs.With("certificate renewal failed; will retry"),
                ElementsAre(HasSubstr("renew: 503 Service Unavailable: busy")));
    // The retry comes with the next regular check, 60 s for a 24 h lifetime; this loop has no
    // back-off.
    clock_.Advance(60s);
    clock_.WaitForSleepers(1);
    EXPECT_EQ(ctl_->Requests("/v1/renew").size(), 2u);
    EXPECT_EQ(logs.With("certificate renewed").size(), 1u);
  }
}

TEST_F(RenewTest, WatchPollsWithAfterFromTheSecondPollAndLogsGrowth) {
  Controller();
  auto id = Enrolled("gateway");
  const std::string a(32, 'a'), b(32, 'b');
  ctl_->Revoke(a);
  // The second answer repeats the first (as a poll whose hold ran out does).
  const fakectl::Answer same{.status = 200, .body = *base::json::Encode(RevocationList{{a}, 1}),
                             .content_type = "application/json"};
  // Queued answers are used first: polls 1 and 2 both get count 1, poll 3 asks for more than 1 and
  // is held until b is revoked, and poll 4 is held with "?after=2".
  ctl_->Then("/v1/revoked", same);
  ctl_->Then("/v1/revoked", same);
  LogCapture logs;
  {
    std::jthread watcher([&](std::stop_token st) { WatchRevocations(*id, st, ctl_->URL(), &clock_); });
    ASSERT_TRUE(ctl_->WaitHeld(1));
    EXPECT_TRUE(id->Revoked(a));
    EXPECT_THAT(logs.With("revocation list updated"), IsEmpty());
    ctl_->Revoke(b);  // answers the held poll at once
    // Waiting for the fourth request first matters: WaitHeld alone could still be seeing the third
    // poll.
    ASSERT_TRUE(ctl_->WaitRequests("/v1/revoked", 4));
    ASSERT_TRUE(ctl_->WaitHeld(1));
    EXPECT_TRUE(id->Revoked(b));
  }
  EXPECT_THAT(Targets("/v1/revoked"),
              ElementsAre("/v1/revoked", "/v1/revoked?after=1", "/v1/revoked?after=1",
                          "/v1/revoked?after=2"));
  // The first count of 1 is the baseline and the second is no growth, so only 2 is logged.
  EXPECT_THAT(logs.Values("revocation list updated", "revoked"), ElementsAre("2"));
}

TEST_F(RenewTest, WatchBacksOffFrom1To30SecondsAndResets) {
  Controller();
  auto id = Enrolled();
  for (int i = 0; i < 7; i++) ctl_->Then("/v1/revoked", {.status = 500, .body = "down"});
  LogCapture logs;
  {
    std::jthread watcher([&](std::stop_token st) { WatchRevocations(*id, st, ctl_->URL(), &clock_); });
    for (int i = 0; i < 7; i++) {
      clock_.WaitForSleepers(1);
      // 30 s is the longest back-off, so one step ends the current wait whatever its length.
      clock_.Advance(30s);
    }
    ASSERT_TRUE(ctl_->WaitHeld(1));
    // A success resets the back-off: the next failure waits 1 s again.
    ctl_->Then("/v1/revoked", {.status = 502});
    ctl_->Revoke(std::string(32, 'c'));
    // The warning is logged before the wait, so once the loop sleeps the eighth entry is there.
    clock_.WaitForSleepers(1);
  }
  EXPECT_THAT(logs.Values("revocation list not refreshed", "retry_in"),
              ElementsAre("1s", "2s", "4s", "8s", "16s", "30s", "30s", "1s"));
  EXPECT_THAT(logs.With("revocation list not refreshed"),
              Contains(HasSubstr("revocation list: 500 Internal Server Error")));
  // Failed polls keep the previous count: every one of them was a first poll.
  auto targets = Targets("/v1/revoked");
  ASSERT_GE(targets.size(), 9u);
  // Seven polls failed and the eighth brought the first list, with count 0; the ninth is the first
  // that can send a count.
  for (int i = 0; i < 8; i++) EXPECT_EQ(targets[i], "/v1/revoked") << i;
  EXPECT_EQ(targets[8], "/v1/revoked?after=0");
}

TEST_F(RenewTest, WatchRefusesAListAbove4MiBAndKeepsTheLastOne) {
  Controller();
  auto id = Enrolled();
  auto list = [](std::string id, int64_t count, size_t size) {
    RevocationList l{{std::move(id)}, count};
    std::string text = *base::json::Encode(l);
    // Pads with blanks after the JSON, which leave it valid, to reach an exact size; max keeps a
    // size of 0 from cutting the text.
    text.resize(std::max(size, text.size()), ' ');
    return fakectl::Answer{.status = 200, .body = text, .content_type = "application/json"};
  };
  const std::string small(32, '1'), big(32, '2');
  ctl_->Then("/v1/revoked", list(small, 1, 0));
  // The same list is sent twice, at 4194305 and at 4194304 bytes, so a single byte decides between
  // refusal and acceptance.
  ctl_->Then("/v1/revoked", list(big, 5, 4194304 + 1));
  ctl_->Then("/v1/revoked", list(big, 5, 4194304));
  LogCapture logs;
  {
    std::jthread watcher([&](std::stop_token st) { WatchRevocations(*id, st, ctl_->URL(), &clock_); });
    clock_.WaitForSleepers(1);  // the oversized answer failed
    EXPECT_TRUE(id->Revoked(small));
    EXPECT_FALSE(id->Revoked(big));
    // 1 s is enough, as this was the first failure since a success.
    clock_.Advance(1s);
    ASSERT_TRUE(ctl_->WaitHeld(1));
    // An answer replaces the set and does not add to it, so small is gone once big arrives.
    EXPECT_FALSE(id->Revoked(small));
    EXPECT_TRUE(id->Revoked(big));
  }
  EXPECT_THAT(Targets("/v1/revoked"),
              ElementsAre("/v1/revoked", "/v1/revoked?after=1", "/v1/revoked?after=1",
                          "/v1/revoked?after=5"));
  EXPECT_THAT(logs.Values("revocation list updated", "revoked"), ElementsAre("5"));
  EXPECT_EQ(logs.With("revocation list not refreshed").size(), 1u);
}

}  // namespace
}  // namespace pki
