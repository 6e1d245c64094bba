#include "net/plain_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "net/plain_wire.h"
#include "net/transport.h"

namespace net::plain {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 32 * 1024;   // one recv, and so at most one piece
// A socket time limit this much longer than the time left is set again; a shorter one
// only wakes the wait early, which sets it again.
constexpr long kSlackUs = 20'000;

}  // namespace

struct Pool::Conn : ReadBuffer {
  int fd = -1;
  std::string head;     // the request head, rebuilt for each request in the same memory
  std::string pending;  // body bytes of one read that came in several chunks
  long rcv_us = 0, snd_us = 0;  // the socket's time limits now; 0 = none
  // Closed with a reset: an exchange given up half-way (a stop, a failure) must end at
  // once for the server too, whatever it still has to send. A plain close after a
  // shutdown could leave a server blocked on a full window until the kernel forgets the
  // connection, a minute later.
  bool abort = false;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd < 0) return;
    if (abort) {
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
  }
};

struct Pool::Idle {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> byKey;
};

Pool::Pool() : idle_(std::make_unique<Idle>()) {}
Pool::~Pool() = default;

std::unique_ptr<Pool::Conn> Pool::Take(const std::string& key) {
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard l(idle_->mu);
      auto it = idle_->byKey.find(key);
      if (it == idle_->byKey.end() || it->second.empty()) return nullptr;
      c = std::move(it->second.back());
      it->second.pop_back();
    }
    // A kept connection the server closed, or on which it sent something unasked (a
    // "408" before closing, say), is not used: that answer is no reply to what we send.
    char b;
    const ssize_t n = ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c;
  }
}

void Pool::Give(const std::string& key, std::unique_ptr<Conn> c, size_t cap) {
  std::lock_guard l(idle_->mu);
  auto& v = idle_->byKey[key];
  if (v.size() < cap) v.push_back(std::move(c));
}

namespace {

using Conn = Pool::Conn;

// Guards the descriptor the stop callback may shut down, so it never touches a number
// that was closed and given to someone else.
struct StopTarget {
  std::mutex mu;
  int fd = -1;
  void Set(int f) {
    std::lock_guard l(mu);
    fd = f;
  }
  void Shut() {
    std::lock_guard l(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

class Exchange {
 public:
  Exchange(const ClientRequest& req, const Target& to, const Sink& sink, std::chrono::milliseconds timeout)
      : req_(req), to_(to), sink_(sink), timeout_(timeout) {
    if (timeout.count() > 0) deadline_ = Clock::now() + timeout;
  }

  // A new connection, within the connect limit and the deadline.
  Fail Connect(std::unique_ptr<Conn>& out, std::chrono::milliseconds connect_timeout, StopTarget& stop) {
    auto c = std::make_unique<Conn>();
    c->fd = ::socket(to_.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c->fd < 0) return fail(Fail::kConnect, base::StrCat("socket: ", std::strerror(errno)));
    const int one = 1;
    if (to_.addr.ss_family != AF_UNIX) ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    stop.Set(c->fd);
    // Declared after `c`, so it runs first: the stop callback lets go of the descriptor
    // before a failed attempt closes it.
    struct Unset {
      StopTarget& s;
      bool armed = true;
      ~Unset() {
        if (armed) s.Set(-1);
      }
    } unset{stop};
    if (req_.stop.stop_requested()) return Fail::kCanceled;
    auto limit = deadline_;
    if (connect_timeout.count() > 0) {
      auto by = Clock::now() + connect_timeout;
      if (!limit || by < *limit) limit = by;
    }
    if (::connect(c->fd, reinterpret_cast<const sockaddr*>(&to_.addr), to_.addr_len) != 0) {
      if (errno != EINPROGRESS) return connectFailed(errno);
      for (;;) {
        int wait_ms = -1;
        if (limit) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now()).count();
          if (left <= 0) return fail(Fail::kConnect, base::StrCat("timeout: connect to ", to_.key));
          wait_ms = static_cast<int>(std::min<long long>(left, 1000));
        }
        pollfd p{c->fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, wait_ms);
        if (req_.stop.stop_requested()) return Fail::kCanceled;
        if (n < 0 && errno != EINTR) return connectFailed(errno);
        if (n > 0) break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return connectFailed(err);
    }
    const int flags = ::fcntl(c->fd, F_GETFL);
    ::fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK);
    unset.armed = false;
    out = std::move(c);
    return Fail::kNone;
  }

  // Sends the request on `c` and reads the reply.
  Fail Run(Conn& c, bool reused) {
    if (Fail f = Send(c, reused); f != Fail::kNone) return f;
    return Receive();
  }

  // The two halves of Run, for exchanges sent together and answered afterwards.
  Fail Send(Conn& c, bool reused) {
    c_ = &c;
    reused_ = reused;
    resp_ = ClientResponse{};
    got_any_ = false;
    keep_alive_ = false;
    sent_ = 0;
    send_failed_.clear();
    detail_.clear();
    buildHead();
    return send();
  }
  Fail Receive() { return readReply(); }

  bool reusable() const { return keep_alive_ && c_->avail() == 0; }
  ClientResponse& response() { return resp_; }
  const std::string& detail() const { return detail_; }
  bool sent_any() const { return sent_ > 0; }

 private:
  Fail fail(Fail f, std::string detail) {
    detail_ = std::move(detail);
    return f;
  }

  Fail connectFailed(int err) {
    return fail(Fail::kConnect, base::StrCat("connect to ", to_.key, ": ", std::strerror(err)));
  }

  void buildHead() {
    with_body_ = BuildHead(c_->head, req_.method, to_.target, req_.headers, to_.Host(), req_.range, req_.body.size(),
                           &close_asked_);
  }

  // Sets the socket's limit for the next blocking call from the deadline; false once the
  // deadline has passed. `force` sets it even when the one in place would do.
  bool arm(int opt, long& cur, bool force) {
    long want = 0;
    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      want = static_cast<long>(left);
      if (!force && cur != 0 && cur <= want + kSlackUs) return true;
    } else if (cur == 0) {
      return true;
    }
    timeval tv{want / 1'000'000, want % 1'000'000};
    ::setsockopt(c_->fd, SOL_SOCKET, opt, &tv, sizeof tv);
    cur = want;
    return true;
  }

