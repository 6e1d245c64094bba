// Address probes, candidates and punching of the direct path, against a scripted UDP
// reflector on loopback, with probe and punch timing on a fake clock.
#include "relay/direct.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"
#include "relay/selector.h"
#include "testing/ca/testca.h"
#include "testing/relay/fakerelay.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A UDP socket on 127.0.0.1 standing in for a relay's reflector or a peer.
class UDPPeer {
 public:
  // Port 0 in the zeroed address makes the kernel pick a free port. getsockname reads it back for
  // Addr(), so several peers can live side by side in one test.
  UDPPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UDPPeer() { close(fd_); }

  std::string Addr() const { return base::StrCat("127.0.0.1:", port_); }
  // A zero timeout makes this a glance at the queue that does not block; the polling loops and
  // Drain rely on that.
  bool Readable() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // The next datagram, waiting at most a generous safety limit.
  std::optional<std::pair<std::string, sockaddr_in>> Recv(std::chrono::milliseconds limit = 10s) {
    // poll carries the time limit because recvfrom on this blocking socket has none of its own.
    // The sender's address is returned with the data so that a reflector can answer to it; a
    // datagram beyond 2048 bytes would be cut off.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::pair{std::string(buf, n), from};
  }
  void Send(std::string_view data, const sockaddr_in& to) {
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Every datagram waiting now.
  std::vector<std::string> Drain() {
    // Collects what has already arrived and stops at the first empty look, so the sending call
    // must have ended before a count taken from here means anything.
    std::vector<std::string> out;
    while (Readable()) out.push_back(Recv()->first);
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Builds a reflector's answer. The length 12 (zero byte, ten characters, space) has to be given,
// since a string_view made from the bare literal would stop at the leading zero byte and be empty.
std::string Reply(std::string_view token, std::string_view addr) {
  return base::StrCat(std::string_view("\0ONDREL-YOU ", 12), token, " ", addr);
}

// Looks at the future without waiting and without consuming its value. A deferred future would
// never report ready, which is why the calls under test are started with std::launch::async.
template <class T>
bool Ready(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

// Fixture for one Direct on a fake clock. A call that sleeps on the clock runs in a second thread
// while the test thread advances time, and the helpers below keep the two in step: time should
// move only while the call is asleep.
class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = NewDirect(ca_.NewIdentity("node"), 0, &clock_);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    direct_ = *d;
  }
  // A test may have closed the direct path itself to join its punch, so Close has to accept a
  // second call here.
  void TearDown() override {
    if (direct_) (void)direct_->Close();
  }

  // Waits until the direct path has taken every program datagram it received (at least
  // `sent`) and sleeps on the clock again, or until f is ready.
  template <class T>
  void SettleOrDone(std::future<T>& f, uint64_t sent) {
    // All three conditions matter. The replies must have arrived, must have been taken by the
    // reader, and the call must be asleep again; otherwise the clock could pass the next probe
    // time while a good reply is still queued. The loop gives up without an error after 100000
    // rounds of 100 us, at least 10 s.
    auto& tr = direct_->transport();
    for (int i = 0; i < 100000 && !Ready(f); i++) {
      if (tr.DatagramsReceived() >= sent && tr.DatagramsTaken() == tr.DatagramsReceived() &&
          clock_.Sleepers() >= 1)
        return;
      std::this_thread::sleep_for(100us);
    }
  }
  // Waits until the peer has a datagram or f is ready.
  template <class T>
  void DatagramOrDone(std::future<T>& f, UDPPeer& peer) {
    for (int i = 0; i < 100000 && !Ready(f) && !peer.Readable(); i++)
      std::this_thread::sleep_for(100us);
  }
  // Advances the clock in steps while the call sleeps on it, until f is ready.
  template <class T>
  void RunClock(std::future<T>& f, base::Duration step) {
    // With no sleeper the clock stays put and the thread yields for a moment. Advancing anyway
    // would use up fake time before the call had set its next wake-up, and the number of probes or
    // punches would depend on thread scheduling.
    for (int i = 0; i < 1000000 && !Ready(f); i++) {
      if (clock_.Sleepers() >= 1)
        clock_.Advance(step);
      else
        std::this_thread::sleep_for(50us);
    }
  }

  // Declared before direct_, so it is destroyed after it: the direct path is given a pointer to
  // this clock.
  base::FakeClock clock_;
  testca::TestCA ca_;
  std::shared_ptr<Direct> direct_;
};

TEST(ProbeReply, SplitsIntoExactlyThreeFields) {
  const std::string tok = "0123456789abcdef";
  struct Case {
    std::string name, datagram;
    std::optional<std::string> want;
  };
  // Any white space separates fields, and a trailing newline does not count as a fourth one. The
  // zero byte, the word after it and the token must all match, or the result is empty.
  const std::vector<Case> cases = {
      {"reply", Reply(tok, "203.0.113.9:4433"), "203.0.113.9:4433"},
      {"other white space", base::StrCat(std::string_view("\0ONDREL-YOU\t", 12), tok, "\n 1.2.3.4:5\n"),
       "1.2.3.4:5"},
      {"other token", Reply("fedcba9876543210", "1.2.3.4:5"), std::nullopt},
      {"four fields", Reply(tok, "1.2.3.4:5 extra"), std::nullopt},
      {"two fields", base::StrCat(std::string_view("\0ONDREL-YOU ", 12), tok), std::nullopt},
      {"no zero byte", base::StrCat("ONDREL-YOU ", tok, " 1.2.3.4:5"), std::nullopt},
      {"probe, not reply", base::StrCat(std::string_view("\0ONDREL-WHO ", 12), tok, " 1.2.3.4:5"),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseProbeReply(c.datagram, tok), c.want) << c.name;
}

// Runs each scripted reflector against the same Direct. The reflector's callback counts probes and
// replies, and the test thread uses these counts to decide when the clock may move on.
TEST_F(DirectTest, ReflexiveAgainstFakeRelay) {
  // replies(token, n): what the relay's reflector sends back to the n-th probe (1-based).
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const std::string&, int)> replies;
    int probes;  // probes the node sends in all
    std::optional<std::string> want;
  };
  const std::string seen = "198.51.100.20:6000";
  const std::string other = "0000000000000000";
  // A reply with the wrong token or the wrong number of fields must neither end the call nor
  // trigger an early resend. With no usable reply the call gives up after its fifth probe.
  const std::vector<Case> cases = {
      {"answered at once", [&](auto& t, int) { return std::vector{Reply(t, seen)}; }, 1, seen},
      {"other token ignored, then answered",
       [&](auto& t, int) { return std::vector{Reply(other, "1.1.1.1:1"), Reply(t, seen)}; }, 1, seen},
      {"resent after 300 ms, third probe answered",
       [&](auto& t, int n) { return n < 3 ? std::vector{Reply(other, seen)} : std::vector{Reply(t, seen)}; },
       3, seen},
      {"other token only", [&](auto&, int) { return std::vector{Reply(other, seen)}; }, 5, std::nullopt},
      {"four fields ignored", [&](auto& t, int) { return std::vector{Reply(t, seen + " x")}; }, 5,
       std::nullopt},
      {"silent relay", [&](auto&, int) { return std::vector<std::string>{}; }, 5, std::nullopt},
  };
  fakerelay::FakeRelay relay(ca_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the counters and tokens below, which the reflector's callback writes while the test
    // thread reads them.
    std::mutex mu;
    int handled = 0;
    uint64_t replies = 0;
    std::vector<std::string> tokens;
    relay.SetProbeReply([&](std::string_view token, std::string_view) {
      std::lock_guard<std::mutex> l(mu);
      tokens.emplace_back(token);
      auto out = c.replies(std::string(token), handled + 1);
      // Replies are added under the same lock as the probe count, so whoever sees the new probe
      // also sees how many datagrams to expect for it.
      replies += out.size();
      handled++;
      return out;
    });
    // The transport's counter keeps running across the cases, so each case counts from here. In
    // the third case, after two probes with one reply each, the target is base_count + 2.
    const uint64_t base_count = direct_->transport().DatagramsReceived();
    auto fut = std::async(std::launch::async,
                          [&] { return direct_->Reflexive(std::stop_token{}, relay.Addr()); });
    // One round per probe: wait until the reflector has handled it, let the node take the replies,
    // then move the clock by 300 ms in two steps. Three probes thus need two full rounds and a
    // third that ends on the good reply.
    for (int seen_probes = 0; !Ready(fut);) {
      // The next probe has been answered (or the call ended).
      for (int i = 0; i < 100000 && !Ready(fut); i++) {
        std::lock_guard<std::mutex> l(mu);
        if (handled > seen_probes) break;
        std::this_thread::sleep_for(100us);
      }
      if (Ready(fut)) break;
      uint64_t sent;
      {
        std::lock_guard<std::mutex> l(mu);
        seen_probes = handled;
        sent = base_count + replies;
      }
      SettleOrDone(fut, sent);
      if (Ready(fut)) break;
      // Just short of 300 ms the node still waits; at 300 ms it probes again.
      clock_.Advance(299ms);
      // No probe is due yet, so the expected count is unchanged; this makes sure the call is
      // asleep before the last millisecond passes.
      SettleOrDone(fut, sent);
      clock_.Advance(1ms);
    }
    auto got = fut.get();
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(handled, c.probes);
    ASSERT_FALSE(tokens.empty());
    for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]) << "one token for the whole call";
    EXPECT_EQ(tokens[0].size(), 16u);
    EXPECT_EQ(tokens[0].find_first_not_of("0123456789abcdef"), std::string::npos);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "relay did not reflect our address");
    }
  }
}

