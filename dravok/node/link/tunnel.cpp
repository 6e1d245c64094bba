/*
 * Runs both ends of the RPC tunnels as blocking threads that copy bytes. On the worker,
 * serveTunnel hands each accepted socket to a detached thread running admit, which checks the peer
 * before it dials the RPC server and enters splice. On the head, dialTunnels runs one accept loop
 * per peer, and each accepted socket gets a detached thread that dials the worker and enters the
 * same splice. Listeners are ended by a flag and a socket shutdown, after which the accept loops
 * return by themselves. g_active is shared process-wide and counts worker-side splices alone.
 */
#include "dravok/node/link/tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "net/server.h"
#include "pki/identity.h"
#include "relay/conn.h"
#include "relay/direct.h"

namespace node {

namespace {

using namespace std::chrono_literals;

// Bounds how long a connection that never finishes its handshake can hold its thread.
constexpr base::Duration kHandshakeLimit = 10s;
constexpr base::Duration kTargetLimit = 5s;
constexpr base::Duration kWorkerDialLimit = 10s;

std::atomic<int> g_active{0};

// Starts fn on a thread of its own; false (fn not run) when no thread can be made.
template <class F>
bool detach(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// A family other than IPv4 or IPv6 leaves the host empty and the port 0.
std::string sockName(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    port = ntohs(in->sin6_port);
  }
  return relay::JoinHostPort(host, port);
}

// One worker-side connection: handshake, peer check, then the splice to the RPC server.
void admit(std::shared_ptr<pki::Identity> id, std::shared_ptr<SSL_CTX> ctx, int fd, std::string remote,
           std::string head, std::string target, base::Clock& clock) {
  auto acc = relay::AcceptTLS(fd, std::move(remote), ctx.get(), *id, clock, kHandshakeLimit);
  if (!acc) return;  // a failed or late handshake ends quietly
  std::shared_ptr<relay::Conn> conn = std::move(acc->conn);
  // The certificate must name a node and that node must be head: a gateway fails on Role, another
  // node on ID.
  if (!acc->peer || acc->peer->Role != "node" || acc->peer->ID != head) {
    const pki::Peer seen = acc->seen.value_or(pki::Peer{});
    base::log::Warn("rpc tunnel refused", {{"peer", seen.ID}, {"role", seen.Role}, {"want_head", head}});
    conn->Close();
    return;
  }
  // Dialed only after the peer check, so a refused peer never causes a connection to the RPC
  // server.
  auto rpc = relay::DialTCP(target, base::SystemClock(), kTargetLimit, {});
  if (!rpc) {
    conn->Close();
    return;
  }
  // Counted once both ends are up. splice blocks until both directions have ended, so the count
  // covers exactly the time the tunnel carries data.
  g_active.fetch_add(1);
  splice(conn, std::shared_ptr<relay::Conn>(std::move(*rpc)));
  g_active.fetch_sub(1);
}

// Ends on a read error, a zero-length read (end of stream) or a failed write. It closes nothing
// itself; splice does that for both ends.
void copy(relay::Conn& from, relay::Conn& to) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = from.Read(buf);
    if (!n || *n == 0) return;
    if (!to.Write(std::string_view(buf.data(), *n))) return;
  }
}

}  // namespace

// ---- tunnelListener ----

