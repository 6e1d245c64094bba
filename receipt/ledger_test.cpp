// Delivery to the fake ledger over real loopback connections: mutual TLS with a
// "ledger" certificate, and plain HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "net/client.h"
#include "pki/cert.h"
#include "pki/http.h"
#include "receipt/receipt.h"
#include "receipt/submitter.h"
#include "testing/ca/testca.h"
#include "testing/ledger/fakeledger.h"

namespace receipt {
namespace {

using std::chrono::seconds;

// Makes a signed attestation for one request. The response's usage part supplies the token counts,
// 3 for the prompt and 4 for the completion, which the ledger's record later shows as input and
// output tokens. Tests vary id to get receipts the ledger treats as different.
Attestation Signed(const base::SecretBytes& key, std::string id, std::string node_id) {
  Receipt r = Observe(id, base::Time::FromUnix(1700000000), "llama", "llama.cpp", "public", node_id, "gw",
                      "{}", R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})");
  r.tenant = "acme";
  auto a = Attest(key.span(), r);
  // ASSERT macros return without a value and cannot be used here, so a failure is recorded and an
  // empty attestation is returned.
  EXPECT_TRUE(a.has_value());
  return a.value_or(Attestation{});
}

// Runs one submitter at a time on a fake clock and collects the log lines. Retry delays pass only
// when a test advances the clock, while the network traffic takes real time; that is why the tests
// wait for posts and for sleepers separately.
class LedgerDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::SetSink(base::log::Format::kText, [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Ended before the sink is removed and before mu_ and logs_ are destroyed, since the submitter
    // can log for as long as it exists.
    sub_.reset();
    base::log::SetSink(base::log::Format::kText, nullptr);
  }
  Submitter& Start(PostFunc post, std::string url) {
    sub_ = std::make_unique<Submitter>();
    // The post function, the address and the clock are all in place before init is called.
    sub_->Client = std::move(post);
    sub_->URL = std::move(url);
    sub_->clock = &clock_;
    sub_->init();
    // Waits until the submitter sleeps on the fake clock, so that a later Advance finds a sleeper
    // to wake.
    clock_.WaitForSleepers(1);
    return *sub_;
  }
  bool Logged(std::string_view needle) {
    // Log lines can arrive from another thread while a test is searching them.
    std::lock_guard<std::mutex> l(mu_);
    return std::any_of(logs_.begin(), logs_.end(), [&](const std::string& s) { return s.find(needle) != s.npos; });
  }

  // Declared before sub_, which keeps its address, and so destroyed after it.
  base::FakeClock clock_;
  std::unique_ptr<Submitter> sub_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(LedgerDeliveryTest, MutualTLS) {
  testca::TestCA ca;
  fakeledger::FakeLedger ledger(ca);
  auto node = ca.NewIdentity("node");
  // The client shows the node's certificate and expects the other side to have the "ledger" role.
  auto client = std::make_shared<pki::HTTPClient>(node->ClientConfig(pki::ExpectRole("ledger")));
  // Scripts the answer to the first post only; later posts are judged by the ledger's own rules.
  ledger.Script({503});
  Start(HTTPPoster(client), ledger.URL() + "/");

  Attestation a = Signed(node->Key(), "req-1", node->Self().ID);
  sub_->Submit(a);
  // The post count shows that the request arrived, not that its answer was handled. The wait for a
  // sleeper after it lets the submitter finish before the queue is read.
  ledger.WaitPosts(1);
  clock_.WaitForSleepers(1);
  EXPECT_EQ(sub_->Queued(), 1u);
  // Two seconds of fake time cover the first retry delay, so the second post follows without a
  // real pause.
  clock_.Advance(seconds(2));
  ledger.WaitPosts(2);
  clock_.WaitForSleepers(1);
  EXPECT_EQ(sub_->Queued(), 0u);

  auto posts = ledger.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].status, 503);
  EXPECT_EQ(posts[1].status, 200);
  EXPECT_EQ(posts[1].content_type, "application/json");
  EXPECT_EQ(posts[1].peer_role, "node");
  EXPECT_EQ(posts[1].peer_id, node->Self().ID);
  EXPECT_EQ(posts[1].body, *base::json::Encode(a));
  auto alpn = ledger.OfferedALPN();
  EXPECT_EQ(alpn, (std::vector<std::string>{"vm-ledger/1", "http/1.1"}));
  auto records = ledger.Records();
  // Two posts but one record: the attempt answered with 503 stored nothing.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].node_id, node->Self().ID);
  EXPECT_EQ(records[0].input_tokens, 3);
  EXPECT_EQ(records[0].output_tokens, 4);

