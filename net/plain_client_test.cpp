// The plain loopback path of net::Client against replies written by hand: framings our
// own server never sends, interim replies, broken and oversized replies, and what a kept
// connection may carry between two exchanges. The event loop's exchange (LoopClient),
// which speaks the same way, runs through the same cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/strings.h"
#include "net/client.h"
#include "net/loop_client.h"
#include "net/transport.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// What the server does after reading one request.
struct Step {
  std::string reply;    // bytes sent back (none: the request goes unanswered)
  std::chrono::milliseconds delay{0};  // a pause before the reply
  size_t write_size = 0;  // > 0: sent in writes of this many bytes with a pause between
  bool close = false;   // the server closes after the reply
  bool hang = false;    // the server then sends nothing more until it is torn down
  std::string unasked;  // sent a moment after the reply, while the connection is idle
};

// A loopback server answering from a script: the i-th accepted connection carries out
// the i-th list of steps, one per request it reads, and then reads (and records) what
// else comes until the client closes. Every request is kept as received.
class ScriptServer {
 public:
  struct Seen {
    int conn;
    std::string raw;
  };

  explicit ScriptServer(std::vector<std::vector<Step>> conns) : scripts_(std::move(conns)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~ScriptServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    for (auto& t : handlers_) t.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return base::StrCat("http://127.0.0.1:", std::to_string(port_), path);
  }

  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  int accepted() {
    std::lock_guard l(mu_);
    return static_cast<int>(handlers_.size());
  }
  // Waits (up to 10 s) until connection `conn` has carried out `steps` of its steps.
  bool WaitSteps(int conn, size_t steps, std::chrono::milliseconds wait = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, wait, [&] { return done_.size() > static_cast<size_t>(conn) && done_[conn] >= steps; });
  }
  // Waits (up to 10 s) until `n` requests have arrived.
  bool WaitRequests(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return seen_.size() >= n; });
  }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard l(mu_);
      const int conn = static_cast<int>(handlers_.size());
      open_.insert(fd);
      done_.push_back(0);
      handlers_.emplace_back([this, fd, conn] { Serve(fd, conn); });
    }
  }

  static bool SendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One request: the head up to its blank line, then Content-Length bytes of body.
  static bool ReadRequest(int fd, std::string& in, std::string& raw) {
    char buf[8192];
    auto more = [&] {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    };
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return false;
    end += 4;
    size_t body = 0;
    for (size_t at = in.find("\r\n") + 2; at < end - 2;) {
      const size_t eol = in.find("\r\n", at);
      const std::string_view line(in.data() + at, eol - at);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && base::EqualFold(line.substr(0, colon), "Content-Length"))
        body = std::stoul(std::string(base::TrimSpace(line.substr(colon + 1))));
      at = eol + 2;
    }
    while (in.size() < end + body)
      if (!more()) return false;
    raw = in.substr(0, end + body);
    in.erase(0, end + body);
    return true;
  }

  void Serve(int fd, int conn) {
    const std::vector<Step> none;
    const std::vector<Step>& script = conn < static_cast<int>(scripts_.size()) ? scripts_[conn] : none;
    std::string in, raw;
    bool open = true;
    auto step_done = [&] {
      {
        std::lock_guard l(mu_);
        ++done_[conn];
      }
      cv_.notify_all();
    };
    for (const Step& s : script) {
      if (!ReadRequest(fd, in, raw)) break;
      {
        std::lock_guard l(mu_);
        seen_.push_back({conn, raw});
      }
      cv_.notify_all();
      std::this_thread::sleep_for(s.delay);
      if (s.write_size == 0) {
        SendAll(fd, s.reply);
      } else {
        for (size_t at = 0; at < s.reply.size(); at += s.write_size) {
          if (at > 0) std::this_thread::sleep_for(1ms);
          if (!SendAll(fd, std::string_view(s.reply).substr(at, s.write_size))) break;
        }
      }
      if (s.hang) {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stopping_; });
        break;
      }
      if (!s.unasked.empty()) {
        std::this_thread::sleep_for(20ms);
        SendAll(fd, s.unasked);
      }
      if (s.close) {
        Close(fd);
        open = false;
        step_done();
        break;
      }
      step_done();
    }
    // Past the script: record what else arrives, answer nothing, until the client closes.
    while (open && ReadRequest(fd, in, raw)) {
      std::lock_guard l(mu_);
      seen_.push_back({conn, raw});
    }
    if (open) Close(fd);
  }

  void Close(int fd) {
    std::lock_guard l(mu_);
    open_.erase(fd);
    ::close(fd);
  }

  std::vector<std::vector<Step>> scripts_;
  int listen_fd_ = -1, port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> handlers_;
  std::set<int> open_;
  std::vector<size_t> done_;
  std::vector<Seen> seen_;
  bool stopping_ = false;
};

