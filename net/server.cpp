// The server: Asio coroutines for accept, TLS, header and body reads and response writes;
// handlers on a worker pool. The response bytes are framed here (status line, headers,
// chunks, trailers); Beast only parses requests.
#include <utility>  // before Asio's coroutine headers (g++ 12)

#include "net/server.h"

#include <fcntl.h>
#include <signal.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "net/ossl.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kHeadBuffer = 64 * 1024;    // body kept back before the status is sent
constexpr size_t kChunkBuffer = 16 * 1024;   // body kept back per chunk once streaming
constexpr size_t kIdleRead = 1024;           // read size while waiting for a request
constexpr size_t kTlsChunk = 4096;           // ciphertext read size

// ---------------------------------------------------------------------------
// Worker pool: at least min threads, more on demand up to max; extra ones leave when idle.

class WorkerPool {
 public:
  // A queued task that waited this long while no worker was free gets a new worker.
  static constexpr auto kGrowAfter = std::chrono::milliseconds(10);

  WorkerPool(int min, int max) : min_(std::max(1, min)), max_(std::max(min_, max)) {
    std::unique_lock l(mu_);
    for (int i = 0; i < min_; ++i) SpawnLocked(l);
  }
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> task) {
    std::unique_lock l(mu_);
    if (stop_) return;
    tasks_.push_back(Task{std::move(task), std::chrono::steady_clock::now()});
    pending_.fetch_add(1, std::memory_order_release);
    // A spinning worker takes one task without a wake-up; tasks beyond the spinners wake
    // an idle worker, or they would wait behind a long handler while others sleep.
    if (pending_.load(std::memory_order_relaxed) <= static_cast<size_t>(spinning_)) return;
    if (idle_ > 0) cv_.notify_one();
    else GrowIfStuckLocked(l);
  }

  // Called periodically: adds a worker when every worker is busy and work waits (handlers
  // that block for long, such as streaming proxies, must not starve the others).
  void Check() {
    std::unique_lock l(mu_);
    if (!stop_ && idle_ == 0 && spinning_ == 0) GrowIfStuckLocked(l);
  }

  // Runs what is queued, then joins every thread.
  void Stop() {
    std::list<std::thread> all;
    {
      std::unique_lock l(mu_);
      stop_ = true;
      cv_.notify_all();
      all.swap(all_);
    }
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

 private:
  void SpawnLocked(const std::unique_lock<std::mutex>&) {
    // Join threads that left on their own.
    for (auto it = all_.begin(); it != all_.end();) {
      if (std::find(gone_.begin(), gone_.end(), it->get_id()) != gone_.end()) {
        it->join();
        it = all_.erase(it);
      } else {
        ++it;
      }
    }
    gone_.clear();
    ++threads_;
    all_.emplace_back([this] { Loop(); });
  }

  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (tasks_.empty() && !stop_) Spin(l);
      while (tasks_.empty() && !stop_) {
        ++idle_;
        bool timed_out = cv_.wait_for(l, std::chrono::seconds(30)) == std::cv_status::timeout;
        --idle_;
        if (timed_out && tasks_.empty() && !stop_ && threads_ > min_) {
          --threads_;
          gone_.push_back(std::this_thread::get_id());
          return;
        }
      }
      if (tasks_.empty()) break;  // stopping and nothing left
      auto task = std::move(tasks_.front().fn);
      tasks_.pop_front();
      pending_.fetch_sub(1, std::memory_order_relaxed);
      l.unlock();
      task();
      task = nullptr;
      l.lock();
    }
    --threads_;
  }

  // Under load the next task usually comes within microseconds; waiting for it briefly
  // saves the sleep and wake-up system calls of both sides.
  void Spin(std::unique_lock<std::mutex>& l) {
    ++spinning_;
    l.unlock();
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (int i = 0; pending_.load(std::memory_order_acquire) == 0; ++i) {
      __builtin_ia32_pause();
      if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    l.lock();
    --spinning_;
  }

  void GrowIfStuckLocked(const std::unique_lock<std::mutex>& l) {
    if (threads_ < max_ && !tasks_.empty() &&
        std::chrono::steady_clock::now() - tasks_.front().queued >= kGrowAfter)
      SpawnLocked(l);
  }

  struct Task {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
  };

  const int min_, max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::list<std::thread> all_;
  std::vector<std::thread::id> gone_;
  int threads_ = 0, idle_ = 0, spinning_ = 0;
  std::atomic<size_t> pending_{0};
  bool stop_ = false;
};

