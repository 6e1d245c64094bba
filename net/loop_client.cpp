#include "net/loop_client.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "net/plain_client.h"
#include "net/plain_wire.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using plain::Fail;
using plain::Framing;

namespace {

thread_local asio::io_context* t_loop = nullptr;

constexpr size_t kReadSize = 32 * 1024;  // one read, and so at most one piece

// A kept connection and the bytes read on it and not yet taken.
struct LoopConn : plain::ReadBuffer {
  explicit LoopConn(asio::io_context& loop) : sock(loop) {}
  ~LoopConn() { Close(); }
  void Close() {
    if (!sock.is_open()) return;
    error_code ec;
    if (abort) sock.set_option(asio::socket_base::linger(true, 0), ec);  // ends at once for the server too
    sock.close(ec);
  }

  // TCP or a Unix stream socket (an engine on a socket in the user's folder).
  asio::generic::stream_protocol::socket sock;
  std::string head;  // the request head, rebuilt for each request in the same memory
  bool abort = false;
};

// The kept connections of one loop, by address; only that loop's thread touches them.
class LoopPool : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopPool(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override { idle_.clear(); }

  std::unique_ptr<LoopConn> Take(const std::string& key) {
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      std::unique_ptr<LoopConn> c = std::move(it->second.back());
      it->second.pop_back();
      // One the server closed, or on which it sent something unasked, is not used.
      char b;
      const ssize_t n = ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c;
    }
    return nullptr;
  }
  void Give(const std::string& key, std::unique_ptr<LoopConn> c, size_t cap) {
    auto& v = idle_[key];
    if (v.size() < cap) v.push_back(std::move(c));
  }

 private:
  std::unordered_map<std::string, std::vector<std::unique_ptr<LoopConn>>> idle_;
};

using Clock = std::chrono::steady_clock;

class LoopExchange : public std::enable_shared_from_this<LoopExchange> {
 public:
  LoopExchange(asio::io_context& loop, const ClientOptions& opts, LoopRequest req, LoopCallbacks cb)
      : loop_(loop), pool_(asio::use_service<LoopPool>(loop)), req_(std::move(req)), cb_(std::move(cb)),
        timer_(loop), max_idle_(opts.max_idle_per_host), connect_timeout_(opts.connect_timeout),
        timeout_(req_.timeout.value_or(opts.timeout)),
        to_(plain::EligibleURL(opts, req_.url, req_.unix_socket)) {}  // views into req_.url, which stays put
  // Dropped while waiting for its caller (a `go` that will never come): on_done still
  // comes, as for a stop.
  ~LoopExchange() {
    if (!done_) Finish(Fail::kCanceled, "");
  }

  // On the loop's thread.
  void Begin() {
    if (!to_) return Later(Fail::kConnect, "not a plain loopback address");
    if (req_.stop.stop_requested()) return Later(Fail::kCanceled, "");
    if (timeout_.count() > 0) deadline_ = Clock::now() + timeout_;
    on_stop_.emplace(req_.stop, [weak = weak_from_this(), &loop = loop_] {
      asio::post(loop, [weak] {
        if (auto x = weak.lock()) x->Cancel();
      });
    });
    c_ = pool_.Take(to_->key);
    if (c_) {
      if (deadline_) Arm(*deadline_);
      return Send(true);
    }
    Connect();
  }

 private:
  // Ends in a later turn of the loop: nothing is called back from within Start.
  void Later(Fail f, std::string detail) {
    asio::post(loop_, [self = shared_from_this(), f, detail = std::move(detail)]() mutable {
      self->Finish(f, std::move(detail));
    });
  }