  bool timedOut(int err) const { return (err == EAGAIN || err == EWOULDBLOCK) && deadline_ && Clock::now() >= *deadline_; }

  Fail timeout() {
    return fail(Fail::kTimeout, base::StrCat("timeout: no complete reply within ", timeout_.count(), " ms"));
  }

  Fail send() {
    iovec iov[2] = {{c_->head.data(), c_->head.size()},
                    {const_cast<char*>(req_.body.data()), with_body_ ? req_.body.size() : 0}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = with_body_ && !req_.body.empty() ? 2 : 1;
    bool force = false;
    while (msg.msg_iovlen > 0) {
      if (!arm(SO_SNDTIMEO, c_->snd_us, force)) return timeout();
      const ssize_t n = ::sendmsg(c_->fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (req_.stop.stop_requested()) return Fail::kCanceled;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          if (timedOut(err)) return timeout();
          force = true;
          continue;
        }
        if (reused_) return Fail::kRetry;
        // The server may have answered already (a refusal before the whole body): read
        // what it sent before reporting the failure.
        send_failed_ = base::StrCat("send: ", std::strerror(err));
        return Fail::kNone;
      }
      force = false;
      sent_ += static_cast<size_t>(n);
      size_t left = static_cast<size_t>(n);
      while (left > 0 && msg.msg_iovlen > 0) {
        iovec& v = msg.msg_iov[0];
        const size_t take = std::min(left, v.iov_len);
        v.iov_base = static_cast<char*>(v.iov_base) + take;
        v.iov_len -= take;
        left -= take;
        if (v.iov_len == 0) {
          ++msg.msg_iov;
          --msg.msg_iovlen;
        }
      }
    }
    return Fail::kNone;
  }

