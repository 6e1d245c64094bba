#include "dravok/node/meter/proxy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "dravok/node/meter/submitters.h"
#include "dravok/node/meter/test_util.h"
#include "platform/process.h"
#include "receipt/receipt.h"
#include "receipt/spool/spool.h"
#include "testing/ledger/fakeledger.h"

namespace node {
namespace {

using metertest::APIServer;
using metertest::eventually;
using metertest::FakeEngine;
using metertest::Scratch;
using nlohmann::json;

const std::string kChat = R"({"model":"tiny","messages":[{"role":"user","content":"one two three"}]})";

// A node with its key, a fake engine, the fake ledger and a metering proxy served on
// loopback.
struct Node {
  Scratch dir;
  std::unique_ptr<FakeEngine> engine;
  fakeledger::FakeLedger ledger;
  base::SecretBytes key;
  std::shared_ptr<meteringProxy> proxy;
  std::unique_ptr<APIServer> api;
  net::Client client{net::ClientOptions{.timeout = std::chrono::seconds(60), .max_body = size_t{200} << 20}};

  explicit Node(json script = json::object(), bool with_ledger = true) {
    engine = FakeEngine::Start(std::move(script)).value();
    key = wire::loadOrCreateKey(dir.path() / "node.key").value();
    proxy = newProxy(with_ledger ? ledger.URL() : "");
    api = std::make_unique<APIServer>(proxy->AsHandler(), [p = proxy](const net::Request& h) { return p->runsInline(h); });
  }
  ~Node() {
    if (proxy) proxy->waitReceipts();
    releaseSubmitters();
  }
  std::shared_ptr<meteringProxy> newProxy(const std::string& ledger_url) {
    auto p = newMeteringProxy(engine->URL(), key.span(), "llama", ledger_url);
    p->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
    p->startSubmitter();
    return p;
  }
  base::Result<net::ClientResponse> post(const std::string& path, const std::string& body,
                                         std::vector<std::pair<std::string, std::string>> headers) {
    net::ClientRequest r{.method = "POST", .url = api->URL() + path, .body = body};
    r.headers.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    return client.Do(r);
  }
  // Every attestation the ledger received, once the proxy's receipt tasks are done and
  // the submitter has nothing left to send.
  std::vector<receipt::Attestation> receipts() {
    proxy->waitReceipts();
    if (proxy->sub) {
      EXPECT_TRUE(eventually([&] { return proxy->sub->Queued() == 0; }));
    }
    std::vector<receipt::Attestation> out;
    for (const auto& p : ledger.Posts()) out.push_back(base::json::Decode<receipt::Attestation>(p.body).value());
    return out;
  }
};

std::vector<std::pair<std::string, std::string>> gatewayHeaders(const std::string& id) {
  return {{"X-Request-ID", id},
          {"X-Request-Time", "2025-06-01T12:30:45.123456789+02:00"},
          {"X-Data-Class", "internal"},
          {"X-Gateway-ID", "gw-7"},
          {"X-Tenant", "acme"},
          {"X-Attestation", "att-ref-1"}};
}

TEST(MeteringProxy, ClassGate) {
  Node n;
  struct Case {
    std::string max_class, method, path;
    std::optional<std::string> data_class;
    int status;
    std::string body;
  } cases[] = {
      {"", "POST", "/v1/chat/completions", "secret", 200, ""},
      {"internal", "POST", "/v1/chat/completions", std::nullopt, 200, ""},
      {"internal", "POST", "/v1/chat/completions", "", 200, ""},
      {"internal", "POST", "/v1/chat/completions", "internal", 200, ""},
      {"internal", "POST", "/v1/chat/completions", "confidential", 403,
       "this node is not cleared for data class confidential\n"},
      {"secret", "POST", "/v1/chat/completions", "Secret", 403, "this node is not cleared for data class Secret\n"},
      {"Internal", "POST", "/v1/chat/completions", "public", 403, "this node is not cleared for data class public\n"},
      {"public", "GET", "/health", "secret", 200, ""},
      {"public", "POST", "/v1/embeddings", "secret", 403, "this node is not cleared for data class secret\n"},
  };
  for (const Case& c : cases) {
    n.proxy->maxClass = c.max_class;
    net::ClientRequest r{.method = c.method, .url = n.api->URL() + c.path};
    if (c.method == "POST") r.body = kChat;
    if (c.data_class) r.headers.Set("X-Data-Class", *c.data_class);
    auto resp = n.client.Do(r);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.max_class << " " << c.method << " " << c.data_class.value_or("(none)");
    if (!c.body.empty()) {
      EXPECT_EQ(resp->body, c.body);
    }
  }
}

TEST(MeteringProxy, ReceiptOfAServedRequest) {
  Node n(json{{"content", "alpha beta"}, {"echo", true}});
  auto resp = n.post("/v1/chat/completions?x=1", kChat, gatewayHeaders("req-1"));
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200) << resp->body;
  // The engine saw the gateway's headers unchanged.
  json got = json::parse(resp->body);
  EXPECT_EQ(got["received"]["body"], kChat);
  for (const auto& [k, v] : gatewayHeaders("req-1")) EXPECT_EQ(got["received"]["headers"][net::CanonicalHeaderKey(k)], v) << k;