// The clock is never advanced here, so the call has to finish on the reply to its first probe.
TEST_F(DirectTest, ReflexiveIsTheAddressTheRelaySaw) {
  fakerelay::FakeRelay relay(ca_);
  auto got = direct_->Reflexive(std::stop_token{}, relay.Addr());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, base::StrCat("127.0.0.1:", direct_->LocalPort()));
}

TEST_F(DirectTest, PortInUseIsASocketError) {
  auto again = NewDirect(ca_.NewIdentity("node"), direct_->LocalPort(), &clock_);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), ::testing::HasSubstr("bind"));
}

TEST(UDPTransportTest, SendAfterCloseReachesNoReusedDescriptor) {
  auto tr = UDPTransport::Open(0);
  ASSERT_TRUE(tr.has_value()) << tr.error().message();
  (*tr)->Close();
  // The next sockets this process opens are given the descriptor numbers just freed (the
  // transport's own socket is IPv6 with IPv4 mapped, so one of them is too).
  UDPPeer peer;
  int other = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  auto to = ResolveUDPAddr(peer.Addr());
  ASSERT_TRUE(to.has_value());
  // Had the transport kept its old descriptor number, the datagram could leave through the socket
  // just opened and reach the peer. The send must report failure, and the short real-time wait
  // confirms that nothing arrives.
  EXPECT_FALSE((*tr)->SendTo(base::AsBytes(std::string_view("stray")), *to));
  EXPECT_FALSE(peer.Recv(100ms).has_value());
  close(other);
}

