// Both ends of the RPC tunnels in one process, with test-CA identities and an echo
// server standing in for the RPC server.
#include "dravok/node/link/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "dravok/node/engine/rpc.h"
#include "pki/identity.h"
#include "relay/conn.h"
#include "testing/ca/testca.h"
#include "testing/kit/scratch.h"

namespace node {
namespace {

using namespace std::chrono_literals;
using testkit::eventually;
using ::testing::HasSubstr;

// Collects the log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    base::log::SetSink(base::log::Format::kText, [this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { base::log::SetSink(base::log::Format::kText, nullptr); }
  std::string all() {
    std::lock_guard l(mu_);
    std::string out;
    for (auto& s : lines_) out += s;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Answers every connection with tag followed by what it receives.
class echoServer {
 public:
  explicit echoServer(std::string tag = "") : tag_(std::move(tag)) {
    auto l = tunnelListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    l_ = std::move(*l);
    loop_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        auto conn = relay::AcceptTCP(c->first, c->second);
        if (!conn) continue;
        std::shared_ptr<relay::Conn> sc = std::move(*conn);
        {
          std::lock_guard g(mu_);
          conns_.push_back(sc);
        }
        std::thread([sc, tag = tag_] {
          char buf[4096];
          for (;;) {
            auto n = sc->Read(buf);
            if (!n || *n == 0) break;
            if (!sc->Write(tag + std::string(buf, *n))) break;
          }
          sc->Close();
        }).detach();
      }
    });
  }
  ~echoServer() {
    stopListening();
    std::lock_guard g(mu_);
    for (auto& c : conns_) c->Close();
  }
  // Refuses new connections; the established ones go on.
  void stopListening() {
    l_->Close();
    if (loop_.joinable()) loop_.join();
  }
  std::string addr() const { return l_->Addr(); }

 private:
  std::string tag_;
  std::unique_ptr<tunnelListener> l_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::shared_ptr<relay::Conn>> conns_;
};

// A worker: its tunnel listener served for head in front of an echo server.
struct worker {
  std::shared_ptr<pki::Identity> id;
  echoServer rpc;
  std::unique_ptr<tunnelListener> l;
  std::thread serving;
  worker(std::shared_ptr<pki::Identity> ident, const std::string& head, std::string tag = "")
      : id(std::move(ident)), rpc(std::move(tag)) {
    auto made = tunnelListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(made);
    l = std::move(*made);
    serving = std::thread([this, head] { serveTunnel(id, *l, head, rpc.addr()); });
  }
  ~worker() {
    l->Close();
    serving.join();
  }
  wire::RPCPeer peer(int64_t epoch = 1) const { return {.NodeID = id->Self().ID, .Addr = l->Addr(), .Epoch = epoch}; }
};