  n.ledger.WaitPosts(1);
  auto rs = n.receipts();
  ASSERT_EQ(rs.size(), 1u);
  const receipt::Attestation& a = rs[0];
  EXPECT_TRUE(receipt::VerifyAttestation(a));
  EXPECT_EQ(a.public_key, base::Bytes(n.key.data() + 32, n.key.data() + 64));
  const receipt::Receipt& r = a.receipt;
  EXPECT_EQ(r.request_id, "req-1");
  EXPECT_EQ(r.model, "tiny");
  EXPECT_EQ(r.engine, "llama");
  EXPECT_EQ(r.data_class, "internal");
  EXPECT_EQ(r.node_id, wire::NodeID(std::span<const uint8_t>(n.key.data() + 32, 32)));
  EXPECT_EQ(r.gateway_id, "gw-7");
  EXPECT_EQ(r.tenant, "acme");
  EXPECT_EQ(r.attestation, "att-ref-1");
  EXPECT_EQ(base::FormatRFC3339Nano(r.time), "2025-06-01T10:30:45.123456789Z");
  EXPECT_EQ(r.request_hash, receipt::Hash(kChat));
  EXPECT_EQ(r.response_hash, receipt::Hash(resp->body));
  EXPECT_EQ(r.input_tokens, 3);
  EXPECT_EQ(r.output_tokens, 2);
}

// With the receipt workers busy and their backlog full, a receipt is made by the event
// loop that served the request rather than waiting behind the queue (or being lost).
TEST(MeteringProxy, ReceiptPastAFullBacklog) {
  Node n;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } let_go{release};
  // Fill every worker the pool may have and its backlog; the pool grows while work waits.
  // A refusal alone does not mean every worker is held: a thread just started may not have
  // taken its task yet, and would then make room in the backlog. So once each worker is
  // seen holding a task, the backlog is filled again until it refuses.
  auto running = std::make_shared<std::atomic<int>>(0);
  auto fill = [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t queued = 0; receiptWorkers().Submit([go, running] {
           ++*running;
           go.wait();
         }, kReceiptBacklog);
         ++queued) {
      if (queued >= kReceiptBacklog) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (std::chrono::steady_clock::now() >= until) return false;
    }
    return true;
  };
  ASSERT_TRUE(fill()) << "the receipt pool never refused work";
  ASSERT_TRUE(eventually([&] { return running->load() == receiptWorkerLimit(); })) << running->load() << " workers";
  ASSERT_TRUE(fill()) << "the receipt pool never refused work";
  auto resp = n.post("/v1/chat/completions", kChat, gatewayHeaders("past-backlog"));
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200) << resp->body;
  ASSERT_TRUE(eventually([&] { return !n.ledger.Posts().empty(); })) << "the receipt waited behind the busy workers";
  auto a = base::json::Decode<receipt::Attestation>(n.ledger.Posts()[0].body).value();
  EXPECT_TRUE(receipt::VerifyAttestation(a));
  EXPECT_EQ(a.receipt.request_id, "past-backlog");
}

