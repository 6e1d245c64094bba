#include "receipt/submitter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace receipt {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

Attestation Att(std::string id) {
  Attestation a;
  a.receipt.request_id = std::move(id);
  a.receipt.model = "m";
  a.receipt.time = base::Time::FromUnix(1700000000);
  a.public_key = base::Bytes(32, 1);
  a.signature = base::Bytes(64, 2);
  return a;
}

// A scripted ledger: answers each attempt with the next scripted outcome (the last one
// repeats), records the fake time of every attempt and can hold attempts at a gate.
class ScriptedLedger {
 public:
  explicit ScriptedLedger(base::FakeClock& clock) : clock_(clock) {}

  void Script(std::deque<base::Result<int>> outcomes) {
    std::lock_guard<std::mutex> l(mu_);
    script_ = std::move(outcomes);
  }
  void CloseGate() {
    std::lock_guard<std::mutex> l(mu_);
    gate_open_ = false;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> l(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }

  PostFunc Poster() {
    return [this](const std::string& url, const std::string& body, base::Duration timeout,
                  std::stop_token stop) -> base::Result<int> {
      std::unique_lock<std::mutex> l(mu_);
      urls_.push_back(url);
      bodies_.push_back(body);
      EXPECT_EQ(timeout, seconds(5));
      ++inflight_;
      max_inflight_ = std::max(max_inflight_, inflight_);
      cv_.notify_all();
      cv_.wait(l, stop, [&] { return gate_open_; });
      --inflight_;
      times_.push_back(clock_.Now());
      base::Result<int> r = script_.empty() ? base::Result<int>(200) : script_.front();
      if (script_.size() > 1) script_.pop_front();
      cv_.notify_all();
      return r;
    };
  }

  // Blocks until n attempts have completed.
  void WaitAttempts(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return times_.size() >= n; });
  }
  void WaitInflight(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return inflight_ >= n; });
  }
  // WaitInflight that gives up (false) after a while, for deliveries that may never start.
  bool WaitInflightFor(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return inflight_ >= n; });
  }
  int Inflight() {
    std::lock_guard<std::mutex> l(mu_);
    return inflight_;
  }
  size_t Attempts() {
    std::lock_guard<std::mutex> l(mu_);
    return times_.size();
  }
  std::vector<base::Time> Times() {
    std::lock_guard<std::mutex> l(mu_);
    return times_;
  }
  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> l(mu_);
    return urls_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_;
  }
  int MaxInflight() {
    std::lock_guard<std::mutex> l(mu_);
    return max_inflight_;
  }

 private:
  base::FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<base::Result<int>> script_;
  std::vector<base::Time> times_;
  std::vector<std::string> urls_, bodies_;
  bool gate_open_ = true;
  int inflight_ = 0, max_inflight_ = 0;
};

class SubmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / base::StrCat("submitter_test_", ::getpid(), "_",
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    spool_path_ = (dir_ / "node.attestations.spool").string();
    base::log::SetSink(base::log::Format::kText, [this](std::string_view line) {
      std::lock_guard<std::mutex> l(log_mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    sub_.reset();
    base::log::SetSink(base::log::Format::kText, nullptr);
    fs::remove_all(dir_);
  }

  Submitter& Start(std::string url = "https://ledger.test/", int max = 0, base::Duration ttl = {}) {
    sub_ = std::make_unique<Submitter>();
    sub_->Client = ledger_.Poster();
    sub_->URL = std::move(url);
    sub_->SpoolPath = spool_path_;
    sub_->Max = max;
    sub_->TTL = ttl;
    sub_->clock = &clock_;
    sub_->init();
    clock_.WaitForSleepers(1);
    return *sub_;
  }
  // Moves the clock and waits until the delivery task is asleep again, so the pass the
  // tick caused has ended.
  void Step(base::Duration d) {
    clock_.Advance(d);
    clock_.WaitForSleepers(1);
  }
  // Waits for n completed attempts and for the pass that made them to end.
  void Settle(size_t n) {
    ledger_.WaitAttempts(n);
    clock_.WaitForSleepers(1);
  }
  // What the spool file holds, read once the submitter has released it.
  std::vector<std::string> SpooledIDs() {
    sub_.reset();
    auto o = spool::Spool<Attestation>::Open(spool_path_);
    EXPECT_TRUE(o.has_value());
    std::vector<std::string> ids;
    if (o)
      for (const auto& a : o->values) ids.push_back(a.receipt.request_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> LogsWith(std::string_view needle) {
    std::lock_guard<std::mutex> l(log_mu_);
    std::vector<std::string> out;
    for (const auto& line : logs_)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

  base::FakeClock clock_;
  ScriptedLedger ledger_{clock_};
  std::unique_ptr<Submitter> sub_;
  fs::path dir_;
  std::string spool_path_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(SubmitterTest, StatusClasses) {
  struct Case {
    const char* name;
    base::Result<int> outcome;
    bool retried;
    const char* log;  // expected warning, or "" for none
  } cases[] = {
      {"200", 200, false, ""},
      {"202", 202, false, ""},
      {"409", 409, false, "receipt dispute or duplicate: node and gateway disagree, or it is already recorded"},
      {"404", 404, false, "ledger refused attestation"},
      {"400", 400, false, "ledger refused attestation"},
      {"302", 302, false, "ledger refused attestation"},
      {"500", 500, true, "ledger did not accept the attestation; will retry"},
      {"503", 503, true, "ledger did not accept the attestation; will retry"},
      {"429", 429, true, "ledger did not accept the attestation; will retry"},
      {"401", 401, true, "ledger did not accept the attestation; will retry"},
      {"403", 403, true, "ledger did not accept the attestation; will retry"},
      {"unreachable", base::Err("connection refused"), true, "ledger unreachable; will retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    ledger_.Script({c.outcome});
    size_t before = ledger_.Attempts();
    {
      std::lock_guard<std::mutex> l(log_mu_);
      logs_.clear();
    }
    Start();
    sub_->Submit(Att("r1"));
    Settle(before + 1);
    // A few more ticks: a finished attestation is never tried again; a retried one is
    // tried again once its 2 s delay has passed.
    Step(seconds(1));
    Step(seconds(1));
    Step(seconds(1));
    EXPECT_EQ(ledger_.Attempts() - before, c.retried ? 2u : 1u);
    EXPECT_EQ(sub_->Queued(), c.retried ? 1u : 0u);
    if (*c.log) {
      auto lines = LogsWith(c.log);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines[0].find("request=r1"), std::string::npos) << lines[0];
      if (c.outcome && *c.outcome != 409) {
        EXPECT_NE(lines[0].find(base::StrCat("status=\"", *c.outcome, " ")), std::string::npos) << lines[0];
      }
    } else {
      EXPECT_TRUE(LogsWith("WARN").empty());
    }
    EXPECT_EQ(SpooledIDs(), c.retried ? std::vector<std::string>{"r1"} : std::vector<std::string>{});
  }
  auto urls = ledger_.Urls();
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls[0], "https://ledger.test/v1/attestations");
  EXPECT_EQ(ledger_.Bodies()[0], *base::json::Encode(Att("r1")));
}

TEST_F(SubmitterTest, BackOffDelays) {
  ledger_.Script({503, 503, 503, 503, 503, 200});
  Start();
  sub_->Submit(Att("r1"));
  Settle(1);
  for (int i = 0; i < 120 && ledger_.Attempts() < 6; ++i) Step(seconds(1));
  auto t = ledger_.Times();
  ASSERT_EQ(t.size(), 6u);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < t.size(); ++i) gaps.push_back((t[i] - t[i - 1]) / seconds(1));
  EXPECT_EQ(gaps, (std::vector<int64_t>{2, 4, 8, 16, 30}));
  EXPECT_EQ(sub_->Queued(), 0u);
  EXPECT_TRUE(SpooledIDs().empty());
}

TEST_F(SubmitterTest, GivesUpAfterFortyTries) {
  ledger_.Script({503});
  Start("https://ledger.test", 0, std::chrono::hours(10));
  sub_->Submit(Att("r1"));
  Settle(1);
  for (int i = 0; i < 100 && ledger_.Attempts() < 40; ++i) Step(seconds(30));
  EXPECT_EQ(ledger_.Attempts(), 40u);
  Step(seconds(30));
  EXPECT_EQ(ledger_.Attempts(), 40u);
  EXPECT_EQ(sub_->Queued(), 0u);
  auto lines = LogsWith("attestation not delivered; giving up");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tries=40"), std::string::npos) << lines[0];
  EXPECT_TRUE(SpooledIDs().empty());
}

TEST_F(SubmitterTest, GivesUpAfterTTL) {
  ledger_.Script({503});
  Start("https://ledger.test", 0, seconds(10));
  sub_->Submit(Att("r1"));
  Settle(1);
  for (int i = 0; i < 12; ++i) Step(seconds(1));
  // Attempts at 0, 2 and 6 s; at 11 s the attestation is older than 10 s.
  EXPECT_EQ(ledger_.Attempts(), 3u);
  EXPECT_EQ(sub_->Queued(), 0u);
  auto lines = LogsWith("attestation not delivered; giving up");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("tries=3"), std::string::npos) << lines[0];
}

TEST_F(SubmitterTest, FullQueueDropsOldest) {
  ledger_.Script({base::Err("connection refused")});
  Start("https://ledger.test", 2);
  // The first has had its try and waits for its next (an entry in flight is never the one
  // dropped, and "second" may be in flight when "third" comes).
  sub_->Submit(Att("first"));
  Settle(1);
  sub_->Submit(Att("second"));
  sub_->Submit(Att("third"));
  EXPECT_EQ(sub_->Queued(), 2u);
  auto lines = LogsWith("attestation queue full; dropping the oldest");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("request=first"), std::string::npos) << lines[0];
  clock_.WaitForSleepers(1);
  EXPECT_EQ(SpooledIDs(), (std::vector<std::string>{"second", "third"}));
}

// A full queue never drops an entry that is being delivered: one the ledger then takes
// was delivered, not dropped; one it refuses is dropped when its delivery ends. Either
// way every warning names an attestation that is really gone, from the spool too.
TEST_F(SubmitterTest, FullQueueKeepsWhatIsBeingDelivered) {
  for (const int outcome : {200, 503}) {
    SCOPED_TRACE(outcome);
    sub_.reset();
    fs::remove_all(dir_);
    {
      std::lock_guard<std::mutex> l(log_mu_);
      logs_.clear();
    }
    const size_t before = ledger_.Attempts();
    {
      // Both owed from before a start, so the first pass sends them side by side: two
      // submitted one after the other may meet a pass that took only the first.
      fs::create_directories(dir_);
      auto o = spool::Spool<Attestation>::Open(spool_path_);
      ASSERT_TRUE(o.has_value());
      ASSERT_TRUE(o->spool->Set("first", Att("first")));
      ASSERT_TRUE(o->spool->Set("second", Att("second")));
    }
    ledger_.CloseGate();
    Start("https://ledger.test", 2);
    clock_.Advance(seconds(1));
    ledger_.WaitInflight(2);
    sub_->Submit(Att("third"));  // the queue is full of deliveries under way
    ledger_.Script({outcome});
    ledger_.OpenGate();
    Settle(before + 3);
    std::set<std::string> posted;
    const auto bodies = ledger_.Bodies();
    for (size_t i = before; i < bodies.size(); ++i)
      posted.insert(base::json::Decode<Attestation>(bodies[i])->receipt.request_id);
    EXPECT_EQ(posted, (std::set<std::string>{"first", "second", "third"}));
    auto lines = LogsWith("attestation queue full; dropping the oldest");
    if (outcome == 200) {
      EXPECT_TRUE(lines.empty()) << lines[0];
      EXPECT_TRUE(SpooledIDs().empty());
      continue;
    }
    // One of the two refused while over the cap goes; the rest stay owed.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(sub_->Queued(), 2u);
    const std::string dropped = lines[0].find("request=first") != std::string::npos ? "first" : "second";
    EXPECT_NE(lines[0].find("request=" + dropped), std::string::npos) << lines[0];
    std::vector<std::string> owed = {"first", "second", "third"};
    std::erase(owed, dropped);
    EXPECT_EQ(SpooledIDs(), owed);
  }
}

TEST_F(SubmitterTest, AtMostEightInParallelAndNothingLostAcrossRestart) {
  {
    auto o = spool::Spool<Attestation>::Open(spool_path_);
    ASSERT_TRUE(o.has_value());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(o->spool->Set(base::StrCat("r", i), Att(base::StrCat("r", i))));
  }
  ledger_.CloseGate();
  Start();
  EXPECT_EQ(sub_->Queued(), 20u);
  auto info = LogsWith("attestations from before the restart are queued");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("count=20"), std::string::npos) << info[0];

  clock_.Advance(seconds(1));
  ledger_.WaitInflight(8);
  // Give a runaway implementation time to start more deliveries than it may.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ledger_.OpenGate();
  Settle(20);
  EXPECT_EQ(ledger_.MaxInflight(), 8);
  EXPECT_EQ(sub_->Queued(), 0u);
  std::set<std::string> delivered;
  for (const auto& body : ledger_.Bodies()) delivered.insert(base::json::Decode<Attestation>(body)->receipt.request_id);
  EXPECT_EQ(delivered.size(), 20u);
  EXPECT_TRUE(SpooledIDs().empty());
}

// Attestations submitted while a pass is under way join it (no tick, no new pass): a
// backlog beyond what the busy deliveries take next calls more slots, up to eight at a
// time, and each attestation is taken once.
TEST_F(SubmitterTest, SubmittedDuringAPassJoinIt) {
  ledger_.CloseGate();
  Start();
  sub_->Submit(Att("r0"));
  ASSERT_TRUE(ledger_.WaitInflightFor(1));
  for (int i = 1; i < 40; ++i) sub_->Submit(Att(base::StrCat("r", i)));
  ASSERT_TRUE(ledger_.WaitInflightFor(8));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ledger_.MaxInflight(), 8);
  ledger_.OpenGate();
  Settle(40);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ledger_.Attempts(), 40u);
  std::set<std::string> delivered;
  for (const auto& body : ledger_.Bodies()) delivered.insert(base::json::Decode<Attestation>(body)->receipt.request_id);
  EXPECT_EQ(delivered.size(), 40u);
  EXPECT_EQ(sub_->Queued(), 0u);
  EXPECT_TRUE(SpooledIDs().empty());
}

