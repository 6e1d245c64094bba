// The HTTP/1.1 server: connections run asynchronously on a few I/O threads (an idle
// keep-alive connection or a parked long poll holds no thread); each request's handler
// runs on a worker pool.
//
//   net::Router router;  ...
//   net::Server srv(net::ServerOptions{}, router.AsService());
//   auto addr = srv.ListenTCP("127.0.0.1:0");          // plain
//   auto taddr = srv.ListenTLS("127.0.0.1:0", ctx);    // TLS with a caller-made SSL_CTX
//   auto queue = srv.AddStreamListener(nullptr);       // streams handed in by other code
//   ...
//   srv.Shutdown(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace net {

struct ServerOptions {
  // Threads that run the connections.
  int io_threads = 2;
  // Handler threads: kept at least min_workers, grown on demand up to max_workers (a
  // request waits when all are busy); extra threads leave after a while without work.
  int min_workers = 4;
  int max_workers = 1024;
  // Requests that may wait once max_workers are busy; one beyond them is answered 503.
  size_t max_waiting = 256;
  // From the first byte of a request to the end of its header; for a new connection from
  // its accept to the end of its first request's header (the TLS handshake included).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(5)};
  // How long a keep-alive connection may wait for its next request, and the longest pause
  // while a request body arrives; 0 = no limit.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(2)};
  // From the end of a request's header to the end of its body: body_timeout plus one
  // second for every min_body_rate bytes received, so a client that drips its body is cut
  // off while a slow but steady upload goes on. 0 = no limit.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  size_t min_body_rate = 16 * 1024;
  // Largest request header (request line and fields), and the most a chunk's size line with
  // its extensions or the trailer section may take. At most 64 KiB (larger values count
  // as 64 KiB): one field must fit the parser's 16-bit field lengths.
  size_t max_header_bytes = 64 * 1024;
  // Body cap when the service names none.
  size_t max_body_bytes = 1 << 20;
  // While bytes of a response wait to go out: the client must take them at min_send_rate
  // bytes per second on average, after a grace of send_timeout (counted again from each
  // time the queue empties), or the connection is closed. 0 = no limit.
  std::chrono::milliseconds send_timeout{std::chrono::seconds(10)};
  size_t min_send_rate = 1024;
  // Response bytes a parked response may have waiting for a connection; a client that
  // reads slower than such a response is produced is cut off beyond it. 0 = no bound.
  size_t max_queued_bytes = 4 << 20;
  // Open connections at most; 0 = no cap. At the cap the admission rule of
  // net/admission.h picks who gives way: each peer (its mTLS key, else its address, IPv6
  // by /64) has a fair share of the cap and of each kind of slot, and the peer most beyond
  // its share loses its cheapest connection, oldest first; a newcomer within its share is
  // never the one closed. The connection picked is closed at once. Slow readers are at
  // most a quarter of the cap at once (one more is cut off as soon as it shows itself
  // slow), and while a quarter of fd_reserve (an eighth of the cap without one) of the
  // connections picked to close still hold their socket, a newcomer of a peer beyond its
  // share is refused.
  size_t max_connections = 0;
  // With fd_reserve > 0 the cap is also kept this many descriptors below the process's
  // open-file limit, read again as connections come (the limit may change while running).
  size_t fd_reserve = 0;
  // Long polls parked at once (see Deferred::HoldAsWait), in all and per caller; at a
  // bound the oldest such poll (of that caller, or of the caller holding the most) is
  // closed unanswered. 0 in max_waits: a quarter of the connection cap (1024 without a
  // cap).
  size_t max_waits = 0;
  size_t max_waits_per_caller = 8;

  // What a program's server uses: the cap is the open-file limit less the standard
  // reserve (room for the program's own files and outgoing calls), followed as the limit
  // is raised or lowered while running; max_connections stays 0 so the limit at start is
  // not a ceiling.
  ServerOptions& FollowDescriptorLimit();
};

// A queue into which other code hands already-established byte streams (for example a
// relay connection) for the server to serve as if it had accepted them. A stream is a
// connected stream socket's file descriptor; code that holds a stream of another kind
// (a TLS session over a relay) bridges it through socketpair(2).
class StreamQueue {
 public:
  virtual ~StreamQueue() = default;
  // Hands over fd (the server owns it from now on, also on failure). remote_addr becomes
  // the requests' remote address. Fails once the server is shutting down.
  virtual base::Status Push(int fd, std::string remote_addr) = 0;
};

class Server {
 public:
  Server(ServerOptions opts, Service service);
  // Shuts down without a drain period if that was not done.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port", "[v6]:port" or ":port" (every interface) and starts accepting.
  // Returns the bound address ("127.0.0.1:41234").
  base::Result<std::string> ListenTCP(std::string_view addr);
  // The same with TLS. The server takes its own reference to ctx; the caller configures it
  // (certificates or a certificate callback, verify mode and callback, versions).
  base::Result<std::string> ListenTLS(std::string_view addr, SSL_CTX* ctx);
  // A stream listener; with ctx non-null the server runs a TLS handshake on each stream.
  std::shared_ptr<StreamQueue> AddStreamListener(SSL_CTX* ctx);

  // Stops accepting, closes idle connections, lets requests in flight (parked ones too)
  // finish for up to `drain`, then closes every connection, fires the stop tokens of
  // requests still running and waits for their handlers to return.
  void Shutdown(std::chrono::milliseconds drain);

  // Requests whose response has not ended.
  size_t InFlight() const;

  struct Impl;  // defined in server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

// Sets SIGPIPE to be ignored unless the program handles it (the server and the client call
// it: TLS writes to a closed peer must fail, not end the process).
void IgnoreSigpipe();

// Splits "host:port" / "[v6]:port" / ":port" (host "" = any).
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr);

}  // namespace net