// ---------------------------------------------------------------------------
// TLS over a socket with OpenSSL directly (no BIO pair, buffers released while idle).

// Received ciphertext waiting for OpenSSL. Reads go through Asio (which reads speculatively
// and keeps the descriptor registered), writes straight to the socket.
struct TlsInput {
  std::string data;
  size_t pos = 0;
  bool eof = false;
  std::vector<char> chunk;  // the buffer of the pending socket read
};

int TlsInputRead(BIO* b, char* out, size_t n, size_t* got) {
  auto* in = static_cast<TlsInput*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *got = 0;
  size_t avail = in->data.size() - in->pos;
  if (avail == 0) {
    if (!in->eof) BIO_set_retry_read(b);
    return 0;
  }
  size_t k = std::min(n, avail);
  memcpy(out, in->data.data() + in->pos, k);
  in->pos += k;
  if (in->pos == in->data.size()) {
    in->data.clear();
    in->pos = 0;
  }
  *got = k;
  return 1;
}

long TlsInputCtrl(BIO* b, int cmd, long, void*) {
  auto* in = static_cast<TlsInput*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return in ? static_cast<long>(in->data.size() - in->pos) : 0;
    case BIO_CTRL_EOF:
      return in && in->eof && in->pos == in->data.size();
    default:
      return 0;
  }
}

