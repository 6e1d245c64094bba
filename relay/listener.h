// The relay listener: a node behind NAT keeps a pool of outgoing mutual-TLS connections
// parked at a relay; when a gateway wants the node, the relay says "GO", the node answers
// "ACK" and the connection carries the gateway's stream from then on. `Accept` returns
// those connections like an ordinary stream listener (see HandOver to serve them with the
// node's HTTP server).
//
//   auto l = relay::ListenVia(stop, identity, selector, 4);
//   while (auto conn = l->Accept()) { ... }
//   l->Close();
//
// Line protocol inside the TLS connection (each line ends with one line feed):
//   node "LISTEN"; relay "GO", node "ACK", then the client's bytes;
//   relay "PUNCH <peer candidates>", node "CANDS <own candidates>" and closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "relay/conn.h"
#include "relay/selector.h"

namespace pki {
class Identity;
}

namespace relay {

// The direct path as the listener uses it (implemented by the QUIC direct path).
class DirectPath {
 public:
  virtual ~DirectPath() = default;
  // Answers a relay's "PUNCH" line: gathers the node's candidates using relay_addr for the
  // address probe, writes "CANDS " and them (comma-separated) with a line feed within 3
  // seconds, closes conn, and punches peer_candidates in the background.
  virtual void answerPunch(std::stop_token stop, Conn& conn, std::string_view relay_addr,
                           std::string_view peer_candidates) = 0;
};

// The listener's address: the current relay's host:port.
struct relayAddr {
  std::string addr;
  std::string Network() const { return "relay"; }
  std::string String() const { return addr; }
};

class Listener;

// Starts pool keepers parking connections at the selector's relay. The listener ends with
// ctx or Close. direct may be null (punch requests are then answered with no candidates);
// clock null means the system clock.
std::unique_ptr<Listener> ListenVia(std::stop_token ctx, std::shared_ptr<pki::Identity> id,
                                    std::shared_ptr<Selector> sel, int pool,
                                    std::shared_ptr<DirectPath> direct = nullptr,
                                    base::Clock* clock = nullptr);

class Listener {
 public:
  // How long a parked connection waits for the relay's word before it is replaced.
  const base::Duration Refresh = std::chrono::seconds(50);

  ~Listener();  // closes
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next handed-over connection. Once the listener is closed it fails with
  // kErrClosed.
  base::Result<std::unique_ptr<Conn>> Accept();
  // Ends the listener (closing every parked connection) and waits for every keeper.
  // Connections already accepted stay open.
  base::Status Close();
  // The selector's current relay.
  relayAddr Addr();

 private:
  friend std::unique_ptr<Listener> ListenVia(std::stop_token, std::shared_ptr<pki::Identity>,
                                             std::shared_ptr<Selector>, int,
                                             std::shared_ptr<DirectPath>, base::Clock*);
  Listener(std::shared_ptr<pki::Identity> id, std::shared_ptr<Selector> sel, int pool,
           std::shared_ptr<DirectPath> direct, base::Clock& clock);

  // Outcome of one offer.
  struct Offer {
    std::unique_ptr<Conn> conn;  // on a "GO"
    bool refresh = false;        // park again at once
    base::Error err;             // otherwise
  };

  void keep(std::stop_token stop);
  Offer offer(std::stop_token stop, const RelayInfo& r);
  // Waits until Accept takes conn; closes it if the listener ends first.
  void handOver(std::stop_token stop, std::unique_ptr<Conn> conn);

  std::shared_ptr<pki::Identity> id_;
  std::shared_ptr<Selector> sel_;
  std::shared_ptr<DirectPath> direct_;
  base::Clock& clock_;
  const int pool_;

  std::stop_source life_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_;

  // The hand-over queue: keepers wait here until Accept takes their connection.
  struct Pending {
    std::unique_ptr<Conn> conn;
    bool taken = false;
  };
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Pending*> queue_;

  std::mutex close_mu_;
  std::vector<std::jthread> keepers_;
};

}  // namespace relay
