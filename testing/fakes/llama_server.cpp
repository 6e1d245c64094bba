// A stand-in for llama.cpp's llama-server, speaking the parts of its HTTP contract the node
// relies on. It listens at --host/--port (a --host ending in ".sock": on that Unix socket,
// as the real one does) and is scripted by "<program path>.fake.json":
//
//   {"record": "/tmp/x/record.json",        // where the arguments and variables go
//    "health": [503, 503, 200],             // statuses of successive /health calls; the last repeats
//    "exit_after": 5, "exit_code": 3,       // exit after this many /health calls (0: never)
//    "stall_after": 0,                      // stop answering after this many /health calls
//    "stderr": "loading model\n",           // written at start
//    "content": "hello",                    // text of every completion
//    "repeat": 1,                           // chat: content this many times (streamed: as
//                                           // this many delta events)
//    "chat_status": 200,                    // status of chat and embeddings answers
//    "echo": false,                         // chat JSON answers carry "received": the
//                                           // request body and headers as they arrived
//    "tps": [42.5],                         // chat replies end with timings holding
//                                           // "predicted_per_second": JSON and the SSE finish
//                                           // event the last value, the first delta event the
//                                           // first of two (none when absent)
//    "stream_delay_ms": 0,                  // pause before each streamed delta event
//    "reply_delay_ms": 0,                   // pause before a chat JSON answer (cut short,
//                                           // with no answer, when the caller goes away)
//    "hold": "/tmp/x/go",                   // a stream waits after its first delta event
//                                           // until this file exists
//    "holding": "/tmp/x/held",              // made when a stream starts waiting for "hold"
//    "exit_after_head": "/tmp/x/die",       // while this file exists, a chat sends its head
//                                           // (200), then the server dies before any body
//    "launches": "/tmp/x/launches"}         // each start appends a line: its arguments
//
// The record is one JSON object: {"args": [...], "env": {"LLAMA_ARG_...": "...", "OMP_...": "..."}, "pid": n}
// with every LLAMA_ARG_*, LLAMA_API_KEY and OMP_* variable it was given. Like the real
// server, with LLAMA_API_KEY set every route but /health answers 401 unless the request
// carries "Authorization: Bearer <key>"; a chat with "tools" fails with 500 unless started
// with --jinja, and then answers with a call of the first tool (arguments "{}"); a chat
// whose "messages" is there but not a list fails with 500; every chat answer carries timings with
// prompt_ms and predicted_ms. Routes: GET /health, /props (slots, and the
// context of one slot), /metrics; POST /completion (with fixed "timings": 900 prompt and 45
// generated tokens a second) and /v1/chat/completions (JSON, or SSE with "stream": true: a
// first event with the role, the deltas, then the finishing event carrying usage and
// timings, and "[DONE]"), POST /v1/embeddings. Like the real server, a JSON error answers
// /health while loading, there is no web page with LLAMA_ARG_NO_WEBUI set, and embeddings
// name no model of their own ("gpt-3.5-turbo").
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/router.h"
#include "net/server.h"

extern char** environ;

namespace {

using nlohmann::json;

std::string InvokedPath(const char* argv0) {
  std::string a = argv0;
  if (a.find('/') != std::string::npos) return a;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + a;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return a;
}

std::string Arg(const std::vector<std::string>& args, const std::string& name, const std::string& def) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return def;
}

