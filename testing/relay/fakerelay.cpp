/*
 * Plays a relay on loopback for tests: nodes connect over TLS and send LISTEN, and are then
 * closed, sent scripted bytes or parked. A parked connection waits for one job, either a plain TCP
 * client whose bytes are copied both ways or a punch request made by the test. Three loops accept
 * nodes, accept clients and answer UDP probes; nodes and clients get threads of their own.
 * Counters, queues and jobs are shared under one mutex, with a condition variable for tests that
 * wait. Eventfds wake threads blocked in poll, both to hand over a job and to stop.
 */
#include "testing/relay/fakerelay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <csignal>

#include "base/strings.h"
#include "pki/identity.h"
#include "testing/ca/testca.h"

namespace fakerelay {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Deadline After(std::chrono::milliseconds d) { return Clock::now() + d; }
constexpr auto kForever = Deadline::max();

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fakerelay: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Turns a deadline into a poll timeout, where -1 means no limit. The cast drops fractions, so one
// is added: with 0.4 ms left it gives 1 rather than 0, which would make callers spin until the
// deadline.
int PollMs(Deadline d) {
  if (d == kForever) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

void Signal(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

std::string SockName(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return base::StrCat(buf, ":", std::to_string(ntohs(a.sin_port)));
}

// Port 0 lets the kernel pick a free port. Only a failed bind is reported to the caller, as -1;
// other failures abort.
int ListenTCP(int port) {
  // Non-blocking, so that accept returns at once when poll was interrupted or the peer has already
  // gone.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 64) != 0) Die("listen");
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The offer is a run of entries, a length byte followed by that many characters. For 2 "h2" 10
// "vm-relay/1" the length is 14: the first entry ends at 3, the second starts there and ends at
// 14, and the choice points at offset 4.
int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Slot 0 holds the list that Serve lends for the handshake; it is null at other times.
  auto* offered = static_cast<std::vector<std::string>*>(SSL_get_ex_data(ssl, 0));
  const unsigned char* chosen = nullptr;
  unsigned char chosen_len = 0;
  for (unsigned int i = 0; i < inlen;) {
    unsigned char n = in[i];
    // An entry that claims more bytes than are left ends the parse before anything is read past
    // the buffer.
    if (i + 1 + n > inlen) break;
    std::string id(reinterpret_cast<const char*>(in + i + 1), n);
    if (offered) offered->push_back(id);
    // The loop goes on after a match, so that the later offers are recorded as well.
    if (id == "vm-relay/1" && !chosen) {
      chosen = in + i + 1;
      chosen_len = n;
    }
    i += 1 + n;
  }
  // Without a match the handshake continues with no protocol agreed; it is not refused.
  if (!chosen) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  *outlen = chosen_len;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// One node connection, served by a thread of its own.
struct FakeRelay::Conn {
  int fd = -1;
  // An eventfd written by other threads, for a new job or for the stop.
  int wake = -1;
  SSL* ssl = nullptr;
  std::atomic<bool>* stopping = nullptr;

  // A job handed to a parked connection (guarded by the relay's mutex).
  int client_fd = -1;
  bool punch = false;
  bool gone = false;  // the node closed it while parked
  std::string candidates;
  // Fulfilled by the serving thread; Punch blocks on its future.
  std::promise<base::Result<PunchResult>> punch_done;

  ~Conn() {
    // SSL_set_fd leaves the descriptor with its owner, so freeing the SSL object does not close it
    // and the close below is needed.
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    if (client_fd >= 0) ::close(client_fd);
  }

  // Waits for the socket (and optionally the wake signal). 1 ready, 0 woken, -1 timeout/stop.
  int WaitIo(short events, Deadline d, bool watch_wake) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
      // Tested both before and after the poll, since the stop can come while the thread sleeps.
      if (stopping->load()) return -1;
      int n = ::poll(p, watch_wake ? 2 : 1, PollMs(d));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      if (stopping->load()) return -1;
      // The socket goes before the wake signal when both are ready. An error or hang-up counts as
      // ready too, and the next TLS call then reports it.
      if (p[0].revents) return 1;
      if (watch_wake && p[1].revents) return 0;
    }
  }

  bool Handshake(Deadline d) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a leftover entry from an earlier
      // call could be taken for a failure of this one.
      ERR_clear_error();
      int rc = SSL_accept(ssl);
      if (rc == 1) return true;
      int e = SSL_get_error(ssl, rc);
      // A TLS call may need the opposite direction to make progress, so the event to wait for
      // comes from the error code, not from the kind of call. Zero means the failure is final.
      short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (!ev || WaitIo(ev, d, false) != 1) return false;
    }
  }

