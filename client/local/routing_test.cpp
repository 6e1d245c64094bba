#include "client/local/routing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "base/time.h"
#include "net/loop_client.h"
#include "testing/kit/velmor_local.h"
#include "testing/kit/real_llama.h"
#include "net/recorder.h"
#include "net/server.h"
#include "testing/platform/fakeplatform.h"

namespace velmor {
namespace {

using namespace localtest;

const std::string kD = "aaaa000000000000000000000000000000000000000000000000000000000001";
const std::string kE = "bbbb000000000000000000000000000000000000000000000000000000000002";

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The gateway the router talks to: the fake platform's address, the store's key, one
// plain client.
class TestTarget : public PlatformTarget {
 public:
  TestTarget(Store& store, std::string base) : store_(store), base_(std::move(base)) {}
  std::string Base() const override { return base_; }
  std::string Key() const override { return store_.Key(); }
  std::shared_ptr<net::Transport> Transport() const override { return client_; }
  void SetBase(std::string b) { base_ = std::move(b); }

 private:
  Store& store_;
  std::string base_;
  std::shared_ptr<net::Client> client_ = std::make_shared<net::Client>();
};

// A data folder with the fake llama-server, a fake platform with one account, local
// models chosen by the test, a preset store and a router on a fake clock.
struct World {
  Scratch tmp;
  fs::path data = tmp.path();
  fakeplatform::FakePlatform gw;
  std::unique_ptr<Store> store;
  std::shared_ptr<TestTarget> target;
  std::shared_ptr<LocalRunner> runner;
  std::shared_ptr<PresetStore> presets;
  std::vector<LocalModel> models;
  base::FakeClock clock;
  std::unique_ptr<ModelRouter> router;

  explicit World(json engine = json::object(), bool signed_in = true) {
    engine["record"] = (data / "record.json").string();
    engine["launches"] = (data / "launches").string();
    if (!engine.contains("content")) engine["content"] = "from the engine";
    linkFake("fake_llama_server", data / "llama" / "cpu" / "llama-server", engine);
    store = std::move(OpenStore(data, gw.URL()).value());
    gw.AddAccount({.name = "alice", .key = "k-alice"});
    if (signed_in) {
      EXPECT_TRUE(store->SetKey("k-alice"));
    }
    target = std::make_shared<TestTarget>(*store, gw.URL());
    runner = std::make_shared<LocalRunner>(data);
    runner->Scan = [this] { return models; };
    presets = std::make_shared<PresetStore>(data / "presets.json");
    router = std::make_unique<ModelRouter>(*store, target, runner, presets, clock);
  }
  void local(const std::string& name, const std::string& sha, int64_t size = 1234) {
    models.push_back({.Name = name, .File = (data / "models" / (name + ".gguf")).string(), .Size = size,
                      .Source = "velmor", .SHA256 = sha});
  }
  void platformModels(const std::string& data_json) { gw.SetModels(data_json); }

