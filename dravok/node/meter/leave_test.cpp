// A caller that leaves together with its request: the proxy's engine request ends and no
// receipt is made, however its FIN or RST arrives.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "dravok/node/meter/proxy.h"
#include "dravok/node/meter/submitters.h"
#include "dravok/node/meter/test_util.h"
#include "testing/kit/loopback.h"
#include "platform/process.h"
#include "testing/kit/real_llama.h"
#include "testing/ledger/fakeledger.h"

namespace node {
namespace {

using metertest::Scratch;
using nlohmann::json;

// A llama-server on loopback that answers a chat slowly enough for a caller to have left
// long before: the fake one with a pause before its answer, or the real one (with
// DV_LLAMA_DIR) generating thousands of tokens.
struct Engine {
  std::unique_ptr<metertest::FakeEngine> fake;
  std::optional<platform::Process> real;
  std::string url;
  std::string body;

  static std::unique_ptr<Engine> Start(bool use_real) {
    auto e = std::make_unique<Engine>();
    if (!use_real) {
      auto f = metertest::FakeEngine::Start({{"content", "word "}, {"repeat", 400}, {"reply_delay_ms", 30000}});
      if (!f) return nullptr;
      e->fake = std::move(*f);
      e->url = e->fake->URL();
      e->body = R"({"model":"tiny","messages":[{"role":"user","content":"one two three"}]})";
      return e;
    }
    auto llama = testkit::FindRealLlama("llama-server");
    if (!llama) return nullptr;
    const int port = testkit::freePort();
    platform::SpawnOptions o;
    o.argv = {(llama->bin / "llama-server").string(), "-m", llama->model.string(), "--host", "127.0.0.1", "--port",
              std::to_string(port), "-c", "4096", "-a", "tiny"};
    o.stdout_sink = platform::Sink::Null();
    o.stderr_sink = platform::Sink::Null();
    o.die_with_parent = true;
    auto p = platform::Spawn(std::move(o));
    if (!p) return nullptr;
    e->real = std::move(*p);
    e->url = "http://127.0.0.1:" + std::to_string(port);
    net::Client c(net::ClientOptions{.timeout = std::chrono::seconds(2)});
    for (int i = 0; i < 600; ++i) {
      auto r = c.Do({.method = "GET", .url = e->url + "/health"});
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    e->body = R"({"model":"tiny","max_tokens":3500,"ignore_eos":true,"messages":[{"role":"user","content":"count"}]})";
    return e;
  }
  ~Engine() {
    if (real) real->KillTree();
  }
};

TEST(MeteringProxyCallerLeaves, WithItsRequestEndsTheEngineRequestWithoutAReceipt) {
  for (const bool use_real : {false, true}) {
    auto engine = Engine::Start(use_real);
    if (!engine) {
      if (use_real) continue;  // DV_LLAMA_DIR unset
      FAIL() << "the fake engine did not start";
    }
    // A FIN in the request's own segment, or an RST; on a worker and on the event loop.
    for (const auto& [rst, on_loop] :
         {std::pair{false, false}, std::pair{false, true}, std::pair{true, false}, std::pair{true, true}}) {
      SCOPED_TRACE(std::string(use_real ? "real engine" : "fake engine") + (rst ? ", RST" : ", FIN") +
                   (on_loop ? ", event loop" : ", worker"));
      Scratch dir;
      fakeledger::FakeLedger ledger;
      std::weak_ptr<meteringProxy> held;
      {
        auto key = wire::loadOrCreateKey(dir.path() / "node.key").value();
        auto proxy = newMeteringProxy(engine->url, key.span(), "llama", ledger.URL());
        proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
        proxy->startSubmitter();
        std::atomic<bool> started{false};
        net::Service svc;
        svc.handler = [h = proxy->AsHandler(), &started](const net::Request& r, net::ResponseWriter& w) {
          started = true;
          h(r, w);
        };
        svc.body_limit = [](const net::Request& head) { return nodeAPIBodyLimit(head); };
        if (on_loop) svc.run_inline = [p = proxy](const net::Request& h) { return p->runsInline(h); };
        net::Server api(net::ServerOptions{}, svc);
        const int port = net::testing::PortOf(api.ListenTCP("127.0.0.1:0").value());

        std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n";
        for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"X-Request-ID", "left"}, {"X-Request-Time", "2025-06-01T12:30:45.123456789+02:00"},
                 {"X-Data-Class", "internal"}, {"X-Gateway-ID", "gw-7"}, {"X-Tenant", "acme"}})
          req += k + ": " + v + "\r\n";
        req += "Content-Length: " + std::to_string(engine->body.size()) + "\r\n\r\n" + engine->body;
        net::testing::RawConn caller(port);
        ASSERT_TRUE(caller.ok());
        if (rst) {
          ASSERT_TRUE(caller.Send(req));
          linger lg{1, 0};
          ::setsockopt(caller.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        } else {
          int on = 1;  // the request and the FIN in one segment
          ::setsockopt(caller.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
          ASSERT_TRUE(caller.Send(req));
        }
        caller.Close();
        // With the server still running, only the caller's leaving can end the exchange;
        // the engine would take far longer to answer (30 s, or thousands of tokens).
        for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(started) << "the request never reached the proxy";
        for (int i = 0; i < 2000 && api.InFlight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(api.InFlight(), 0u) << "the exchange still runs for a caller that left";
        api.Shutdown(std::chrono::seconds(0));
        proxy->waitReceipts();
        EXPECT_EQ(proxy->sub->Queued(), 0u);
        EXPECT_TRUE(ledger.Posts().empty()) << "a receipt for a caller that had left";
        held = proxy;
      }
      // Nothing of the exchange outlives the server: an engine request that did not end
      // would hold the proxy through the server's own event loop.
      EXPECT_TRUE(held.expired()) << "the exchange outlived the server";
      releaseSubmitters();
    }
  }
}

}  // namespace
}  // namespace node
