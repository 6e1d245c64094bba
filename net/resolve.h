// Name resolution within a deadline that a stop token cuts short. getaddrinfo(3) cannot be
// interrupted, so a lookup of a name runs on a thread of its own which the caller leaves
// behind at the deadline or stop (it ends when the system resolver answers); at most
// kMaxLookups such threads exist at once. Numeric addresses never wait.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace net {

struct ResolvedAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Lookups whose thread may run at once (the waiting callers' and the abandoned ones).
inline constexpr size_t kMaxLookups = 64;

// The addresses of host for port and socket type (SOCK_STREAM, SOCK_DGRAM); host "" is the
// wildcard address. Errors: "lookup HOST: i/o timeout" at the deadline, "lookup HOST: use
// of closed network connection" on stop, or the resolver's own.
base::Result<std::vector<ResolvedAddr>> Resolve(std::string_view host, uint16_t port, int socktype,
                                                base::Clock& clock, base::Time deadline,
                                                std::stop_token stop);

// The blocking lookup of a name that Resolve runs on its thread; getaddrinfo unless replaced.
using LookupFunc =
    std::function<base::Result<std::vector<ResolvedAddr>>(const std::string& host, uint16_t port, int socktype)>;
// Replaces the blocking lookup (nullptr restores getaddrinfo); returns the previous one.
// For tests, which fake a resolver that is slow or never answers.
LookupFunc SetLookupForTesting(LookupFunc f);

}  // namespace net
