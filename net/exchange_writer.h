// The response writer of one exchange: frames the status line, headers, body chunks and
// trailers and hands them to the connection. Internal to the server.
#pragma once

#include "net/framing.h"
#include "net/server_impl.h"
#include "net/writer.h"

namespace net {

constexpr size_t kHeadBuffer = 64 * 1024;    // body kept back before the status is sent
constexpr size_t kChunkBuffer = 16 * 1024;   // body kept back per chunk once streaming

class ExchangeWriter final : public Deferred, public std::enable_shared_from_this<ExchangeWriter> {
 public:
  ExchangeWriter(std::shared_ptr<Server::Impl> srv, std::shared_ptr<Link> link, bool head, int version,
                 bool keep_alive, std::string_view remote)
      : srv_(std::move(srv)), link_(std::move(link)), head_req_(head), version_(version), keep_alive_(keep_alive),
        remote_(remote) {}
  ~ExchangeWriter() override {
    Finish();
    srv_->Released(framed_);
  }

  Headers& header() override { return header_; }
  Headers& trailers() override { return trailers_; }

  void WriteHeader(int status) override {
    std::lock_guard l(mu_);
    if (status_ == 0 && !head_sent_ && status >= 100 && status <= 999) status_ = status;
  }

  bool Write(std::string_view data) override {
    std::unique_lock l(mu_);
    if (finished_) return false;
    if (status_ == 0) status_ = 200;
    buf_.append(data);
    bool ok = true;
    if ((!head_sent_ && buf_.size() > kHeadBuffer) || (head_sent_ && buf_.size() >= kChunkBuffer))
      ok = PushLocked(l, false);
    return ok && !Broken();
  }

  bool Flush() override {
    std::unique_lock l(mu_);
    if (finished_) return false;
    if (status_ == 0) status_ = 200;
    return PushLocked(l, false);
  }

  void Abort() override {
    std::unique_lock l(mu_);
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard ll(link_->mu);
      link_->finished = true;
      link_->close_after = true;
    }
    Wake();
    EndedLocked();
  }

  std::shared_ptr<Deferred> Park() override {
    std::lock_guard l(mu_);
    parked_ = true;
    return shared_from_this();
  }

  void Finish() override {
    std::unique_lock l(mu_);
    if (finished_) return;
    if (status_ == 0) status_ = 200;
    PushLocked(l, true);
    EndedLocked();
  }

  void FinishThen(std::function<void(bool delivered)> done) override {
    // A caller seen leaving before the end was handed over did not take the reply,
    // whatever becomes of the write.
    const bool gone_before = link_->stop.stop_requested();
    {
      std::unique_lock l(mu_);
      if (finished_ || gone_before) {
        if (!finished_) {
          l.unlock();
          Abort();
        } else {
          l.unlock();
        }
        done(false);
        return;
      }
      if (status_ == 0) status_ = 200;
      PushLocked(l, true);
      EndedLocked();
    }
    // Out when nothing waits for the connection any more and no write failed. A caller
    // that closes once it has the whole reply may break the link before this runs: a
    // link broken but not ended counts as not delivered (never the other way round).
    auto link = link_;
    auto settled = [link, done = std::move(done)] {
      bool ok;
      {
        std::lock_guard ll(link->mu);
        ok = !link->writing && link->out.empty() && (!link->broken || link->ended);
      }
      done(ok);
    };
    {
      std::lock_guard ll(link_->mu);
      if (!link_->broken && (link_->writing || !link_->out.empty())) {
        link_->on_sent = std::move(settled);
        return;
      }
    }
    settled();
  }

  bool Done() const override {
    std::lock_guard l(mu_);
    return finished_ || Broken();
  }

  std::stop_token stop_token() const override { return link_->stop.get_token(); }

  void AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override {
    std::lock_guard l(mu_);
    if (finished_) return;
    auto timer = std::make_shared<asio::steady_timer>(link_->ex);
    timer->expires_after(d);
    std::weak_ptr<ExchangeWriter> weak = shared_from_this();
    timer->async_wait([timer, weak, fn = std::move(fn), srv = std::weak_ptr(srv_)](const error_code& ec) mutable {
      if (ec) return;
      auto self = weak.lock();
      auto s = srv.lock();
      if (!self || !s || self->Done()) return;
      s->pool.Submit(std::move(fn));
    });
    timers_.push_back(timer);
  }

  void HoldAsWait(std::string caller, std::function<void()> early) override {
    if (caller.empty()) {
      // The client's host without its port ("127.0.0.1:5000", "[::1]:5000"; a stream's
      // label as it is).
      std::string_view host = remote_;
      if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
      else if (size_t colon = host.find(':'); colon != std::string_view::npos && colon == host.rfind(':'))
        host = host.substr(0, colon);
      caller = "@" + std::string(host);
    }
    {
      std::lock_guard l(mu_);
      if (finished_ || wait_id_ != 0) return;
    }
    std::vector<WaitTable::Entry> end;
    uint64_t id = srv_->waits.Add({std::move(caller), weak_from_this(), std::move(early)}, srv_->WaitBound(),
                                  srv_->opts.max_waits_per_caller, &end);
    bool gone;
    {
      std::lock_guard l(mu_);
      gone = finished_;
      wait_id_ = id;
    }
    if (gone) srv_->waits.Remove(id);
    else if (auto c = Connection()) c->polling = true;
    for (auto& e : end) srv_->DropWait(std::move(e));
  }

