// The world of the compatible-interface tests: a data folder, a fake platform with one
// signed-in account whose chat answer a test scripts byte for byte, a runner whose local
// models a test chooses (without an engine unless one is linked), presets and a router.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/local/routing.h"
#include "testing/kit/velmor_local.h"
#include "net/recorder.h"
#include "testing/platform/fakeplatform.h"

namespace velmor::localtest {

// The fake platform's address, the store's key and one plain client.
class FakeTarget : public PlatformTarget {
 public:
  FakeTarget(Store& store, std::string base) : store_(store), base_(std::move(base)) {}
  std::string Base() const override { return base_; }
  std::string Key() const override { return store_.Key(); }
  std::shared_ptr<net::Transport> Transport() const override { return client_; }

 private:
  Store& store_;
  std::string base_;
  std::shared_ptr<net::Client> client_ = std::make_shared<net::Client>();
};

struct CompatWorld {
  Scratch tmp;
  fs::path data = tmp.path();
  fakeplatform::FakePlatform gw;
  std::unique_ptr<Store> store;
  std::shared_ptr<LocalRunner> runner;
  std::shared_ptr<PresetStore> presets;
  std::vector<LocalModel> models;
  std::unique_ptr<ModelRouter> router;

  explicit CompatWorld(bool signed_in = true) {
    store = std::move(OpenStore(data, gw.URL()).value());
    gw.AddAccount({.name = "alice", .key = "k-alice"});
    if (signed_in) {
      EXPECT_TRUE(store->SetKey("k-alice"));
    }
    runner = std::make_shared<LocalRunner>(data);
    runner->Scan = [this] { return models; };
    presets = std::make_shared<PresetStore>(data / "presets.json");
    router = std::make_unique<ModelRouter>(*store, std::make_shared<FakeTarget>(*store, gw.URL()), runner, presets);
  }

  void local(const std::string& name, int64_t size = 1234) {
    models.push_back({.Name = name, .File = (data / "models" / (name + ".gguf")).string(), .Size = size,
                      .Source = "velmor", .SHA256 = ""});
  }
  // The platform's answer to path: exactly these bytes with this status.
  void answer(const std::string& body, int status = 200, const std::string& type = "text/event-stream",
              const std::string& path = "/v1/chat/completions") {
    gw.SetFault("POST " + path, {.status = status, .body = body, .content_type = type});
  }
  // The same, but the connection is cut after these bytes, before the body's end.
  void answerCut(const std::string& body) {
    gw.SetFault("POST /v1/chat/completions",
                {.status = 200, .body = body, .content_type = "text/event-stream", .cut = true});
  }
  void answerJSON(const json& body, int status = 200, const std::string& path = "/v1/chat/completions") {
    answer(body.dump(), status, "application/json", path);
  }
  // The body of the last request the platform saw on path, decoded.
  json sent(const std::string& path = "/v1/chat/completions") const {
    json out;
    for (const auto& s : gw.Log())
      if (s.path == path) out = json::parse(s.body, nullptr, false);
    return out;
  }
};

// One SSE data line per chunk, optionally ending with "[DONE]".
inline std::string sse(const std::vector<json>& chunks, bool done = true) {
  std::string out;
  for (const json& c : chunks) out += "data: " + c.dump() + "\n\n";
  if (done) out += "data: [DONE]\n\n";
  return out;
}

inline net::Request post(const std::string& path, const std::string& body) {
  return net::Request{.method = "POST", .path = path, .body = body};
}

}  // namespace velmor::localtest
