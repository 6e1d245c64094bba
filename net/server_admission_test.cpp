// The admission rule on the real server: one peer's storm of connections, or its
// connections all at work, leave another peer its share of the cap.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/router.h"
#include "net/server.h"
#include "net/test_util.h"
#include "testing/kit/loopback.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::RawConn;

constexpr const char* kStormAddr = "127.0.0.2";

// A blocking socket connected to 127.0.0.1:port from the local address `source`, or -1.
int ConnectFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits (up to 10 s) until pred holds.
template <class F>
bool Until(F pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Counts the connections the server accepts, by who made them.
struct Accepts {
  std::atomic<uint64_t> storm{0}, others{0};
  void Into(Service& svc) {
    svc.accept = [this](const std::string&, const std::string& remote, std::any&) {
      ++(remote.starts_with(std::string(kStormAddr) + ":") ? storm : others);
      return true;
    };
  }
};

// Connections from 127.0.0.2 that send nothing: each one the server closes is made again
// at once, and `hold` are kept open (more than the cap: the rest wait in the backlog).
class Storm {
 public:
  Storm(int port, size_t hold) : thread_([this, port, hold] { Run(port, hold); }) {}
  ~Storm() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run(int port, size_t hold) {
    std::vector<int> fds;
    while (!stop_) {
      while (fds.size() < hold) {
        int fd = ConnectFrom(kStormAddr, port);
        if (fd < 0) break;
        fds.push_back(fd);
      }
      std::vector<pollfd> p;
      for (int fd : fds) p.push_back({fd, POLLIN | POLLRDHUP, 0});
      if (::poll(p.data(), p.size(), 1) <= 0) continue;
      std::vector<int> kept;
      for (auto& e : p) {
        if (e.revents) ::close(e.fd);  // closed by the server (it never sends to these)
        else kept.push_back(e.fd);
      }
      fds.swap(kept);
    }
    for (int fd : fds) ::close(fd);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// At the cap, one address reconnecting as fast as it is closed (bare connects, no TLS)
// must not shut out a client of another address, however many of the storm's connects
// come between its accept and its request: the storm is beyond its share, the client
// within it.
TEST(ServerAdmission, ReconnectStormLeavesAnotherAddressItsShare) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Router r;
    r.Handle("GET", "/ok", [](const Request&, ResponseWriter& w) { w.Write("ok"); });
    Service svc = r.AsService();
    Accepts accepts;
    accepts.Into(svc);
    ServerOptions o;
    o.max_connections = 16;
    Server server(o, svc);
    ossl::SslCtxPtr ctx;
    if (tls) ctx = testing::ServerContext();
    auto addr = tls ? server.ListenTLS("127.0.0.1:0", ctx.get()) : server.ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(addr);
    const int port = testing::PortOf(*addr);
    {
      Storm storm(port, o.max_connections + 8);
      ASSERT_TRUE(Until([&] { return accepts.storm.load() > 2 * o.max_connections; })) << "the storm never came";
      for (uint64_t after : {0, 8, 32, 64}) {
        SCOPED_TRACE("request after " + std::to_string(after) + " of the storm's connects");
        const uint64_t before = accepts.others.load();
        RawConn conn(port);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(Until([&] { return accepts.others.load() > before; })) << "never accepted";
        std::unique_ptr<testing::TlsClient> session;
        if (tls) {
          session = std::make_unique<testing::TlsClient>(conn.fd());
          EXPECT_TRUE(session->ok()) << "the handshake was cut off";
          if (!session->ok()) continue;
        }
        const uint64_t at = accepts.storm.load();
        ASSERT_TRUE(Until([&] { return accepts.storm.load() >= at + after; })) << "the storm stopped";
        const std::string req = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
        const bool sent = session ? session->Send(req) : conn.Send(req);
        const std::string got = !sent ? "" : session ? session->ReadUntil("\r\n\r\nok") : conn.ReadUntil("\r\n\r\nok");
        EXPECT_NE(got.find("200 OK"), std::string::npos) << "shut out by the storm: '" << got << "'";
      }
    }
    server.Shutdown(1s);
  }
}

// Connections of one address all at work (a handler that takes its time, or a reader just
// above the minimum send rate) fill the cap: a newcomer of another address still gets in,
// and the first address's oldest connection gives way. A newcomer of the full address
// itself is refused rather than cut off a request at work.
TEST(ServerAdmission, APeerAtWorkHoldsOnlyItsShare) {
  Router r;
  std::atomic<int> holding{0};
  Latch release;
  r.Handle("GET", "/hold", [&](const Request&, ResponseWriter& w) {
    ++holding;
    release.Wait();
    w.Write("held");
  });
  r.Handle("GET", "/ok", [](const Request&, ResponseWriter& w) { w.Write("ok"); });
  ServerOptions o;
  o.max_connections = 4;
  Server server(o, r.AsService());
  auto addr = server.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const int port = testing::PortOf(*addr);
  std::vector<std::unique_ptr<RawConn>> held;
  for (size_t i = 0; i < o.max_connections; ++i) {
    held.push_back(std::make_unique<RawConn>(ConnectFrom(kStormAddr, port), true));
    ASSERT_TRUE(held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Until([&] { return holding.load() == static_cast<int>(i + 1); }));
  }
  RawConn own(ConnectFrom(kStormAddr, port), true);
  EXPECT_TRUE(own.WaitClosed()) << "a newcomer of the full address was kept";
  RawConn other(port);
  ASSERT_TRUE(other.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string got = other.ReadUntil("\r\n\r\nok");
  EXPECT_NE(got.find("200 OK"), std::string::npos) << "another address was shut out: '" << got << "'";
  EXPECT_TRUE(held.front()->WaitClosed()) << "the oldest of the full address kept its slot";
  release.Set();
  for (size_t i = 1; i < held.size(); ++i) EXPECT_NE(held[i]->ReadUntil("held").find("200 OK"), std::string::npos) << i;
  server.Shutdown(1s);
}

// A long poll that gives way closes at once, without an answer: it holds no descriptor
// while every worker is busy (an early answer would wait for one).
TEST(ServerAdmission, GivenWayPollReleasesItsDescriptorAtOnce) {
  Router r;
  std::atomic<int> parked_n{0}, holding{0};
  Latch release;
  std::mutex mu;
  std::vector<std::shared_ptr<Deferred>> parked;
  r.Handle("GET", "/poll", [&](const Request&, ResponseWriter& w) {
    auto d = w.Park();
    d->HoldAsWait("", [d] {
      d->Write("nothing new");
      d->Finish();
    });
    std::lock_guard l(mu);
    parked.push_back(d);
    ++parked_n;
  });
  r.Handle("GET", "/hold", [&](const Request&, ResponseWriter& w) {
    ++holding;
    release.Wait();
    w.Write("held");
  });
  r.Handle("GET", "/ok", [](const Request&, ResponseWriter& w) { w.Write("ok"); });
  ServerOptions o;
  o.max_connections = 6;
  o.min_workers = o.max_workers = 2;
  Server server(o, r.AsService());
  auto addr = server.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const int port = testing::PortOf(*addr);
  std::vector<std::unique_ptr<RawConn>> polls, holds;
  for (int i = 0; i < 4; ++i) {
    polls.push_back(std::make_unique<RawConn>(ConnectFrom(kStormAddr, port), true));
    ASSERT_TRUE(polls.back()->Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Until([&] { return parked_n.load() == i + 1; }));
  }
  for (int i = 0; i < 2; ++i) {  // every worker busy
    holds.push_back(std::make_unique<RawConn>(ConnectFrom(kStormAddr, port), true));
    ASSERT_TRUE(holds.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Until([&] { return holding.load() == i + 1; }));
  }
  RawConn other(port);
  ASSERT_TRUE(other.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  const bool closed = polls.front()->WaitClosed();
  EXPECT_TRUE(closed) << "the poll that gave way still holds its connection";
  EXPECT_EQ(polls.front()->received(), "") << "answered although it gave way";
  release.Set();
  EXPECT_NE(other.ReadUntil("\r\n\r\nok").find("200 OK"), std::string::npos);
  {
    std::lock_guard l(mu);
    for (auto& d : parked) d->Finish();
  }
  server.Shutdown(1s);
}

}  // namespace
}  // namespace net
