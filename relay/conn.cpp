/*
 * Opens client and server connections, TLS or plain TCP, on non-blocking sockets, and gives
 * blocking reads and writes that a deadline or a close can interrupt. Dialling and accepting both
 * build the same connection object, which then loops: check for closure or expiry, try the socket
 * or OpenSSL call, wait in poll if it would block, and start over. Deadlines come from timers on
 * the given clock, which set a flag and signal an eventfd that poll watches beside the socket.
 * That state is shared with the timers under one mutex, while a second mutex serialises OpenSSL
 * calls; where both are held, the OpenSSL one is taken first.
 */
#include "relay/conn.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "net/ossl.h"
#include "net/resolve.h"
#include "net/server.h"
#include "pki/identity.h"

namespace relay {

// Compares the whole message, so it suits errors straight from Read or Write. Dial puts a prefix
// before the cause, and such an error does not match.
bool IsTimeout(const base::Error& e) { return e.message() == kErrTimeout; }

namespace {

// What deadline timers touch; shared so a timer that fires late finds it alive.
struct Shared {
  // Guards every other field here once the conn is built; methods ending in Locked expect the
  // caller to hold it.
  std::mutex mu;
  // One eventfd per direction (0 read, 1 write): readable once that direction's deadline
  // passed or the conn closed, so a waiter never spins on the other direction's signal.
  int wake[2] = {-1, -1};
  bool closed = false;
  bool rd_expired = false, wr_expired = false;
  // Raised each time a direction's deadline is set or cleared; a timer callback holding an older
  // number does nothing.
  uint64_t rd_gen = 0, wr_gen = 0;
  bool rd_set = false, wr_set = false;
  base::Timer rd_timer, wr_timer;

  // The result can be ignored: on a non-blocking eventfd a write is refused when the counter is
  // full, and then it is readable already.
  void WakeLocked(int dir) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake[dir], &one, sizeof one);
  }
  // One read resets the counter to zero however many wakes were added, and returns at once if
  // there were none.
  void DrainLocked(int dir) {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(wake[dir], &v, sizeof v);
  }
  ~Shared() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }
};

// A TLS session over TCP, or with plain set, the TCP stream itself.
class TlsConn final : public Conn {
 public:
  // Takes ownership of fd, which the destructor closes. A failed eventfd shows up in ok(), so
  // callers must ask before using the conn.
  TlsConn(int fd, base::Clock& clock, std::string remote, bool plain = false)
      : fd_(fd), clock_(clock), remote_(std::move(remote)), plain_(plain), sh_(std::make_shared<Shared>()) {
    for (int& fd : sh_->wake) fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~TlsConn() override {
    Close();
    {
      std::lock_guard l(sh_->mu);
      sh_->rd_timer.Stop();
      sh_->wr_timer.Stop();
    }
    // The session goes before its descriptor. SSL_set_fd does not hand over ownership, so the
    // close below is the one that releases the socket.
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0 && sh_->wake[0] >= 0 && sh_->wake[1] >= 0; }

  // Waits for the TCP connect to finish.
  base::Status Connect(const sockaddr* sa, socklen_t len) {
    if (::connect(fd_, sa, len) == 0) return base::Ok();
    if (errno != EINPROGRESS) return base::Err(std::strerror(errno));
    for (;;) {
      // Check comes before each wait because Wait returns success for a deadline or Close as well;
      // this is where those turn into errors.
      BASE_TRY(Check(true));
      BASE_TRY(Wait(POLLOUT, true));
      int err = 0;
      socklen_t elen = sizeof err;
      pollfd p{fd_, POLLOUT, 0};
      // Wait may have returned for the wake signal, not the socket. Asking the socket alone,
      // without blocking, keeps SO_ERROR from being read as success while the connect is still
      // pending.
      if (::poll(&p, 1, 0) <= 0) continue;
      // A refused connect makes the socket writable too, so the outcome has to come from SO_ERROR.
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (err != 0) return base::Err(std::strerror(err));
      return base::Ok();
    }
  }

  // The client handshake, or the server's with accept set.
  base::Status Handshake(SSL_CTX* ctx, bool accept = false) {
    {
      std::lock_guard l(io_);
      ssl_.reset(SSL_new(ctx));
      if (!ssl_) return base::Err("tls: " + ossl::LastError());
      // A peer that drops TCP without close_notify then counts as an ordinary end of stream, which
      // Read returns as 0.
      SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
      SSL_set_fd(ssl_.get(), fd_);
      if (accept) {
        SSL_set_accept_state(ssl_.get());
      } else {
        SSL_set_connect_state(ssl_.get());
      }
    }
    for (;;) {
      BASE_TRY(Check(true));
      short events;
      {
        std::lock_guard l(io_);
        // SSL_get_error also looks at this thread's error queue, so a stale entry from another
        // call could turn a plain "want read" into a failure.
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl_.get());
        if (rc == 1) return base::Ok();
        int e = SSL_get_error(ssl_.get(), rc);
        if (e == SSL_ERROR_WANT_READ) {
          events = POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          events = POLLOUT;
        } else {
          // The most specific reason wins: the identity check's own message, then OpenSSL's, then
          // errno, then a generic text.
          std::string why = pki::HandshakeError(ssl_.get());
          if (why.empty()) why = ossl::LastError();
          if (why.empty()) why = e == SSL_ERROR_SYSCALL && errno ? std::strerror(errno) : "connection closed";
          return base::Err(why);
        }
      }
      BASE_TRY(Wait(events, true));
    }
  }