// Sends text over a plain connection to addr and reads until want.size() bytes came or
// the connection ended.
std::string roundTrip(const std::string& addr, const std::string& text, size_t want) {
  auto c = relay::DialTCP(addr, base::SystemClock(), 5s, {});
  if (!c) return "dial: " + c.error().message();
  if (!(*c)->Write(text)) return "write failed";
  std::string got;
  char buf[256];
  while (got.size() < want) {
    auto n = (*c)->Read(buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  (*c)->Close();
  return got;
}

// Dials the worker's listener as id would (the head's client configuration) and waits for
// the worker to end the connection; true when it did without passing bytes through.
bool refusedFor(const pki::Identity& id, const worker& w) {
  auto c = relay::Dial(w.l->Addr(), id.ClientConfig(pki::ExpectID("node", w.id->Self().ID)), base::SystemClock(), 5s,
                       {});
  if (!c) return true;  // refused inside the handshake
  (void)(*c)->Write("ping");
  char buf[16];
  auto n = (*c)->Read(buf);
  return !n || *n == 0;
}

TEST(Tunnel, TheWorkerAdmitsOnlyItsHead) {
  testca::TestCA ca;
  auto head = ca.NewIdentity("node");
  auto w_id = ca.NewIdentity("node");
  worker w(w_id, head->Self().ID);

  // The head through its own tunnel: spliced, bytes go both ways.
  auto t = dialTunnels(head, {w.peer()});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(roundTrip(t->addrs[0], "ping", 4), "ping");

  struct Case {
    std::string name;
    std::shared_ptr<pki::Identity> caller;
    bool logged;  // refused after the handshake, with the warning
  };
  const Case cases[] = {
      {"another node", ca.NewIdentity("node"), true},
      {"a gateway", ca.NewIdentity("gateway"), true},
      {"a relay", ca.NewIdentity("relay"), true},
  };
  for (const Case& c : cases) {
    LogLines logs;
    EXPECT_TRUE(refusedFor(*c.caller, w)) << c.name;
    if (c.logged) {
      ASSERT_TRUE(eventually([&] { return logs.all().find("rpc tunnel refused") != std::string::npos; })) << c.name;
      EXPECT_THAT(logs.all(), HasSubstr("peer=" + c.caller->Self().ID)) << c.name;
      EXPECT_THAT(logs.all(), HasSubstr("want_head=" + head->Self().ID)) << c.name;
    }
  }

  // Once the head is revoked on the worker, its tunnel is refused too.
  w_id->SetRevoked({head->Self().ID});
  EXPECT_EQ(roundTrip(t->addrs[0], "ping", 4), "");
  EXPECT_TRUE(refusedFor(*head, w));
  t->close();
  EXPECT_TRUE(eventually([] { return activeTunnels() == 0; }));
}

TEST(Tunnel, ThreeWorkersGiveThreeAddressesInPeerOrder) {
  testca::TestCA ca;
  auto head = ca.NewIdentity("node");
  worker a(ca.NewIdentity("node"), head->Self().ID, "a:"), b(ca.NewIdentity("node"), head->Self().ID, "b:"),
      c(ca.NewIdentity("node"), head->Self().ID, "c:");
  auto t = dialTunnels(head, {a.peer(), b.peer(), c.peer()});
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->addrs.size(), 3u);
  EXPECT_NE(t->addrs[0], t->addrs[1]);
  EXPECT_NE(t->addrs[1], t->addrs[2]);
  EXPECT_NE(t->addrs[0], t->addrs[2]);
  const std::string tags[] = {"a:", "b:", "c:"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(t->addrs[i], ::testing::StartsWith("127.0.0.1:"));
    EXPECT_EQ(roundTrip(t->addrs[i], "x", 3), tags[i] + "x") << i;
  }
  t->close();
  for (const auto& addr : t->addrs) EXPECT_FALSE(tcpUp(addr)) << addr;
}

TEST(Tunnel, AFailingListenerClosesTheOnesOpenedBefore) {
  testca::TestCA ca;
  auto head = ca.NewIdentity("node");
  std::vector<std::string> opened;
  auto listen = [&](size_t i) -> base::Result<std::unique_ptr<tunnelListener>> {
    if (i == 1) return base::Err("listen tcp 127.0.0.1:0: address already in use");
    auto l = tunnelListener::Listen("127.0.0.1:0");
    if (l) opened.push_back((*l)->Addr());
    return l;
  };
  const std::vector<wire::RPCPeer> peers = {{.NodeID = "a", .Addr = "127.0.0.1:1"},
                                            {.NodeID = "b", .Addr = "127.0.0.1:1"},
                                            {.NodeID = "c", .Addr = "127.0.0.1:1"}};
  auto t = dialTunnels(head, peers, base::SystemClock(), listen);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), HasSubstr("address already in use"));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_FALSE(tcpUp(opened[0]));
}

TEST(Tunnel, AnUnreachableWorkerEndsOnlyThatConnection) {
  testca::TestCA ca;
  auto head = ca.NewIdentity("node");
  worker good(ca.NewIdentity("node"), head->Self().ID);
  // Nothing listens at the first peer; the second is a real worker under another ID.
  const int dead = testkit::freePort();
  worker impostor(ca.NewIdentity("node"), head->Self().ID);
  wire::RPCPeer wrong = impostor.peer();
  wrong.NodeID = ca.NewIdentity("node")->Self().ID;
  const wire::RPCPeer down{.NodeID = "0123", .Addr = "127.0.0.1:" + std::to_string(dead)};

  LogLines logs;
  auto t = dialTunnels(head, {down, wrong, good.peer()});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(roundTrip(t->addrs[0], "ping", 4), "");
  EXPECT_EQ(roundTrip(t->addrs[1], "ping", 4), "");
  EXPECT_THAT(logs.all(), HasSubstr("rpc tunnel to worker failed"));
  EXPECT_THAT(logs.all(), HasSubstr("worker=" + wrong.NodeID));
  // The listeners stay up and the good worker is still reached.
  EXPECT_TRUE(tcpUp(t->addrs[0]));
  EXPECT_EQ(roundTrip(t->addrs[2], "ping", 4), "ping");
  t->close();
}

TEST(Tunnel, ABusyWorkerStaysHealthyWhileATunnelIsSpliced) {
  testca::TestCA ca;
  auto head = ca.NewIdentity("node");
  worker w(ca.NewIdentity("node"), head->Self().ID);
  auto t = dialTunnels(head, {w.peer()});
  ASSERT_TRUE(t);
  auto health = [&](bool alive) { return workerHealthy(tcpUp(w.rpc.addr()), alive, rpcConnected()); };
  EXPECT_TRUE(health(true));
  EXPECT_EQ(activeTunnels(), 0);

  auto c = relay::DialTCP(t->addrs[0], base::SystemClock(), 5s, {});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("hi"));
  char buf[8];
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n && *n == 2);
  EXPECT_EQ(activeTunnels(), 1);

  // The server stops answering the probe while it serves the head.
  w.rpc.stopListening();
  ASSERT_FALSE(tcpUp(w.rpc.addr()));
  struct Case {
    bool alive, want;
  };
  for (const Case& k : {Case{true, true}, Case{false, false}}) EXPECT_EQ(health(k.alive), k.want) << k.alive;

  (*c)->Close();
  EXPECT_TRUE(eventually([] { return activeTunnels() == 0; }));
  EXPECT_FALSE(health(true));
  t->close();
}

}  // namespace
}  // namespace node
