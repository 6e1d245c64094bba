#include "net/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "net/server.h"
#include "testing/kit/loopback.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::Latch;

// Waits on the request's stop token for up to 10 s.
void WaitForStop(const Request& req) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  cv.wait_for(l, req.stop, 10s, [] { return false; });
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET", "/bytes/{n}", [](const Request& req, ResponseWriter& w) {
      w.Write(std::string(std::stoul(req.PathValue("n")), 'b'));
    });
    router_.Handle("GET", "/hang", [this](const Request& req, ResponseWriter& w) {
      w.Write("x");
      w.Flush();
      hang_started_.Set();
      WaitForStop(req);
    });
    router_.Handle("GET", "/echo-range", [](const Request& req, ResponseWriter& w) {
      w.WriteHeader(206);
      w.Write(req.headers.Get("Range"));
    });
    router_.Handle("GET", "/peer", [](const Request& req, ResponseWriter& w) { w.Write(req.remote_addr); });
    router_.Handle("POST", "/echo", [](const Request& req, ResponseWriter& w) {
      w.header().Set("X-Got-Type", req.headers.Get("Content-Type"));
      w.header().Set("X-Got-Accept", req.headers.Get("Accept"));
      w.Write(req.method + " " + req.body);
    });
    router_.Handle("POST", "/lost", [this](const Request&, ResponseWriter& w) {
      ++lost_;
      w.Abort();  // acted on, but the reply never leaves
    });
    server_ = std::make_unique<Server>(ServerOptions{}, router_.AsService());
    auto addr = server_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(addr);
    base_ = "http://" + *addr;
  }
  void TearDown() override { server_->Shutdown(1s); }

  Router router_;
  std::unique_ptr<Server> server_;
  std::string base_;
  Latch hang_started_;
  std::atomic<int> lost_{0};
};

TEST_F(ClientTest, BodyCap) {
  Client client(ClientOptions{.max_body = 100});
  auto at_cap = client.Do({.url = base_ + "/bytes/100"});
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_EQ(at_cap->body.size(), 100u);
  auto over = client.Do({.url = base_ + "/bytes/101"});
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("response body too large"), std::string::npos) << over.error().message();
  auto per_request = client.Do({.url = base_ + "/bytes/50", .max_body = 10});
  ASSERT_FALSE(per_request);
  // The client still works after a refused body.
  EXPECT_TRUE(client.Do({.url = base_ + "/bytes/1"}));
}