  const SSL* ssl() const { return ssl_.get(); }

  // Returns the bytes read, possibly fewer than asked for, and 0 at the end of the stream. An
  // empty buffer also gives 0, without touching the connection.
  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (plain_) return ReadPlain(buf);
    for (;;) {
      BASE_TRY(Check(false));
      short events;
      {
        std::lock_guard l(io_);
        if (!ssl_) return base::Err(std::string(kErrClosed));
        ERR_clear_error();
        size_t got = 0;
        int rc = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got);
        if (rc == 1) return got;
        int e = SSL_get_error(ssl_.get(), rc);
        if (e == SSL_ERROR_ZERO_RETURN) {
          // Our own Close shuts the socket down and can look like the peer's end of stream; the
          // flag tells the two apart.
          if (Closed()) return base::Err(std::string(kErrClosed));
          return 0;
        }
        if (e == SSL_ERROR_WANT_READ) {
          events = POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          events = POLLOUT;
        } else {
          if (Closed()) return base::Err(std::string(kErrClosed));
          std::string why = ossl::LastError();
          if (why.empty()) why = errno ? std::strerror(errno) : "read failed";
          return base::Err(why);
        }
      }
      // TLS may need to write in order to read. The events follow what OpenSSL asked for, but the
      // read deadline still governs the wait.
      BASE_TRY(Wait(events, false));
    }
  }

  // Returns once all the data has been handed over. After an error part of it may already have
  // gone out, and the caller is not told how much.
  base::Status Write(std::string_view data) override {
    if (plain_) return WritePlain(data);
    while (!data.empty()) {
      BASE_TRY(Check(true));
      short events;
      {
        std::lock_guard l(io_);
        if (!ssl_) return base::Err(std::string(kErrClosed));
        ERR_clear_error();
        size_t put = 0;
        int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &put);
        if (rc == 1) {
          data.remove_prefix(put);
          continue;
        }
        int e = SSL_get_error(ssl_.get(), rc);
        if (e == SSL_ERROR_WANT_READ) {
          events = POLLIN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          events = POLLOUT;
        } else {
          if (Closed()) return base::Err(std::string(kErrClosed));
          std::string why = ossl::LastError();
          if (why.empty()) why = errno ? std::strerror(errno) : "write failed";
          return base::Err(why);
        }
      }
      // data is left unchanged here, so the retry passes the same pointer and length, as OpenSSL
      // requires for an unfinished write.
      BASE_TRY(Wait(events, true));
    }
    return base::Ok();
  }

  void SetDeadline(std::optional<base::Time> t) override {
    std::lock_guard l(sh_->mu);
    SetLocked(t, true);
    SetLocked(t, false);
    ClearWakeLocked();
  }
  void SetReadDeadline(std::optional<base::Time> t) override {
    std::lock_guard l(sh_->mu);
    SetLocked(t, false);
    ClearWakeLocked();
  }
  // Stays true after a deadline has passed, until it is cleared with nullopt.
  bool HasDeadline() const override {
    std::lock_guard l(sh_->mu);
    return sh_->rd_set || sh_->wr_set;
  }

  // May be called from another thread, as the stop callbacks do, and repeated calls do nothing. It
  // shuts the socket down but leaves the descriptor open for the destructor, so a thread still in
  // poll cannot meet a reused number.
  void Close() override {
    {
      std::lock_guard l(sh_->mu);
      if (sh_->closed) return;
      sh_->closed = true;
      sh_->WakeLocked(0);
      sh_->WakeLocked(1);
    }
    {
      // sh_->mu has been released by now. Read and Write call Closed() while holding io_, so
      // taking io_ under that mutex could deadlock.
      std::lock_guard l(io_);
      // One non-blocking attempt at close_notify; the peer may be gone already.
      if (ssl_ && SSL_is_init_finished(ssl_.get())) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
      }
    }
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  base::Result<size_t> ReadPlain(std::span<char> buf) {
    for (;;) {
      BASE_TRY(Check(false));
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        if (n == 0 && Closed()) return base::Err(std::string(kErrClosed));
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (Closed()) return base::Err(std::string(kErrClosed));
        return base::Err(std::strerror(errno));
      }
      BASE_TRY(Wait(POLLIN, false));
    }
  }

  base::Status WritePlain(std::string_view data) {
    while (!data.empty()) {
      BASE_TRY(Check(true));
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        // send may take part of the data: of 1000 bytes it might accept 600, and the next round
        // offers the other 400.
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (Closed()) return base::Err(std::string(kErrClosed));
        return base::Err(std::strerror(errno));
      }
      BASE_TRY(Wait(POLLOUT, true));
    }
    return base::Ok();
  }

  bool Closed() {
    std::lock_guard l(sh_->mu);
    return sh_->closed;
  }

  // Fails when the conn is closed or the deadline of that direction has passed.
  base::Status Check(bool write) {
    // Closure is tested first, so a conn that is both closed and expired reports closed.
    std::lock_guard l(sh_->mu);
    if (sh_->closed) return base::Err(std::string(kErrClosed));
    if (write ? sh_->wr_expired : sh_->rd_expired) return base::Err(std::string(kErrTimeout));
    return base::Ok();
  }

  // Waits until the socket is ready for events, or the deadline of that direction or
  // Close wakes it.
  base::Status Wait(short events, bool write) {
    pollfd p[2] = {{fd_, events, 0}, {sh_->wake[write ? 1 : 0], POLLIN, 0}};
    for (;;) {
      // No poll timeout is needed, since deadlines arrive through the eventfd and so follow
      // clock_, not the system's time. Success does not say which descriptor woke it; callers loop
      // back to Check.
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Err(std::strerror(errno));
      return base::Ok();
    }
  }

  void SetLocked(std::optional<base::Time> t, bool write) {
    base::Timer& timer = write ? sh_->wr_timer : sh_->rd_timer;
    uint64_t& gen = write ? sh_->wr_gen : sh_->rd_gen;
    bool& expired = write ? sh_->wr_expired : sh_->rd_expired;
    bool& set = write ? sh_->wr_set : sh_->rd_set;
    timer.Stop();
    // Stop may come too late for a callback already waiting for the mutex; the new number makes it
    // return without expiring the new deadline.
    ++gen;
    expired = false;
    set = t.has_value();
    if (!t) return;
    base::Duration left = *t - clock_.Now();
    // A deadline of now or earlier expires at once, without a timer, and wakes a waiter in that
    // direction.
    if (left.count() <= 0) {
      expired = true;
      sh_->WakeLocked(write ? 1 : 0);
      return;
    }
    std::weak_ptr<Shared> weak = sh_;
    uint64_t my_gen = gen;
    timer = clock_.AfterFunc(left, [weak, my_gen, write] {
      // Declared before the guard, so the mutex is unlocked before this reference, possibly the
      // last, is dropped.
      auto sh = weak.lock();
      if (!sh) return;
      std::lock_guard l(sh->mu);
      if ((write ? sh->wr_gen : sh->rd_gen) != my_gen) return;
      (write ? sh->wr_expired : sh->rd_expired) = true;
      sh->WakeLocked(write ? 1 : 0);
    });
  }

  // A direction's wake signal stays raised while it is expired or the conn is closed.
  void ClearWakeLocked() {
    // Draining after Close would let a later Wait block on a signal that is not sent again.
    if (sh_->closed) return;
    if (!sh_->rd_expired) sh_->DrainLocked(0);
    if (!sh_->wr_expired) sh_->DrainLocked(1);
  }

  int fd_;
  base::Clock& clock_;
  std::string remote_;
  const bool plain_;
  std::shared_ptr<Shared> sh_;
  std::mutex io_;  // serialises SSL calls (never held while waiting)
  // Null on a plain conn, and on a TLS one until Handshake creates it.
  ossl::SslPtr ssl_;
};

}  // namespace

