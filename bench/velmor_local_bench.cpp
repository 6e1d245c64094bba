// Streamed chat through a real velmor to a local model against the same fake llama-server
// asked directly. velmor (velmor-test with loopback defaults, a temporary data folder, the
// local API on, one model file in models/, the fake engine in llama/cpu) and a second copy
// of the fake engine started by hand; C concurrent clients each send R chat completions
// of N events. Each side runs alternately, five times, and keeps its best. Prints
//   local  <events/s> events/s  direct <events/s> events/s   (streamed)
//   ratio local_vs_direct X
//   ratio local_vs_direct_json X     (whole JSON answers, requests per second)
// When nginx is installed it runs in velmor's place as a plain reverse proxy in front of
// the direct engine (two workers like velmor's two I/O threads, kept-alive upstream
// connections, no buffering), as the reference of what a proxy hop costs here:
//   ratio nginx_vs_direct X, ratio nginx_vs_direct_json X
// CLIENTS=1 (or another count) replaces C=4; one client shows the latency velmor adds.
// For profiling: "velmor_local_bench stream|json SECONDS" prints velmor's process id and
// sends only that kind of request through velmor for that long (attach perf to the id).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/nginx_conf.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "testing/kit/scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// C: 4, or CLIENTS from the environment (1 shows the latency one request adds).
const int kClients = [] {
  const char* c = std::getenv("CLIENTS");
  return c && std::atoi(c) > 0 ? std::atoi(c) : 4;
}();
constexpr int kRequests = 100;   // R per client
constexpr int kEvents = 512;     // N per answer
constexpr int kRounds = 5;
const std::string kToken = "bench-local-token-0123456789";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "velmor_local_bench: %s\n", what.c_str());
  std::exit(1);
}

using testkit::freePort;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Starts argv in a process group of its own with extra environment variables, output to log.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> env(extra_env);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> a, v;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : env) v.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  v.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, &attr, a.data(), v.data()) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

