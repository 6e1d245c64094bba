/*
 * Runs the reverse proxy between real loopback servers: the test's client calls a front server,
 * whose handler is the proxy, which calls an upstream server. Latches tie the two ends together:
 * an upstream handler waits until the client has seen the earlier part of the reply, which shows
 * that the proxy passed it on without waiting for the rest. Other tests cover header filtering,
 * error answers, the rewrite hook and cancellation. SetUp must start the upstream before the
 * proxy, because its port is known only then.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net/server.h"
#include "testing/kit/loopback.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::Latch;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_router_.Handle("GET", "/v1/events", [this](const Request& req, ResponseWriter& w) {
      w.header().Set("Content-Type", "text/event-stream");
      // Names one extra field to drop, with an empty item between the commas that the proxy has to
      // skip.
      w.header().Set("Connection", "X-Private, ,keep-alive");
      w.header().Set("X-Private", "upstream only");
      w.header().Set("Keep-Alive", "timeout=5");
      w.header().Set("X-Engine", "llama");
      // Echoes what arrived, so the client can check the request's headers as the upstream saw
      // them.
      w.header().Set("X-Seen-Secret", req.headers.Get("X-Secret"));
      w.header().Set("X-Seen-Query", req.raw_query);
      w.Write("data: one\n\n");
      w.Flush();
      // Holds the second event back until the client has the first; released_ keeps the wait's
      // result for the test to check.
      released_ = first_seen_.Wait();
      w.Write("data: two\n\n");
      w.trailers().Set("X-Tokens", "7");
    });
    upstream_router_.Handle("POST", "/v1/chat/completions", [](const Request& req, ResponseWriter& w) {
      w.WriteHeader(500);
      w.Write("engine says " + req.body);
    });
    upstream_router_.Handle("GET", "/v1/slow", [this](const Request& req, ResponseWriter& w) {
      w.Write("working");
      w.Flush();
      slow_started_.Set();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock l(mu);
      // The predicate is never true, so the wait ends by the stop token or after 10 seconds, and
      // the check below tells the two apart.
      cv.wait_for(l, req.stop, 10s, [] { return false; });
      if (req.stop.stop_requested()) upstream_stopped_.Set();
    });
    upstream_router_.Handle("GET", "/v1/late", [this](const Request&, ResponseWriter& w) {
      w.WriteHeader(202);
      // Sends the head with no body bytes behind it, then waits for the client to report it.
      w.Flush();
      late_released_ = head_seen_.Wait();
      w.Write("late");
    });
    upstream_ = std::make_unique<Server>(ServerOptions{}, upstream_router_.AsService());
    // Port 0 lets the system pick a free port; the address returned holds the real one.
    auto up = upstream_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(up);
    // The trailing slash makes these tests depend on the constructor trimming it; otherwise the
    // upstream would be asked for "//v1/events".
    proxy_ = std::make_unique<ReverseProxy>(ReverseProxyOptions{.upstream = "http://" + *up + "/"});
    front_ = std::make_unique<Server>(ServerOptions{}, Service{proxy_->AsHandler(), {}});
    auto addr = front_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(addr);
    front_port_ = testing::PortOf(*addr);
    front_url_ = "http://" + *addr;
  }
  // The front stops first, so no new calls reach an upstream that is going away.
  void TearDown() override {
    front_->Shutdown(1s);
    upstream_->Shutdown(1s);
  }

  Router upstream_router_;
  std::unique_ptr<Server> upstream_, front_;
  std::unique_ptr<ReverseProxy> proxy_;
  int front_port_ = 0;
  std::string front_url_;
  // Members are destroyed in reverse order, so the latches and proxy_ go before the servers whose
  // handlers use them. That is why TearDown has to stop both servers first.
  Latch first_seen_, slow_started_, upstream_stopped_, head_seen_;
  // Written on server threads and read by the test, hence atomic.
  std::atomic<bool> released_{false}, late_released_{false};
  Client client_;
};

TEST_F(ProxyTest, StreamsPiecesAndDropsHopByHop) {
  ClientRequest req{.url = front_url_ + "/v1/events?stream=1"};
  // Listing X-Secret in Connection makes it hop-by-hop, so the proxy must not forward it although
  // the client sends it.
  req.headers.Set("Connection", "X-Secret");
  req.headers.Set("X-Secret", "for the proxy only");
  std::string body;
  ClientResponse head;
  auto r = client_.Stream(
      req,
      [&](const ClientResponse& h) {
        head = h;
        return true;
      },
      [&](std::string_view piece) {
        body.append(piece);
        // Matches only while the first event is all that has arrived. Had the proxy merged both
        // events into one piece, the latch would never be set.
        if (body == "data: one\n\n") first_seen_.Set();
        return true;
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(released_);  // the first event arrived while the upstream was still writing
  EXPECT_EQ(body, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(head.headers.Get("X-Engine"), "llama");
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(head.headers.Has("X-Private"));
  EXPECT_FALSE(head.headers.Has("Keep-Alive"));
  // X-Seen-Secret is empty because the upstream found no X-Secret in its request.
  EXPECT_EQ(head.headers.Get("X-Seen-Secret"), "");
  EXPECT_EQ(head.headers.Get("X-Seen-Query"), "stream=1");
  EXPECT_EQ(r->trailers.Get("X-Tokens"), "7");
}

TEST_F(ProxyTest, PassesErrorsAndAnswersWhenUpstreamIsDown) {
  auto r = client_.Do({.method = "POST", .url = front_url_ + "/v1/chat/completions", .body = "{}"});
  ASSERT_TRUE(r);
  // An upstream's 500 is an answer like any other: status and body pass through, and on_error
  // stays out of it.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "engine says {}");

  // With the upstream gone no head can arrive, so the default on_error answers. The body expected
  // below ends in the newline that WriteError adds.
  upstream_->Shutdown(1s);
  auto down = client_.Do({.url = front_url_ + "/v1/events"});
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 502);
  EXPECT_EQ(down->body, "bad gateway\n");

  // Nothing is expected to listen on port 1, so the call fails before a reply begins and the
  // custom on_error is used.
  ReverseProxy custom({.upstream = "http://127.0.0.1:1",
                       .on_error = [](const Request&, ResponseWriter& w, const base::Error&) {
                         WriteError(w, 503, "engine unavailable");
                       }});
  Server front(ServerOptions{}, Service{custom.AsHandler(), {}});
  auto addr = front.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr);
  auto c = client_.Do({.url = "http://" + *addr + "/v1/models"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 503);
  EXPECT_EQ(c->body, "engine unavailable\n");
  front.Shutdown(1s);
}

// The configured upstream is a dead address, so a 200 can only come from the URL the hook set.
TEST_F(ProxyTest, RewriteHookPicksTargetAndHeadersThroughAnyTransport) {
  Router echo;
  echo.Handle("GET", "/base/v1/echo", [](const Request& req, ResponseWriter& w) {
    WriteText(w, 200, req.target + " host=" + req.headers.Get("Host") + " auth=" + req.headers.Get("Authorization") +
                          " cookie=" + req.headers.Get("Cookie"));
  });
  // The upstream is chosen per request by the hook; the fixture's upstream is only a default.
  Server up(ServerOptions{}, echo.AsService());
  auto up_addr = up.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(up_addr);
  // Counts the calls and hands them to a real client, which proves that the proxy uses the
  // transport it was given and shows when it was not called.
  struct Counting : Transport {
    std::shared_ptr<Client> inner = std::make_shared<Client>();
    std::atomic<int> calls{0};
    base::Result<ClientResponse> Stream(const ClientRequest& r, const HeadCallback& h, const BodyCallback& b) override {
      ++calls;
      return inner->Stream(r, h, b);
    }
  };
  auto transport = std::make_shared<Counting>();
  ReverseProxy rewriting({.upstream = "http://127.0.0.1:1",
                          .transport = transport,
                          .rewrite = [&](const Request& req, ClientRequest& out) -> base::Status {
                            // An error here ends Serve before the transport is called, so the
                            // count stays at 1 after the second request.
                            if (req.path == "/refuse") return base::Err("no target");
                            // req.target includes the query, so "/v1/echo?q=1" arrives as
                            // "/base/v1/echo?q=1".
                            out.url = "http://" + *up_addr + "/base" + req.target;
                            // The proxy has already dropped the client's own Host, and what the
                            // hook sets is not filtered again.
                            out.headers.Set("Host", "gateway.test");
                            out.headers.Del("Cookie");
                            out.headers.Set("Authorization", "Bearer k");
                            return base::Ok();
                          },
                          .on_error = [](const Request&, ResponseWriter& w, const base::Error& e) {
                            WriteError(w, 502, "cannot reach the platform: " + e.message());
                          }});
  Server front(ServerOptions{}, Service{rewriting.AsHandler(), {}});
  auto addr = front.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr);
  ClientRequest req{.url = "http://" + *addr + "/v1/echo?q=1"};
  req.headers.Set("Cookie", "ondrel_session=s");
  req.headers.Set("Authorization", "Bearer local-token");
  auto r = client_.Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // One line shows each change: the new path with its query, the replaced Host and Authorization,
  // and the cookie removed.
  EXPECT_EQ(r->body, "/base/v1/echo?q=1 host=gateway.test auth=Bearer k cookie=");
  EXPECT_EQ(transport->calls, 1);

  auto refused = client_.Do({.url = "http://" + *addr + "/refuse"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(refused->body, "cannot reach the platform: no target\n");
  EXPECT_EQ(transport->calls, 1);  // nothing was sent
  front.Shutdown(1s);
  up.Shutdown(1s);
}

// A head the upstream sends alone reaches the caller before any of the body exists;
// the body that follows arrives whole.
TEST_F(ProxyTest, HeadSentAloneIsPassedOnAtOnce) {
  std::string body;
  auto r = client_.Stream(
      {.url = front_url_ + "/v1/late"},
      [&](const ClientResponse& head) {
        EXPECT_EQ(head.status, 202);
        // Lets the upstream write its body. If the proxy kept the head until body bytes came, both
        // ends would be waiting for each other.
        head_seen_.Set();
        return true;
      },
      [&](std::string_view p) {
        body.append(p);
        return true;
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(body, "late");
  EXPECT_TRUE(late_released_) << "the head was held back until the body came";
}

TEST_F(ProxyTest, ClientLeavingCancelsUpstream) {
  // A raw connection lets the test drop the line in the middle of a reply.
  testing::RawConn c(front_port_);
  c.Send("GET /v1/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(slow_started_.Wait());
  // Reading the first bytes makes sure the reply has come through the proxy before the client
  // leaves.
  c.ReadUntil("working");
  c.Close();
  // The front's stop token is handed to the upstream call, so closing here ends that exchange and
  // stops the upstream's request too. The latch is not set when the handler merely runs out its 10
  // seconds.
  EXPECT_TRUE(upstream_stopped_.Wait());
}

}  // namespace
}  // namespace net