  // Reads more bytes into the buffer: >0 read, 0 at the end of the stream; <0 a failure
  // already recorded in the returned Fail through `f`.
  ssize_t readMore(Fail& f) {
    c_->Reserve(kReadSize);
    bool force = false;
    for (;;) {
      // After a stop the socket still gives what had arrived: read no more of it.
      if (req_.stop.stop_requested()) {
        f = Fail::kCanceled;
        return -1;
      }
      if (!arm(SO_RCVTIMEO, c_->rcv_us, force)) {
        // The time is up, but what has arrived by now still counts: exchanges sent
        // together are read one after another, and a reply may wait in its socket while
        // a slower one is read.
        const ssize_t late = ::recv(c_->fd, c_->buf.get() + c_->end, c_->cap - c_->end, MSG_DONTWAIT);
        if (late > 0) {
          c_->end += static_cast<size_t>(late);
          got_any_ = true;
          return late;
        }
        f = timeout();
        return -1;
      }
      const ssize_t n = ::recv(c_->fd, c_->buf.get() + c_->end, c_->cap - c_->end, 0);
      if (n >= 0) {
        if (n == 0 && req_.stop.stop_requested()) {
          f = Fail::kCanceled;
          return -1;
        }
        c_->end += static_cast<size_t>(n);
        if (n > 0) got_any_ = true;
        return n;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (req_.stop.stop_requested()) {
        f = Fail::kCanceled;
        return -1;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (timedOut(err)) {
          f = timeout();
          return -1;
        }
        force = true;
        continue;
      }
      if (!got_any_ && reused_ && (err == ECONNRESET || err == EPIPE)) {
        f = Fail::kRetry;
        return -1;
      }
      f = fail(Fail::kBroken, base::StrCat("recv: ", std::strerror(err)));
      return -1;
    }
  }

  // An end of the stream or a failure where more of the reply was due.
  Fail cut(Fail f, ssize_t n, std::string_view what) {
    if (n < 0) return f;
    if (!got_any_ && reused_) return Fail::kRetry;
    if (!send_failed_.empty()) return fail(Fail::kBroken, send_failed_);
    return fail(Fail::kBroken, std::string(what));
  }

  // The end of the line starting at `from` within the buffered bytes (index of '\n'), or
  // npos when it has not arrived.
  size_t lineEnd(size_t from) const { return c_->LineEnd(from); }
  std::string_view line(size_t from, size_t nl) const { return c_->Line(from, nl); }

  Fail readReply() {
    for (;;) {
      const auto [at, error] = c_->ScanHead();
      if (!error.empty()) return fail(Fail::kBroken, std::string(error));
      if (at == 0) {
        Fail f = Fail::kNone;
        const ssize_t n = readMore(f);
        if (n <= 0) return cut(f, n, got_any_ ? "connection closed within the reply's head" : "empty reply from server");
        continue;
      }
      if (Fail f = parseHead(at); f != Fail::kNone) return f;
      c_->beg += at;
      if (resp_.status >= 100 && resp_.status < 200 && resp_.status != 101) continue;  // interim
      break;
    }
    resp_.head_with_body = bodyBuffered();
    if (sink_.on_head && *sink_.on_head && !(*sink_.on_head)(resp_)) return Fail::kStopped;
    return readBody();
  }

  // Whether what follows the head is already read in part: body bytes (for a chunked body,
  // a whole size line and more) or, for a reply without a body, nothing at all.
  bool bodyBuffered() const {
    switch (framing_) {
      case Framing::kNone:
        return true;
      case Framing::kLength:
        return left_ == 0 || c_->avail() > 0;
      case Framing::kClose:
        return c_->avail() > 0;
      case Framing::kChunked: {
        const size_t nl = c_->avail() > 0 ? lineEnd(0) : std::string_view::npos;
        return nl != std::string_view::npos && nl + 1 < c_->avail();
      }
    }
    return false;
  }

  Fail parseHead(size_t len) {
    ReplyHead rh;
    std::string err = ParseHead(std::string_view(c_->data(), len), req_.method, close_asked_, resp_, rh);
    if (!err.empty()) return fail(Fail::kBroken, std::move(err));
    framing_ = rh.framing;
    left_ = rh.length;
    keep_alive_ = rh.keep_alive;
    return Fail::kNone;
  }

  // Hands body bytes on: into the captured body, or to the callback (several pieces of one
  // read go as one when `gather`).
  Fail emit(const char* p, size_t n) {
    if (n == 0) return Fail::kNone;
    if (sink_.capture) {
      if (resp_.body.size() + n > sink_.cap) return Fail::kTooLarge;
      resp_.body.append(p, n);
      return Fail::kNone;
    }
    if (!sink_.on_body || !*sink_.on_body) return Fail::kNone;
    if (gathering_) {
      c_->pending.append(p, n);
      return Fail::kNone;
    }
    return (*sink_.on_body)(std::string_view(p, n)) ? Fail::kNone : Fail::kStopped;
  }

  Fail flushGathered() {
    if (c_->pending.empty()) return Fail::kNone;
    const bool ok = (*sink_.on_body)(c_->pending);
    c_->pending.clear();
    return ok ? Fail::kNone : Fail::kStopped;
  }

  Fail readBody() {
    switch (framing_) {
      case Framing::kNone:
        return Fail::kNone;
      case Framing::kLength: {
        if (sink_.capture) {
          if (left_ > sink_.cap) return Fail::kTooLarge;
          resp_.body.reserve(left_);
        }
        for (;;) {
          const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, c_->avail()));
          resp_.last_piece = take == left_;
          if (Fail f = emit(c_->data(), take); f != Fail::kNone) return f;
          c_->beg += take;
          left_ -= take;
          if (left_ == 0) return Fail::kNone;
          Fail f = Fail::kNone;
          const ssize_t n = readMore(f);
          if (n <= 0) return cut(f, n, "connection closed before the reply's end");
        }
      }
      case Framing::kClose:
        for (;;) {
          if (Fail f = emit(c_->data(), c_->avail()); f != Fail::kNone) return f;
          c_->beg = c_->end;
          Fail f = Fail::kNone;
          const ssize_t n = readMore(f);
          if (n == 0) return Fail::kNone;
          if (n < 0) return f;
        }
      case Framing::kChunked:
        return readChunked();
    }
    return Fail::kNone;
  }