BIO_METHOD* TlsInputMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "net tls input");
    BIO_meth_set_read_ex(bm, &TlsInputRead);
    BIO_meth_set_ctrl(bm, &TlsInputCtrl);
    BIO_meth_set_create(bm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;

  TlsStream(tcp::socket sock, SSL* ssl)
      : sock_(std::move(sock)), ssl_(ssl), mu_(std::make_unique<std::mutex>()), in_(std::make_unique<TlsInput>()) {
    error_code ec;
    sock_.non_blocking(true, ec);
    BIO* rbio = BIO_new(TlsInputMethod());
    BIO_set_data(rbio, in_.get());
    BIO* wbio = BIO_new_socket(sock_.native_handle(), BIO_NOCLOSE);
    SSL_set_bio(ssl_.get(), rbio, wbio);
    SSL_set_accept_state(ssl_.get());
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_read_ahead(ssl_.get(), 1);  // one read(2) per burst instead of two per record
  }

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& socket() { return sock_; }
  SSL* ssl() { return ssl_.get(); }
  // Held around every OpenSSL call on this session: a writer thread may write directly
  // while the connection's strand reads.
  std::mutex& mutex() { return *mu_; }

  // With mutex() held: writes what fits now. False on a failed session.
  bool WriteNowLocked(std::string_view data, size_t* n) {
    while (*n < data.size()) {
      ERR_clear_error();
      size_t k = 0;
      int r = SSL_write_ex(ssl_.get(), data.data() + *n, data.size() - *n, &k);
      if (r == 1) {
        *n += k;
        continue;
      }
      int e = SSL_get_error(ssl_.get(), r);
      ERR_clear_error();
      // The rest goes through the strand, which retries with the same bytes.
      return e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
    }
    return true;
  }

  // One step of an OpenSSL call: >0 done, 0 wait (want set), <0 error (ec set).
  int Step(int r, tcp::socket::wait_type* want, error_code* ec) {
    if (r == 1) return 1;
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_READ) {
      *want = tcp::socket::wait_read;
      return 0;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      *want = tcp::socket::wait_write;
      return 0;
    }
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) *ec = asio::error::eof;
    else *ec = asio::error::connection_reset;
    return -1;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(
        IoOp<Buffers, true>{this, buffers}, token, sock_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, size_t)>(
        IoOp<Buffers, false>{this, buffers}, token, sock_);
  }

  // The handshake, as a coroutine.
  asio::awaitable<error_code> Handshake() {
    for (;;) {
      tcp::socket::wait_type want{};
      error_code ec;
      int s;
      {
        std::lock_guard l(*mu_);
        ERR_clear_error();
        s = Step(SSL_do_handshake(ssl_.get()), &want, &ec);
      }
      if (s > 0) co_return error_code{};
      if (s < 0) co_return asio::error::connection_refused;
      if (want == tcp::socket::wait_read) {
        if (in_->chunk.empty()) in_->chunk.resize(kTlsChunk);
        size_t n = co_await sock_.async_read_some(asio::buffer(in_->chunk),
                                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        std::lock_guard l(*mu_);
        in_->data.append(in_->chunk.data(), n);
      } else {
        co_await sock_.async_wait(want, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
      }
    }
  }

  // Sends close_notify without waiting.
  void ShutdownQuietly() {
    std::lock_guard l(*mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

 private:
  template <class Buffers, bool kRead>
  struct IoOp {
    TlsStream* s;
    Buffers buffers;
    int state = 0;  // 0 first call, 1 after a wait, 2 finished early (posted), 3 socket read
    size_t done = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, size_t got = 0) {
      if (state == 2) {
        self.complete(error_code{}, done);
        return;
      }
      if (state == 3) {
        state = 1;
        std::lock_guard l(*s->mu_);
        s->in_->data.append(s->in_->chunk.data(), got);
        if (ec == asio::error::eof) {
          s->in_->eof = true;
          ec = {};
        }
      }
      if (ec) {
        self.complete(ec, 0);
        return;
      }
      auto it = asio::buffer_sequence_begin(buffers), end = asio::buffer_sequence_end(buffers);
      while (it != end && asio::buffer_size(*it) == 0) ++it;
      if (it == end) {
        self.complete(error_code{}, 0);
        return;
      }
      size_t n = 0;
      tcp::socket::wait_type want{};
      error_code err;
      int st;
      {
        std::lock_guard l(*s->mu_);
        ERR_clear_error();
        int r;
        if constexpr (kRead) {
          asio::mutable_buffer b = *it;
          r = SSL_read_ex(s->ssl_.get(), b.data(), b.size(), &n);
        } else {
          asio::const_buffer b = *it;
          r = SSL_write_ex(s->ssl_.get(), b.data(), b.size(), &n);
        }
        st = s->Step(r, &want, &err);
      }
      if (st > 0) {
        if (state == 0) {  // never complete inside the initiating call
          state = 2;
          done = n;
          asio::post(s->sock_.get_executor(), std::move(self));
          return;
        }
        self.complete(error_code{}, n);
        return;
      }
      if (st < 0) {
        if (state == 0) {
          state = 1;
          auto ex = s->sock_.get_executor();
          asio::post(ex, [self = std::move(self), err]() mutable { self.complete(err, 0); });
          return;
        }
        self.complete(err, 0);
        return;
      }
      if (want == tcp::socket::wait_read) {
        state = 3;
        if (s->in_->chunk.empty()) s->in_->chunk.resize(kTlsChunk);
        s->sock_.async_read_some(asio::buffer(s->in_->chunk), std::move(self));
        return;
      }
      state = 1;
      s->sock_.async_wait(want, std::move(self));
    }
  };

  tcp::socket sock_;
  ossl::SslPtr ssl_;
  std::unique_ptr<std::mutex> mu_;
  std::unique_ptr<TlsInput> in_;
};

tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(TlsStream& s) { return s.socket(); }

// ---------------------------------------------------------------------------

// "Tue, 15 Dec 2026 21:03:15 GMT", computed once per second per thread.
const std::string& DateHeader() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '<' || c == '>' || c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' ||
        c == '/' || c == '?' || c == '=' || c == '{' || c == '}')
      return false;
  }
  return true;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name)) return;
  out.append(name).append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