  std::unique_ptr<net::ResponseRecorder> chat(const std::string& body) {
    auto w = std::make_unique<net::ResponseRecorder>();
    net::Request r{.method = "POST", .path = "/v1/chat/completions", .body = body};
    router->v1Chat(r, *w);
    return w;
  }
  std::unique_ptr<net::ResponseRecorder> list() {
    auto w = std::make_unique<net::ResponseRecorder>();
    net::Request r{.method = "GET", .path = "/v1/models"};
    router->v1Models(r, *w);
    return w;
  }
};

std::string chatBody(const std::string& model, bool stream = false) {
  return json{{"model", model}, {"stream", stream}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}.dump();
}

std::string messageOf(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"].value("message", "");
}

// Where a chat went: "local", "platform" or "<status> <message>".
std::string outcome(World& w, const std::string& model) {
  const size_t before = w.gw.Count("/v1/chat/completions");
  auto rec = w.chat(chatBody(model));
  if (rec->status() != 200) return std::to_string(rec->status()) + " " + messageOf(rec->body);
  const bool platform = w.gw.Count("/v1/chat/completions") > before;
  const bool engine = rec->body.find("from the engine") != std::string::npos;
  if (platform && !engine) return "platform";
  if (engine && !platform) return "local";
  return "unclear: " + rec->body;
}

TEST(Routing, ChoosesLocalOrPlatformByNameAndDigest) {
  struct Case {
    std::string what;
    std::string local_sha;     // of the local model qwen
    std::string platform;      // the platform's data list
    bool signed_in;
    std::string model;
    std::string want;
  };
  const std::string same = R"([{"id":"qwen","sha256":")" + ToUpper(kD) + R"("}])";
  const std::string other = R"([{"id":"qwen","sha256":")" + kE + R"("}])";
  const std::string bare = R"([{"id":"qwen"}])";
  const std::string absent = R"([{"id":"gpt-x","sha256":")" + kE + R"("}])";
  const std::vector<Case> cases = {
      {"same digest (any case): plain name local", kD, same, true, "qwen", "local"},
      {"same digest: local/ prefix local", kD, same, true, "local/qwen", "local"},
      {"different digest: plain name is the platform's", kD, other, true, "qwen", "platform"},
      {"different digest: local/ runs locally", kD, other, true, "local/qwen", "local"},
      {"platform lists no digest: plain name is the platform's", kD, bare, true, "qwen", "platform"},
      {"platform lacks the name: plain name local", kD, absent, true, "qwen", "local"},
      {"still hashing: plain name is the platform's", "", same, true, "qwen", "platform"},
      {"still hashing: local/ runs locally", "", same, true, "local/qwen", "local"},
      {"unknown name goes to the platform", kD, absent, true, "gpt-x", "platform"},
      {"unknown local/ name goes to the platform", kD, absent, true, "local/nope", "platform"},
      {"signed out: local model by plain name", kD, other, false, "qwen", "local"},
      {"signed out: platform model", kD, other, false, "gpt-x", "401 sign in first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    if (!c.signed_in) {
      ASSERT_TRUE(w.store->SetKey(""));
    }
    w.local("qwen", c.local_sha);
    w.platformModels(c.platform);
    EXPECT_EQ(outcome(w, c.model), c.want);
  }
}

// The model a chat body names, as the routing rule reads it (member names without regard
// to case, the last of several) and as a preset is looked up (the member named exactly
// "model", the last of several).
TEST(Routing, TheModelMemberOfTheBody) {
  World w(json{{"echo", true}});
  w.local("qwen", kD);
  w.platformModels(R"([{"id":"gpt-x"}])");
  ASSERT_TRUE(w.presets->Set("helper", "local/qwen", "Be brief.", {}, {}, 0));
  auto where = [&](const std::string& body) {
    const size_t before = w.gw.Count("/v1/chat/completions");
    auto rec = w.chat(body);
    if (w.gw.Count("/v1/chat/completions") > before) return std::string("platform");
    if (rec->status() != 200) return std::to_string(rec->status());
    json sent = json::parse(json::parse(rec->body)["received"]["body"].get<std::string>(), nullptr, false);
    const bool prompted = sent.is_object() && sent["messages"].is_array() && !sent["messages"].empty() &&
                          sent["messages"][0].value("content", "") == "Be brief.";
    return std::string(prompted ? "local with the preset" : "local");
  };
  const struct {
    std::string body, want;
  } cases[] = {
      {R"({"model":"local/qwen","messages":[]})", "local"},
      {R"({"MODEL":"local/qwen","messages":[]})", "local"},
      {R"({"model":"gpt-x","Model":"local/qwen"})", "local"},
      {R"({"model":"local/qwen","model":"gpt-x"})", "platform"},
      {R"({"model":7})", "platform"},
      {R"({"model":"local/qwen"} trailing)", "platform"},
      {R"(["model","local/qwen"])", "platform"},
      {R"({"model":"helper","messages":[{"role":"user","content":"hi"}]})", "local with the preset"},
      {R"({"model":"gpt-x","model":"helper","messages":[]})", "local with the preset"},
      {R"({"Model":"helper","messages":[]})", "platform"},
      {R"({"model":"helper","model":"gpt-x"})", "platform"},
  };
  for (const auto& c : cases) EXPECT_EQ(where(c.body), c.want) << c.body;
}

TEST(Routing, CatalogAskedAgainOnlyAfterAMinute) {
  World w;
  w.local("qwen", kD);
  w.platformModels(R"([{"id":"qwen","sha256":")" + kE + R"("}])");
  w.gw.SetFault("GET /v1/models", {.status = 500, .body = R"({"error":{"message":"down"}})"});
  // With no catalog the plain name stays local; a failing refresh is not retried at once.
  EXPECT_EQ(outcome(w, "qwen"), "local");
  EXPECT_EQ(outcome(w, "qwen"), "local");
  EXPECT_EQ(w.gw.Count("/v1/models"), 1u);
  w.gw.ClearFaults();
  w.clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(outcome(w, "qwen"), "local");
  EXPECT_EQ(w.gw.Count("/v1/models"), 1u);
  w.clock.Advance(std::chrono::seconds(2));
  // Now the catalog arrives and names qwen with another digest.
  EXPECT_EQ(outcome(w, "qwen"), "platform");
  EXPECT_EQ(w.gw.Count("/v1/models"), 2u);
  // A name with local/ in front never asks the platform.
  w.clock.Advance(std::chrono::seconds(120));
  EXPECT_EQ(outcome(w, "local/qwen"), "local");
  EXPECT_EQ(w.gw.Count("/v1/models"), 2u);
}

TEST(Routing, PlatformDownAndRefusals) {
  World w;
  w.local("qwen", kD);
  w.target->SetBase("http://127.0.0.1:" + std::to_string(testkit::freePort()));
  auto rec = w.list();
  EXPECT_EQ(rec->status(), 200);
  json j = json::parse(rec->body);
  EXPECT_EQ(j["offline"], true);
  EXPECT_EQ(j["data"][0]["id"], "qwen");
  std::string got = outcome(w, "gpt-x");
  EXPECT_TRUE(got.starts_with("502 cannot reach the platform: ")) << got;
  EXPECT_GT(got.size(), std::string("502 cannot reach the platform: ").size());

  // A 429 with Retry-After reaches the caller with its body.
  World v;
  v.gw.SetFault("POST /v1/chat/completions",
                {.status = 429, .body = R"({"error":{"message":"slow down"}})", .headers = {{"Retry-After", "7"}}});
  auto r429 = v.chat(chatBody("gpt-x"));
  EXPECT_EQ(r429->status(), 429);
  EXPECT_EQ(r429->headers().Get("Retry-After"), "7");
  EXPECT_EQ(messageOf(r429->body), "slow down");

  // A local engine that cannot start is a 503 with its error.
  World none;
  fs::remove(none.data / "llama" / "cpu" / "llama-server");
  none.local("qwen", kD);
  auto r503 = none.chat(chatBody("local/qwen"));
  EXPECT_EQ(r503->status(), 503);
  EXPECT_TRUE(messageOf(r503->body).starts_with("local model: ")) << r503->body;
}

TEST(Routing, PresetWithLocalBaseRunsLocallyWithItsSystemPrompt) {
  World w(json{{"echo", true}});
  w.local("qwen", kD);
  w.platformModels(R"([{"id":"qwen","sha256":")" + kE + R"("}])");
  ASSERT_TRUE(w.presets->Set("helper", "local/qwen", "Be brief.", 0.3, {}, 0));
  auto rec = w.chat(chatBody("helper"));
  ASSERT_EQ(rec->status(), 200) << rec->body;
  EXPECT_EQ(w.gw.Count("/v1/chat/completions"), 0u);
  json got = json::parse(rec->body);
  json sent = json::parse(got["received"]["body"].get<std::string>());
  EXPECT_EQ(sent["messages"][0], json::parse(R"({"role":"system","content":"Be brief."})"));
  EXPECT_EQ(sent["messages"][1]["content"], "hi");
  EXPECT_EQ(sent["temperature"], 0.3);
}

TEST(Routing, PlatformModelsMergesLocalAndPlatformNames) {
  World w;
  w.local("a", kD);
  w.local("b", kD);
  w.platformModels(R"([{"id":"b","sha256":")" + kE + R"("},{"id":"c"},{"id":"a","sha256":")" + kD + R"("}])");
  auto got = w.router->platformModels({});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.names, (std::vector<std::string>{"a", "local/b", "b", "c"}));

