// Serving relayed connections with the node's own HTTP server: each accepted connection is
// handed to the server's stream queue (which runs the node API's TLS inside it), so the
// same handlers serve direct and relayed requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "base/result.h"
#include "relay/conn.h"

namespace net {
class StreamQueue;
}

namespace relay {

class Listener;

// Bounds how many relayed connections are copied at once (each takes two threads).
class HandOverLimit {
 public:
  explicit HandOverLimit(size_t max) : max_(max), active_(std::make_shared<std::atomic<size_t>>(0)) {}
  size_t max() const { return max_; }
  // Connections being copied now.
  size_t active() const { return active_->load(); }

 private:
  friend base::Status HandOver(std::unique_ptr<Conn>, net::StreamQueue&, HandOverLimit&);
  size_t max_;
  std::shared_ptr<std::atomic<size_t>> active_;  // shared with the copies, which may outlive the limit
};

// The process's limit: 1024 connections.
HandOverLimit& DefaultHandOverLimit();

// Gives the server one end of a socket pair, labelled with the relay's address, and copies
// bytes between the other end and conn on two threads of its own until either side ends;
// then both are closed. Past the limit, or when no thread can be started, conn is closed
// and an error returned; on any failure conn is closed.
base::Status HandOver(std::unique_ptr<Conn> conn, net::StreamQueue& queue,
                      HandOverLimit& limit = DefaultHandOverLimit());

// Accepts from l and hands every connection to queue until the listener is closed.
void Serve(Listener& l, net::StreamQueue& queue);

}  // namespace relay