  Fail readChunked() {
    enum { kSize, kData, kDataEnd, kTrailer } state = kSize;
    uint64_t left = 0;
    size_t trailer_bytes = 0;
    const bool streaming = !sink_.capture && sink_.on_body && *sink_.on_body;
    for (;;) {
      // Pieces of this read: the first goes on as it lies, a second gathers both.
      const char* first = nullptr;
      size_t first_len = 0;
      gathering_ = false;
      auto give = [&](const char* p, size_t n) -> Fail {
        if (!streaming || n == 0) return emit(p, n);
        if (!first && !gathering_) {
          first = p;
          first_len = n;
          return Fail::kNone;
        }
        if (!gathering_) {
          gathering_ = true;
          c_->pending.assign(first, first_len);
        }
        return emit(p, n);
      };
      auto deliver = [&]() -> Fail {
        Fail f = Fail::kNone;
        if (gathering_) f = flushGathered();
        else if (first) f = (*sink_.on_body)(std::string_view(first, first_len)) ? Fail::kNone : Fail::kStopped;
        first = nullptr;
        gathering_ = false;
        return f;
      };
      bool need_more = false;
      while (!need_more) {
        if (state == kData) {
          const size_t take = static_cast<size_t>(std::min<uint64_t>(left, c_->avail()));
          if (take == 0) {
            need_more = true;
            break;
          }
          if (Fail f = give(c_->data(), take); f != Fail::kNone) return f;
          c_->beg += take;
          left -= take;
          if (left == 0) state = kDataEnd;
          continue;
        }
        if (state == kDataEnd) {
          if (c_->avail() == 0 || (c_->data()[0] == '\r' && c_->avail() < 2)) {
            need_more = true;
            break;
          }
          if (c_->data()[0] == '\n') c_->beg += 1;
          else if (c_->data()[0] == '\r' && c_->data()[1] == '\n') c_->beg += 2;
          else return fail(Fail::kBroken, "malformed reply: bad chunk end");
          state = kSize;
          continue;
        }
        const size_t nl = lineEnd(0);
        if (nl == std::string_view::npos) {
          if (c_->avail() > (state == kSize ? kChunkLineLimit : kHeadLimit))
            return fail(Fail::kBroken, "malformed reply: chunk line too long");
          need_more = true;
          break;
        }
        // A size line that came whole in one read is held to the same limit.
        if (state == kSize && nl > kChunkLineLimit) return fail(Fail::kBroken, "malformed reply: chunk line too long");
        const std::string_view l = line(0, nl);
        c_->beg += nl + 1;
        if (state == kSize) {
          const std::optional<uint64_t> parsed = ChunkSize(l);
          if (!parsed) return fail(Fail::kBroken, "malformed reply: bad chunk size");
          const uint64_t size = *parsed;
          if (size == 0) state = kTrailer;
          else {
            left = size;
            state = kData;
          }
          continue;
        }
        // A trailer line, or the empty line that ends the body.
        if (l.empty()) {
          resp_.last_piece = true;
          if (Fail f = deliver(); f != Fail::kNone) return f;
          return Fail::kNone;
        }
        trailer_bytes += l.size();
        if (trailer_bytes > kHeadLimit) return fail(Fail::kBroken, "reply trailers too large");
        const size_t colon = l.find(':');
        if (colon != std::string_view::npos)
          resp_.trailers.Add(base::TrimSpace(l.substr(0, colon)), base::TrimSpace(l.substr(colon + 1)));
      }
      if (Fail f = deliver(); f != Fail::kNone) return f;
      Fail f = Fail::kNone;
      const ssize_t n = readMore(f);
      if (n <= 0) return cut(f, n, "connection closed before the reply's end");
    }
  }