void stop(pid_t pid) {
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

template <class F>
void waitFor(F ok, const std::string& what) {
  for (int i = 0; i < 1000; ++i) {
    if (ok()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  die("timed out waiting for " + what);
}

std::string chatBody(bool stream) {
  return std::string(R"({"model":"local/bench","stream":)") + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":"count"}]})";
}

// Counts the events of a streamed answer as it goes by ("data: {" openings, also when one
// is split between pieces) and keeps only its last bytes, so the client side stays cheap.
struct EventCounter {
  int events = 0;
  std::string carry;  // the last few bytes of the previous piece
  std::string tail;   // the answer's last bytes
  void Add(std::string_view piece) {
    std::string joined = carry;
    joined.append(piece.substr(0, 8));
    for (size_t at = joined.find("data: {"); at != std::string::npos; at = joined.find("data: {", at + 1))
      if (at < carry.size()) ++events;  // begins in the carry: not seen in piece alone
    for (size_t at = piece.find("data: {"); at != std::string::npos; at = piece.find("data: {", at + 1)) ++events;
    const size_t keep = std::min<size_t>(piece.size(), 6);
    carry.assign(piece.substr(piece.size() - keep));
    tail.append(piece.substr(piece.size() - std::min<size_t>(piece.size(), 256)));
    if (tail.size() > 256) tail.erase(0, tail.size() - 64);
  }
};

// C clients, R requests each: streamed events per second, or whole answers per second.
double run(const std::string& url, bool stream) {
  std::atomic<bool> failed{false};
  const std::string body = chatBody(stream);
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      net::Client client;
      for (int i = 0; i < kRequests && !failed; ++i) {
        net::ClientRequest req{.method = "POST", .url = url, .body = body};
        req.headers.Set("Authorization", "Bearer " + kToken);
        req.headers.Set("Content-Type", "application/json");
        EventCounter got;
        auto r = client.Stream(
            req, [](const net::ClientResponse&) { return true; },
            [&](std::string_view p) {
              got.Add(p);
              return true;
            });
        const bool ok = r && r->status == 200 &&
                        (stream ? got.events >= kEvents && got.tail.find("[DONE]") != std::string::npos
                                : got.tail.find("}") != std::string::npos);
        if (!ok) {
          std::fprintf(stderr, "request failed: %s %s\n", r ? std::to_string(r->status).c_str() : r.error().message().c_str(),
                       got.tail.c_str());
          failed = true;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failed) die("a request failed");
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  double n = double(kClients) * kRequests * (stream ? kEvents : 1);
  return n / s;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tests;
  if (const char* d = std::getenv("DV_TESTS_DIR"); d && *d) tests = d;
  else tests = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests";
  const fs::path velmor = tests / "velmor-test", fake = tests / "fake_llama_server";
  if (!fs::exists(velmor) || !fs::exists(fake)) die("build velmor-test and fake_llama_server first (looked in " + tests.string() + ")");
  const std::string load = argc > 1 ? argv[1] : "";
  const double load_seconds = argc > 2 ? std::atof(argv[2]) : 10;
  if (!load.empty() && load != "stream" && load != "json") die("usage: velmor_local_bench [stream|json SECONDS]");

  char tmpl[] = "/tmp/velmor_local_bench_XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path data = root / "data", home = root / "home";
  fs::create_directories(home);
  const std::string script = std::string(R"({"content":"tok ","repeat":)") + std::to_string(kEvents) + "}";
  writeFile(data / "config.json", R"({"local_api":true})");
  writeFile(data / "local-api.token", kToken + "\n");
  writeFile(data / "models" / "bench.gguf", "GGUF bench weights");
  fs::create_directories(data / "llama" / "cpu");
  fs::create_symlink(fake, data / "llama" / "cpu" / "llama-server");
  writeFile(data / "llama" / "cpu" / "llama-server.fake.json", script);
  fs::create_directories(root / "direct");
  fs::create_symlink(fake, root / "direct" / "llama-server");
  writeFile(root / "direct" / "llama-server.fake.json", script);

  const int page_port = freePort();
  writeFile(root / "defaults.json", R"({"gateway":"http://127.0.0.1:9","chat_service":"http://127.0.0.1:9",)"
                                    R"("manifest_mirror":"http://127.0.0.1:9/client/manifest.json",)"
                                    R"("gateway_onion":"127.0.0.1","chat_onion":"127.0.0.1","port":)" +
                                        std::to_string(page_port) + "}");
  const std::string listen = "127.0.0.1:" + std::to_string(page_port);
  pid_t vpid = start({velmor.string(), "-no-browser", "-data", data.string(), "-listen", listen, "-update-url",
                      "http://127.0.0.1:9/client/manifest.json"},
                     {"VELMOR_TEST_DEFAULTS=" + (root / "defaults.json").string(), "HOME=" + home.string(),
                      "XDG_CONFIG_HOME=" + (home / ".config").string()},
                     root / "velmor.log");
  const int direct_port = freePort();
  pid_t dpid = start({(root / "direct" / "llama-server").string(), "--host", "127.0.0.1", "--port",
                      std::to_string(direct_port)},
                     {}, root / "direct.log");

  // nginx in velmor's place, in front of the direct engine, when it is installed.
  const std::string nginx_bin = bench::NginxProgram();
  const int nginx_port = nginx_bin.empty() ? 0 : freePort();
  pid_t npid = 0;
  if (!nginx_bin.empty()) {
    const fs::path nd = root / "nginx";
    const fs::path conf = bench::WriteNginxProxyConf(nd, 2, nginx_port, "127.0.0.1:" + std::to_string(direct_port));
    npid = start({nginx_bin, "-p", nd.string(), "-c", conf.string()}, {}, root / "nginx.log");
  }

  net::Client probe;
  waitFor([&] {
    auto r = probe.Do({.method = "GET", .url = "http://" + listen + "/"});
    return r && r->headers.Get("X-Velmor") == "1";
  }, "velmor's page");
  waitFor([&] {
    auto r = probe.Do({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(direct_port) + "/health"});
    return r && r->status == 200;
  }, "the direct engine");
  const std::string via_nginx = "http://127.0.0.1:" + std::to_string(nginx_port) + "/v1/chat/completions";
  if (npid)
    waitFor([&] {
      auto r = probe.Do({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/health"});
      return r && r->status == 200;
    }, "nginx");

  const std::string via = "http://" + listen + "/v1/chat/completions";
  const std::string direct = "http://127.0.0.1:" + std::to_string(direct_port) + "/v1/chat/completions";
  // The first request through velmor starts its engine; neither side is measured cold.
  run(via, true);
  run(direct, true);

  if (!load.empty()) {
    std::printf("velmor pid %d\n", int(vpid));
    std::fflush(stdout);
    const auto until = Clock::now() + std::chrono::duration<double>(load_seconds);
    double best = 0;
    long rounds = 0;
    for (; Clock::now() < until; ++rounds) best = std::max(best, run(via, load == "stream"));
    std::printf("%s through velmor %.0f per second, %ld requests\n", load.c_str(), best,
                rounds * kClients * kRequests);
    stop(vpid);
    stop(dpid);
    if (npid) stop(npid);
    fs::remove_all(root);
    return 0;
  }

  double local_s = 0, direct_s = 0, local_j = 0, direct_j = 0, nginx_s = 0, nginx_j = 0;
  if (npid) run(via_nginx, true);
  for (int round = 0; round < kRounds; ++round) {
    local_s = std::max(local_s, run(via, true));
    direct_s = std::max(direct_s, run(direct, true));
    if (npid) nginx_s = std::max(nginx_s, run(via_nginx, true));
    local_j = std::max(local_j, run(via, false));
    direct_j = std::max(direct_j, run(direct, false));
    if (npid) nginx_j = std::max(nginx_j, run(via_nginx, false));
  }
  std::printf("clients %d requests %d events %d\n", kClients, kRequests, kEvents);
  std::printf("streamed local %.0f events/s direct %.0f events/s\n", local_s, direct_s);
  std::printf("json local %.0f req/s direct %.0f req/s\n", local_j, direct_j);
  std::printf("ratio local_vs_direct %.2f\n", local_s / direct_s);
  std::printf("ratio local_vs_direct_json %.2f\n", local_j / direct_j);
  if (npid) {
    std::printf("nginx streamed %.0f events/s json %.0f req/s\n", nginx_s, nginx_j);
    std::printf("ratio nginx_vs_direct %.2f\n", nginx_s / direct_s);
    std::printf("ratio nginx_vs_direct_json %.2f\n", nginx_j / direct_j);
  } else {
    std::printf("nginx not installed (scripts/setup.sh bench): no nginx reference\n");
  }

  stop(vpid);
  stop(dpid);
  if (npid) stop(npid);
  fs::remove_all(root);
  return 0;
}
