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
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "net/ossl.h"
#include "net/read_hint.h"
#include "net/server.h"
#include "net/worker_pool.h"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

std::string FormatEndpoint(const tcp::endpoint& ep);

class ConnBase;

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
  // Any thread: close unless a request is in progress (the connection cap).
  virtual void CloseIfQuiet() = 0;
  // A request is in progress (from its complete header to the end of its exchange).
  std::atomic<bool> busy{false};
  // Picked by the connection cap to close; not counted against it from then on.
  std::atomic<bool> leaving{false};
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
  std::unordered_map<uint64_t, std::weak_ptr<ConnBase>> conns;
  uint64_t next_id = 0;
  // Exchanges in flight; counted without the lock (every request changes it), and the lock
  // is taken only to wake a drain waiting for it to reach 0.
  std::atomic<size_t> inflight{0};
  std::atomic<bool> draining{false};
  bool shut = false;

  void Start() {
    int n = std::max(1, opts.io_threads);
    for (int i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*loops.back()));
    }
    for (int i = 0; i < n; ++i) io.emplace_back([this, i] { RunLoop(*loops[i]); });
  }

  // Runs a loop until it is stopped. An exception that escapes a completion handler drops
  // that handler's operation (and the connection it served) but never ends the loop or
  // the process.
  static void RunLoop(asio::io_context& loop) {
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
  uint64_t Register(std::weak_ptr<ConnBase> c) {
    std::lock_guard l(mu);
    uint64_t id = ++next_id;
    conns.emplace(id, std::move(c));
    return id;
  }
  void Unregister(uint64_t id) {
    std::lock_guard l(mu);
    conns.erase(id);
    cv.notify_all();
  }
  std::vector<std::shared_ptr<ConnBase>> LiveConns() {
    std::lock_guard l(mu);
    std::vector<std::shared_ptr<ConnBase>> out;
    for (auto& [id, w] : conns)
      if (auto c = w.lock()) out.push_back(std::move(c));
    return out;
  }

  // At the connection cap: closes the oldest connection with no request in progress and
  // returns true, or returns false when there is none.
  bool MakeRoom();
  void StartConn(LoopSocket sock, SSL_CTX* ctx, std::string remote);
  asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc, SSL_CTX* ctx);
  void Shutdown(std::chrono::milliseconds drain);
};

}  // namespace net
