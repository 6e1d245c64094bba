// What the server's connections, writers and listeners share. Internal to the server.
#pragma once

#include <utility>  // before Asio's coroutine headers (g++ 12)

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/loop_client.h"
#include "net/ossl.h"
#include "net/read_hint.h"
#include "net/server.h"
#include "net/worker_pool.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::string FormatEndpoint(const tcp::endpoint& ep);

// Timers that name their loop directly rather than through a polymorphic executor, which
// makes each a few dozen bytes smaller; every connection is on one of the server's loops.
using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

class ConnBase;
class ExchangeWriter;

// The hand-over between a response writer (any thread) and its connection (its strand).
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> out;  // framed bytes waiting for the connection
  uint64_t queued = 0, written = 0;
  bool finished = false;     // nothing more will be queued
  bool close_after = false;  // the connection closes after the queued bytes
  bool broken = false;       // the connection is gone
  bool writing = false;      // a write is under way (the connection's or a direct one)
  bool ended = false;        // counted as ended in the server's in-flight figure
  bool wake_on_end = false;  // no read is pending that would bring the connection back
  bool pump_waits = false;   // the connection found a direct write under way and waits for it
  std::stop_source stop;
  // Set by WhenSent while bytes wait: called once they are out or the link breaks.
  std::function<void()> on_sent;
  std::weak_ptr<ConnBase> conn;
  asio::any_io_executor ex;
};

class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase() = default;
  // Any thread: the current exchange has news.
  virtual void Signal() = 0;
  // Any thread: close when waiting for a request (drain).
  virtual void CloseIdle() = 0;
  // Any thread: close now and give up on the current exchange.
  virtual void ForceClose() = 0;
  // Any thread, while the link's `writing` is held: writes what the socket takes now
  // without waiting. False when the connection is unusable; *n is what was written.
  virtual bool TryWriteNow(std::string_view data, size_t* n) = 0;
  // Loop thread: the idle time of the parked connection ran out (it has left the list).
  virtual void IdleExpired() = 0;

 private:
  friend struct Server::Impl;
  friend class IdleList;
  // In the server's list of connections, oldest first (under Impl::mu).
  ConnBase* reg_prev_ = nullptr;
  ConnBase* reg_next_ = nullptr;
  // In its loop's list of parked connections, by idle deadline (loop thread only).
  ConnBase* idle_prev_ = nullptr;
  ConnBase* idle_next_ = nullptr;

 protected:
  Clock::time_point idle_due_ = kNever;  // when a parked connection's idle time runs out

 public:
  // The flags come last: a connection's own small members fill the padding after them.
  // A request is in progress (from its complete header to the end of its exchange).
  std::atomic<bool> busy{false};
  // Picked by the connection cap to close; not counted against it from then on.
  std::atomic<bool> leaving{false};
  // Its reply has waited a second or more for a client that takes it slower than the
  // minimum send rate: at the cap it gives way before anyone who is not so slow.
  std::atomic<bool> slow{false};
  // Its socket is closed (the object may live on a little while its work ends).
  std::atomic<bool> sock_closed{false};
  // Its exchange is a long poll parked in the wait table.
  std::atomic<bool> polling{false};
  // Whose it is (net/admission.h): its address's peer, then its identity's once known.
  std::atomic<uint64_t> peer{0};

 private:
  bool idle_listed_ = false;
};

// One loop's parked connections in the order their idle time runs out, with one timer for
// the earliest: a parked connection holds no timer of its own. Loop thread only.
class IdleList {
 public:
  explicit IdleList(asio::io_context& loop) : timer_(loop.get_executor()) {}

  // Lists `c` until c->idle_due_ (usually at the end: deadlines come in about in order).
  void Add(ConnBase* c) {
    ConnBase* after = tail_;
    while (after && after->idle_due_ > c->idle_due_) after = after->idle_prev_;
    c->idle_prev_ = after;
    c->idle_next_ = after ? after->idle_next_ : head_;
    (c->idle_next_ ? c->idle_next_->idle_prev_ : tail_) = c;
    (after ? after->idle_next_ : head_) = c;
    c->idle_listed_ = true;
    if (c->idle_due_ < timer_at_) Want(c->idle_due_);
  }

  // Unlists `c` when listed. The timer is left as it is: it fires, finds nothing due and
  // waits for the new first one, which is cheaper than re-arming it every time.
  void Remove(ConnBase* c) {
    if (!c->idle_listed_) return;
    (c->idle_prev_ ? c->idle_prev_->idle_next_ : head_) = c->idle_next_;
    (c->idle_next_ ? c->idle_next_->idle_prev_ : tail_) = c->idle_prev_;
    c->idle_prev_ = c->idle_next_ = nullptr;
    c->idle_listed_ = false;
  }
  static bool Listed(const ConnBase* c) { return c->idle_listed_; }

 private:
  void Want(Clock::time_point at) {
    timer_at_ = at;
    timer_.expires_at(at);  // a wait pending for a later time ends as aborted
    timer_.async_wait([this, at](const error_code& ec) {
      if (!ec) Fired(at);
    });
  }