TEST_F(ClientTest, TimeoutsAndCancellation) {
  {
    Client client(ClientOptions{.timeout = 200ms});
    auto r = client.Do({.url = base_ + "/hang"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error().message();
  }
  {
    Client client(ClientOptions{.low_speed_bytes = 1000, .low_speed_time = 1s});
    auto r = client.Do({.url = base_ + "/hang"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error().message();
  }
  {
    Client client;
    std::stop_source stop;
    hang_started_.Reset();
    std::thread canceller([&] {
      hang_started_.Wait();
      stop.request_stop();
    });
    auto r = client.Do({.url = base_ + "/hang", .stop = stop.get_token()});
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("canceled"), std::string::npos) << r.error().message();
  }
}

TEST_F(ClientTest, RangeMethodsAndHeaders) {
  Client client;
  auto r = client.Do({.url = base_ + "/echo-range", .range = "100-199"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "bytes=100-199");

  ClientRequest post{.method = "POST", .url = base_ + "/echo", .body = "payload"};
  auto p = client.Do(post);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->body, "POST payload");
  // Only what the caller set reaches the server.
  EXPECT_EQ(p->headers.Get("X-Got-Type"), "");
  EXPECT_EQ(p->headers.Get("X-Got-Accept"), "");
  post.headers.Set("Content-Type", "application/json");
  p = client.Do(post);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->headers.Get("X-Got-Type"), "application/json");

  auto missing = client.Do({.url = base_ + "/nothing-here"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(ClientTest, ConnectionReuse) {
  Client reuse(ClientOptions{.max_idle_per_host = 2});
  auto a = reuse.Do({.url = base_ + "/peer"});
  auto b = reuse.Do({.url = base_ + "/peer"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body);  // same source port: the connection was kept

  Client no_idle(ClientOptions{.max_idle_per_host = 0});
  auto c = no_idle.Do({.url = base_ + "/peer"});
  auto d = no_idle.Do({.url = base_ + "/peer"});
  ASSERT_TRUE(c && d);
  EXPECT_NE(c->body, d->body);
}

// What a request set on a pooled handle never carries over to the next request on it:
// each request of a run on one kept connection reaches the server exactly as it does
// from a new client.
TEST_F(ClientTest, NothingOfARequestLeaksIntoTheNextOnTheSameHandle) {
  auto seen = [](const Request& req, ResponseWriter& w) {
    auto field = [&](std::string_view name) { return base::StrCat(" ", name, "=", req.headers.Get(name)); };
    w.header().Set("X-Seen", base::StrCat(req.method, " [", req.body, "]", field("Range"), field("X-A"),
                                          field("Content-Type"), field("Content-Length"),
                                          field("Transfer-Encoding"), field("Accept")));
    w.header().Set("X-Peer", req.remote_addr);
    w.Write("seen");
  };
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) router_.Handle(m, "/seen", seen);
  router_.Handle("GET", "/slow", [](const Request&, ResponseWriter& w) {
    std::this_thread::sleep_for(2500ms);
    w.Write("slow");
  });

  auto with = [](ClientRequest r, std::initializer_list<std::pair<const char*, const char*>> headers) {
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    return r;
  };
  const std::string url = base_ + "/seen";
  struct Step {
    ClientRequest req;
    std::string want;
  };
  // (curl sends a range with GET only.)
  const Step steps[] = {
      {with({.method = "POST", .url = url, .body = "one", .range = "0-3", .timeout = 2s},
            {{"X-A", "1"}, {"Content-Type", "text/plain"}, {"Accept", "text/event-stream"}}),
       "POST [one] Range= X-A=1 Content-Type=text/plain Content-Length=3 Transfer-Encoding= "
       "Accept=text/event-stream"},
      {{.url = url}, "GET [] Range= X-A= Content-Type= Content-Length= Transfer-Encoding= Accept="},
      {{.url = url, .range = "0-3"}, "GET [] Range=bytes=0-3 X-A= Content-Type= Content-Length= Transfer-Encoding= Accept="},
      {{.method = "PUT", .url = url, .body = "two"},
       "PUT [two] Range= X-A= Content-Type= Content-Length=3 Transfer-Encoding= Accept="},
      {{.method = "DELETE", .url = url}, "DELETE [] Range= X-A= Content-Type= Content-Length= Transfer-Encoding= Accept="},
      {{.method = "HEAD", .url = url}, "HEAD [] Range= X-A= Content-Type= Content-Length= Transfer-Encoding= Accept="},
      {{.url = url, .range = "5-"}, "GET [] Range=bytes=5- X-A= Content-Type= Content-Length= Transfer-Encoding= Accept="},
      {with({.method = "PATCH", .url = url, .body = "three"}, {{"X-A", "2"}}),
       "PATCH [three] Range= X-A=2 Content-Type= Content-Length=5 Transfer-Encoding= Accept="},
      {{.method = "POST", .url = url}, "POST [] Range= X-A= Content-Type= Content-Length=0 Transfer-Encoding= Accept="},
      {{.url = url}, "GET [] Range= X-A= Content-Type= Content-Length= Transfer-Encoding= Accept="},
  };

  Client client(ClientOptions{.max_idle_per_host = 1});
  std::string peer;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.want);
    auto r = client.Do(step.req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->headers.Get("X-Seen"), step.want);
    EXPECT_EQ(r->body, step.req.method == "HEAD" ? "" : "seen");
    // One kept connection, so one pooled handle, served every step.
    if (peer.empty()) peer = r->headers.Get("X-Peer");
    EXPECT_EQ(r->headers.Get("X-Peer"), peer);
    // A new client sends the same.
    Client fresh;
    auto f = fresh.Do(step.req);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->headers.Get("X-Seen"), step.want);
  }

  // The first step's 2 s limit is gone: a slower reply now succeeds. (The limit is
  // generous for that first exchange on a loaded machine under a sanitizer.)
  auto slow = client.Do({.url = base_ + "/slow"});
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->body, "slow");

  // A streamed request's callbacks are not called for a later Do, which reads the body.
  int pieces = 0;
  auto streamed = client.Stream({.url = url}, [](const ClientResponse&) { return true; },
                                [&](std::string_view) { return ++pieces > 0; });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(streamed->body, "");
  auto read = client.Do({.url = url});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, "seen");
  EXPECT_EQ(pieces, 1);

  // no_replay opens a new connection for its own request only: the next one reuses it.
  auto once = client.Do({.url = url, .no_replay = true});
  auto after = client.Do({.url = url});
  ASSERT_TRUE(once && after);
  EXPECT_NE(once->headers.Get("X-Peer"), peer);
  EXPECT_EQ(after->headers.Get("X-Peer"), once->headers.Get("X-Peer"));
}

