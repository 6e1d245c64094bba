// What gtlsclient cannot script, with the test HTTP/3 client of testing/h3client: streamed
// answers with trailers, many requests at once, the client-went-away stop, a drain on stop.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  settings.max_busy_per_connection = kRequests;  // one connection may take every worker here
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
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_LE(most, kWorkers);
  }
  (*c)->Close();  // never under the test's lock: the client's callbacks take it
}

// Long streams on one connection take no more than its share of the workers, and a
// request the service runs inline (a health check) is answered even with every worker busy.
TEST(H3ServerTest, ConnectionShareAndInlineHealthCheck) {
  testca::TestCA ca;
  auto node = ca.NewIdentity("node");
  auto gateway = ca.NewIdentity("gateway");
  auto tr = UDPTransport::Open(0);
  ASSERT_TRUE(tr.has_value()) << tr.error().message();
  constexpr int kWorkers = 4;  // a connection's share: one
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  net::Service svc;
  svc.handler = [&](const net::Request& req, net::ResponseWriter& w) {
    if (req.path == "/ping") {
      net::WriteNoContent(w);
      return;
    }
    std::unique_lock<std::mutex> l(mu);
    ++running;
    cv.notify_all();
    cv.wait_for(l, 10s, [&] { return release; });
    l.unlock();
    net::WriteText(w, 200, "served");
  };
  svc.run_inline = [](const net::Request& req) { return req.path == "/ping"; };
  H3Settings settings;
  settings.max_workers = kWorkers;
  settings.max_waiting = 0;
  H3Server server(node, **tr, svc, settings);
  std::jthread serving([&](std::stop_token st) { (void)server.Serve(st); });
  const std::string addr = base::StrCat("127.0.0.1:", (*tr)->LocalPort());

  // Connection 0 opens three long streams, the others one each.
  std::vector<std::unique_ptr<h3client::Client>> clients;
  for (int i = 0; i < kWorkers + 1; i++) {
    auto c = h3client::Client::Connect(addr, {.identity = gateway});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    clients.push_back(std::move(*c));
  }
  std::vector<std::vector<int>> statuses(kWorkers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kWorkers; i++) {
    callers.emplace_back([&, i] {
      std::vector<h3client::Request> reqs(i == 0 ? 3 : 1);
      for (size_t k = 0; k < reqs.size(); k++) reqs[k].path = base::StrCat("/hold/", i, "/", k);
      auto rs = clients[i]->Do(reqs, 20s);
      if (!rs) return;
      for (const auto& r : *rs) statuses[i].push_back(r.status);
    });
  }
  bool all_busy;
  {
    std::unique_lock<std::mutex> l(mu);
    all_busy = cv.wait_for(l, 10s, [&] { return running == kWorkers; });
  }
  // Every worker is held: a pooled request is refused, the health check is not.
  auto rs = clients[kWorkers]->Do({{.path = "/ping"}, {.path = "/hold/late"}}, 10s);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(all_busy);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  EXPECT_EQ((*rs)[0].status, 204);
  EXPECT_EQ((*rs)[1].status, 503);
  EXPECT_THAT(statuses[0], ::testing::UnorderedElementsAre(200, 503, 503));
  for (int i = 1; i < kWorkers; i++) EXPECT_THAT(statuses[i], ::testing::ElementsAre(200)) << i;
  for (auto& c : clients) c->Close();
}

// What a socket of a flood has been sent back, waiting up to 10 s when told.
enum class Reply { kNone, kRetry, kOther };
Reply ReplyOn(int fd, bool wait) {
  pollfd p{fd, POLLIN, 0};
  if (wait && ::poll(&p, 1, 10000) <= 0) return Reply::kNone;
  uint8_t buf[2048];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return Reply::kNone;
  // A long header whose type bits say Retry (QUIC version 1).
  if ((buf[0] & 0x80) && ((buf[0] >> 4) & 0x03) == 3) return Reply::kRetry;
  return Reply::kOther;
}

// A flood of Initials, each from a socket (source port) of its own: the handshakes the
// server takes on are capped per source address, and past the Retry threshold each gets a
// Retry instead of state. A real client gets through the Retry and is served throughout.
TEST(H3ServerTest, InitialFloodFromManySourcePorts) {
  testca::TestCA ca;
  auto node = ca.NewIdentity("node");
  auto gateway = ca.NewIdentity("gateway");
  constexpr int kFlood = 20;
  struct Case {
    std::string name;
    size_t per_source, retry_after;
    int accepted, retried;
  } cases[] = {
      {"per-source cap", 4, 1000, 4, 0},
      {"retry past the threshold", 100, 4, 4, kFlood - 4},
      {"retry for every tokenless Initial", 100, 0, 0, kFlood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tr = UDPTransport::Open(0);
    ASSERT_TRUE(tr.has_value()) << tr.error().message();
    H3Settings settings;
    settings.max_handshakes_per_source = c.per_source;
    settings.retry_after = c.retry_after;
    net::Service svc{[](const net::Request&, net::ResponseWriter& w) { net::WriteText(w, 200, "served"); }, nullptr};
    H3Server server(node, **tr, svc, settings);
    std::jthread serving([&](std::stop_token st) { (void)server.Serve(st); });
    const std::string addr = base::StrCat("127.0.0.1:", (*tr)->LocalPort());
    // A real client, through a Retry where one is asked for; its handshake done, it holds
    // no handshake state, and the server is known to be serving.
    auto client = h3client::Client::Connect(addr, {.identity = gateway});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    // Answered only after the server has finished its side of the handshake.
    auto first = (*client)->Do({{.path = "/before-flood"}});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    std::vector<int> fds;
    for (int i = 0; i < kFlood; i++) {
      auto fd = h3client::SendInitial(addr);
      ASSERT_TRUE(fd.has_value()) << fd.error().message();
      fds.push_back(*fd);
    }
    // An Initial from another address is answered after every earlier packet was handled.
    auto marker = h3client::SendInitial(addr, "127.0.0.2");
    ASSERT_TRUE(marker.has_value()) << marker.error().message();
    EXPECT_NE(ReplyOn(*marker, true), Reply::kNone);
    ::close(*marker);
    // Where every Initial is answered each socket may wait for its reply (a Retry goes out
    // at once, a handshake's reply with the loop's next round); otherwise the marker's
    // reply, sent after theirs, shows that no more are coming.
    const bool all_answered = c.accepted + c.retried == kFlood;
    int accepted = 0, retried = 0;
    for (int fd : fds) {
      Reply r = ReplyOn(fd, all_answered);
      if (r == Reply::kOther) accepted++;
      if (r == Reply::kRetry) retried++;
      ::close(fd);
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(retried, c.retried);
    // The real client is served throughout.
    auto rs = (*client)->Do({{.path = "/during-flood"}});
    ASSERT_TRUE(rs.has_value()) << rs.error().message();
    EXPECT_EQ((*rs)[0].body, "served");
    (*client)->Close();
  }
}

}  // namespace
}  // namespace relay