namespace {

// The TCP part of a dial: resolution and connection within timeout on clock, stop cutting
// each short. The connection keeps the deadline of timeout.
base::Result<std::unique_ptr<TlsConn>> connectTCP(std::string_view addr, base::Clock& clock,
                                                  base::Duration timeout, std::stop_token stop, bool plain) {
  // OpenSSL writes with write(2): a peer that went away must give an error, not SIGPIPE.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  auto hp = BASE_TRY(net::SplitHostPort(addr));
  // An address with an empty host means this machine.
  std::string host = hp.first.empty() ? "127.0.0.1" : hp.first;
  // Fixed once for resolution and all addresses: with a 10 s timeout and 3 s spent resolving, the
  // connection attempts share the remaining 7 s.
  const base::Time deadline = clock.Now() + timeout;
  auto addrs = net::Resolve(host, hp.second, SOCK_STREAM, clock, deadline, stop);
  if (!addrs) return base::Err(base::StrCat("dial ", addr, ": ", addrs.error().message()));

  std::string last_err = "no address";
  // Tries the addresses in order and keeps the first that connects; if none does, the error
  // carries the last failure.
  for (const net::ResolvedAddr& ra : *addrs) {
    if (stop.stop_requested()) return base::Err(base::StrCat("dial ", addr, ": ", kErrClosed));
    int fd = ::socket(ra.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_err = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<TlsConn>(fd, clock, std::string(addr), plain);
    if (!c->ok()) return base::Err("dial: eventfd failed");
    c->SetDeadline(deadline);
    TlsConn* raw = c.get();
    // Declared after c and so destroyed before it on failure. Its destructor waits for a callback
    // running on another thread, so raw does not dangle; on success raw still points to the object
    // being returned.
    std::stop_callback on_stop(stop, [raw] { raw->Close(); });
    if (auto st = c->Connect(reinterpret_cast<const sockaddr*>(&ra.addr), ra.len); !st) {
      last_err = st.error().message();
      continue;
    }
    return c;
  }
  return base::Err(base::StrCat("dial ", addr, ": ", last_err));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Dial(std::string_view addr, const pki::TLSConfig& config,
                                         base::Clock& clock, base::Duration timeout,
                                         std::stop_token stop) {
  // Resolution, connection and handshake, all within the one time limit.
  std::unique_ptr<TlsConn> conn = BASE_TRY(connectTCP(addr, clock, timeout, stop, false));
  TlsConn* raw = conn.get();
  // The callback in connectTCP ended with that call, so the handshake needs its own. If stop was
  // requested in between, this one runs at once.
  std::stop_callback on_stop(stop, [raw] { raw->Close(); });
  // The context may go at the end of this function, because the SSL object holds its own
  // reference.
  auto ctx = BASE_TRY_WRAP("tls", config.NewContext());
  if (auto st = conn->Handshake(ctx.get()); !st)
    return base::Err(base::StrCat("tls handshake with ", addr, ": ", st.error().message()));
  // The dial's time limit must not carry over into the caller's reads and writes.
  conn->SetDeadline(std::nullopt);
  return std::unique_ptr<Conn>(std::move(conn));
}

base::Result<std::unique_ptr<Conn>> DialTCP(std::string_view addr, base::Clock& clock, base::Duration timeout,
                                            std::stop_token stop) {
  std::unique_ptr<TlsConn> conn = BASE_TRY(connectTCP(addr, clock, timeout, stop, true));
  conn->SetDeadline(std::nullopt);
  return std::unique_ptr<Conn>(std::move(conn));
}

namespace {

// An accepted socket made non-blocking, without delay, in a connection that owns it.
base::Result<std::unique_ptr<TlsConn>> adopt(int fd, std::string remote, base::Clock& clock, bool plain) {
  // Repeated from the dialling side because a process may accept connections without ever
  // dialling.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Err(std::string("accept: ") + std::strerror(e));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_unique<TlsConn>(fd, clock, std::move(remote), plain);
  // conn already owns fd, so its destructor closes it; the caller has given the descriptor up on
  // every path.
  if (!conn->ok()) return base::Err("accept: eventfd failed");
  return conn;
}

}  // namespace

// Takes over fd even on failure. The conn starts without a deadline.
base::Result<std::unique_ptr<Conn>> AcceptTCP(int fd, std::string remote, base::Clock& clock) {
  std::unique_ptr<TlsConn> conn = BASE_TRY(adopt(fd, std::move(remote), clock, true));
  return std::unique_ptr<Conn>(std::move(conn));
}

base::Result<Accepted> AcceptTLS(int fd, std::string remote, SSL_CTX* ctx, const pki::Identity& id,
                                 base::Clock& clock, base::Duration timeout) {
  std::unique_ptr<TlsConn> conn = BASE_TRY(adopt(fd, std::move(remote), clock, false));
  // Limits how long a client that connects and stays silent can hold up the handshake.
  conn->SetDeadline(clock.Now() + timeout);
  if (auto st = conn->Handshake(ctx, true); !st) return base::Err("tls handshake: " + st.error().message());
  Accepted out;
  // Both are read while conn is still a TlsConn, before the move below leaves it empty and hides
  // ssl() behind Conn.
  out.peer = id.Peer(conn->ssl());
  out.seen = pki::PeerFromState(conn->ssl());
  conn->SetDeadline(std::nullopt);
  out.conn = std::move(conn);
  return out;
}

// Reads a byte at a time so that whatever follows the newline stays in the conn for the next
// reader. The newline is dropped but a '\r' is kept, and a stream ending mid-line gives kErrEOF,
// not the partial text.
base::Result<std::string> readLine(Conn& conn, size_t limit) {
  std::string line;
  char c;
  // The newline counts towards the limit: with 4, "abc\n" returns "abc", while "abcd" fails before
  // a fifth byte is read.
  while (line.size() < limit) {
    size_t n = BASE_TRY(conn.Read(std::span<char>(&c, 1)));
    if (n == 0) return base::Err(std::string(kErrEOF));
    if (c == '\n') return line;
    line.push_back(c);
  }
  return base::Err("line too long");
}

}  // namespace relay