int Tokens(const std::string& s) {
  int n = 0;
  std::istringstream in(s);
  std::string w;
  while (in >> w) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = InvokedPath(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  json script = json::object();
  {
    std::ifstream in(self + ".fake.json");
    if (in) script = json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    if (script.is_discarded() || !script.is_object()) {
      std::fprintf(stderr, "fake llama-server: bad script %s.fake.json\n", self.c_str());
      return 97;
    }
  }
  json env = json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.rfind("LLAMA_ARG_", 0) != 0 && kv.rfind("OMP_", 0) != 0 && kv.rfind("LLAMA_API_KEY=", 0) != 0) continue;
    size_t eq = kv.find('=');
    env[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  if (script.contains("record")) {
    std::string rec = script["record"].get<std::string>();
    std::ofstream(rec + ".tmp") << json{{"args", args}, {"env", env}, {"pid", ::getpid()}}.dump();
    std::rename((rec + ".tmp").c_str(), rec.c_str());
  }
  if (script.contains("launches")) {
    std::ofstream(script["launches"].get<std::string>(), std::ios::app) << json(args).dump() << "\n";
  }
  std::string err = script.value("stderr", std::string());
  if (!err.empty()) {
    std::fputs(err.c_str(), stderr);
    std::fflush(stderr);
  }

  const std::vector<int> health = script.value("health", std::vector<int>{200});
  const int exit_after = script.value("exit_after", 0);
  const int exit_code = script.value("exit_code", 0);
  const int stall_after = script.value("stall_after", 0);
  const std::string content = script.value("content", std::string("hello"));
  const std::string alias = Arg(args, "-a", Arg(args, "--alias", "model"));
  const int repeat = std::max(1, script.value("repeat", 1));
  const int chat_status = script.value("chat_status", 200);
  const bool echo = script.value("echo", false);
  std::vector<double> tps;
  if (script.contains("tps")) {
    if (script["tps"].is_array()) tps = script["tps"].get<std::vector<double>>();
    else tps.push_back(script["tps"].get<double>());
  }
  const int stream_delay_ms = script.value("stream_delay_ms", 0);
  const int reply_delay_ms = script.value("reply_delay_ms", 0);
  const std::string hold = script.value("hold", std::string());
  const std::string holding = script.value("holding", std::string());
  const std::string exit_after_head = script.value("exit_after_head", std::string());
  auto timings = [](double v) { return json{{"predicted_per_second", v}, {"predicted_n", 8}}; };
  const char* key_env = std::getenv("LLAMA_API_KEY");
  const std::string api_key = key_env ? key_env : "";
  const bool jinja = std::find(args.begin(), args.end(), "--jinja") != args.end();
  // Like llama-server: a request without the key is refused before anything else.
  auto unauthorized = [&](const net::Request& req, net::ResponseWriter& w) {
    if (api_key.empty() || req.headers.Get("Authorization") == "Bearer " + api_key) return false;
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    w.Write(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})");
    return true;
  };
  auto server_error = [](net::ResponseWriter& w, const std::string& message) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    w.Write(json{{"error", {{"code", 500}, {"message", message}, {"type", "server_error"}}}}.dump());
  };
  std::atomic<int> health_calls{0};
  std::atomic<bool> stalled{false};

  auto stall = [&](const net::Request& req) {
    while (stalled.load() && !req.stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };

  net::Router r;
  r.Handle("GET", "/health", [&](const net::Request& req, net::ResponseWriter& w) {
    stall(req);
    int n = health_calls.fetch_add(1) + 1;
    if (exit_after > 0 && n >= exit_after) {
      std::fprintf(stderr, "fake llama-server: exiting on cue\n");
      std::fflush(stderr);
      std::_Exit(exit_code);
    }
    if (stall_after > 0 && n >= stall_after) {
      stalled = true;
      stall(req);
      return;
    }
    int status = health[std::min<size_t>(n - 1, health.size() - 1)];
    w.WriteHeader(status);
    w.header().Set("Content-Type", "application/json");
    w.Write(status == 200 ? R"({"status":"ok"})" : R"({"error":{"code":503,"message":"Loading model"}})");
  });
  r.Handle("GET", "/props", [&](const net::Request& req, net::ResponseWriter& w) {
    stall(req);
    if (unauthorized(req, w)) return;
    w.header().Set("Content-Type", "application/json");
    // n_ctx is one slot's share of -c.
    const int slots = std::max(1, std::stoi(Arg(args, "--parallel", "1")));
    w.Write(json{{"total_slots", slots},
                 {"default_generation_settings", {{"n_ctx", std::stoi(Arg(args, "-c", "4096")) / slots}}}}
                .dump());
  });
  r.Handle("GET", "/metrics", [&](const net::Request& req, net::ResponseWriter& w) {
    stall(req);
    if (unauthorized(req, w)) return;
    w.header().Set("Content-Type", "text/plain; version=0.0.4");
    w.Write("# HELP llamacpp:requests_processing Number of requests processing.\n"
            "# TYPE llamacpp:requests_processing gauge\nllamacpp:requests_processing 0\n"
            "# HELP llamacpp:requests_deferred Number of requests deferred.\n"
            "# TYPE llamacpp:requests_deferred gauge\nllamacpp:requests_deferred 0\n");
  });
  auto sse = [](net::ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
  };
  r.Handle("POST", "/completion", [&](const net::Request& req, net::ResponseWriter& w) {
    stall(req);
    if (unauthorized(req, w)) return;
    json in = json::parse(req.body, nullptr, false);
    std::string prompt = in.is_object() ? in.value("prompt", std::string()) : std::string();
    int prompt_n = Tokens(prompt), out_n = Tokens(content);
    if (in.is_object() && in.value("stream", false)) {
      sse(w);
      w.Write("data: " + json{{"content", content}, {"stop", false}}.dump() + "\n\n");
      w.Write("data: " +
              json{{"content", ""}, {"stop", true}, {"tokens_evaluated", prompt_n}, {"tokens_predicted", out_n}}.dump() +
              "\n\n");
      return;
    }
    // Like llama-server, the answer carries its timings; the fake writes n_predict tokens.
    const int predicted = in.is_object() ? in.value("n_predict", out_n) : out_n;
    json timings = {{"prompt_n", prompt_n}, {"prompt_per_second", 900.0}, {"predicted_n", predicted},
                    {"predicted_per_second", 45.0}};
    w.header().Set("Content-Type", "application/json");
    w.Write(json{{"content", content},
                 {"stop", true},
                 {"tokens_evaluated", prompt_n},
                 {"tokens_predicted", out_n},
                 {"timings", timings}}
                .dump());
  });
  auto refuse = [&](net::ResponseWriter& w) {
    if (chat_status == 200) return false;
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(chat_status);
    w.Write(json{{"error", {{"code", chat_status}, {"message", "scripted failure"}}}}.dump());
    return true;
  };
  r.Handle("POST", "/v1/chat/completions", [&](const net::Request& req, net::ResponseWriter& w) {
    stall(req);
    if (unauthorized(req, w)) return;
    if (refuse(w)) return;
    json in = json::parse(req.body, nullptr, false);
    if (!exit_after_head.empty() && ::access(exit_after_head.c_str(), F_OK) == 0) {
      const bool streamed = in.is_object() && in.value("stream", false);
      w.header().Set("Content-Type", streamed ? "text/event-stream" : "application/json");
      w.WriteHeader(200);
      w.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the head is on its way
      ::_exit(9);
    }
    if (in.is_object() && in.contains("messages") && !in["messages"].is_array())
      return server_error(w, "Expected 'messages' to be an array");
    // The first tool's name, when the request offers tools.
    std::string tool;
    if (in.is_object() && in.contains("tools") && in["tools"].is_array() && !in["tools"].empty()) {
      if (!jinja) return server_error(w, "tools param requires --jinja flag");
      const json& t = in["tools"][0];
      if (t.is_object() && t.contains("function") && t["function"].is_object())
        tool = t["function"].value("name", std::string());
    }
    int prompt_n = 0;
    if (in.is_object() && in.contains("messages") && in["messages"].is_array())
      for (const auto& m : in["messages"])
        if (m.is_object() && m.contains("content") && m["content"].is_string())
          prompt_n += Tokens(m["content"].get<std::string>());
    int out_n = Tokens(content) * repeat;
    json usage = {{"prompt_tokens", prompt_n}, {"completion_tokens", out_n}, {"total_tokens", prompt_n + out_n}};
    // The final timings: fixed times of 2 ms a prompt token and 10 ms a generated one.
    auto final_timings = [&] {
      json t = {{"prompt_n", prompt_n}, {"prompt_ms", 2.0 * prompt_n}, {"predicted_n", out_n},
                {"predicted_ms", 10.0 * out_n}};
      if (!tps.empty()) t["predicted_per_second"] = tps.back();
      return t;
    };
    const json call = {{"index", 0},
                       {"id", "call_fake"},
                       {"type", "function"},
                       {"function", {{"name", tool}, {"arguments", "{}"}}}};
    if (in.is_object() && in.value("stream", false)) {
      sse(w);
      json chunk = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"model", alias}};
      chunk["choices"] = json::array(
          {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", nullptr}}}, {"finish_reason", nullptr}}});
      if (tps.size() >= 2) chunk["timings"] = timings(tps.front());
      w.Write("data: " + chunk.dump() + "\n\n");
      chunk.erase("timings");
      chunk["choices"] = json::array({{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}});
      const std::string event = "data: " + chunk.dump() + "\n\n";
      const bool paced = stream_delay_ms > 0 || !hold.empty();
      for (int i = 0; i < repeat; ++i) {
        if (stream_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stream_delay_ms));
        if (!w.Write(event)) return;
        if ((paced || i % 64 == 63) && !w.Flush()) return;
        if (i == 0 && !hold.empty() && !holding.empty()) std::ofstream(holding) << "held\n";
        if (i == 0 && !hold.empty())
          while (::access(hold.c_str(), F_OK) != 0) {
            if (req.stop.stop_requested()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
      }
      if (!tool.empty()) {
        chunk["choices"] = json::array({{{"index", 0}, {"delta", {{"tool_calls", {call}}}}, {"finish_reason", nullptr}}});
        w.Write("data: " + chunk.dump() + "\n\n");
      }
      chunk["choices"] = json::array(
          {{{"index", 0}, {"delta", json::object()}, {"finish_reason", tool.empty() ? "stop" : "tool_calls"}}});
      chunk["usage"] = usage;
      chunk["timings"] = final_timings();
      w.Write("data: " + chunk.dump() + "\n\n");
      w.Write("data: [DONE]\n\n");
      return;
    }
    if (reply_delay_ms > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reply_delay_ms);
      while (std::chrono::steady_clock::now() < until) {
        if (req.stop.stop_requested()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    json out = {{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"model", alias}, {"usage", usage}};
    std::string text;
    text.reserve(content.size() * repeat);
    for (int i = 0; i < repeat; ++i) text += content;
    json message = {{"role", "assistant"}, {"content", text}};
    if (!tool.empty()) message["tool_calls"] = json::array({call});
    out["choices"] = json::array(
        {{{"index", 0}, {"message", message}, {"finish_reason", tool.empty() ? "stop" : "tool_calls"}}});
    out["timings"] = final_timings();
    if (echo) {
      json headers = json::object();
      for (const auto& [k, v] : req.headers.fields()) headers[net::CanonicalHeaderKey(k)] = v;
      out["received"] = {{"body", req.body}, {"headers", headers}};
    }
    w.header().Set("Content-Type", "application/json");
    w.Write(out.dump());
  });
  r.Handle("POST", "/v1/embeddings", [&](const net::Request& req, net::ResponseWriter& w) {
    stall(req);
    if (unauthorized(req, w)) return;
    if (refuse(w)) return;
    json in = json::parse(req.body, nullptr, false);
    json inputs = in.is_object() && in.contains("input") ? in["input"] : json("");
    if (!inputs.is_array()) inputs = json::array({inputs});
    json data = json::array();
    int prompt_n = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::string text = inputs[i].is_string() ? inputs[i].get<std::string>() : inputs[i].dump();
      prompt_n += Tokens(text);
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", {0.25, -0.5, 1.0, double(text.size())}}});
    }
    w.header().Set("Content-Type", "application/json");
    w.Write(json{{"object", "list"},
                 {"model", "gpt-3.5-turbo"},
                 {"data", data},
                 {"usage", {{"prompt_tokens", prompt_n}, {"total_tokens", prompt_n}}}}
                .dump());
  });

  net::Service service = r.AsService();
  service.body_limit = [](const net::Request&) { return size_t{80} << 20; };
  net::Server srv(net::ServerOptions{}, service);
  std::string host = Arg(args, "--host", "127.0.0.1");
  std::string port = Arg(args, "--port", "8080");
  if (host.ends_with(".sock")) {
    // As the real server: a host ending in ".sock" is a Unix socket to bind (no port).
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (fd < 0 || host.size() >= sizeof sa.sun_path) {
      std::fprintf(stderr, "fake llama-server: listen: bad socket %s\n", host.c_str());
      return 1;
    }
    std::memcpy(sa.sun_path, host.data(), host.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
      std::fprintf(stderr, "fake llama-server: listen: %s: %s\n", host.c_str(), std::strerror(errno));
      return 1;
    }
    auto queue = srv.AddStreamListener(nullptr);
    std::fprintf(stderr, "fake llama-server: listening on %s\n", host.c_str());
    std::fflush(stderr);
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) (void)queue->Push(c, "unix");
      else if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  auto addr = srv.ListenTCP(host + ":" + port);
  if (!addr) {
    std::fprintf(stderr, "fake llama-server: listen: %s\n", addr.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "fake llama-server: listening on %s\n", addr->c_str());
  std::fflush(stderr);
  for (;;) ::pause();
}
