// Which targets the node meters, refuses or passes on, and what reaches the engine: the
// metered routes are an exact table, a target that could be read two ways is refused, and
// the engine gets exactly the checked target and only the fields meant for it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "dravok/node/meter/proxy.h"
#include "dravok/node/meter/submitters.h"
#include "dravok/node/meter/test_util.h"
#include "platform/process.h"
#include "testing/kit/real_llama.h"
#include "testing/ledger/fakeledger.h"

namespace node {
namespace {

using metertest::APIServer;
using metertest::eventually;
using metertest::Scratch;
using nlohmann::json;

// One request sent as raw bytes (the target exactly as written, which an HTTP client would
// tidy up) on its own connection; the whole answer, read until the node closes.
std::string rawExchange(const std::string& url, const std::string& request) {
  const int fd = metertest::connectLoopback(url);
  std::string got;
  if (fd >= 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval tv{.tv_sec = 120, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string gatewayRequest(const std::string& target, const std::string& id, const std::string& body,
                           const std::string& extra_fields = "") {
  std::string r = "POST " + target + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n";
  r += "Content-Type: application/json\r\nX-Request-ID: " + id + "\r\n";
  r += "X-Request-Time: 2025-06-01T12:30:45Z\r\nX-Gateway-ID: gw-7\r\n" + extra_fields;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

int statusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// What an engine inside the test received: every target and its fields.
struct RecordingEngine {
  std::mutex mu;
  std::vector<std::pair<std::string, net::Headers>> got;
  APIServer server{[this](const net::Request& req, net::ResponseWriter& w) {
    {
      std::lock_guard l(mu);
      got.emplace_back(req.target, req.headers);
    }
    net::WriteJSONText(w, R"({"choices":[{"message":{"content":"two words"}}],)"
                      R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
  }};
  std::vector<std::pair<std::string, net::Headers>> received() {
    std::lock_guard l(mu);
    return got;
  }
};

struct RouteNode {
  Scratch dir;
  fakeledger::FakeLedger ledger;
  base::SecretBytes key;
  std::shared_ptr<meteringProxy> proxy;
  std::unique_ptr<APIServer> api;

  RouteNode(const std::string& engine_url, bool on_loop) {
    key = wire::loadOrCreateKey(dir.path() / "node.key").value();
    proxy = newMeteringProxy(engine_url, key.span(), "llama", ledger.URL());
    proxy->spoolPath = receiptSpoolPath((dir.path() / "node.key").string());
    proxy->startSubmitter();
    std::function<bool(const net::Request&)> run_inline;
    if (on_loop) run_inline = [p = proxy](const net::Request& h) { return p->runsInline(h); };
    api = std::make_unique<APIServer>(proxy->AsHandler(), run_inline);
  }
  ~RouteNode() {
    api.reset();
    proxy->waitReceipts();
    proxy.reset();
    releaseSubmitters();
  }
  // The ledger's records once the proxy has nothing left to make or send.
  std::vector<fakeledger::Record> records() {
    proxy->waitReceipts();
    EXPECT_TRUE(eventually([&] { return proxy->sub->Queued() == 0; }));
    return ledger.Records();
  }
};

const std::string kChatBody = R"({"model":"tiny","messages":[{"role":"user","content":"hi"}]})";

TEST(MeteringProxyRoutes, OnlyTheExactTableIsMeteredAndOnlyCanonicalTargetsReachTheEngine) {
  struct Row {
    const char* target;
    int status;            // what the caller gets
    const char* upstream;  // what the engine gets; "" when nothing reaches it
  };
  const Row rows[] = {
      {"/v1/chat/completions", 200, "/v1/chat/completions"},
      {"/chat/completions", 200, "/chat/completions"},
      {"/v1/completions", 200, "/v1/completions"},
      {"/v1/embeddings", 200, "/v1/embeddings"},
      {"/v1/images/generations", 200, "/v1/images/generations"},
      {"/v1/videos/generations", 200, "/v1/videos/generations"},
      {"/v1/completions?x=%2F", 200, "/v1/completions?x=%2F"},
      // The engine's native handlers under similar names: not metered, not served.
      {"/completions", 404, ""},
      {"/embeddings", 404, ""},
      {"/images/generations", 404, ""},
      {"/x/v1/chat/completions", 404, ""},
      {"/V1/chat/completions", 404, ""},
      // Targets that one reader takes for a metered route and another for something else.
      {"/completion#/chat/completions", 400, ""},
      {"/v1/chat/completions#x", 400, ""},
      {"/v1/chat/completions/", 400, ""},
      {"//v1/chat/completions", 400, ""},
      {"/v1//chat/completions", 400, ""},
      {"/v1/./chat/completions", 400, ""},
      {"/x/../v1/chat/completions", 400, ""},
      {"/v1/chat/completions/..", 400, ""},
      {"/v1/chat%2Fcompletions", 400, ""},
      {"/v1%5Cchat/completions", 400, ""},
      {"/v1/%63hat/completions", 400, ""},
      {"/v1/chat/completions%00", 400, ""},
  };
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "event loop" : "worker");
    RecordingEngine engine;
    RouteNode n(engine.server.URL(), on_loop);
    std::set<std::string> metered_ids;
    int i = 0;
    for (const Row& r : rows) {
      const std::string id = "route-" + std::to_string(i++);
      const std::string answer = rawExchange(n.api->URL(), gatewayRequest(r.target, id, kChatBody));
      EXPECT_EQ(statusOf(answer), r.status) << r.target << ": " << answer;
      if (r.status == 200) metered_ids.insert(id);
    }
    std::vector<std::string> upstream;
    for (const auto& [target, h] : engine.received()) upstream.push_back(target);
    std::vector<std::string> want;
    for (const Row& r : rows)
      if (*r.upstream) want.push_back(r.upstream);
    EXPECT_EQ(upstream, want);
    std::set<std::string> billed;
    for (const auto& rec : n.records()) {
      billed.insert(rec.request_id);
      EXPECT_EQ(rec.input_tokens, 3) << rec.request_id;
      EXPECT_EQ(rec.output_tokens, 2) << rec.request_id;
    }
    EXPECT_EQ(billed, metered_ids);
  }
}

// The fields of the caller's hop end at the node; the engine is sent the body whole, so
// nothing is to be continued.
TEST(MeteringProxyRoutes, HopByHopFieldsAndExpectStayWithTheCaller) {
  const std::string extra =
      "Connection: X-Hop-Secret\r\nX-Hop-Secret: 1\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
      "Upgrade: h2c\r\nProxy-Authorization: Basic eA==\r\nProxy-Connection: keep-alive\r\n"
      "Expect: 100-continue\r\nX-Tenant: acme\r\n";
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "event loop" : "worker");
    for (const char* target : {"/v1/chat/completions", "/tokenize"}) {
      RecordingEngine engine;
      RouteNode n(engine.server.URL(), on_loop);
      const std::string answer = rawExchange(n.api->URL(), gatewayRequest(target, "hop", kChatBody, extra));
      EXPECT_EQ(statusOf(answer), 200) << answer;
      auto got = engine.received();
      ASSERT_EQ(got.size(), 1u) << target;
      const net::Headers& h = got[0].second;
      for (const char* name : {"X-Hop-Secret", "Keep-Alive", "TE", "Upgrade", "Proxy-Authorization",
                               "Proxy-Connection", "Expect"})
        EXPECT_FALSE(h.Has(name)) << target << " passed " << name << ": " << h.Get(name);
      EXPECT_EQ(h.Get("X-Tenant"), "acme") << target;
      EXPECT_EQ(h.Get("X-Request-ID"), "hop") << target;
    }
  }
}

// A reply of a token route that carries no counts is not billed as if it cost nothing:
// no receipt. An image or a video is not counted in tokens and keeps its receipt.
TEST(MeteringProxyRoutes, ATokenReplyWithoutCountsGetsNoReceipt) {
  APIServer engine([](const net::Request& req, net::ResponseWriter& w) {
    if (req.HasQuery("sse")) {
      w.header().Set("Content-Type", "text/event-stream");
      w.Write("data: {\"choices\":[{\"delta\":{\"content\":\"two words\"}}]}\n\ndata: [DONE]\n\n");
      return;
    }
    net::WriteJSONText(w, R"({"choices":[{"message":{"content":"two words"}}],"data":[{"url":"x"}]})");
  });
  RouteNode n(engine.URL(), /*on_loop=*/true);
  const std::pair<const char*, bool> rows[] = {
      {"/v1/chat/completions", false}, {"/v1/chat/completions?sse=1", false}, {"/v1/completions", false},
      {"/v1/embeddings", false},       {"/v1/images/generations", true},      {"/v1/videos/generations", true},
  };
  std::set<std::string> want;
  int i = 0;
  for (const auto& [target, billed] : rows) {
    const std::string id = "nocount-" + std::to_string(i++);
    const std::string answer = rawExchange(n.api->URL(), gatewayRequest(target, id, kChatBody));
    EXPECT_EQ(statusOf(answer), 200) << target << ": " << answer;
    if (billed) want.insert(id);
  }
  std::set<std::string> got;
  for (const auto& rec : n.records()) {
    got.insert(rec.request_id);
    EXPECT_EQ(rec.output_tokens, 0);
  }
  EXPECT_EQ(got, want);
}

// The same table against the real llama-server: every metered row is billed the counts the
// engine reported, and every other target is refused before the engine runs anything.
TEST(MeteringProxyRoutes, RealEngineTable) {
  auto llama = testkit::FindRealLlama("llama-server");
  if (!llama) GTEST_SKIP() << "DV_LLAMA_DIR is not set: the real llama-server is not tried";
  const int port = testkit::freePort();
  platform::SpawnOptions o;
  o.argv = {(llama->bin / "llama-server").string(), "-m", llama->model.string(), "--host", "127.0.0.1", "--port",
            std::to_string(port), "-c", "2048", "-a", "tiny"};
  o.stdout_sink = platform::Sink::Null();
  o.stderr_sink = platform::Sink::Null();
  o.die_with_parent = true;
  auto proc = platform::Spawn(std::move(o));
  ASSERT_TRUE(proc) << proc.error().message();
  const std::string engine = "http://127.0.0.1:" + std::to_string(port);
  net::Client c(net::ClientOptions{.timeout = std::chrono::seconds(2)});
  bool up = false;  // a busy machine takes a while to load even the tiny model
  for (int k = 0; k < 6 && !up; ++k) up = eventually([&] {
    auto r = c.Do({.method = "GET", .url = engine + "/health"});
    return r && r->status == 200;
  });
  ASSERT_TRUE(up);

  const std::string chat = R"({"model":"tiny","max_tokens":1,"messages":[{"role":"user","content":"hi"}])";
  const std::string prompt = R"({"model":"tiny","max_tokens":1,"n_predict":1,"prompt":"hi","content":"hi")";
  const std::string embed = R"({"model":"tiny","input":"hi","content":"hi"})";
  struct Row {
    std::string target, body;
    bool stream;
    int status;
    bool generates;  // a metered row whose reply carries generated tokens
  };
  auto s = [](const std::string& open, bool stream) { return open + (stream ? R"(,"stream":true})" : "}"); };
  std::vector<Row> rows;
  for (const bool stream : {false, true}) {
    rows.push_back({"/v1/chat/completions", s(chat, stream), stream, 200, true});
    rows.push_back({"/chat/completions", s(chat, stream), stream, 200, true});
    rows.push_back({"/v1/completions", s(prompt, stream), stream, 200, true});
    // The native handlers, which answer without OpenAI usage.
    rows.push_back({"/completions", s(prompt, stream), stream, 404, false});
    rows.push_back({"/completion", s(prompt, stream), stream, 404, false});
    rows.push_back({"/completion#/chat/completions", s(prompt, stream), stream, 400, false});
    rows.push_back({"/completion#/v1/completions", s(prompt, stream), stream, 400, false});
    rows.push_back({"/v1/completions/", s(prompt, stream), stream, 400, false});
    rows.push_back({"/v1/../completion", s(prompt, stream), stream, 400, false});
    rows.push_back({"/v1//completions", s(prompt, stream), stream, 400, false});
    rows.push_back({"/v1/chat%2Fcompletions", s(chat, stream), stream, 400, false});
    rows.push_back({"/v1/%63ompletions", s(prompt, stream), stream, 400, false});
  }
  // Served with generation switched on, the engine refuses OpenAI embeddings itself (its
  // tiny model pools nothing): passed on as it is, without a receipt.
  rows.push_back({"/v1/embeddings", embed, false, 400, false});
  rows.push_back({"/embeddings", embed, false, 404, false});
  rows.push_back({"/embedding", embed, false, 404, false});
  rows.push_back({"/embeddings#/v1/embeddings", embed, false, 400, false});
  rows.push_back({"/v1/embeddings/", embed, false, 400, false});

  RouteNode n(engine, /*on_loop=*/true);
  std::map<std::string, std::pair<int64_t, int64_t>> want;  // request ID -> the engine's usage
  int i = 0;
  for (const Row& r : rows) {
    const std::string id = "real-" + std::to_string(i++);
    const std::string answer = rawExchange(n.api->URL(), gatewayRequest(r.target, id, r.body));
    ASSERT_EQ(statusOf(answer), r.status) << r.target << " " << r.body << ": " << answer.substr(0, 400);
    if (r.status != 200) continue;
    // The engine's counts, as its reply (the last usage in a stream) gives them.
    std::string body = bodyOf(answer);
    json usage;
    for (size_t at = 0; (at = body.find("\"usage\":{", at)) != std::string::npos; at += 8) {
      const size_t end = body.find('}', at);
      usage = json::parse(body.substr(at + 8, end - at - 7), nullptr, false);
    }
    ASSERT_TRUE(usage.is_object()) << r.target << ": " << body.substr(0, 400);
    const int64_t in = usage.value("prompt_tokens", int64_t{-1});
    const int64_t out = usage.value("completion_tokens", int64_t{0});
    EXPECT_GT(in, 0) << r.target;
    if (r.generates) {
      EXPECT_EQ(out, 1) << r.target << " stream=" << r.stream;
    }
    want[id] = {in, out};
  }
  std::map<std::string, std::pair<int64_t, int64_t>> billed;
  for (const auto& rec : n.records()) billed[rec.request_id] = {rec.input_tokens, rec.output_tokens};
  EXPECT_EQ(billed, want);
  proc->KillTree();
}

}  // namespace
}  // namespace node