  // The same receipt again: the ledger has it already (409), which finishes it.
  sub_->Submit(a);
  ledger.WaitPosts(3);
  clock_.WaitForSleepers(1);
  EXPECT_EQ(ledger.Posts()[2].status, 409);
  EXPECT_EQ(sub_->Queued(), 0u);
  EXPECT_TRUE(Logged("receipt dispute or duplicate"));
}

// One delivery after another goes over the same kept-alive connection, with mutual TLS
// (no handshake per receipt) and plain, whatever the ledger answers.
TEST_F(LedgerDeliveryTest, DeliveriesKeepTheirConnection) {
  testca::TestCA ca;
  auto node = ca.NewIdentity("node");
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "mutual TLS" : "plain");
    auto ledger = tls ? std::make_unique<fakeledger::FakeLedger>(ca) : std::make_unique<fakeledger::FakeLedger>();
    ledger->Script({500, 400});  // a refusal, then a final one with a text body
    PostFunc post = tls ? HTTPPoster(std::make_shared<pki::HTTPClient>(node->ClientConfig(pki::ExpectRole("ledger"))))
                        : HTTPPoster(std::make_shared<net::Client>());
    Start(post, ledger->URL());
    // The clock is not advanced in this loop, so the receipt refused with 500 stays waiting while
    // the following ones are delivered. Each round waits for its own post, which keeps the
    // deliveries one after another.
    for (int i = 0; i < 12; ++i) {
      sub_->Submit(Signed(node->Key(), "keep-" + std::to_string(i), node->Self().ID));
      ledger->WaitPosts(static_cast<size_t>(i + 1));
      clock_.WaitForSleepers(1);
    }
    std::set<std::string> connections;
    // A new connection would normally come from another local port, so a single remote address
    // means that the connection was reused.
    for (const auto& p : ledger->Posts()) connections.insert(p.remote);
    EXPECT_EQ(connections.size(), 1u);
    // Ends the submitter while this round's ledger is still running.
    sub_.reset();
  }
}