  struct Case {
    std::string what;
    fakeplatform::Fault fault;
    bool with_local;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"refusal without local models", {.status = 401, .body = R"({"error":{"message":"invalid api key"}})"}, false,
       401, "invalid api key"},
      {"refusal with local models", {.status = 401, .body = R"({"error":"nope"})"}, true, 0, ""},
      {"unreadable list", {.status = 200, .body = R"({"data":5})"}, true, 502, "unreadable model list"},
      {"reset without local models", {.reset = true}, false, 502, ""},
      {"reset with local models", {.reset = true}, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World v;
    if (c.with_local) v.local("a", kD);
    v.gw.SetFault("GET /v1/models", c.fault);
    auto r = v.router->platformModels({});
    EXPECT_EQ(r.status, c.status);
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message);
    }
    if (c.status == 0) {
      EXPECT_EQ(r.names, std::vector<std::string>{"a"});
    }
    if (c.status == 502 && c.message.empty()) {
      EXPECT_FALSE(r.message.empty());
    }
  }
}

TEST(Routing, StreamedEventArrivesBeforeTheEngineSendsTheNext) {
  World w(json{{"hold", ""}, {"repeat", 3}});
  const fs::path hold = w.data / "go";
  json engine = json{{"hold", hold.string()}, {"repeat", 3}, {"content", "from the engine"}};
  engine["record"] = (w.data / "record.json").string();
  linkFake("fake_llama_server", w.data / "llama" / "cpu" / "llama-server", engine);
  w.local("qwen", kD);
  net::Router routes;
  routes.Handle("POST", "/v1/chat/completions",
                [&](const net::Request& req, net::ResponseWriter& rw) { w.router->v1Chat(req, rw); });
  net::Server srv(net::ServerOptions{}, routes.AsService());
  const std::string addr = srv.ListenTCP("127.0.0.1:0").value();

  std::atomic<bool> released{false}, early{false};
  // Releases the engine in any case after a while, so a reply held back fails the test
  // instead of hanging it.
  std::jthread guard([&](std::stop_token stop) {
    for (int i = 0; i < 1000 && !stop.stop_requested() && !released; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!released.exchange(true)) std::ofstream(hold) << "go";
  });
  std::string body;
  net::Client client;
  auto resp = client.Stream(
      {.method = "POST", .url = "http://" + addr + "/v1/chat/completions", .body = chatBody("local/qwen", true)},
      [](const net::ClientResponse&) { return true; },
      [&](std::string_view piece) {
        body.append(piece);
        if (body.find("from the engine") != std::string::npos && !released.exchange(true)) {
          early = true;
          std::ofstream(hold) << "go";
        }
        return true;
      });
  guard.request_stop();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Content-Type").substr(0, 17), "text/event-stream");
  EXPECT_TRUE(early) << "the first event was held back until the engine went on";
  EXPECT_NE(body.find("[DONE]"), std::string::npos);
}

// The chat route behind a real server, its handler on the event loop when the router
// allows it (as the client's server runs it) or always on a worker; counts the calls that
// ran on the loop.
struct ChatServer {
  net::Router routes;
  std::atomic<int> on_loop{0};
  std::unique_ptr<net::Server> srv;
  std::string url;