  const ClientRequest& req_;
  const Target& to_;
  const Sink& sink_;
  std::chrono::milliseconds timeout_;
  std::optional<Clock::time_point> deadline_;
  Conn* c_ = nullptr;
  ClientResponse resp_;
  std::string detail_;
  std::string send_failed_;
  bool reused_ = false;
  bool with_body_ = false;
  bool close_asked_ = false;
  bool got_any_ = false;
  bool keep_alive_ = false;
  bool gathering_ = false;
  size_t sent_ = 0;
  Framing framing_ = Framing::kNone;
  uint64_t left_ = 0;
};

}  // namespace

namespace {
base::Result<ClientResponse> Outcome(Exchange& x, Fail f, const ClientRequest& req);
}  // namespace

base::Result<ClientResponse> Run(Pool& pool, const ClientOptions& opts, const ClientRequest& req, const Target& to,
                                 const Sink& sink) {
  auto step = [&req] { return base::StrCat(req.method, " ", req.url); };
  if (req.stop.stop_requested()) return base::KindErr(std::string(fail::kCanceled), step() + ": canceled");
  Exchange x(req, to, sink, req.timeout.value_or(opts.timeout));
  StopTarget stop_target;
  std::stop_callback on_stop(req.stop, [&stop_target] { stop_target.Shut(); });

  // A request that must not reach the server twice takes a new connection: on a kept one
  // that dies before its reply, it would be sent again.
  // It takes the place of a kept one, as curl's handle does when it opens a fresh
  // connection.
  std::unique_ptr<Conn> c = pool.Take(to.key);
  if (req.no_replay) c.reset();
  Fail f = Fail::kNone;
  for (int attempt = 0;; ++attempt) {
    const bool reused = c != nullptr;
    if (!c) {
      f = x.Connect(c, req.connect_timeout.value_or(opts.connect_timeout), stop_target);
      if (f != Fail::kNone) break;
    } else {
      stop_target.Set(c->fd);
      if (req.stop.stop_requested()) {
        f = Fail::kCanceled;
        break;
      }
    }
    f = x.Run(*c, reused);
    if (f == Fail::kRetry && attempt == 0) {
      stop_target.Set(-1);
      c->abort = true;
      c.reset();
      continue;
    }
    break;
  }
  stop_target.Set(-1);
  if (req.stop.stop_requested() && f != Fail::kNone) f = Fail::kCanceled;
  if (f == Fail::kNone && c && x.reusable() && !req.stop.stop_requested())
    pool.Give(to.key, std::move(c), opts.max_idle_per_host);
  if (c && f != Fail::kNone) c->abort = true;
  c.reset();

  return Outcome(x, f, req);
}