TEST_F(LedgerDeliveryTest, LedgerOfAnotherCAIsUnreachable) {
  testca::TestCA ca, other;
  // Its certificate comes from a CA the node does not know, so the handshake fails and no request
  // is ever received.
  fakeledger::FakeLedger ledger(other);
  auto node = ca.NewIdentity("node");
  auto client = std::make_shared<pki::HTTPClient>(node->ClientConfig(pki::ExpectRole("ledger")));
  Start(HTTPPoster(client), ledger.URL());
  sub_->Submit(Signed(node->Key(), "req-1", node->Self().ID));
  // No post will arrive to wait for, so the log is polled instead, for up to 1000 times 10 ms, or
  // 10 seconds.
  for (int i = 0; i < 1000 && !Logged("ledger unreachable; will retry"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  clock_.WaitForSleepers(1);
  EXPECT_TRUE(Logged("ledger unreachable; will retry"));
  // An unreachable ledger is a reason to retry, so the receipt must stay queued.
  EXPECT_EQ(sub_->Queued(), 1u);
  EXPECT_TRUE(ledger.Posts().empty());
}

TEST_F(LedgerDeliveryTest, PlainHTTPAndLedgerRules) {
  fakeledger::FakeLedger ledger;
  auto client = std::make_shared<net::Client>();
  Start(HTTPPoster(client), ledger.URL());
  testca::TestCA ca;
  auto node = ca.NewIdentity("node");
  Attestation good = Signed(node->Key(), "req-1", node->Self().ID);
  // The copy keeps the signature made for the original, which no longer fits once the fields
  // change. The new request ID also keeps the ledger from answering 409 for a duplicate before the
  // forgery shows.
  Attestation forged = good;
  forged.receipt.request_id = "req-2";
  forged.receipt.output_tokens = 4000;
  sub_->Submit(good);
  // Waiting for the first post before submitting the second fixes their order, which the indexes
  // below rely on.
  ledger.WaitPosts(1);
  sub_->Submit(forged);
  ledger.WaitPosts(2);
  clock_.WaitForSleepers(1);
  auto posts = ledger.Posts();
  EXPECT_EQ(posts[0].status, 200);
  EXPECT_EQ(posts[1].status, 400);
  // A 400 is final: the refused receipt leaves the queue as the accepted one does.
  EXPECT_EQ(sub_->Queued(), 0u);
  EXPECT_TRUE(Logged("ledger refused attestation"));
  EXPECT_TRUE(Logged("status=\"400 Bad Request\""));

  // The reconciliation side: records page and the node's key.
  auto page = client->Do({.method = "GET", .url = ledger.URL() + "/v1/records?from=0&dfrom=0&limit=2000"});
  ASSERT_TRUE(page.has_value());
  auto p = base::json::Decode<fakeledger::Page>(page->body);
  ASSERT_TRUE(p.has_value());
  // Only the accepted receipt is listed; the forged one left no record.
  ASSERT_EQ(p->records.size(), 1u);
  EXPECT_EQ(p->records[0].request_id, "req-1");
  EXPECT_EQ(p->next, 1u);
  EXPECT_EQ(p->size, 1u);
  auto key = client->Do({.method = "GET", .url = ledger.URL() + "/v1/nodes/" + node->Self().ID + "/key"});
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->status, 200);
  // The key in the answer is compared in its Base64 form with the one the attestation carries.
  EXPECT_NE(key->body.find(base::Base64Encode(good.public_key)), std::string::npos);
}

// Through a plain client to a loopback ledger, deliveries go out several at once on up
// to eight connections, kept from one batch to the next; each answer is judged by itself.
TEST_F(LedgerDeliveryTest, PlainDeliveriesInBatchesAreJudgedOneByOne) {
  fakeledger::FakeLedger ledger;
  // Twelve answers, of which 503, 500, 429 and 503 ask for a retry. The other eight finish their
  // receipts, including the refusals 404 and 400 and the duplicate 409.
  const std::vector<int> script = {200, 409, 503, 404, 500, 201, 429, 200, 503, 200, 400, 200};
  ledger.Script(script);
  // As the node's ledger client: as many kept connections as deliveries in flight.
  Start(HTTPPoster(std::make_shared<net::Client>(net::ClientOptions{.max_idle_per_host = Submitter::kSlots})),
        ledger.URL());
  testca::TestCA ca;
  auto node = ca.NewIdentity("node");
  for (size_t i = 0; i < script.size(); ++i)
    sub_->Submit(Signed(node->Key(), "batch-" + std::to_string(i), node->Self().ID));
  ledger.WaitPosts(script.size());
  clock_.WaitForSleepers(1);
  auto posts = ledger.Posts();
  ASSERT_EQ(posts.size(), script.size());
  std::set<std::string> remotes;
  size_t retried = 0;
  for (const auto& p : posts) {
    remotes.insert(p.remote);
    // 429 is the one 4xx answer in the script that leads to a retry.
    if (p.status >= 500 || p.status == 429) ++retried;
  }
  EXPECT_EQ(retried, 4u);
  EXPECT_EQ(sub_->Queued(), retried);
  // An upper bound only: how many connections are really opened depends on timing.
  EXPECT_LE(remotes.size(), 8u);
  // The retried ones go again after their delay, and are delivered: exactly those whose
  // own answer asked for a retry.
  std::multiset<std::string> refused_for_now, again;
  // Answers are given in order of arrival, and parallel deliveries can overtake each other, so
  // receipt i need not have met script[i]. The IDs are therefore read from the posted bodies.
  for (const auto& p : posts)
    if (p.status >= 500 || p.status == 429)
      refused_for_now.insert(base::json::Decode<Attestation>(p.body).value().receipt.request_id);
  clock_.Advance(seconds(2));
  // Twelve first deliveries and four retries make sixteen posts.
  ledger.WaitPosts(script.size() + retried);
  clock_.WaitForSleepers(1);
  posts = ledger.Posts();
  // Posts 0 to 11 are the first round, so the retries start at index 12. They can arrive in any
  // order, which the comparison of multisets ignores, while an ID sent twice would still show.
  for (size_t i = script.size(); i < posts.size(); ++i)
    again.insert(base::json::Decode<Attestation>(posts[i].body).value().receipt.request_id);
  EXPECT_EQ(again, refused_for_now);
  EXPECT_EQ(sub_->Queued(), 0u);
}

}  // namespace
}  // namespace receipt
