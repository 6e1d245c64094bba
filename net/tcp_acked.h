// What the peer of a TCP socket has acknowledged. Internal to net/.
#pragma once

#include <cstdint>

namespace net {

// The bytes the peer of TCP socket fd has acknowledged so far; false for a socket that is
// not TCP (a socketpair end, say).
bool TcpBytesAcked(int fd, uint64_t* out);

}  // namespace net
