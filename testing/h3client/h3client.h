// A small HTTP/3 client for tests (ngtcp2, nghttp3 and GnuTLS): one QUIC connection with
// mutual TLS from a pki identity, several requests at once on their own streams, the
// answer's body handed over piece by piece as it arrives, trailers read.
//
//   auto c = h3client::Client::Connect("127.0.0.1:4433", {.identity = gateway});
//   auto rs = (*c)->Do({{.path = "/a"}, {.method = "POST", .path = "/b", .body = "x"}});
//   (*rs)[0].status, (*rs)[0].body, (*rs)[1].Trailer("x-usage")
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "pki/cert.h"

namespace pki {
class Identity;
}

namespace h3client {

struct Options {
  // Presents its certificate and checks the server with its peer check (any role); none:
  // no client certificate and no check of the server.
  std::shared_ptr<pki::Identity> identity;
  // Limit for the handshake and for each Do.
  std::chrono::milliseconds timeout{10000};
};

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string path = "/";
  Fields headers;
  std::string body;
  // Called with each piece of the answer's body as it arrives, on the thread inside Do.
  std::function<void(std::string_view)> on_data;
};

struct Response {
  int status = 0;
  Fields headers;  // names in lower case
  Fields trailers;
  std::string body;
  bool complete = false;    // the stream ended cleanly
  uint64_t error_code = 0;  // the stream's closing code (0x100 when clean)

  std::string Header(std::string_view name) const;
  std::string Trailer(std::string_view name) const;
};

class Client {
 public:
  // Connects over UDP and completes the QUIC handshake within the timeout.
  static base::Result<std::unique_ptr<Client>> Connect(std::string_view host_port, Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends every request on a stream of its own at once and waits for all answers. The
  // answers come in the order of the requests.
  // timeout replaces the option's for this call.
  base::Result<std::vector<Response>> Do(std::vector<Request> requests,
                                         std::optional<std::chrono::milliseconds> timeout = {});
  // The server's role and ID as the peer check read them (with an identity).
  std::optional<pki::Peer> ServerPeer() const;
  // The certificates the server presented, leaf first, as DER.
  std::vector<std::vector<uint8_t>> ServerChain() const;
  // Closes the connection (CONNECTION_CLOSE with no error).
  void Close();

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends a fresh connection's first Initial from a UDP socket of its own (bound to local_ip
// when given) and goes no further, as one packet of a handshake flood does; returns the
// socket, which the caller reads replies from and closes.
base::Result<int> SendInitial(std::string_view host_port, const char* local_ip = nullptr);

}  // namespace h3client
