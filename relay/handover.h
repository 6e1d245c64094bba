// Serving relayed connections with the node's own HTTP server: each accepted connection is
// handed to the server's stream queue (which runs the node API's TLS inside it), so the
// same handlers serve direct and relayed requests.
#pragma once

#include <memory>

#include "base/result.h"
#include "relay/conn.h"

namespace net {
class StreamQueue;
}

namespace relay {

class Listener;

// Gives the server one end of a socket pair, labelled with the relay's address, and copies
// bytes between the other end and conn on two threads of its own until either side ends;
// then both are closed. On failure conn is closed.
base::Status HandOver(std::unique_ptr<Conn> conn, net::StreamQueue& queue);

// Accepts from l and hands every connection to queue until the listener is closed.
void Serve(Listener& l, net::StreamQueue& queue);

}  // namespace relay
