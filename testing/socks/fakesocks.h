// A fake SOCKS5 proxy (RFC 1928, CONNECT only) on 127.0.0.1 for tests of clients that
// route through Tor. It records every exchange, answers as scripted and relays to
// loopback targets only: names (onion names too) are mapped to loopback addresses by the
// test; an unmapped name is answered with reply code 4 (host unreachable).
//
//   fakesocks::FakeSocks socks;
//   socks.Map("gw.test", "127.0.0.1:" + port);        // a name to a loopback address
//   socks.SetScript({.greeting_reply = "\x05\xff"});  // no acceptable method
//   ... client with proxy socks5h://<socks.Addr()> ...
//   auto seen = socks.Exchanges();
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakesocks {

struct Script {
  // Bytes answered to the greeting ("\x05\x00": no authentication; "\x05\xff": no
  // acceptable method; "\x04\x00": a wrong version; "\x05": a short answer).
  std::string greeting_reply = std::string("\x05\x00", 2);
  // The reply code of the CONNECT answer (0: succeeded).
  int reply_code = 0;
  // The bound address type of the answer: 1 (IPv4), 3 (name), 4 (IPv6) or any other.
  int bound_type = 1;
  // Sends only the first two bytes of the CONNECT answer, then closes.
  bool short_reply = false;
  // The version byte of the CONNECT answer.
  int reply_version = 5;
};

// One client connection as the proxy saw it.
struct Exchange {
  std::string greeting;        // the bytes of the greeting as received
  bool connect = false;        // a CONNECT request arrived
  int address_type = 0;        // 1, 3 or 4
  std::string host;            // the name, or the address as text
  int port = 0;
  std::string target;          // the loopback address relayed to; empty when none
};

class FakeSocks {
 public:
  FakeSocks();
  ~FakeSocks();
  FakeSocks(const FakeSocks&) = delete;
  FakeSocks& operator=(const FakeSocks&) = delete;

  // "127.0.0.1:port".
  std::string Addr() const;
  int Port() const { return port_; }

  void SetScript(Script s);
  // Connections to name (any port) go to target ("127.0.0.1:port").
  void Map(const std::string& name, const std::string& target);
  std::vector<Exchange> Exchanges() const;
  void ClearExchanges();
  // Stops accepting and ends every connection (the destructor does it too).
  void Close();

 private:
  void AcceptLoop();
  void Serve(int fd);
  size_t Record(Exchange e);
  void Update(size_t index, const Exchange& e);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  mutable std::mutex mu_;
  Script script_;
  std::map<std::string, std::string> map_;
  std::vector<Exchange> exchanges_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace fakesocks
