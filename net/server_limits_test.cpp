// What one kind of caller may hold of the server, and callers that leave: long polls,
// slow readers, silent connections, running out of descriptors, refused connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "net/router.h"
#include "net/server.h"
#include "net/test_util.h"
#include "testing/kit/loopback.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::RawConn;

// A server on 127.0.0.1, plain or TLS.
struct Served {
  Served(ServerOptions o, Service svc, bool tls) : server(o, std::move(svc)) {
    if (tls) ctx = testing::ServerContext();
    auto addr = tls ? server.ListenTLS("127.0.0.1:0", ctx.get()) : server.ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(addr) << addr.error().message();
    port = addr ? testing::PortOf(*addr) : 0;
  }
  ~Served() { server.Shutdown(1s); }
  ossl::SslCtxPtr ctx;
  Server server;
  int port = 0;
};

// A client socket with a small receive buffer (set before connecting, so the window
// stays small), connected to port.
int SmallWindowSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request on a plain or TLS connection.
struct Caller {
  Caller(int port, bool tls) : conn(port) {
    if (tls) session = std::make_unique<testing::TlsClient>(conn.fd());
  }
  Caller(int fd, bool tls, bool) : conn(fd, true) {
    if (tls) session = std::make_unique<testing::TlsClient>(conn.fd());
  }
  bool ok() const { return conn.ok() && (!session || session->ok()); }
  bool Send(std::string_view s) { return session ? session->Send(s) : conn.Send(s); }
  std::string ReadUntil(std::string_view needle) { return session ? session->ReadUntil(needle) : conn.ReadUntil(needle); }
  RawConn conn;
  std::unique_ptr<testing::TlsClient> session;
};

// A handler that waits for its caller to leave (up to 10 s) and says whether it saw it.
Handler WaitForLeave(Latch& started, Latch& left) {
  return [&](const Request& req, ResponseWriter&) {
    started.Set();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    cv.wait_for(l, req.stop, 10s, [] { return false; });
    if (req.stop.stop_requested()) left.Set();
  };
}

