// Apart from the rest: the kernel's own tcp_info (which has the acknowledged byte count)
// cannot be included together with the C library's netinet/tcp.h.
#include "net/tcp_acked.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace net {

bool TcpBytesAcked(int fd, uint64_t* out) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked) return false;
  *out = ti.tcpi_bytes_acked;
  return true;
}

}  // namespace net
