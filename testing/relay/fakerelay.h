// A fake relay server for tests of the relay listener and the direct path.
//
// It listens on 127.0.0.1 with TLS (a "relay" certificate, client certificates required,
// ALPN "vm-relay/1") and answers address probes over UDP on the same port number. Nodes
// park connections with "LISTEN"; a client that connects to ClientAddr() (plain TCP) is
// given the oldest parked connection: the relay sends "GO", waits for "ACK" and from then
// on copies bytes both ways. Punch requests are injected with Punch().
//
//   testca::TestCA ca;
//   fakerelay::FakeRelay relay(ca);
//   relay.Then({.kind = fakerelay::Script::kSend, .bytes = "go\n"});  // first LISTEN
//   ... node parks at relay.Addr() ...
//   relay.WaitParked(4);
//
// All waits of the fake are in real time with generous limits; it never asserts timing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace pki {
class Identity;
}
namespace testca {
class TestCA;
}

namespace fakerelay {

using namespace std::chrono_literals;

// What the relay does with one connection once the node has said "LISTEN".
struct Script {
  enum Kind {
    kPark,   // keep it for a client or a punch request
    kSend,   // after delay write bytes as they are, then record what the node sends until it closes
    kClose,  // close it without a word
  };
  Kind kind = kPark;
  std::string bytes;
  std::chrono::milliseconds delay{0};
};

// How the relay treats new TCP connections.
struct Options {
  bool refuse = false;                        // close at once, before any TLS
  bool hold = false;                          // keep open but never start TLS
  std::chrono::milliseconds handshake_delay{0};  // wait before the TLS handshake
};

// The outcome of an injected punch request.
struct PunchResult {
  std::string line;     // the node's answer without its line feed
  bool closed = false;  // the node closed the connection after answering
};

class FakeRelay {
 public:
  // With a fresh "relay" identity from ca.
  explicit FakeRelay(const testca::TestCA& ca, Options opts = {});
  explicit FakeRelay(std::shared_ptr<pki::Identity> id, Options opts = {});
  ~FakeRelay();  // closes every connection and waits for every thread
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // "127.0.0.1:<port>": TLS for nodes over TCP, address probes over UDP.
  std::string Addr() const;
  int Port() const { return port_; }
  // "127.0.0.1:<port>": plain TCP; each client is spliced to a parked connection.
  std::string ClientAddr() const;
  // The relay's identity ID.
  std::string ID() const;

  void SetOptions(Options opts);
  // Queues a script for the next connection that says "LISTEN"; without one, kPark.
  void Then(Script s);

  // Counters (since start).
  size_t Accepted();    // TCP connections on the TLS port
  size_t Handshakes();  // completed TLS handshakes
  size_t Listens();     // "LISTEN" lines
  size_t Parked();      // connections parked now
  size_t Dropped();     // parked connections the node closed
  size_t Acks();        // "ACK" answers to "GO"
  size_t Probes();      // probe datagrams received
  // Identity IDs of the nodes that said "LISTEN", in order.
  std::vector<std::string> NodeIDs();
  // The ALPN ids the last handshake offered.
  std::vector<std::string> OfferedALPN();
  // First lines other than "LISTEN" that nodes sent.
  std::vector<std::string> BadLines();
  // For kSend connections: everything the node sent after the script's bytes, up to its
  // close (one entry per connection, added when the node closes).
  std::vector<std::string> Replies();

  // Wait until the counter reaches n (false after timeout).
  bool WaitListens(size_t n, std::chrono::milliseconds timeout = 10s);
  bool WaitParked(size_t n, std::chrono::milliseconds timeout = 10s);
  bool WaitDropped(size_t n, std::chrono::milliseconds timeout = 10s);
  bool WaitReplies(size_t n, std::chrono::milliseconds timeout = 10s);
  bool WaitAccepted(size_t n, std::chrono::milliseconds timeout = 10s);
  bool WaitAcks(size_t n, std::chrono::milliseconds timeout = 10s);

  // Sends "PUNCH <candidates>" on the oldest parked connection (waiting up to timeout for
  // one) and reads the node's answer line; then waits for the node to close.
  base::Result<PunchResult> Punch(std::string_view candidates, std::chrono::milliseconds timeout = 10s);

  // Replaces how probes are answered: fn gets the token and the sender's "host:port" and
  // returns the datagrams to send back (none = stay silent). The default answers
  // 0x00 "ONDREL-YOU <token> <sender>".
  using ProbeReply = std::function<std::vector<std::string>(std::string_view token,
                                                           std::string_view sender)>;
  void SetProbeReply(ProbeReply fn);

  struct Conn;  // one node connection (fakerelay.cpp)

 private:
  void Start();
  void AcceptLoop();
  void ClientLoop();
  void UdpLoop();
  void Serve(std::shared_ptr<Conn> c);
  void ServeClient(int fd);
  std::shared_ptr<Conn> TakeParked(std::chrono::milliseconds timeout);
  bool WaitFor(std::chrono::milliseconds timeout, const std::function<bool()>& cond);
  void Spawn(std::function<void()> fn);

  std::shared_ptr<pki::Identity> id_;
  std::shared_ptr<void> ctx_;  // SSL_CTX
  int port_ = 0, client_port_ = 0;
  int tcp_fd_ = -1, client_fd_ = -1, udp_fd_ = -1, wake_fd_ = -1;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  Options opts_;
  std::deque<Script> scripts_;
  std::deque<std::shared_ptr<Conn>> parked_;
  std::vector<std::shared_ptr<Conn>> conns_;
  size_t accepted_ = 0, handshakes_ = 0, listens_ = 0, dropped_ = 0, acks_ = 0, probes_ = 0;
  std::vector<std::string> node_ids_, alpn_, bad_lines_, replies_;
  ProbeReply probe_reply_;
  std::vector<std::thread> threads_;
};

}  // namespace fakerelay