namespace {

// What an exchange that ended with `f` gives the caller.
base::Result<ClientResponse> Outcome(Exchange& x, Fail f, const ClientRequest& req) {
  if (f == Fail::kNone) return std::move(x.response());
  return std::unexpected(Describe(f, x.detail(), x.sent_any(), req.method, req.url));
}

}  // namespace

std::vector<base::Result<ClientResponse>> RunAll(Pool& pool, const ClientOptions& opts,
                                                 std::span<const ClientRequest* const> reqs, std::span<const Target> tos,
                                                 const std::function<void(size_t, const ClientResponse&)>& on_head) {
  // One exchange of the batch, in place: its stop callback points at its stop target.
  struct One {
    One(const ClientRequest& r, const Target& t, size_t cap, std::chrono::milliseconds timeout, HeadCallback head)
        : req(r), to(t), head_cb(std::move(head)),
          sink{.on_head = head_cb ? &head_cb : nullptr, .capture = true, .cap = cap}, x(r, t, sink, timeout),
          on_stop(r.stop, [this] { stop.Shut(); }) {}
    const ClientRequest& req;
    const Target& to;
    const HeadCallback head_cb;
    const Sink sink;
    Exchange x;
    StopTarget stop;
    std::stop_callback<std::function<void()>> on_stop;
    std::unique_ptr<Conn> c;
    Fail f = Fail::kNone;
    bool done = false;  // its result is final (or it is left to Run)
  };
  std::vector<std::unique_ptr<One>> all;
  all.reserve(reqs.size());
  for (size_t i = 0; i < reqs.size(); ++i)
    all.push_back(std::make_unique<One>(
        *reqs[i], tos[i], reqs[i]->max_body.value_or(opts.max_body), reqs[i]->timeout.value_or(opts.timeout),
        on_head ? HeadCallback([&on_head, i](const ClientResponse& head) {
          on_head(i, head);
          return true;
        })
                : HeadCallback()));

  std::vector<std::optional<base::Result<ClientResponse>>> out(reqs.size());
  // Every request goes out first, each on a connection of its own...
  for (auto& o : all) {
    if (o->req.stop.stop_requested()) {
      o->f = Fail::kCanceled;
      o->done = true;
      continue;
    }
    if (!o->req.no_replay) o->c = pool.Take(o->to.key);
    const bool reused = o->c != nullptr;
    if (!o->c) {
      o->f = o->x.Connect(o->c, o->req.connect_timeout.value_or(opts.connect_timeout), o->stop);
      if (o->f != Fail::kNone) {
        o->done = true;
        continue;
      }
    }
    o->stop.Set(o->c->fd);
    o->f = o->x.Send(*o->c, reused);
  }
  // ...then the replies are read, which by then have mostly arrived.
  for (size_t i = 0; i < all.size(); ++i) {
    One& o = *all[i];
    if (!o.done && o.f == Fail::kNone) o.f = o.x.Receive();
    o.stop.Set(-1);
    if (o.f == Fail::kRetry) {
      // A kept connection that had died: the request goes again on its own, as Run would.
      o.c->abort = true;
      o.c.reset();
      out[i] = Run(pool, opts, o.req, o.to, o.sink);
      continue;
    }
    if (o.req.stop.stop_requested() && o.f != Fail::kNone) o.f = Fail::kCanceled;
    if (o.f == Fail::kNone && o.c && o.x.reusable() && !o.req.stop.stop_requested())
      pool.Give(o.to.key, std::move(o.c), opts.max_idle_per_host);
    if (o.c && o.f != Fail::kNone) o.c->abort = true;
    o.c.reset();
    out[i] = Outcome(o.x, o.f, o.req);
  }
  std::vector<base::Result<ClientResponse>> results;
  results.reserve(out.size());
  for (auto& r : out) results.push_back(std::move(*r));
  return results;
}

}  // namespace net::plain