TEST(MeteringProxy, NoReceipt) {
  // Each of these is served (or refused by the engine) and leaves the ledger untouched.
  struct Case {
    std::string name;
    json script;
    bool ledger;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  auto without = [](std::string drop) {
    auto h = gatewayHeaders("r");
    std::erase_if(h, [&](const auto& kv) { return kv.first == drop; });
    return h;
  };
  auto with_time = [](std::string t) {
    auto h = gatewayHeaders("r");
    for (auto& kv : h)
      if (kv.first == "X-Request-Time") kv.second = t;
    return h;
  };
  const Case cases[] = {
      {"no request id", json::object(), true, without("X-Request-ID"), 200},
      {"no ledger", json::object(), false, gatewayHeaders("r"), 200},
      {"engine error", json{{"chat_status", 500}}, true, gatewayHeaders("r"), 500},
      {"no gateway time", json::object(), true, without("X-Request-Time"), 200},
      {"unreadable gateway time", json::object(), true, with_time("2025-06-01 12:30:45"), 200},
      {"time without zone", json::object(), true, with_time("2025-06-01T12:30:45"), 200},
  };
  std::vector<std::string> warnings;
  std::mutex mu;
  base::log::SetSink(base::log::Format::kText, [&](std::string_view line) {
    std::lock_guard lock(mu);
    warnings.emplace_back(line);
  });
  for (const Case& c : cases) {
    Node n(c.script, c.ledger);
    auto resp = n.post("/v1/chat/completions", kChat, c.headers);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.name;
    if (c.status == 500) {
      EXPECT_NE(resp->body.find("scripted failure"), std::string::npos) << resp->body;
    }
    EXPECT_TRUE(n.receipts().empty()) << c.name;
  }
  base::log::SetSink(base::log::Format::kText, nullptr);
  size_t time_warnings = 0;
  for (const auto& w : warnings)
    if (w.find("request without a valid gateway time; no receipt") != std::string::npos &&
        w.find("request=r") != std::string::npos)
      ++time_warnings;
  EXPECT_EQ(time_warnings, 3u);
}

TEST(MeteringProxy, EngineUnavailable) {
  Node n;
  n.engine.reset();  // nothing listens at the engine's address any more
  for (bool metered_request : {true, false}) {
    auto resp = n.post("/v1/chat/completions", kChat,
                       metered_request ? gatewayHeaders("r") : std::vector<std::pair<std::string, std::string>>{});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 503);
    EXPECT_EQ(resp->body, "engine unavailable\n");
  }
  EXPECT_TRUE(n.receipts().empty());
}

// Replies that do not reach the caller whole earn no receipt. Each case is judged only
// after the engine's answer and the proxy's handler have both ended, so a proxy that
// went on draining the engine and signed afterwards would fail it too.
TEST(MeteringProxy, IncompleteExchangesEarnNoReceipt) {
  using metertest::InProcessEngine;
  struct Case {
    std::string name;
    InProcessEngine::Script script;
    size_t caller_reads;  // the caller hangs up after this many bytes; SIZE_MAX: reads all
    bool complete;        // the caller gets the whole reply, and the one receipt
  } cases[] = {
      {"caller leaves mid-stream", {.events = 4000}, 100000, false},
      {"engine cuts its stream", {.events = 400, .cut = true}, SIZE_MAX, false},
      {"engine cuts a sized reply", {.events = 400, .cut = true, .json = true}, SIZE_MAX, false},
      {"whole stream", {.events = 400}, SIZE_MAX, true},
      // The piece that completes a sized reply goes out with the reply's end.
      {"whole sized reply", {.events = 400, .json = true}, SIZE_MAX, true},
      {"whole sized reply of one piece", {.events = 1, .event_size = 100, .json = true}, SIZE_MAX, true},
  };
  const std::string body = R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"go"}]})";
  // Both ways a server runs the proxy: on a worker, and on its event loop.
  for (const bool on_loop : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (on_loop ? " (event loop)" : " (worker)"));
    Scratch dir;
    InProcessEngine engine(c.script);
    fakeledger::FakeLedger ledger;
    auto key = wire::loadOrCreateKey(dir.path() / "node.key").value();
    auto proxy = newMeteringProxy(engine.URL(), key.span(), "llama", ledger.URL());
    proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
    proxy->startSubmitter();
    metertest::ReturnCounter handler;
    {
      std::function<bool(const net::Request&)> run_inline;
      if (on_loop) run_inline = [&proxy](const net::Request& h) { return proxy->runsInline(h); };
      APIServer api(handler.wrap(proxy->AsHandler()), run_inline);
      net::ClientRequest r{.method = "POST", .url = api.URL() + "/v1/chat/completions", .body = body};
      for (auto& [k, v] : gatewayHeaders("cut")) r.headers.Set(k, v);
      std::string got;
      auto res = metertest::streamUntil(r, c.caller_reads, got);
      EXPECT_EQ(res.has_value(), c.complete) << (res ? "" : res.error().message());
      EXPECT_EQ(got == engine.whole(), c.complete) << got.size() << " of " << engine.whole().size();
      ASSERT_TRUE(engine.waitEnded(1));
      ASSERT_TRUE(handler.waitReturned(1));
    }
    proxy->waitReceipts();
    if (!c.complete) {
      EXPECT_EQ(proxy->sub->Queued(), 0u);
      EXPECT_TRUE(ledger.Posts().empty());
    } else {
      ledger.WaitPosts(1);
      EXPECT_TRUE(eventually([&] { return proxy->sub->Queued() == 0; }));
      ASSERT_EQ(ledger.Posts().size(), 1u);
      auto a = base::json::Decode<receipt::Attestation>(ledger.Posts()[0].body).value();
      EXPECT_EQ(a.receipt.response_hash, receipt::Hash(engine.whole()));
      EXPECT_EQ(a.receipt.output_tokens, c.script.events);
    }
    proxy.reset();
    releaseSubmitters();
    // Nor did anything reach the spool that a restart would deliver.
    auto reopened = spool::Spool<receipt::Attestation>::Open(receiptSpoolPath((dir.path() / "node.key").string()));
    ASSERT_TRUE(reopened);
    if (!c.complete) {
      EXPECT_TRUE(reopened->values.empty());
    }
  }
}