// A bounded time limit for every exchange, so a client waiting for bytes that never come
// fails the test instead of hanging it.
ClientOptions Opts() { return ClientOptions{.timeout = 5s}; }

// Do, or Stream with what its body callback got joined.
struct Outcome {
  base::Result<ClientResponse> r;
  std::string streamed;
  int heads = 0;
};

// The three ways a reply is read: Do, Stream, and the event loop's exchange.
enum class Way { kDo, kStream, kLoop };
constexpr Way kWays[] = {Way::kDo, Way::kStream, Way::kLoop};
const char* WayName(Way w) { return w == Way::kDo ? " (Do)" : w == Way::kStream ? " (Stream)" : " (loop)"; }

// The exchange of a LoopClient with the client's options, on this thread's own loop (kept
// from call to call, as a server's loop keeps its connections), run until it is done or
// 20 s have passed (an exchange that never ends fails the test instead of hanging it).
Outcome CallOnLoop(const Client& client, const ClientRequest& req) {
  thread_local boost::asio::io_context loop;
  struct State {
    Outcome o{ClientResponse{}, "", 0};
    bool done = false;
  };
  auto st = std::make_shared<State>();
  SetThisLoop(&loop);
  LoopClient(client.options())
      .Start({.method = req.method, .url = req.url, .headers = req.headers, .body = req.body, .stop = req.stop,
              .timeout = req.timeout},
             {.on_head =
                  [st](const ClientResponse&) {
                    ++st->o.heads;
                    return true;
                  },
              .on_body =
                  [st](std::string_view p, const ClientResponse&) {
                    st->o.streamed.append(p);
                    return true;
                  },
              .on_done =
                  [st](base::Result<ClientResponse> r) {
                    st->o.r = std::move(r);
                    st->done = true;
                  }});
  loop.restart();
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!st->done && std::chrono::steady_clock::now() < limit) {
    if (loop.run_one_for(100ms) == 0 && loop.stopped()) loop.restart();
  }
  SetThisLoop(nullptr);
  if (!st->done) {
    ADD_FAILURE() << "the loop's exchange did not end";
    return {base::Err("did not end"), "", 0};
  }
  return std::move(st->o);
}

