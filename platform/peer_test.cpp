/*
 * Tests the peer lookup against real loopback connections and against address pairs it must
 * refuse. A forked child connects under a chosen user id and then blocks on a pipe, which keeps
 * its socket open while the parent runs both lookups on the addresses it saw. Release closes the
 * pipe and collects the child, so it has to come after the lookups.
 */
#include "platform/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

// Writes the form that the lookup parses, with brackets around an IPv6 host.
std::string Format(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// Empty addresses mean that no connection was made. The descriptor is the write end of the pipe
// the child waits on, not the connection, and the caller hands the whole struct to Release.
struct Accepted {
  std::string local, remote;
  pid_t child = -1;
  int fd = -1;
};

// Listens on the loopback address of the family, lets a child (running as uid when it is
// not -1) connect, and returns both ends' addresses as this side sees them.
Accepted ConnectFromChild(int family, int uid) {
  Accepted out;
  int ls = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  // The port was left at zero, so the kernel picks a free one. The getsockname call below writes
  // it back into ss, which the child inherits through fork and connects to.
  if (::bind(ls, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(ls, 1) != 0) {
    ::close(ls);
    return out;
  }
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&ss), &len);
  int gate[2];
  if (::pipe(gate) != 0) return out;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and _exit.
    ::close(gate[1]);
    // The user must change before the socket is created, because a socket belongs to the user who
    // creates it.
    if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(3);
    int c = ::socket(family, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&ss), len) != 0) ::_exit(4);
    char b;
    [[maybe_unused]] ssize_t n = ::read(gate[0], &b, 1);  // until the parent is done
    ::_exit(0);
  }
  ::close(gate[0]);
  out.child = pid;
  out.fd = gate[1];
  int conn = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  if (conn < 0) return out;
  sockaddr_storage l{}, r{};
  socklen_t ll = sizeof l, rl = sizeof r;
  ::getsockname(conn, reinterpret_cast<sockaddr*>(&l), &ll);
  ::getpeername(conn, reinterpret_cast<sockaddr*>(&r), &rl);
  out.local = Format(l);
  out.remote = Format(r);
  ::close(conn);  // the child's end stays in the table while it waits
  return out;
}

// Closing comes first: the child's read then meets end of file and it exits. Waiting first would
// block forever. The defaults of -1 make this a no-op when no child was started.
void Release(Accepted& a) {
  if (a.fd >= 0) ::close(a.fd);
  if (a.child > 0) ::waitpid(a.child, nullptr, 0);
}

TEST(LoopbackPeerUID, ChildUnderAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  struct Case {
    int family;
    int uid;
  } cases[] = {{AF_INET, 65534}, {AF_INET6, 65534}, {AF_INET, 4242}, {AF_INET, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.family) + " uid " + std::to_string(c.uid));
    Accepted a = ConnectFromChild(c.family, c.uid);
    if (a.local.empty() && c.family == AF_INET6) {
      Release(a);
      continue;  // no IPv6 loopback here
    }
    ASSERT_FALSE(a.remote.empty());
    auto uid = LoopbackPeerUID(a.local, a.remote);
    auto from_proc = LoopbackPeerUIDFromProc(a.local, a.remote);
    // Done before the result assertions, since a failing ASSERT returns from the test and would
    // leave the child waiting.
    Release(a);
    ASSERT_TRUE(uid) << uid.error().message();
    EXPECT_EQ(*uid, static_cast<uid_t>(c.uid));
    ASSERT_TRUE(from_proc) << from_proc.error().message();
    EXPECT_EQ(*from_proc, static_cast<uid_t>(c.uid));
  }
}

TEST(LoopbackPeerUID, RefusesWhatItCannotLookUp) {
  struct Case {
    std::string local, remote, error;
  } cases[] = {
      {"127.0.0.1:18650", "192.168.1.5:50000", "peer user: not a loopback connection"},
      {"10.0.0.2:18650", "127.0.0.1:50000", "peer user: not a loopback connection"},
      {"127.0.0.1:18650", "[::1]:50000", "peer user: address families differ"},
      {"127.0.0.1", "127.0.0.1:50000", "peer user: not an address pair"},
      {"127.0.0.1:18650", "127.0.0.1:0", "peer user: not an address pair"},
      {"127.0.0.1:18650", "relay-stream-7", "peer user: not an address pair"},
      {"127.0.0.1:1", "127.0.0.1:2", "peer user: no such connection"},
  };
  // The last pair is well formed and on loopback, so it passes every address check and goes
  // through both lookups. Its expected text is the one from the /proc reading, which reports last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local + " <- " + c.remote);
    auto r = LoopbackPeerUID(c.local, c.remote);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace platform