// A caller that takes its reply slowly holds up the engine rather than having the node
// keep what the engine sent: while the caller reads nothing, a reply far larger than the
// sockets between them hold cannot all leave the engine; read on, it comes whole.
TEST(MeteringProxy, SlowCallerHoldsUpTheEngine) {
  using metertest::InProcessEngine;
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "event loop" : "worker");
    Scratch dir;
    InProcessEngine engine({.events = 1024, .event_size = 64 * 1024});
    fakeledger::FakeLedger ledger;
    auto key = wire::loadOrCreateKey(dir.path() / "node.key").value();
    auto proxy = newMeteringProxy(engine.URL(), key.span(), "llama", ledger.URL());
    proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
    proxy->startSubmitter();
    std::function<bool(const net::Request&)> run_inline;
    if (on_loop) run_inline = [&proxy](const net::Request& h) { return proxy->runsInline(h); };
    {
      APIServer api(proxy->AsHandler(), run_inline);
      net::ClientRequest r{.method = "POST",
                           .url = api.URL() + "/v1/chat/completions",
                           .body = R"({"model":"tiny","stream":true,"messages":[]})"};
      for (auto& [k, v] : gatewayHeaders("slow")) r.headers.Set(k, v);
      net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(60)});
      std::string got;
      bool paused = false;
      auto res = client.Stream(r, [](const net::ClientResponse&) { return true; },
                               [&](std::string_view piece) {
                                 if (!paused) {
                                   // The engine stops for want of room, well short of its end.
                                   paused = true;
                                   int before = -1, now = engine.sent();
                                   for (int i = 0; i < 50 && now != before; ++i) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                     before = now;
                                     now = engine.sent();
                                   }
                                   EXPECT_EQ(now, before) << "the engine never stopped";
                                   EXPECT_LT(now, 1024 / 2);
                                 }
                                 got.append(piece);
                                 return true;
                               });
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_TRUE(got == engine.whole()) << got.size() << " of " << engine.whole().size();
    }
    proxy->waitReceipts();
    ledger.WaitPosts(1);
    EXPECT_EQ(ledger.Posts().size(), 1u);
    proxy.reset();
    releaseSubmitters();
  }
}

TEST(MeteringProxy, ReplyOverTheCaptureLimit) {
  // About 66 MiB of reply: all of it reaches the caller; the receipt's hash covers the
  // captured start (up to one piece past 64 MiB), whose cut-off JSON carries no usage:
  // the counts are read from the reply's end, not taken for 0.
  Node n(json{{"content", std::string(1024, 'x')}, {"repeat", 66 * 1024}});
  auto resp = n.post("/v1/chat/completions", kChat, gatewayHeaders("big"));
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200);
  ASSERT_GT(resp->body.size(), kReplyCaptureLimit + 1024 * 1024);
  json whole = json::parse(resp->body);
  EXPECT_EQ(whole["usage"]["prompt_tokens"], 3);
  n.ledger.WaitPosts(1);
  auto rs = n.receipts();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_NE(rs[0].receipt.response_hash, receipt::Hash(resp->body));
  EXPECT_EQ(rs[0].receipt.input_tokens, 3);
  EXPECT_EQ(rs[0].receipt.output_tokens, whole["usage"]["completion_tokens"].get<int64_t>());
  EXPECT_GT(rs[0].receipt.output_tokens, 0);
}

TEST(MeteringProxy, RequestBodyLimit) {
  Node n;
  // Exactly 64 MiB is forwarded; one byte more is refused before the engine is called.
  std::string body(kMeteredBodyLimit, ' ');
  auto ok = n.post("/v1/embeddings", body, gatewayHeaders("limit"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  body.push_back(' ');
  auto over = n.post("/v1/embeddings", body, gatewayHeaders("over"));
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "request body too large\n");
  n.ledger.WaitPosts(1);
  auto rs = n.receipts();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].receipt.request_id, "limit");
}