Outcome Call(Client& client, const ClientRequest& req, Way way) {
  if (way == Way::kDo) return {client.Do(req), "", 0};
  if (way == Way::kLoop) return CallOnLoop(client, req);
  Outcome o{ClientResponse{}, "", 0};
  o.r = client.Stream(
      req,
      [&](const ClientResponse&) {
        ++o.heads;
        return true;
      },
      [&](std::string_view p) {
        o.streamed.append(p);
        return true;
      });
  return o;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string Chunked(std::string_view chunks) {
  return base::StrCat("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunks);
}

// One reply on one connection, through Do and through Stream: what the caller gets.
struct ReplyCase {
  const char* name;
  std::vector<Step> script;
  std::string method = "GET";
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // each must be present
  std::vector<std::string> absent;                           // header names that must not be
  std::vector<std::pair<std::string, std::string>> trailers;
  std::string_view kind;     // the error's kind; empty when the exchange succeeds
  std::string error;         // text the error's message holds
  std::optional<std::string> streamed;  // on error: what Stream delivered before it
};

void RunReplyCase(const ReplyCase& c, Way way) {
  SCOPED_TRACE(base::StrCat(c.name, WayName(way)));
  const bool stream = way != Way::kDo;
  ScriptServer srv({c.script});
  Client client(Opts());
  Outcome o = Call(client, {.method = c.method, .url = srv.url("/x")}, way);
  if (!c.kind.empty() || !c.error.empty()) {
    ASSERT_FALSE(o.r) << "status " << o.r->status << " body " << o.r->body;
    if (!c.kind.empty()) {
      EXPECT_TRUE(o.r.error().Is(c.kind)) << o.r.error().kind() << ": " << o.r.error().message();
    }
    EXPECT_TRUE(Contains(o.r.error().message(), c.error)) << o.r.error().message();
    if (stream && c.streamed) {
      EXPECT_EQ(o.streamed, *c.streamed);
    }
    return;
  }
  ASSERT_TRUE(o.r) << o.r.error().message();
  EXPECT_EQ(o.r->status, c.status);
  if (stream) {
    EXPECT_EQ(o.heads, 1);
    EXPECT_EQ(o.r->body, "");
    EXPECT_EQ(o.streamed, c.body);
  } else {
    EXPECT_EQ(o.r->body, c.body);
  }
  for (const auto& [name, value] : c.headers) EXPECT_EQ(o.r->headers.Values(name), std::vector{value}) << name;
  for (const auto& name : c.absent) EXPECT_FALSE(o.r->headers.Has(name)) << name;
  EXPECT_EQ(o.r->trailers.size(), c.trailers.size());
  for (const auto& [name, value] : c.trailers) EXPECT_EQ(o.r->trailers.Get(name), value) << name;
}

void RunReplyCases(const std::vector<ReplyCase>& cases) {
  for (const auto& c : cases)
    for (Way way : kWays) RunReplyCase(c, way);
}

TEST(PlainClient, BodyFramings) {
  const std::string chunked_split = Chunked("5;x=y\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-Sum: abc\r\n\r\n");
  RunReplyCases({
      {.name = "content-length",
       .script = {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"}},
       .body = "hello",
       .headers = {{"X-A", "1"}, {"Content-Length", "5"}}},
      {.name = "two equal content-length fields",
       .script = {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc"}},
       .body = "abc"},
      {.name = "empty content-length body", .script = {{"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}}, .status = 201},
      {.name = "bare line ends", .script = {{"HTTP/1.1 200 OK\nContent-Length: 2\nX-A: b\n\nhi"}}, .body = "hi",
       .headers = {{"X-A", "b"}}},
      {.name = "no reason phrase", .script = {{"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n"}}, .status = 404},
      {.name = "chunked with extensions, upper-case hex and trailers",
       .script = {{Chunked("5;x=y\r\nhello\r\nA; name=\"v\"\r\n0123456789\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                           "0\r\nX-Sum: abc\r\nX-Count: 3\r\n\r\n")}},
       .body = "hello0123456789abcdefghijklmnopqrstuvwxyz",
       .absent = {"X-Sum"},
       .trailers = {{"X-Sum", "abc"}, {"X-Count", "3"}}},
      {.name = "chunked sent byte by byte",
       .script = {{.reply = chunked_split, .write_size = 1}},
       .body = "hello0123456789",
       .trailers = {{"X-Sum", "abc"}}},
      {.name = "chunked sent in odd writes",
       .script = {{.reply = chunked_split, .write_size = 7}},
       .body = "hello0123456789",
       .trailers = {{"X-Sum", "abc"}}},
      {.name = "chunked with bare line ends", .script = {{Chunked("3\nabc\n0\n\n")}}, .body = "abc"},
      {.name = "chunked wins over content-length",
       .script = {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}},
       .body = "ok"},
      {.name = "until close",
       .script = {{.reply = "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nall of it", .close = true}},
       .body = "all of it"},
      {.name = "until close, in small writes",
       .script = {{.reply = "HTTP/1.0 200 OK\r\n\r\nall of it, slowly", .write_size = 5, .close = true}},
       .body = "all of it, slowly"},
      {.name = "head reply keeps its length and has no body",
       .script = {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}},
       .method = "HEAD",
       .headers = {{"Content-Length", "100"}}},
      {.name = "204", .script = {{"HTTP/1.1 204 No Content\r\n\r\n"}}, .status = 204},
      {.name = "304 with a length", .script = {{"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n"}},
       .status = 304},
      {.name = "leading blank lines", .script = {{"\r\n\r\n" + kOk}}, .body = "ok"},
  });
}

TEST(PlainClient, InterimRepliesAreSkipped) {
  RunReplyCases({
      {.name = "100 continue",
       .script = {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: 1\r\n\r\nok"}},
       .body = "ok",
       .headers = {{"X-Final", "1"}}},
      {.name = "103 early hints then 100, byte by byte",
       .script = {{.reply = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\nX-Final: early\r\n\r\n"
                            "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                            "HTTP/1.1 202 Accepted\r\nX-Final: 1\r\nContent-Length: 4\r\n\r\ndone",
                   .write_size = 3}},
       .status = 202,
       .body = "done",
       .headers = {{"X-Final", "1"}},
       .absent = {"Link", "X-Interim"}},
  });
}

TEST(PlainClient, BrokenRepliesAreErrors) {
  const std::string kBig(300 * 1024, 'h');
  RunReplyCases({
      {.name = "conflicting content-length",
       .script = {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"}},
       .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "non-numeric content-length",
       .script = {{"HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc"}},
       .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "negative content-length",
       .script = {{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}},
       .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "list in one content-length field",
       .script = {{"HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nabc"}},
       .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "bad status code", .script = {{"HTTP/1.1 2x0 OK\r\n\r\n"}}, .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "status code below 100",
       .script = {{"HTTP/1.1 099 Odd\r\nContent-Length: 5\r\n\r\nhello"}},
       .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "status code too long", .script = {{"HTTP/1.1 2000 OK\r\n\r\n"}}, .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "not http", .script = {{"HTXP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}, .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "garbage", .script = {{"\x01\x02garbage\x7f\r\n\r\n"}}, .kind = fail::kSent,
       .error = "malformed reply"},
      // A service that is not HTTP, waiting for more: what came can never start a reply.
      {.name = "not http, then silence", .script = {{.reply = "SSH-2.0-OpenSSH_9.2\r\n", .hang = true}},
       .kind = fail::kSent, .error = "malformed reply"},
      {.name = "not http, a few bytes, then silence", .script = {{.reply = "HTP", .hang = true}},
       .kind = fail::kSent, .error = "malformed reply"},
      {.name = "bad chunk size", .script = {{Chunked("zz\r\nhello\r\n0\r\n\r\n")}}, .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "chunk size past 64 bits", .script = {{Chunked("10000000000000000\r\nx\r\n")}}, .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "chunk line past 4 KiB, whole",
       .script = {{Chunked("5;" + std::string(8000, 'e') + "\r\nhello\r\n0\r\n\r\n")}},
       .kind = fail::kSent,
       .error = "malformed reply",
       .streamed = ""},
      {.name = "chunk line past 4 KiB, in small writes",
       .script = {{.reply = Chunked("5;" + std::string(8000, 'e') + "\r\nhello\r\n0\r\n\r\n"), .write_size = 1000}},
       .kind = fail::kSent,
       .error = "malformed reply",
       .streamed = ""},
      {.name = "chunk without its line end",
       .script = {{Chunked("5\r\nhelloXX0\r\n\r\n")}},
       .kind = fail::kSent,
       .error = "malformed reply"},
      {.name = "no reply at all", .script = {{.close = true}}, .kind = fail::kSent, .error = "empty reply"},
      {.name = "closed within the head",
       .script = {{.reply = "HTTP/1.1 200 OK\r\nContent-Le", .close = true}},
       .kind = fail::kSent},
      {.name = "closed within a content-length body",
       .script = {{.reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", .close = true}},
       .kind = fail::kSent,
       .error = "closed",
       .streamed = "hello"},
      {.name = "closed within a chunk",
       .script = {{.reply = Chunked("5\r\nhello\r\n6\r\nwor"), .close = true}},
       .kind = fail::kSent,
       .error = "closed",
       .streamed = "hellowor"},
      {.name = "closed before the last chunk",
       .script = {{.reply = Chunked("5\r\nhello\r\n"), .close = true}},
       .kind = fail::kSent,
       .error = "closed",
       .streamed = "hello"},
      {.name = "closed within the trailers",
       .script = {{.reply = Chunked("5\r\nhello\r\n0\r\nX-T: 1\r\n"), .close = true}},
       .kind = fail::kSent,
       .error = "closed",
       .streamed = "hello"},
      {.name = "head past 256 KiB, whole",
       .script = {{"HTTP/1.1 200 OK\r\nX-Big: " + kBig + "\r\nContent-Length: 2\r\n\r\nok"}},
       .kind = fail::kSent,
       .error = "too large"},
      {.name = "head past 256 KiB, without end", .script = {{.reply = "HTTP/1.1 200 OK\r\nX-Big: " + kBig + kBig}},
       .kind = fail::kSent, .error = "too large"},
      {.name = "trailers past 256 KiB",
       .script = {{Chunked("2\r\nok\r\n0\r\nX-Big: " + kBig + "\r\n\r\n")}},
       .kind = fail::kSent,
       .streamed = "ok"},
  });
}

// Whether the connection of a first reply carries the second request: connection 0
// answers twice, connection 1 once; each reply names its connection in its body.
TEST(PlainClient, WhichRepliesLeaveTheConnectionForTheNext) {
  struct Case {
    const char* name;
    Step first;
    std::string method = "GET";
    bool reused;
    bool ask_close = false;  // the first request carries "Connection: close"
  } cases[] = {
      {"content-length", {kOk}, "GET", true},
      {"chunked with trailers", {Chunked("2\r\nok\r\n0\r\nX-T: 1\r\n\r\n")}, "GET", true},
      {"chunked in small writes", {.reply = Chunked("2\r\nok\r\n0\r\n\r\n"), .write_size = 3}, "GET", true},
      {"head with a length", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, "HEAD", true},
      {"204", {"HTTP/1.1 204 No Content\r\n\r\n"}, "GET", true},
      {"304", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"}, "GET", true},
      {"after 100 continue", {"HTTP/1.1 100 Continue\r\n\r\n" + kOk}, "GET", true},
      {"http/1.0 with keep-alive", {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"}, "GET",
       true},
      {"http/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "GET", false},
      {"connection: close", {"HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nok"}, "GET",
       false},
      {"until close", {.reply = "HTTP/1.1 200 OK\r\n\r\nok", .close = true}, "GET", false},
      {"unknown transfer coding", {.reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nok", .close = true},
       "GET", false},
      {"bytes past the body", {kOk + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"}, "GET", false},
      {"the client asked to close", {kOk}, "GET", false, true},
      {"unasked reply while idle", {.reply = kOk, .unasked = "HTTP/1.1 408 Request Timeout\r\n\r\n"}, "GET", false},
  };
  for (const auto& c : cases) {
    for (Way way : kWays) {
      SCOPED_TRACE(base::StrCat(c.name, WayName(way)));
      const bool stream = way != Way::kDo;
      ScriptServer srv({{c.first, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nconn0"}},
                        {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nconn1"}}});
      Client client(Opts());
      ClientRequest first{.method = c.method, .url = srv.url("/first")};
      if (c.ask_close) first.headers.Add("Connection", "close");
      Outcome a = Call(client, first, way);
      ASSERT_TRUE(a.r) << a.r.error().message();
      // What the server does after its reply (close, bytes unasked) happens before the
      // second request, and has reached the client's socket.
      ASSERT_TRUE(srv.WaitSteps(0, 1));
      std::this_thread::sleep_for(20ms);
      Outcome b = Call(client, {.url = srv.url("/second")}, way);
      ASSERT_TRUE(b.r) << b.r.error().message();
      EXPECT_EQ(b.r->status, 200);
      const std::string want = c.reused ? "conn0" : "conn1";
      EXPECT_EQ(stream ? b.streamed : b.r->body, want);
      auto seen = srv.seen();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].conn, c.reused ? 0 : 1);
      EXPECT_TRUE(seen[1].raw.starts_with("GET /second ")) << seen[1].raw;
    }
  }
}

// A kept connection the server drops once it has read the next request: that request
// goes again on a new connection, unless it must not reach the server twice.
TEST(PlainClient, KeptConnectionLostBeforeTheReply) {
  for (bool no_replay : {false, true}) {
    SCOPED_TRACE(no_replay ? "no_replay" : "replayable");
    ScriptServer srv({{{kOk}, {.close = true}}, {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nconn1"}}});
    Client client(Opts());
    ASSERT_TRUE(client.Do({.url = srv.url("/first")}));
    ClientRequest post{.method = "POST", .url = srv.url("/act"), .body = "x"};
    post.no_replay = no_replay;
    auto r = client.Do(post);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "conn1");
    auto seen = srv.seen();
    std::vector<int> acts;
    for (const auto& s : seen)
      if (s.raw.starts_with("POST /act ")) acts.push_back(s.conn);
    // Replayable: it reached connection 0, which died, then went again on connection 1.
    const std::vector<int> want = no_replay ? std::vector<int>{1} : std::vector<int>{0, 1};
    EXPECT_EQ(acts, want);
  }
}

TEST(PlainClient, NoReplayRequestLostOnItsNewConnectionIsNotSentAgain) {
  ScriptServer srv({{{kOk}}, {{.close = true}}, {{kOk}}});
  Client client(Opts());
  ASSERT_TRUE(client.Do({.url = srv.url("/first")}));
  ClientRequest post{.method = "POST", .url = srv.url("/act"), .body = "x"};
  post.no_replay = true;
  auto r = client.Do(post);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(fail::kSent)) << r.error().message();
  int acts = 0;
  for (const auto& s : srv.seen()) acts += s.raw.starts_with("POST /act ");
  EXPECT_EQ(acts, 1);
  EXPECT_EQ(srv.accepted(), 2);
}

// The server closes a kept connection while it is idle: the next request, no_replay or
// not, goes out once on a new connection and succeeds.
TEST(PlainClient, KeptConnectionClosedWhileIdle) {
  for (bool no_replay : {false, true}) {
    SCOPED_TRACE(no_replay ? "no_replay" : "replayable");
    ScriptServer srv({{{.reply = kOk, .close = true}}, {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nconn1"}}});
    Client client(Opts());
    ASSERT_TRUE(client.Do({.url = srv.url("/first")}));
    ASSERT_TRUE(srv.WaitSteps(0, 1));
    ClientRequest post{.method = "POST", .url = srv.url("/act"), .body = "x"};
    post.no_replay = no_replay;
    auto r = client.Do(post);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "conn1");
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].conn, 1);
  }
}

TEST(PlainClient, ConnectFailuresAndTimeouts) {
  {
    // A bound socket that does not listen: its port refuses connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Client client(Opts());
    for (Way way : kWays) {
      SCOPED_TRACE(WayName(way));
      Outcome o = Call(client, {.url = base::StrCat("http://127.0.0.1:", std::to_string(ntohs(a.sin_port)), "/")},
                       way);
      ASSERT_FALSE(o.r);
      EXPECT_TRUE(o.r.error().Is(fail::kConnect)) << o.r.error().message();
      EXPECT_TRUE(net::NotSent(o.r.error())) << o.r.error().message();
    }
    ::close(fd);
  }
  // A server that reads the request and never answers, or answers the head's first line
  // only, or a body's first bytes, or keeps sending a body byte by byte for longer than
  // the limit:
  // the request's own time limit ends it.
  const Step short_of_reply[] = {{.hang = true},
                          {.reply = "HTTP/1.1 200 OK\r\n", .hang = true},
                          {.reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", .hang = true},
                          {.reply = Chunked("3\r\nabc\r\n"), .hang = true},
                          {.reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(3000, 'd'), .write_size = 1, .hang = true}};
  for (const auto& step : short_of_reply) {
    for (Way way : kWays) {
      SCOPED_TRACE(base::StrCat(WayName(way), ": ", step.reply.substr(0, 60)));
      ScriptServer srv({{step}});
      Client client;  // no limit of its own: the request's applies
      const auto start = std::chrono::steady_clock::now();
      Outcome o = Call(client, {.url = srv.url(), .timeout = 200ms}, way);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      ASSERT_FALSE(o.r);
      EXPECT_TRUE(o.r.error().Is(fail::kTimeout)) << o.r.error().kind() << ": " << o.r.error().message();
      EXPECT_TRUE(Contains(o.r.error().message(), "timeout")) << o.r.error().message();
    }
  }
}

// The time limit of one request stays with it: the next one on the kept connection
// waits as long as its own limit allows, and a limit set after none still applies.
TEST(PlainClient, TimeLimitsDoNotCarryOverOnAKeptConnection) {
  for (Way way : kWays) {
    SCOPED_TRACE(WayName(way));
    ScriptServer srv({{{kOk}, {.reply = kOk, .delay = 400ms}, {.hang = true}}});
    Client client;
    ASSERT_TRUE(Call(client, {.url = srv.url(), .timeout = 200ms}, way).r);
    auto slow = Call(client, {.url = srv.url()}, way).r;
    ASSERT_TRUE(slow) << slow.error().message();
    auto limited = Call(client, {.url = srv.url(), .timeout = 200ms}, way).r;
    ASSERT_FALSE(limited);
    EXPECT_TRUE(limited.error().Is(fail::kTimeout)) << limited.error().message();
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].conn, 0);
  }
}

// A stop while Stream waits for more of the body ends it as canceled, after the body
// bytes that came.
TEST(PlainClient, StopWhileWaitingForTheBody) {
  const std::string replies[] = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst", Chunked("5\r\nfirst\r\n"),
                                 "HTTP/1.1 200 OK\r\n\r\nfirst"};
  for (const auto& reply : replies) {
    for (bool with_timeout : {false, true}) {
      SCOPED_TRACE(base::StrCat(with_timeout ? "timeout 5 s: " : "no timeout: ", reply));
      ScriptServer srv({{{.reply = reply, .hang = true}}});
      Client client(with_timeout ? Opts() : ClientOptions{});
      std::stop_source stop;
      std::promise<void> got_bytes;
      std::string body;
      auto done = std::async(std::launch::async, [&] {
        return client.Stream(
            {.url = srv.url(), .stop = stop.get_token()}, [](const ClientResponse&) { return true; },
            [&](std::string_view p) {
              if (body.empty()) got_bytes.set_value();
              body.append(p);
              return true;
            });
      });
      ASSERT_EQ(got_bytes.get_future().wait_for(10s), std::future_status::ready);
      std::this_thread::sleep_for(20ms);  // into the wait for more
      stop.request_stop();
      ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
      auto r = done.get();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(fail::kCanceled)) << r.error().kind() << ": " << r.error().message();
      EXPECT_EQ(body, "first");
    }
  }
}

// Many small chunks in one write: what the body callback gets, joined, is exactly the body.
TEST(PlainClient, StreamOfManySmallChunksInOneWrite) {
  std::string chunks, want;
  for (int i = 0; i < 500; ++i) {
    const std::string data(static_cast<size_t>(1 + i % 37), static_cast<char>('a' + i % 26));
    char size[32];
    if (i % 2) std::snprintf(size, sizeof size, "%zX", data.size());
    else std::snprintf(size, sizeof size, "%zx;n=%d", data.size(), i);
    chunks.append(size).append("\r\n").append(data).append("\r\n");
    want.append(data);
  }
  ScriptServer srv({{{Chunked(chunks + "0\r\nX-Done: yes\r\n\r\n")}}});
  Client client(Opts());
  Outcome o = Call(client, {.url = srv.url()}, Way::kStream);
  ASSERT_TRUE(o.r) << o.r.error().message();
  EXPECT_EQ(o.streamed, want);
  EXPECT_EQ(o.r->trailers.Get("X-Done"), "yes");
}

// A body past the cap of Do, in each framing, ends the exchange; the connection is not
// used again.
TEST(PlainClient, BodyCapInEachFraming) {
  const Step replies[] = {{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"},
                          {Chunked("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")},
                          {.reply = "HTTP/1.1 200 OK\r\n\r\nhello world", .close = true}};
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.reply);
    ScriptServer srv({{reply, {kOk}}, {{kOk}}});
    Client client(ClientOptions{.timeout = 5s, .max_body = 10});
    auto r = client.Do({.url = srv.url()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Contains(r.error().message(), "response body too large")) << r.error().message();
    auto next = client.Do({.url = srv.url()});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->body, "ok");
    EXPECT_EQ(srv.seen().back().conn, 1);
  }
}

// What goes on the wire for a request.
TEST(PlainClient, RequestAsSent) {
  struct Case {
    const char* name;
    ClientRequest req;
    std::string path;                  // appended to the server's address
    std::string line;                  // the request line
    std::vector<std::string> has;      // header lines present
    std::vector<std::string> lacks;    // text absent from the head
    std::string body;
  };
  Headers injected;
  injected.Add("X-Note", "a\r\nX-Injected: 1");
  injected.Add("Content-Length", "99");
  Headers own_host;
  own_host.Add("Host", "example.test");
  std::vector<Case> cases = {
      {"path and query, fragment dropped", {}, "/a/b?x=1&y=2#frag", "GET /a/b?x=1&y=2 HTTP/1.1",
       {"Host: 127.0.0.1:PORT"}, {"Content-Length", "frag", "Range"}, ""},
      {"no path", {}, "", "GET / HTTP/1.1", {}, {}, ""},
      {"query only", {}, "?q=1", "GET /?q=1 HTTP/1.1", {}, {}, ""},
      {"post with empty body", {.method = "POST"}, "/p", "POST /p HTTP/1.1", {"Content-Length: 0"}, {}, ""},
      {"post with a body, the caller's length replaced",
       {.method = "POST", .headers = injected, .body = "abc"},
       "/p", "POST /p HTTP/1.1", {"Content-Length: 3", "X-Note: a  X-Injected: 1"},
       {"Content-Length: 99", "\nX-Injected"}, "abc"},
      {"get with a range", {.range = "0-9"}, "/r", "GET /r HTTP/1.1", {"Range: bytes=0-9"}, {}, ""},
      {"post with a range", {.method = "POST", .body = "b", .range = "0-9"}, "/r", "POST /r HTTP/1.1", {},
       {"Range"}, "b"},
      {"the caller's host", {.headers = own_host}, "/", "GET / HTTP/1.1", {"Host: example.test"},
       {"Host: 127.0.0.1"}, ""},
      {"head", {.method = "HEAD"}, "/h", "HEAD /h HTTP/1.1", {}, {"Content-Length"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer srv({{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}});
    Client client(Opts());
    c.req.url = srv.url(c.path);
    auto r = client.Do(c.req);
    ASSERT_TRUE(r) << r.error().message();
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 1u);
    const std::string& raw = seen[0].raw;
    const size_t head_end = raw.find("\r\n\r\n") + 4;
    const std::string head = raw.substr(0, head_end);
    EXPECT_TRUE(head.starts_with(c.line + "\r\n")) << head;
    for (std::string want : c.has) {
      if (const size_t at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, std::to_string(srv.port()));
      EXPECT_TRUE(Contains(head, "\r\n" + want + "\r\n")) << want << " in\n" << head;
    }
    for (const auto& no : c.lacks) EXPECT_FALSE(Contains(head, no)) << no << " in\n" << head;
    EXPECT_EQ(raw.substr(head_end), c.body);
    // One Host field, whoever set it.
    size_t hosts = 0;
    for (size_t at = head.find("\r\nHost:"); at != std::string::npos; at = head.find("\r\nHost:", at + 1)) ++hosts;
    EXPECT_EQ(hosts, 1u) << head;
  }
}

// What the client tells a streaming caller about what lies ahead: at the head, whether
// body bytes (or the end of a reply without a body) came with it; at each piece, whether
// it ends the body. The server sends each write only after the client has made the
// callbacks the previous one allows, so every read sees exactly one write.
TEST(PlainClient, TellsWhetherTheHeadComesWithBodyAndWhichPieceIsLast) {
  struct Write {
    std::string bytes;
    int callbacks = 0;  // callbacks the client makes for it before the next write
  };
  const std::string length5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::vector<Write> writes;
    bool close;
    std::string want;  // "head+" or "head-", then each piece, "!" after the last
  } cases[] = {
      {"length, whole", {{length5 + "hello"}}, false, "head+ hello!"},
      {"length, head alone, body in two", {{length5, 1}, {"hel", 1}, {"lo"}}, false, "head- hel lo!"},
      {"chunked, whole", {{chunked + "5\r\nhello\r\n0\r\n\r\n"}}, false, "head+ hello!"},
      {"chunked, the end alone", {{chunked + "5\r\nhello\r\n", 2}, {"0\r\n\r\n"}}, false, "head+ hello"},
      {"chunked, the blank line after the trailers alone",
       {{chunked + "5\r\nhello\r\n0\r\nX-A: 1\r\n", 2}, {"\r\n"}}, false, "head+ hello"},
      {"chunked, only a size line with the head", {{chunked + "5\r\n", 1}, {"hello\r\n0\r\n\r\n"}}, false,
       "head- hello!"},
      {"chunked, head alone", {{chunked, 1}, {"5\r\nhello\r\n0\r\n\r\n"}}, false, "head- hello!"},
      {"no body", {{"HTTP/1.1 204 No Content\r\n\r\n"}}, false, "head+"},
      {"until close", {{"HTTP/1.1 200 OK\r\n\r\nabc"}}, true, "head+ abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::mutex mu;
    std::condition_variable cv;
    int made = 0;  // callbacks made so far
    std::thread server([&] {
      const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      int due = 0;
      for (const Write& w : c.writes) {
        (void)::send(fd, w.bytes.data(), w.bytes.size(), MSG_NOSIGNAL);
        due += w.callbacks;
        std::unique_lock l(mu);
        cv.wait_for(l, 5s, [&] { return made >= due; });
      }
      if (c.close) ::shutdown(fd, SHUT_WR);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
    std::string got;
    auto made_one = [&] {
      std::lock_guard l(mu);
      ++made;
      cv.notify_all();
    };
    const ClientResponse* head = nullptr;
    {
      Client client(Opts());
      auto r = client.Stream(
          {.url = base::StrCat("http://127.0.0.1:", std::to_string(ntohs(a.sin_port)), "/")},
          [&](const ClientResponse& h) {
            head = &h;
            got += h.head_with_body ? "head+" : "head-";
            made_one();
            return true;
          },
          [&](std::string_view p) {
            got += base::StrCat(" ", p, head && head->last_piece ? "!" : "");
            made_one();
            return true;
          });
      EXPECT_TRUE(r) << r.error().message();
    }
    server.join();
    ::close(lfd);
    EXPECT_EQ(got, c.want);
  }
}

// The event loop's exchange reads no more of a body while its caller holds back `go`: a
// body far larger than the sockets hold cannot all leave the server until it is let on,
// and then comes whole.
TEST(PlainClient, LoopExchangeReadsOnlyWhenTheCallerIsReady) {
  const std::string body(64 << 20, 'b');
  ScriptServer srv({{{base::StrCat("HTTP/1.1 200 OK\r\nContent-Length: ", std::to_string(body.size()), "\r\n\r\n", body)}}});
  Client client(ClientOptions{.timeout = 60s});
  boost::asio::io_context loop;
  SetThisLoop(&loop);
  std::function<void()> held;
  size_t got = 0;
  bool same = true, done = false;
  base::Result<ClientResponse> result = ClientResponse{};
  LoopClient(client.options())
      .Start({.method = "GET", .url = srv.url()},
             {.on_body =
                  [&](std::string_view p, const ClientResponse&) {
                    same = same && std::string_view(body).substr(got, p.size()) == p;
                    got += p.size();
                    return true;
                  },
              .ready = [&](std::function<void()> go) { held = std::move(go); },
              .on_done =
                  [&](base::Result<ClientResponse> r) {
                    result = std::move(r);
                    done = true;
                  }});
  while (!held && loop.run_one() > 0) {
  }
  ASSERT_TRUE(held);
  // Held: the loop has nothing to do, and the server stays stuck in its reply.
  loop.poll();
  EXPECT_FALSE(srv.WaitSteps(0, 1, 300ms));
  EXPECT_LT(got, body.size());
  while (!done) {
    if (held) std::exchange(held, nullptr)();
    loop.run_one();
  }
  SetThisLoop(nullptr);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(got, body.size());
  EXPECT_TRUE(same);
}

}  // namespace
}  // namespace net