  ChatServer(World& w, bool inline_chats) {
    routes.Handle("POST", "/v1/chat/completions", [&](const net::Request& req, net::ResponseWriter& rw) {
      if (net::ThisLoop()) ++on_loop;
      w.router->v1Chat(req, rw);
    });
    net::Service svc = routes.AsService();
    if (inline_chats) svc.run_inline = [&w](const net::Request& head) { return w.router->chatRunsInline(head); };
    srv = std::make_unique<net::Server>(net::ServerOptions{}, std::move(svc));
    url = "http://" + srv->ListenTCP("127.0.0.1:0").value() + "/v1/chat/completions";
  }

  net::ClientResponse post(const std::string& body) {
    net::Client c;
    auto r = c.Do({.method = "POST", .url = url, .body = body});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::ClientResponse{};
  }
};

TEST(Routing, OnTheEventLoopAsOnAWorker) {
  // With an engine running, chats start on the event loop: whatever they name, they go
  // where the same request goes from a worker, the first time (catalog not yet known) and
  // the second (known).
  World w;
  w.local("qwen", kD);
  w.local("other", kE);
  w.platformModels(R"([{"id":"qwen","sha256":")" + kD + R"("},{"id":"other","sha256":"ffff"},{"id":"gpt-x"}])");
  ASSERT_TRUE(w.presets->Set("helper", "qwen", "Be brief.", {}, {}, 0));
  ChatServer cs(w, true);
  auto where = [&](const std::string& model) {
    const size_t before = w.gw.Count("/v1/chat/completions");
    auto r = cs.post(chatBody(model));
    if (r.status != 200) return std::to_string(r.status) + " " + messageOf(r.body);
    const bool platform = w.gw.Count("/v1/chat/completions") > before;
    const bool engine = r.body.find("from the engine") != std::string::npos;
    return std::string(platform == engine ? "unclear: " + r.body : engine ? "local" : "platform");
  };
  ASSERT_EQ(where("local/qwen"), "local");  // starts the engine, on a worker
  ASSERT_TRUE(w.runner->EngineUp());
  const int before = cs.on_loop;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"local/qwen", "local"}, {"qwen", "local"},   {"other", "platform"}, {"gpt-x", "platform"},
      {"helper", "local"},     {"nothing", "platform"}, {"local/other", "local"},
      // The running engine's model, asked by a name that is the platform's.
      {"other", "platform"},   {"local/qwen", "local"},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& [model, want] : cases) EXPECT_EQ(where(model), want) << model << " round " << round;
  EXPECT_EQ(cs.on_loop - before, 2 * int(cases.size()));
  // A preset saved a moment ago is known to the very next chat, also one named as the
  // running engine's model (the preset comes first), and so is its removal.
  ASSERT_TRUE(w.presets->Set("qwen", "gpt-x", "Be brief.", {}, {}, 0));
  EXPECT_EQ(where("qwen"), "platform");
  ASSERT_TRUE(w.presets->Delete("qwen").first);
  EXPECT_EQ(where("qwen"), "local");
}

