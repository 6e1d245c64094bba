// A described engine for the conformance suite's tests: serves health, chat (whole and
// streamed), embeddings, multipart transcription and PNG pictures, and misbehaves as
// --mode asks:
//
//   good               everything as expected, on 127.0.0.1
//   bind-all           the same on every address
//   one-chunk          a stream of a single piece
//   no-done            a stream that ends without [DONE]
//   equal-vectors      every text gets the same vector
//   nondeterministic   every answer differs
//   crash              writes a line to standard error and exits at once
//   never-healthy      /health always answers 503
//   stall              a stream never sends its first line
//   first-start-fails  exits on its first start (leaving a marker file in the working
//                      folder), serves from the second on
//
// With --model FILE it first checks that it can open the file (from its working folder) and
// exits like a failed load when it cannot.
//
//   fake-described-engine --port 9123 --mode good
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/router.h"
#include "net/server.h"

namespace {

using nlohmann::json;

std::string Arg(const std::vector<std::string>& args, const std::string& name, const std::string& def) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return def;
}

std::string Base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A deterministic vector of the text: byte sums in four buckets.
std::vector<double> Vector(const std::string& text) {
  std::vector<double> v(8, 0.0);
  for (size_t i = 0; i < text.size(); ++i) v[(uint8_t(text[i]) * 7 + i) % v.size()] += 1.0;
  return v;
}

std::string Prompt(const json& body) {
  if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty()) return "";
  const json& m = body["messages"].back();
  return m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string mode = Arg(args, "--mode", "good");
  const std::string port = Arg(args, "--port", "8080");

  if (mode == "crash") {
    std::fprintf(stderr, "fake engine: cannot load the model\n");
    return 3;
  }
  if (const std::string model = Arg(args, "--model", ""); !model.empty() && !std::ifstream(model)) {
    std::fprintf(stderr, "fake engine: model loading error: cannot open %s\n", model.c_str());
    return 3;
  }
  if (mode == "first-start-fails") {
    const char* marker = "first-start.marker";
    if (!std::filesystem::exists(marker)) {
      std::ofstream(marker) << "started once\n";
      std::fprintf(stderr, "fake engine: first start fails\n");
      return 4;
    }
  }

  std::atomic<int> counter{0};
  std::mutex parked_mu;
  std::vector<std::shared_ptr<net::Deferred>> parked;  // stalled streams, held until exit

  net::Router r;
  r.Handle("GET", "/health", [&](const net::Request&, net::ResponseWriter& w) {
    w.header().Set("Content-Type", "application/json");
    if (mode == "never-healthy") {
      w.WriteHeader(503);
      w.Write(R"({"status":"loading"})");
      return;
    }
    w.Write(R"({"status":"ok"})");
  });
  r.Handle("POST", "/v1/chat/completions", [&](const net::Request& req, net::ResponseWriter& w) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
      w.WriteHeader(400);
      w.Write("bad json");
      return;
    }
    std::string answer = "You said: " + Prompt(body);
    if (mode == "nondeterministic") answer += " #" + std::to_string(counter++);
    if (!body.value("stream", false)) {
      w.header().Set("Content-Type", "application/json");
      w.Write(json{{"object", "chat.completion"},
                   {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", answer}}}}}}}
                  .dump());
      return;
    }
    w.header().Set("Content-Type", "text/event-stream");
    if (mode == "stall") {
      std::lock_guard<std::mutex> held(parked_mu);
      parked.push_back(w.Park());
      return;
    }
    int pieces = mode == "one-chunk" ? 1 : std::max(2, std::min(body.value("max_tokens", 16), 2048));
    bool slow = pieces > 100;
    for (int i = 0; i < pieces; ++i) {
      json chunk{{"object", "chat.completion.chunk"},
                 {"choices", {{{"index", 0}, {"delta", {{"content", "w" + std::to_string(i) + " "}}}}}}};
      if (!w.Write("data: " + chunk.dump() + "\n\n") || !w.Flush()) return;
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (mode != "no-done") w.Write("data: [DONE]\n\n");
  });
  r.Handle("POST", "/v1/embeddings", [&](const net::Request& req, net::ResponseWriter& w) {
    json body = json::parse(req.body, nullptr, false);
    json data = json::array();
    if (!body.is_discarded() && body.contains("input")) {
      json in = body["input"].is_array() ? body["input"] : json::array({body["input"]});
      for (size_t i = 0; i < in.size(); ++i) {
        std::string text = in[i].is_string() ? in[i].get<std::string>() : in[i].dump();
        data.push_back({{"index", i}, {"embedding", Vector(mode == "equal-vectors" ? "same" : text)}});
      }
    }
    w.header().Set("Content-Type", "application/json");
    w.Write(json{{"object", "list"}, {"data", data}}.dump());
  });
  r.Handle("POST", "/v1/audio/transcriptions", [&](const net::Request& req, net::ResponseWriter& w) {
    std::string type = req.headers.Get("Content-Type");
    if (type.find("multipart/form-data") == std::string::npos || req.body.find("name=\"file\"") == std::string::npos) {
      w.WriteHeader(400);
      w.Write("want a multipart form with a file");
      return;
    }
    w.header().Set("Content-Type", "application/json");
    w.Write(json{{"text", "Hello, world."}}.dump());
  });
  r.Handle("POST", "/v1/images/generations", [&](const net::Request&, net::ResponseWriter& w) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += std::string("\0\0\0\rIHDR", 8) + "fake picture bytes";
    w.header().Set("Content-Type", "application/json");
    w.Write(json{{"created", 0}, {"data", {{{"b64_json", Base64(png)}}}}}.dump());
  });

  net::Server srv(net::ServerOptions{}, r.AsService());
  std::string host = mode == "bind-all" ? "0.0.0.0" : "127.0.0.1";
  auto addr = srv.ListenTCP(host + ":" + port);
  if (!addr) {
    std::fprintf(stderr, "fake engine: listen: %s\n", addr.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "fake engine: listening on %s (%s)\n", addr->c_str(), mode.c_str());
  std::fflush(stderr);
  for (;;) ::pause();
}