  void Fired(Clock::time_point at) {
    if (at != timer_at_) return;  // superseded by an earlier deadline
    timer_at_ = kNever;
    auto now = Clock::now();
    while (head_ && head_->idle_due_ <= now) {
      ConnBase* c = head_;
      Remove(c);
      c->IdleExpired();  // its pending wait holds it: closing only cancels that wait
    }
    if (head_) Want(head_->idle_due_);
  }

  LoopTimer timer_;
  Clock::time_point timer_at_ = kNever;  // what timer_ waits for (kNever: no wait)
  ConnBase* head_ = nullptr;
  ConnBase* tail_ = nullptr;
};

// A warning said at most once per interval, with the number of times it happened since the
// last one said (a refused connection may come thousands of times a second).
class RateLog {
 public:
  explicit RateLog(std::string msg, std::string key = "remote") : msg_(std::move(msg)), key_(std::move(key)) {}
  void Note(std::string_view detail) {
    uint64_t n;
    {
      std::lock_guard l(mu_);
      ++count_;
      auto now = Clock::now();
      if (now < next_) return;
      next_ = now + kEvery;
      n = count_;
      count_ = 0;
    }
    base::log::Warn(msg_, {{"count", std::to_string(n)}, {key_, std::string(detail)}});
  }
  static constexpr auto kEvery = std::chrono::seconds(10);

 private:
  const std::string msg_, key_;
  std::mutex mu_;
  Clock::time_point next_{};
  uint64_t count_ = 0;
};

// Long polls parked at once (Deferred::HoldAsWait), oldest first and by caller.
class WaitTable {
 public:
  struct Entry {
    std::string caller;
    std::weak_ptr<ExchangeWriter> writer;
    std::function<void()> early;
  };

  // Adds a wait and moves into *end the waits that give way to keep within the bounds: the
  // caller's oldest beyond per_caller, then beyond total the oldest of the caller holding
  // the most (the admission rule of net/admission.h, for this one kind of slot).
  uint64_t Add(Entry e, size_t total, size_t per_caller, std::vector<Entry>* end) {
    std::lock_guard l(mu_);
    uint64_t id = next_++;
    auto& mine = by_caller_[e.caller];
    mine.insert(id);
    by_age_.emplace(id, std::move(e));
    while (mine.size() > std::max<size_t>(per_caller, 1)) end->push_back(TakeLocked(*mine.begin()));
    while (by_age_.size() > std::max<size_t>(total, 1)) end->push_back(TakeLocked(MostHeldOldestLocked()));
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard l(mu_);
    if (by_age_.count(id)) TakeLocked(id);
  }
  std::vector<Entry> TakeAll() {
    std::lock_guard l(mu_);
    std::vector<Entry> out;
    while (!by_age_.empty()) out.push_back(TakeLocked(by_age_.begin()->first));
    return out;
  }
  size_t Size() {
    std::lock_guard l(mu_);
    return by_age_.size();
  }

 private:
  uint64_t MostHeldOldestLocked() {
    const std::set<uint64_t>* pick = nullptr;
    for (auto& [_, ids] : by_caller_)
      if (!pick || ids.size() > pick->size() || (ids.size() == pick->size() && *ids.begin() < *pick->begin()))
        pick = &ids;
    return *pick->begin();
  }
  Entry TakeLocked(uint64_t id) {
    auto it = by_age_.find(id);
    Entry e = std::move(it->second);
    by_age_.erase(it);
    auto c = by_caller_.find(e.caller);
    c->second.erase(id);
    if (c->second.empty()) by_caller_.erase(c);
    return e;
  }

  std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> by_age_;
  std::map<std::string, std::set<uint64_t>> by_caller_;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(ServerOptions o, Service s)
      : opts(std::move(o)), service(std::move(s)),
        pool(opts.min_workers, opts.max_workers, /*watch=*/true, /*reserved=*/std::max(1, opts.io_threads)) {}

