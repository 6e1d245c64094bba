// The response writer handed to HTTP/3 handlers: a net::Deferred over a request stream.
// Internal to the HTTP/3 server.
#pragma once

#include <memory>

#include "net/writer.h"
#include "relay/h3_internal.h"

namespace relay::h3 {

// Turns a handler's calls into changes on the shared Stream, then kicks the server to act on them.
// Body data collects in pending; Write past a threshold and Flush also wait on the stream's
// condition variable for it to drain, except once the stream is parked, when they return at once.
// Finish and Abort end the response, and whichever comes first makes the other do nothing.
class Writer : public net::Deferred {
 public:
  explicit Writer(std::shared_ptr<Stream> s) : s_(std::move(s)) {}

  net::Headers& header() override { return s_->header; }
  void WriteHeader(int status) override {
    std::lock_guard<std::mutex> l(s_->mu);
    // The first status wins: after WriteHeader(200), a WriteHeader(404) changes nothing, nor does
    // a call made once the head is out.
    if (s_->status == 0 && !s_->head_out) s_->status = status;
  }
  bool Write(std::string_view data) override {
    std::unique_lock<std::mutex> l(s_->mu);
    if (s_->gone || s_->aborted || s_->finished) return false;
    if (data.empty()) return true;
    s_->pending.emplace_back(data);
    s_->pending_bytes += data.size();
    // Smaller writes stay in pending without a kick. From kAutoFlush on, the head is released as
    // well, and an unparked writer is held until the backlog falls below kWriteBacklog.
    if (s_->pending_bytes >= kAutoFlush) {
      if (!s_->head_out) s_->head_out = s_->flushed = true;
      KickLocked(l);
      if (!s_->parked)
        s_->cv.wait(l, [&] { return s_->gone || s_->aborted || s_->pending_bytes < kWriteBacklog; });
    }
    return !s_->gone;
  }
  bool Flush() override {
    std::unique_lock<std::mutex> l(s_->mu);
    if (s_->gone || s_->aborted) return false;
    if (s_->finished) return true;
    s_->head_out = s_->flushed = true;
    KickLocked(l);
    if (!s_->parked) s_->cv.wait(l, [&] { return s_->gone || s_->aborted || s_->pending.empty(); });
    return !s_->gone;
  }
  net::Headers& trailers() override { return s_->trailers; }
  void Abort() override {
    std::unique_lock<std::mutex> l(s_->mu);
    if (s_->finished || s_->aborted) return;
    s_->aborted = true;
    KickLocked(l);
  }
  std::shared_ptr<net::Deferred> Park() override {
    {
      std::lock_guard<std::mutex> l(s_->mu);
      s_->parked = true;
    }
    auto self = std::make_shared<Writer>(s_);
    // The response ends when the last reference to the parked writer goes.
    return std::shared_ptr<net::Deferred>(self.get(), [self](net::Deferred*) { self->Finish(); });
  }
  void Finish() override {
    std::unique_lock<std::mutex> l(s_->mu);
    if (s_->finished || s_->aborted) return;
    s_->finished = true;
    s_->head_out = true;
    KickLocked(l);
  }
  bool Done() const override {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->finished || s_->aborted || s_->gone;
  }
  std::stop_token stop_token() const override { return s_->stop.get_token(); }
  void AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override {
    // The weak reference keeps a waiting timer from holding the stream alive. fn runs after the
    // lock is released, so it may call the writer's own locking methods.
    std::weak_ptr<Stream> weak = s_;
    base::SystemClock().AfterFunc(d, [weak, fn = std::move(fn)] {
      auto s = weak.lock();
      if (!s) return;
      {
        std::lock_guard<std::mutex> l(s->mu);
        if (s->finished || s->aborted || s->gone) return;
      }
      fn();
    });
  }
  bool parked() {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->parked;
  }

 private:
  // Needs l held and returns with it held, but releases it in between, so callers must recheck any
  // stream state they read earlier. The stream's mutex and the kicks mutex are thus not held
  // together here.
  void KickLocked(std::unique_lock<std::mutex>& l) {
    if (s_->kick_pending || s_->gone) return;
    s_->kick_pending = true;
    l.unlock();
    {
      std::lock_guard<std::mutex> g(s_->kicks->mu);
      if (s_->kicks->srv) s_->kicks->srv->Kick(s_);
    }
    l.lock();
  }

  std::shared_ptr<Stream> s_;
};

}  // namespace relay::h3