  void Connect() {
    c_ = std::make_unique<LoopConn>(loop_);
    const asio::generic::stream_protocol::endpoint ep(&to_->addr, to_->addr_len);
    error_code oec;
    c_->sock.open(ep.protocol(), oec);
    if (oec) return Finish(Fail::kConnect, base::StrCat("socket: ", oec.message()));
    // Not inherited by the engines and other programs this process starts.
    ::fcntl(c_->sock.native_handle(), F_SETFD, FD_CLOEXEC);
    connecting_ = true;
    auto limit = deadline_;
    if (connect_timeout_.count() > 0) {
      auto by = Clock::now() + connect_timeout_;
      if (!limit || by < *limit) limit = by;
    }
    if (limit) Arm(*limit);
    c_->sock.async_connect(ep, [self = shared_from_this()](const error_code& ec) {
      if (self->done_) return;
      self->connecting_ = false;
      if (ec) {
        if (self->timed_out_) return self->Finish(Fail::kConnect, base::StrCat("timeout: connect to ", self->to_->key));
        return self->Finish(Fail::kConnect, base::StrCat("connect to ", self->to_->key, ": ", ec.message()));
      }
      error_code ig;
      if (self->to_->addr.ss_family != AF_UNIX) self->c_->sock.set_option(tcp::no_delay(true), ig);
      if (self->deadline_) self->Arm(*self->deadline_);
      else self->timer_.cancel();
      self->Send(false);
    });
  }