// Without end-to-end keys "/v1/e2e" is a path like any other: a POST to a route outside
// the metered ones, which the node refuses before the engine sees it.
TEST(MeteringProxy, EncryptedPathWithoutEndpointIsLikeAnyOtherPath) {
  Node n;
  auto resp = n.post("/v1/e2e", "{}", gatewayHeaders("e"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "route not served here\n");
  EXPECT_TRUE(n.receipts().empty());
}

TEST(MeteringProxy, SuccessiveProxiesShareOneSubmitterAcrossARestart) {
  Node n;
  // The ledger refuses the first two deliveries: both receipts wait in the spool.
  n.ledger.Script({503, 503});
  ASSERT_EQ(n.post("/v1/chat/completions", kChat, gatewayHeaders("first"))->status, 200);
  n.proxy->waitReceipts();

  std::vector<std::string> lines;
  std::mutex mu;
  base::log::SetSink(base::log::Format::kText, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // The next assignment's proxy, told another ledger address, keeps the first submitter.
  auto second = n.newProxy("http://127.0.0.1:9/");
  auto third = n.newProxy("http://127.0.0.1:9/");
  base::log::SetSink(base::log::Format::kText, nullptr);
  EXPECT_EQ(second->sub, n.proxy->sub);
  EXPECT_EQ(third->sub, n.proxy->sub);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("WARN receipt ledger differs") != std::string::npos; }),
            1);
  n.proxy = second;
  n.api = std::make_unique<APIServer>(second->AsHandler());
  ASSERT_EQ(n.post("/v1/chat/completions", kChat, gatewayHeaders("second"))->status, 200);
  second->waitReceipts();
  n.ledger.WaitPosts(2);
  EXPECT_EQ(second->sub->Queued(), 2u);

  // A restart: every submitter goes, and a new one on the same spool delivers what was owed.
  n.api.reset();
  second.reset();
  third.reset();
  n.proxy.reset();
  releaseSubmitters();
  n.proxy = n.newProxy(n.ledger.URL());
  n.ledger.WaitPosts(4);
  EXPECT_TRUE(eventually([&] { return n.proxy->sub->Queued() == 0; }));
  std::multiset<std::string> ids;
  for (const auto& r : n.ledger.Records()) ids.insert(r.request_id);
  EXPECT_EQ(ids, (std::multiset<std::string>{"first", "second"}));
}

// The node killed with SIGKILL once its receipts are spooled (a receipt is made after
// its reply ends), with most still owed to the ledger: the restarted node delivers each
// of them, as the same signed attestation however often it is sent.
TEST(MeteringProxy, ReceiptsSurviveSIGKILL) {
  Scratch dir;
  fakeledger::FakeLedger ledger;
  // The first deliveries are refused: most receipts are still owed when the node dies.
  ledger.Script(std::vector<int>(12, 503));
  const auto harness = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "node_meter_harness";
  platform::SpawnOptions o;
  o.argv = {harness.string(), "--node", dir.path().string(), ledger.URL()};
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
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(30)});
  std::set<std::string> served;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "killed-" + std::to_string(i);
    net::ClientRequest r{.method = "POST", .url = api + "/v1/chat/completions", .body = kChat};
    for (auto& [k, v] : gatewayHeaders(id)) r.headers.Set(k, v);
    auto resp = client.Do(r);
    ASSERT_TRUE(resp) << resp.error().message();
    ASSERT_EQ(resp->status, 200);
    served.insert(id);
  }
  // Every receipt is kept once its confirmation (its reply delivered) is in the journal.
  const auto spool_file = receiptSpoolPath((dir.path() / "node.key").string());
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(spool_file);
    std::set<std::string> spooled;
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("op", "") == "conf") spooled.insert(j.value("key", ""));
    }
    return std::includes(spooled.begin(), spooled.end(), served.begin(), served.end());
  }));
  child->KillTree();
  child->Wait();

  // The restarted node: same key, same spool.
  auto key = wire::loadOrCreateKey(dir.path() / "node.key").value();
  auto proxy = newMeteringProxy("http://127.0.0.1:9", key.span(), "llama", ledger.URL());
  proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
  proxy->startSubmitter();
  ASSERT_TRUE(eventually([&] { return ledger.Records().size() >= served.size() && proxy->sub->Queued() == 0; }));
  std::set<std::string> recorded;
  for (const auto& rec : ledger.Records()) EXPECT_TRUE(recorded.insert(rec.request_id).second) << rec.request_id;
  EXPECT_EQ(recorded, served);
  std::map<std::string, std::string> signature_of;
  for (const auto& p : ledger.Posts()) {
    auto a = base::json::Decode<receipt::Attestation>(p.body).value();
    EXPECT_TRUE(receipt::VerifyAttestation(a)) << a.receipt.request_id;
    auto [it, fresh] = signature_of.try_emplace(a.receipt.request_id, base::HexEncode(a.signature));
    EXPECT_EQ(it->second, base::HexEncode(a.signature)) << "two different receipts for " << a.receipt.request_id;
  }
  proxy.reset();
  releaseSubmitters();
}