  // Bytes read (0 = end of stream), or -1 on error or timeout. With watch_wake a wake
  // signal returns -2.
  ssize_t ReadSome(char* buf, size_t n, Deadline d, bool watch_wake = false) {
    for (;;) {
      ERR_clear_error();
      size_t got = 0;
      int rc = SSL_read_ex(ssl, buf, n, &got);
      if (rc == 1) return static_cast<ssize_t>(got);
      int e = SSL_get_error(ssl, rc);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      // A failure of the socket itself is treated as the node having closed; other TLS errors give
      // -1.
      if (!ev) return e == SSL_ERROR_SYSCALL ? 0 : -1;
      int w = WaitIo(ev, d, watch_wake);
      if (w == 0) return -2;
      if (w < 0) return -1;
    }
  }

  bool WriteAll(std::string_view data, Deadline d) {
    while (!data.empty()) {
      ERR_clear_error();
      size_t put = 0;
      int rc = SSL_write_ex(ssl, data.data(), data.size(), &put);
      // The view moves on only after success, because OpenSSL expects a retried write to get the
      // same buffer and length.
      if (rc == 1) {
        data.remove_prefix(put);
        continue;
      }
      int e = SSL_get_error(ssl, rc);
      short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (!ev || WaitIo(ev, d, false) != 1) return false;
    }
    return true;
  }

  // A line without its line feed; an error on end of stream, timeout or 2048 bytes.
  base::Result<std::string> ReadLine(Deadline d) {
    std::string line;
    char c;
    while (line.size() < 2048) {
      // Reading one byte at a time leaves whatever follows the line feed for the next reader, such
      // as the client bytes after ACK.
      ssize_t n = ReadSome(&c, 1, d);
      if (n == 0) return base::Err("closed");
      if (n < 0) return base::Err("read failed");
      if (c == '\n') return line;
      line.push_back(c);
    }
    return base::Err("line too long");
  }

  // Waits until the node closes (true) or the deadline passes.
  bool WaitClosed(Deadline d, std::string* got = nullptr) {
    char buf[4096];
    for (;;) {
      ssize_t n = ReadSome(buf, sizeof buf, d);
      if (n == 0) return true;
      if (n < 0) return false;
      if (got) got->append(buf, static_cast<size_t>(n));
    }
  }

  void Shutdown() {
    // Shuts the socket down but keeps the descriptor open. Another thread can call this while the
    // serving thread polls, with no risk that the number is reused under it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

FakeRelay::FakeRelay(const testca::TestCA& ca, Options opts) : FakeRelay(ca.NewIdentity("relay"), opts) {}

FakeRelay::FakeRelay(std::shared_ptr<pki::Identity> id, Options opts) : id_(std::move(id)), opts_(opts) {
  // Writes to a node that went away must fail, not kill the test.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  auto ctx = id_->ServerConfig(pki::ClientCerts::kRequired).NewContext();
  if (!ctx) {
    std::fprintf(stderr, "fakerelay: tls context: %s\n", ctx.error().message().c_str());
    std::abort();
  }
  SSL_CTX_set_alpn_select_cb(ctx->get(), AlpnSelect, nullptr);
  ctx_ = *ctx;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) Die("eventfd");
  // The TLS port and the UDP port share one number; retry until both are free.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 50) Die("no free port pair");
    int t = ListenTCP(0);
    if (t < 0) Die("bind tcp");
    int port = PortOf(t);
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (u < 0) Die("socket udp");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      tcp_fd_ = t;
      udp_fd_ = u;
      port_ = port;
      break;
    }
    ::close(t);
    ::close(u);
  }
  client_fd_ = ListenTCP(0);
  if (client_fd_ < 0) Die("bind client port");
  client_port_ = PortOf(client_fd_);
  // Comes last, because the threads use the descriptors and the TLS context without a lock.
  Start();
}