  std::shared_ptr<ConnBase> Connection() const { return link_->conn.lock(); }

  // Before the status is sent: the connection closes after this response.
  void CloseAfter() {
    std::lock_guard l(mu_);
    if (!head_sent_) close_after_ = true;
  }

  void WhenSent(std::function<void()> fn) override {
    {
      std::lock_guard ll(link_->mu);
      if (!link_->broken && (link_->writing || !link_->out.empty())) {
        link_->on_sent = std::move(fn);
        return;
      }
    }
    fn();
  }

  // Called on the worker after the handler returned.
  void HandlerReturned() {
    bool parked;
    {
      std::lock_guard l(mu_);
      parked = parked_;
    }
    if (!parked) Finish();
  }

  // Before the status is sent: forgets the status, headers, trailers and body written so
  // far, so that an error reply replaces them. False once the status is out or the
  // response is parked (its owner completes it).
  bool DiscardUnsent() {
    std::lock_guard l(mu_);
    if (head_sent_ || finished_ || parked_) return false;
    status_ = 0;
    buf_.clear();
    header_.clear();
    trailers_.clear();
    return true;
  }

  bool Parked() const {
    std::lock_guard l(mu_);
    return parked_;
  }

  // The handler runs on the connection's event loop: no write may wait for the connection,
  // which that loop serves.
  void SetInline() {
    std::lock_guard l(mu_);
    inline_ = true;
  }

 private:
  bool Broken() const {
    std::lock_guard l(link_->mu);
    return link_->broken;
  }

  void Wake();

  void EndedLocked() {
    if (wait_id_ != 0) {
      srv_->waits.Remove(std::exchange(wait_id_, 0));
      if (auto c = Connection()) c->polling = false;
    }
    for (auto& t : timers_) {
      asio::post(link_->ex, [t] { t->cancel(); });
    }
    timers_.clear();
  }

  bool BodyAllowed() const {
    int s = status_;
    return !(s == 204 || s == 304 || (s >= 100 && s < 200));
  }

  // Frames the head and what is buffered, queues it, and in a handler waits until written.
  bool PushLocked(std::unique_lock<std::mutex>& l, bool final) {
    std::string out;
    if (!head_sent_) {
      out.reserve(256 + buf_.size());
      BuildHead(out, final);
      head_sent_ = true;
    }
    AppendBody(out, final);
    if (final) finished_ = true;
    uint64_t seq;
    bool direct = false, queue_overrun = false;
    {
      std::lock_guard ll(link_->mu);
      if (link_->broken) return false;
      seq = ++link_->queued;
      if (final) link_->finished = true;
      if (close_after_) link_->close_after = true;
      if (!out.empty()) {
        framed_ += out.size();
        // A writer that never waits for the connection (parked, or on its loop) must not
        // queue without end for a client that reads slower than it produces.
        if ((parked_ || inline_) && srv_->opts.max_queued_bytes > 0 && !link_->out.empty()) {
          size_t waiting = 0;
          for (const auto& b : link_->out) waiting += b.size();
          queue_overrun = waiting >= srv_->opts.max_queued_bytes;
        }
      }
      if (queue_overrun) {
        out.clear();
      } else if (!out.empty()) {
        // Nothing ahead of these bytes: write them from this thread, which saves the trip
        // through the connection's strand.
        if (link_->out.empty() && !link_->writing) {
          link_->writing = true;
          direct = true;
        } else {
          link_->out.push_back(std::move(out));
        }
      } else if (link_->out.empty() && !link_->writing) {
        link_->written = seq;
      }
    }
    if (queue_overrun) {
      if (auto c = link_->conn.lock()) c->ForceClose();
      return false;
    }
    bool signal = !direct;
    bool ended_now = false;
    std::function<void()> sent_fn;
    if (direct) {
      size_t n = 0;
      auto conn = link_->conn.lock();
      bool ok = conn && conn->TryWriteNow(out, &n);
      {
        std::lock_guard ll(link_->mu);
        link_->writing = false;
        bool waited = link_->pump_waits;
        link_->pump_waits = false;
        if (!ok) {
          link_->broken = true;
        } else if (n < out.size()) {
          link_->out.insert(link_->out.begin(), out.substr(n));
        }
        if (link_->out.empty()) {
          link_->written = link_->queued;
          sent_fn.swap(link_->on_sent);
        } else if (link_->broken) {
          sent_fn.swap(link_->on_sent);
        }
        signal = waited || !link_->out.empty() || link_->close_after || link_->broken ||
                 (final && link_->wake_on_end);
        if (final && link_->out.empty() && !link_->broken && !link_->ended) {
          link_->ended = true;
          ended_now = true;
          // Answered: quiet from now on for the connection cap, though its loop may see
          // the end only later. Under the link's lock, which the loop takes to see the end
          // before it starts another exchange.
          if (conn) conn->busy = false;
        }
      }
      if (!ok) link_->stop.request_stop();
      link_->cv.notify_all();
    }
    // Called as the connection's own would be: on its loop, never under this writer's lock.
    if (sent_fn) asio::post(link_->ex, std::move(sent_fn));
    if (signal) Wake();
    if (ended_now) srv_->ExchangeEnded();
    if (final || parked_ || inline_) return !Broken();
    // Wait for the connection outside our own lock so a Deferred user is not blocked.
    l.unlock();
    bool ok;
    {
      std::unique_lock ll(link_->mu);
      link_->cv.wait(ll, [&] { return link_->written >= seq || link_->broken; });
      ok = !link_->broken;
    }
    l.lock();
    return ok;
  }