// Runs on the test thread with nobody to advance the clock, so the failure has to come before any
// sleep on it.
TEST_F(DirectTest, ReflexiveFailsOnUnresolvableRelay) {
  auto got = direct_->Reflexive(std::stop_token{}, "no-port-here");
  ASSERT_FALSE(got.has_value());
}

TEST(CandidateList, LoopbackKeptLinkLocalDroppedNoDuplicates) {
  struct Case {
    std::string name;
    std::optional<std::string> reflexive;
    std::vector<std::string> ips;
    std::vector<std::string> want;
  };
  const std::vector<std::string> ips = {"127.0.0.1", "169.254.10.20", "10.0.0.7", "::1",
                                        "fe80::1",   "::ffff:192.168.1.9", "10.0.0.7",
                                        "::ffff:169.254.1.1"};
  // The reflexive address leads and keeps its own port, while interface addresses get the local
  // port. If both give the same string it appears once, at the front.
  const std::vector<Case> cases = {
      {"reflexive first", "203.0.113.5:4000", ips,
       {"203.0.113.5:4000", "127.0.0.1:4000", "10.0.0.7:4000", "192.168.1.9:4000"}},
      {"reflexive equal to an interface", "10.0.0.7:4000", ips,
       {"10.0.0.7:4000", "127.0.0.1:4000", "192.168.1.9:4000"}},
      {"no reflexive", std::nullopt, ips, {"127.0.0.1:4000", "10.0.0.7:4000", "192.168.1.9:4000"}},
      {"no interfaces", "[2001:db8::1]:4000", {}, {"[2001:db8::1]:4000"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CandidateList(c.reflexive, c.ips, 4000), c.want) << c.name;
  // An IPv6 host needs brackets, or its own colons could not be told from the one before the port.
  EXPECT_EQ(JoinHostPort("::1", 5), "[::1]:5");
  EXPECT_EQ(JoinHostPort("10.1.2.3", 5), "10.1.2.3:5");
}

TEST_F(DirectTest, CandidatesWithSilentRelayAreTheInterfaces) {
  UDPPeer relay;
  auto fut = std::async(std::launch::async,
                        [&] { return direct_->Candidates(std::stop_token{}, relay.Addr()); });
  // The relay stays silent, so the call has to sit through all its probe waits; each step of the
  // clock covers one.
  RunClock(fut, 300ms);
  auto got = fut.get();
  const std::string port = base::StrCat(":", direct_->LocalPort());
  EXPECT_THAT(got, ::testing::Contains("127.0.0.1" + port));
  for (const auto& c : got) {
    EXPECT_TRUE(c.ends_with(port)) << c;
    EXPECT_FALSE(c.starts_with("169.254.")) << c;
  }
  auto ips = InterfaceAddresses();
  ASSERT_TRUE(ips.has_value());
  // The host's addresses differ between machines, so the expected list is built from them at run
  // time, with no reflexive entry.
  EXPECT_EQ(got, CandidateList(std::nullopt, *ips, direct_->LocalPort()));
}

TEST_F(DirectTest, PunchSkipsUnresolvableAndSendsFortyEach) {
  UDPPeer a, b;
  // One candidate has no port and one has a port that is not a number. They stand before and
  // between the good ones, so stopping at a bad candidate would leave a peer with nothing.
  const std::vector<std::string> cands = {"no-port-here", a.Addr(), "127.0.0.1:notaport", b.Addr()};
  auto fut = std::async(std::launch::async, [&] {
    direct_->punch(cands, 4s);
    return true;
  });
  RunClock(fut, 100ms);
  fut.get();
  for (UDPPeer* p : {&a, &b}) {
    auto got = p->Drain();
    // 4 s at one round every 100 ms makes 40 rounds, each with one datagram per resolvable
    // candidate.
    EXPECT_EQ(got.size(), 40u);
    for (const auto& d : got) EXPECT_EQ(d, kPunchDatagram);
  }
}

// A relay connection that records what answerPunch does with it.
class RecordingConn : public Conn {
 public:
  base::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  base::Status Write(std::string_view data) override {
    written += data;
    return base::Ok();
  }
  // Kept for the test to compare, while SetReadDeadline is ignored: the deadline check passes only
  // if the whole connection was given the limit.
  void SetDeadline(std::optional<base::Time> t) override { deadline = t; }
  void SetReadDeadline(std::optional<base::Time>) override {}
  bool HasDeadline() const override { return deadline.has_value(); }
  void Close() override { closed = true; }
  std::string RemoteAddr() const override { return "relay"; }

  std::string written;
  std::optional<base::Time> deadline;
  bool closed = false;
};

TEST_F(DirectTest, AnswerPunchRepliesCandidatesThenPunches) {
  UDPPeer relay, a, b;
  const std::string seen = "198.51.100.7:3333";
  // A probe is a 12-byte prefix followed by the token, so substr(12) is what the reply must echo.
  // The 100 ms limit lets the loop notice a stop request, and the jthread joins even if an
  // assertion leaves the test early.
  std::jthread reflector([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto p = relay.Recv(100ms);
      if (p) relay.Send(Reply(p->first.substr(12), seen), p->second);
    }
  });
  RecordingConn conn;
  // The clock stands still during answerPunch because the reflector replies at once, so the
  // deadline can be compared exactly with start + 3s.
  const base::Time start = clock_.Now();
  direct_->answerPunch(std::stop_token{}, conn, relay.Addr(),
                       base::StrCat(a.Addr(), ",bad-candidate,", b.Addr()));
  reflector.request_stop();

  auto ips = InterfaceAddresses();
  ASSERT_TRUE(ips.has_value());
  auto mine = CandidateList(seen, *ips, direct_->LocalPort());
  EXPECT_EQ(conn.written, base::StrCat("CANDS ", base::Join(mine, ","), "\n"));
  ASSERT_TRUE(conn.deadline.has_value());
  EXPECT_EQ(*conn.deadline, start + 3s);
  EXPECT_TRUE(conn.closed);

  // The punch runs in the background on the clock: 4 seconds, every 100 ms.
  for (int sent = 0; sent < 40;) {
    // Waiting for the sleeper first ties each step to one punch round. Advancing before the
    // background thread has gone to sleep could merge rounds and leave fewer than 40 datagrams.
    clock_.WaitForSleepers(1);
    clock_.Advance(100ms);
    sent++;
  }
  // After the last sleep the punch ends; Close joins it.
  (void)direct_->Close();
  for (UDPPeer* p : {&a, &b}) {
    auto got = p->Drain();
    EXPECT_EQ(got.size(), 40u);
  }
}

TEST_F(DirectTest, AnswerPunchWithoutCandidatesOfItsOwnStillAnswers) {
  // Without a relay that reflects, the line carries the interface candidates only.
  UDPPeer relay;
  RecordingConn conn;
  // Needs its own thread, unlike the test above: with a silent relay the call waits on the clock,
  // which RunClock moves from here. The recorded connection is read only after get(), when the
  // call has ended.
  auto fut = std::async(std::launch::async, [&] {
    direct_->answerPunch(std::stop_token{}, conn, relay.Addr(), "");
    return true;
  });
  RunClock(fut, 300ms);
  fut.get();
  EXPECT_TRUE(conn.written.starts_with("CANDS "));
  EXPECT_TRUE(conn.written.ends_with("\n"));
  EXPECT_THAT(conn.written, ::testing::HasSubstr(base::StrCat("127.0.0.1:", direct_->LocalPort())));
  EXPECT_TRUE(conn.closed);
}

TEST_F(DirectTest, RelayPunchLineIsAnsweredThroughTheListener) {
  fakerelay::FakeRelay relay(ca_);
  UDPPeer peer;
  std::stop_source life;
  auto node = ca_.NewIdentity("node");
  // The listener and the direct path share the clock that connection deadlines run on.
  auto listener =
      ListenVia(life.get_token(), node, std::make_shared<Fixed>(relay.Addr()), 1, direct_, &clock_);
  // The listener connects in the background, and the relay needs its parked connection before it
  // can pass a punch line to the node.
  ASSERT_TRUE(relay.WaitParked(1));
  auto fut = std::async(std::launch::async, [&] { return relay.Punch(peer.Addr()); });
  // The reflector answers at once; then the punch runs on the fake clock.
  while (!Ready(fut)) std::this_thread::sleep_for(1ms);
  auto res = fut.get();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  auto ips = InterfaceAddresses();
  ASSERT_TRUE(ips.has_value());
  const std::string self = base::StrCat("127.0.0.1:", direct_->LocalPort());
  EXPECT_EQ(res->line, base::StrCat("CANDS ", base::Join(CandidateList(self, *ips, direct_->LocalPort()), ",")));
  EXPECT_TRUE(res->closed);
  // The first punch goes out at once.
  auto first = peer.Recv();
  // The clock has not been advanced, so this datagram shows that the first round is sent before
  // the first sleep.
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, kPunchDatagram);
  (void)listener->Close();
}

}  // namespace
}  // namespace relay