FakeRelay::~FakeRelay() {
  stopping_ = true;
  // This eventfd is never read, so it stays readable and one write wakes all three loops.
  Signal(wake_fd_);
  {
    std::lock_guard l(mu_);
    for (auto& c : conns_) {
      // Both are needed: the signal reaches threads that watch the eventfd, the shutdown reaches
      // those that poll only the socket, as in a handshake or ReadLine.
      Signal(c->wake);
      c->Shutdown();
    }
    // The flag was set before the lock was taken, so a thread in TakeParked either sees it in its
    // check or is already waiting and gets this call.
    cv_.notify_all();
  }
  // A loop that is just ending may still add a thread, so the list is taken again until it is
  // empty. The joins run without the mutex, which the ending threads need.
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard l(mu_);
      ts.swap(threads_);
    }
    if (ts.empty()) break;
    for (auto& t : ts) t.join();
  }
  ::close(tcp_fd_);
  ::close(client_fd_);
  ::close(udp_fd_);
  ::close(wake_fd_);
}

std::string FakeRelay::Addr() const { return base::StrCat("127.0.0.1:", std::to_string(port_)); }
std::string FakeRelay::ClientAddr() const {
  return base::StrCat("127.0.0.1:", std::to_string(client_port_));
}
std::string FakeRelay::ID() const { return id_->Self().ID; }

// Serve copies the options when it starts, so a change affects later connections and not those
// already being served.
void FakeRelay::SetOptions(Options opts) {
  std::lock_guard l(mu_);
  opts_ = opts;
}

// One script is used up per LISTEN, in the order added. A connection that fails before LISTEN
// takes none.
void FakeRelay::Then(Script s) {
  std::lock_guard l(mu_);
  scripts_.push_back(std::move(s));
}

#define FAKERELAY_GETTER(Name, member) \
  size_t FakeRelay::Name() {           \
    std::lock_guard l(mu_);            \
    return member;                     \
  }
FAKERELAY_GETTER(Accepted, accepted_)
FAKERELAY_GETTER(Handshakes, handshakes_)
FAKERELAY_GETTER(Listens, listens_)
FAKERELAY_GETTER(Parked, parked_.size())
FAKERELAY_GETTER(Dropped, dropped_)
FAKERELAY_GETTER(Acks, acks_)
FAKERELAY_GETTER(Probes, probes_)
#undef FAKERELAY_GETTER

std::vector<std::string> FakeRelay::NodeIDs() {
  std::lock_guard l(mu_);
  return node_ids_;
}
std::vector<std::string> FakeRelay::OfferedALPN() {
  std::lock_guard l(mu_);
  return alpn_;
}
std::vector<std::string> FakeRelay::BadLines() {
  std::lock_guard l(mu_);
  return bad_lines_;
}
std::vector<std::string> FakeRelay::Replies() {
  std::lock_guard l(mu_);
  return replies_;
}

// The condition runs with the mutex held, so it must read the fields directly; the getters would
// lock the mutex again.
bool FakeRelay::WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& cond) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, cond);
}
bool FakeRelay::WaitListens(size_t n, std::chrono::milliseconds t) {
  return WaitFor(t, [&] { return listens_ >= n; });
}
bool FakeRelay::WaitParked(size_t n, std::chrono::milliseconds t) {
  return WaitFor(t, [&] { return parked_.size() >= n; });
}
bool FakeRelay::WaitDropped(size_t n, std::chrono::milliseconds t) {
  return WaitFor(t, [&] { return dropped_ >= n; });
}
bool FakeRelay::WaitReplies(size_t n, std::chrono::milliseconds t) {
  return WaitFor(t, [&] { return replies_.size() >= n; });
}
bool FakeRelay::WaitAccepted(size_t n, std::chrono::milliseconds t) {
  return WaitFor(t, [&] { return accepted_ >= n; });
}

bool FakeRelay::WaitAcks(size_t n, std::chrono::milliseconds t) {
  return WaitFor(t, [&] { return acks_ >= n; });
}

void FakeRelay::SetProbeReply(ProbeReply fn) {
  std::lock_guard l(mu_);
  probe_reply_ = std::move(fn);
}

void FakeRelay::Spawn(std::function<void()> fn) {
  std::lock_guard l(mu_);
  threads_.emplace_back(std::move(fn));
}

void FakeRelay::Start() {
  Spawn([this] { AcceptLoop(); });
  Spawn([this] { ClientLoop(); });
  Spawn([this] { UdpLoop(); });
}

void FakeRelay::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{tcp_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    int fd = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    // Created before the connection is listed, so that the destructor has something to signal.
    c->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c->stopping = &stopping_;
    {
      std::lock_guard l(mu_);
      ++accepted_;
      conns_.push_back(c);
      cv_.notify_all();
      // Added directly and not through Spawn, which would lock the mutex a second time.
      threads_.emplace_back([this, c] {
        Serve(c);
        c->Shutdown();
        // Runs however Serve ended, so no finished connection stays listed as parked.
        std::lock_guard g(mu_);
        std::erase(conns_, c);
        std::erase(parked_, c);
      });
    }
  }
}