// A pass takes new attestations for one tick after its start at most, so retries and
// expiry, which a new pass looks at, are never held up by a steady stream of receipts.
TEST_F(SubmitterTest, PassTakesNewAttestationsForATickAtMost) {
  ledger_.CloseGate();
  Start();
  sub_->Submit(Att("r0"));
  ASSERT_TRUE(ledger_.WaitInflightFor(1));
  clock_.Advance(seconds(1));
  sub_->Submit(Att("r1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ledger_.Inflight(), 1);
  ledger_.OpenGate();
  Settle(2);
  EXPECT_EQ(ledger_.MaxInflight(), 1);
  EXPECT_EQ(sub_->Queued(), 0u);
}

// An attestation signed with its JSON is spooled and posted as that JSON.
TEST_F(SubmitterTest, SignedAttestationGoesOutAsMade) {
  ledger_.Script({base::Err("connection refused")});
  Start();
  Attestation a = Att("r<1>");
  const std::string json = *base::json::Encode(a);
  sub_->Submit(SignedAttestation{a, json});
  Settle(1);
  EXPECT_EQ(ledger_.Bodies().at(0), json);
  sub_.reset();
  EXPECT_EQ(*base::ReadFile(spool_path_), "{\"op\":\"set\",\"key\":\"r\\u003c1\\u003e\",\"v\":" + json + "}\n");
  EXPECT_EQ(SpooledIDs(), std::vector<std::string>{"r<1>"});
}

// A delivered attestation's "del" line goes out with the next receipt's write, or by the
// next tick when none comes; until then the file still owes it (a crash sends it again,
// which the ledger takes as a duplicate).
TEST_F(SubmitterTest, DeliveredLinesReachTheSpoolWithTheNextWriteOrTick) {
  auto dels = [&] {
    std::string raw = base::ReadFile(spool_path_).value_or("");
    size_t n = 0;
    for (size_t at = 0; (at = raw.find(R"({"op":"del")", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  Start();
  sub_->Submit(Att("first"));
  Settle(1);
  EXPECT_EQ(dels(), 0u);
  sub_->Submit(Att("second"));  // its write takes the first one's line along
  Settle(2);
  EXPECT_EQ(dels(), 1u);
  Step(std::chrono::seconds(1));
  EXPECT_EQ(dels(), 2u);
  EXPECT_TRUE(SpooledIDs().empty());
}

// A held attestation is neither delivered nor owed until confirmed; a discarded one never
// is; one still held when the node stops is dropped by the next start.
TEST_F(SubmitterTest, HeldAttestationsAreOwedOnlyOnceConfirmed) {
  ledger_.Script({base::Err("connection refused")});  // every delivery fails: all stay owed
  Start();
  for (const char* id : {"confirmed", "discarded", "unsettled"}) {
    Attestation a = Att(id);
    sub_->Hold(SignedAttestation{a, *base::json::Encode(a)});
  }
  EXPECT_EQ(sub_->Held(), 3u);
  EXPECT_EQ(sub_->Queued(), 0u);
  sub_->Confirm("confirmed");
  sub_->Discard("discarded");
  sub_->Confirm("discarded");  // too late: forgotten
  EXPECT_EQ(sub_->Held(), 1u);
  EXPECT_EQ(sub_->Queued(), 1u);
  Settle(1);
  EXPECT_EQ(ledger_.Bodies().size(), 1u);
  EXPECT_NE(ledger_.Bodies()[0].find("confirmed"), std::string::npos);
  sub_.reset();
  Start();  // the restart: the confirmed one is owed still, the unsettled one dropped
  EXPECT_EQ(sub_->Queued(), 1u);
  EXPECT_EQ(sub_->Held(), 0u);
  EXPECT_EQ(LogsWith("receipts of replies not known to be delivered are dropped").size(), 1u);
  EXPECT_EQ(SpooledIDs(), std::vector<std::string>{"confirmed"});
}

// Receipts are flushed to disk in groups within kSyncBound, off the callers' path: many
// receipts, few flushes, and none without a change.
TEST_F(SubmitterTest, SpoolIsFlushedToDiskInGroups) {
  std::atomic<int> syncs{0};
  spool::detail::SetFileOps({.datasync = [&](int fd) {
    ++syncs;
    return ::fdatasync(fd);
  }});
  ledger_.Script({base::Err("connection refused")});
  Start();
  for (int i = 0; i < 200; ++i) sub_->Submit(Att("g" + std::to_string(i)));
  std::this_thread::sleep_for(Submitter::kSyncBound * 4);
  const int after = syncs.load();
  EXPECT_GE(after, 1) << "receipts not flushed to disk";
  EXPECT_LT(after, 200) << "one flush per receipt";
  std::this_thread::sleep_for(Submitter::kSyncBound * 3);
  EXPECT_LE(syncs.load(), after + 1) << "flushed again with nothing new";
  sub_.reset();
  spool::detail::SetFileOps({});
}

TEST_F(SubmitterTest, RestartRequeuesWithFreshTries) {
  ledger_.Script({503});
  Start();
  for (const char* id : {"a", "b", "c"}) sub_->Submit(Att(id));
  for (int i = 0; i < 40 && ledger_.Attempts() < 6; ++i) Step(seconds(1));
  sub_.reset();  // the node stops with three attestations owed

  ledger_.Script({200});
  size_t before = ledger_.Attempts();
  {
    std::lock_guard<std::mutex> l(log_mu_);
    logs_.clear();
  }
  Start();
  auto info = LogsWith("attestations from before the restart are queued");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("count=3"), std::string::npos);
  Step(seconds(1));  // due at once: delivered on the first tick
  EXPECT_EQ(ledger_.Attempts() - before, 3u);
  EXPECT_EQ(sub_->Queued(), 0u);
  EXPECT_TRUE(SpooledIDs().empty());
}

// Without a usable address nothing is attempted and no try is counted: receipts wait,
// kept, until their TTL, however many passes that takes.
TEST_F(SubmitterTest, MalformedLedgerAddressIsReportedAndKeepsReceiptsUntilTTL) {
  Start("ht tp://bad address", 0, std::chrono::hours(1));
  auto lines = LogsWith("ledger address malformed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("bad address"), std::string::npos) << lines[0];
  sub_->Submit(Att("r1"));
  // 50 minutes of passes: far more than 40 would-be tries.
  for (int i = 0; i < 100; ++i) Step(seconds(30));
  EXPECT_EQ(ledger_.Attempts(), 0u);
  EXPECT_EQ(sub_->Queued(), 1u);
  EXPECT_TRUE(LogsWith("attestation not delivered; giving up").empty());
  for (int i = 0; i < 21; ++i) Step(seconds(30));
  EXPECT_EQ(sub_->Queued(), 0u);
  auto gave_up = LogsWith("attestation not delivered; giving up");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_NE(gave_up[0].find("tries=0"), std::string::npos) << gave_up[0];
  EXPECT_TRUE(SpooledIDs().empty());
}

TEST_F(SubmitterTest, UnusableSpoolKeepsDelivering) {
  ASSERT_TRUE(base::EnsureDir(dir_).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "blocker", "x").has_value());
  spool_path_ = (dir_ / "blocker" / "x.spool").string();
  Start();
  auto lines = LogsWith("attestation spool unusable; queue kept in memory only");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("path="), std::string::npos);
  sub_->Submit(Att("r1"));
  Settle(1);
  EXPECT_EQ(sub_->Queued(), 0u);
}

TEST(LedgerURLTest, Validity) {
  for (const char* ok : {"https://ledger.example", "http://127.0.0.1:8443/base", "HTTPS://l.example/"})
    EXPECT_TRUE(ValidLedgerURL(ok)) << ok;
  for (const char* bad : {"", "ledger.example", "ftp://x", "https://", "https:///path", "https://a b", "http://:80",
                          "https://x\n"})
    EXPECT_FALSE(ValidLedgerURL(bad)) << bad;
}

}  // namespace
}  // namespace receipt