// The answer to a request's Transfer-Encoding fields: 0 for the one coding served (a single
// "chunked"), 501 for a well-formed list that ends with "chunked" after codings the server
// does not decode, 400 when chunked is missing, repeated or not last (the body's length is
// unknown).
int RefuseCodings(const Headers& h) {
  std::vector<std::string> codings;
  for (const std::string& v : h.Values("Transfer-Encoding"))
    for (const std::string& item : base::Split(v, ',')) codings.emplace_back(base::TrimSpace(item));
  if (codings.size() == 1 && base::EqualFold(codings[0], "chunked")) return 0;
  int chunked = 0;
  for (const std::string& c : codings) {
    if (c.empty()) return 400;
    if (base::EqualFold(c, "chunked")) ++chunked;
  }
  return chunked == 1 && base::EqualFold(codings.back(), "chunked") ? 501 : 400;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return base::StrCat("[", a.to_string(), "]:", ep.port());
  return base::StrCat(a.to_string(), ":", ep.port());
}

std::string SimpleResponse(int status, std::string_view message) {
  std::string body = base::StrCat(message, "\n");
  return base::StrCat("HTTP/1.1 ", status, " ", StatusText(status),
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                      "Date: ",
                      DateHeader(), "\r\nContent-Length: ", body.size(), "\r\nConnection: close\r\n\r\n", body);
}

}  // namespace

// ---------------------------------------------------------------------------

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
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(ServerOptions o, Service s)
      : opts(std::move(o)), service(std::move(s)),
        pool(opts.min_workers, opts.max_workers) {}

  ServerOptions opts;
  Service service;
  // One event loop per I/O thread (as nginx has one per worker): a connection stays on
  // the loop it was given, so no loop hands work to another thread. The first loop also
  // runs the listeners and the pool watch.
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
  size_t inflight = 0;
  std::atomic<bool> draining{false};
  bool shut = false;

  void Start() {
    int n = std::max(1, opts.io_threads);
    for (int i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*loops.back()));
    }
    asio::co_spawn(ioc(), WatchPool(), asio::detached);
    for (int i = 0; i < n; ++i) io.emplace_back([this, i] { loops[i]->run(); });
  }

  asio::awaitable<void> WatchPool() {
    asio::steady_timer t(ioc());
    while (!draining.load()) {
      t.expires_after(WorkerPool::kGrowAfter);
      error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      pool.Check();
    }
  }

  void ExchangeStarted() {
    std::lock_guard l(mu);
    ++inflight;
  }
  void ExchangeEnded() {
    std::lock_guard l(mu);
    --inflight;
    cv.notify_all();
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

  void StartConn(tcp::socket sock, SSL_CTX* ctx, std::string remote);
  asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acc, SSL_CTX* ctx);
  void Shutdown(std::chrono::milliseconds drain);
};

// ---------------------------------------------------------------------------
// Response writer.

class ExchangeWriter final : public Deferred, public std::enable_shared_from_this<ExchangeWriter> {
 public:
  ExchangeWriter(std::shared_ptr<Server::Impl> srv, std::shared_ptr<Link> link, bool head, int version,
                 bool keep_alive)
      : srv_(std::move(srv)), link_(std::move(link)), head_req_(head), version_(version), keep_alive_(keep_alive) {}
  ~ExchangeWriter() override { Finish(); }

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

 private:
  bool Broken() const {
    std::lock_guard l(link_->mu);
    return link_->broken;
  }

  void Wake();