void FakeRelay::Serve(std::shared_ptr<Conn> c) {
  Options opts;
  {
    std::lock_guard l(mu_);
    opts = opts_;
  }
  // The TCP connection has been accepted by now; refusing means closing it before any TLS.
  if (opts.refuse) return;
  if (opts.hold) {
    // Only the node's hang-up is asked for, so the arrival of its TLS greeting does not end the
    // wait.
    c->WaitIo(POLLRDHUP, kForever, true);  // until the node gives up or we stop
    return;
  }
  if (opts.handshake_delay.count() > 0) {
    // Sleeps on the wake descriptor so that a stop cuts the delay short. No job can arrive yet, as
    // the connection is not parked.
    pollfd p{c->wake, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(opts.handshake_delay.count()));
  }
  c->ssl = SSL_new(static_cast<SSL_CTX*>(ctx_.get()));
  std::vector<std::string> offered;
  SSL_set_ex_data(c->ssl, 0, &offered);
  SSL_set_fd(c->ssl, c->fd);
  bool ok = c->Handshake(After(10s));
  // The list is local to this call, so the callback must not be able to reach it later.
  SSL_set_ex_data(c->ssl, 0, nullptr);
  if (!ok) return;
  std::string node_id;
  if (auto peer = pki::PeerFromState(c->ssl)) node_id = peer->ID;
  {
    std::lock_guard l(mu_);
    ++handshakes_;
    alpn_ = offered;
    cv_.notify_all();
  }
  auto line = c->ReadLine(After(60s));
  if (!line) return;
  Script script;
  {
    std::lock_guard l(mu_);
    if (*line != "LISTEN") {
      bad_lines_.push_back(*line);
      cv_.notify_all();
      return;
    }
    // The counter, the node's ID and the parking change under one lock: a test that sees the new
    // LISTEN count also finds the connection parked, if its script says so.
    ++listens_;
    node_ids_.push_back(node_id);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    if (script.kind == Script::kPark) parked_.push_back(c);
    cv_.notify_all();
  }

  if (script.kind == Script::kClose) return;
  if (script.kind == Script::kSend) {
    if (script.delay.count() > 0) {
      pollfd p{c->wake, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(script.delay.count()));
    }
    if (stopping_) return;
    std::string got;
    // A reply is recorded only once the node has closed, and then as one string, which may be
    // empty.
    if (c->WriteAll(script.bytes, After(10s)) && c->WaitClosed(kForever, &got)) {
      std::lock_guard l(mu_);
      replies_.push_back(got);
      cv_.notify_all();
    }
    return;
  }

  // Parked: wait for a job, noticing when the node closes the connection meanwhile.
  for (;;) {
    char buf[256];
    ssize_t n = c->ReadSome(buf, sizeof buf, kForever, true);
    if (n == -2) {
      uint64_t v;
      // Resets the eventfd to zero; otherwise the next wait would return at once.
      [[maybe_unused]] ssize_t r = ::read(c->wake, &v, sizeof v);
      if (stopping_) return;
      std::lock_guard l(mu_);
      // The job is read under the mutex. A wake without a job leads back to waiting.
      if (c->client_fd >= 0 || c->punch) break;
      continue;
    }
    if (n > 0) continue;  // a parked node has nothing to say; ignore it
    std::lock_guard l(mu_);
    // TakeParked may have removed the connection already, in which case this erases nothing. The
    // flag then tells Punch that the node has left.
    std::erase(parked_, c);
    ++dropped_;
    c->gone = true;
    // A punch may have been handed over just before the node left. Its caller is waiting on the
    // future and needs an answer.
    if (c->punch) c->punch_done.set_value(base::Err("punch: node closed the connection"));
    cv_.notify_all();
    return;
  }

  if (c->punch) {
    base::Result<PunchResult> res = base::Err("punch: write failed");
    if (c->WriteAll(base::StrCat("PUNCH ", c->candidates, "\n"), After(10s))) {
      auto answer = c->ReadLine(After(10s));
      if (!answer) {
        res = base::Err("punch: " + answer.error().message());
      } else {
        PunchResult pr;
        pr.line = *answer;
        pr.closed = c->WaitClosed(After(10s));
        res = pr;
      }
    }
    c->punch_done.set_value(std::move(res));
    return;
  }

  // A client: "GO", wait for "ACK", then copy bytes both ways.
  if (!c->WriteAll("GO\n", After(10s))) return;
  auto ack = c->ReadLine(After(10s));
  if (!ack || *ack != "ACK") {
    std::lock_guard l(mu_);
    bad_lines_.push_back(ack ? *ack : ack.error().message());
    cv_.notify_all();
    return;
  }
  {
    std::lock_guard l(mu_);
    ++acks_;
    cv_.notify_all();
  }
  // Conn still owns this descriptor, and its destructor closes it.
  int cfd = c->client_fd;
  char buf[16 * 1024];
  for (;;) {
    // Bytes that OpenSSL has already decrypted are invisible to poll, so with any pending the wait
    // is skipped and they are read first.
    if (SSL_pending(c->ssl) == 0) {
      pollfd p[3] = {{c->fd, POLLIN, 0}, {cfd, POLLIN, 0}, {c->wake, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 && errno != EINTR) return;
      if (stopping_) return;
      if (p[1].revents) {
        ssize_t n = ::recv(cfd, buf, sizeof buf, 0);
        // The end of the client's stream stops both directions; a half-close is not passed on.
        if (n <= 0) break;
        if (!c->WriteAll(std::string_view(buf, static_cast<size_t>(n)), After(10s))) break;
      }
      if (!p[0].revents) continue;
    }
    ERR_clear_error();
    size_t got = 0;
    int rc = SSL_read_ex(c->ssl, buf, sizeof buf, &got);
    if (rc == 1) {
      // The client socket is blocking, so send normally takes the whole buffer and a short count
      // means failure.
      if (::send(cfd, buf, got, MSG_NOSIGNAL) != static_cast<ssize_t>(got)) break;
      continue;
    }
    int e = SSL_get_error(c->ssl, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
  }
  ::shutdown(cfd, SHUT_RDWR);
  ERR_clear_error();
  SSL_shutdown(c->ssl);
}

// Hands out the connection parked longest and removes it under the lock, so two callers cannot get
// the same one. Null means timeout or stop.
std::shared_ptr<FakeRelay::Conn> FakeRelay::TakeParked(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return !parked_.empty() || stopping_; })) return nullptr;
  if (stopping_) return nullptr;
  auto c = parked_.front();
  parked_.pop_front();
  return c;
}

