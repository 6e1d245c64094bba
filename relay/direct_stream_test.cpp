// What gtlsclient cannot script, with the test HTTP/3 client of testing/h3client: streamed
// answers with trailers, many requests at once, the client-went-away stop, a drain on stop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "pki/identity.h"
#include "relay/direct.h"
#include "relay/direct_udp.h"
#include "relay/h3_server.h"
#include "testing/ca/testca.h"
#include "testing/h3client/h3client.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

// A one-shot signal with a generous safety limit on waits.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = ca_.NewIdentity("node");
    gateway_ = ca_.NewIdentity("gateway");
    auto d = NewDirect(node_, 0);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    direct_ = *d;
  }
  void TearDown() override {
    if (server_.joinable()) {
      server_.request_stop();
      server_.join();
    }
    if (direct_) (void)direct_->Close();
  }
  void Serve(net::Handler h) {
    server_ = std::jthread([this, h = std::move(h)](std::stop_token st) {
      auto r = direct_->ServeHTTP3(st, h);
      served_.set_value(r);
    });
  }
  std::unique_ptr<h3client::Client> Connect() {
    auto c = h3client::Client::Connect(base::StrCat("127.0.0.1:", direct_->LocalPort()),
                                       {.identity = gateway_});
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  testca::TestCA ca_;
  std::shared_ptr<pki::Identity> node_, gateway_;
  std::shared_ptr<Direct> direct_;
  std::jthread server_;
  std::promise<base::Status> served_;
};

