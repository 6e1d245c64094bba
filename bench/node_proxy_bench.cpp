// The node's metering proxy (receipts on) against nginx proxy_pass in front of the same
// fake engine, for a JSON reply and an SSE stream; then /v1/e2e against the plain
// metered path. One load generator (our HTTP client, CONC threads with keep-alive
// connections) drives every side; the sides take turns, ROUNDS times each, and each
// keeps its best. nginx also plays the receipt ledger. Envelopes for /v1/e2e are sealed before timing starts.
//
// Then the memory of one 64 MiB embeddings request: the node runs in a process of its own
// (its engine in another), and the growth of its peak resident memory over the request is
// set against the body's size. Last, the replay guard of /v1/e2e: admissions per second
// with 1,000 and with 1,000,000 IDs remembered.
//
// Prints requests per second of each side and, at the end:
//   ratio metering_vs_nginx_json X, ratio metering_vs_nginx_sse X,
//   ratio metering_vs_nginx X (the lower), ratio e2e_vs_metered X,
//   ratio body_peak_over_size X, ratio replay_growth_1000x X (admissions per second at
//   1,000 remembered IDs over those at 1,000,000; 1 means no slowdown).
// Settings (environment): CONC (16), REQUESTS per run (6000), ROUNDS (2); PLAIN=1 sends no
// request IDs, so the proxy passes requests through without receipts (for comparison);
// ONLY=metering (or ONLY=metering_sse, ONLY=e2e, ONLY=nginx) runs the metered JSON side (or
// the metered SSE side, /v1/e2e, or nginx's JSON side) alone, REQUESTS times, for a profiler; WORKERS=1 runs metered requests on the server's workers instead
// of its event loops (for comparison).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/nginx_conf.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "dravok/node/meter/e2e_serve.h"
#include "dravok/node/meter/proxy.h"
#include "dravok/node/meter/submitters.h"
#include "dravok/wire/envelope.h"
#include "dravok/wire/tables.h"
#include "e2e/e2e.h"
#include "net/client.h"
#include "net/server.h"
#include "platform/process.h"
#include "testing/kit/scratch.h"

namespace {

namespace fs = std::filesystem;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

using testkit::freePort;

const std::string kJSONRequest = R"({"model":"tiny","messages":[{"role":"user","content":"one two three four"}]})";
const std::string kSSERequest =
    R"({"model":"tiny","stream":true,"messages":[{"role":"user","content":"one two three four"}]})";

// An engine that answers chat completions as llama-server does: a JSON object, or 16
// delta events, a usage event and [DONE].
std::string jsonReply() {
  return R"({"id":"chatcmpl-bench","object":"chat.completion","model":"tiny","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         std::string(400, 'a') +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":100,"total_tokens":104}})";
}

void engineHandler(const net::Request& req, net::ResponseWriter& w) {
  static const std::string json = jsonReply();
  if (req.body.find("\"stream\":true") == std::string::npos) {
    w.header().Set("Content-Type", "application/json");
    w.Write(json);
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  const std::string event =
      R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"word "}}]})"
      "\n\n";
  for (int i = 0; i < 16; ++i) {
    w.Write(event);
    w.Flush();
  }
  w.Write(R"(data: {"id":"chatcmpl-bench","choices":[],"usage":{"prompt_tokens":4,"completion_tokens":16}})"
          "\n\ndata: [DONE]\n\n");
}

struct Side {
  std::string name;
  std::string url;
  std::function<std::string(size_t i)> body;  // request i's body
  std::vector<std::pair<std::string, std::string>> headers;
};

// Requests per second over `requests` requests at `conc` at once; each request's whole
// reply is read.
double run(const Side& s, int conc, int requests) {
  std::atomic<int> next{0}, failures{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conc; ++c) {
    threads.emplace_back([&] {
      net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(30), .max_idle_per_host = 4});
      for (int i; (i = next.fetch_add(1)) < requests;) {
        net::ClientRequest r{.method = "POST", .url = s.url};
        r.headers.Set("Content-Type", "application/json");
        for (const auto& [k, v] : s.headers) r.headers.Set(k, v);
        if (!std::getenv("PLAIN")) r.headers.Set("X-Request-ID", "bench-" + s.name + "-" + std::to_string(i) + "-" + std::to_string(t0.time_since_epoch().count()));
        r.body = s.body(static_cast<size_t>(i));
        auto resp = client.Do(r);
        if (!resp || resp->status != 200) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failures > 0) std::fprintf(stderr, "%s: %d failed requests\n", s.name.c_str(), failures.load());
  return requests / secs;
}

// ---- the 64 MiB request, measured in a node process of its own ----

constexpr size_t kBigBody = size_t{64} << 20;

// A line from fd (without the line feed); empty at end of input.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void writeLine(int fd, const std::string& s) {
  std::string line = s + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
}