void FakeRelay::ClientLoop() {
  for (;;) {
    pollfd p[2] = {{client_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    int fd = ::accept4(client_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard l(mu_);
    // A client may wait up to ten seconds for a node, so it gets a thread and does not hold up the
    // next accept.
    threads_.emplace_back([this, fd] { ServeClient(fd); });
  }
}

void FakeRelay::ServeClient(int fd) {
  auto c = TakeParked(10s);
  if (!c) {
    ::close(fd);
    return;
  }
  std::lock_guard l(mu_);
  // From here Conn owns the client socket. If the node has left meanwhile, the socket is closed
  // when the last reference to the connection goes.
  c->client_fd = fd;
  Signal(c->wake);
}

base::Result<PunchResult> FakeRelay::Punch(std::string_view candidates, std::chrono::milliseconds timeout) {
  auto c = TakeParked(timeout);
  if (!c) return base::Err("no parked connection");
  std::future<base::Result<PunchResult>> done;
  {
    std::lock_guard l(mu_);
    if (c->gone) return base::Err("punch: node closed the connection");
    c->punch = true;
    c->candidates = std::string(candidates);
    done = c->punch_done.get_future();
    // Signalled after the job fields are set, still under the lock, so the woken thread finds them
    // complete.
    Signal(c->wake);
  }
  return done.get();
}

void FakeRelay::UdpLoop() {
  // The length is given because the text starts with a NUL, which would otherwise end it at once.
  static constexpr std::string_view kWho("\0ONDREL-WHO ", 12);
  for (;;) {
    pollfd p[2] = {{udp_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    char buf[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    std::string_view d(buf, static_cast<size_t>(n));
    if (!d.starts_with(kWho)) continue;
    std::string token(d.substr(kWho.size()));
    std::string sender = SockName(from);
    ProbeReply fn;
    {
      std::lock_guard l(mu_);
      ++probes_;
      fn = probe_reply_;
      cv_.notify_all();
    }
    std::vector<std::string> out;
    if (fn)
      out = fn(token, sender);
    else
      out.push_back(base::StrCat(std::string_view("\0ONDREL-YOU ", 12), token, " ", sender));
    for (const auto& dgram : out)
      ::sendto(udp_fd_, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

}  // namespace fakerelay
