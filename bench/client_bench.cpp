// The HTTP client's own cost per exchange: one net::Client on the main thread sends
// requests one after another over a kept connection to a bare loopback server (a thread
// per connection that reads a request and writes a canned reply, so next to nothing of
// the time is the server's). Workloads:
//   json  POST of 100 bytes, a 700-byte reply with Content-Length (Do)
//   sse   POST, a chunked reply of 18 events, each written with its own send (Stream)
//   big   GET of a 4 MiB reply (Stream): the read loop's throughput
// Prints microseconds per request for json and sse and MiB/s for big, each the best of
// ROUNDS (5) runs of REQUESTS (20000) requests (big: REQUESTS / 200), and the client
// thread's own CPU time per request (user and system; steadier than the wall time on a
// shared machine).
//
// The client's syscalls per request: strace -c (without -f) counts the main thread only,
// which is the client; `ONLY=json` runs one workload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/client.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread, in microseconds.
double threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

constexpr size_t kBigSize = 4u << 20;

std::string jsonReply() {
  std::string body = R"({"id":"chatcmpl-bench","object":"chat.completion","choices":[{"message":{"content":")" +
                     std::string(600, 'a') + R"("}}]})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The head, the events (one send each) and the last chunk.
std::vector<std::string> sseReply() {
  std::vector<std::string> out{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"};
  const std::string event =
      R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"word "}}]})"
      "\n\n";
  char hex[16];
  for (int i = 0; i < 18; ++i) {
    std::snprintf(hex, sizeof hex, "%zx\r\n", event.size());
    out.push_back(hex + event + "\r\n");
  }
  out.push_back("0\r\n\r\n");
  return out;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Answers each request of a connection by its path: /json, /sse, /big.
void serveConn(int fd) {
  static const std::string json = jsonReply();
  static const std::vector<std::string> sse = sseReply();
  static const std::string big =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigSize) + "\r\n\r\n" + std::string(kBigSize, 'b');
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buf[16384];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(fd);
      in.append(buf, static_cast<size_t>(n));
    }
    size_t body = 0;
    if (size_t cl = in.find("Content-Length: "); cl != std::string::npos && cl < end) body = std::stoul(in.substr(cl + 16));
    while (in.size() < end + 4 + body) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(fd);
      in.append(buf, static_cast<size_t>(n));
    }
    const bool ok = in.starts_with("GET /big") ? sendAll(fd, big)
                    : in.starts_with("POST /sse")
                        ? std::all_of(sse.begin(), sse.end(), [&](const std::string& p) { return sendAll(fd, p); })
                        : sendAll(fd, json);
    if (!ok) return (void)::close(fd);
    in.erase(0, end + 4 + body);
  }
}

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

struct Workload {
  const char* name;
  double (*run)(net::Client&, const std::string& base, int n);
};

double runJSON(net::Client& c, const std::string& base, int n) {
  net::ClientRequest req{.method = "POST", .url = base + "/json", .body = std::string(100, 'x')};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer bench-token");
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = c.Do(req);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "json: %s\n", r ? "bad status" : r.error().message().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

double runSSE(net::Client& c, const std::string& base, int n) {
  net::ClientRequest req{.method = "POST", .url = base + "/sse", .body = R"({"stream":true})"};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "text/event-stream");
  size_t got = 0;
  net::HeadCallback on_head = [](const net::ClientResponse&) { return true; };
  net::BodyCallback on_body = [&](std::string_view p) {
    got += p.size();
    return true;
  };
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = c.Stream(req, on_head, on_body);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "sse: %s\n", r ? "bad status" : r.error().message().c_str());
      std::exit(1);
    }
  }
  if (got == 0) std::exit(1);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

// MiB/s, returned as a negative "cost" so that the best run is the smallest figure.
double runBig(net::Client& c, const std::string& base, int n) {
  n = std::max(1, n / 200);
  net::ClientRequest req{.url = base + "/big"};
  size_t got = 0;
  net::HeadCallback on_head = [](const net::ClientResponse&) { return true; };
  net::BodyCallback on_body = [&](std::string_view p) {
    got += p.size();
    return true;
  };
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = c.Stream(req, on_head, on_body);
    if (!r || r->status != 200) std::exit(1);
  }
  if (got != kBigSize * n) std::exit(1);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return -(static_cast<double>(got) / (1 << 20) / secs);
}

}  // namespace

int main() {
  int port = 0;
  int lfd = listenLoopback(&port);
  std::thread([lfd] {
    for (;;) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      std::thread(serveConn, c).detach();
    }
  }).detach();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const int requests = envInt("REQUESTS", 20000);
  const int rounds = envInt("ROUNDS", 5);
  const char* only = std::getenv("ONLY");

  const Workload workloads[] = {{"json", runJSON}, {"sse", runSSE}, {"big", runBig}};
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(30)});
  for (const auto& w : workloads) {
    if (only && *only && std::string(only) != w.name) continue;
    w.run(client, base, std::max(1, requests / 20));  // warm up
    double best = 1e300, best_cpu = 1e300;
    for (int r = 0; r < rounds; ++r) {
      const double cpu0 = threadCPU();
      best = std::min(best, w.run(client, base, requests));
      const int n = w.run == runBig ? std::max(1, requests / 200) : requests;
      best_cpu = std::min(best_cpu, (threadCPU() - cpu0) / n);
    }
    if (best < 0) std::printf("%-5s %10.0f MiB/s      cpu %8.2f us/request\n", w.name, -best, best_cpu);
    else std::printf("%-5s %10.2f us/request cpu %8.2f us/request\n", w.name, best, best_cpu);
  }
  return 0;
}