// A node serves and meters only its assignment's model (and the names its engine reports
// for it): a request naming another, from a stale routing table say, is refused on every
// metered route before the engine sees it, so no receipt can name a model not served.
TEST(MeteringProxy, ServesOnlyItsModel) {
  Node n;
  n.proxy->model = "tiny";
  n.proxy->addEngineModels({"tiny-q4.gguf"});
  auto chat = [](const std::string& model) {
    return R"({"model":")" + model + R"(","messages":[{"role":"user","content":"hi"}]})";
  };
  struct Case {
    std::string path, body;
    bool with_id;
    int status;
    std::string answer;  // checked when not empty
  } cases[] = {
      {"/v1/chat/completions", chat("tiny"), true, 200, ""},
      {"/v1/chat/completions", chat("tiny-q4.gguf"), true, 200, ""},
      {"/v1/chat/completions", chat("tiny-plain"), true, 404, "model tiny-plain is not served here\n"},
      {"/v1/chat/completions", chat("Tiny"), true, 404, "model Tiny is not served here\n"},
      {"/v1/chat/completions", chat("tiny-plain"), false, 404, "model tiny-plain is not served here\n"},
      {"/v1/chat/completions", R"({"messages":[]})", true, 404, "model  is not served here\n"},
      {"/v1/chat/completions", "not json", true, 404, "model  is not served here\n"},
      {"/v1/embeddings", R"({"model":"bge","input":"x"})", true, 404, "model bge is not served here\n"},
      {"/v1/completions", R"({"model":"other","prompt":"x"})", true, 404, "model other is not served here\n"},
      {"/v1/images/generations", R"({"model":"sdxl","prompt":"x"})", true, 404, "model sdxl is not served here\n"},
      {"/v1/videos/generations", R"({"model":"wan","prompt":"x"})", true, 404, "model wan is not served here\n"},
  };
  std::set<std::string> served;
  int i = 0;
  for (const Case& c : cases) {
    const std::string id = "m-" + std::to_string(i++);
    auto resp = n.post(c.path, c.body, c.with_id ? gatewayHeaders(id) : std::vector<std::pair<std::string, std::string>>{});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.path << " " << c.body << ": " << resp->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(resp->body, c.answer);
    }
    if (c.status == 200) served.insert(id);
  }
  n.ledger.WaitPosts(served.size());
  std::set<std::string> billed;
  for (const auto& a : n.receipts()) {
    billed.insert(a.receipt.request_id);
    EXPECT_TRUE(a.receipt.model == "tiny" || a.receipt.model == "tiny-q4.gguf") << a.receipt.model;
  }
  EXPECT_EQ(billed, served);
}

// The engine's own inference routes would serve without a receipt (none of them answers
// in a form a receipt counts tokens from), and some change what the engine serves: the
// node refuses every route of the engine but reads, the metered ones and the few that run
// no model.
TEST(MeteringProxy, EngineRoutesOutsideTheMeteredOnesAreRefused) {
  Node n;
  struct Case {
    std::string method, path;
    bool refused;
    int status = 404;  // when refused
  } cases[] = {
      {"POST", "/completion", true},         {"POST", "/embedding", true},
      {"POST", "/infill", true},             {"POST", "/rerank", true},
      {"POST", "/v1/rerank", true},          {"POST", "/reranking", true},
      {"POST", "/api/chat", true},           {"POST", "/v1/messages", true},
      {"POST", "/props", true},              {"POST", "/lora-adapters", true},
      {"POST", "/slots/0?action=save", true}, {"POST", "/completion/", true, 400},
      {"POST", "/%63ompletion", true, 400},       {"PUT", "/v1/chat/completions", true},
      {"DELETE", "/v1/models", true},        {"PATCH", "/health", true},
      {"GET", "/health", false},             {"GET", "/props", false},
      {"GET", "/metrics", false},            {"POST", "/tokenize", false},
      {"POST", "/detokenize", false},        {"POST", "/apply-template", false},
  };
  for (const Case& c : cases) {
    net::ClientRequest r{.method = c.method, .url = n.api->URL() + c.path, .body = R"({"prompt":"a b c","content":"x"})"};
    for (auto& [k, v] : gatewayHeaders("native")) r.headers.Set(k, v);
    auto resp = n.client.Do(r);
    ASSERT_TRUE(resp) << resp.error().message();
    if (c.refused) {
      EXPECT_EQ(resp->status, c.status) << c.method << " " << c.path << ": " << resp->body;
      EXPECT_EQ(resp->body, c.status == 404 ? "route not served here\n" : "bad request target\n")
          << c.method << " " << c.path;
    } else {
      EXPECT_NE(resp->body, "route not served here\n") << c.method << " " << c.path;
    }
  }
  EXPECT_TRUE(n.receipts().empty());
}