// kB of a "VmRSS:"/"VmHWM:" line of /proc/self/status.
long statusKB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}

// The engine: answers embeddings with a small JSON reply, whatever the body.
[[noreturn]] void bodyEngine(int out) {
  net::Router r;
  r.Handle("POST", "/v1/embeddings", [](const net::Request& req, net::ResponseWriter& w) {
    w.header().Set("Content-Type", "application/json");
    w.Write(R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,0.25]}],"model":"tiny","usage":{"prompt_tokens":)" +
            std::to_string(req.body.size() / 4) + R"(,"total_tokens":)" + std::to_string(req.body.size() / 4) + "}}");
  });
  net::Server srv(net::ServerOptions{.max_body_bytes = kBigBody + 1024}, r.AsService());
  writeLine(out, srv.ListenTCP("127.0.0.1:0").value());
  for (;;) ::pause();
}

// The node: proxy, its own ledger, the node API. Commands on ctl: "reset" forgets the
// peak and answers the resident kB; "peak" answers the peak kB.
[[noreturn]] void bodyNode(const std::string& engine, int ctl, int out) {
  base::log::SetSink(base::log::Format::kText, [](std::string_view) {});
  net::Router lr;
  lr.Handle("POST", "/v1/attestations", [](const net::Request&, net::ResponseWriter& w) { w.WriteHeader(200); });
  net::Server ledger(net::ServerOptions{}, lr.AsService());
  const std::string ledger_url = "http://" + ledger.ListenTCP("127.0.0.1:0").value();
  std::string tmpl = (fs::temp_directory_path() / "node_proxy_bench_body.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) _exit(2);
  auto key = wire::loadOrCreateKey(fs::path(tmpl) / "node.key").value();
  auto proxy = node::newMeteringProxy("http://" + engine, key.span(), "llama", ledger_url);
  proxy->spoolPath = node::receiptSpoolPath((fs::path(tmpl) / "node.key").string());
  proxy->startSubmitter();
  net::Service svc{.handler = proxy->AsHandler(),
                   .body_limit = [](const net::Request& h) { return node::nodeAPIBodyLimit(h); },
                   .run_inline = [p = proxy.get()](const net::Request& h) { return p->runsInline(h); }};
  net::Server api(net::ServerOptions{}, svc);
  writeLine(out, "http://" + api.ListenTCP("127.0.0.1:0").value());
  for (std::string cmd; !(cmd = readLine(ctl)).empty();) {
    if (cmd == "reset") {
      std::ofstream("/proc/self/clear_refs") << "5";
      writeLine(out, std::to_string(statusKB("VmRSS:")));
    } else {
      writeLine(out, std::to_string(statusKB("VmHWM:")));
    }
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  _exit(0);
}

struct BodyNode {
  pid_t engine_pid = -1, node_pid = -1;
  int ctl = -1, out = -1;
  std::string url;
};

// Forks the engine and the node; called before this process starts any thread.
BodyNode startBodyNode() {
  BodyNode b;
  int e[2], c[2], o[2];
  if (::pipe(e) != 0 || ::pipe(c) != 0 || ::pipe(o) != 0) std::exit(1);
  b.engine_pid = ::fork();
  if (b.engine_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    bodyEngine(e[1]);
  }
  const std::string engine = readLine(e[0]);
  b.node_pid = ::fork();
  if (b.node_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    bodyNode(engine, c[0], o[1]);
  }
  b.ctl = c[1];
  b.out = o[0];
  b.url = readLine(b.out);
  return b;
}

long askNode(const BodyNode& b, const std::string& cmd) {
  writeLine(b.ctl, cmd);
  return std::atol(readLine(b.out).c_str());
}

// Peak resident growth of the node over one metered request of exactly 64 MiB, in units
// of the body's size.
double bodyPeak(const BodyNode& b) {
  const std::string prefix = R"({"model":"tiny","input":")", suffix = R"("})";
  std::string body = prefix + std::string(kBigBody - prefix.size() - suffix.size(), 'w') + suffix;
  net::Client c(net::ClientOptions{.timeout = std::chrono::seconds(120)});
  auto send = [&](std::string_view what) {
    net::ClientRequest r{.method = "POST", .url = b.url + "/v1/embeddings"};
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("X-Request-ID", "big-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    r.headers.Set("X-Request-Time", "2025-06-01T12:00:00Z");
    r.body = std::string(what);
    auto resp = c.Do(r);
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "node_proxy_bench: 64 MiB request failed\n");
      std::exit(1);
    }
  };
  send(R"({"model":"tiny","input":"warm"})");
  const long base_kb = askNode(b, "reset");
  send(body);
  const long peak_kb = askNode(b, "peak");
  std::printf("node for one 64 MiB request: %ld KiB before, peak %ld KiB\n", base_kb, peak_kb);
  return double(peak_kb - base_kb) * 1024.0 / double(kBigBody);
}

// Admissions per second of fresh IDs into a replay memory that holds `held` IDs.
double admissionsPerSecond(size_t held, size_t measured) {
  base::FakeClock clock;
  node::e2eEndpoint ep(clock);
  auto k = e2e::GenerateKey(0x0020).value();
  ep.SetKey(k.private_key, "ref", clock.Now() + std::chrono::hours(1));
  std::string id(32, '0');
  auto next = [&, n = uint64_t{0}]() mutable {
    std::snprintf(id.data(), id.size() + 1, "%032llx", static_cast<unsigned long long>(n++));
    return id;
  };
  for (size_t i = 0; i < held; ++i) ep.admit("ref", next());
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < measured; ++i)
    if (!ep.admit("ref", next()).key) std::exit(1);
  return double(measured) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const BodyNode body_node = startBodyNode();
  wire::InitTables();
  base::log::SetSink(base::log::Format::kText, [](std::string_view) {});
  const int conc = envInt("CONC", 16), requests = envInt("REQUESTS", 6000), rounds = envInt("ROUNDS", 2);

  std::string tmpl = (fs::temp_directory_path() / "node_proxy_bench.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;

  // The engine, a ledger that takes every receipt, the node API with the proxy.
  net::Router engine_router;
  engine_router.Handle("POST", "/v1/chat/completions", engineHandler);
  net::Server engine(net::ServerOptions{}, engine_router.AsService());
  const std::string engine_url = "http://" + engine.ListenTCP("127.0.0.1:0").value();

  // nginx also stands for the receipt ledger (an outside peer): it takes every receipt.
  const int nginx_port = freePort(), ledger_port = freePort();
  const std::string ledger_url = "http://127.0.0.1:" + std::to_string(ledger_port);

  auto key = wire::loadOrCreateKey(dir / "node.key").value();
  auto proxy = node::newMeteringProxy(engine_url, key.span(), "llama", ledger_url);
  proxy->spoolPath = node::receiptSpoolPath((dir / "node.key").string());
  proxy->startSubmitter();
  auto e2e_key = e2e::GenerateKey(0x0020).value();
  proxy->e2e = std::make_shared<node::e2eEndpoint>();
  proxy->e2e->SetKey(e2e_key.private_key, "ref-bench", base::Time::Now() + std::chrono::hours(2));
  net::Service api_service{.handler = proxy->AsHandler(),
                           .body_limit = [](const net::Request& h) { return node::nodeAPIBodyLimit(h); },
                           .run_inline = [p = proxy.get(), workers = std::getenv("WORKERS") != nullptr](
                                             const net::Request& h) { return !workers && p->runsInline(h); }};
  net::Server api(net::ServerOptions{}, api_service);
  const std::string api_url = "http://" + api.ListenTCP("127.0.0.1:0").value();

  // nginx with as many workers as the node API server has I/O threads, keep-alive
  // connections to the engine and no buffering of replies.
  const std::string engine_hostport = engine_url.substr(7);
  const std::string nginx_bin = bench::NginxProgram();
  if (nginx_bin.empty()) {
    std::fprintf(stderr, "node_proxy_bench: nginx is not installed (scripts/setup.sh bench)\n");
    return 1;
  }
  const fs::path conf = bench::WriteNginxProxyConf(
      dir, 2, nginx_port, engine_hostport,
      "  server {\n    listen 127.0.0.1:" + std::to_string(ledger_port) +
          ";\n    location = /v1/attestations { return 200; }\n  }\n");
  auto nginx = platform::Spawn({.argv = {nginx_bin, "-p", dir.string(), "-c", conf.string()},
                                .stderr_sink = platform::Sink::Inherit(),
                                .die_with_parent = true});
  if (!nginx) {
    std::fprintf(stderr, "node_proxy_bench: nginx: %s\n", nginx.error().message().c_str());
    return 1;
  }
  const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port);
  {
    net::Client c;
    for (int i = 0; i < 500; ++i) {
      auto r = c.Do({.method = "POST", .url = nginx_url + "/v1/chat/completions", .body = kJSONRequest});
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::vector<std::pair<std::string, std::string>> gateway = {
      {"X-Request-Time", "2025-06-01T12:00:00Z"}, {"X-Gateway-ID", "gw-bench"}, {"X-Data-Class", "secret"}};
  auto fixed = [](const std::string& b) { return [b](size_t) { return b; }; };

  auto best = [&](const Side& a, const Side& b) {
    double ba = 0, bb = 0;
    run(a, conc, requests / 10);  // warm both paths
    run(b, conc, requests / 10);
    for (int r = 0; r < rounds; ++r) {
      ba = std::max(ba, run(a, conc, requests));
      bb = std::max(bb, run(b, conc, requests));
    }
    std::printf("%-22s %10.0f req/s\n%-22s %10.0f req/s\n", a.name.c_str(), ba, b.name.c_str(), bb);
    std::fflush(stdout);
    return std::pair{ba, bb};
  };

  auto finish = [&] {
    nginx->KillTree();
    api.Shutdown(std::chrono::seconds(2));
    proxy->waitReceipts();
    proxy.reset();
    node::releaseSubmitters();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  };
  const char* only_env = std::getenv("ONLY");
  const std::string only = only_env ? only_env : "";
  const Side metered_json{"metering_json", api_url + "/v1/chat/completions", fixed(kJSONRequest), gateway};
  if (only == "metering") {
    std::printf("metering_json %10.0f req/s\n", run(metered_json, conc, requests));
    return finish();
  }
  if (only == "metering_sse") {
    std::printf("metering_sse %10.0f req/s\n",
                run({"metering_sse", api_url + "/v1/chat/completions", fixed(kSSERequest), gateway}, conc, requests));
    return finish();
  }
  if (only == "nginx") {
    std::printf("nginx_json %10.0f req/s\n",
                run({"nginx_json", nginx_url + "/v1/chat/completions", fixed(kJSONRequest), gateway}, conc, requests));
    return finish();
  }
  const bool alone = !only.empty();
  auto [mj, nj] = alone ? std::pair{1.0, 1.0} : best(metered_json,
                       {"nginx_json", nginx_url + "/v1/chat/completions", fixed(kJSONRequest), gateway});
  auto [ms, ns] = alone ? std::pair{1.0, 1.0} : best({"metering_sse", api_url + "/v1/chat/completions", fixed(kSSERequest), gateway},
                       {"nginx_sse", nginx_url + "/v1/chat/completions", fixed(kSSERequest), gateway});

  // Envelopes, one per request of every e2e run (the warm-up included), sealed now.
  const size_t envelopes = static_cast<size_t>(alone ? requests : requests / 10 + requests * rounds);
  std::vector<std::string> sealed(envelopes);
  {
    std::vector<std::thread> ts;
    const size_t per = (envelopes + 7) / 8;
    for (size_t t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (size_t i = t * per; i < std::min(envelopes, (t + 1) * per); ++i) {
          auto s = e2e::SealRequest(e2e_key.public_key, "ref-bench", "tiny", "/v1/chat/completions",
                                    base::AsBytes(kJSONRequest));
          sealed[i] = base::json::Encode(s.value().envelope).value();
        }
      });
    for (auto& t : ts) t.join();
  }
  std::atomic<size_t> used{0};
  auto e2e_headers = gateway;
  e2e_headers.push_back({"X-Velmor-Model", "tiny"});
  e2e_headers.push_back({"X-Velmor-Path", "/v1/chat/completions"});
  const Side e2e_side{"e2e", api_url + "/v1/e2e", [&](size_t) { return sealed[used.fetch_add(1) % envelopes]; },
                      e2e_headers};
  if (alone) {
    std::printf("e2e %10.0f req/s\n", run(e2e_side, conc, requests));
    return finish();
  }
  auto [ee, em] = best(e2e_side,
                       {"metered", api_url + "/v1/chat/completions", fixed(kJSONRequest), gateway});

  std::printf("ratio metering_vs_nginx_json %.3f\n", mj / nj);
  std::printf("ratio metering_vs_nginx_sse %.3f\n", ms / ns);
  std::printf("ratio metering_vs_nginx %.3f\n", std::min(mj / nj, ms / ns));
  std::fflush(stdout);
  const double body_peak = bodyPeak(body_node);
  ::kill(body_node.node_pid, SIGKILL);
  ::kill(body_node.engine_pid, SIGKILL);
  ::waitpid(body_node.node_pid, nullptr, 0);
  ::waitpid(body_node.engine_pid, nullptr, 0);
  // Best of three each, alternating; 10,000 admissions timed each time.
  double small = 0, large = 0;
  for (int r = 0; r < 3; ++r) {
    small = std::max(small, admissionsPerSecond(1000, 10000));
    large = std::max(large, admissionsPerSecond(1000000, 10000));
  }
  std::printf("replay admissions     %10.0f /s from 1,000 IDs, %.0f /s from 1,000,000\n", small, large);
  std::printf("ratio e2e_vs_metered %.3f\n", ee / em);
  std::printf("ratio body_peak_over_size %.3f\n", body_peak);
  std::printf("ratio replay_growth_1000x %.3f\n", small / large);
  std::fflush(stdout);
  return finish();
}
