#include "net/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "net/client.h"
#include "testing/kit/loopback.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::RawConn;

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(opts, router_.AsService());
    auto addr = server_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    port_ = testing::PortOf(*addr);
    base_ = "http://" + *addr;
  }
  void TearDown() override {
    if (server_) server_->Shutdown(2s);
  }
  ClientRequest Get(std::string path) { return ClientRequest{.method = "GET", .url = base_ + path}; }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string base_;
  Client client_;
};

TEST_F(ServerTest, RequestFieldsAndKeepAlive) {
  router_.Handle("POST", "/v1/items/{id}", [](const Request& req, ResponseWriter& w) {
    w.header().Set("X-Id", req.PathValue("id"));
    w.header().Set("X-Q", req.QueryValue("q"));
    w.header().Set("X-Remote-Ok", req.remote_addr.starts_with("127.0.0.1:") ? "yes" : "no");
    w.WriteHeader(201);
    w.Write(req.body);
  });
  Start();
  ClientRequest req{.method = "POST", .url = base_ + "/v1/items/a%20b?q=x+y", .body = "hello"};
  auto resp = client_.Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->headers.Get("X-Id"), "a b");
  EXPECT_EQ(resp->headers.Get("X-Q"), "x y");
  EXPECT_EQ(resp->headers.Get("X-Remote-Ok"), "yes");
  EXPECT_EQ(resp->headers.Get("Content-Length"), "5");

  // Two requests on one connection, the second sent before the first is answered.
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  c.Send("POST /v1/items/1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nabPOST /v1/items/2 HTTP/1.1\r\nHost: x\r\n"
         "Content-Length: 2\r\n\r\ncd");
  std::string got = c.ReadUntil("\r\n\r\ncd");
  EXPECT_NE(got.find("X-Id: 1"), std::string::npos);
  EXPECT_NE(got.find("X-Id: 2"), std::string::npos);
  EXPECT_EQ(got.find("Connection: close"), std::string::npos);
}

// The next request (or the end of the connection) arrives while a handler still works on
// the previous one; the answers follow once it is done.
TEST_F(ServerTest, NextRequestArrivesDuringHandler) {
  Latch started, release;
  router_.Handle("GET", "/slow", [&](const Request&, ResponseWriter& w) {
    started.Set();
    release.Wait();
    w.Write("slow done");
  });
  router_.Handle("GET", "/ping", [](const Request&, ResponseWriter& w) { w.Write("pong"); });
  Start();
  for (bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "client closes its side");
    started.Reset();
    release.Reset();
    RawConn c(port_);
    c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(started.Wait());
    if (pipelined) c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    else ::shutdown(c.fd(), SHUT_WR);
    std::this_thread::sleep_for(20ms);  // let the bytes reach the server first
    release.Set();
    if (pipelined) {
      std::string got = c.ReadUntil("pong");
      EXPECT_NE(got.find("slow done"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("pong")) << got;
    } else {
      EXPECT_TRUE(c.WaitClosed());
      EXPECT_TRUE(c.received().ends_with("slow done")) << c.received();
    }
  }
}

TEST_F(ServerTest, BodyCaps) {
  router_.Handle("POST", "/small", [](const Request& req, ResponseWriter& w) { w.Write(req.body); },
                 {.max_body = 10});
  router_.Handle("POST", "/default", [](const Request& req, ResponseWriter& w) { w.Write(std::to_string(req.body.size())); });
  ServerOptions opts;
  opts.max_body_bytes = 100;
  Start(opts);
  struct Case {
    std::string path;
    size_t size;
    int status;
  } cases[] = {{"/small", 10, 200}, {"/small", 11, 413}, {"/default", 100, 200}, {"/default", 101, 413}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    auto resp = client_.Do({.method = "POST", .url = base_ + c.path, .body = std::string(c.size, 'x')});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(resp->body, "request body too large\n");
    }
  }
  // A chunked body that grows past the cap.
  RawConn c(port_);
  c.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n");
  std::string got = c.ReadAll();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got;
}

TEST_F(ServerTest, StreamingIsIncremental) {
  Latch seen_first;
  std::atomic<bool> released_in_time{false};
  router_.Handle("GET", "/stream", [&](const Request&, ResponseWriter& w) {
    w.Write("first");
    w.Flush();
    // The client must see "first" while the handler is still running.
    released_in_time = seen_first.Wait();
    w.Write("second");
  });
  Start();
  std::string body;
  auto resp = client_.Stream(
      Get("/stream"), [](const ClientResponse& head) { return head.status == 200; },
      [&](std::string_view piece) {
        body.append(piece);
        if (body == "first") seen_first.Set();
        return true;
      });
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(released_in_time);
  EXPECT_EQ(body, "firstsecond");
  EXPECT_EQ(resp->headers.Get("Transfer-Encoding"), "chunked");
}