  void BuildHead(std::string& out, bool final) {
    int st = status_ == 0 ? 200 : status_;
    out.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(std::to_string(st)).push_back(' ');
    out.append(StatusText(st)).append("\r\n");

    std::string declared = header_.Get("Content-Length");
    bool body_allowed = BodyAllowed();
    mode_ = Mode::kNone;
    std::string length_field;
    if (!body_allowed) {
      mode_ = Mode::kNone;
    } else if (final && trailers_.empty()) {
      mode_ = head_req_ ? Mode::kNone : Mode::kLength;
      if (head_req_ && !declared.empty()) length_field = declared;
      else if (!head_req_ || !buf_.empty()) length_field = std::to_string(buf_.size());
      declared_ = static_cast<int64_t>(buf_.size());
    } else if (head_req_) {
      mode_ = Mode::kNone;
      if (!declared.empty()) length_field = declared;
    } else if (!final && !declared.empty() && ParseLength(declared, &declared_)) {
      mode_ = Mode::kLength;
      length_field = declared;
    } else if (version_ == 11) {
      mode_ = Mode::kChunked;
    } else {
      mode_ = Mode::kClose;
      close_after_ = true;
    }
    bool close = !keep_alive_ || close_after_ || srv_->draining.load();
    if (close) close_after_ = true;

    for (const auto& [name, value] : header_.fields()) {
      if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding") ||
          base::EqualFold(name, "Date"))
        continue;
      if (mode_ != Mode::kChunked && base::EqualFold(name, "Trailer")) continue;
      AppendField(out, name, value);
    }
    out.append("Date: ").append(DateHeader()).append("\r\n");
    if (!length_field.empty()) AppendField(out, "Content-Length", length_field);
    if (mode_ == Mode::kChunked) {
      out.append("Transfer-Encoding: chunked\r\n");
      if (!header_.Has("Trailer") && !trailers_.empty()) {
        std::string names;
        for (const auto& [n, v] : trailers_.fields()) {
          if (!names.empty()) names.append(", ");
          names.append(n);
        }
        AppendField(out, "Trailer", names);
      }
    }
    if (close) out.append("Connection: close\r\n");
    else if (version_ == 10) out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
  }

  static bool ParseLength(const std::string& s, int64_t* out) {
    int64_t v = 0;
    if (s.empty() || s.size() > 18) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  }

  void AppendBody(std::string& out, bool final) {
    switch (mode_) {
      case Mode::kNone:
        break;
      case Mode::kClose:
        out.append(buf_);
        break;
      case Mode::kLength: {
        uint64_t room = declared_ > static_cast<int64_t>(sent_) ? declared_ - sent_ : 0;
        if (buf_.size() > room) close_after_ = true;  // more than declared: cut, then close
        size_t n = std::min<uint64_t>(room, buf_.size());
        out.append(buf_, 0, n);
        sent_ += n;
        if (final && static_cast<int64_t>(sent_) < declared_) close_after_ = true;
        break;
      }
      case Mode::kChunked: {
        if (!buf_.empty()) {
          char hex[20];
          int n = snprintf(hex, sizeof hex, "%zx\r\n", buf_.size());
          out.append(hex, n).append(buf_).append("\r\n");
        }
        if (final) {
          out.append("0\r\n");
          for (const auto& [name, value] : trailers_.fields()) AppendField(out, name, value);
          out.append("\r\n");
        }
        break;
      }
    }
    buf_.clear();
  }

  enum class Mode { kNone, kLength, kChunked, kClose };

  std::shared_ptr<Server::Impl> srv_;
  std::shared_ptr<Link> link_;
  const bool head_req_;
  const int version_;
  const bool keep_alive_;

  mutable std::mutex mu_;
  Headers header_, trailers_;
  int status_ = 0;
  std::string buf_;
  Mode mode_ = Mode::kNone;
  int64_t declared_ = -1;
  uint64_t sent_ = 0;
  bool head_sent_ = false, finished_ = false, parked_ = false, close_after_ = false, inline_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
  const std::string remote_;
  uint64_t wait_id_ = 0;  // in the server's table of long polls
  uint64_t framed_ = 0;   // response bytes handed to the connection
};

void ExchangeWriter::Wake() {
  if (auto c = link_->conn.lock()) c->Signal();
}

}  // namespace net
