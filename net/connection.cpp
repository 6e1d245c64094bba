// A connection of the server: Asio coroutines for the TLS handshake, header and body reads
// and response writes; the handler runs on the worker pool. Beast only parses requests.
#include <utility>  // before Asio's coroutine headers (g++ 12)

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <malloc.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/strings.h"
#include "net/admission.h"
#include "net/exchange_writer.h"
#include "net/framing.h"
#include "net/read_hint.h"
#include "net/server_impl.h"
#include "net/tcp_acked.h"
#include "net/tls_stream.h"

namespace net {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr size_t kIdleRead = 1024;           // read size while waiting for a request
// A keep-alive connection idle this long gives up its read buffers (ours and the TLS
// library's): its pending read is replaced by a wait for readability, which holds none.
constexpr auto kReleaseAfter = std::chrono::milliseconds(20);
// The parser keeps a field's length in 16 bits and throws on a longer one; a header section
// (or a trailer section, or a chunk's size line) no longer than this cannot hold one.
constexpr size_t kMaxHeaderLimit = 64 * 1024;

size_t HeaderLimit(const ServerOptions& o) { return std::clamp<size_t>(o.max_header_bytes, 1, kMaxHeaderLimit); }

template <class Stream>
asio::io_context::executor_type LoopOf(Stream& s) {
  return static_cast<asio::io_context&>(s.get_executor().context()).get_executor();
}

// The socket's local address ("" when it has none, as a handed-in stream may not).
std::string LocalAddress(LoopSocket& sock) {
  error_code ec;
  auto ep = sock.local_endpoint(ec);
  if (!ec && ep.protocol().family() != AF_UNSPEC) return FormatEndpoint(ep);
  return {};
}

// What an exception says ("unknown" for one that is not a std::exception).
std::string WhatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown";
}

// An exception a handler let out is a fault of that handler: said once, with its route
// (the path without the query, which may carry secrets).
void LogHandlerException(const Request& req, std::exception_ptr e) {
  base::log::Error("http server: handler failed",
                   {{"method", req.method}, {"path", req.path}, {"err", WhatOf(std::move(e))}});
}

}  // namespace

template <class Stream>
class Conn final : public ConnBase {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  struct NoCerts {};
  struct NoMutex {};

