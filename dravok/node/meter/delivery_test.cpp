// A receipt is owed for a delivered reply and only for one: it is spooled as pending
// before the reply's end and confirmed once that end is out; a caller gone before then,
// or a node killed before then, leaves no receipt.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "dravok/node/meter/proxy.h"
#include "dravok/node/meter/submitters.h"
#include "dravok/node/meter/test_util.h"
#include "platform/process.h"
#include "testing/ledger/fakeledger.h"

namespace node {
namespace {

using metertest::APIServer;
using metertest::eventually;
using metertest::Scratch;
using nlohmann::json;

const std::string kDeliveryChat = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}]})";

std::string deliveryRequest(const std::string& id) {
  std::string r = "POST /v1/chat/completions HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n";
  r += "X-Request-ID: " + id + "\r\nX-Request-Time: 2025-06-01T12:30:45Z\r\n";
  r += "Content-Length: " + std::to_string(kDeliveryChat.size()) + "\r\n\r\n" + kDeliveryChat;
  return r;
}

// The spool's lines for one key, by op, as a restarted node would read them.
std::vector<std::string> spoolOps(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::vector<std::string> ops;
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("key", "") == key) ops.push_back(j.value("op", ""));
  }
  return ops;
}

// The engine has answered; the caller resets its connection before the node writes the
// reply's end: the hook holds the end until the reset is in. No receipt, nothing left
// held or queued. A caller that stays is billed once, through the same hook.
TEST(MeteringProxyDelivery, CallerGoneBeforeTheReplysEndIsNotBilled) {
  for (const bool on_loop : {false, true}) {
    for (const bool leaves : {true, false}) {
      SCOPED_TRACE(std::string(on_loop ? "event loop" : "worker") + (leaves ? ", caller leaves" : ", caller stays"));
      Scratch dir;
      fakeledger::FakeLedger ledger;
      APIServer engine([](const net::Request&, net::ResponseWriter& w) {
        net::WriteJSONText(w, R"({"choices":[{"message":{"content":"two words"}}],)"
                              R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
      });
      auto key = wire::loadOrCreateKey(dir.path() / "node.key").value();
      auto proxy = newMeteringProxy(engine.URL(), key.span(), "llama", ledger.URL());
      proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
      proxy->startSubmitter();
      std::promise<void> entered_p, reset_p;
      auto entered = entered_p.get_future().share();
      auto reset = reset_p.get_future().share();
      proxy->beforeReplyEnd = [&, entered_p = std::make_shared<std::promise<void>>(std::move(entered_p))](
                                  net::Deferred& w) {
        entered_p->set_value();
        if (!leaves) return;
        reset.wait_for(std::chrono::seconds(20));
        // The reset is in the node's socket by now; give its watch a moment to see it.
        for (int i = 0; i < 100 && !w.stop_token().stop_requested(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
      };
      std::function<bool(const net::Request&)> run_inline;
      if (on_loop) run_inline = [p = proxy](const net::Request& h) { return p->runsInline(h); };
      std::string got;
      {
        APIServer api(proxy->AsHandler(), run_inline);
        const int fd = metertest::connectLoopback(api.URL());
        ASSERT_GE(fd, 0);
        const std::string req = deliveryRequest("leaving");
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
        ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        if (leaves) {
          linger lg{.l_onoff = 1, .l_linger = 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          ::close(fd);
          reset_p.set_value();
        } else {
          timeval tv{.tv_sec = 30, .tv_usec = 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          char buf[4096];
          while (got.find("\"total_tokens\":5}}") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
          }
          ::close(fd);
        }
        proxy->waitReceipts();
      }
      EXPECT_TRUE(eventually([&] { return proxy->sub->Queued() == 0; }));
      EXPECT_EQ(proxy->sub->Held(), 0u);
      if (leaves) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(ledger.Posts().empty()) << "billed a reply that was never delivered";
      } else {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
        ledger.WaitPosts(1);
        ASSERT_EQ(ledger.Records().size(), 1u);
        EXPECT_EQ(ledger.Records()[0].output_tokens, 2);
      }
      proxy.reset();
      releaseSubmitters();
    }
  }
}

// The node is killed after the receipt was spooled as pending and before the reply's end
// went out: the caller gets no reply, and the restarted node drops the pending receipt.
TEST(MeteringProxyDelivery, KilledBetweenTheSpoolAndTheEndBillsNothing) {
  Scratch dir;
  fakeledger::FakeLedger ledger;
  const auto harness = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "node_meter_harness";
  platform::SpawnOptions o;
  o.argv = {harness.string(), "--node", dir.path().string(), ledger.URL(), "64", "hold-end"};
  o.stdin_pipe = true;
  o.stdout_sink = platform::Sink::Tail();
  auto child = platform::Spawn(std::move(o));
  ASSERT_TRUE(child) << child.error().message();
  std::string api;
  ASSERT_TRUE(eventually([&] {
    std::string out = child->Tail();
    size_t end = out.find('\n');
    if (end == std::string::npos) return false;
    api = json::parse(out.substr(0, end))["api"];
    return true;
  }));
  const int fd = metertest::connectLoopback(api);
  ASSERT_GE(fd, 0);
  const std::string req = deliveryRequest("killed-before-end");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(eventually([&] { return child->Tail().find(R"({"held":true})") != std::string::npos; }));
  const std::string spool = receiptSpoolPath((dir.path() / "node.key").string());
  EXPECT_EQ(spoolOps(spool, "killed-before-end"), std::vector<std::string>{"pend"});
  ::kill(child->Pid(), SIGKILL);
  child->KillTree();
  child->Wait();
  // What the caller got: no status line, whatever came before the end.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_FALSE(got.find("\r\n0\r\n\r\n") != std::string::npos || got.find("\"usage\"") != std::string::npos)
      << "the reply's end went out: " << got;

  auto key = wire::loadOrCreateKey(dir.path() / "node.key").value();
  auto proxy = newMeteringProxy("http://127.0.0.1:9", key.span(), "llama", ledger.URL());
  proxy->spoolPath = spool;
  proxy->startSubmitter();
  EXPECT_EQ(proxy->sub->Queued(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ledger.Posts().empty());
  EXPECT_TRUE(spoolOps(spool, "killed-before-end").empty());  // dropped and compacted away
  proxy.reset();
  releaseSubmitters();
}

}  // namespace
}  // namespace node
