// The HTTP/1.1 client's reply reading on its plain loopback path (`net`): the input is
// what a server sends back on one connection before it closes. A Do (with a small body
// cap) and a Stream each read it on a connection of their own, the Stream's arriving in
// small writes, so the two see it cut at different places. Neither may crash or wait out
// its time limit (the server always closes); what they make of the same bytes must agree
// wherever the cap does not decide, and no body is longer than what was sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "net/client.h"
#include "net/transport.h"
#include "fuzz/fuzz.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBody = 1024;

struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    FUZZ_CHECK(::listen(fd, 16) == 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

Listener& L() {
  static Listener* l = new Listener;  // lives for the whole process
  return *l;
}

// Waits up to `ms` for `events` on `fd`.
bool Ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0;
}

// One connection: reads the request head (so closing later sends no reset for unread
// bytes), sends the reply in writes of `write_size` bytes (0: one write), then closes.
void ServeOne(int fd, std::string_view reply, size_t write_size) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buf[4096];
  const auto deadline = Clock::now() + 2s;
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 64 * 1024 && Clock::now() < deadline) {
    if (!Ready(fd, POLLIN, 100)) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  if (write_size == 0) write_size = reply.size();
  while (!reply.empty() && Clock::now() < deadline) {
    if (!Ready(fd, POLLOUT, 100)) continue;
    const ssize_t n = ::send(fd, reply.data(), std::min(write_size, reply.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;  // the client has gone
    reply.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// Serves every connection that comes until told to stop: the first gets the reply in one
// write, later ones in small writes.
class Server {
 public:
  explicit Server(std::string_view reply, size_t write_size) : reply_(reply), write_size_(write_size) {
    thread_ = std::thread([this] {
      for (int conn = 0; !stop_.load();) {
        if (!Ready(L().fd, POLLIN, 10)) continue;
        const int fd = ::accept4(L().fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ServeOne(fd, reply_, conn++ == 0 ? 0 : write_size_);
      }
    });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::string_view reply_;
  size_t write_size_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply = fuzz::Text(data, size);
  const std::string url = "http://127.0.0.1:" + std::to_string(L().port) + "/r";
  Server server(reply, 1 + size % 7);
  // No kept connections: each call reads the reply from its start on a new one.
  net::Client client(net::ClientOptions{.timeout = 10s, .max_idle_per_host = 0, .max_body = kMaxBody});

  auto done = client.Do({.url = url});
  std::string streamed;
  auto streamed_r = client.Stream(
      {.url = url}, [](const net::ClientResponse&) { return true; },
      [&](std::string_view bytes) {
        FUZZ_CHECK(!bytes.empty());
        streamed.append(bytes);
        return true;
      });

  // The server closed after its bytes: running out of time means a read went on past it.
  FUZZ_CHECK(done || !done.error().Is(net::fail::kTimeout));
  FUZZ_CHECK(streamed_r || !streamed_r.error().Is(net::fail::kTimeout));
  FUZZ_CHECK(streamed.size() <= size);
  if (done) {
    FUZZ_CHECK(done->status >= 100 && done->status <= 999);
    FUZZ_CHECK(done->body.size() <= kMaxBody && done->body.size() <= size);
  }
  if (streamed_r) {
    FUZZ_CHECK(streamed_r->body.empty());
    FUZZ_CHECK(streamed_r->status >= 100 && streamed_r->status <= 999);
  }
  // The same bytes, cut elsewhere, read the same, unless the cap refused the captured body.
  const bool capped = !done && Contains(done.error().message(), "response body too large");
  if (!capped) FUZZ_CHECK(done.has_value() == streamed_r.has_value());
  if (done && streamed_r) {
    FUZZ_CHECK(done->status == streamed_r->status);
    FUZZ_CHECK(done->headers.fields() == streamed_r->headers.fields());
    FUZZ_CHECK(done->trailers.fields() == streamed_r->trailers.fields());
    FUZZ_CHECK(done->body == streamed);
  }
  return 0;
}