  // What a connection holds only while it is awake (serving, or idle for less than the
  // release time): a parked connection frees it and makes it again when the client sends.
  struct Awake {
    // Unparsed bytes never exceed the header limit: the parser needs a whole chunk size
    // line (extensions included) or trailer section in the buffer, so this bounds them
    // as well.
    Awake(asio::io_context::executor_type ex, size_t buf_max) : buf(buf_max), deadline(ex), wake(ex) {
      wake.expires_at(kNever);
    }
    beast::flat_buffer buf;
    LoopTimer deadline, wake;
    Clock::time_point timer_at = kNever;     // what deadline waits for (kNever: no wait)
    Clock::time_point due_timeout = kNever;  // the time-out set by Arm
    Clock::time_point due_release = kNever;  // the release of buffers (idle) or the pump's look
    std::chrono::milliseconds timeout_d{0};
    error_code read_ec;
    // The listening end, looked up at the first request after each wake rather than kept
    // by the parked connection.
    std::optional<std::string> local;
    std::shared_ptr<Link> link;
    std::atomic<uint64_t> sent{0};  // response bytes the socket took, direct writes included
    uint64_t stall_mark = 0;        // sent at the last idle time-out of the exchange
    bool stall_armed = false;       // bytes were waiting to go out at that time-out
    // Since when response bytes wait for the client, and what it had taken then (kNever:
    // none wait).
    Clock::time_point send_since = kNever;
    uint64_t send_mark = 0;
    // Plain sockets: orders direct writes against closing (a TLS stream has its own).
    [[no_unique_address]] std::conditional_t<kTls, NoMutex, std::mutex> io_mu;
  };

 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream stream, std::string remote)
      : srv_(std::move(srv)), stream_(std::move(stream)), remote_(std::move(remote)) {}
  ~Conn() override {
    if (IdleList::Listed(this)) Idle().Remove(this);
    SetSlow(false);
    srv_->Unregister(this);
  }

  void Signal() override {
    asio::post(stream_.get_executor(), [self = Self()] {
      self->signaled_ = true;
      if (self->aw_) self->aw_->wake.cancel();
    });
  }

  void CloseIdle() override {
    asio::post(stream_.get_executor(), [self = Self()] {
      const auto& link = self->aw_ ? self->aw_->link : nullptr;
      if (self->idle_ || (self->in_pump_ && link && Complete(*link))) self->CloseSocket();
    });
  }

  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = Self()] {
      self->CloseSocket();
      if (!self->aw_) return;
      if (auto link = self->aw_->link) {
        {
          std::lock_guard l(link->mu);
          link->broken = true;
        }
        link->cv.notify_all();
        link->stop.request_stop();
      }
      self->signaled_ = true;
      self->aw_->wake.cancel();
    });
  }

  void IdleExpired() override { CloseSocket(); }

  // Before Run: what the accept hook kept about the connection.
  void SetConnectionSlot(std::shared_ptr<std::any> slot) { conn_slot_ = std::move(slot); }

  // On the loop, after Run ended by an exception: the connection closes and its exchange
  // ends, so neither the client nor a drain waits for it.
  void Failed(std::exception_ptr e) {
    base::log::Error("http server: connection failed", {{"err", WhatOf(std::move(e))}});
    if (aw_) {
      if (auto link = aw_->link) {
        Break(*link);
        EndExchange(*link);
        aw_->link.reset();
      }
    }
    busy = false;
    polling = false;
    SetSlow(false);
    in_pump_ = false;
    CloseSocket();
  }

  // Serves the connection. A connection idle long enough parks: Run returns and a wait for
  // readability holds the connection until the client sends again, then calls Run again
  // with `resumed`.
  asio::awaitable<void> Run(std::shared_ptr<Conn> self, bool resumed = false) {
    (void)self;
    if (!aw_) aw_ = std::make_unique<Awake>(LoopOf(stream_), std::max(HeaderLimit(srv_->opts), kIdleRead));
    if (resumed && idle_due_ != kNever) {  // a parked connection's idle time runs on
      aw_->timeout_d = srv_->opts.idle_timeout;
      aw_->due_timeout = idle_due_;
      Want(idle_due_);
    }
    error_code ec;
    if constexpr (kTls) {
      if (!resumed) {
        Arm(srv_->opts.header_timeout);
        ec = co_await stream_.Handshake();
        if (ec || closed_) {
          CloseSocket();
          co_return;
        }
        ReadPeerCertificates();
      }
    }
    for (;;) {
      if (srv_->draining.load() || closed_) break;
      // Wait for the first byte of the next request without holding anything else.
      if (aw_->buf.size() == 0) {
        idle_ = true;
        // A new connection has the header time from its accept (the TLS handshake's runs
        // on) to the end of its first request's header; later ones the idle time.
        if (!resumed) {
          if (served_) Arm(srv_->opts.idle_timeout);
          else if (aw_->due_timeout == kNever) Arm(srv_->opts.header_timeout);
        }
        resumed = false;
        if (!reading_) StartRead();
        // Waits for the next request's first bytes, here rather than in a coroutine of its
        // own: an idle connection holds no frame but Run's. A read that stays pending for
        // kReleaseAfter is swapped for a wait without buffers (see ReleaseIdleRead).
        if (reading_ && !waiting_ready_ && !read_done_) {
          aw_->due_release = Clock::now() + kReleaseAfter;
          Want(aw_->due_release);
        }
        while (!read_done_ && !closed_) {
          if (released_) {
            released_ = false;
            Park();
            aw_.reset();
            co_return;
          }
          while (!signaled_) co_await aw_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          signaled_ = false;
        }
        aw_->due_release = kNever;
        idle_ = false;
        if (closed_ || aw_->read_ec) break;
        read_done_ = false;
      }
      bool keep = co_await ServeOne();
      if (!keep) break;
      if (read_done_) {
        if (aw_->read_ec) break;  // the client left while we answered
        read_done_ = false;
      }
    }
    Disarm();
    if (!closed_) {
      if constexpr (kTls) stream_.ShutdownQuietly();
    }
    CloseSocket();
  }

 private:
  std::shared_ptr<Conn> Self() { return std::static_pointer_cast<Conn>(shared_from_this()); }
  IdleList& Idle() { return srv_->IdleOf(stream_.get_executor().context()); }

  void ReadPeerCertificates() {
    if constexpr (kTls) {
      SSL* ssl = stream_.ssl();
      X509* leaf = SSL_get0_peer_certificate(ssl);
      if (!leaf) return;
      peer_certs_.push_back(ossl::CertToDER(leaf));
      // From now on the connection counts as its identity's, wherever it calls from.
      unsigned char* spki = nullptr;
      int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf), &spki);
      if (n > 0) peer = admission::PeerOfKey(std::string_view(reinterpret_cast<char*>(spki), static_cast<size_t>(n)));
      OPENSSL_free(spki);
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);  // without the leaf on a server
      for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        if (X509_cmp(c, leaf) == 0) continue;
        peer_certs_.push_back(ossl::CertToDER(c));
      }
    }
  }

  // Holds what orders direct writes against closing: the TLS session's mutex, or while
  // awake the plain socket's; a parked plain connection has no exchange that could write.
  std::unique_lock<std::mutex> LockIo() {
    if constexpr (kTls) return std::unique_lock(stream_.mutex());
    else return aw_ ? std::unique_lock(aw_->io_mu) : std::unique_lock<std::mutex>();
  }

  // A writer's thread, during an exchange (so the connection is awake).
  bool TryWriteNow(std::string_view data, size_t* n) override {
    auto l = LockIo();
    *n = 0;
    if (io_closed_) return false;
    auto& sent = aw_->sent;
    if constexpr (kTls) {
      bool ok = stream_.WriteNowLocked(data, n);
      sent.fetch_add(*n, std::memory_order_relaxed);
      return ok;
    } else {
      int fd = stream_.native_handle();
      while (*n < data.size()) {
        ssize_t r = ::send(fd, data.data() + *n, data.size() - *n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
          *n += static_cast<size_t>(r);
          sent.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
        } else if (r < 0 && errno == EINTR) {
          continue;
        } else {
          return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
      }
      return true;
    }
  }

  void CloseSocket() {
    if (closed_) return;
    closed_ = true;
    sock_closed = true;
    Idle().Remove(this);
    error_code ec;
    {
      auto l = LockIo();
      io_closed_ = true;
      Lowest(stream_).shutdown(tcp::socket::shutdown_both, ec);
      Lowest(stream_).close(ec);
    }
    signaled_ = true;
    if (auto* a = aw_.get()) {
      a->deadline.cancel();
      a->timer_at = kNever;
      a->due_timeout = kNever;
      a->due_release = kNever;
      a->wake.cancel();
    }
  }

  // The connection's one timer serves its time-out and the release of its buffers. It is
  // set lazily: a later due time than the one it waits for is only noted, and the timer,
  // when it fires early, waits again for what is due then. A connection that keeps serving
  // requests so re-arms it about once per release time, not twice per request (each
  // re-arm of the loop's earliest timer is a timerfd_settime).
  void Arm(std::chrono::milliseconds d) {
    if (d.count() <= 0) {
      Disarm();
      return;
    }
    aw_->timeout_d = d;
    aw_->due_timeout = Clock::now() + d;
    Want(aw_->due_timeout);
  }
  void Disarm() {
    if (aw_) aw_->due_timeout = kNever;
  }

  // Has the timer fire no later than `at`.
  void Want(Clock::time_point at) {
    auto& a = *aw_;
    if (at >= a.timer_at || closed_) return;
    a.timer_at = at;
    a.deadline.expires_at(at);  // a wait pending for a later time ends as aborted
    a.deadline.async_wait([weak = std::weak_ptr<ConnBase>(Self()), at](const error_code& ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s) return;
      std::static_pointer_cast<Conn>(s)->OnTimer(at);
    });
  }

  void OnTimer(Clock::time_point at) {
    // Superseded by an earlier due time, or the timer's wait ended as the connection parked.
    if (!aw_ || at != aw_->timer_at) return;
    auto& a = *aw_;
    a.timer_at = kNever;
    if (closed_) return;
    auto now = Clock::now();
    if (a.due_release <= now) {
      a.due_release = kNever;
      ReleaseDue();
    }
    if (a.due_timeout <= now) {
      a.due_timeout = kNever;
      TimedOut();
    }
    auto send_due = SendDue();
    if (!closed_ && send_due <= now) SendTooSlow();
    auto rate_due = closed_ ? kNever : CheckRate(now);
    if (!closed_ && aw_) Want(std::min({a.due_release, a.due_timeout, closed_ ? kNever : send_due, rate_due}));
  }

  // What the client has taken: the bytes its end acknowledged (the kernel's buffers, which
  // take tens of KiB at once, do not count), or for a stream that is not TCP the bytes
  // handed to it.
  uint64_t Taken() {
    uint64_t acked;
    if (TcpBytesAcked(Lowest(stream_).native_handle(), &acked)) return acked;
    return aw_->sent.load(std::memory_order_relaxed);
  }

  // When the client, taking the waiting bytes at the minimum rate, has used up its time.
  Clock::time_point SendDue() {
    const auto& a = *aw_;
    const auto& o = srv_->opts;
    if (a.send_since == kNever || !in_pump_ || o.send_timeout.count() <= 0 || closed_) return kNever;
    uint64_t took = Taken() - a.send_mark;
    auto earned = o.min_send_rate == 0 ? std::chrono::microseconds::max() / 4
                                       : std::chrono::microseconds(std::min<uint64_t>(took, uint64_t(1) << 40) *
                                                                   1'000'000 / o.min_send_rate);
    return a.send_since + o.send_timeout + earned;
  }

  // Once a second while response bytes wait for the client: whether it has taken them at
  // the minimum rate so far (the grace aside), which the connection cap looks at. When
  // the next look is due.
  Clock::time_point CheckRate(Clock::time_point now) {
    const auto& a = *aw_;
    const auto& o = srv_->opts;
    if (a.send_since == kNever || !in_pump_ || o.min_send_rate == 0) {
      SetSlow(false);
      return kNever;
    }
    auto waited = std::chrono::duration_cast<std::chrono::microseconds>(now - a.send_since);
    if (waited >= std::chrono::seconds(1)) {
      uint64_t took = Taken() - a.send_mark;
      const bool below = took < static_cast<uint64_t>(waited.count()) * o.min_send_rate / 1'000'000;
      // Slow readers hold at most their share of the cap, as long polls do: one more than
      // that is cut off now rather than at the end of its grace, so that readers coming
      // faster than the grace ends cannot fill every slot.
      if (below && !slow.load()) {
        const size_t bound = srv_->SlowBound();
        if (bound != 0 && srv_->slow_count.load() >= bound) {
          SendTooSlow();
          return kNever;
        }
      }
      SetSlow(below);
    }
    return now + std::chrono::seconds(1);
  }

  void SetSlow(bool s) {
    if (slow.exchange(s) == s) return;
    if (s) srv_->slow_count.fetch_add(1);
    else srv_->slow_count.fetch_sub(1);
  }

  // The client takes the response slower than the minimum rate: the connection closes and
  // the writer waiting for it is let go.
  void SendTooSlow() {
    CloseSocket();
    if (const auto& link = aw_->link) Break(*link);
  }

  void TimedOut() {
    // While a handler works on the exchange the idle time does not run, but a response
    // the client takes nothing of for a whole idle time ends the connection: the worker
    // waiting for its bytes to go out is let go.
    const auto& link = aw_->link;
    if (in_pump_ && link && !Complete(*link)) {
      if (WriteStalled(*link)) {
        CloseSocket();
        Break(*link);
      } else {
        Arm(aw_->timeout_d);
      }
    } else {
      CloseSocket();
    }
  }

  // The release time passed: an idle connection gives up its read (see ReleaseIdleRead);
  // an exchange whose response was written directly has its end wake the pump, which
  // looks at once whether it is complete already.
  void ReleaseDue() {
    if (in_pump_) {
      if (const auto& link = aw_->link) {
        std::lock_guard l(link->mu);
        link->wake_on_end = true;
      }
      signaled_ = true;
      aw_->wake.cancel();
    } else if (idle_) {
      ReleaseIdleRead();
    }
  }

  // Called at each idle time-out during an exchange: true when bytes were waiting to go out
  // at the previous one and not one has gone out since.
  bool WriteStalled(Link& link) {
    bool pending;
    {
      std::lock_guard l(link.mu);
      pending = link.writing || !link.out.empty();
    }
    auto& a = *aw_;
    uint64_t sent = a.sent.load(std::memory_order_relaxed);
    bool stalled = pending && a.stall_armed && sent == a.stall_mark;
    a.stall_armed = pending;
    a.stall_mark = sent;
    return stalled;
  }

  // Waits for a signal (the wake timer never expires; a signal cancels its wait).
  asio::awaitable<void> WaitSignal() {
    while (!signaled_) {
      error_code ec;
      co_await aw_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    signaled_ = false;
  }

  // Idle with no buffers: nothing but a wait for readability (and the connection object)
  // is held until the client sends again or the socket is closed. Run frees the awake
  // state as it returns; an idle time-out still running is kept by the loop's idle list.
  void Park() {
    // An empty connection slot nobody holds is made again by the next request.
    if (conn_slot_ && conn_slot_.use_count() == 1 && !conn_slot_->has_value()) conn_slot_.reset();
    parked_ = true;
    waiting_ready_ = true;
    idle_due_ = aw_->due_timeout;
    if (idle_due_ != kNever) Idle().Add(this);
    Lowest(stream_).async_wait(tcp::socket::wait_read, [self = Self()](const error_code& ec) {
      self->Idle().Remove(self.get());
      self->parked_ = false;
      self->waiting_ready_ = false;
      self->reading_ = false;
      if (ec || self->closed_) {
        self->CloseSocket();
        return;
      }
      auto ex = self->stream_.get_executor();
      asio::co_spawn(ex, self->Run(self, true), [self](std::exception_ptr e) {
        if (e) self->Failed(e);
      });
    });
  }

  // Cancels the pending read; its completion (OnRead) has Run park the connection, which
  // frees the buffers and waits for readability instead.
  void ReleaseIdleRead() {
    if (!reading_ || waiting_ready_ || releasing_ || closed_ || aw_->buf.size() != 0) return;
    releasing_ = true;
    error_code ec;
    Lowest(stream_).cancel(ec);
  }

  // Reads whatever arrives next: the next request's first bytes, or the end of the
  // connection, which cancels the exchange in progress.
  void StartRead() {
    reading_ = true;
    read_done_ = false;
    auto mb = aw_->buf.prepare(kIdleRead);
    stream_.async_read_some(mb, [self = Self()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const error_code& ec, size_t n) {
    auto& a = *aw_;
    reading_ = false;
    if constexpr (!kTls) {
      if (!ec && n < kIdleRead) MarkDrained(stream_);
    }
    a.buf.commit(n);
    const bool released = releasing_;
    releasing_ = false;
    if (released && n == 0 && ec == asio::error::operation_aborted && !closed_) {
      // Idle and nothing came: wait for the socket with no buffer held, then read again.
      if constexpr (kTls) stream_.ReleaseBuffers();
      reading_ = true;  // until the parked connection wakes
      released_ = true;  // Run is to park the connection
      signaled_ = true;
      a.wake.cancel();
      return;
    }
    read_done_ = true;
    a.read_ec = ec;
    if (const auto& link = a.link) {
      // The exchange's end must now bring the pump back itself: this read was its wake-up.
      {
        std::lock_guard l(link->mu);
        link->wake_on_end = true;
      }
      if (ec) link->stop.request_stop();
    }
    signaled_ = true;
    a.wake.cancel();
  }

  asio::awaitable<void> WriteRaw(std::string text) {
    error_code ec;
    Arm(srv_->opts.header_timeout);
    co_await asio::async_write(stream_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    Disarm();
  }

  // Reads and parses body bytes until the parser gets on, as Beast's read_some does, except
  // that a line of a chunked body (a chunk's size line, a trailer field) ended by a bare LF
  // is refused at once: the parser would wait for its CR until the body time ran out. What
  // the parser leaves unparsed when it needs more is always such a line, never chunk data
  // (which it takes as it comes).
  asio::awaitable<size_t> ReadBodySome(bhttp::request_parser<bhttp::string_body>& parser, error_code& ec) {
    size_t used = 0;
    auto& buf = aw_->buf;
    for (;;) {
      if (buf.size() > 0) {
        size_t n = parser.put(buf.data(), ec);
        buf.consume(n);
        used += n;
        if (ec != bhttp::error::need_more) co_return used;
        ec = {};
        if (parser.chunked() && HasBareLF(buf)) {
          ec = bhttp::error::bad_line_ending;
          co_return used;
        }
      }
      const size_t room = std::min<size_t>(buf.max_size() - buf.size(), 64 * 1024);
      if (room == 0) {
        ec = bhttp::error::buffer_overflow;
        co_return used;
      }
      size_t n = co_await stream_.async_read_some(buf.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
      buf.commit(n);
      if (ec == asio::error::eof) {
        ec = {};
        parser.put_eof(ec);
        co_return used;
      }
      if (ec) co_return used;
    }
  }

  static bool HasBareLF(const beast::flat_buffer& buf) {
    auto d = buf.data();
    std::string_view v(static_cast<const char*>(d.data()), d.size());
    for (size_t i = v.find('\n'); i != std::string_view::npos; i = v.find('\n', i + 1))
      if (i == 0 || v[i - 1] != '\r') return true;
    return false;
  }

  // Reads one request, runs it, writes the answer. False when the connection must close.
  asio::awaitable<bool> ServeOne() {
    error_code ec;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(HeaderLimit(srv_->opts)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // set per route below
    // Usually the whole header is in the buffer already: parse it here rather than through
    // a read operation's trip round the event loop; read only when more is needed.
    bool have_header = false;
    if (aw_->buf.size() > 0) {
      aw_->buf.consume(parser.put(aw_->buf.data(), ec));
      if (ec == bhttp::error::need_more) ec = {};
      else if (!ec) have_header = parser.is_header_done();
    }
    if (!ec && !have_header) {
      if (served_ || aw_->due_timeout == kNever) Arm(srv_->opts.header_timeout);
      co_await bhttp::async_read_header(stream_, aw_->buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      Disarm();
    }
    if (ec) {
      if (closed_) co_return false;
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        co_await WriteRaw(SimpleResponse(431, "request header too large"));
      else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != bhttp::error::partial_message)
        co_await WriteRaw(SimpleResponse(400, "bad request"));
      co_return false;
    }

    served_ = true;
    auto req = std::make_shared<Request>();
    req->self = req;
    req->loop = &static_cast<asio::io_context&>(stream_.get_executor().context());
    int codings = 0, hosts = 0;  // Transfer-Encoding and Host fields
    {
      auto& h = parser.get();
      req->method = std::string(h.method_string());
      req->target = std::string(h.target());
      req->version = h.version() == 10 ? 10 : 11;
      for (const auto& f : h) {
        if (f.name() == bhttp::field::transfer_encoding) ++codings;
        else if (f.name() == bhttp::field::host) ++hosts;
        req->headers.Add(f.name_string(), f.value());
      }
    }
    // An HTTP/1.1 request names exactly one host.
    if (req->version == 11 && hosts != 1) {
      co_await WriteRaw(SimpleResponse(400, "bad request"));
      co_return false;
    }
    // Beast frames a body as chunked only when "chunked" ends the last Transfer-Encoding
    // field and otherwise reads no body at all (or the Content-Length one), whatever the
    // other codings say. A peer in front that frames by other rules would then send the
    // body's bytes as a request of their own, so only a lone "chunked" is taken.
    if (codings > 0) {
      if (int refuse = RefuseCodings(req->headers); refuse != 0) {
        co_await WriteRaw(SimpleResponse(refuse, refuse == 501 ? "unsupported transfer encoding" : "bad request"));
        co_return false;
      }
    }
    std::string_view target = req->target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t p = target.find('/', target.find("//") + 2);
      target = p == std::string_view::npos ? std::string_view("/") : target.substr(p);
      req->target = std::string(target);
      target = req->target;
    }
    size_t q = target.find('?');
    auto path = PercentDecode(target.substr(0, q), false);
    if (!path || target.empty() || (target[0] != '/' && target != "*")) {
      co_await WriteRaw(SimpleResponse(400, "bad request"));
      co_return false;
    }
    req->path = std::move(*path);
    if (q != std::string_view::npos) {
      req->raw_query = std::string(target.substr(q + 1));
      req->query = ParseQuery(req->raw_query);
    }
    req->remote_addr = remote_;
    if (!aw_->local) aw_->local = LocalAddress(Lowest(stream_));
    req->local_addr = *aw_->local;
    req->tls = kTls;
    if constexpr (kTls) req->peer_certificates = peer_certs_;
    if (!conn_slot_) conn_slot_ = std::make_shared<std::any>();
    req->connection = conn_slot_;

    // A request the handler answers from its head alone: its body is never read.
    const auto& head_only = srv_->service.head_only;
    bool skip_body = head_only && head_only(*req);
    auto tooLarge = [&] {
      req->too_large = true;
      return head_only && head_only(*req);
    };
    size_t limit = srv_->service.body_limit ? srv_->service.body_limit(*req) : 0;
    if (limit == 0) limit = srv_->opts.max_body_bytes;
    if (auto cl = parser.content_length(); !skip_body && cl && *cl > limit) {
      skip_body = tooLarge();
      if (!skip_body) {
        co_await WriteRaw(SimpleResponse(413, "request body too large"));
        co_return false;
      }
    }
    parser.body_limit(limit);
    uint64_t early = 0;  // body bytes that came with the head
    if (!skip_body && !parser.is_done() && aw_->buf.size() > 0) {
      // A body that came with its head (a small POST, usually) is parsed here, as the head
      // was, rather than through a read operation's trip round the event loop.
      early = parser.put(aw_->buf.data(), ec);
      aw_->buf.consume(early);
      if (ec == bhttp::error::need_more) ec = {};
    }
    if (!skip_body && !parser.is_done() && !ec) {
      if (req->version == 11 && base::EqualFold(req->headers.Get("Expect"), "100-continue"))
        co_await WriteRaw(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
      // A body that stops arriving must not hold the connection for ever: each read of it
      // may wait as long as an idle keep-alive connection, and the whole body gets the body
      // time plus what its bytes earn at the minimum rate.
      using clock = std::chrono::steady_clock;
      const auto body_start = clock::now();
      uint64_t got = early;
      while (!parser.is_done() && !ec) {
        std::chrono::milliseconds wait = srv_->opts.idle_timeout;
        if (srv_->opts.body_timeout.count() > 0) {
          auto earned = srv_->opts.min_body_rate == 0
                            ? std::chrono::microseconds(0)
                            : std::chrono::microseconds(got * 1'000'000 / srv_->opts.min_body_rate);
          auto left = std::chrono::ceil<std::chrono::milliseconds>(body_start + srv_->opts.body_timeout + earned -
                                                                   clock::now());
          if (left.count() <= 0) {
            CloseSocket();
            break;
          }
          if (wait.count() <= 0 || left < wait) wait = left;
        }
        Arm(wait);
        got += co_await ReadBodySome(parser, ec);
      }
      Disarm();
      if (closed_) co_return false;
    }
    if (!skip_body && ec) {
      if (ec == bhttp::error::body_limit) skip_body = tooLarge();
      if (!skip_body) {
        if (ec == bhttp::error::body_limit) co_await WriteRaw(SimpleResponse(413, "request body too large"));
        else if (ec == bhttp::error::buffer_overflow) co_await WriteRaw(SimpleResponse(431, "request header too large"));
        else if (!closed_ && ec != asio::error::eof && ec != bhttp::error::partial_message)
          co_await WriteRaw(SimpleResponse(400, "bad request"));
        co_return false;
      }
    }
    if (!skip_body) req->body = std::move(parser.get().body());
    // The unread rest of a skipped body cannot be told from a next request.
    bool keep_alive = !(skip_body && !parser.is_done()) && parser.get().keep_alive();

    auto link = std::make_shared<Link>();
    link->conn = weak_from_this();
    link->ex = stream_.get_executor();
    req->stop = link->stop.get_token();
    aw_->link = link;
    polling = false;
    busy = true;
    // In flight until the connection has written the end of the response (or lost it).
    srv_->ExchangeStarted();
    // Notice a client that goes away while the handler runs. The read that brought the
    // request may have left its end (FIN or RST, come with it) unread and the socket
    // marked empty; this read must try the socket first, or it waits for news that came.
    // That try is a receive that mostly finds nothing: an inline handler that answers at
    // once is spared it, and the watch starts only if its exchange outlives it.
    bool run_inline = srv_->service.run_inline && srv_->service.run_inline(*req);
    auto watch = [this] {
      if (aw_->buf.size() != 0 || reading_) return;
      MarkUnread(Lowest(stream_));
      StartRead();
    };
    if (!run_inline) watch();
    if (!reading_) link->wake_on_end = true;  // pipelined bytes wait in the buffer
    auto writer =
        std::make_shared<ExchangeWriter>(srv_, link, req->method == "HEAD", req->version, keep_alive, remote_);
    auto task = [srv = srv_.get(), req, writer] {
      try {
        srv->service.handler(*req, *writer);
      } catch (...) {
        LogHandlerException(*req, std::current_exception());
        if (writer->DiscardUnsent()) WriteError(*writer, 500, "internal error");
        else if (!writer->Parked()) writer->Abort();
      }
      writer->HandlerReturned();
    };
    if (run_inline) {
      writer->SetInline();
      task();
    } else if (!srv_->pool.Submit(std::move(task), srv_->opts.max_waiting)) {
      // Every worker is busy and the waiting room full: refused at once, not queued.
      writer->SetInline();
      WriteError(*writer, 503, "server busy");
      writer->HandlerReturned();
      run_inline = true;
    }
    writer.reset();
    req.reset();
    // An inline handler usually wrote its whole answer straight to the socket.
    if (run_inline && Complete(*link)) {
      bool close_after;
      {
        std::lock_guard l(link->mu);
        close_after = link->close_after;
      }
      EndExchange(*link);
      aw_->link.reset();
      busy = false;
      polling = false;
      SetSlow(false);
      co_return !close_after && keep_alive;
    }
    if (run_inline) watch();

    bool keep = co_await Pump(link);
    aw_->due_release = kNever;
    aw_->link.reset();
    busy = false;
    polling = false;
    SetSlow(false);
    co_return keep && keep_alive;
  }

  // Writes what the writer queues until the response ends.
  // Whether the response has ended and every byte of it is out.
  static bool Complete(Link& link) {
    std::lock_guard l(link.mu);
    return link.finished && link.out.empty() && !link.writing;
  }

  void EndExchange(Link& link) {
    bool end;
    {
      std::lock_guard l(link.mu);
      end = !link.ended;
      link.ended = true;
    }
    if (end) srv_->ExchangeEnded();
  }

  void Break(Link& link) {
    std::function<void()> sent;
    {
      std::lock_guard l(link.mu);
      link.broken = true;
      sent.swap(link.on_sent);
    }
    link.cv.notify_all();
    link.stop.request_stop();
    if (sent) sent();
  }

  // Writes what the writer queues until the response ends. A response written directly
  // by the writer's thread wakes nobody: the next request (or the end of the connection,
  // or the idle time-out) brings this loop back, and it finds the exchange complete.
  asio::awaitable<bool> Pump(std::shared_ptr<Link> link) {
    in_pump_ = true;
    aw_->send_since = kNever;
    aw_->stall_armed = false;
    Arm(srv_->opts.idle_timeout);
    // The state of the exchange (this frame, the request's parser) must not stay held by a
    // connection left idle after a response its handler wrote directly (which wakes
    // nobody): after a while the pump looks again, and from then on the end of the
    // response wakes it.
    aw_->due_release = Clock::now() + kReleaseAfter;
    Want(aw_->due_release);
    for (;;) {
      co_await WaitSignal();
      std::vector<std::string> batch;
      bool fin, close_after, busy, broken = false;
      uint64_t upto;
      if (!closed_) {
        std::lock_guard l(link->mu);
        busy = link->writing;
        if (busy) link->pump_waits = true;
        // A direct write that failed leaves the connection unusable; the writer may never
        // queue again (its later writes see the broken link), so the exchange ends here.
        broken = !busy && link->broken;
        if (!busy && !broken) {
          batch.swap(link->out);
          if (!batch.empty()) link->writing = true;
        }
        upto = link->queued;
        fin = link->finished;
        close_after = link->close_after;
      }
      if (closed_ || broken) {
        Break(*link);
        EndExchange(*link);
        in_pump_ = false;
        co_return false;
      }
      if (busy) continue;  // the direct writer signals when it leaves bytes behind
      if (!batch.empty()) {
        error_code ec;
        if (aw_->send_since == kNever) {
          aw_->send_since = Clock::now();
          aw_->send_mark = Taken();
          Want(std::min(SendDue(), aw_->send_since + std::chrono::seconds(1)));
        }
        // Counts the bytes as they go, so the idle check sees a slow client still taking them.
        auto& sent = aw_->sent;
        uint64_t base = sent.load(std::memory_order_relaxed);
        auto count = [&sent, base](const error_code& e, size_t n) -> size_t {
          sent.store(base + n, std::memory_order_relaxed);
          return asio::transfer_all()(e, n);
        };
        if (batch.size() == 1) {
          co_await asio::async_write(stream_, asio::buffer(batch[0]), count,
                                     asio::redirect_error(asio::use_awaitable, ec));
        } else {
          std::vector<asio::const_buffer> bufs;
          for (auto& b : batch) bufs.push_back(asio::buffer(b));
          co_await asio::async_write(stream_, bufs, count, asio::redirect_error(asio::use_awaitable, ec));
        }
        std::function<void()> on_sent;
        {
          std::lock_guard l(link->mu);
          link->writing = false;
          link->written = std::max(link->written, upto);
          if (ec) link->broken = true;
          // More may have been queued meanwhile.
          if (!link->out.empty() || (link->finished && !fin)) signaled_ = true;
          if (link->out.empty() || ec) on_sent.swap(link->on_sent);
          if (link->out.empty()) {
            aw_->send_since = kNever;  // the client has taken it all
            SetSlow(false);
          }
        }
        link->cv.notify_all();
        if (on_sent) on_sent();
        if (ec) {
          link->stop.request_stop();
          CloseSocket();
          EndExchange(*link);
          in_pump_ = false;
          co_return false;
        }
      } else {
        {
          std::lock_guard l(link->mu);
          if (link->out.empty()) link->written = std::max(link->written, upto);
        }
        link->cv.notify_all();
      }
      if (fin && Complete(*link)) {
        EndExchange(*link);
        in_pump_ = false;
        Disarm();
        co_return !close_after;
      }
    }
  }

  // First, so that they fill the padding at the end of ConnBase.
  // Loop thread only.
  bool signaled_ : 1 = false;
  bool reading_ : 1 = false;
  bool read_done_ : 1 = false;
  bool releasing_ : 1 = false;      // the idle read is being cancelled to release its buffer
  bool released_ : 1 = false;       // it was: Run is to park the connection
  bool parked_ : 1 = false;         // Run has returned; a wait for readability holds the connection
  bool waiting_ready_ : 1 = false;  // the pending "read" is a wait for readability
  bool idle_ : 1 = false;
  bool closed_ : 1 = false;
  bool in_pump_ : 1 = false;
  bool served_ : 1 = false;  // a request's header has been read
  bool io_closed_ = false;  // under LockIo(): a direct write may look from a writer's thread
  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  std::string remote_;
  std::unique_ptr<Awake> aw_;  // null while parked
  std::shared_ptr<std::any> conn_slot_;
  [[no_unique_address]] std::conditional_t<kTls, std::vector<std::vector<uint8_t>>, NoCerts> peer_certs_;
};

ServerOptions& ServerOptions::FollowDescriptorLimit() {
  fd_reserve = admission::kDescriptorReserve;
  return *this;
}

size_t Server::Impl::CapLocked(const std::unique_lock<std::mutex>&) {
  size_t cap = opts.max_connections;
  if (opts.fd_reserve == 0) return cap;
  auto now = Clock::now();
  if (now - fd_cap_read >= std::chrono::seconds(1)) {
    fd_cap_read = now;
    rlimit r{};
    fd_cap = 0;
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
      auto limit = static_cast<size_t>(r.rlim_cur);
      fd_cap = std::max<size_t>(1, limit > 2 * opts.fd_reserve ? limit - opts.fd_reserve : limit / 2);
    }
  }
  return fd_cap != 0 && (cap == 0 || fd_cap < cap) ? fd_cap : cap;
}

size_t Server::Impl::SlowBound() {
  std::unique_lock l(mu);
  size_t cap = CapLocked(l);
  return cap == 0 ? 0 : admission::BoundsFor(cap).kind[static_cast<size_t>(admission::Kind::kSlow)];
}

size_t Server::Impl::WaitBound() {
  if (opts.max_waits > 0) return opts.max_waits;
  std::unique_lock l(mu);
  size_t cap = CapLocked(l);
  if (cap == 0) return admission::kWaitsWithoutCap;
  return admission::BoundsFor(cap).kind[static_cast<size_t>(admission::Kind::kParked)];
}

void Server::Impl::EndWait(WaitTable::Entry e) {
  auto w = e.writer.lock();
  if (!w) return;
  pool.Submit([w = std::move(w), early = std::move(e.early)] {
    if (!w->Done()) early();
  });
}

void Server::Impl::DropWait(WaitTable::Entry e) {
  auto w = e.writer.lock();
  if (!w) return;
  if (auto c = w->Connection()) GiveWay(c.get());
}

void Server::Impl::GiveWay(ConnBase* c) {
  c->leaving = true;  // no longer counted against the cap
  c->ForceClose();
}

namespace {

admission::Kind KindOf(const ConnBase& c) {
  if (!c.busy.load()) return admission::Kind::kQuiet;
  if (c.polling.load()) return admission::Kind::kParked;
  if (c.slow.load()) return admission::Kind::kSlow;
  return admission::Kind::kBusy;
}

// What the connections hold, oldest first, for the admission rule (those picked to close
// already are left out); *closing counts those of them whose socket is still open.
std::vector<admission::Holding> Holdings(const std::vector<std::shared_ptr<ConnBase>>& live,
                                         std::vector<ConnBase*>* who, size_t* closing) {
  std::vector<admission::Holding> held;
  held.reserve(live.size());
  who->reserve(live.size());
  for (auto& c : live) {
    if (c->leaving.load()) {
      if (closing) *closing += !c->sock_closed.load();
      continue;
    }
    held.push_back({c->peer.load(), KindOf(*c)});
    who->push_back(c.get());
  }
  return held;
}

}  // namespace

bool Server::Impl::MakeRoom(uint64_t peer) {
  // The references are dropped outside the lock: the last one unregisters its connection.
  std::vector<std::shared_ptr<ConnBase>> live;
  size_t cap;
  {
    std::unique_lock l(mu);
    cap = CapLocked(l);
    if (cap == 0 || conn_count < cap) return true;
    live = LiveConnsLocked(l);
  }
  std::vector<ConnBase*> who;
  size_t closing = 0;
  auto held = Holdings(live, &who, &closing);
  // Connections picked to close are not counted against the cap, but each holds its
  // descriptor until its socket is closed on its loop: past a few of them, a newcomer of
  // a peer beyond its share is refused rather than run the process out of descriptors
  // (one within its share makes another peer's connection give way, which stays bounded).
  const size_t allowance = opts.fd_reserve > 0
                               ? std::max<size_t>(1, opts.fd_reserve / admission::kClosingReserveDivisor)
                               : std::max<size_t>(1, cap / admission::kClosingCapDivisor);
  if (held.size() < cap && closing < allowance) return true;
  auto bounds = admission::BoundsFor(cap);
  if (opts.max_waits > 0) bounds.kind[static_cast<size_t>(admission::Kind::kParked)] = opts.max_waits;
  auto pick = admission::GiveWay(held, peer, bounds);
  if (!pick) return false;
  ConnBase* c = who[*pick];
  if (closing >= allowance && c->peer.load() == peer) return false;
  if (held.size() < cap) return true;  // room already, once the closes under way are done
  GiveWay(c);
  return true;
}

bool Server::Impl::Shed() {
  auto live = LiveConns();
  std::vector<ConnBase*> who;
  size_t closing = 0;
  auto held = Holdings(live, &who, &closing);
  // A connection picked before still holds its descriptor until its loop closes it: the
  // accept waits for that one rather than pick another each time it is tried again.
  if (closing > 0) return true;
  size_t cap;
  {
    std::unique_lock l(mu);
    cap = CapLocked(l);
  }
  auto pick = admission::GiveWay(held, std::nullopt, admission::BoundsFor(cap == 0 ? held.size() : cap));
  if (!pick) return false;
  GiveWay(who[*pick]);
  return true;
}

void Server::Impl::Released(uint64_t bytes) {
  // Large replies to many clients (hundreds of MiB, say) leave the allocator's arenas full
  // of free pages it keeps: past a few MiB freed, they go back a second later, in one
  // trim for everything freed meanwhile.
  constexpr uint64_t kTrimAfter = 8 << 20;
  if (freed_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter) return;
  if (trim_pending.exchange(true)) return;
  auto t = std::make_shared<asio::steady_timer>(ioc(), std::chrono::seconds(1));
  t->async_wait([t, weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->freed_bytes = 0;
    self->trim_pending = false;
    if (ec) return;
    self->pool.Submit([] { ::malloc_trim(0); });
  });
}

void Server::Impl::StartConn(LoopSocket sock, SSL_CTX* ctx, std::string remote, bool accepted) {
  std::shared_ptr<std::any> slot;
  if (accepted && service.accept) {
    error_code ec;
    auto local = sock.local_endpoint(ec);
    slot = std::make_shared<std::any>();
    if (ec || !service.accept(FormatEndpoint(local), remote, *slot)) {
      foreign_log.Note(remote);
      sock.close(ec);
      return;
    }
  }
  const uint64_t peer = admission::PeerOfAddress(remote);
  if (!MakeRoom(peer)) {
    refused_log.Note(remote);
    error_code ec;
    sock.close(ec);
    return;
  }
  auto self = shared_from_this();
  auto ex = sock.get_executor();
  auto start = [&](auto c) {
    c->peer = peer;
    if (slot && slot->has_value()) c->SetConnectionSlot(std::move(slot));
    Register(c.get());
    asio::co_spawn(ex, c->Run(c), [c](std::exception_ptr e) {
      if (e) c->Failed(e);
    });
  };
  if (ctx) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return;
    start(std::make_shared<Conn<TlsStream>>(self, TlsStream(std::move(sock), ssl), std::move(remote)));
  } else {
    start(std::make_shared<Conn<LoopSocket>>(self, std::move(sock), std::move(remote)));
  }
}

}  // namespace net