base::Result<std::unique_ptr<tunnelListener>> tunnelListener::Listen(const std::string& addr) {
  auto hp = BASE_TRY(net::SplitHostPort(addr));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: no name lookup takes place, so a host such as "localhost" is an error.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host means loopback here, not every interface as AI_PASSIVE would give for a null
  // host.
  const std::string host = hp.first.empty() ? "127.0.0.1" : hp.first;
  const std::string port = std::to_string(hp.second);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::Err(base::StrCat("listen tcp ", addr, ": ", ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  // Only the first address found is tried. SOCK_CLOEXEC keeps the descriptor out of programs this
  // process executes.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err(base::StrCat("listen tcp ", addr, ": ", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Err(base::StrCat("listen tcp ", addr, ": ", std::strerror(e)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return std::unique_ptr<tunnelListener>(new tunnelListener(fd, sockName(ss)));
}

// No other thread may still be in Accept here, as the descriptor number can be reused once closed.
// The head's loops ensure this by sharing ownership of their listener.
tunnelListener::~tunnelListener() {
  Close();
  ::close(fd_);
}

base::Result<std::pair<int, std::string>> tunnelListener::Accept() {
  for (;;) {
    if (closed_.load()) return base::Err(std::string(relay::kErrClosed));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (c >= 0) {
      // Close may have run while accept4 was returning, so a connection won in that race is
      // dropped.
      if (closed_.load()) {
        ::close(c);
        return base::Err(std::string(relay::kErrClosed));
      }
      return std::pair<int, std::string>(c, sockName(ss));
    }
    // Tested before errno, because the shutdown in Close makes accept4 fail and that must be
    // reported as closed.
    if (closed_.load()) return base::Err(std::string(relay::kErrClosed));
    // Errors that concern one connection only: take the next.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
    // Out of descriptors or memory: the connection can stay pending, so retrying at once would
    // spin. The pause gives other threads time to release some.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return base::Err(base::StrCat("accept: ", std::strerror(errno)));
  }
}

void tunnelListener::Close() {
  if (closed_.exchange(true)) return;
  // Wakes an accept that waits; the descriptor itself is closed with the listener.
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- worker ----

void serveTunnel(std::shared_ptr<pki::Identity> id, tunnelListener& l, const std::string& head,
                 const std::string& target, base::Clock& clock) {
  // One context serves every connection. If it can't be made, the listener is closed so that
  // callers are turned away instead of waiting in the backlog.
  auto made = id->ServerConfig(pki::ClientCerts::kRequired).NewContext();
  if (!made) {
    base::log::Error("rpc tunnel", {{"err", made.error()}});
    l.Close();
    return;
  }
  std::shared_ptr<SSL_CTX> ctx = *made;
  for (;;) {
    auto c = l.Accept();
    if (!c) return;
    auto [fd, remote] = *c;
    // The strings are copied because the thread may outlive this call. clock is held by reference
    // and must outlive every such thread.
    if (!detach([id, ctx, fd, remote, head, target, &clock] { admit(id, ctx, fd, remote, head, target, clock); }))
      ::close(fd);
  }
}

// ---- head ----

base::Result<tunnels> dialTunnels(std::shared_ptr<pki::Identity> id, const std::vector<wire::RPCPeer>& peers,
                                  base::Clock& clock, listenFunc listen) {
  if (!listen) listen = [](size_t) { return tunnelListener::Listen("127.0.0.1:0"); };
  // What the close operation and the accept loops share.
  struct state {
    std::stop_source stop;
    std::vector<std::shared_ptr<tunnelListener>> listeners;
    std::vector<std::jthread> loops;
    std::once_flag closed;
    ~state() { close(); }
    void close() {
      // Runs once, whether called through tunnels or by the destructor. The listeners must close
      // before the joins, or a loop waiting in Accept would never return. Detached forwarding
      // threads are not waited for.
      std::call_once(closed, [&] {
        stop.request_stop();
        for (auto& l : listeners) l->Close();
        for (auto& t : loops)
          if (t.joinable()) t.join();
      });
    }
  };
  auto st = std::make_shared<state>();
  tunnels out;
  for (size_t i = 0; i < peers.size(); ++i) {
    auto l = listen(i);
    if (!l) {
      st->close();
      return std::unexpected(l.error());
    }
    std::shared_ptr<tunnelListener> lis = std::move(*l);
    // Registered before its loop starts, so close can always wake that loop.
    st->listeners.push_back(lis);
    out.addrs.push_back(lis->Addr());
    const wire::RPCPeer peer = peers[i];
    // Pins the worker's certificate to this peer's ID, so another node answering at the same
    // address fails the dial.
    const pki::TLSConfig config = id->ClientConfig(pki::ExpectID("node", peer.NodeID));
    std::stop_token stop = st->stop.get_token();
    try {
      // Captures the listener but not st: a loop owning the state would keep it alive and its
      // destructor from running.
      st->loops.emplace_back([lis, config, peer, stop, &clock] {
        for (;;) {
          auto c = lis->Accept();
          if (!c) return;
          auto [fd, remote] = *c;
          auto forward = [fd, config, peer, stop, &clock] {
            auto local = relay::AcceptTCP(fd, "engine");
            if (!local) return;
            // Each engine connection gets its own dial, and close abandons one in progress through
            // stop. A failure ends this connection only.
            auto worker = relay::Dial(peer.Addr, config, clock, kWorkerDialLimit, stop);
            if (!worker) {
              base::log::Warn("rpc tunnel to worker failed",
                              {{"worker", peer.NodeID}, {"addr", peer.Addr}, {"err", worker.error()}});
              (*local)->Close();
              return;
            }
            splice(std::shared_ptr<relay::Conn>(std::move(*local)), std::shared_ptr<relay::Conn>(std::move(*worker)));
          };
          if (!detach(forward)) ::close(fd);
        }
      });
    } catch (const std::system_error& e) {
      st->close();
      return base::Err(std::string("rpc tunnels: ") + e.what());
    }
  }
  // The closure owns the state, so destroying its last copy also closes the listeners.
  out.close = [st] { st->close(); };
  return out;
}

// ---- splice ----

void splice(std::shared_ptr<relay::Conn> a, std::shared_ptr<relay::Conn> b) {
  // Closing both ends when one direction finishes is what releases the other direction from a
  // blocked read.
  auto both = [a, b] {
    a->Close();
    b->Close();
  };
  std::thread back;
  try {
    back = std::thread([a, b, both] {
      copy(*b, *a);
      both();
    });
  } catch (const std::system_error&) {
    both();
    return;
  }
  // The second direction uses the caller's thread. back must be joined, since destroying a
  // joinable std::thread terminates the process.
  copy(*a, *b);
  both();
  back.join();
}

int activeTunnels() { return g_active.load(); }
bool rpcConnected() { return g_active.load() > 0; }

}  // namespace node
