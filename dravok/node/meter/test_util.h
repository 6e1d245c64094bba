// Test support for the node API: a scratch folder, the fake llama-server started with a
// script, a node API server over a handler, a node key. Used by the tests beside it and
// by the program that the Node.js tests start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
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
  // run_inline: which requests the server runs on its event loop (the proxy's runsInline).
  explicit APIServer(net::Handler h, std::function<bool(const net::Request&)> run_inline = {},
                     net::ServerOptions o = {}) {
    net::Service s;
    s.handler = std::move(h);
    s.run_inline = std::move(run_inline);
    s.body_limit = [](const net::Request& head) { return nodeAPIBodyLimit(head); };
    server_ = std::make_unique<net::Server>(o, std::move(s));
    url_ = "http://" + server_->ListenTCP("127.0.0.1:0").value();
  }
  ~APIServer() { server_->Shutdown(std::chrono::seconds(2)); }
  const std::string& URL() const { return url_; }

 private:
  std::unique_ptr<net::Server> server_;
  std::string url_;
};

// An engine inside the test process, so a test knows when each of its answers has ended.
// Every POST is answered 200 with `events` SSE events of about `event_size` bytes each and,
// unless the answer is cut, a usage event and "data: [DONE]". A cut answer stops after
// half the events and breaks the connection; `json` sends a JSON body with a
// Content-Length that a cut answer never reaches.
class InProcessEngine {
 public:
  struct Script {
    int events = 4000;
    size_t event_size = 1024;
    bool cut = false;
    bool json = false;
    // Holds the answer back until the caller (the proxy) gives up on it: an engine that
    // has not answered yet.
    bool hold = false;
  };
  explicit InProcessEngine(Script s) : script_(s) {
    router_.Handle("POST", "/v1/chat/completions", [this](const net::Request& req, net::ResponseWriter& w) {
      ++received_;
      if (script_.hold) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!req.stop.stop_requested() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      serve(w);
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    });
    server_ = std::make_unique<net::Server>(net::ServerOptions{}, router_.AsService());
    url_ = "http://" + server_->ListenTCP("127.0.0.1:0").value();
  }
  ~InProcessEngine() { server_->Shutdown(std::chrono::seconds(2)); }
  const std::string& URL() const { return url_; }
  // Waits (up to a minute, for a stuck proxy) until n answers have ended, however.
  bool waitEnded(int n, std::chrono::milliseconds within = std::chrono::minutes(1)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return ended_ >= n; });
  }
  // Events handed on so far (over every answer).
  int sent() const { return sent_.load(); }
  // Requests that reached the engine.
  int received() const { return received_.load(); }
  // The complete answer, as a caller reading all of it gets it.
  std::string whole() const {
    std::string out = head();
    for (int i = 0; i < script_.events; ++i) out += event(i);
    out += tail();
    return out;
  }

 private:
  std::string event(int i) const {
    std::string text(script_.event_size, static_cast<char>('a' + i % 26));
    if (script_.json) return text;
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
  }
  // A sized reply is one JSON object whose text is the events, its usage at the end.
  std::string head() const { return script_.json ? "{\"text\":\"" : ""; }
  std::string tail() const {
    if (script_.json)
      return "\",\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":" + std::to_string(script_.events) + "}}";
    return "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":" +
           std::to_string(script_.events) + "}}\n\ndata: [DONE]\n\n";
  }
  void serve(net::ResponseWriter& w) {
    if (script_.json) {
      w.header().Set("Content-Type", "application/json");
      w.header().Set("Content-Length", std::to_string(whole().size()));
    } else {
      w.header().Set("Content-Type", "text/event-stream");
    }
    w.WriteHeader(200);
    if (!head().empty()) w.Write(head());
    const int n = script_.cut ? script_.events / 2 : script_.events;
    for (int i = 0; i < n; ++i) {
      if (!w.Write(event(i)) || !w.Flush()) return;  // the proxy hung up
      ++sent_;
    }
    if (script_.cut) {
      w.Abort();
      return;
    }
    w.Write(tail());
  }

  Script script_;
  net::Router router_;
  std::unique_ptr<net::Server> server_;
  std::string url_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
  std::atomic<int> sent_{0};
  std::atomic<int> received_{0};
};

// A connection to the loopback port of url ("scheme://host:port"), or -1 when refused.
inline int connectLoopback(const std::string& url) {
  const std::string hostport = url.substr(url.find("://") + 3);
  const int port = std::stoi(hostport.substr(hostport.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` (raw HTTP) to the loopback address "host:port" of url, waits until
// ready() holds, closes its sending half (as `nc -N` does) and returns every byte the
// server sends until it closes, or what came within 30 s.
inline std::string halfClosedExchange(const std::string& url, const std::string& request,
                                      const std::function<bool()>& ready) {
  const int fd = connectLoopback(url);
  std::string got;
  if (fd >= 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    eventually(ready);
    ::shutdown(fd, SHUT_WR);
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A handler that counts the calls that have returned, so a test can look at what a
// request left behind only once its handler is done with it.
class ReturnCounter {
 public:
  net::Handler wrap(net::Handler h) {
    return [this, h = std::move(h)](const net::Request& req, net::ResponseWriter& w) {
      h(req, w);
      std::lock_guard lock(mu_);
      ++returned_;
      cv_.notify_all();
    };
  }
  bool waitReturned(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return returned_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int returned_ = 0;
};

// Streams the reply of r into got until the reply ends or `reads` bytes have come, when
// the caller leaves; the result says whether the exchange completed.
inline base::Status streamUntil(const net::ClientRequest& r, size_t reads, std::string& got) {
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(60)});
  auto res = client.Stream(r, [](const net::ClientResponse&) { return true; },
                           [&](std::string_view piece) {
                             got.append(piece);
                             return got.size() < reads;
                           });
  if (!res) return std::unexpected(res.error());
  return base::Ok();
}

}  // namespace node::metertest
