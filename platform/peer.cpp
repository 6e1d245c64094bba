/*
 * Finds which user owns the far end of a loopback TCP connection, given both addresses as text.
 * Parse turns the text into a checked pair of binary addresses, and both lookups work from such a
 * pair. The far end is a socket on this same machine, so it is searched for with the ends swapped:
 * its source is our remote address. The netlink query is tried first, and the /proc tables serve
 * when it gives no answer.
 */
#include "platform/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "base/strings.h"

namespace platform {

namespace {

// The address bytes are in network order but the port is in host order, so the port needs htons
// before it goes into a kernel request. Bytes beyond an IPv4 address stay zero.
struct Addr {
  int family = AF_INET;
  uint8_t ip[16] = {};  // network order; 4 bytes used for IPv4
  uint16_t port = 0;
};

// Takes numeric addresses only, since inet_pton resolves no names. Brackets select IPv6; an IPv6
// address without them is tried as IPv4 and refused.
std::optional<Addr> ParseAddr(std::string_view s) {
  Addr a;
  std::string host;
  std::string_view port;
  if (s.starts_with('[')) {
    size_t close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(s.substr(1, close - 1));
    port = s.substr(close + 2);
    a.family = AF_INET6;
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(s.substr(0, colon));
    port = s.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The digits must fill the whole rest of the text: "80x" stops early and is refused, as are an
  // empty port, 0 and 65536.
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535) return std::nullopt;
  a.port = static_cast<uint16_t>(p);
  if (inet_pton(a.family, host.c_str(), a.ip) != 1) return std::nullopt;
  return a;
}

bool IsLoopback(const Addr& a) {
  if (a.family == AF_INET) return a.ip[0] == 127;
  static const uint8_t v6_loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a.ip, v6_loop, 16) == 0) return true;
  // An IPv4 loopback address mapped into IPv6.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.ip, mapped, 12) == 0 && a.ip[12] == 127;
}

base::Result<std::pair<Addr, Addr>> Parse(std::string_view local_addr, std::string_view remote_addr) {
  auto local = ParseAddr(local_addr);
  auto remote = ParseAddr(remote_addr);
  if (!local || !remote) return base::Err("peer user: not an address pair");
  // Compared before unmapping, so a plain IPv4 address paired with a mapped one is refused here.
  if (local->family != remote->family) return base::Err("peer user: address families differ");
  // An IPv4 peer reaching a dual-stack listener shows as a mapped address; its own
  // socket is an IPv4 one.
  auto unmap = [](Addr& a) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.family != AF_INET6 || std::memcmp(a.ip, mapped, 12) != 0) return;
    uint8_t v4[4];
    // The four bytes go through a temporary because the memset clears the place they come from.
    std::memcpy(v4, a.ip + 12, 4);
    std::memset(a.ip, 0, sizeof a.ip);
    std::memcpy(a.ip, v4, 4);
    a.family = AF_INET;
  };
  unmap(*local);
  unmap(*remote);
  if (!IsLoopback(*remote) || !IsLoopback(*local)) return base::Err("peer user: not a loopback connection");
  return std::make_pair(*local, *remote);
}

// Asks sock_diag for the socket whose source is the remote end and whose destination is
// the local end.
base::Result<uid_t> ByDiag(const Addr& local, const Addr& remote) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::Err(base::StrCat("peer user: netlink: ", std::strerror(errno)));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  // Without a dump flag the request asks for one exact socket, so addresses and ports must both be
  // filled in. The no-cookie values below let the kernel match without a socket cookie from an
  // earlier answer.
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(local.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(remote.port);
  msg.req.id.idiag_dport = htons(local.port);
  std::memcpy(msg.req.id.idiag_src, remote.ip, local.family == AF_INET ? 4 : 16);
  std::memcpy(msg.req.id.idiag_dst, local.ip, local.family == AF_INET ? 4 : 16);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return base::Err(base::StrCat("peer user: netlink send: ", std::strerror(e)));
  }
  alignas(nlmsghdr) char buf[8192];
  timeval tv{2, 0};  // the kernel answers at once; this only guards against a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  int e = errno;
  ::close(fd);
  if (n < 0) return base::Err(base::StrCat("peer user: netlink receive: ", std::strerror(e)));
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      // The kernel sends errno values negated, so the sign is turned back for strerror. A lookup
      // that finds no socket also arrives this way.
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return base::Err(base::StrCat("peer user: netlink: ", std::strerror(-err->error)));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      return static_cast<uid_t>(d->idiag_uid);
    }
  }
  return base::Err("peer user: no such connection");
}

// /proc/net/tcp prints each 32-bit word of an address as the host-order value of its
// network-order bytes, in hex.
std::string ProcHex(const Addr& a) {
  std::string out;
  int words = a.family == AF_INET ? 1 : 4;
  for (int w = 0; w < words; ++w) {
    uint32_t v;
    std::memcpy(&v, a.ip + 4 * w, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    out += buf;
  }
  char port[6];
  std::snprintf(port, sizeof port, "%04X", a.port);
  return out + ":" + port;
}

}  // namespace

base::Result<uid_t> LoopbackPeerUIDFromProc(std::string_view local_addr, std::string_view remote_addr,
                                            const std::filesystem::path& proc_net) {
  auto [local, remote] = BASE_TRY(Parse(local_addr, remote_addr));
  // Swapped on purpose: the row wanted is the peer's own, where its address stands in the local
  // column. The unswapped row would give the owner of our end.
  const std::string want_local = ProcHex(remote), want_remote = ProcHex(local);
  std::ifstream in(proc_net / (local.family == AF_INET ? "tcp" : "tcp6"));
  if (!in) return base::Err("peer user: cannot read the connection table");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    // The columns are padded with spaces, so empty pieces are dropped to keep the field numbers
    // fixed.
    for (const std::string& p : base::Split(line, ' '))
      if (!p.empty()) f.push_back(p);
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    if (f.size() < 8) continue;
    if (f[1] != want_local || f[2] != want_remote) continue;
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc()) return base::Err("peer user: bad connection table");
    return static_cast<uid_t>(uid);
  }
  return base::Err("peer user: no such connection");
}

// Addresses are checked first, so bad input returns its own error without asking the kernel. Any
// failure of the netlink query, even "not found", leads to the /proc reading, and the caller then
// sees that reading's error instead.
base::Result<uid_t> LoopbackPeerUID(std::string_view local_addr, std::string_view remote_addr) {
  auto [local, remote] = BASE_TRY(Parse(local_addr, remote_addr));
  auto r = ByDiag(local, remote);
  if (r) return r;
  return LoopbackPeerUIDFromProc(local_addr, remote_addr);
}

}  // namespace platform
