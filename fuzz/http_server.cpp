// The HTTP/1.1 server's request reading (`net`): the input is what a client sends on one
// connection (handed to a real server through its stream queue); the server must answer
// or close, and close once the client has sent everything and stopped, within its
// timeouts. Routes echo bodies (one with a small cap), read path values and queries,
// and stream a chunked answer with trailers.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "net/router.h"
#include "net/server.h"
#include "net/writer.h"
#include "fuzz/fuzz.h"

namespace {

using namespace std::chrono_literals;

struct Setup {
  net::Router router;
  std::unique_ptr<net::Server> server;
  std::shared_ptr<net::StreamQueue> queue;
  Setup() {
    net::IgnoreSigpipe();
    router.Handle("POST", "/echo", [](const net::Request& req, net::ResponseWriter& w) {
      w.header().Set("Content-Type", "application/octet-stream");
      w.Write(req.body);
    });
    router.Handle("PUT", "/small", [](const net::Request& req, net::ResponseWriter& w) { w.Write(req.body); },
                  net::RouteOptions{.max_body = 16});
    router.Handle("GET", "/items/{id}", [](const net::Request& req, net::ResponseWriter& w) {
      w.Write(req.PathValue("id"));
      w.Write(req.QueryValue("q"));
      for (const auto& f : req.headers.Values("X-Tag")) w.Write(f);
    });
    router.Handle("GET", "/stream", [](const net::Request& req, net::ResponseWriter& w) {
      w.trailers().Set("X-Done", "1");
      w.Write(req.target);
      w.Flush();
      w.Write("tail");
    });
    router.EnableHeadForGet();
    net::ServerOptions opts;
    opts.io_threads = 1;
    opts.min_workers = 1;
    opts.max_workers = 4;
    opts.header_timeout = 2s;
    opts.idle_timeout = 2s;
    opts.body_timeout = 2s;
    opts.max_header_bytes = 8 * 1024;
    opts.max_body_bytes = 64 * 1024;
    server = std::make_unique<net::Server>(opts, router.AsService());
    queue = server->AddStreamListener(nullptr);
  }
};

Setup& S() {
  static Setup* s = new Setup;  // lives for the whole process
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& s = S();
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  FUZZ_CHECK(s.queue->Push(sv[0], "fuzz:1"));
  int fd = sv[1];
  FUZZ_CHECK(::fcntl(fd, F_SETFL, O_NONBLOCK) == 0);

  // Send everything, then half-close, while reading whatever the server answers, until
  // it closes. Its timeouts end every connection well inside the limit.
  size_t sent = 0;
  bool closed_write = false;
  char buf[16384];
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    if (sent == size && !closed_write) {
      ::shutdown(fd, SHUT_WR);
      closed_write = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (closed_write ? 0 : POLLOUT)), 0};
    int n = ::poll(&p, 1, 100);
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    if (n <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t w = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<size_t>(w);
      else if (w < 0 && errno != EAGAIN) closed_write = true;  // the server has closed
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN)) break;
    }
  }
  ::close(fd);
  return 0;
}
