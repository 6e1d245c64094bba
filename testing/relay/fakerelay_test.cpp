/*
 * Checks the UDP side of the fake relay over real loopback sockets. A Prober sends datagrams to
 * the port the relay reports, and the tests compare each answer byte for byte, including the
 * sender address the relay saw. Each test starts its own relay, so the probe counter begins at
 * zero.
 */
#include "testing/relay/fakerelay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "testing/ca/testca.h"

namespace fakerelay {
namespace {

// A UDP socket on 127.0.0.1 that sends to the relay's port and reads the answers.
class Prober {
 public:
  explicit Prober(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind used port 0, so the address is read back to learn which port the kernel picked;
    // that port is what the relay sees as sender.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    self_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(port));
  }
  ~Prober() { ::close(fd_); }
  const std::string& self() const { return self_; }
  void Send(std::string_view d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // The next datagram, or "" after the timeout.
  std::string Recv(int ms) {
    // The timeout is split into seconds and microseconds: 5000 ms becomes {5, 0}, 300 ms becomes
    // {0, 300000}. Zero would mean no timeout, so Recv(0) could block forever.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_;
  std::string self_;
  sockaddr_in to_{};
};

// The explicit length keeps the leading zero byte, at which a plain literal would end: 1 + 10 + 1
// = 12.
const std::string kWho("\0ONDREL-WHO ", 12);
const std::string kYou("\0ONDREL-YOU ", 12);

TEST(FakeRelayTest, ReflectsTheSenderOnTheTLSPortNumber) {
  testca::TestCA ca;
  FakeRelay relay(ca);
  EXPECT_EQ(relay.Addr(), "127.0.0.1:" + std::to_string(relay.Port()));
  Prober p(relay.Port());
  p.Send(kWho + "0123456789abcdef");
  EXPECT_EQ(p.Recv(5000), kYou + "0123456789abcdef " + p.self());
  p.Send("ONDREL-WHO 0123456789abcdef");  // without the leading zero byte: ignored
  // Had the relay answered the datagram before this one, that answer would arrive first and fail
  // the next comparison.
  p.Send(kWho + "fedcba9876543210");
  EXPECT_EQ(p.Recv(5000), kYou + "fedcba9876543210 " + p.self());
  // Two of the three datagrams count; the one without the zero byte does not.
  EXPECT_EQ(relay.Probes(), 2u);
}

TEST(FakeRelayTest, ScriptedProbeReplies) {
  testca::TestCA ca;
  FakeRelay relay(ca);
  relay.SetProbeReply([](std::string_view token, std::string_view sender) {
    return std::vector<std::string>{kYou + "ffffffffffffffff " + std::string(sender),
                                    kYou + std::string(token) + " " + std::string(sender) + " extra"};
  });
  Prober p(relay.Port());
  p.Send(kWho + "0123456789abcdef");
  EXPECT_EQ(p.Recv(5000), kYou + "ffffffffffffffff " + p.self());
  EXPECT_EQ(p.Recv(5000), kYou + "0123456789abcdef " + p.self() + " extra");

  relay.SetProbeReply([](std::string_view, std::string_view) { return std::vector<std::string>{}; });
  p.Send(kWho + "0123456789abcdef");
  EXPECT_EQ(p.Recv(300), "");  // silent
}

}  // namespace
}  // namespace fakerelay