  void Arm(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this(), at](const error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      // A wait that had already ended when the timer was set again (its cancel came too
      // late) is for a limit that no longer holds.
      if (!self || self->done_ || self->timer_.expiry() != at) return;
      self->timed_out_ = true;
      if (self->connecting_) {
        error_code ig;
        self->c_->sock.cancel(ig);  // the connect's handler reports it
        return;
      }
      self->Finish(Fail::kTimeout, base::StrCat("timeout: no complete reply within ", self->timeout_.count(), " ms"));
    });
  }

  void Send(bool reused) {
    reused_ = reused;
    resp_ = ClientResponse{};
    state_ = State::kHead;
    got_any_ = false;
    with_body_ = plain::BuildHead(c_->head, req_.method, to_->target, req_.headers, to_->Host(), "", req_.body.size(),
                                  &close_asked_);
    write_started_ = true;
    std::array<asio::const_buffer, 2> bufs = {asio::buffer(c_->head),
                                              asio::buffer(req_.body.data(), with_body_ ? req_.body.size() : 0)};
    asio::async_write(c_->sock, bufs, [self = shared_from_this()](const error_code& ec, size_t n) {
      if (self->done_) return;
      self->sent_ += n;
      if (ec) {
        if (self->reused_) return self->Retry();
        // The server may have answered already (a refusal before the whole body).
        self->send_failed_ = base::StrCat("send: ", ec.message());
      }
      self->Read();
    });
  }

  // A kept connection that had died before any reply byte: once more on a new one.
  void Retry() {
    if (req_.stop.stop_requested()) return Finish(Fail::kCanceled, "");
    if (retried_) return Finish(Fail::kBroken, "connection lost");
    retried_ = true;
    c_->abort = true;
    c_.reset();
    sent_ = 0;
    write_started_ = false;
    Connect();
  }

  void Read() {
    if (done_) return;
    c_->Reserve(kReadSize);
    c_->sock.async_read_some(asio::buffer(c_->buf.get() + c_->end, c_->cap - c_->end),
                             [self = shared_from_this()](const error_code& ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const error_code& ec, size_t n) {
    if (done_) return;
    c_->end += n;
    if (n > 0) got_any_ = true;
    if (ec && n == 0) {
      if (ec == asio::error::eof) {
        if (state_ == State::kClose) return Finish(Fail::kNone, "");
        return Cut(state_ == State::kHead ? (got_any_ ? "connection closed within the reply's head"
                                                      : "empty reply from server")
                                          : "connection closed before the reply's end");
      }
      if (!got_any_ && reused_ && (ec == asio::error::connection_reset || ec == asio::error::broken_pipe))
        return Retry();
      return Finish(Fail::kBroken, base::StrCat("recv: ", ec.message()));
    }
    if (req_.stop.stop_requested()) return Finish(Fail::kCanceled, "");
    Fail f = Consume();
    if (f != Fail::kNone) return Finish(f, std::move(detail_));
    if (state_ == State::kDone) return Finish(Fail::kNone, "");
    if (state_ == State::kHead || !cb_.ready) return Read();
    // The exchange waits with no operation pending: `go` holds it.
    cb_.ready([self = shared_from_this()] { self->Read(); });
  }

  // An end of the stream where more of the reply was due.
  void Cut(std::string what) {
    if (!got_any_ && reused_) return Retry();
    if (!send_failed_.empty()) return Finish(Fail::kBroken, send_failed_);
    Finish(Fail::kBroken, std::move(what));
  }

  Fail Broken(std::string detail) {
    detail_ = std::move(detail);
    return Fail::kBroken;
  }

  size_t LineEnd(size_t from) const { return c_->LineEnd(from); }
  std::string_view Line(size_t from, size_t nl) const { return c_->Line(from, nl); }

  // Takes what the buffer holds: the head, then body pieces; the pieces of one read go to
  // the callback as one.
  Fail Consume() {
    if (state_ == State::kHead) {
      if (Fail f = ConsumeHead(); f != Fail::kNone || state_ == State::kHead || state_ == State::kDone) return f;
    }
    piece_.clear();
    first_ = {};
    gathering_ = false;
    for (;;) {
      switch (state_) {
        case State::kLength:
        case State::kChunkData: {
          const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, c_->avail()));
          if (take == 0) return Deliver();
          Give(c_->data(), take);
          c_->beg += take;
          left_ -= take;
          if (left_ > 0) continue;
          if (state_ == State::kChunkData) {
            state_ = State::kChunkEnd;
            continue;
          }
          state_ = State::kDone;
          resp_.last_piece = true;
          return Deliver();
        }
        case State::kClose:
          if (c_->avail() == 0) return Deliver();
          Give(c_->data(), c_->avail());
          c_->beg = c_->end;
          continue;
        case State::kChunkEnd:
          if (c_->avail() == 0 || (c_->data()[0] == '\r' && c_->avail() < 2)) return Deliver();
          if (c_->data()[0] == '\n') c_->beg += 1;
          else if (c_->data()[0] == '\r' && c_->data()[1] == '\n') c_->beg += 2;
          else return Broken("malformed reply: bad chunk end");
          state_ = State::kChunkSize;
          continue;
        case State::kChunkSize:
        case State::kTrailer: {
          const size_t nl = LineEnd(0);
          const bool sizing = state_ == State::kChunkSize;
          if (nl == std::string_view::npos) {
            if (c_->avail() > (sizing ? plain::kChunkLineLimit : plain::kHeadLimit))
              return Broken("malformed reply: chunk line too long");
            return Deliver();
          }
          if (sizing && nl > plain::kChunkLineLimit) return Broken("malformed reply: chunk line too long");
          const std::string_view l = Line(0, nl);
          if (sizing) {
            const std::optional<uint64_t> size = plain::ChunkSize(l);
            if (!size) return Broken("malformed reply: bad chunk size");
            c_->beg += nl + 1;
            left_ = *size;
            state_ = *size == 0 ? State::kTrailer : State::kChunkData;
            continue;
          }
          if (l.empty()) {
            c_->beg += nl + 1;
            state_ = State::kDone;
            resp_.last_piece = true;
            return Deliver();
          }
          trailer_bytes_ += l.size();
          if (trailer_bytes_ > plain::kHeadLimit) return Broken("reply trailers too large");
          if (const size_t colon = l.find(':'); colon != std::string_view::npos)
            resp_.trailers.Add(base::TrimSpace(l.substr(0, colon)), base::TrimSpace(l.substr(colon + 1)));
          c_->beg += nl + 1;
          continue;
        }
        case State::kHead:
        case State::kDone:
          return Deliver();
      }
    }
  }

  Fail ConsumeHead() {
    for (;;) {
      const auto [at, error] = c_->ScanHead();
      if (!error.empty()) return Broken(std::string(error));
      if (at == 0) return Fail::kNone;  // more to read
      plain::ReplyHead rh;
      if (std::string err = plain::ParseHead(std::string_view(c_->data(), at), req_.method, close_asked_, resp_, rh);
          !err.empty())
        return Broken(std::move(err));
      c_->beg += at;
      if (resp_.status >= 100 && resp_.status < 200 && resp_.status != 101) continue;  // interim
      keep_alive_ = rh.keep_alive;
      left_ = rh.length;
      switch (rh.framing) {
        case Framing::kNone:
          state_ = State::kDone;
          break;
        case Framing::kLength:
          state_ = left_ == 0 ? State::kDone : State::kLength;
          break;
        case Framing::kChunked:
          state_ = State::kChunkSize;
          break;
        case Framing::kClose:
          state_ = State::kClose;
          break;
      }
      resp_.head_with_body = state_ == State::kDone || HeadWithBody();
      if (cb_.on_head && !cb_.on_head(resp_)) return Fail::kStopped;
      return Fail::kNone;
    }
  }

  bool HeadWithBody() const {
    if (state_ != State::kChunkSize) return c_->avail() > 0;
    const size_t nl = c_->avail() > 0 ? LineEnd(0) : std::string_view::npos;
    return nl != std::string_view::npos && nl + 1 < c_->avail();
  }

  // Notes body bytes of this read: the first run stays where it lies, a second gathers both.
  void Give(const char* p, size_t n) {
    if (n == 0 || !cb_.on_body) return;
    if (!gathering_ && first_.empty()) {
      first_ = std::string_view(p, n);
      return;
    }
    if (!gathering_) {
      gathering_ = true;
      piece_.assign(first_);
    }
    piece_.append(p, n);
  }

  Fail Deliver() {
    std::string_view piece = gathering_ ? std::string_view(piece_) : first_;
    first_ = {};
    gathering_ = false;
    if (piece.empty()) return Fail::kNone;
    return cb_.on_body(piece, resp_) ? Fail::kNone : Fail::kStopped;
  }

  void Cancel() {
    if (done_) return;
    Finish(Fail::kCanceled, "");
  }

  void Finish(Fail f, std::string detail) {
    if (done_) return;
    done_ = true;
    if (f == Fail::kNone && req_.stop.stop_requested()) f = Fail::kCanceled;
    error_code ig;
    timer_.cancel();
    if (c_) {
      if (f == Fail::kNone && keep_alive_ && c_->avail() == 0 && state_ == State::kDone) {
        pool_.Give(to_->key, std::move(c_), max_idle_);
      } else {
        c_->abort = f != Fail::kNone;
        c_->Close();  // a pending operation ends as aborted and finds the exchange done
      }
    }
    LoopCallbacks cb = std::move(cb_);
    cb_ = {};
    base::Result<ClientResponse> out = f == Fail::kNone
                                           ? base::Result<ClientResponse>(std::move(resp_))
                                           : std::unexpected(plain::Describe(f, detail, write_started_, req_.method, req_.url));
    if (cb.on_done) cb.on_done(std::move(out));
    // The stop callback goes last: it may not be dropped from within its own call, and
    // on_done may hold what the request's stop source belongs to.
    on_stop_.reset();
  }

  enum class State { kHead, kLength, kClose, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };

  asio::io_context& loop_;
  LoopPool& pool_;
  LoopRequest req_;
  LoopCallbacks cb_;
  asio::steady_timer timer_;
  const size_t max_idle_;
  const std::chrono::milliseconds connect_timeout_, timeout_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  const std::optional<plain::Target> to_;
  std::unique_ptr<LoopConn> c_;
  ClientResponse resp_;
  State state_ = State::kHead;
  uint64_t left_ = 0;
  size_t trailer_bytes_ = 0;
  size_t sent_ = 0;
  std::string detail_, send_failed_;
  std::string piece_;        // the gathered pieces of one read
  std::string_view first_;   // the first piece of a read, where it lies
  bool gathering_ = false;
  bool reused_ = false, retried_ = false, got_any_ = false, with_body_ = false, close_asked_ = false;
  bool keep_alive_ = false, connecting_ = false, timed_out_ = false, done_ = false, write_started_ = false;
};

}  // namespace

asio::io_context* ThisLoop() { return t_loop; }
void SetThisLoop(asio::io_context* loop) { t_loop = loop; }

LoopClient::LoopClient(ClientOptions opts) : opts_(std::move(opts)) {}

bool LoopClient::Takes(std::string_view method, std::string_view url, const Headers& headers) const {
  return plain::EligibleRequest(method, headers) && plain::EligibleURL(opts_, url).has_value();
}

void LoopClient::Start(LoopRequest req, LoopCallbacks cb, asio::io_context* loop) const {
  if (!loop) loop = t_loop;
  auto x = std::make_shared<LoopExchange>(*loop, opts_, std::move(req), std::move(cb));
  if (loop == t_loop) x->Begin();
  else asio::post(*loop, [x] { x->Begin(); });
}

}  // namespace net
