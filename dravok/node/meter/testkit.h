// Test support for the node API: a scratch folder, the fake llama-server started with a
// script, a node API server over a handler, a node key. Used by the tests beside it and
// by the program that the Node.js tests start.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/secret.h"
#include "dravok/node/meter/proxy.h"
#include "dravok/wire/envelope.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "platform/process.h"
#include "testing/kit/scratch.h"

namespace node::metertest {

using testkit::eventually;
using testkit::freePort;
using testkit::Scratch;

// The fake llama-server (build/tests/fake_llama_server) with its script, on a free
// loopback port; ended with its process tree when dropped.
class FakeEngine {
 public:
  static base::Result<std::unique_ptr<FakeEngine>> Start(nlohmann::json script) {
    auto e = std::unique_ptr<FakeEngine>(new FakeEngine());
    const auto fake = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake_llama_server";
    if (::access(fake.c_str(), X_OK) != 0) return base::Err(fake.string() + " is not built");
    const auto program = e->dir_.path() / "llama-server";
    std::filesystem::create_symlink(fake, program);
    std::ofstream(e->dir_.path() / "llama-server.fake.json") << script.dump();
    const int port = freePort();
    platform::SpawnOptions o;
    o.argv = {program.string(), "--host", "127.0.0.1", "--port", std::to_string(port), "-a", "tiny"};
    o.stderr_sink = platform::Sink::Null();
    o.die_with_parent = true;
    e->proc_ = BASE_TRY(platform::Spawn(std::move(o)));
    e->url_ = "http://127.0.0.1:" + std::to_string(port);
    net::Client c(net::ClientOptions{.timeout = std::chrono::seconds(2)});
    if (!eventually([&] {
          auto r = c.Do({.method = "GET", .url = e->url_ + "/health"});
          return r && r->status == 200;
        }))
      return base::Err("fake llama-server did not come up");
    return e;
  }
  ~FakeEngine() {
    if (proc_) proc_->KillTree();
  }
  const std::string& URL() const { return url_; }

 private:
  FakeEngine() = default;
  Scratch dir_;
  std::optional<platform::Process> proc_;
  std::string url_;
};

// A plain loopback HTTP server in front of a handler, with the node API's body caps.
class APIServer {
 public:
  explicit APIServer(net::Handler h) {
    net::Service s;
    s.handler = std::move(h);
    s.body_limit = [](const net::Request& head) { return nodeAPIBodyLimit(head); };
    server_ = std::make_unique<net::Server>(net::ServerOptions{}, std::move(s));
    url_ = "http://" + server_->ListenTCP("127.0.0.1:0").value();
  }
  ~APIServer() { server_->Shutdown(std::chrono::seconds(2)); }
  const std::string& URL() const { return url_; }

 private:
  std::unique_ptr<net::Server> server_;
  std::string url_;
};

}  // namespace node::metertest