// A request whose reply is lost on a kept connection is not sent again.
TEST_F(ClientTest, NoReplayRequestReachesTheServerOnce) {
  Client client;
  ASSERT_TRUE(client.Do({.url = base_ + "/peer"}));  // leaves a kept connection
  ClientRequest req{.method = "POST", .url = base_ + "/lost", .body = "x"};
  req.no_replay = true;
  auto r = client.Do(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(fail::kSent)) << r.error().message();
  EXPECT_EQ(lost_.load(), 1);
}

// A reply given up half-way, by the callback or the stop token, ends for the server too:
// its writes fail soon although it has far more to send than the connection buffers.
TEST_F(ClientTest, AbandonedStreamEndsTheServersReply) {
  Latch ended;
  router_.Handle("GET", "/endless", [&](const Request&, ResponseWriter& w) {
    const std::string piece(64 * 1024, 'e');
    for (int i = 0; i < 100000 && w.Write(piece) && w.Flush(); ++i) {
    }
    ended.Set();
  });
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop token" : "callback");
    ended.Reset();
    Client client;
    std::stop_source src;
    size_t got = 0;
    auto r = client.Stream({.url = base_ + "/endless", .stop = src.get_token()},
                           [](const ClientResponse&) { return true; },
                           [&](std::string_view piece) {
                             got += piece.size();
                             if (got < (1 << 20)) return true;
                             if (!by_stop) return false;
                             // The stop comes from elsewhere while this piece is still
                             // being handled, and the server fills the window meanwhile.
                             if (got - piece.size() < (1 << 20)) {
                               std::thread([&src] { src.request_stop(); }).detach();
                               std::this_thread::sleep_for(200ms);
                             }
                             return true;
                           });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(fail::kCanceled) == by_stop) << r.error().message();
    EXPECT_TRUE(ended.Wait()) << "the server still writes";
  }
}

// A minimal SOCKS5 proxy for one connection: records the requested host name and relays.
class Socks5Proxy {
 public:
  Socks5Proxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Socks5Proxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string requested_host() {
    std::lock_guard l(mu_);
    return host_;
  }

