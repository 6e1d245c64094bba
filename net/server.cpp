// The server's life: start, drain and shutdown.
#include <utility>  // before Asio's coroutine headers (g++ 12)

#include "net/server.h"

#include <signal.h>

#include <boost/asio/post.hpp>
#include <future>

#include "net/server_impl.h"

namespace net {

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
  // Long polls get their answer for "nothing new" now rather than at their own time.
  for (auto& e : waits.TakeAll()) EndWait(std::move(e));
  {
    std::unique_lock l(mu);
    cv.wait_for(l, drain, [&] { return inflight == 0; });
  }
  for (auto& c : LiveConns()) c->ForceClose();
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return conn_count == 0; });
  }
  pool.Stop();
  // A handler that ignored its stop has returned now; what its connection still does ends
  // with the socket. A connection handed in (a stream queue) during the wait is closed too.
  for (auto& c : LiveConns()) c->ForceClose();
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(1), [&] { return conn_count == 0; });
  }
  work.clear();
  for (auto& l : loops) l->stop();
  for (auto& t : io)
    if (t.joinable()) t.join();
  // The completions the loops had not run when they stopped (operations the closing
  // cancelled) hold coroutine frames, and through them this server: run them here, so
  // that each ends and lets go.
  for (auto& l : loops) {
    l->restart();
    for (int i = 0; i < 1000; ++i) {
      try {
        if (l->poll() == 0) break;
      } catch (...) {  // as on the loop: the handler's operation is dropped
      }
    }
  }
}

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

void Server::Shutdown(std::chrono::milliseconds drain) { impl_->Shutdown(drain); }

size_t Server::InFlight() const { return impl_->inflight.load(); }

}  // namespace net