TEST(Routing, ChatReplyEndsBothWays) {
  // The same reply behaviour whether the engine's reply is passed on from a worker or on
  // the event loop: a whole answer, an engine that dies mid-stream (the caller sees a
  // broken reply), a caller that leaves mid-stream (the engine's use ends, so it is
  // stopped once idle).
  for (const bool inline_chats : {false, true}) {
    SCOPED_TRACE(inline_chats ? "on the loop" : "on a worker");
    World w(json{{"repeat", 3}, {"tps", json::array({12.5})}});
    w.local("qwen", kD);
    w.local("other", kE);
    w.runner->Idle = std::chrono::milliseconds(300);
    ChatServer cs(w, inline_chats);
    ASSERT_EQ(cs.post(chatBody("local/qwen")).status, 200);  // the engine is up

    // A whole answer and a streamed one, as the engine sent them, with their speed kept.
    const int loop_before = cs.on_loop;
    auto whole = cs.post(chatBody("local/qwen"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers.Get("Content-Type").substr(0, 16), "application/json");
    EXPECT_NE(whole.body.find("from the engine"), std::string::npos) << whole.body;
    auto streamed = cs.post(chatBody("local/qwen", true));
    EXPECT_EQ(streamed.status, 200);
    EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;
    EXPECT_EQ(cs.on_loop - loop_before, inline_chats ? 2 : 0);
    EXPECT_TRUE(eventually([&] { return w.runner->Speed("qwen") == 12.5; }));
    EXPECT_TRUE(eventually([&] {
      auto t = base::ReadFile(w.data / "local-speed.json");
      return t && t->find("12.5") != std::string::npos;
    }));

    // A failure that throws (here finding the engine's program, as another model is asked
    // for) is a 500, not an empty reply.
    w.runner->Server = []() -> base::Result<fs::path> { throw std::runtime_error("no program"); };
    auto thrown = cs.post(chatBody("local/other"));
    EXPECT_EQ(thrown.status, 500);
    EXPECT_EQ(thrown.body, "internal error\n");
    w.runner->Server = nullptr;

    // The engine dies after its first event.
    const fs::path hold = w.data / "go";
    json script = {{"hold", hold.string()}, {"repeat", 3}, {"content", "from the engine"}};
    script["record"] = (w.data / "record.json").string();
    linkFake("fake_llama_server", w.data / "llama" / "cpu" / "llama-server", script);
    w.runner->Stop();
    ASSERT_EQ(cs.post(chatBody("local/qwen")).status, 200);  // the engine, started anew, holds its streams
    net::Client c;
    std::string got;
    auto cut = c.Stream(
        {.method = "POST", .url = cs.url, .body = chatBody("local/qwen", true)},
        [](const net::ClientResponse&) { return true; },
        [&](std::string_view piece) {
          got.append(piece);
          if (got.find("from the engine") != std::string::npos) {
            json rec = json::parse(base::ReadFile(w.data / "record.json").value_or("{}"), nullptr, false);
            if (rec.is_object() && rec.contains("pid")) ::kill(rec["pid"].get<pid_t>(), SIGKILL);
          }
          return true;
        });
    EXPECT_FALSE(cut) << got;
    EXPECT_EQ(got.find("[DONE]"), std::string::npos) << got;

    // A caller that leaves after the first event: its use of the engine ends with it.
    ASSERT_TRUE(eventually([&] { return !w.runner->EngineUp(); }));  // the exit was seen
    ASSERT_EQ(cs.post(chatBody("local/qwen")).status, 200);  // a new engine
    ASSERT_TRUE(w.runner->EngineUp());
    std::string first;
    auto left = c.Stream(
        {.method = "POST", .url = cs.url, .body = chatBody("local/qwen", true)},
        [](const net::ClientResponse&) { return true; },
        [&](std::string_view piece) {
          first.append(piece);
          return first.find("from the engine") == std::string::npos;
        });
    EXPECT_FALSE(left);
    EXPECT_TRUE(eventually([&] { return !w.runner->EngineUp(); })) << "the engine was never idle";
  }
}

// An engine that dies while it loads, with several chats waiting for it (one of them
// having started it, the others queued behind) and the embeddings engine running before:
// every caller gets its answer or an error with a status, whole or streamed, and no wait
// is without end. With the fake engine, and with the real one where DV_LLAMA_DIR is set.
TEST(Routing, EngineDyingWhileLoadingAnswersEveryWaitingChat) {
  const auto real = testkit::FindRealLlama("llama-server");
  for (const bool use_real : {false, true}) {
    if (use_real && !real) {
      std::cout << "real llama-server not tried: DV_LLAMA_DIR is not set\n";
      continue;
    }
    // Killed 50 ms after it appears (150 and 400 ms were tried too: the same outcome).
    const std::pair<int, bool> rounds[] = {{50, false}, {50, true}};
    for (const auto& [kill_ms, stream] : rounds) {
      SCOPED_TRACE(std::string(use_real ? "real engine, " : "fake engine, ") + (stream ? "streamed" : "whole") +
                   ", killed after " + std::to_string(kill_ms) + " ms");
      World w(json{{"health", {503, 503, 503, 200}}});
      w.local("emb", kD);
      w.local("chat", kE);
      if (use_real) {
        w.runner->Server = [&]() -> base::Result<fs::path> { return real->bin / "llama-server"; };
        for (LocalModel& m : w.models) m.File = real->model.string();
      }
      w.runner->Health.every = std::chrono::milliseconds(100);
      ChatServer cs(w, true);
      // The embeddings engine runs; the chats need another.
      auto emb = w.runner->Lookup("emb");
      ASSERT_TRUE(emb);
      auto up = w.runner->Do({}, "/v1/embeddings", R"({"model":"emb","input":"hi"})", *emb, nullptr, nullptr);
      ASSERT_TRUE(up) << up.error().message();
      std::atomic<bool> killed{false};
      std::jthread killer([&](std::stop_token st) {
        while (!st.stop_requested()) {
          if (const pid_t p = chatEnginePid("chat"); p > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kill_ms));
            ::kill(p, SIGKILL);
            killed = true;
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      json req = json::parse(chatBody("local/chat", stream));
      req["max_tokens"] = 8;
      std::vector<std::future<base::Result<net::ClientResponse>>> replies;
      for (int i = 0; i < 3; ++i)
        replies.push_back(std::async(std::launch::async, [&] {
          // A bound of our own, so that a caller left waiting fails the test instead of
          // hanging it.
          net::Client c(net::ClientOptions{.timeout = std::chrono::seconds(60)});
          return c.Do({.method = "POST", .url = cs.url, .body = req.dump()});
        }));
      for (auto& f : replies) {
        auto r = f.get();
        ASSERT_TRUE(r) << "a caller got no answer: " << r.error().message();
        if (r->status == 200) {
          EXPECT_NE(r->body.find(stream ? "data: [DONE]" : "\"choices\""), std::string::npos) << r->body;
        } else {
          EXPECT_GE(r->status, 500) << r->body;
          EXPECT_NE(r->body.find("local model"), std::string::npos) << r->body;
        }
      }
      EXPECT_TRUE(killed);
      killer.request_stop();
    }
  }
}

// An engine that sends a chat's head and dies before any of its body, under 3 waiting
// chats, whole and streamed: nothing of those replies reached their callers, so each gets
// an error with a status, never a connection closed without one. On a worker (the chats
// force the start of another engine while the embeddings one runs) and on the event loop
// (the chat engine already runs).
TEST(Routing, EngineDyingAfterItsHeadAnswersEveryWaitingChatWithAStatus) {
  for (const bool on_loop : {false, true}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(on_loop ? "on the loop, " : "on a worker, ") + (stream ? "streamed" : "whole"));
      World w;
      const fs::path die = w.data / "die";
      linkFake("fake_llama_server", w.data / "llama" / "cpu" / "llama-server", json{{"exit_after_head", die.string()}});
      w.local("emb", kD);
      w.local("chat", kE);
      ChatServer cs(w, true);
      if (on_loop) {
        ASSERT_EQ(cs.post(chatBody("local/chat")).status, 200);  // the chat engine runs
      } else {
        auto emb = w.runner->Lookup("emb");
        ASSERT_TRUE(emb);
        auto up = w.runner->Do({}, "/v1/embeddings", R"({"model":"emb","input":"hi"})", *emb, nullptr, nullptr);
        ASSERT_TRUE(up) << up.error().message();
      }
      std::ofstream(die) << "1";
      std::vector<std::future<base::Result<net::ClientResponse>>> replies;
      for (int i = 0; i < 3; ++i)
        replies.push_back(std::async(std::launch::async, [&] {
          // A bound of our own, so that a caller left waiting fails the test.
          net::Client c(net::ClientOptions{.timeout = std::chrono::seconds(30)});
          return c.Do({.method = "POST", .url = cs.url, .body = chatBody("local/chat", stream)});
        }));
      for (auto& f : replies) {
        auto r = f.get();
        EXPECT_TRUE(r) << "a caller got no status: " << r.error().message();
        if (!r) continue;
        EXPECT_EQ(r->status, 503) << r->body;
        EXPECT_NE(r->body.find("local model"), std::string::npos) << r->body;
      }
    }
  }
}

TEST(Routing, PlatformErrorText) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {R"({"error":{"message":"invalid api key","type":"auth"}})", "invalid api key"},
      {R"({"error":"no credit"})", "no credit"},
      {R"({"error":{"code":5}})", R"({"error":{"code":5}})"},
      {"  <html>bad gateway</html>\n", "<html>bad gateway</html>"},
      {std::string(300, 'x'), std::string(200, 'x')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(platformError(c.body), c.want) << c.body;
}

TEST(OpenAIRoutes, ModelList) {
  World w;
  w.local("qwen", kD, 4096);
  w.local("tiny", "");
  w.platformModels(R"([{"id":"qwen","sha256":")" + kE + R"(","owned_by":"platform"},{"id":"tiny"},{"id":"gpt-x"},7])");
  ASSERT_TRUE(w.presets->Set("helper", "qwen", "", {}, {}, 0));
  auto rec = w.list();
  ASSERT_EQ(rec->status(), 200) << rec->body;
  json j = json::parse(rec->body);
  EXPECT_EQ(j["object"], "list");
  EXPECT_FALSE(j.contains("offline"));
  std::vector<std::string> ids;
  for (auto& e : j["data"]) ids.push_back(e.is_object() ? e.value("id", "") : e.dump());
  EXPECT_EQ(ids, (std::vector<std::string>{"local/qwen", "local/tiny", "qwen", "tiny", "gpt-x", "7", "helper"}));
  EXPECT_EQ(j["data"][0], json::parse(R"({"id":"local/qwen","object":"model","owned_by":"local","local":true,
                                          "size":4096,"source":"velmor","sha256":")" + kD + R"("})"));
  EXPECT_FALSE(j["data"][1].contains("sha256"));
  EXPECT_EQ(j["data"][2]["owned_by"], "platform");
  EXPECT_EQ(j["data"][6], json::parse(R"({"id":"helper","object":"model","owned_by":"preset","preset_of":"qwen"})"));

  // The same digest on both sides: one entry, the local one.
  World same;
  same.local("qwen", kD);
  same.platformModels(R"([{"id":"qwen","sha256":")" + kD + R"("}])");
  json s = json::parse(same.list()->body);
  ASSERT_EQ(s["data"].size(), 1u);
  EXPECT_EQ(s["data"][0]["owned_by"], "local");
  EXPECT_EQ(s["data"][0]["id"], "qwen");
}

TEST(OpenAIRoutes, ModelListWhenThePlatformCannotAnswer) {
  struct Case {
    std::string what;
    bool signed_in;
    bool with_local;
    std::optional<fakeplatform::Fault> fault;
    bool down;
    int status;
    std::string want;  // "offline", or the error message, or the body passed through
  };
  const std::vector<Case> cases = {
      {"signed out with local models", false, true, {}, false, 200, "offline"},
      {"signed out without", false, false, {}, false, 401, "sign in first"},
      {"down with local models", true, true, {}, true, 200, "offline"},
      {"down without", true, false, {}, true, 502, "cannot reach the platform: "},
      {"500 with local models", true, true, fakeplatform::Fault{.status = 500, .body = "oops"}, false, 200, "offline"},
      {"500 without", true, false, fakeplatform::Fault{.status = 500, .body = "oops"}, false, 500, "oops"},
      {"401 passes through with local models", true, true,
       fakeplatform::Fault{.status = 401, .body = R"({"error":{"message":"invalid api key"}})"}, false, 401,
       R"({"error":{"message":"invalid api key"}})"},
      {"200 that is not an object", true, false, fakeplatform::Fault{.status = 200, .body = "[1]"}, false, 200, "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w(json::object(), c.signed_in);
    if (c.with_local) w.local("qwen", kD);
    ASSERT_TRUE(w.presets->Set("helper", "qwen", "", {}, {}, 0));
    if (c.fault) w.gw.SetFault("GET /v1/models", *c.fault);
    if (c.down) w.target->SetBase("http://127.0.0.1:" + std::to_string(testkit::freePort()));
    auto rec = w.list();
    EXPECT_EQ(rec->status(), c.status);
    if (c.want == "offline") {
      json j = json::parse(rec->body);
      EXPECT_EQ(j, json::parse(R"({"object":"list","offline":true,"data":[
        {"id":"qwen","object":"model","owned_by":"local","local":true,"size":1234,"source":"velmor","sha256":")" +
                               kD + R"("},
        {"id":"helper","object":"model","owned_by":"preset","preset_of":"qwen"}]})"));
    } else if (c.status == 401 || c.status == 502) {
      if (c.with_local) {
        EXPECT_EQ(rec->body, c.want);
      } else {
        EXPECT_TRUE(messageOf(rec->body).starts_with(c.want)) << rec->body;
      }
    } else {
      EXPECT_EQ(rec->body, c.want);
      EXPECT_EQ(rec->headers().Get("Content-Type"), "application/json");
    }
  }
}

TEST(OpenAIRoutes, ChatRepliesPassThrough) {
  World w;
  // Streamed from the platform: headers and every event arrive.
  auto s = w.chat(chatBody("gpt-x", true));
  EXPECT_EQ(s->status(), 200);
  EXPECT_EQ(s->headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->headers().Get("Cache-Control"), "no-cache");
  EXPECT_NE(s->body.find("\"the platform\""), std::string::npos) << s->body;
  EXPECT_NE(s->body.find("data: [DONE]"), std::string::npos);
  EXPECT_TRUE(s->flushed);
  // The platform got the key and the body as sent.
  auto seen = w.gw.Log().back();
  EXPECT_EQ(seen.authorization, "Bearer k-alice");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body, chatBody("gpt-x", true));

  // A preset for a platform model is rewritten before it goes out.
  ASSERT_TRUE(w.presets->Set("writer", "gpt-x", "Write well.", {}, {}, 64));
  EXPECT_EQ(w.chat(chatBody("writer"))->status(), 200);
  json sent = json::parse(w.gw.Log().back().body);
  EXPECT_EQ(sent["model"], "gpt-x");
  EXPECT_EQ(sent["max_tokens"], 64);
  EXPECT_EQ(sent["messages"][0]["content"], "Write well.");

  // A body above 32 MiB is refused before anything is sent.
  const size_t before = w.gw.Count();
  auto big = w.chat(std::string((size_t{32} << 20) + 1, ' '));
  EXPECT_EQ(big->status(), 400);
  EXPECT_EQ(messageOf(big->body), "unreadable request");
  EXPECT_EQ(w.gw.Count(), before);

  // A reply cut off by the platform before its head is a 502.
  w.gw.SetFault("POST /v1/chat/completions", {.reset = true});
  auto cut = w.chat(chatBody("gpt-x"));
  EXPECT_EQ(cut->status(), 502);
  EXPECT_TRUE(messageOf(cut->body).starts_with("cannot reach the platform: ")) << cut->body;
}

