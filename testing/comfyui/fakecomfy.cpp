/*
 * Serves a scripted image-generation API over HTTP on a loopback port. One handler takes each
 * request: it records the call and copies the script under the mutex, then picks the answer by
 * method and path from that copy. Submitting a prompt stores no job; progress is just the number
 * of history polls seen for an id, compared with the script. Setting a new script restarts those
 * counts but keeps the recorded calls.
 */
#include "testing/comfyui/fakecomfy.h"

#include <nlohmann/json.hpp>

#include "net/router.h"

namespace fakecomfy {

using nlohmann::json;

Server::Server() {
  net::Service svc{.handler = [this](const net::Request& req, net::ResponseWriter& w) {
    Script s;
    {
      std::lock_guard<std::mutex> held(mu_);
      calls_.push_back({req.method, req.path, req.raw_query, req.body});
      // The rest of the handler answers from this copy, so one request sees a single script even
      // if set runs meanwhile, and the lock is not held while writing.
      s = script_;
    }
    auto reply = [&](int status, const json& j) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(j.dump());
    };
    const std::string& p = req.path;
    if (req.method == "GET" && p == "/system_stats") {
      if (!s.stats_ok) return reply(500, json{{"error", "down"}});
      return reply(200, json{{"system", {{"comfyui_version", "0.3.0"}}},
                             {"devices", {{{"name", "cuda:0 Fake GPU"}, {"type", "cuda"},
                                           {"vram_total", 24LL << 30}, {"vram_free", 20LL << 30}}}}});
    }
    if (req.method == "GET" && p == "/models") return reply(200, json::array({"checkpoints"}));
    if (req.method == "GET" && p == "/models/checkpoints") return reply(200, json::array({"model.safetensors"}));
    if (req.method == "POST" && p == "/prompt") {
      if (s.submit_status != 200) return reply(s.submit_status, json{{"error", "bad workflow"}});
      json out = {{"node_errors", json::object()}};
      if (!s.prompt_id.empty()) out["prompt_id"] = s.prompt_id;
      return reply(200, out);
    }
    if (req.method == "GET" && p.starts_with("/history/")) {
      std::string id = p.substr(9);
      int n;
      {
        std::lock_guard<std::mutex> held(mu_);
        // An id not polled before starts at 0 and becomes 1 here. With polls = 3 the first two
        // polls get an empty object and the third gets the entry.
        n = ++polls_[id];
      }
      if (s.outcome == "never" || n < s.polls) return reply(200, json::object());
      json outputs = json::object();
      for (const auto& [node, files] : s.outputs) {
        json list = json::array();
        for (const auto& f : files) list.push_back({{"filename", f.filename}, {"subfolder", f.subfolder}, {"type", f.type}});
        outputs[node] = {{"images", list}};
      }
      // An outcome other than "success" that gets this far is reported as an error.
      bool ok = s.outcome == "success";
      return reply(200, json{{id, {{"status", {{"status_str", ok ? "success" : "error"},
                                                {"completed", ok},
                                                {"messages", json::array({json::array({"execution_error", "oom"})})}}},
                                   {"outputs", outputs}}}});
    }
    if (req.method == "GET" && p == "/view") {
      // A file is served only if name, subfolder and type all match; the first match in node id
      // order wins.
      for (const auto& [node, files] : s.outputs)
        for (const auto& f : files)
          if (req.QueryValue("filename") == f.filename && req.QueryValue("subfolder") == f.subfolder &&
              req.QueryValue("type") == f.type) {
            w.header().Set("Content-Type", "image/png");
            w.Write(f.data);
            return;
          }
      w.WriteHeader(404);
      w.Write("no such file");
      return;
    }
    if (req.method == "GET" && p == "/queue") {
      if (s.queue_status != 200) return reply(s.queue_status, json{{"error", "queue"}});
      json running = json::array(), pending = json::array();
      for (int i = 0; i < s.queue_running; ++i) running.push_back(json::array({i, "r"}));
      for (int i = 0; i < s.queue_pending; ++i) pending.push_back(json::array({i, "p"}));
      return reply(200, json{{"queue_running", running}, {"queue_pending", pending}});
    }
    if (req.method == "POST" && (p == "/queue" || p == "/free")) return reply(200, json::object());
    w.WriteHeader(404);
    w.Write("not found");
  }};
  // The handler uses the other members, so the server is made last; they are declared before srv_
  // and so also outlive it.
  srv_ = std::make_unique<net::Server>(net::ServerOptions{}, std::move(svc));
  base_ = "http://" + srv_->ListenTCP("127.0.0.1:0").value();
}

Server::~Server() { srv_->Shutdown(std::chrono::milliseconds(0)); }

void Server::set(Script s) {
  std::lock_guard<std::mutex> held(mu_);
  script_ = std::move(s);
  polls_.clear();
}

std::vector<Call> Server::calls() const {
  std::lock_guard<std::mutex> held(mu_);
  return calls_;
}

// The query is recorded apart from the path, so calls that differ only in their query count
// together.
size_t Server::count(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> held(mu_);
  size_t n = 0;
  for (const auto& c : calls_) n += c.method == method && c.path == path;
  return n;
}

}  // namespace fakecomfy
