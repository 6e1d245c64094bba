/*
 * Joins a relayed connection to the node's HTTP server through a socket pair: the queue gets one
 * end, and two detached threads copy between the other end and the connection. Both threads share
 * a Bridge, which holds the descriptor, the connection and one slot of the limit. When either
 * direction ends, both are shut down, and the slot returns once the last reference goes.
 */
#include "relay/handover.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "net/server.h"
#include "relay/listener.h"

namespace relay {

namespace {

// The pair end this side keeps and the relay connection; closed by whichever copy ends first.
struct Bridge {
  int fd = -1;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<std::atomic<size_t>> active;  // the limit's count, released with the bridge
  ~Bridge() {
    if (fd >= 0) ::close(fd);
    if (active) active->fetch_sub(1);
  }
  // Wakes the other copy from its blocked call but leaves fd open until the destructor; closing it
  // here could let its number be reused while the other thread still uses it.
  void End() {
    ::shutdown(fd, SHUT_RDWR);
    conn->Close();
  }
};

void FromRelay(std::shared_ptr<Bridge> b) {
  char buf[16 * 1024];
  for (;;) {
    auto n = b->conn->Read(buf);
    if (!n || *n == 0) break;
    size_t off = 0;
    while (off < *n) {
      // MSG_NOSIGNAL turns a write to a closed server end into an error instead of a SIGPIPE that
      // could kill the process.
      ssize_t w = ::send(b->fd, buf + off, *n - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        b->End();
        return;
      }
      off += static_cast<size_t>(w);
    }
  }
  b->End();
}

void ToRelay(std::shared_ptr<Bridge> b) {
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(b->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!b->conn->Write(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  b->End();
}

}  // namespace

HandOverLimit& DefaultHandOverLimit() {
  static HandOverLimit limit(1024);
  return limit;
}

base::Status HandOver(std::unique_ptr<Conn> conn, net::StreamQueue& queue, HandOverLimit& limit) {
  // fetch_add returns the earlier count: with a limit of 2 the third caller sees 2 and is refused.
  // No Bridge exists yet, so the slot is given back by hand.
  if (limit.active_->fetch_add(1) >= limit.max_) {
    limit.active_->fetch_sub(1);
    conn->Close();
    return base::Err("relay hand-over: too many relayed connections");
  }
  auto b = std::make_shared<Bridge>();
  b->active = limit.active_;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    conn->Close();
    return base::Err(std::string("socketpair: ") + std::strerror(errno));
  }
  std::string remote = conn->RemoteAddr();
  b->fd = sv[0];
  b->conn = std::move(conn);
  // sv[1] belongs to the queue from here, even on failure, as it is not closed in this function.
  if (auto st = queue.Push(sv[1], remote); !st) {
    b->conn->Close();
    return st;
  }
  // Out of threads: the connection ends (a copy already started sees it close and ends).
  try {
    std::thread(FromRelay, b).detach();
  } catch (const std::system_error& e) {
    b->End();
    return base::Err(std::string("relay hand-over: ") + e.what());
  }
  try {
    std::thread(ToRelay, b).detach();
  } catch (const std::system_error& e) {
    b->End();
    return base::Err(std::string("relay hand-over: ") + e.what());
  }
  return base::Ok();
}

void Serve(Listener& l, net::StreamQueue& queue) {
  for (;;) {
    auto conn = l.Accept();
    if (!conn) return;
    if (auto st = HandOver(std::move(*conn), queue); !st)
      base::log::Warn("relay hand-over failed", {{"err", st.error()}});
  }
}

}  // namespace relay
