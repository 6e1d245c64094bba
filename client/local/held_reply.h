// A reply of a local program (an engine, the speech program) passed on to its caller.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "net/transport.h"
#include "net/writer.h"

namespace velmor {

// The program's head is held until the first piece of its body comes: until then nothing
// of the reply has gone out, so a failure (a program that dies after its head) can still
// be told with a status instead of a connection closed before any.
class heldReply {
 public:
  // send_head writes a held head to the caller: the headers it passes on, then the status.
  using SendHead = std::function<void(const net::ClientResponse& head, net::ResponseWriter& w)>;
  heldReply(net::ResponseWriter& w, SendHead send_head);

  void Head(const net::ClientResponse& head);
  // The caller's writer, the head sent first if it has not gone out yet: every piece of
  // the body is written through it.
  net::ResponseWriter& Body();
  // The exchange ended: a reply that came whole gets its head if no body came; one that
  // failed is cut when it had begun, and otherwise answered with status and what followed
  // by the error.
  void End(const base::Result<net::ClientResponse>& r, int status, std::string_view what);

 private:
  void begin();

  net::ResponseWriter& w_;
  SendHead send_head_;
  std::optional<net::ClientResponse> head_;
  bool begun_ = false;
};

}  // namespace velmor
