// The direct path: one UDP socket that serves HTTP/3 with mutual TLS over QUIC, made
// reachable through NAT by UDP hole punching. The node learns its public address from a
// relay's reflector (a probe datagram on the relay's port), tells a peer its candidate
// addresses through the relay's "PUNCH"/"CANDS" exchange and sends punch datagrams to the
// peer's candidates so the NAT lets the peer's QUIC packets in.
//
//   auto d = relay::NewDirect(identity, 0);            // any free UDP port
//   std::jthread srv([&](std::stop_token st) { (void)(*d)->ServeHTTP3(st, handler); });
//   auto cands = (*d)->Candidates(stop, "relay.example:4443");
//
// Datagrams of the direct path start with the byte 0x00, which no QUIC packet does:
//   probe  0x00 "ONDREL-WHO <token>"             node to the relay's UDP address
//   reply  0x00 "ONDREL-YOU <token> <host:port>" relay to node
//   punch  0x00 "ONDREL-PUNCH"                   node to each peer candidate
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "net/http.h"
#include "relay/conn.h"
#include "relay/direct_udp.h"
#include "relay/listener.h"

namespace pki {
class Identity;
}

namespace relay {

// Answered 204 without a body for any method, before the served handler.
inline constexpr std::string_view kHealthPath = "/.ondrel/ping";
inline constexpr std::string_view kPunchDatagram{"\0ONDREL-PUNCH", 13};

// The probe datagram for a token: 0x00, "ONDREL-WHO", a space, the token.
std::string ProbeDatagram(std::string_view token);
// The address of a probe reply for token: the datagram must split at white space into
// exactly three fields, 0x00 "ONDREL-YOU", the token and the address; else nullopt.
std::optional<std::string> ParseProbeReply(std::string_view datagram, std::string_view token);

// "host:port", with the host in square brackets when its text holds a colon.
std::string JoinHostPort(std::string_view host, int port);
// The candidate list: the reflexive address first (when known), then every interface
// address that is IPv4 (also in its IPv6-mapped form) and not link-local, loopback
// included, in the given order, each with port; a text already listed is not repeated.
std::vector<std::string> CandidateList(const std::optional<std::string>& reflexive,
                                       const std::vector<std::string>& interface_ips, int port);
// The addresses of the machine's interfaces as text, in the order the system lists them.
base::Result<std::vector<std::string>> InterfaceAddresses();

class Direct : public DirectPath {
 public:
  ~Direct() override;
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Closes the QUIC transport and the socket; punches still running stop.
  base::Status Close();
  int LocalPort() const;

  // The node's address as the relay at relay_addr sees it: probes every 300 ms for up to
  // 1.5 s in all (or until stop) and fails with "relay did not reflect our address".
  base::Result<std::string> Reflexive(std::stop_token stop, std::string_view relay_addr);
  // The reflexive address (when the probe succeeds) and the interface addresses, each
  // with the socket's port.
  std::vector<std::string> Candidates(std::stop_token stop, std::string_view relay_addr);
  // Sends one punch datagram to every candidate that resolves, then sleeps 100 ms, until
  // d has passed (or stop, or Close).
  void punch(const std::vector<std::string>& candidates, base::Duration d,
             std::stop_token stop = {});
  // Answers a relay's "PUNCH" line: writes "CANDS " and the node's candidates
  // (comma-separated) with a line feed within 3 seconds, closes conn, and punches the
  // peer's candidates for 4 seconds in the background.
  void answerPunch(std::stop_token stop, Conn& conn, std::string_view relay_addr,
                   std::string_view peer_candidates) override;

  // Serves HTTP/3 on the socket until stop fires: mutual TLS with the identity's live
  // certificate chosen per handshake, a client certificate required and checked by the
  // identity's peer check, ALPN "h3"; the health path answered 204, everything else
  // passed to the handler. When stop fires the server drains for up to 5 seconds and
  // returns success; a serving failure is returned.
  base::Status ServeHTTP3(std::stop_token stop, net::Handler handler);
  base::Status ServeHTTP3(std::stop_token stop, net::Service service);

  UDPTransport& transport() { return *tr_; }

 private:
  friend base::Result<std::shared_ptr<Direct>> NewDirect(std::shared_ptr<pki::Identity>, int,
                                                         base::Clock*);
  Direct(std::shared_ptr<pki::Identity> id, std::unique_ptr<UDPTransport> tr, base::Clock& clock);

  std::shared_ptr<pki::Identity> id_;
  std::unique_ptr<UDPTransport> tr_;
  base::Clock& clock_;
  std::mutex whoM_;  // one address probe at a time

  std::mutex tasks_mu_;
  std::stop_source closing_;
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Task> punches_;
};

// Opens the UDP socket on every interface at port (0 = any free one) with the QUIC
// transport over it; non-QUIC datagrams are kept for the program from now on. clock
// (null = the system clock) times probes and punches.
base::Result<std::shared_ptr<Direct>> NewDirect(std::shared_ptr<pki::Identity> id, int port,
                                                base::Clock* clock = nullptr);

}  // namespace relay
