// A stand-in for the speech program velmor-asr. It listens on 127.0.0.1 at --port and is
// scripted by "<program path>.fake.json":
//
//   {"record": "/tmp/x/asr-calls",     // each start appends a line {"args": [...], "pid": n}
//    "health_delay_ms": 0,             // /health answers 503 until this long after start
//    "exit_after": 0, "exit_code": 3,  // exit after this many /health calls (0: never)
//    "status": 200,                    // status of transcription answers
//    "audio_seconds": "2.5",           // X-Audio-Seconds of every answer ("" leaves it out)
//    "engine_seconds": "0.25",         // X-Engine-Seconds likewise
//    "pause_while": "/tmp/x/wait",     // an answer waits after its head while this file exists
//    "exit_after_head": "/tmp/x/die"}  // while this file exists, an answer sends its head,
//                                      // then the program dies before any body
//
// POST /v1/audio/transcriptions answers {"content_type": "<as received>", "bytes": n}; with
// VELMOR_ASR_API_KEY set it answers 401 unless the request carries "Authorization: Bearer
// <key>". The record notes whether the key and OMP_WAIT_POLICY were set ("key", "omp").
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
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

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  json script = json::object();
  {
    std::ifstream in(self + ".fake.json");
    if (in) script = json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    if (script.is_discarded() || !script.is_object()) {
      std::fprintf(stderr, "fake velmor-asr: bad script %s.fake.json\n", self.c_str());
      return 97;
    }
  }
  const char* key_env = std::getenv("VELMOR_ASR_API_KEY");
  const std::string api_key = key_env ? key_env : "";
  const char* omp = std::getenv("OMP_WAIT_POLICY");
  if (script.contains("record"))
    std::ofstream(script["record"].get<std::string>(), std::ios::app)
        << json{{"args", args}, {"pid", ::getpid()}, {"key", api_key}, {"omp", omp ? omp : ""}}.dump() << "\n";
  const int delay_ms = script.value("health_delay_ms", 0);
  const int exit_after = script.value("exit_after", 0);
  const int exit_code = script.value("exit_code", 0);
  const int status = script.value("status", 200);
  const std::string audio = script.value("audio_seconds", std::string("2.5"));
  const std::string engine = script.value("engine_seconds", std::string("0.25"));
  const std::string pause = script.value("pause_while", std::string());
  const std::string exit_after_head = script.value("exit_after_head", std::string());
  std::atomic<int> health_calls{0};

  net::Router r;
  r.Handle("GET", "/health", [&](const net::Request&, net::ResponseWriter& w) {
    int n = health_calls.fetch_add(1) + 1;
    if (exit_after > 0 && n >= exit_after) {
      std::fprintf(stderr, "fake velmor-asr: exiting on cue\n");
      std::fflush(stderr);
      std::_Exit(exit_code);
    }
    bool ready = std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(delay_ms);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(ready ? 200 : 503);
    w.Write(ready ? R"({"status":"ok"})" : R"({"status":"loading"})");
  });
  r.Handle("POST", "/v1/audio/transcriptions", [&](const net::Request& req, net::ResponseWriter& w) {
    w.header().Set("Content-Type", "application/json");
    if (!api_key.empty() && req.headers.Get("Authorization") != "Bearer " + api_key) {
      w.WriteHeader(401);
      w.Write(R"({"error":{"message":"Invalid API Key"}})");
      return;
    }
    if (!audio.empty()) w.header().Set("X-Audio-Seconds", audio);
    if (!engine.empty()) w.header().Set("X-Engine-Seconds", engine);
    w.WriteHeader(status);
    if (!exit_after_head.empty() && ::access(exit_after_head.c_str(), F_OK) == 0) {
      w.Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the head is on its way
      ::_exit(9);
    }
    std::string out =
        json{{"content_type", req.headers.Get("Content-Type")}, {"bytes", req.body.size()}}.dump();
    if (!pause.empty() && ::access(pause.c_str(), F_OK) == 0) {
      w.Write(out.substr(0, 1));
      if (!w.Flush()) return;
      while (::access(pause.c_str(), F_OK) == 0) {
        if (req.stop.stop_requested()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      out.erase(0, 1);
    }
    w.Write(out);
  });

  net::Service service = r.AsService();
  service.body_limit = [](const net::Request&) { return size_t{128} << 20; };
  net::Server srv(net::ServerOptions{}, service);
  auto addr = srv.ListenTCP("127.0.0.1:" + Arg(args, "--port", "8000"));
  if (!addr) {
    std::fprintf(stderr, "fake velmor-asr: listen: %s\n", addr.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "fake velmor-asr: listening on %s\n", addr->c_str());
  std::fflush(stderr);
  for (;;) ::pause();
}