// How responses are framed for the status, the method and the protocol version.
TEST_F(ServerTest, ResponseFraming) {
  router_.EnableHeadForGet();
  router_.Handle("GET", "/status/{code}", [](const Request& req, ResponseWriter& w) {
    w.WriteHeader(std::stoi(req.PathValue("code")));
    w.Write("body");
  });
  router_.Handle("GET", "/streamed", [](const Request&, ResponseWriter& w) {
    w.Write("one");
    w.Flush();
    w.Write("two");
  });
  Start();
  struct Case {
    std::string request;
    std::string head;                 // the whole head up to the empty line must hold these
    std::vector<std::string> absent;  // and none of these
    std::string body;                 // what follows the head
  } cases[] = {
      {"GET /status/200 HTTP/1.1", "HTTP/1.1 200 OK\r\n", {"Transfer-Encoding"}, "body"},
      {"GET /status/204 HTTP/1.1", "HTTP/1.1 204 No Content\r\n", {"Content-Length", "Transfer-Encoding"}, ""},
      {"GET /status/304 HTTP/1.1", "HTTP/1.1 304 Not Modified\r\n", {"Content-Length", "Transfer-Encoding"}, ""},
      {"HEAD /status/200 HTTP/1.1", "Content-Length: 4\r\n", {"Transfer-Encoding"}, ""},
      {"HEAD /streamed HTTP/1.1", "HTTP/1.1 200 OK\r\n", {"Transfer-Encoding", "Content-Length"}, ""},
      {"GET /streamed HTTP/1.1", "Transfer-Encoding: chunked\r\n", {"Content-Length"}, "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n"},
      // HTTP/1.0 has no chunked encoding: the end of the connection ends the body.
      {"GET /streamed HTTP/1.0", "Connection: close\r\n", {"Transfer-Encoding", "Content-Length"}, "onetwo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawConn conn(port_);
    conn.Send(c.request + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = conn.ReadAll();
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    std::string head = got.substr(0, end + 2);
    EXPECT_NE(head.find(c.head), std::string::npos) << got;
    for (const std::string& a : c.absent) EXPECT_EQ(head.find(a + ":"), std::string::npos) << a << "\n" << got;
    EXPECT_EQ(got.substr(end + 4), c.body) << got;
  }
}

TEST_F(ServerTest, EarlyStatusThenKeepAliveBytes) {
  Latch saw_status;
  std::atomic<bool> ok{false};
  router_.Handle("POST", "/render", [&](const Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Flush();
    w.Write(" ");
    w.Flush();
    ok = saw_status.Wait();
    w.Write(R"({"done":true})");
  });
  Start();
  int head_status = 0;
  std::string body;
  auto resp = client_.Stream(
      {.method = "POST", .url = base_ + "/render"},
      [&](const ClientResponse& head) {
        head_status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        body.append(piece);
        if (body == " ") saw_status.Set();
        return true;
      });
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_TRUE(ok);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(body, R"( {"done":true})");
}

TEST_F(ServerTest, Trailers) {
  router_.Handle("GET", "/t", [](const Request&, ResponseWriter& w) {
    w.Write("part one;");
    w.Flush();
    w.Write("part two");
    w.trailers().Set("X-Usage", "tokens=42");
  });
  router_.Handle("GET", "/t-unflushed", [](const Request&, ResponseWriter& w) {
    w.trailers().Set("X-Checksum", "abc");
    w.Write("whole");
  });
  Start();
  for (std::string path : {"/t", "/t-unflushed"}) {
    SCOPED_TRACE(path);
    auto resp = client_.Do(Get(path));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, path == "/t" ? "part one;part two" : "whole");
    EXPECT_EQ(resp->trailers.Get(path == "/t" ? "X-Usage" : "X-Checksum"), path == "/t" ? "tokens=42" : "abc");
    EXPECT_FALSE(resp->headers.Has("X-Usage"));
  }
  // The command-line curl prints trailers with the headers it dumps.
  std::string cmd = "curl -s -S --max-time 10 -D - -o /dev/null " + base_ + "/t 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  size_t body_end = out.find("\r\n\r\n");
  ASSERT_NE(body_end, std::string::npos) << out;
  EXPECT_NE(out.find("X-Usage: tokens=42", body_end), std::string::npos) << out;
}

TEST_F(ServerTest, HeadOnGetRoute) {
  router_.EnableHeadForGet();
  router_.Handle("GET", "/file", [](const Request&, ResponseWriter& w) { w.Write("0123456789"); });
  Start();
  RawConn c(port_);
  c.Send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\nGET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("0123456789");
  // The HEAD answer carries the length but no body; the GET follows right after it.
  size_t first_end = got.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_NE(got.substr(0, first_end).find("Content-Length: 10"), std::string::npos);
  EXPECT_EQ(got.find("HTTP/1.1 200", first_end), first_end + 4) << got;
}

TEST_F(ServerTest, ClientLeavingStopsHandler) {
  Latch started, stopped;
  router_.Handle("GET", "/wait", [&](const Request& req, ResponseWriter&) {
    started.Set();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    if (cv.wait_for(l, req.stop, 10s, [] { return false; }), req.stop.stop_requested()) stopped.Set();
  });
  Start();
  RawConn c(port_);
  c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  c.Close();
  EXPECT_TRUE(stopped.Wait());
}

TEST_F(ServerTest, ParkedResponseCompletesLaterAndSeesClientLeave) {
  std::mutex mu;
  std::vector<std::shared_ptr<Deferred>> parked;
  Latch fired;
  router_.Handle("GET", "/poll", [&](const Request& req, ResponseWriter& w) {
    auto d = w.Park();
    d->header().Set("X-Parked", req.QueryValue("n"));
    std::lock_guard l(mu);
    parked.push_back(std::move(d));
  });
  router_.Handle("GET", "/timer", [&](const Request&, ResponseWriter& w) {
    auto d = w.Park();
    d->AfterFunc(10ms, [d] {
      WriteJSONText(*d, R"({"changed":false})");
      d->Finish();
    });
  });
  Start();
  auto count = [&] {
    std::lock_guard l(mu);
    return parked.size();
  };
  RawConn a(port_), b(port_);
  a.Send("GET /poll?n=a HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET /poll?n=b HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 1000 && count() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(count(), 2u);
  std::shared_ptr<Deferred> da, db;
  {
    std::lock_guard l(mu);
    da = parked[0]->header().Get("X-Parked") == "a" ? parked[0] : parked[1];
    db = da == parked[0] ? parked[1] : parked[0];
  }
  // b leaves: its parked response learns it.
  std::stop_callback cb(db->stop_token(), [&] { fired.Set(); });
  b.Close();
  EXPECT_TRUE(fired.Wait());
  // a is completed from this thread.
  WriteJSONText(*da, R"({"revoked":[]})");
  da->Finish();
  EXPECT_TRUE(da->Done());
  std::string got = a.ReadUntil("{\"revoked\":[]}\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("X-Parked: a"), std::string::npos);

  auto resp = client_.Do(Get("/timer"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "{\"changed\":false}\n");
}

// What a parked response does at its edges: dropped without Finish, finished twice, written
// after the end, finished after the client left, and outliving the server.
TEST_F(ServerTest, ParkedResponseEdges) {
  std::mutex mu;
  std::shared_ptr<Deferred> kept;
  router_.Handle("GET", "/drop", [](const Request&, ResponseWriter& w) {
    auto d = w.Park();
    d->Write("dropped");
  });
  router_.Handle("GET", "/keep", [&](const Request&, ResponseWriter& w) {
    std::lock_guard l(mu);
    kept = w.Park();
  });
  Start();
  auto take = [&] {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard l(mu);
        if (kept) return std::exchange(kept, nullptr);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::shared_ptr<Deferred>();
  };
  RawConn c(port_);
  // The last reference ends the response with what was written.
  c.Send("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("dropped").ends_with("\r\n\r\ndropped")) << c.received();
  c.Consume();
  // Finish twice; writes after the end fail and change nothing; the connection goes on.
  c.Send("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
  auto d = take();
  ASSERT_TRUE(d);
  d->Write("once");
  d->Finish();
  d->Finish();
  EXPECT_TRUE(d->Done());
  EXPECT_FALSE(d->Write("twice"));
  EXPECT_FALSE(d->Flush());
  c.Send("GET /drop HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("dropped");
  EXPECT_EQ(got.find("twice"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 4\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\nonceHTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  d.reset();

  // The client leaves; finishing afterwards is harmless and the request no longer counts.
  {
    RawConn gone(port_);
    gone.Send("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
    d = take();
    ASSERT_TRUE(d);
  }
  std::stop_token st = d->stop_token();
  for (int i = 0; i < 2000 && !st.stop_requested(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(st.stop_requested());
  // The first write reaches the closed socket and draws a reset; the next one fails.
  d->Write("first");
  d->Flush();
  std::this_thread::sleep_for(50ms);
  d->Write("second");
  d->Flush();
  d->Finish();
  for (int i = 0; i < 2000 && server_->InFlight() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->InFlight(), 0u);
  d.reset();

  // A parked response may outlive its server.
  RawConn late(port_);
  late.Send("GET /keep HTTP/1.1\r\nHost: x\r\n\r\n");
  d = take();
  ASSERT_TRUE(d);
  d->AfterFunc(1h, [] {});
  server_->Shutdown(10ms);
  EXPECT_TRUE(d->stop_token().stop_requested());
  server_.reset();
  EXPECT_FALSE(d->Write("late"));
  d->Finish();
  EXPECT_TRUE(d->Done());
  d.reset();
}

TEST_F(ServerTest, IdleAndParkedConnectionsAddNoThreads) {
  constexpr int kConns = 1000;
  testing::RaiseOpenFiles(4 * kConns + 256);
  std::mutex mu;
  std::vector<std::shared_ptr<Deferred>> parked;
  router_.Handle("GET", "/ping", [](const Request&, ResponseWriter& w) { WriteNoContent(w); });
  router_.Handle("GET", "/poll", [&](const Request&, ResponseWriter& w) {
    auto d = w.Park();
    d->AfterFunc(1h, [d] { d->Finish(); });
    std::lock_guard l(mu);
    parked.push_back(std::move(d));
  });
  ServerOptions opts;
  opts.min_workers = 4;
  opts.max_workers = 4;
  Start(opts);
  {
    RawConn warm(port_);
    warm.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    warm.ReadUntil("\r\n\r\n");
  }
  const int before = testing::ThreadCount();

  std::vector<RawConn> idle;
  for (int i = 0; i < kConns; ++i) {
    idle.emplace_back(port_);
    ASSERT_TRUE(idle.back().ok());
    idle.back().Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : idle) ASSERT_NE(c.ReadUntil("\r\n\r\n").find("204 No Content"), std::string::npos);

  std::vector<RawConn> polls;
  for (int i = 0; i < kConns; ++i) {
    polls.emplace_back(port_);
    ASSERT_TRUE(polls.back().ok());
    polls.back().Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  size_t n = 0;
  for (int i = 0; i < 2000 && n < static_cast<size_t>(kConns); ++i) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard l(mu);
    n = parked.size();
  }
  ASSERT_EQ(n, static_cast<size_t>(kConns));
  EXPECT_EQ(server_->InFlight(), static_cast<size_t>(kConns));
  EXPECT_EQ(testing::ThreadCount(), before);

  {
    std::lock_guard l(mu);
    for (auto& d : parked) WriteNoContent(*d), d->Finish();
    parked.clear();
  }
  for (auto& c : polls) EXPECT_NE(c.ReadUntil("\r\n\r\n").find("204 No Content"), std::string::npos);
  // The idle connections are still served.
  idle[0].Consume();
  idle[0].Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle[0].ReadUntil("\r\n\r\n").find("204 No Content"), std::string::npos);
}

TEST_F(ServerTest, ShutdownDrainsRequestsInFlight) {
  Latch started, release;
  router_.Handle("GET", "/slow", [&](const Request&, ResponseWriter& w) {
    started.Set();
    release.Wait();
    w.Write("finished");
  });
  router_.Handle("GET", "/ping", [](const Request&, ResponseWriter& w) { WriteNoContent(w); });
  Start();
  RawConn idle(port_);
  idle.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("\r\n\r\n");
  RawConn c(port_);
  c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  std::thread stopper([&] { server_->Shutdown(10s); });
  // The idle connection is closed and no new connection is accepted.
  EXPECT_TRUE(idle.WaitClosed());
  for (int i = 0; i < 100; ++i) {
    RawConn probe(port_);
    if (!probe.ok()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(RawConn(port_).ok());
  release.Set();
  std::string got = c.ReadAll();
  stopper.join();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(got.ends_with("finished"));
  server_.reset();
}

TEST_F(ServerTest, ShutdownDeadlineStopsStragglers) {
  Latch started;
  std::atomic<bool> saw_stop{false};
  router_.Handle("GET", "/forever", [&](const Request& req, ResponseWriter&) {
    started.Set();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    cv.wait_for(l, req.stop, 20s, [] { return false; });
    saw_stop = req.stop.stop_requested();
  });
  Start();
  RawConn c(port_);
  c.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started.Wait());
  server_->Shutdown(50ms);
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(c.WaitClosed());
  server_.reset();
}

// A client that stops reading must not hold the handler's worker: once a whole idle time
// passes with the response's bytes going nowhere, the connection closes and the write fails.
TEST_F(ServerTest, ClientThatStopsReadingIsCutOff) {
  Latch returned;
  std::atomic<bool> write_failed{false};
  router_.Handle("GET", "/big", [&](const Request&, ResponseWriter& w) {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 1024 && !write_failed; ++i)  // up to 64 MB, far beyond the socket buffers
      if (!w.Write(chunk) || !w.Flush()) write_failed = true;
    returned.Set();
  });
  ServerOptions opts;
  opts.idle_timeout = 100ms;
  Start(opts);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 1024;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  RawConn c(fd, true);
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(returned.Wait());
  EXPECT_TRUE(write_failed);
  EXPECT_TRUE(c.WaitClosed());
}

// The idle time restarts with every request: a connection that keeps sending, each pause
// shorter than the idle time, stays open past several idle times, and closes once it
// pauses for longer.
TEST_F(ServerTest, IdleTimeRestartsWithEachRequest) {
  router_.Handle("GET", "/inline", [](const Request&, ResponseWriter& w) { w.Write("done"); },
                 {.inline_handler = true});
  router_.Handle("GET", "/pooled", [](const Request&, ResponseWriter& w) { w.Write("done"); });
  ServerOptions opts;
  opts.idle_timeout = 400ms;
  Start(opts);
  for (std::string path : {"/inline", "/pooled"}) {
    SCOPED_TRACE(path);
    RawConn c(port_);
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 12; ++i) {  // about three idle times in all
      ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      std::string got = c.ReadUntil("done");
      ASSERT_TRUE(got.ends_with("done")) << "request " << i << ": " << got;
      c.Consume();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(c.WaitClosed());
  }
}

// A parked connection's idle time runs on its loop's list of parked connections: with
// several parked on one loop, one woken by a request from the middle of the list and one
// closed by its client, every other one still times out.
TEST_F(ServerTest, ParkedConnectionsTimeOutInTurn) {
  router_.Handle("GET", "/ok", [](const Request&, ResponseWriter& w) { w.Write("ok"); });
  ServerOptions opts;
  opts.io_threads = 1;  // one loop, so one list
  opts.idle_timeout = 500ms;
  Start(opts);
  auto ask = [](RawConn& c) {
    bool ok = c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n") && c.ReadUntil("ok").ends_with("ok");
    c.Consume();
    return ok;
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(ask(*conns.back())) << i;
    std::this_thread::sleep_for(60ms);  // long enough to park before the next one
  }
  ASSERT_TRUE(ask(*conns[1])) << "a parked connection answers";
  conns[2].reset();
  for (int i : {0, 1, 3}) EXPECT_TRUE(conns[i]->WaitClosed()) << i;
}

// A handler that blocks for long does not starve the others: with every worker busy and
// work waiting, the pool grows (up to its cap) and the waiting request is served while
// the blocking ones still block.
TEST_F(ServerTest, BlockedWorkersMakeThePoolGrow) {
  Latch release;
  std::atomic<int> blocked{0};
  router_.Handle("GET", "/block", [&](const Request&, ResponseWriter& w) {
    ++blocked;
    release.Wait();
    w.Write("unblocked");
  });
  router_.Handle("GET", "/ping", [](const Request&, ResponseWriter& w) { w.Write("pong"); });
  ServerOptions opts;
  opts.min_workers = 1;
  opts.max_workers = 3;
  Start(opts);
  // However the test ends, the handlers are let go and done before what they use goes.
  struct Drain {
    Latch& release;
    Server& server;
    ~Drain() {
      release.Set();
      server.Shutdown(5s);
    }
  } drain{release, *server_};
  std::vector<std::unique_ptr<RawConn>> blockers;
  for (int i = 0; i < 2; ++i) {
    blockers.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(blockers.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Well within the 10 s after which a blocked handler gives up by itself.
    for (int t = 0; t < 300 && blocked.load() <= i; ++t) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(blocked.load(), i + 1);  // the second one needed a second worker
  }
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = c.ReadUntil("pong");
  EXPECT_TRUE(got.ends_with("pong")) << got;
  EXPECT_FALSE(release.IsSet());
  release.Set();
  for (auto& b : blockers) EXPECT_NE(b->ReadUntil("unblocked").find("unblocked"), std::string::npos);
}

// With every worker busy and the waiting room full, a request is refused at once instead
// of queueing without bound; the waiting one is served once a worker frees.
TEST_F(ServerTest, RequestsBeyondWorkersAndWaitingRoomAre503) {
  Latch started, release;
  router_.Handle("GET", "/hold", [&](const Request&, ResponseWriter& w) {
    started.Set();
    release.Wait();
    w.Write("held");
  });
  ServerOptions opts;
  opts.min_workers = 1;
  opts.max_workers = 1;
  opts.max_waiting = 1;
  Start(opts);
  RawConn first(port_);
  ASSERT_TRUE(first.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  // Of two more, one waits and the other is refused; which is which is up to the loops.
  RawConn a(port_), b(port_);
  ASSERT_TRUE(a.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
  ASSERT_GT(::poll(p, 2, 10000), 0);
  RawConn& refused = (p[0].revents & POLLIN) ? a : b;
  RawConn& waiting = &refused == &a ? b : a;
  EXPECT_THAT(refused.ReadUntil("server busy"), ::testing::StartsWith("HTTP/1.1 503 "));
  release.Set();
  EXPECT_THAT(first.ReadUntil("held"), ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(waiting.ReadUntil("held"), ::testing::StartsWith("HTTP/1.1 200 "));
}

TEST_F(ServerTest, MalformedAndOversizedHeaders) {
  ServerOptions opts;
  opts.max_header_bytes = 1024;
  opts.header_timeout = 200ms;
  opts.idle_timeout = 200ms;
  router_.Handle("GET", "/", [](const Request&, ResponseWriter& w) { w.Write("root"); });
  router_.Handle("POST", "/", [](const Request&, ResponseWriter& w) { w.Write("root"); });
  Start(opts);
  {
    RawConn c(port_);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 431 "));
  }
  {
    RawConn c(port_);
    c.Send("NOT HTTP\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 400 "));
  }
  {
    // A header that never ends is cut off by the header time-out.
    RawConn c(port_);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    EXPECT_TRUE(c.WaitClosed());
  }
  // A body that stops arriving, with a length or chunked, is cut off by the idle time-out.
  for (std::string stalled : {"Content-Length: 10\r\n\r\nabc", "Transfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    SCOPED_TRACE(stalled);
    RawConn c(port_);
    c.Send("POST / HTTP/1.1\r\nHost: x\r\n" + stalled);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(c.received(), "");
  }
}

// Oversized parts of a request the parser would otherwise keep whole (or throw on) are
// refused and the connection closed; the server goes on serving.
TEST_F(ServerTest, HostileRequestsAreRefusedAndTheServerLives) {
  router_.Handle("POST", "/echo", [](const Request& req, ResponseWriter& w) { w.Write("body=" + req.body); });
  router_.Handle("GET", "/ping", [](const Request&, ResponseWriter& w) { w.Write("pong"); });
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string many_trailers;
  while (many_trailers.size() < 200 * 1024) many_trailers += "T: v\r\n";
  std::string many_extensions;
  while (many_extensions.size() < 300 * 1024) many_extensions += ";a=b";
  struct Case {
    std::string name;
    size_t max_header_bytes;
    std::string request;
  } cases[] = {
      {"trailer field longer than a field may be", 64 * 1024,
       chunked + "3\r\nabc\r\n0\r\nT: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"header field longer than a field may be, under a larger limit", 1 << 20,
       "POST /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"header over a larger limit", 1 << 20,
       "POST /echo HTTP/1.1\r\nHost: x\r\n" + many_trailers + "\r\n"},
      {"many small trailer fields", 64 * 1024, chunked + "3\r\nabc\r\n0\r\n" + many_trailers + "\r\n"},
      {"chunk extensions", 64 * 1024, chunked + "3" + many_extensions + "\r\nabc\r\n0\r\n\r\n"},
      {"last chunk extensions", 64 * 1024, chunked + "3\r\nabc\r\n0" + many_extensions + "\r\n\r\n"},
      {"trailers over a small limit", 1024, chunked + "3\r\nabc\r\n0\r\nT: " + std::string(2000, 'a') + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.max_header_bytes = c.max_header_bytes;
    Start(opts);
    {
      RawConn conn(port_);
      ASSERT_TRUE(conn.ok());
      // The server may stop reading half-way; send from a thread so nothing blocks.
      std::thread sender([&] { conn.Send(c.request); });
      EXPECT_TRUE(conn.WaitClosed());
      sender.join();
      const std::string& got = conn.received();
      EXPECT_EQ(got.find("body="), std::string::npos) << got.substr(0, 200);
      if (!got.empty()) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ") || got.starts_with("HTTP/1.1 400 ")) << got.substr(0, 200);
      }
    }
    auto resp = client_.Do(Get("/ping"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "pong");
    server_->Shutdown(1s);
    server_.reset();
  }
}

// A body that keeps arriving but too slowly is cut off once it is past the body time plus
// what its bytes earned; a slow but steady one completes.
TEST_F(ServerTest, BodyTimeAndMinimumRate) {
  router_.Handle("POST", "/echo", [](const Request& req, ResponseWriter& w) {
    w.Write("got " + std::to_string(req.body.size()));
  });
  ServerOptions opts;
  opts.idle_timeout = 0ms;  // no limit on a single pause: only the body time cuts
  opts.body_timeout = 300ms;
  opts.min_body_rate = 1024;  // each 512 bytes earn 500 ms
  Start(opts);
  {
    // One byte every 20 ms of a 1000-byte body: the body never earns its time.
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
      if (!conn.Send("a")) break;
      pollfd p{conn.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char b[64];
        closed = ::recv(conn.fd(), b, sizeof b, 0) <= 0;
      }
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(conn.received().find("got"), std::string::npos);
  }
  {
    // 512 bytes every 100 ms: longer than the body time, but at a good rate.
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n"));
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(conn.Send(std::string(512, 'b')));
    }
    EXPECT_NE(conn.ReadUntil("got 4096").find("got 4096"), std::string::npos);
  }
}

// Handlers run on the event loop answer like any other, also when their answer is larger
// than the socket takes at once or is flushed, and keep-alive and pipelining go on.
TEST_F(ServerTest, InlineHandlers) {
  router_.Handle("GET", "/ping", [](const Request&, ResponseWriter& w) { WriteNoContent(w); },
                 {.inline_handler = true});
  router_.Handle("GET", "/big", [](const Request&, ResponseWriter& w) {
    w.Write(std::string(3 << 20, 'b'));
    w.Flush();
    w.Write("end");
  }, {.inline_handler = true});
  router_.Handle("GET", "/throws", [](const Request&, ResponseWriter&) { throw std::runtime_error("x"); },
                 {.inline_handler = true});
  router_.Handle("GET", "/pooled", [](const Request&, ResponseWriter& w) { w.Write("pooled"); });
  Start();
  for (int i = 0; i < 3; ++i) {
    auto resp = client_.Do(Get("/ping"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 204);
  }
  auto big = client_.Do(Get("/big"));
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->body.size(), (3u << 20) + 3);
  EXPECT_TRUE(big->body.ends_with("end"));
  auto thrown = client_.Do(Get("/throws"));
  ASSERT_TRUE(thrown) << thrown.error().message();
  EXPECT_EQ(thrown->status, 500);
  RawConn c(port_);
  c.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /pooled HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c.ReadAll();
  size_t first = got.find("HTTP/1.1 204"), second = got.rfind("HTTP/1.1 204");
  EXPECT_NE(first, second) << got;
  EXPECT_LT(first, got.find("pooled"));
  EXPECT_GT(second, got.find("pooled"));
}

// Once an answer is out, the server's next read waits for the socket without trying it
// first; bytes that come later, in pieces with pauses between them or straight after the
// answer, must each still be noticed (a missed one leaves the connection hanging).
TEST_F(ServerTest, NextRequestInPiecesOnAKeptConnection) {
  router_.Handle("GET", "/inline", [](const Request&, ResponseWriter& w) { w.Write("done"); },
                 {.inline_handler = true});
  router_.Handle("GET", "/pooled", [](const Request&, ResponseWriter& w) { w.Write("done"); });
  router_.Handle("POST", "/echo", [](const Request& req, ResponseWriter& w) { w.Write(req.body + "|done"); });
  Start();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // one request, sent piece by piece
  };
  const std::vector<Case> cases = {
      {"whole inline", {"GET /inline HTTP/1.1\r\nHost: x\r\n\r\n"}},
      {"whole pooled", {"GET /pooled HTTP/1.1\r\nHost: x\r\n\r\n"}},
      {"split head", {"GET /inl", "ine HTTP/1.1\r\nHo", "st: x\r\n\r\n"}},
      {"split before the blank line", {"GET /pooled HTTP/1.1\r\nHost: x\r\n", "\r\n"}},
      {"body later", {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n", "ab", "cd"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(port_);
    ASSERT_TRUE(c.ok());
    for (int round = 0; round < 20; ++round) {
      for (size_t i = 0; i < tc.pieces.size(); ++i) {
        if (i > 0 || round % 2 == 1) std::this_thread::sleep_for(2ms);  // odd rounds: a pause after the answer too
        ASSERT_TRUE(c.Send(tc.pieces[i]));
      }
      std::string got = c.ReadUntil("done");
      ASSERT_TRUE(got.ends_with("done")) << "round " << round << ": " << got;
      c.Consume();
    }
  }
}

// A keep-alive connection left idle gives up its buffers (and the state of its last
// exchange) after a short while; it must serve on as before, over requests bigger than
// its idle read, pipelined ones included, and still close when the server drains.
TEST_F(ServerTest, ConnectionsIdleLongEnoughToReleaseTheirBuffers) {
  router_.Handle("GET", "/inline", [](const Request&, ResponseWriter& w) { w.Write("inline"); },
                 {.inline_handler = true});
  router_.Handle("GET", "/pooled", [](const Request&, ResponseWriter& w) { w.Write("pooled"); });
  router_.Handle("POST", "/echo", [](const Request& req, ResponseWriter& w) { w.Write(req.body); });
  Start();
  // Longer than the server waits before it releases an idle connection's buffers.
  const auto idle_gap = 300ms;
  for (std::string path : {"/inline", "/pooled"}) {
    SCOPED_TRACE(path);
    RawConn c(port_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.ReadUntil(path.substr(1)).find(path.substr(1)), std::string::npos);
    c.Consume();
    std::this_thread::sleep_for(idle_gap);
    const std::string body(20000, 'e');
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + body + "GET " + path +
                       " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = c.ReadUntil("\r\n\r\n" + path.substr(1));
    EXPECT_NE(got.find(body), std::string::npos);
    EXPECT_LT(got.find(body), got.rfind(path.substr(1)));
    c.Consume();
    std::this_thread::sleep_for(idle_gap);
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.ReadUntil(path.substr(1)).find(path.substr(1)), std::string::npos);
  }
  // A released connection is closed by the drain like any idle one.
  RawConn idle(port_);
  ASSERT_TRUE(idle.Send("GET /inline HTTP/1.1\r\nHost: x\r\n\r\n"));
  idle.ReadUntil("inline");
  std::this_thread::sleep_for(idle_gap);
  server_->Shutdown(5s);
  EXPECT_TRUE(idle.WaitClosed());
  server_.reset();
}

TEST_F(ServerTest, HandlerThatThrows) {
  router_.Handle("GET", "/before", [](const Request&, ResponseWriter&) { throw std::runtime_error("x"); });
  router_.Handle("GET", "/after-write", [](const Request&, ResponseWriter& w) {
    w.header().Set("Content-Type", "application/json");
    w.header().Set("X-Partial", "1");
    w.Write(R"({"partial":)");
    throw std::runtime_error("x");
  });
  router_.Handle("GET", "/after-flush", [](const Request&, ResponseWriter& w) {
    w.Write("streamed");
    w.Flush();
    throw std::runtime_error("x");
  });
  std::mutex log_mu;
  std::string logged;
  base::log::SetSink(base::log::Format::kText, [&](std::string_view line) {
    std::lock_guard l(log_mu);
    logged += line;
  });
  struct Restore {
    ~Restore() { base::log::SetSink(base::log::Format::kText, nullptr); }
  } restore;
  Start();
  // Nothing sent yet: the whole reply becomes the plain 500, without what was written.
  for (std::string path : {"/before", "/after-write"}) {
    SCOPED_TRACE(path);
    auto resp = client_.Do(Get(path));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body, "internal error\n");
    EXPECT_EQ(resp->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(resp->headers.Has("X-Partial"));
  }
  // The status is out: the reply is cut off, which the client sees as an error.
  EXPECT_FALSE(client_.Do(Get("/after-flush")));
  // Each is logged with its route, never silently.
  std::lock_guard l(log_mu);
  for (std::string path : {"/before", "/after-write", "/after-flush"})
    EXPECT_THAT(logged, ::testing::HasSubstr("handler failed method=GET path=" + path + " err=x\n")) << logged;
}

// A service callback that throws inside the connection's own code: the connection closes
// and its exchange no longer counts as in flight, so a drain does not wait for it.
TEST_F(ServerTest, FailureInsideTheConnectionEndsItsExchange) {
  router_.Handle("GET", "/x", [](const Request&, ResponseWriter& w) { w.Write("x"); });
  Service svc = router_.AsService();
  svc.run_inline = [](const Request&) -> bool { throw std::runtime_error("broken service"); };
  server_ = std::make_unique<Server>(ServerOptions{}, svc);
  auto addr = server_->ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  RawConn c(testing::PortOf(*addr));
  ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(server_->InFlight(), 0u);
}

TEST_F(ServerTest, StreamQueueServesHandedInStreams) {
  router_.Handle("GET", "/who", [](const Request& req, ResponseWriter& w) { w.Write(req.remote_addr); });
  Start();
  auto queue = server_->AddStreamListener(nullptr);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_TRUE(queue->Push(sv[0], "relay:203.0.113.7:443"));
  RawConn c(sv[1], true);
  c.Send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("relay:203.0.113.7:443");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_TRUE(got.ends_with("relay:203.0.113.7:443"));
  server_->Shutdown(1s);
  int sv2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv2), 0);
  EXPECT_FALSE(queue->Push(sv2[0], "late"));
  ::close(sv2[1]);
}


// Requests framed by hand: what the server answers and whether bytes after the head could
// be read as a second, smuggled request.
TEST_F(ServerTest, RequestFraming) {
  router_.Handle("POST", "/echo", [](const Request& req, ResponseWriter& w) { w.Write("body=" + req.body); });
  router_.Handle("GET", "/echo", [](const Request& req, ResponseWriter& w) { w.Write("body=" + req.body); });
  router_.Handle("GET", "/smuggled", [](const Request&, ResponseWriter& w) { w.Write("smuggled"); });
  Start();
  const std::string smuggle = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, request;
    std::string status;  // the first status line's code
    std::string body;    // expected in the answer when not empty
  } cases[] = {
      {"length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "200", "body=abc"},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "200", "body=abc"},
      {"same length twice", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "200", "body=abc"},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400", ""},
      {"length list", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 4\r\n\r\nabcd", "400", ""},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc", "400", ""},
      {"chunked and length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400", ""},
      {"length and chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "400", ""},
      {"chunked in capitals", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "200", "body=abc"},
      // Without chunked last the body's length is unknown.
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggle, "400", ""},
      {"unknown coding and length", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", "400", ""},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + smuggle, "400", ""},
      {"chunked not last", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggle, "400", ""},
      {"empty coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,chunked\r\n\r\n0\r\n\r\n", "400", ""},
      // Framed, but with a coding the server does not decode.
      {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501", ""},
      {"chunked in a second field", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501", ""},
      {"no host", "GET /echo HTTP/1.1\r\n\r\n", "400", ""},
      {"two hosts", "GET /echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400", ""},
      {"no host in HTTP/1.0", "GET /echo HTTP/1.0\r\n\r\n", "200", "body="},
      {"space before colon", "GET /echo HTTP/1.1\r\nHost: x\r\nX-A : one\r\n\r\n", "400", ""},
      {"control byte in value", std::string("GET /echo HTTP/1.1\r\nHost: x\r\nX-A: o\x01ne\r\n\r\n"), "400", ""},
      {"bare line feed", "GET /echo HTTP/1.1\nHost: x\n\n", "400", ""},
      {"bad escape in path", "GET /ec%zzho HTTP/1.1\r\nHost: x\r\n\r\n", "400", ""},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", "400", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.ok());
    conn.Send(c.request);
    ::shutdown(conn.fd(), SHUT_WR);
    // Answered, then closed: the client has nothing more to send.
    EXPECT_TRUE(conn.WaitClosed());
    const std::string& got = conn.received();
    EXPECT_TRUE(got.starts_with("HTTP/1.") && got.substr(8, 5) == " " + c.status + " ") << got;
    if (!c.body.empty()) {
      EXPECT_NE(got.find(c.body), std::string::npos) << got;
    }
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
  }
}

// A line of a chunked body ended by a bare LF (no CR anywhere after it) is refused at once,
// not left waiting for a CR until the body time runs out.
TEST_F(ServerTest, ChunkedLineEndedByABareLineFeedIsRefusedAtOnce) {
  router_.Handle("POST", "/echo", [](const Request& req, ResponseWriter& w) { w.Write("body=" + req.body); });
  Start();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string body : {"5\nhello\n0\n\n", "3\r\nabc\r\n0\r\nT: v\n\n", "3;x=y\nabc\n"}) {
    SCOPED_TRACE(body);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(head + body));  // and nothing more: the connection stays open
    const std::string got = conn.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << "'" << got << "'";
  }
}

}  // namespace
}  // namespace net

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::Latch;
using testing::RawConn;

// At the connection cap a new connection closes the oldest one that has no request in
// progress; connections inside a request are kept, and when all are, the new one goes.
TEST(ServerConnectionCap, OldestQuietConnectionMakesRoom) {
  Router router;
  Latch started, release;
  router.Handle("GET", "/hold", [&](const Request&, ResponseWriter& w) {
    started.Set();
    release.Wait();
    w.Write("held");
  });
  router.Handle("GET", "/ok", [](const Request&, ResponseWriter& w) { w.Write("ok"); });
  Server srv(ServerOptions{.max_connections = 3}, router.AsService());
  auto addr = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr) << addr.error().message();
  const int port = testing::PortOf(*addr);

  RawConn busy(port);
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  RawConn silent1(port), silent2(port);  // connected, never a byte
  ASSERT_TRUE(silent1.ok() && silent2.ok());
  RawConn fresh(port);
  ASSERT_TRUE(fresh.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(fresh.ReadUntil("ok").find("200 OK"), std::string::npos);
  EXPECT_TRUE(silent1.WaitClosed()) << "the oldest silent connection made room";

  // Now busy, silent2 and fresh are open; fresh is quiet again after its answer and older
  // than nothing but silent2 precedes it.
  RawConn next(port);
  ASSERT_TRUE(next.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(next.ReadUntil("ok").find("200 OK"), std::string::npos);
  EXPECT_TRUE(silent2.WaitClosed());

  release.Set();
  EXPECT_NE(busy.ReadUntil("held").find("held"), std::string::npos) << "a request in progress is never closed";
}

TEST(ServerConnectionCap, EveryConnectionBusyClosesTheNewOne) {
  Router router;
  Latch release;
  std::atomic<int> started{0};
  Latch both;
  router.Handle("GET", "/hold", [&](const Request&, ResponseWriter& w) {
    if (++started == 2) both.Set();
    release.Wait();
    w.Write("held");
  });
  Server srv(ServerOptions{.max_connections = 2}, router.AsService());
  auto addr = srv.ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(addr);
  const int port = testing::PortOf(*addr);
  RawConn a(port), b(port);
  ASSERT_TRUE(a.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(both.Wait());
  RawConn c(port);
  ASSERT_TRUE(c.ok());
  c.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.received(), "");
  release.Set();
  EXPECT_NE(a.ReadUntil("held").find("held"), std::string::npos);
  EXPECT_NE(b.ReadUntil("held").find("held"), std::string::npos);
}

}  // namespace
}  // namespace net