// A caller that closes its half of the connection before the engine has answered has
// left: the exchange ends without an answer (the connection just closes), never with a
// success, and earns no receipt.
TEST(MeteringProxy, CallerThatClosesItsHalfEarlyGetsNoSuccess) {
  using metertest::InProcessEngine;
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "event loop" : "worker");
    Scratch dir;
    InProcessEngine engine({.events = 3, .hold = true});
    fakeledger::FakeLedger ledger;
    auto key = wire::loadOrCreateKey(dir.path() / "node.key").value();
    auto proxy = newMeteringProxy(engine.URL(), key.span(), "llama", ledger.URL());
    proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
    proxy->startSubmitter();
    std::function<bool(const net::Request&)> run_inline;
    if (on_loop) run_inline = [&proxy](const net::Request& h) { return proxy->runsInline(h); };
    {
      APIServer api(proxy->AsHandler(), run_inline);
      std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n";
      for (auto& [k, v] : gatewayHeaders("half-closed")) req += k + ": " + v + "\r\n";
      req += "Content-Length: " + std::to_string(kChat.size()) + "\r\n\r\n" + kChat;
      const std::string answer = metertest::halfClosedExchange(api.URL(), req, [&] { return engine.received() >= 1; });
      EXPECT_FALSE(answer.starts_with("HTTP/1.1 2")) << answer;
      ASSERT_TRUE(engine.waitEnded(1));
    }
    proxy->waitReceipts();
    EXPECT_EQ(proxy->sub->Queued(), 0u);
    EXPECT_TRUE(ledger.Posts().empty());
    proxy.reset();
    releaseSubmitters();
  }
}

// The node dies the moment each caller has read its whole reply, 30 times over: every
// reply whose delivery the node confirmed reaches the ledger once, from the restarted node
// if not before. The only receipt a kill may take is one caught between the write of its
// reply's end and the append of its confirmation: its spool then holds the pending entry
// alone, which the restart drops. The replies are large enough that hashing them for the
// receipt takes a while.
TEST(MeteringProxy, KilledAsEachReplyIsReadLosesNoReceipt) {
  Scratch dir;
  fakeledger::FakeLedger ledger;
  const auto harness = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "node_meter_harness";
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(30), .max_body = size_t{64} << 20});
  std::set<std::string> served, owed;
  for (int i = 0; i < 30; ++i) {
    platform::SpawnOptions o;
    o.argv = {harness.string(), "--node", dir.path().string(), ledger.URL(), std::to_string(1 << 20)};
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
    // Streamed and plain, so both ends of a reply are covered: the terminating chunk and
    // the last piece of a sized body.
    const std::string id = "kill-" + std::to_string(i);
    const std::string body =
        i % 2 ? R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"a b"}]})" : kChat;
    net::ClientRequest r{.method = "POST", .url = api + "/v1/chat/completions", .body = body};
    for (auto& [k, v] : gatewayHeaders(id)) r.headers.Set(k, v);
    auto resp = client.Do(r);
    ::kill(child->Pid(), SIGKILL);
    child->KillTree();  // its engine
    child->Wait();
    ASSERT_TRUE(resp) << resp.error().message();
    if (resp->status == 200) served.insert(id);
    // What the next start will read, before it compacts the journal.
    std::vector<std::string> ops;
    {
      std::ifstream in(receiptSpoolPath((dir.path() / "node.key").string()));
      for (std::string line; std::getline(in, line);) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("key", "") == id) ops.push_back(j.value("op", ""));
      }
    }
    if (std::find(ops.begin(), ops.end(), "conf") != ops.end()) {
      owed.insert(id);
    } else {
      EXPECT_EQ(ops, std::vector<std::string>{"pend"}) << id << ": lost other than between the end and its confirmation";
    }
  }
  ASSERT_EQ(served.size(), 30u);
  auto key = wire::loadOrCreateKey(dir.path() / "node.key").value();
  auto proxy = newMeteringProxy("http://127.0.0.1:9", key.span(), "llama", ledger.URL());
  proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
  proxy->startSubmitter();
  EXPECT_TRUE(eventually([&] { return ledger.Records().size() >= owed.size() && proxy->sub->Queued() == 0; }));
  std::map<std::string, int> recorded;
  for (const auto& rec : ledger.Records()) ++recorded[rec.request_id];
  for (const auto& id : owed) EXPECT_EQ(recorded[id], 1) << id;
  EXPECT_EQ(recorded.size(), owed.size());
  if (owed.size() < served.size())
    std::printf("note: %zu of %zu receipts were caught between the end and its confirmation\n",
                served.size() - owed.size(), served.size());
  proxy.reset();
  releaseSubmitters();
}