 private:
  static bool ReadN(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
      ssize_t r = ::recv(fd, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    uint8_t hello[2], methods[255];
    if (!ReadN(c, hello, 2) || !ReadN(c, methods, hello[1])) return (void)::close(c);
    const uint8_t choose[] = {5, 0};
    ::send(c, choose, 2, MSG_NOSIGNAL);
    uint8_t head[4];
    if (!ReadN(c, head, 4) || head[3] != 3) return (void)::close(c);  // domain names only
    uint8_t len;
    ReadN(c, &len, 1);
    std::string host(len, '\0');
    ReadN(c, host.data(), len);
    uint8_t port_bytes[2];
    ReadN(c, port_bytes, 2);
    {
      std::lock_guard l(mu_);
      host_ = host;
    }
    testing::RawConn up((port_bytes[0] << 8) | port_bytes[1]);
    const uint8_t ok[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    ::send(c, ok, sizeof ok, MSG_NOSIGNAL);
    // Relay both ways until either side closes.
    pollfd p[2] = {{c, POLLIN, 0}, {up.fd(), POLLIN, 0}};
    char buf[4096];
    for (;;) {
      if (::poll(p, 2, 10000) <= 0) break;
      int from = (p[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
      ssize_t n = ::recv(p[from].fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      ::send(p[1 - from].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    ::close(c);
  }
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string host_;
};

TEST_F(ClientTest, Socks5hProxyResolvesNames) {
  Socks5Proxy proxy;
  Client client(ClientOptions{.proxy = "socks5h://127.0.0.1:" + std::to_string(proxy.port())});
  std::string port = base_.substr(base_.rfind(':') + 1);
  auto r = client.Do({.url = "http://localhost:" + port + "/bytes/3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "bbb");
  EXPECT_EQ(proxy.requested_host(), "localhost");
}


// A server that answers each request on one connection with a reply given whole, written
// with one send (so its chunks reach the client in one read), then closes.
class OneSendServer {
 public:
  explicit OneSendServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      testing::RawConn conn(c, true);
      conn.ReadUntil("\r\n\r\n");
      conn.Send(reply_);
      conn.WaitClosed();  // the client's end, after it read what it wanted
    });
  }
  ~OneSendServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string reply_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// A chunked reply of `chunks` chunks of `size` bytes each, chunk i filled with 'a' + i % 26.
std::string ChunkedReply(int chunks, size_t size, std::string* body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char hex[20];
  for (int i = 0; i < chunks; ++i) {
    std::string data(size, static_cast<char>('a' + i % 26));
    std::snprintf(hex, sizeof hex, "%zx\r\n", size);
    out.append(hex).append(data).append("\r\n");
    body->append(data);
  }
  return out + "0\r\n\r\n";
}

// Chunks that arrive together reach the body callback together (a proxy passes them on
// with one write), every byte in order, and large replies still come in bounded pieces.
TEST(ClientStream, ChunksReadTogetherArriveAsOnePiece) {
  struct Case {
    int chunks;
    size_t size;
    size_t max_pieces;
  } cases[] = {
      {40, 100, 2},          // SSE-like events sent at once: one piece (two if split in transit)
      {1, 10, 1},
      {64, 4096, 64},        // 256 KiB: pieces stay within 32 KiB, none is lost
  };
  for (const auto& c : cases) {
    std::string want;
    OneSendServer srv(ChunkedReply(c.chunks, c.size, &want));
    Client client;
    std::string got;
    size_t pieces = 0, largest = 0;
    auto r = client.Stream(
        {.url = srv.url()}, [](const ClientResponse&) { return true; },
        [&](std::string_view p) {
          ++pieces;
          largest = std::max(largest, p.size());
          got.append(p);
          return true;
        });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got, want) << c.chunks << " chunks";
    EXPECT_LE(pieces, c.max_pieces) << c.chunks << " chunks";
    EXPECT_LE(largest, std::max<size_t>(32 * 1024, c.size)) << c.chunks << " chunks";
  }
}

// A callback that stops at the first piece ends the exchange even though curl has already
// read the rest; the cut connection is not reused.
TEST(ClientStream, StopInCoalescedPieceEndsExchange) {
  std::string want;
  OneSendServer srv(ChunkedReply(40, 100, &want));
  Client client;
  int calls = 0;
  auto r = client.Stream(
      {.url = srv.url()}, [](const ClientResponse&) { return true; },
      [&](std::string_view) {
        ++calls;
        return false;
      });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("stopped by callback"), std::string::npos) << r.error().message();
  EXPECT_EQ(calls, 1);
}


// DoAll sends every plain request before reading any reply: a server that answers only
// once all of them are in answers each (one after another, the first would wait in vain).
// Results keep the requests' order, whatever path each took and however it failed.
TEST(ClientDoAll, PlainRequestsAreInFlightTogether) {
  constexpr int kGathered = 6;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Router r;
  r.Handle("POST", "/gather", [&](const Request& req, ResponseWriter& w) {
    std::unique_lock l(mu);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(l, 5s, [&] { return arrived >= kGathered; })) {
      w.WriteHeader(504);
      w.Write(std::to_string(arrived) + " arrived");
      return;
    }
    w.Write("got " + req.body);
  });
  r.Handle("POST", "/echo", [](const Request& req, ResponseWriter& w) { w.Write("echo " + req.body); });
  Server srv(ServerOptions{}, r.AsService());
  auto addr = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const std::string port = addr->substr(addr->rfind(':') + 1);

  Client c(ClientOptions{.timeout = 10s, .max_idle_per_host = 8});
  std::vector<ClientRequest> reqs;
  for (int i = 0; i < kGathered; ++i) {
    reqs.push_back({.method = "POST", .url = "http://" + *addr + "/gather", .body = std::to_string(i)});
    if (i == 2) reqs.push_back({.method = "POST", .url = "http://127.0.0.1:1/gather", .body = "refused"});
    if (i == 4) reqs.push_back({.method = "POST", .url = "http://localhost:" + port + "/echo", .body = "by name"});
  }
  EXPECT_TRUE(c.TakesPlainPath(reqs[0]));
  EXPECT_FALSE(c.TakesPlainPath(reqs[6]));  // by name: curl's
  auto results = c.DoAll(reqs);
  ASSERT_EQ(results.size(), reqs.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].url + " " + reqs[i].body);
    if (reqs[i].body == "refused") {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().kind(), fail::kConnect);
      continue;
    }
    ASSERT_TRUE(results[i]) << results[i].error().message();
    EXPECT_EQ(results[i]->status, 200);
    EXPECT_EQ(results[i]->body, (reqs[i].body == "by name" ? "echo " : "got ") + reqs[i].body);
  }

  // The connections were kept; when the server has closed them meanwhile, the next
  // round replaces each without a request failing.
  srv.Shutdown(1s);
  Server again(ServerOptions{}, r.AsService());
  ASSERT_TRUE(again.ListenTCP(*addr));
  std::vector<ClientRequest> second;
  for (int i = 0; i < kGathered; ++i)
    second.push_back({.method = "POST", .url = "http://" + *addr + "/echo", .body = std::to_string(i)});
  auto again_results = c.DoAll(second);
  ASSERT_EQ(again_results.size(), second.size());
  for (size_t i = 0; i < second.size(); ++i) {
    ASSERT_TRUE(again_results[i]) << again_results[i].error().message();
    EXPECT_EQ(again_results[i]->body, "echo " + second[i].body);
  }
  again.Shutdown(1s);
}

// Replies are read one after another: one that takes the whole time limit must not turn
// the replies already in for the later requests into time-outs. The head callback hears
// each status, also of a reply whose body then fails.
TEST(ClientDoAll, ASlowReplyLeavesTheOthersTheirAnswers) {
  Router r;
  r.Handle("POST", "/slow", [](const Request&, ResponseWriter& w) {
    std::this_thread::sleep_for(1500ms);
    w.Write("slow");
  });
  r.Handle("POST", "/fast", [](const Request& req, ResponseWriter& w) { w.Write("fast " + req.body); });
  r.Handle("POST", "/big", [](const Request&, ResponseWriter& w) {
    w.WriteHeader(201);
    w.Write(std::string(4096, 'b'));
  });
  Server srv(ServerOptions{}, r.AsService());
  auto addr = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr);
  Client c(ClientOptions{.timeout = 1s, .max_idle_per_host = 8});
  std::vector<ClientRequest> reqs = {
      {.method = "POST", .url = "http://" + *addr + "/slow", .body = "s"},
      {.method = "POST", .url = "http://" + *addr + "/fast", .body = "1"},
      {.method = "POST", .url = "http://" + *addr + "/big", .body = "b", .max_body = 100},
      {.method = "POST", .url = "http://" + *addr + "/fast", .body = "2"},
  };
  std::vector<int> heads(reqs.size(), 0);
  auto results = c.DoAll(reqs, [&](size_t i, const ClientResponse& h) { heads[i] = h.status; });
  ASSERT_EQ(results.size(), reqs.size());
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().kind(), fail::kTimeout);
  for (size_t i : {1u, 3u}) {
    ASSERT_TRUE(results[i]) << "request " << i << ": " << results[i].error().message();
    EXPECT_EQ(results[i]->body, "fast " + reqs[i].body);
  }
  ASSERT_FALSE(results[2]);
  EXPECT_NE(results[2].error().message().find("response body too large"), std::string::npos);
  EXPECT_EQ(heads, (std::vector<int>{0, 200, 201, 200}));
  srv.Shutdown(3s);
}

}  // namespace
}  // namespace net
