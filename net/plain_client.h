// The client's own exchange for plain HTTP/1.1 to a loopback address (engines, local
// services): blocking sockets, one sendmsg per request and one recv per arriving piece,
// where curl's loop polls the socket several times per exchange. Internal to net::Client,
// which sends everything else through curl.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/client.h"

namespace net::plain {

// Where a request goes: the parsed loopback address and the request line's target.
struct Target {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::string key;          // "127.0.0.1:8080", the pool's key and the Host header
  std::string_view target;  // path and query of the URL ("/" when it has none)
  // The Host header when it is not the key (a Unix socket, keyed "unix:<path>": the
  // URL's authority).
  std::string host;
  std::string_view Host() const { return host.empty() ? std::string_view(key) : std::string_view(host); }
};

// The target when the request can take the plain path: an "http" URL naming a loopback
// IP address (127.0.0.0/8 or [::1]) with no user part, and options that need nothing of
// curl (no proxy, no fixed name entries, no low-speed limit) and no Expect header.
std::optional<Target> Eligible(const ClientOptions& opts, const ClientRequest& req);
// The two halves of Eligible: the URL's part (the target's view points into url) and the
// request's (a method that is a plain token, no Expect header).
// With unix_socket set, the URL's authority may be any host name: the connection goes to
// that socket (a path that fits a socket address).
std::optional<Target> EligibleURL(const ClientOptions& opts, std::string_view url,
                                  std::string_view unix_socket = {});
bool EligibleRequest(std::string_view method, const Headers& headers);

// Kept connections per address.
class Pool {
 public:
  Pool();
  ~Pool();
  struct Conn;
  std::unique_ptr<Conn> Take(const std::string& key);
  void Give(const std::string& key, std::unique_ptr<Conn> c, size_t cap);

 private:
  struct Idle;
  std::unique_ptr<Idle> idle_;
};

// What the caller wants of the body: captured up to `cap` (Do), or streamed.
struct Sink {
  const HeadCallback* on_head = nullptr;
  const BodyCallback* on_body = nullptr;
  bool capture = false;
  size_t cap = 0;
};

// One exchange, with the errors and kinds net::Client gives for curl's.
base::Result<ClientResponse> Run(Pool& pool, const ClientOptions& opts, const ClientRequest& req, const Target& to,
                                 const Sink& sink);

// Exchanges whose bodies are captured (as Client::Do's): each request is sent on a
// connection of its own before any reply is read, so they are all in flight at once. A
// kept connection found dead is replaced as Run does. Results in the order of the
// requests; tos[i] is reqs[i]'s target. on_head (when set) is called with i and the head
// of reply i once it is read, before its body.
std::vector<base::Result<ClientResponse>> RunAll(Pool& pool, const ClientOptions& opts,
                                                 std::span<const ClientRequest* const> reqs, std::span<const Target> tos,
                                                 const std::function<void(size_t, const ClientResponse&)>& on_head);

}  // namespace net::plain
