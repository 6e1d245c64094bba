// The pipeline worker's RPC server (llama.cpp's ggml RPC server on loopback), the TCP probe
// of its health, and the key by which the node recognises a changed pipeline assignment.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dravok/node/engine/engine.h"
#include "dravok/wire/catalog.h"

namespace node {

// "-H" "127.0.0.1" "-p" port, then "-d" device when set, then "-c" with the cache flag.
std::vector<std::string> rpcServerArgs(int port, const std::string& device, bool cache);

// Starts "ggml-rpc-server" from dir when it is there, else "rpc-server". On success the
// start time (Unix nanoseconds, the worker's epoch) goes into started.
base::Result<std::unique_ptr<execProc>> startRPCServer(const std::string& dir, int port, const std::string& device,
                                                       bool cache, std::atomic<int64_t>& started,
                                                       base::Clock& clock = base::SystemClock());

// Whether a TCP connection to addr ("127.0.0.1:5000", "[::1]:5000") opens within 1 s.
bool tcpUp(const std::string& addr);

// model|engine|role|head, then "|node@addr#epoch" per RPC peer; no assignment gives "".
std::string assignmentKey(const wire::Assignment* a);

}  // namespace node
