// The server's listeners: TCP and TLS acceptors and queues of handed-in streams.
#include <utility>  // before Asio's coroutine headers (g++ 12)

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "base/strings.h"
#include "net/server_impl.h"

namespace net {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return base::StrCat("[", a.to_string(), "]:", ep.port());
  return base::StrCat(a.to_string(), ":", ep.port());
}

// Accepts one connection at a time until the listener closes or the server drains. The coroutine's
// own `acc` reference keeps the acceptor alive, and `ctx` is null for a listener opened by
// ListenTCP.
asio::awaitable<void> Server::Impl::AcceptLoop(std::shared_ptr<tcp::acceptor> acc, SSL_CTX* ctx) {
  for (;;) {
    LoopSocket sock(NextLoop().get_executor());
    error_code ec;
    co_await acc->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->is_open() || draining.load()) co_return;
      // Out of descriptors: the oldest idle connection gives its own up and the accept is
      // tried again as soon as it has gone. Otherwise wait a little instead of spinning.
      bool shed = false;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        shed = Shed();
        accept_log.Note(shed ? "closed the oldest idle connection" : "no idle connection to close");
      }
      asio::steady_timer t(ioc(), shed ? std::chrono::milliseconds(1) : std::chrono::milliseconds(50));
      // The wait may overwrite `ec`, as the accept's error has been dealt with; if the listener
      // closed meanwhile, the next accept reports it.
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (draining.load()) {
      // Accepted as the listener closed: the shutdown would not see this connection.
      sock.close(ec);
      co_return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    // This replaces the result of setting no_delay, so a failure there does not matter. If the
    // peer's address cannot be read, the connection still starts, with an empty one.
    auto ep = sock.remote_endpoint(ec);
    StartConn(std::move(sock), ctx, ec ? std::string() : FormatEndpoint(ep), true);
  }
}

namespace {

// Holds the server weakly, so a queue its user keeps does not keep the server alive; Push then
// returns an error.
class StreamQueueImpl final : public StreamQueue {
 public:
  StreamQueueImpl(std::weak_ptr<Server::Impl> srv, SSL_CTX* ctx) : srv_(std::move(srv)), ctx_(ctx) {}

  // Takes over `fd` whatever the outcome: it is closed here on an error and belongs to the socket
  // otherwise, so the caller must not close it.
  base::Status Push(int fd, std::string remote_addr) override {
    auto srv = srv_.lock();
    if (!srv || srv->draining.load()) {
      ::close(fd);
      return base::Err("server is shutting down");
    }
    LoopSocket sock(srv->NextLoop().get_executor());
    error_code ec;
    // The descriptor may be any connected stream socket (TCP or a socketpair end); Asio
    // only needs the descriptor for reads and writes.
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return base::Err("adopt stream: " + ec.message());
    }
    // StartConn runs on the loop the socket belongs to, not on the caller's thread. The captured
    // `srv` keeps the server's state alive until then.
    asio::post(sock.get_executor(), [srv, ctx = ctx_, s = std::make_shared<LoopSocket>(std::move(sock)),
                                     remote = std::move(remote_addr)]() mutable {
      srv->StartConn(std::move(*s), ctx, std::move(remote), false);
    });
    return base::Ok();
  }

 private:
  std::weak_ptr<Server::Impl> srv_;
  SSL_CTX* ctx_;
};

}  // namespace

// Splits at the last colon, so "[::1]:443" gives "::1" and 443, and ":80" gives an empty host,
// which Listen takes as every address. The port must be decimal digits; service names are refused.
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Err(base::StrCat("address ", addr, ": missing port"));
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return base::Err(base::StrCat("address ", addr, ": bad brackets"));
    host = host.substr(1, host.size() - 2);
  }
  unsigned p = 0;
  // At most five digits keep `p` at 99999 or below, so it cannot overflow; "70000" gets through
  // the loop and is refused by the range check after it.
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
    // With v6_only turned off before the bind, this one socket takes IPv4 connections too.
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
  // Read back after the bind because port 0 lets the system choose; the caller gets the real port
  // in the returned text.
  auto bound = acc->local_endpoint(ec);
  {
    // The check and the registration share one lock, so `shut` cannot be set under `mu` between
    // them. On refusal the last reference to `acc` goes, which closes the socket.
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
  // The server takes a reference of its own, before the accept loop can use the context.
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

}  // namespace net