// A caller whose end (FIN or RST) comes together with its request: TCP_CORK holds the
// request back until the FIN joins it in one segment, or the server's only loop is busy
// while the request and the RST both arrive. Either way one readiness event brings both,
// and the handler must see the caller leave.
TEST(ServerCallerLeaves, EndThatCameWithTheRequest) {
  struct Case {
    const char* name;
    bool tls, rst;
  } cases[] = {{"plain FIN", false, false}, {"plain RST", false, true}, {"tls FIN", true, false}, {"tls RST", true, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Router r;
    Latch started, left;
    r.Handle("GET", "/wait", WaitForLeave(started, left));
    r.Handle("GET", "/block", [](const Request&, ResponseWriter& w) {
      std::this_thread::sleep_for(300ms);  // holds the event loop
      w.Write("done");
    }, RouteOptions{.inline_handler = true});
    Served s(ServerOptions{.io_threads = 1}, r.AsService(), tc.tls);
    Caller c(s.port, tc.tls);
    ASSERT_TRUE(c.ok());
    const std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
    if (tc.rst) {
      Caller blocker(s.port, tc.tls);
      ASSERT_TRUE(blocker.ok());
      ASSERT_TRUE(blocker.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::this_thread::sleep_for(50ms);  // the loop is in the blocking handler now
      ASSERT_TRUE(c.Send(req));
      linger lg{1, 0};
      ::setsockopt(c.conn.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      c.conn.Close();
    } else {
      int on = 1;
      ::setsockopt(c.conn.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      ASSERT_TRUE(c.Send(req));
      ::shutdown(c.conn.fd(), SHUT_WR);
    }
    ASSERT_TRUE(started.Wait());
    EXPECT_TRUE(left.Wait()) << "the handler never saw its caller leave";
  }
}

// A reader that takes 16 bytes a second of a large reply is cut off after the send time
// limit: the handler waiting for it is let go and the exchange ends.
TEST(ServerSlowReader, SixteenBytesASecondIsCutOff) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Router r;
    Latch returned;
    std::atomic<bool> wrote_all{true};
    r.Handle("GET", "/big", [&](const Request&, ResponseWriter& w) {
      // Beyond the most the kernel's send buffer grows to (4 MiB by default).
      wrote_all = w.Write(std::string(16 << 20, 'x')) && w.Flush();
      returned.Set();
    });
    ServerOptions o;
    o.send_timeout = 300ms;
    o.min_send_rate = 1024;
    Served s(o, r.AsService(), tls);
    Caller c(SmallWindowSocket(s.port), tls, true);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reads the raw bytes (TLS records too) at 16 bytes a second until the handler returns.
    bool cut = false;
    for (int i = 0; i < 12 && !cut; ++i) {
      char buf[16];
      (void)::recv(c.conn.fd(), buf, sizeof buf, MSG_DONTWAIT);
      cut = returned.IsSet();
      if (!cut) std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(cut) << "the handler still waits for a reader at 16 bytes/s";
    EXPECT_FALSE(wrote_all);
    for (int i = 0; i < 200 && s.server.InFlight() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.server.InFlight(), 0u);
  }
}

// At the cap, a reply that waits for a client taking less than the minimum rate gives its
// slot to a new caller long before the send time limit would cut it off; an exchange that
// is busy but not waiting for its client keeps its slot.
TEST(ServerSlowReader, GivesWayAtTheCap) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Router r;
    Latch working, release, slow_returned;
    r.Handle("GET", "/big", [&](const Request&, ResponseWriter& w) {
      (void)(w.Write(std::string(16 << 20, 'x')) && w.Flush());
      slow_returned.Set();
    });
    r.Handle("GET", "/work", [&](const Request&, ResponseWriter& w) {
      working.Set();
      release.Wait();  // busy, with nothing to send yet, until the probes are done
      w.Write("worked");
    });
    r.Handle("GET", "/small", [](const Request&, ResponseWriter& w) { w.Write("small"); });
    ServerOptions o;
    o.max_connections = 2;
    o.send_timeout = 60s;  // only the cap may end the slow reader's exchange here
    o.min_send_rate = 1024;
    Served s(o, r.AsService(), tls);
    Caller worker(s.port, tls);
    ASSERT_TRUE(worker.ok());
    ASSERT_TRUE(worker.Send("GET /work HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(working.Wait());
    Caller slow(SmallWindowSocket(s.port), tls, true);
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(slow.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The slow reader reads nothing; a caller refused at the full cap comes again.
    std::string got;
    for (int i = 0; i < 30 && got.find("\r\n\r\nsmall") == std::string::npos; ++i) {
      std::this_thread::sleep_for(250ms);
      Caller probe(s.port, tls);
      if (probe.ok() && probe.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n")) got = probe.ReadUntil("\r\n\r\nsmall");
    }
    release.Set();
    EXPECT_NE(got.find("200 OK"), std::string::npos) << "no room at the cap beside a slow reader: " << got;
    EXPECT_TRUE(slow_returned.Wait()) << "the slow reader's handler still waits";
    std::string w = worker.ReadUntil("worked");
    EXPECT_NE(w.find("200 OK"), std::string::npos) << "the busy exchange lost its slot: " << w;
  }
}

// Readers slower than the minimum rate hold at most a quarter of the cap: past that, one
// that shows itself slow is cut off at once rather than at the end of its grace, so that
// readers who come faster than the grace runs out cannot take every slot.
TEST(ServerSlowReader, AtMostAQuarterOfTheCapAtOnce) {
  Router r;
  std::atomic<int> returned{0};
  r.Handle("GET", "/big", [&](const Request&, ResponseWriter& w) {
    (void)(w.Write(std::string(16 << 20, 'x')) && w.Flush());
    ++returned;
  });
  ServerOptions o;
  o.max_connections = 8;  // two slow readers at most
  o.send_timeout = 60s;   // far beyond this test: only the bound may cut a reader off
  o.min_send_rate = 1024;
  Served s(o, r.AsService(), false);
  std::vector<std::unique_ptr<RawConn>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<RawConn>(SmallWindowSocket(s.port), true));
    ASSERT_TRUE(readers.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 400 && returned < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(returned.load(), 2) << "slow readers beyond the bound were not cut off";
}

// A parked response whose producer never waits for the connection is cut off once what it
// has queued passes the bound, instead of queuing for a client that does not read.
TEST(ServerSlowReader, ParkedResponseQueuesNoFurtherThanTheBound) {
  Router r;
  Latch done;
  std::atomic<size_t> queued{0};
  std::atomic<bool> refused{false};
  r.Handle("GET", "/stream", [&](const Request&, ResponseWriter& w) {
    std::shared_ptr<Deferred> d = w.Park();
    std::thread([&, d] {
      const std::string chunk(64 * 1024, 'y');
      while (queued < (size_t(64) << 20)) {  // far beyond the socket buffers and the bound
        if (!d->Write(chunk) || !d->Flush()) {
          refused = true;
          break;
        }
        queued += chunk.size();
      }
      d->Finish();
      done.Set();
    }).detach();
  });
  ServerOptions o;
  o.send_timeout = 0ms;  // only the bound acts
  o.max_queued_bytes = 256 * 1024;
  Served s(o, r.AsService(), false);
  RawConn c(SmallWindowSocket(s.port), true);
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(refused) << "queued " << queued << " bytes for a client that reads nothing";
  EXPECT_LT(queued.load(), size_t(8) << 20);
}

// A connection that sends nothing has the header time from its accept (after the TLS
// handshake, the same time runs on), not the idle time of a kept connection.
TEST(ServerSilentConnections, HeaderTimeStartsAtAccept) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Router r;
    ServerOptions o;
    o.header_timeout = 300ms;
    o.idle_timeout = 1h;
    Served s(o, r.AsService(), tls);
    Caller c(s.port, tls);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.conn.WaitClosed()) << "a silent connection was kept";
  }
}

// The lowest descriptor number from which exactly `free_slots` numbers are free.
rlim_t LimitLeaving(int free_slots) {
  int fd = 0;
  for (int left = free_slots; left > 0; ++fd)
    if (::fcntl(fd, F_GETFD) == -1) --left;
  return static_cast<rlim_t>(fd);
}

// Out of descriptors at accept: the oldest idle connection is closed so that the new one
// is served, rather than accept failing every 50 ms for as long as the idle ones stay.
TEST(ServerOutOfDescriptors, OldestIdleConnectionGivesWay) {
  Router r;
  r.Handle("GET", "/ok", [](const Request&, ResponseWriter& w) { w.Write("ok"); });
  Served s(ServerOptions{}, r.AsService(), false);
  std::vector<std::unique_ptr<RawConn>> idle;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  constexpr int kIdle = 6;
  // Room for the idle connections' two ends and the new connection's client end only.
  rlimit low = old;
  low.rlim_cur = LimitLeaving(2 * kIdle + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(idle.back()->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(idle.back()->ReadUntil("ok").find("200 OK"), std::string::npos) << i;
  }
  RawConn fresh(s.port);
  const bool sent = fresh.ok() && fresh.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string got = sent ? fresh.ReadUntil("ok") : "";
  const bool oldest_closed = idle.front()->WaitClosed();
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(sent);
  EXPECT_NE(got.find("200 OK"), std::string::npos) << "the new connection was never served";
  EXPECT_TRUE(oldest_closed);
}

// Refused connections are said once per interval with a count, not once each.
TEST(ServerRefusals, LoggedOncePerIntervalWithACount) {
  std::mutex mu;
  std::vector<std::string> lines;
  base::log::SetSink(base::log::Format::kText, [&](std::string_view line) {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  });
  Router r;
  Latch started, release;
  r.Handle("GET", "/hold", [&](const Request&, ResponseWriter& w) {
    started.Set();
    release.Wait();
    w.Write("held");
  });
  {
    Served s(ServerOptions{.max_connections = 1}, r.AsService(), false);
    RawConn busy(s.port);
    ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(started.Wait());
    for (int i = 0; i < 30; ++i) {
      RawConn c(s.port);
      EXPECT_TRUE(c.WaitClosed()) << i;
    }
    release.Set();
  }
  base::log::SetSink(base::log::Format::kText, nullptr);
  int said = 0;
  for (const auto& l : lines) said += l.find("connection cap reached") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// The accept hook sees each accepted connection before anything is read; a refused one is
// closed unanswered, and what the hook kept reaches the requests of an admitted one.
TEST(ServerAcceptHook, RefusedBeforeReadingAndKeepsWhatItLearnt) {
  Router r;
  r.Handle("GET", "/who", [](const Request& req, ResponseWriter& w) {
    const auto* seen = req.connection ? std::any_cast<std::string>(req.connection.get()) : nullptr;
    w.Write(seen ? *seen : "nothing");
  });
  std::atomic<bool> admit{false};
  std::atomic<int> asked{0};
  Service svc = r.AsService();
  svc.accept = [&](const std::string& local, const std::string& remote, std::any& connection) {
    ++asked;
    connection = local.substr(0, 9) + " " + remote.substr(0, 9);
    return admit.load();
  };
  Served s(ServerOptions{}, svc, false);
  {
    RawConn c(s.port);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.received(), "");
  }
  admit = true;
  RawConn c(s.port);
  ASSERT_TRUE(c.Send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.ReadUntil("127.0.0.1 127.0.0.1").find("127.0.0.1 127.0.0.1"), std::string::npos) << c.received();
  EXPECT_EQ(asked.load(), 2);
}

// Long polls are bounded per caller and in all, below the cap; when a slot is needed and
// every connection is in a request, the oldest poll gives way. A poll that gives way is
// closed at once without an answer (a client that backs off after an error then does not
// come straight back), and its route's early answer is not run.
TEST(ServerLongPolls, BoundedPerCallerAndInAllAndGiveWayToOthers) {
  struct Case {
    const char* name;
    size_t cap, total, per_caller;
    int polls;
    size_t parked_at_most;
  } cases[] = {
      {"per caller", 64, 100, 3, 10, 3},
      {"in all", 64, 4, 100, 10, 4},
      {"slot needed", 6, 100, 100, 6, 6},
  };
  for (const auto& tc : cases)
  for (const bool tls : {false, true}) {
    // Over TLS each poll asks for its connection to close after the answer.
    SCOPED_TRACE(std::string(tc.name) + (tls ? ", tls, Connection: close" : ", plain"));
    const std::string poll_req =
        tls ? "GET /poll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" : "GET /poll HTTP/1.1\r\nHost: x\r\n\r\n";
    Router r;
    std::mutex mu;
    std::vector<std::shared_ptr<Deferred>> parked;
    std::atomic<int> early{0};
    r.Handle("GET", "/poll", [&](const Request&, ResponseWriter& w) {
      auto d = w.Park();
      d->HoldAsWait("", [&early, d] {
        ++early;
        d->Write("nothing new");
        d->Finish();
      });
      std::lock_guard l(mu);
      parked.push_back(d);
    });
    r.Handle("GET", "/ok", [](const Request&, ResponseWriter& w) { w.Write("ok"); });
    ServerOptions o;
    o.max_connections = tc.cap;
    o.max_waits = tc.total;
    o.max_waits_per_caller = tc.per_caller;
    Served s(o, r.AsService(), tls);
    std::vector<std::unique_ptr<Caller>> polls;
    // One after the other, so that their age is their order here.
    for (int i = 0; i < tc.polls; ++i) {
      polls.push_back(std::make_unique<Caller>(s.port, tls));
      ASSERT_TRUE(polls.back()->Send(poll_req));
      for (int k = 0; k < 1000; ++k) {
        {
          std::lock_guard l(mu);
          if (parked.size() == static_cast<size_t>(i + 1)) break;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
    Caller probe(s.port, tls);
    ASSERT_TRUE(probe.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(probe.ReadUntil("\r\n\r\nok").find("200 OK"), std::string::npos) << "a caller was left out";
    // The oldest polls gave way: closed, unanswered.
    const int want_gone = tc.polls - static_cast<int>(std::min<size_t>(tc.parked_at_most, tc.polls)) +
                          (std::string(tc.name) == "slot needed" ? 1 : 0);
    for (int i = 0; i < want_gone; ++i) {
      EXPECT_EQ(polls[i]->ReadUntil("nothing new"), "") << i;
      char c;
      EXPECT_EQ(::recv(polls[i]->conn.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT), 0) << i << ": not closed";
    }
    EXPECT_EQ(early.load(), 0);
    std::lock_guard l(mu);
    for (auto& d : parked) d->Finish();
  }
}

}  // namespace
}  // namespace net