// A local chat goes to the engine as the engine reads it: the token limit under its older
// name (OpenAI's max_completion_tokens is the current one), tools with the description
// llama-server insists on, and "messages" that is not a list refused here with a 400
// rather than by the engine with a 500. The platform gets the body as sent.
TEST(OpenAIRoutes, LocalChatsAsTheEngineReadsThem) {
  World w(json{{"echo", true}});
  w.local("qwen", kD);
  w.platformModels(R"([{"id":"gpt-x"}])");
  auto sent = [&](const json& body) {
    auto rec = w.chat(body.dump());
    EXPECT_EQ(rec->status(), 200) << rec->body;
    json got = json::parse(rec->body, nullptr, false);
    if (!got.is_object() || !got.contains("received")) return json();
    return json::parse(got["received"]["body"].get<std::string>());
  };
  const json msgs = {{{"role", "user"}, {"content", "hi"}}};
  json up = sent({{"model", "local/qwen"}, {"messages", msgs}, {"max_completion_tokens", 3}});
  EXPECT_EQ(up["max_tokens"], 3);
  EXPECT_FALSE(up.contains("max_completion_tokens"));
  // Both given: the caller's max_tokens stands, the body goes as it was.
  up = sent({{"model", "local/qwen"}, {"messages", msgs}, {"max_tokens", 5}, {"max_completion_tokens", 3}});
  EXPECT_EQ(up["max_tokens"], 5);
  EXPECT_EQ(up["max_completion_tokens"], 3);
  const json tool = {{"type", "function"}, {"function", {{"name", "get_weather"}, {"parameters", {{"type", "object"}}}}}};
  up = sent({{"model", "local/qwen"}, {"messages", msgs}, {"tools", {tool}}});
  EXPECT_EQ(up["tools"][0]["function"]["description"], "");
  EXPECT_EQ(up["tools"][0]["function"]["name"], "get_weather");

  // Tool calls come back: the engine runs with --jinja.
  World plain;
  plain.local("qwen", kD);
  auto called = plain.chat(json{{"model", "local/qwen"}, {"messages", msgs}, {"tools", {tool}}}.dump());
  ASSERT_EQ(called->status(), 200) << called->body;
  json answer = json::parse(called->body);
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(answer["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "get_weather");

  for (const char* bad : {R"("hi")", "{}", "7", "null"}) {
    auto rec = w.chat(std::string(R"({"model":"local/qwen","messages":)") + bad + "}");
    EXPECT_EQ(rec->status(), 400) << bad << ": " << rec->body;
    EXPECT_EQ(messageOf(rec->body), "messages must be a list") << bad;
  }
  const std::string platform_body = R"({"model":"gpt-x","messages":"hi","max_completion_tokens":3})";
  w.chat(platform_body);
  EXPECT_EQ(w.gw.Log().back().body, platform_body);
}

// POST /v1/embeddings: a local model's to its engine (in embeddings mode), another to the
// platform, and signed out a name that is no local model's is 401 as for chats.
TEST(OpenAIRoutes, Embeddings) {
  World w;
  w.local("qwen", kD);
  w.platformModels(R"([{"id":"gpt-x"}])");
  auto embed = [&](World& in, const std::string& model) {
    auto rec = std::make_unique<net::ResponseRecorder>();
    net::Request r{.method = "POST", .path = "/v1/embeddings",
                   .body = json{{"model", model}, {"input", {"a b", "c"}}}.dump()};
    in.router->v1Embeddings(r, *rec);
    return rec;
  };
  auto local = embed(w, "local/qwen");
  ASSERT_EQ(local->status(), 200) << local->body;
  json got = json::parse(local->body);
  EXPECT_EQ(got["data"].size(), 2u);
  EXPECT_EQ(got["model"], "gpt-3.5-turbo") << "the engine's own answer, unchanged";
  const json launched = lines(w.data / "launches").back();
  EXPECT_NE(std::find(launched.begin(), launched.end(), "--embeddings"), launched.end()) << launched;
  const size_t before = w.gw.Count("/v1/embeddings");
  auto platform = embed(w, "gpt-x");
  EXPECT_EQ(platform->status(), 200) << platform->body;
  EXPECT_EQ(w.gw.Count("/v1/embeddings"), before + 1);
  EXPECT_EQ(w.gw.Log().back().authorization, "Bearer k-alice");

  World out(json::object(), false);
  out.local("qwen", kD);
  auto refused = embed(out, "gpt-x");
  EXPECT_EQ(refused->status(), 401);
  EXPECT_EQ(messageOf(refused->body), "sign in first");
  EXPECT_EQ(embed(out, "qwen")->status(), 200);
}

// GET /v1/models/{id} answers a local model's entry itself (under the name asked for);
// any other name is left to the platform proxy.
TEST(OpenAIRoutes, OneLocalModel) {
  World w;
  w.local("qwen", kD, 4096);
  w.platformModels(R"([{"id":"gpt-x"}])");
  struct Case {
    std::string id;
    bool local;
  };
  for (const Case& c : {Case{"qwen", true}, Case{"local/qwen", true}, Case{"gpt-x", false}, Case{"nope", false},
                        Case{"local/nope", false}}) {
    net::ResponseRecorder rec;
    net::Request r{.method = "GET", .path = "/v1/models/" + c.id};
    r.path_params.emplace_back("id", c.id);
    EXPECT_EQ(w.router->v1Model(r, rec), c.local) << c.id;
    if (!c.local) {
      EXPECT_TRUE(rec.body.empty()) << c.id;
      continue;
    }
    EXPECT_EQ(rec.status(), 200);
    json e = json::parse(rec.body);
    EXPECT_EQ(e["id"], c.id);
    EXPECT_EQ(e["object"], "model");
    EXPECT_EQ(e["owned_by"], "local");
    EXPECT_EQ(e["size"], 4096);
  }
}

TEST(OpenAIRoutes, LoadedModelEntry) {
  World w;
  w.local("qwen", kD, 777);
  EXPECT_TRUE(w.router->localLoaded().empty());
  ASSERT_EQ(w.chat(chatBody("local/qwen"))->status(), 200);
  json got = w.router->localLoaded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["name"], "qwen");
  EXPECT_EQ(got[0]["model"], "qwen");
  EXPECT_EQ(got[0]["size"], 777);
  EXPECT_EQ(got[0]["digest"], kD);
  EXPECT_EQ(got[0]["size_vram"], 0);
  EXPECT_EQ(got[0]["details"], json::parse(R"({"families":null,"format":"gguf","parent_model":"","family":"",
                                               "parameter_size":"","quantization_level":""})"));
  EXPECT_EQ(got[0]["expires_at"], base::FormatRFC3339((w.clock.Now() + std::chrono::minutes(5)).UTC()));
  EXPECT_TRUE(got[0]["expires_at"].get<std::string>().ends_with("Z"));
}

}  // namespace
}  // namespace velmor
