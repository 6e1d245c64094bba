// HTTP/1.1 exchanges with a plain loopback server (an engine), run on a server's event
// loop for a handler the server calls on its I/O thread (Service::run_inline): nothing
// blocks, and the reply comes in callbacks on that loop, so a proxied request costs no
// hand-off between threads. It speaks as net::Client's plain path does (same framing,
// same errors and kinds) and keeps its own connections per loop.
//
//   if (net::ThisLoop()) loop_client.Start(std::move(req), {.on_head = ..., .on_done = ...});
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/client.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace net {

// The event loop the calling thread runs (a server's I/O thread), or null.
boost::asio::io_context* ThisLoop();
// Called by a loop's thread as it starts (and with null as it leaves).
void SetThisLoop(boost::asio::io_context* loop);

struct LoopRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body; what it points at stays valid until on_done has returned (`hold` may keep
  // its owner alive).
  std::string_view body;
  std::shared_ptr<const void> hold;
  std::stop_token stop;
  std::optional<std::chrono::milliseconds> timeout;
  // As ClientRequest::unix_socket: the socket connected to instead of the URL's address.
  std::string unix_socket;
};

struct LoopCallbacks {
  // The reply's head (interim 1xx replies are passed over); false stops the exchange.
  std::function<bool(const ClientResponse& head)> on_head;
  // One piece of the body, as one read brought it (resp.last_piece: it ends the body);
  // false stops the exchange.
  std::function<bool(std::string_view piece, const ClientResponse& resp)> on_body;
  // Asked before each further read of the body: the exchange reads on once `go` is
  // called, at once or later on the loop (when the caller has room for more). Unset: on
  // at once.
  std::function<void(std::function<void()> go)> ready;
  // Last, once: the status, headers and trailers (the body is not kept), or the error
  // Client::Stream would give.
  std::function<void(base::Result<ClientResponse>)> on_done;
};

class LoopClient {
 public:
  explicit LoopClient(ClientOptions opts = {});

  // Whether a request can go this way: what Client::TakesPlainPath takes.
  bool Takes(std::string_view method, std::string_view url, const Headers& headers) const;
  // Starts the exchange on `loop`, by default the calling thread's (ThisLoop()); one
  // must be given. The callbacks run on that loop, none of them before Start returns.
  void Start(LoopRequest req, LoopCallbacks cb, boost::asio::io_context* loop = nullptr) const;

  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

}  // namespace net