TEST_F(StreamTest, StreamedAnswerWithTrailer) {
  Latch first_seen;
  std::atomic<bool> streamed{false};
  Serve([&](const net::Request&, net::ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("first;");
    ASSERT_TRUE(w.Flush());
    // The client holds the first piece while the handler is still running.
    streamed = first_seen.Wait();
    // Large enough to be sent on its way while the trailer is being set.
    w.Write(std::string(64 * 1024, 's'));
    w.trailers().Set("X-Usage", "42");
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ServerPeer(), (pki::Peer{"node", node_->Self().ID}));
  auto rs = c->Do({{.path = "/v1/stream", .on_data = [&](std::string_view piece) {
                      if (piece.find("first;") != std::string_view::npos) first_seen.Set();
                    }}});
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  const auto& r = (*rs)[0];
  EXPECT_TRUE(streamed.load());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/event-stream");
  EXPECT_EQ(r.body, "first;" + std::string(64 * 1024, 's'));
  EXPECT_EQ(r.Trailer("x-usage"), "42");
  EXPECT_TRUE(r.complete);
}

TEST_F(StreamTest, ManyConcurrentStreams) {
  constexpr int kStreams = 60;
  constexpr int kTogether = 20;  // handlers that must be running at the same moment
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  Serve([&](const net::Request& req, net::ResponseWriter& w) {
    {
      std::unique_lock<std::mutex> l(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(l, 10s, [&] { return most >= kTogether; });
    }
    w.header().Set("X-Path", req.path);
    net::WriteText(w, 201, base::StrCat(req.method, " ", req.QueryValue("i"), " ",
                                        req.headers.Get("X-Test"), " ", req.body));
    std::lock_guard<std::mutex> l(mu);
    running--;
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  std::vector<h3client::Request> reqs;
  for (int i = 0; i < kStreams; i++)
    reqs.push_back({.method = "POST",
                    .path = base::StrCat("/echo/", i, "?i=", i),
                    .headers = {{"X-Test", "t"}},
                    .body = std::string(1000 + i * 100, 'a' + i % 26)});
  auto rs = c->Do(reqs, 30s);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  ASSERT_EQ(rs->size(), static_cast<size_t>(kStreams));
  for (int i = 0; i < kStreams; i++) {
    const auto& r = (*rs)[i];
    EXPECT_EQ(r.status, 201) << i;
    EXPECT_EQ(r.Header("x-path"), base::StrCat("/echo/", i)) << i;
    EXPECT_EQ(r.body, base::StrCat("POST ", i, " t ", reqs[i].body)) << i;
  }
  std::lock_guard<std::mutex> l(mu);
  EXPECT_GE(most, kTogether);
}

TEST_F(StreamTest, ClientGoingAwayStopsTheHandler) {
  Latch entered, stopped;
  Serve([&](const net::Request& req, net::ResponseWriter& w) {
    entered.Set();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> l(m);
    if (cv.wait_for(l, req.stop, 10s, [] { return false; }), req.stop.stop_requested())
      stopped.Set();
    w.Write("late");
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  auto fut = std::async(std::launch::async, [&] { return c->Do({{.path = "/slow"}}); });
  ASSERT_TRUE(entered.Wait());
  // The client goes away while the handler runs.
  c->Close();
  auto rs = fut.get();
  EXPECT_FALSE(rs.has_value());
  EXPECT_TRUE(stopped.Wait());
}

TEST_F(StreamTest, StopDrainsRequestsInFlightThenReturnsSuccess) {
  Latch entered, release;
  Serve([&](const net::Request&, net::ResponseWriter& w) {
    entered.Set();
    release.Wait();
    net::WriteText(w, 200, "done");
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  auto fut = std::async(std::launch::async, [&] { return c->Do({{.path = "/work"}}); });
  ASSERT_TRUE(entered.Wait());
  server_.request_stop();  // the serving context ends while the request runs
  release.Set();
  auto rs = fut.get();
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ((*rs)[0].body, "done");
  server_.join();
  auto st = served_.get_future().get();
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST_F(StreamTest, ParkedResponseIsFinishedFromAnotherThread) {
  std::mutex mu;
  std::shared_ptr<net::Deferred> parked;
  Latch have;
  Serve([&](const net::Request&, net::ResponseWriter& w) {
    w.header().Set("X-Parked", "yes");
    std::lock_guard<std::mutex> l(mu);
    parked = w.Park();
    have.Set();
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  auto fut = std::async(std::launch::async, [&] { return c->Do({{.path = "/poll"}}); });
  ASSERT_TRUE(have.Wait());
  std::thread([&] {
    std::shared_ptr<net::Deferred> d;
    {
      std::lock_guard<std::mutex> l(mu);
      d.swap(parked);
    }
    d->WriteHeader(202);
    d->Write("later");
    d->trailers().Set("X-End", "1");
    d->Finish();
  }).join();
  auto rs = fut.get();
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ((*rs)[0].status, 202);
  EXPECT_EQ((*rs)[0].Header("x-parked"), "yes");
  EXPECT_EQ((*rs)[0].body, "later");
  EXPECT_EQ((*rs)[0].Trailer("x-end"), "1");
}

TEST_F(StreamTest, OversizedRequestIsRefused) {
  std::atomic<int> calls{0};
  Serve([&](const net::Request&, net::ResponseWriter& w) {
    calls++;
    net::WriteNoContent(w);
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    h3client::Request req;
    int want;
  };
  const std::vector<Case> cases = {
      {"body over 1 MiB", {.method = "POST", .path = "/big", .body = std::string((1 << 20) + 1, 'x')}, 413},
      {"body of 1 MiB", {.method = "POST", .path = "/ok", .body = std::string(1 << 20, 'x')}, 204},
      {"header section over 64 KiB", {.path = "/h", .headers = {{"X-Big", std::string(65 * 1024, 'h')}}}, 431},
      {"header section under 64 KiB", {.path = "/h", .headers = {{"X-Big", std::string(60 * 1024, 'h')}}}, 204},
  };
  std::vector<h3client::Request> reqs;
  for (const auto& tc : cases) reqs.push_back(tc.req);
  auto rs = c->Do(reqs, 30s);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  int served = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ((*rs)[i].status, cases[i].want) << cases[i].name;
    if (cases[i].want == 204) served++;
  }
  EXPECT_EQ(calls.load(), served);
}

TEST_F(StreamTest, RenewedCertificateServesTheNextHandshake) {
  Serve([](const net::Request&, net::ResponseWriter& w) { net::WriteNoContent(w); });
  // A fresh leaf for the same key, as a renewal would bring.
  auto first = Connect();
  ASSERT_TRUE(first);
  const auto old_leaf = node_->Cert()->Chain()[0];
  ASSERT_FALSE(first->ServerChain().empty());
  EXPECT_EQ(first->ServerChain()[0], old_leaf);
  auto renewed = ca_.CA().Issue(node_->Key().span().subspan(32), "node", std::chrono::hours(48));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  auto set = node_->SetCert(*renewed);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  const auto new_leaf = node_->Cert()->Chain()[0];
  ASSERT_NE(new_leaf, old_leaf);
  auto second = Connect();
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->ServerChain().empty());
  EXPECT_EQ(second->ServerChain()[0], new_leaf);
  auto rs = second->Do({{.path = "/x"}});
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ((*rs)[0].status, 204);
}

// More requests at once than workers and waiting room: the extra ones are answered 503 at
// once, the rest are served by no more handler threads than allowed.
TEST(H3ServerTest, RequestsBeyondTheWorkersAndTheWaitingRoomAre503) {
  testca::TestCA ca;
  auto node = ca.NewIdentity("node");
  auto gateway = ca.NewIdentity("gateway");
  auto tr = UDPTransport::Open(0);
  ASSERT_TRUE(tr.has_value()) << tr.error().message();
  constexpr int kWorkers = 2, kWaiting = 2, kRequests = 8;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, refused = 0;
  net::Service svc;
  svc.handler = [&](const net::Request&, net::ResponseWriter& w) {
    std::unique_lock<std::mutex> l(mu);
    most = std::max(most, ++running);
    // Hold the workers until the client has seen every refusal.
    cv.wait_for(l, 10s, [&] { return refused == kRequests - kWorkers - kWaiting; });
    running--;
    l.unlock();
    net::WriteText(w, 200, "served");
  };
  H3Settings settings;
  settings.max_workers = kWorkers;
  settings.max_waiting = kWaiting;
  H3Server server(node, **tr, svc, settings);
  std::jthread serving([&](std::stop_token st) { (void)server.Serve(st); });
  auto c = h3client::Client::Connect(base::StrCat("127.0.0.1:", (*tr)->LocalPort()), {.identity = gateway});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::vector<h3client::Request> reqs;
  for (int i = 0; i < kRequests; i++) {
    reqs.push_back({.path = base::StrCat("/r/", i), .on_data = [&](std::string_view d) {
                      if (d.find("server busy") == std::string_view::npos) return;
                      std::lock_guard<std::mutex> l(mu);
                      refused++;
                      cv.notify_all();
                    }});
  }
  auto rs = (*c)->Do(reqs, 20s);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  int ok = 0, busy = 0;
  for (const auto& r : *rs) {
    if (r.status == 200 && r.body == "served") ok++;
    if (r.status == 503) busy++;
  }
  EXPECT_EQ(ok, kWorkers + kWaiting);
  EXPECT_EQ(busy, kRequests - kWorkers - kWaiting);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_LE(most, kWorkers);
  (*c)->Close();
}

}  // namespace
}  // namespace relay