  ServerOptions opts;
  Service service;
  // One event loop per I/O thread (as nginx has one per worker): a connection stays on
  // the loop it was given, so no loop hands work to another thread. The first loop also
  // runs the listeners.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Each loop's parked connections (destroyed before the loops, whose timers they hold).
  std::vector<std::unique_ptr<IdleList>> idle;
  IdleList& IdleOf(asio::execution_context& loop) {
    for (size_t i = 0; i < loops.size(); ++i)
      if (loops[i].get() == &loop) return *idle[i];
    return *idle[0];  // not reached: every connection is on one of the loops
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<size_t> next_loop{0};
  asio::io_context& ioc() { return *loops[0]; }
  asio::io_context& NextLoop() { return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  std::vector<std::thread> io;
  WorkerPool pool;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<ossl::SslCtxPtr> ctxs;
  // Every connection not yet destroyed, oldest first (an intrusive list: no allocation per
  // connection).
  ConnBase* conns_head = nullptr;
  ConnBase* conns_tail = nullptr;
  size_t conn_count = 0;
  // Exchanges in flight; counted without the lock (every request changes it), and the lock
  // is taken only to wake a drain waiting for it to reach 0.
  std::atomic<size_t> inflight{0};
  std::atomic<bool> draining{false};
  bool shut = false;
  // The descriptor limit's share of the cap (fd_reserve), looked up at most once a second
  // (under mu).
  size_t fd_cap = 0;
  Clock::time_point fd_cap_read{};
  WaitTable waits;
  RateLog refused_log{"http server: connection cap reached; new connections closed"};
  RateLog foreign_log{"http server: connections refused at accept"};
  RateLog accept_log{"http server: out of descriptors at accept", "then"};
  // Response bytes of ended exchanges since memory was last given back to the system.
  std::atomic<uint64_t> freed_bytes{0};
  std::atomic<bool> trim_pending{false};

  void Start() {
    int n = std::max(1, opts.io_threads);
    for (int i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      idle.push_back(std::make_unique<IdleList>(*loops.back()));
      work.push_back(asio::make_work_guard(*loops.back()));
    }
    for (int i = 0; i < n; ++i) io.emplace_back([this, i] { RunLoop(*loops[i]); });
  }

  // Runs a loop until it is stopped. An exception that escapes a completion handler drops
  // that handler's operation (and the connection it served) but never ends the loop or
  // the process.
  static void RunLoop(asio::io_context& loop) {
    SetThisLoop(&loop);  // inline handlers start their exchanges on it (net/loop_client.h)
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        base::log::Error("http server: event loop caught exception", {{"err", e.what()}});
      } catch (...) {
        base::log::Error("http server: event loop caught exception");
      }
    }
  }

  void ExchangeStarted() { inflight.fetch_add(1); }
  void ExchangeEnded() {
    if (inflight.fetch_sub(1) == 1 && draining.load()) {
      std::lock_guard l(mu);
      cv.notify_all();
    }
  }
  // `c` is owned by a shared_ptr already (LiveConns takes references through it).
  void Register(ConnBase* c) {
    std::lock_guard l(mu);
    c->reg_prev_ = conns_tail;
    (conns_tail ? conns_tail->reg_next_ : conns_head) = c;
    conns_tail = c;
    ++conn_count;
  }
  // From the connection's destructor: a connection being destroyed is still listed until
  // here, and LiveConns gets no reference to it (its count is 0).
  void Unregister(ConnBase* c) {
    std::lock_guard l(mu);
    (c->reg_prev_ ? c->reg_prev_->reg_next_ : conns_head) = c->reg_next_;
    (c->reg_next_ ? c->reg_next_->reg_prev_ : conns_tail) = c->reg_prev_;
    --conn_count;
    cv.notify_all();
  }
  std::vector<std::shared_ptr<ConnBase>> LiveConnsLocked(const std::unique_lock<std::mutex>&) {
    std::vector<std::shared_ptr<ConnBase>> out;
    out.reserve(conn_count);
    for (ConnBase* c = conns_head; c; c = c->reg_next_)
      if (auto s = c->weak_from_this().lock()) out.push_back(std::move(s));
    return out;
  }
  std::vector<std::shared_ptr<ConnBase>> LiveConns() {
    std::unique_lock l(mu);
    return LiveConnsLocked(l);
  }

  // The connection cap now (0 = none).
  size_t CapLocked(const std::unique_lock<std::mutex>&);
  // At the connection cap: the connection the admission rule picks (net/admission.h) for
  // a newcomer of `peer` is closed at once, and true returned; false when the newcomer
  // itself gives way, or when too many connections picked to close still hold their
  // descriptor.
  bool MakeRoom(uint64_t peer);
  // Out of descriptors: the connection the admission rule picks is closed. True when one
  // was found.
  bool Shed();
  // Closes `c` at once for the admission rule: its descriptor is released now, and a long
  // poll so closed has no answer.
  void GiveWay(ConnBase* c);
  // Shutdown: answers a wait early on a worker.
  void EndWait(WaitTable::Entry e);
  // A wait beyond its bound gives way: its connection closes at once, unanswered.
  void DropWait(WaitTable::Entry e);
  size_t WaitBound();
  // Slow readers (ConnBase::slow) at most at once: a quarter of the cap; 0 = no bound.
  size_t SlowBound();
  std::atomic<size_t> slow_count{0};
  // An exchange that sent `bytes` ended: gives freed memory back to the system now and
  // then (the allocator keeps it otherwise, spread over its arenas).
  void Released(uint64_t bytes);
  // `accepted`: a connection from one of our listeners, which the service's accept hook
  // is asked about (a handed-in stream is not).
  void StartConn(LoopSocket sock, SSL_CTX* ctx, std::string remote, bool accepted);
  asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc, SSL_CTX* ctx);
  void Shutdown(std::chrono::milliseconds drain);
};

}  // namespace net
