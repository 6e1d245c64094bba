/*
 * Drives a relay listener against a fake relay over real sockets, with time limits and back-off on
 * a fake clock. Most tests start a listener through the fixture's Listen, wait until the relay
 * reports parked connections, then act as the relay, as a gateway client or as time itself. Failed
 * dials show up as log warnings, so captured log lines are a main way to observe the keepers. A
 * test waits for timers or sleepers before it advances the clock, because time moved before a
 * keeper has armed its wait would not count towards that wait.
 */
#include "relay/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/resolve.h"
#include "net/server.h"
#include "testing/ca/testca.h"
#include "testing/relay/fakerelay.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

// Collects log lines while alive.
class LogCapture {
 public:
  // The sink captures this, so the object must outlive whatever logs through it. The lock is
  // needed because keepers may log while the test reads.
  LogCapture() {
    base::log::SetSink(base::log::Format::kText, [this](std::string_view l) {
      std::lock_guard g(mu_);
      // The view is copied into a string, so its text need not outlive the call.
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }
  // Clears the sink; an earlier capture's sink is not put back here.
  ~LogCapture() { base::log::SetSink(base::log::Format::kText, nullptr); }

  // Returns a copy, so callers search it without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  // Lines holding text.
  std::vector<std::string> With(std::string_view text) {
    // Goes through Lines() and takes no lock itself: mu_ is not recursive, so locking it here as
    // well would deadlock.
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Waits until n lines hold text.
  bool WaitFor(std::string_view text, size_t n = 1) {
    // Lines logged before the call count too, since the predicate recounts the whole list at each
    // wake-up. The 10 s are real time, not the fake clock's; on timeout the result is false.
    std::unique_lock g(mu_);
    return cv_.wait_for(g, 10s, [&] {
      size_t c = 0;
      for (auto& l : lines_)
        if (l.find(text) != std::string::npos) ++c;
      return c >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A plain TCP connection to the relay's client port, as a gateway would reach the node.
class Client {
 public:
  // addr must parse as host:port. Its port is used and its host ignored: the connection goes to
  // 127.0.0.1.
  explicit Client(const std::string& addr) {
    auto hp = net::SplitHostPort(addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(hp->second);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Bounds each receive in real time, so a silent relay makes a test fail instead of hang.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Kept for the test to check through connected(), because gtest's ASSERT macros cannot be used
    // in a constructor.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would kill the
  // test process. A failed assertion here returns from Send, not from the calling test.
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Reads exactly n bytes (less at the end of the stream or after 10 s).
  std::string Recv(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      // One receive may bring part of the data, hence the loop. The request is capped at what is
      // still missing, so bytes after the n-th stay in the socket for the next call.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the other side closed (recv returns 0).
  bool AtEOF() {
    char c;
    // A timeout returns -1 and so reads as false. If data is pending, the result is also false and
    // one byte of it is consumed.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The node-side counterpart of Client::Recv. With n = 300 it asks for 256 bytes at first and never
// for more than is missing; an error or a zero-length read ends it early, which the caller sees as
// a short string.
std::string ReadN(Conn& c, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    auto got = c.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

// Member order matters: ca must exist before node and relay are made from it. Listeners are locals
// of the tests, so they are gone before the clock and relay they use.
class ListenerTest : public ::testing::Test {
 protected:
  // Without a selector, the listener gets one fixed on the fixture's relay. It also gets ctx's
  // token, so ctx.request_stop() can end it, and a pointer to the fixture's clock.
  std::unique_ptr<Listener> Listen(int pool, std::shared_ptr<Selector> sel = nullptr,
                                   std::shared_ptr<DirectPath> direct = nullptr) {
    if (!sel) sel = std::make_shared<Fixed>(relay->Addr());
    return ListenVia(ctx.get_token(), node, std::move(sel), pool, std::move(direct), &clock);
  }

  // Declared first and therefore destroyed last, so it still takes lines logged while the members
  // below are torn down.
  LogCapture logs;
  testca::TestCA ca;
  std::shared_ptr<pki::Identity> node = ca.NewIdentity("node");
  std::unique_ptr<fakerelay::FakeRelay> relay = std::make_unique<fakerelay::FakeRelay>(ca);
  std::stop_source ctx;
  base::FakeClock clock;
};

TEST_F(ListenerTest, GoIsAcknowledgedAndAcceptReturnsTheStream) {
  auto l = Listen(1);
  ASSERT_TRUE(relay->WaitParked(1));
  EXPECT_EQ(relay->NodeIDs(), std::vector<std::string>{node->Self().ID});
  EXPECT_EQ(relay->OfferedALPN(), std::vector<std::string>{"vm-relay/1"});

  Client client(relay->ClientAddr());
  ASSERT_TRUE(client.connected());
  auto conn = l->Accept();
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(relay->WaitAcks(1));
  // A time limit left over from the parked phase would later cut off the accepted stream.
  EXPECT_FALSE((*conn)->HasDeadline());
  // The node's peer is the relay; the client's own address does not appear here.
  EXPECT_EQ((*conn)->RemoteAddr(), relay->Addr());

  client.Send("hello node");
  EXPECT_EQ(ReadN(**conn, 10), "hello node");
  ASSERT_TRUE((*conn)->Write("hello gateway"));
  EXPECT_EQ(client.Recv(13), "hello gateway");
  EXPECT_TRUE(logs.With("WARN").empty());
  EXPECT_EQ(l->Addr().String(), relay->Addr());
  EXPECT_EQ(l->Addr().Network(), "relay");
}

TEST_F(ListenerTest, AckIsTheFirstThingAfterGo) {
  // The relay sends GO by script, with no client behind it; the delay lets the node reach its read
  // first.
  relay->Then({.kind = fakerelay::Script::kSend, .bytes = "GO\n", .delay = 50ms});
  auto l = Listen(1);
  auto conn = l->Accept();
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->Write("first bytes of the stream"));
  (*conn)->Close();
  // Closing the stream above ends the reply, so the recorded text holds the ACK and the written
  // bytes in order.
  ASSERT_TRUE(relay->WaitReplies(1));
  EXPECT_EQ(relay->Replies()[0], "ACK\nfirst bytes of the stream");
}

TEST_F(ListenerTest, RelayNamedByHostName) {
  // "localhost" may resolve to ::1 first; the relay listens on 127.0.0.1 only.
  auto l = Listen(1, std::make_shared<Fixed>("localhost:" + std::to_string(relay->Port())));
  ASSERT_TRUE(relay->WaitParked(1));
  EXPECT_TRUE(logs.With("WARN").empty());
}

TEST_F(ListenerTest, UnexpectedLinesCloseAndAreLogged) {
  struct Case {
    const char* name;
    std::string bytes;
    fakerelay::Script::Kind kind;
    std::string want_err;
  };
  // The two long cases pin the line limit: 2048 bytes without a line feed are too long, while 2047
  // bytes plus the line feed (2048 in all) still form a line, which is then rejected for its
  // content.
  const std::vector<Case> cases = {
      {"punch without space", "PUNCH\n", fakerelay::Script::kSend, "err=\"relay: PUNCH\""},
      {"lower-case go", "go\n", fakerelay::Script::kSend, "err=\"relay: go\""},
      {"go with a carriage return", "GO\r\n", fakerelay::Script::kSend, "err=\"relay: GO\\r\""},
      {"2048 bytes without a line feed", std::string(2048, 'x'), fakerelay::Script::kSend,
       "err=\"line too long\""},
      {"2047 bytes and a line feed is a line", std::string(2047, 'y') + "\n",
       fakerelay::Script::kSend, "err=\"relay: yyyyyyyy"},
      {"closed without a word", "", fakerelay::Script::kClose, "err=EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = std::make_unique<fakerelay::FakeRelay>(ca);
    r->Then({.kind = tc.kind, .bytes = tc.bytes});
    // Takes over the log sink from the fixture's capture, so each case counts its own lines.
    LogCapture cap;
    auto l = ListenVia(ctx.get_token(), node, std::make_shared<Fixed>(r->Addr()), 1, nullptr, &clock);
    ASSERT_TRUE(cap.WaitFor("relay unreachable; retrying"));
    auto lines = cap.With("relay unreachable; retrying");
    // Exactly one line, because the clock stands still and the keeper stays in its first 1 s
    // back-off.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(tc.want_err), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("relay=" + r->Addr()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("in=1s"), std::string::npos) << lines[0];
    if (tc.kind == fakerelay::Script::kSend) {
      // The node closed the connection without answering.
      ASSERT_TRUE(r->WaitReplies(1));
      EXPECT_EQ(r->Replies()[0], "");
    }
    l->Close();
  }
}

TEST_F(ListenerTest, PunchWithoutDirectPathAnswersNoCandidates) {
  auto l = Listen(1);
  ASSERT_TRUE(relay->WaitParked(1));
  auto res = relay->Punch("203.0.113.5:4000,10.1.1.1:4000");
  ASSERT_TRUE(res) << res.error().message();
  // An empty candidate list still gets an answer line: the word, a space and nothing after it.
  EXPECT_EQ(res->line, "CANDS ");
  EXPECT_TRUE(res->closed);
  // Parks again at once, without a warning.
  ASSERT_TRUE(relay->WaitListens(2));
  EXPECT_TRUE(logs.With("WARN").empty());
}

// Records what the listener passes on, then answers like a real direct path would: one CANDS line,
// then close. The arguments are views, so they are copied, under mu because the test reads them
// from its own thread.
struct RecordingDirect : DirectPath {
  std::mutex mu;
  std::string relay_addr, peer;
  void answerPunch(std::stop_token, Conn& conn, std::string_view relay_addr_in,
                   std::string_view peer_in) override {
    {
      std::lock_guard g(mu);
      relay_addr = relay_addr_in;
      peer = peer_in;
    }
    (void)conn.Write("CANDS 198.51.100.7:7000,127.0.0.1:7000\n");
    conn.Close();
  }
};

TEST_F(ListenerTest, PunchGoesToTheDirectPath) {
  auto direct = std::make_shared<RecordingDirect>();
  auto l = Listen(1, nullptr, direct);
  ASSERT_TRUE(relay->WaitParked(1));
  auto res = relay->Punch("203.0.113.5:4000");
  ASSERT_TRUE(res) << res.error().message();
  // The line feed written by answerPunch is not part of the returned line.
  EXPECT_EQ(res->line, "CANDS 198.51.100.7:7000,127.0.0.1:7000");
  EXPECT_TRUE(res->closed);
  {
    std::lock_guard g(direct->mu);
    EXPECT_EQ(direct->relay_addr, relay->Addr());
    EXPECT_EQ(direct->peer, "203.0.113.5:4000");
  }
  ASSERT_TRUE(relay->WaitListens(2));
}

TEST_F(ListenerTest, SilentRelayConnectionsReplacedAfterRefresh) {
  auto l = Listen(4);
  ASSERT_TRUE(relay->WaitParked(4));
  clock.WaitForTimers(4);  // every read deadline is set
  clock.Advance(l->Refresh - 1s);
  // One second before the refresh limit, the four initial connections are still the only ones.
  EXPECT_EQ(relay->Listens(), 4u);
  clock.Advance(1s);
  ASSERT_TRUE(relay->WaitDropped(4));
  // Four original connections plus four replacements.
  ASSERT_TRUE(relay->WaitListens(8));
  ASSERT_TRUE(relay->WaitParked(4));
  // A refresh is routine and must not be logged as a failure.
  EXPECT_TRUE(logs.With("WARN").empty());
}

TEST_F(ListenerTest, HandshakeThatNeverCompletesTimesOut) {
  // The relay accepts the TCP connection but holds the handshake, so the dial can end only by its
  // time limit.
  relay->SetOptions({.hold = true});
  auto l = Listen(1);
  ASSERT_TRUE(relay->WaitAccepted(1));
  clock.WaitForTimers(1);  // the handshake limit
  clock.Advance(5s);
  ASSERT_TRUE(logs.WaitFor("relay unreachable; retrying"));
  EXPECT_NE(logs.With("relay unreachable")[0].find("i/o timeout"), std::string::npos);
}

// Delays follow 1, 2, 4, 8 and then stay at 10 seconds. A keeper that is asleep has already logged
// its warning, so waiting for a sleeper makes both the line count and the next clock step
// reliable.
TEST_F(ListenerTest, BackoffDoublesToTenSecondsAndResets) {
  relay->SetOptions({.refuse = true});
  auto l = Listen(1);
  const std::vector<std::string> want = {"in=1s", "in=2s", "in=4s", "in=8s", "in=10s", "in=10s"};
  for (size_t i = 0; i < want.size(); ++i) {
    clock.WaitForSleepers(1);
    auto lines = logs.With("relay unreachable; retrying");
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_NE(lines.back().find(want[i]), std::string::npos) << lines.back();
    // Advances by exactly the delay just logged: 1 << i gives 1, 2, 4 and 8 s for i = 0 to 3, then
    // 10 s.
    clock.Advance(i < 4 ? std::chrono::seconds(1 << i) : 10s);
  }
  // The relay recovers: a handed-over connection resets the back-off.
  clock.WaitForSleepers(1);
  relay->SetOptions({});
  clock.Advance(10s);
  ASSERT_TRUE(relay->WaitParked(1));
  // The connection already parked is unaffected, so it can still be handed to the client below.
  relay->SetOptions({.refuse = true});  // for the dials after this one
  Client client(relay->ClientAddr());
  auto conn = l->Accept();
  ASSERT_TRUE(conn);
  // The keeper's next dial: the parked slot is refilled, and refused.
  clock.WaitForSleepers(1);
  auto lines = logs.With("relay unreachable; retrying");
  // Six lines from the loop, a seventh from the failure after its last step, and an eighth from
  // the refused refill. "in=1s" does not match "in=10s", so the check below proves the reset.
  ASSERT_EQ(lines.size(), want.size() + 2);
  EXPECT_NE(lines.back().find("in=1s"), std::string::npos) << lines.back();
}

TEST_F(ListenerTest, PoolSizeIsKept) {
  auto l = Listen(4);
  ASSERT_TRUE(relay->WaitParked(4));
  // Both ends are kept open, so the refill cannot be explained by a finished stream.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<Client>(relay->ClientAddr()));
    auto c = l->Accept();
    ASSERT_TRUE(c);
    conns.push_back(std::move(*c));
  }
  // Four initial dials plus one for each of the two accepted connections.
  ASSERT_TRUE(relay->WaitListens(6));
  ASSERT_TRUE(relay->WaitParked(4));
}

TEST_F(ListenerTest, CloseEndsEveryKeeper) {
  auto l = Listen(4);
  ASSERT_TRUE(relay->WaitParked(4));
  Client accepted_client(relay->ClientAddr());
  auto accepted = l->Accept();
  ASSERT_TRUE(accepted);
  // The accepted connection has been replaced, so the pool is full again.
  ASSERT_TRUE(relay->WaitParked(4));
  // One more client is given a connection that nobody accepts.
  Client waiting_client(relay->ClientAddr());
  ASSERT_TRUE(relay->WaitAcks(2));  // its keeper now waits for Accept

  ASSERT_TRUE(l->Close());
  // Three, not four: the waiting client took one of the four parked connections, and its keeper
  // dials no replacement while it waits for Accept.
  ASSERT_TRUE(relay->WaitDropped(3));  // every parked connection closed
  EXPECT_TRUE(waiting_client.AtEOF());  // the one waiting for Accept too
  // After the close, Accept fails at once with the closed error instead of blocking.
  auto again = l->Accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kErrClosed);

  // A connection accepted before the close stays open.
  accepted_client.Send("still here");
  EXPECT_EQ(ReadN(**accepted, 10), "still here");
}

TEST_F(ListenerTest, EndOfContextEndsTheListener) {
  auto l = Listen(4);
  ASSERT_TRUE(relay->WaitParked(4));
  ctx.request_stop();
  ASSERT_TRUE(relay->WaitDropped(4));
  auto again = l->Accept();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kErrClosed);
  // Close still succeeds when the stop token has already ended the listener.
  EXPECT_TRUE(l->Close());
}

TEST_F(ListenerTest, CloseDuringBackoff) {
  relay->SetOptions({.refuse = true});
  auto l = Listen(4);
  clock.WaitForSleepers(4);
  EXPECT_TRUE(l->Close());  // returns without the clock moving
}

// The relay's name never resolves: the keepers wait inside the dial's time limit, and
// Close still ends them at once.
TEST_F(ListenerTest, CloseWhileTheRelayNameNeverResolves) {
  // Shared and captured by value, because a blocked lookup may still be running when this test's
  // locals are gone.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto released = std::make_shared<bool>(false);
  net::SetLookupForTesting([state, released](const std::string&, uint16_t, int) -> base::Result<std::vector<net::ResolvedAddr>> {
    std::unique_lock l(state->first);
    state->second.wait(l, [&] { return *released; });
    return base::Err("released");
  });
  auto l = Listen(2, std::make_shared<Fixed>("relay.test:443"));
  clock.WaitForSleepers(2);  // both keepers wait for the lookup
  EXPECT_TRUE(l->Close());   // returns without the clock moving
  // Removes the hook before the blocked lookups are released, so later tests do not use it.
  net::SetLookupForTesting(nullptr);
  std::lock_guard g(state->first);
  *released = true;
  state->second.notify_all();
}

TEST_F(ListenerTest, SwitchRetriesAtTheNewRelayAtOnce) {
  fakerelay::FakeRelay bad(ca, {.refuse = true});
  auto sel = std::make_shared<Ranked>(
      std::vector<RelayInfo>{{bad.ID(), bad.Addr()}, {relay->ID(), relay->Addr()}}, 3);
  int switches = 0;
  // Set before the listener shares the selector, as Ranked requires.
  sel->OnSwitch = [&](const RelayInfo&, const RelayInfo&) { ++switches; };
  auto l = Listen(1, sel);
  clock.WaitForSleepers(1);
  clock.Advance(1s);
  clock.WaitForSleepers(1);
  clock.Advance(2s);
  // The third failure switches; the keeper parks at the new relay without waiting.
  ASSERT_TRUE(relay->WaitParked(1));
  EXPECT_EQ(switches, 1);
  // Failures one and two wait 1 s and 2 s and log a retry; the third logs the switch instead.
  EXPECT_EQ(logs.With("relay unreachable; retrying").size(), 2u);
  EXPECT_EQ(logs.With("relay failing; switching").size(), 1u);
  EXPECT_EQ(l->Addr().String(), relay->Addr());
}

TEST_F(ListenerTest, RelayOfAnotherIdentityIsRefused) {
  // Needed just for its ID; no connection goes to this relay.
  fakerelay::FakeRelay other(ca);
  // A server of this CA that holds a node's certificate, not a relay's.
  fakerelay::FakeRelay not_a_relay(ca.NewIdentity("node"));
  struct Case {
    const char* name;
    fakerelay::FakeRelay* server;
    std::shared_ptr<Selector> sel;
  };
  const std::vector<Case> cases = {
      // The list names this relay's address under another relay's ID.
      {"another relay's ID", relay.get(),
       std::make_shared<Ranked>(std::vector<RelayInfo>{{other.ID(), relay->Addr()}}, 3)},
      {"a relay named without an ID holds another role", &not_a_relay,
       std::make_shared<Fixed>(not_a_relay.Addr())},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture cap;
    auto l = Listen(1, tc.sel);
    ASSERT_TRUE(cap.WaitFor("relay unreachable; retrying"));
    EXPECT_NE(cap.With("relay unreachable; retrying")[0].find("want relay"), std::string::npos)
        << cap.With("relay unreachable; retrying")[0];
    // The node gives up during the identity check, before the server counts a listening
    // connection.
    EXPECT_EQ(tc.server->Listens(), 0u);
    l->Close();
  }
}

}  // namespace
}  // namespace relay
