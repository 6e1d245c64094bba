// Mutual-TLS tunnels between a pipeline head and its RPC workers. On a worker, the tunnel
// listener admits only the head named in its assignment and splices each connection to
// the local RPC server; on the head, one loopback listener per worker takes the engine's
// connections and forwards each over TLS to that worker.
//
//   auto l = node::tunnelListener::Listen("127.0.0.1:18101");
//   std::jthread t([&] { node::serveTunnel(identity, **l, head_id, "127.0.0.1:19101"); });
//   ...
//   auto t = node::dialTunnels(identity, assignment.RPC);   // head: t->addrs for the engine
//   t->close();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dravok/wire/catalog.h"

namespace pki {
class Identity;
}
namespace relay {
class Conn;
}

namespace node {

// A TCP listener. Close may come from any thread and ends a waiting Accept.
class tunnelListener {
 public:
  // Listens on addr ("127.0.0.1:0" for any free port).
  static base::Result<std::unique_ptr<tunnelListener>> Listen(const std::string& addr);
  ~tunnelListener();
  tunnelListener(const tunnelListener&) = delete;
  tunnelListener& operator=(const tunnelListener&) = delete;

  // The next connected socket (the caller owns it) and its peer's address; fails once
  // the listener is closed.
  base::Result<std::pair<int, std::string>> Accept();
  void Close();
  // The bound address, "127.0.0.1:41234".
  const std::string& Addr() const { return addr_; }

 private:
  tunnelListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  int fd_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// Serves a worker's tunnel listener until accepting fails: each connection gets a TLS
// handshake (client certificate required, 10 s), must come from the node head, and is
// then spliced to target (the RPC server). Refused peers log "rpc tunnel refused".
void serveTunnel(std::shared_ptr<pki::Identity> id, tunnelListener& l, const std::string& head,
                 const std::string& target, base::Clock& clock = base::SystemClock());

// The head's side: one loopback address per worker, in peer order, and the operation that
// closes every listener (connections already spliced run on until an end closes).
struct tunnels {
  std::vector<std::string> addrs;
  std::function<void()> close;
};
// How dialTunnels opens its listeners (tests make one fail).
using listenFunc = std::function<base::Result<std::unique_ptr<tunnelListener>>(size_t index)>;
base::Result<tunnels> dialTunnels(std::shared_ptr<pki::Identity> id, const std::vector<wire::RPCPeer>& peers,
                                  base::Clock& clock = base::SystemClock(), listenFunc listen = {});

// Copies both ways on two threads until both have ended; each closes both connections
// when its copy ends.
void splice(std::shared_ptr<relay::Conn> a, std::shared_ptr<relay::Conn> b);

// Worker-side tunnels spliced now (process-wide).
int activeTunnels();
// Whether at least one worker-side tunnel is spliced now.
bool rpcConnected();

// A worker's health: its RPC server answers the probe, or else its process is alive and
// busy with a head's connection (a busy server may not accept the probe).
inline bool workerHealthy(bool probe_up, bool alive, bool connected) { return probe_up || (alive && connected); }

}  // namespace node