TEST(MeteringProxy, RequestModelAsDecodingTheWholeBodyGivesIt) {
  struct ModelOnly {
    std::string model;
    BASE_JSON_FIELDS(Field("model", &ModelOnly::model));
  };
  const std::string bodies[] = {
      R"({"model":"tiny","messages":[]})",
      R"({"messages":[{"model":"inner","content":"}{\"model\":\"x\""}],"model":"outer"})",
      R"(  {  "a" : [1, {"b": "]"}] ,  "model"  :  "spaced"  }  )",
      "{\n\t\"model\":\"tabs\",\r\n\"x\":true}",
      R"({"mod\u0065l":"escaped key"})",
      R"({"MODEL":"upper"})",
      R"({"model":"first","model":"last"})",
      R"({"model":"first","Model":"folded last"})",
      R"({"model":"a\"b\\c\u00e9"})",
      R"({"model":7})",
      R"({"model":null})",
      R"({"model":"ok","model":[1]})",
      R"({"modelx":"near miss","x":{"model":"nested"}})",
      R"({"model":"tiny")",
      R"(["model","tiny"])",
      R"("model")",
      "null",
      "",
      R"({})",
      R"({"model":"tiny"} trailing)",
      R"({"input":")" + std::string(100000, 'w') + R"(","model":"after a long input"})",
  };
  for (const std::string& b : bodies) {
    auto whole = base::json::Decode<ModelOnly>(b);
    EXPECT_EQ(requestModel(b), whole ? whole->model : "") << b.substr(0, 80);
  }
}

TEST(MeteringProxy, Helpers) {
  struct {
    std::string key, spool;
  } paths[] = {
      {"/data/node.key", "/data/node.attestations.spool"},
      {"/data/node", "/data/node.attestations.spool"},
      {"/da.ta/node", "/da.ta/node.attestations.spool"},
      {"C:\\d.x\\node.key", "C:\\d.x\\node.attestations.spool"},
      {"node.a.key", "node.a.attestations.spool"},
  };
  for (const auto& p : paths) EXPECT_EQ(receiptSpoolPath(p.key), p.spool) << p.key;

  struct {
    std::string method, path, id;
    bool want;
  } reqs[] = {
      {"POST", "/v1/chat/completions", "x", true},   {"POST", "/v1/completions", "x", true},
      {"POST", "/v1/embeddings", "x", true},         {"POST", "/v1/images/generations", "x", true},
      {"POST", "/v1/videos/generations", "x", true}, {"POST", "/v1/chat/completions", "", false},
      {"GET", "/v1/chat/completions", "x", false},   {"POST", "/v1/models", "x", false},
      {"POST", "/v1/completions/extra", "x", false}, {"POST", "/chat/completions", "x", true},
      {"POST", "/completions", "x", false},          {"POST", "/embeddings", "x", false},
      {"POST", "/images/generations", "x", false},   {"POST", "/x/v1/chat/completions", "x", false},
      {"POST", "/completion#/chat/completions", "x", false}, {"POST", "/v1/chat/completions/", "x", false},
      {"POST", "/v1/x/../chat/completions", "x", false},     {"POST", "/v1/chat%2Fcompletions", "x", false},
  };
  for (const auto& c : reqs) {
    net::Request r;
    r.method = c.method;
    r.target = c.path;
    r.path = net::PercentDecode(c.path, false).value_or(c.path);
    if (!c.id.empty()) r.headers.Set("X-Request-ID", c.id);
    EXPECT_EQ(metered(r), c.want) << c.method << " " << c.path << " " << c.id;
  }
  net::Headers h;
  h.Add("Connection", "keep-alive, x-secret ,, Foo-Bar");
  auto hop = hopByHop(h);
  for (std::string name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Te",
                           "Trailer", "X-Secret", "Foo-Bar"})
    EXPECT_NE(std::find(hop.begin(), hop.end(), name), hop.end()) << name;
}

}  // namespace
}  // namespace node