  void EndedLocked() {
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
    bool direct = false;
    {
      std::lock_guard ll(link_->mu);
      if (link_->broken) return false;
      seq = ++link_->queued;
      if (final) link_->finished = true;
      if (close_after_) link_->close_after = true;
      if (!out.empty()) {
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
    bool signal = !direct;
    bool ended_now = false;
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
        if (link_->out.empty()) link_->written = link_->queued;
        signal = waited || !link_->out.empty() || link_->close_after || link_->broken ||
                 (final && link_->wake_on_end);
        if (final && link_->out.empty() && !link_->broken && !link_->ended) {
          link_->ended = true;
          ended_now = true;
        }
      }
      if (!ok) link_->stop.request_stop();
      link_->cv.notify_all();
    }
    if (signal) Wake();
    if (ended_now) srv_->ExchangeEnded();
    if (final || parked_) return !Broken();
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
  bool head_sent_ = false, finished_ = false, parked_ = false, close_after_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

void ExchangeWriter::Wake() {
  if (auto c = link_->conn.lock()) c->Signal();
}

// ---------------------------------------------------------------------------
// A connection.

template <class Stream>
class Conn final : public ConnBase {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream stream, std::string remote, bool tls)
      : srv_(std::move(srv)),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        tls_(tls),
        deadline_(stream_.get_executor()),
        wake_(stream_.get_executor()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  ~Conn() override { srv_->Unregister(id_); }

  void SetId(uint64_t id) { id_ = id; }

  void Signal() override {
    asio::post(stream_.get_executor(), [self = Self()] {
      self->signaled_ = true;
      self->wake_.cancel();
    });
  }

  void CloseIdle() override {
    asio::post(stream_.get_executor(), [self = Self()] {
      if (self->idle_ || (self->in_pump_ && self->link_ && Complete(*self->link_))) self->CloseSocket();
    });
  }

  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = Self()] {
      self->CloseSocket();
      if (auto link = self->link_) {
        {
          std::lock_guard l(link->mu);
          link->broken = true;
        }
        link->cv.notify_all();
        link->stop.request_stop();
      }
      self->signaled_ = true;
      self->wake_.cancel();
    });
  }

  asio::awaitable<void> Run(std::shared_ptr<Conn> self) {
    (void)self;
    error_code ec;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Arm(srv_->opts.header_timeout);
      ec = co_await stream_.Handshake();
      if (ec || closed_) {
        CloseSocket();
        co_return;
      }
      ReadPeerCertificates();
    }
    for (;;) {
      if (srv_->draining.load() || closed_) break;
      // Wait for the first byte of the next request without holding anything else.
      if (buf_.size() == 0) {
        idle_ = true;
        Arm(srv_->opts.idle_timeout);
        if (!reading_) StartRead();
        while (!read_done_ && !closed_) co_await WaitSignal();
        idle_ = false;
        if (closed_ || read_ec_) break;
        read_done_ = false;
      }
      bool keep = co_await ServeOne();
      if (!keep) break;
      if (read_done_) {
        if (read_ec_) break;  // the client left while we answered
        read_done_ = false;
      }
    }
    Disarm();
    if (!closed_) {
      if constexpr (std::is_same_v<Stream, TlsStream>) stream_.ShutdownQuietly();
    }
    CloseSocket();
  }

 private:
  std::shared_ptr<Conn> Self() { return std::static_pointer_cast<Conn>(shared_from_this()); }

  void ReadPeerCertificates() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      SSL* ssl = stream_.ssl();
      X509* leaf = SSL_get0_peer_certificate(ssl);
      if (!leaf) return;
      peer_certs_.push_back(ossl::CertToDER(leaf));
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);  // without the leaf on a server
      for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        if (X509_cmp(c, leaf) == 0) continue;
        peer_certs_.push_back(ossl::CertToDER(c));
      }
    }
  }

  std::mutex& IoMutex() {
    if constexpr (std::is_same_v<Stream, TlsStream>) return stream_.mutex();
    else return io_mu_;
  }

  bool TryWriteNow(std::string_view data, size_t* n) override {
    std::lock_guard l(IoMutex());
    *n = 0;
    if (io_closed_) return false;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return stream_.WriteNowLocked(data, n);
    } else {
      int fd = stream_.native_handle();
      while (*n < data.size()) {
        ssize_t r = ::send(fd, data.data() + *n, data.size() - *n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
          *n += static_cast<size_t>(r);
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
    error_code ec;
    {
      std::lock_guard l(IoMutex());
      io_closed_ = true;
      Lowest(stream_).shutdown(tcp::socket::shutdown_both, ec);
      Lowest(stream_).close(ec);
    }
    deadline_.cancel();
    signaled_ = true;
    wake_.cancel();
  }

  void Arm(std::chrono::milliseconds d) {
    if (d.count() <= 0) {
      Disarm();
      return;
    }
    deadline_.expires_after(d);
    deadline_.async_wait([weak = std::weak_ptr<ConnBase>(Self()), d](const error_code& ec) {
      if (ec) return;
      auto s = weak.lock();
      if (!s) return;
      auto c = std::static_pointer_cast<Conn>(s);
      // While a handler works on the exchange the idle time does not run.
      if (c->in_pump_ && c->link_ && !Complete(*c->link_)) c->Arm(d);
      else c->CloseSocket();
    });
  }
  void Disarm() { deadline_.cancel(); }

  asio::awaitable<void> WaitSignal() {
    while (!signaled_) {
      error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    signaled_ = false;
  }

  // Reads whatever arrives next: the next request's first bytes, or the end of the
  // connection, which cancels the exchange in progress.
  void StartRead() {
    reading_ = true;
    read_done_ = false;
    auto mb = buf_.prepare(kIdleRead);
    stream_.async_read_some(mb, [self = Self()](const error_code& ec, size_t n) {
      self->reading_ = false;
      self->buf_.commit(n);
      self->read_done_ = true;
      self->read_ec_ = ec;
      if (const auto& link = self->link_) {
        // The exchange's end must now bring the pump back itself: this read was its wake-up.
        {
          std::lock_guard l(link->mu);
          link->wake_on_end = true;
        }
        if (ec) link->stop.request_stop();
      }
      self->signaled_ = true;
      self->wake_.cancel();
    });
  }

  asio::awaitable<void> WriteRaw(std::string text) {
    error_code ec;
    Arm(srv_->opts.header_timeout);
    co_await asio::async_write(stream_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    Disarm();
  }

  // Reads one request, runs it, writes the answer. False when the connection must close.
  asio::awaitable<bool> ServeOne() {
    error_code ec;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(srv_->opts.max_header_bytes, UINT32_MAX)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // set per route below
    Arm(srv_->opts.header_timeout);
    co_await bhttp::async_read_header(stream_, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
    Disarm();
    if (ec) {
      if (closed_) co_return false;
      if (ec == bhttp::error::header_limit) co_await WriteRaw(SimpleResponse(431, "request header too large"));
      else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != bhttp::error::partial_message)
        co_await WriteRaw(SimpleResponse(400, "bad request"));
      co_return false;
    }

    auto req = std::make_shared<Request>();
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
    req->tls = tls_;
    req->peer_certificates = peer_certs_;

    size_t limit = srv_->service.body_limit ? srv_->service.body_limit(*req) : 0;
    if (limit == 0) limit = srv_->opts.max_body_bytes;
    if (auto cl = parser.content_length(); cl && *cl > limit) {
      co_await WriteRaw(SimpleResponse(413, "request body too large"));
      co_return false;
    }
    parser.body_limit(limit);
    if (!parser.is_done()) {
      if (req->version == 11 && base::EqualFold(req->headers.Get("Expect"), "100-continue"))
        co_await WriteRaw(std::string("HTTP/1.1 100 Continue\r\n\r\n"));
      // A body that stops arriving must not hold the connection for ever: each read of it
      // may wait as long as an idle keep-alive connection.
      while (!parser.is_done() && !ec) {
        Arm(srv_->opts.idle_timeout);
        co_await bhttp::async_read_some(stream_, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
      }
      Disarm();
      if (ec) {
        if (ec == bhttp::error::body_limit) co_await WriteRaw(SimpleResponse(413, "request body too large"));
        else if (!closed_ && ec != asio::error::eof && ec != bhttp::error::partial_message)
          co_await WriteRaw(SimpleResponse(400, "bad request"));
        co_return false;
      }
    }
    req->body = std::move(parser.get().body());
    bool keep_alive = parser.get().keep_alive();

    auto link = std::make_shared<Link>();
    link->conn = weak_from_this();
    link->ex = stream_.get_executor();
    req->stop = link->stop.get_token();
    link_ = link;
    // In flight until the connection has written the end of the response (or lost it).
    srv_->ExchangeStarted();
    // Notice a client that goes away while the handler runs.
    if (buf_.size() == 0 && !reading_) StartRead();
    if (!reading_) link->wake_on_end = true;  // pipelined bytes wait in the buffer
    auto writer = std::make_shared<ExchangeWriter>(srv_, link, req->method == "HEAD", req->version, keep_alive);
    auto task = [srv = srv_.get(), req, writer] {
      try {
        srv->service.handler(*req, *writer);
      } catch (...) {
        if (writer->DiscardUnsent()) WriteError(*writer, 500, "internal error");
        else if (!writer->Parked()) writer->Abort();
      }
      writer->HandlerReturned();
    };
    srv_->pool.Submit(std::move(task));
    writer.reset();
    req.reset();


    bool keep = co_await Pump(link);
    link_.reset();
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
    {
      std::lock_guard l(link.mu);
      link.broken = true;
    }
    link.cv.notify_all();
    link.stop.request_stop();
  }

  // Writes what the writer queues until the response ends. A response written directly
  // by the writer's thread wakes nobody: the next request (or the end of the connection,
  // or the idle time-out) brings this loop back, and it finds the exchange complete.
  asio::awaitable<bool> Pump(std::shared_ptr<Link> link) {
    in_pump_ = true;
    Arm(srv_->opts.idle_timeout);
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
        if (batch.size() == 1) {
          co_await asio::async_write(stream_, asio::buffer(batch[0]), asio::redirect_error(asio::use_awaitable, ec));
        } else {
          std::vector<asio::const_buffer> bufs;
          for (auto& b : batch) bufs.push_back(asio::buffer(b));
          co_await asio::async_write(stream_, bufs, asio::redirect_error(asio::use_awaitable, ec));
        }
        {
          std::lock_guard l(link->mu);
          link->writing = false;
          link->written = std::max(link->written, upto);
          if (ec) link->broken = true;
          // More may have been queued meanwhile.
          if (!link->out.empty() || (link->finished && !fin)) signaled_ = true;
        }
        link->cv.notify_all();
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

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  std::string remote_;
  bool tls_;
  uint64_t id_ = 0;
  beast::flat_buffer buf_;
  asio::steady_timer deadline_, wake_;
  bool signaled_ = false;
  bool reading_ = false, read_done_ = false;
  error_code read_ec_;
  bool idle_ = false, closed_ = false, in_pump_ = false, io_closed_ = false;
  std::mutex io_mu_;  // plain sockets: orders direct writes against closing
  std::shared_ptr<Link> link_;
  std::vector<std::vector<uint8_t>> peer_certs_;
};

void Server::Impl::StartConn(tcp::socket sock, SSL_CTX* ctx, std::string remote) {
  auto self = shared_from_this();
  auto ex = sock.get_executor();
  if (ctx) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return;
    auto c = std::make_shared<Conn<TlsStream>>(self, TlsStream(std::move(sock), ssl), std::move(remote), true);
    c->SetId(Register(c));
    asio::co_spawn(ex, c->Run(c), asio::detached);
  } else {
    auto c = std::make_shared<Conn<tcp::socket>>(self, std::move(sock), std::move(remote), false);
    c->SetId(Register(c));
    asio::co_spawn(ex, c->Run(c), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::AcceptLoop(std::shared_ptr<tcp::acceptor> acc, SSL_CTX* ctx) {
  for (;;) {
    tcp::socket sock(NextLoop());
    error_code ec;
    co_await acc->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->is_open() || draining.load()) co_return;
      // Out of descriptors or similar: wait a little instead of spinning.
      asio::steady_timer t(ioc(), std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto ep = sock.remote_endpoint(ec);
    StartConn(std::move(sock), ctx, ec ? std::string() : FormatEndpoint(ep));
  }
}

void Server::Impl::Shutdown(std::chrono::milliseconds drain) {
  {
    std::lock_guard l(mu);
    if (shut) return;
    shut = true;
  }
  draining = true;
  // Stop accepting.
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  {
    std::lock_guard l(mu);
    accs = acceptors;
  }
  for (auto& a : accs) {
    std::promise<void> done;
    asio::post(ioc(), [&] {
      error_code ec;
      a->close(ec);
      done.set_value();
    });
    done.get_future().wait();
  }
  for (auto& c : LiveConns()) c->CloseIdle();
  {
    std::unique_lock l(mu);
    cv.wait_for(l, drain, [&] { return inflight == 0; });
  }
  for (auto& c : LiveConns()) c->ForceClose();
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return conns.empty(); });
  }
  pool.Stop();
  work.clear();
  for (auto& l : loops) l->stop();
  for (auto& t : io)
    if (t.joinable()) t.join();
}

// ---------------------------------------------------------------------------

namespace {

class StreamQueueImpl final : public StreamQueue {
 public:
  StreamQueueImpl(std::weak_ptr<Server::Impl> srv, SSL_CTX* ctx) : srv_(std::move(srv)), ctx_(ctx) {}

  base::Status Push(int fd, std::string remote_addr) override {
    auto srv = srv_.lock();
    if (!srv || srv->draining.load()) {
      ::close(fd);
      return base::Err("server is shutting down");
    }
    tcp::socket sock(srv->NextLoop());
    error_code ec;
    // The descriptor may be any connected stream socket (TCP or a socketpair end); Asio
    // only needs the descriptor for reads and writes.
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Err("adopt stream: " + ec.message());
    }
    asio::post(sock.get_executor(), [srv, ctx = ctx_, s = std::make_shared<tcp::socket>(std::move(sock)),
                                     remote = std::move(remote_addr)]() mutable {
      srv->StartConn(std::move(*s), ctx, std::move(remote));
    });
    return base::Ok();
  }

 private:
  std::weak_ptr<Server::Impl> srv_;
  SSL_CTX* ctx_;
};

}  // namespace

void IgnoreSigpipe() {
  // OpenSSL writes to sockets with write(2); a peer that has gone must give EPIPE, not
  // end the process. Left alone when the program installed its own handler.
  struct sigaction sa{};
  if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

Server::Server(ServerOptions opts, Service service)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(service))) {
  IgnoreSigpipe();
  impl_->Start();
}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Err(base::StrCat("address ", addr, ": missing port"));
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::Err(base::StrCat("address ", addr, ": bad brackets"));
    host = host.substr(1, host.size() - 2);
  }
  unsigned p = 0;
  if (port.empty() || port.size() > 5) return base::Err(base::StrCat("address ", addr, ": bad port"));
  for (char c : port) {
    if (c < '0' || c > '9') return base::Err(base::StrCat("address ", addr, ": bad port"));
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return base::Err(base::StrCat("address ", addr, ": bad port"));
  return std::pair<std::string, uint16_t>(std::string(host), static_cast<uint16_t>(p));
}

static base::Result<std::string> Listen(const std::shared_ptr<Server::Impl>& impl, std::string_view addr,
                                        SSL_CTX* ctx) {
  auto [host, port] = BASE_TRY_WRAP("listen", SplitHostPort(addr));
  error_code ec;
  asio::ip::address ip;
  if (host.empty()) {
    ip = asio::ip::address_v6::any();
  } else if (host == "localhost") {
    ip = asio::ip::address_v4::loopback();
  } else {
    ip = asio::ip::make_address(host, ec);
    if (ec) return base::Err(base::StrCat("listen ", addr, ": bad host"));
  }
  tcp::endpoint ep(ip, port);
  auto acc = std::make_shared<tcp::acceptor>(impl->ioc());
  acc->open(ep.protocol(), ec);
  if (!ec && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Err(base::StrCat("listen ", addr, ": ", ec.message()));
  auto bound = acc->local_endpoint(ec);
  {
    std::lock_guard l(impl->mu);
    if (impl->shut) return base::Err("listen: server is shut down");
    impl->acceptors.push_back(acc);
  }
  asio::co_spawn(impl->ioc(), impl->AcceptLoop(acc, ctx), asio::detached);
  return FormatEndpoint(bound);
}

base::Result<std::string> Server::ListenTCP(std::string_view addr) { return Listen(impl_, addr, nullptr); }

base::Result<std::string> Server::ListenTLS(std::string_view addr, SSL_CTX* ctx) {
  if (!ctx) return base::Err("listen: no tls context");
  SSL_CTX_up_ref(ctx);
  {
    std::lock_guard l(impl_->mu);
    impl_->ctxs.emplace_back(ctx);
  }
  return Listen(impl_, addr, ctx);
}

std::shared_ptr<StreamQueue> Server::AddStreamListener(SSL_CTX* ctx) {
  if (ctx) {
    SSL_CTX_up_ref(ctx);
    std::lock_guard l(impl_->mu);
    impl_->ctxs.emplace_back(ctx);
  }
  return std::make_shared<StreamQueueImpl>(impl_, ctx);
}

void Server::Shutdown(std::chrono::milliseconds drain) { impl_->Shutdown(drain); }

size_t Server::InFlight() const {
  std::lock_guard l(impl_->mu);
  return impl_->inflight;
}

}  // namespace net
