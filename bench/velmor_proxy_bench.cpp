// The client's platform proxy against a direct connection to the same loopback upstream.
// Two workloads on POST /v1/completions: a 64 MiB body streamed in 16 KiB pieces
// (throughput) and small answers of 20 SSE events (requests per second). The proxied road
// is the whole of it: guard, peer check, local token, proxy and the platform chain
// (Tor switch off, address failover).
// Each side runs twice, alternately, and keeps its best. Prints
//   ratio proxy_stream_vs_direct X
//   ratio proxy_small_vs_direct X
// When nginx is installed it also stands in the proxy's place as a plain reverse proxy in
// front of the same upstream, as the reference of what a proxy hop costs here:
//   ratio nginx_small_vs_direct X
// For profiling: PROFILE_SMALL=SECONDS sends only small requests through the proxy for
// that long (perf record -p on this process).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench/nginx_conf.h"
#include "client/app/endpoints.h"
#include "client/app/main/server.h"
#include "client/app/platform.h"
#include "client/app/tor.h"
#include "client/app/slots.h"
#include "client/app/store.h"
#include "net/client.h"
#include "net/router.h"
#include "net/server.h"
#include "platform/process.h"
#include "testing/kit/scratch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 16 * 1024;
constexpr size_t kBig = 64u << 20;
constexpr int kSmallRequests = 1000;

// Seconds for one streamed 64 MiB answer read through url.
double StreamOnce(net::Client& c, const std::string& url, const std::string& auth) {
  net::ClientRequest req{.method = "POST", .url = url, .body = "big"};
  req.headers.Set("Authorization", auth);
  size_t got = 0;
  auto t0 = Clock::now();
  auto r = c.Stream(
      req, [](const net::ClientResponse&) { return true; },
      [&](std::string_view p) {
        got += p.size();
        return true;
      });
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r || r->status != 200 || got != kBig) {
    std::fprintf(stderr, "stream failed: %s got %zu\n", r ? std::to_string(r->status).c_str() : r.error().message().c_str(), got);
    std::exit(1);
  }
  return s;
}

// Requests per second of small event-stream answers through url.
double SmallOnce(net::Client& c, const std::string& url, const std::string& auth) {
  net::ClientRequest req{.method = "POST", .url = url, .body = "small"};
  req.headers.Set("Authorization", auth);
  auto t0 = Clock::now();
  for (int i = 0; i < kSmallRequests; ++i) {
    auto r = c.Do(req);
    if (!r || r->status != 200 || r->body.find("data: [DONE]") == std::string::npos) {
      std::fprintf(stderr, "small request failed\n");
      std::exit(1);
    }
  }
  return kSmallRequests / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  net::Router up_router;
  const std::string piece(kChunk, 'x');
  up_router.Handle("POST", "/v1/completions", [&](const net::Request& req, net::ResponseWriter& w) {
    w.header().Set("Content-Type", "text/event-stream");
    if (req.body == "big") {
      for (size_t sent = 0; sent < kBig; sent += kChunk)
        if (!w.Write(piece) || !w.Flush()) return;
      return;
    }
    for (int i = 0; i < 20; ++i) {
      w.Write("data: {\"choices\":[{\"text\":\"token " + std::to_string(i) + "\"}]}\n\n");
      w.Flush();
    }
    w.Write("data: [DONE]\n\n");
  });
  net::Server upstream(net::ServerOptions{}, up_router.AsService());
  std::string up_addr = *upstream.ListenTCP("127.0.0.1:0");

  char tmpl[] = "/tmp/velmor_proxy_bench_XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto store = std::move(*velmor::OpenStore(dir, "https://gateway.example"));
  (void)store->SetKey("ondr-k-bench");
  (void)store->Update([](velmor::Config& c) { c.local_api = true; });
  std::string token = store->NewLocalToken().first;
  // The client's chain: Tor switch (off) over the address failover over one HTTP client.
  auto endpoints = velmor::OpenEndpoints(dir, {"https://gateway.example"});
  auto tor = std::make_shared<velmor::TorSwitch>(
      *store, std::make_shared<velmor::Failover>(std::make_shared<net::Client>(), endpoints), velmor::Defaults{});
  velmor::Platform platform("http://" + up_addr, tor);
  velmor::Server srv(*store, std::make_shared<velmor::PlatformClientTarget>(*store, platform),
                     std::make_shared<velmor::NoSharing>(dir), "0.3.5");
  net::ServerOptions so;
  so.header_timeout = std::chrono::seconds(10);
  so.max_body_bytes = velmor::kMaxProxyBody;
  net::Server page(so, srv.Handler("0"));
  std::string page_addr = *page.ListenTCP("127.0.0.1:0");

  const std::string via = "http://" + page_addr + "/v1/completions";
  const std::string direct = "http://" + up_addr + "/v1/completions";
  const std::string auth = "Bearer " + token;
  net::Client client;

  if (const char* p = std::getenv("PROFILE_SMALL"); p && *p) {
    const auto until = Clock::now() + std::chrono::duration<double>(std::atof(p));
    double best = 0;
    while (Clock::now() < until) best = std::max(best, SmallOnce(client, via, auth));
    std::printf("small proxy %.0f req/s\n", best);
    page.Shutdown(std::chrono::seconds(1));
    upstream.Shutdown(std::chrono::seconds(1));
    fs::remove_all(dir);
    return 0;
  }

  // nginx in the proxy's place, when it is installed.
  std::optional<platform::Process> nginx;
  std::string via_nginx;
  if (const std::string bin = bench::NginxProgram(); !bin.empty()) {
    const int port = testkit::freePort();
    const fs::path conf = bench::WriteNginxProxyConf(dir / "nginx", 2, port, up_addr);
    auto child = platform::Spawn({.argv = {bin, "-p", (dir / "nginx").string(), "-c", conf.string()},
                                  .stderr_sink = platform::Sink::Inherit(),
                                  .die_with_parent = true});
    if (!child) {
      std::fprintf(stderr, "velmor_proxy_bench: nginx: %s\n", child.error().message().c_str());
      return 1;
    }
    nginx.emplace(std::move(*child));
    via_nginx = "http://127.0.0.1:" + std::to_string(port) + "/v1/completions";
    net::ClientRequest req{.method = "POST", .url = via_nginx, .body = "small"};
    for (int i = 0; i < 500; ++i) {
      auto r = client.Do(req);
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  double best_stream_proxy = 1e9, best_stream_direct = 1e9, best_small_proxy = 0, best_small_direct = 0,
         best_small_nginx = 0;
  for (int round = 0; round < 2; ++round) {
    best_stream_proxy = std::min(best_stream_proxy, StreamOnce(client, via, auth));
    best_stream_direct = std::min(best_stream_direct, StreamOnce(client, direct, auth));
    best_small_proxy = std::max(best_small_proxy, SmallOnce(client, via, auth));
    best_small_direct = std::max(best_small_direct, SmallOnce(client, direct, auth));
    if (nginx) best_small_nginx = std::max(best_small_nginx, SmallOnce(client, via_nginx, auth));
  }
  double mib = static_cast<double>(kBig) / (1 << 20);
  std::printf("stream proxy %.0f MiB/s direct %.0f MiB/s\n", mib / best_stream_proxy, mib / best_stream_direct);
  std::printf("small proxy %.0f req/s direct %.0f req/s\n", best_small_proxy, best_small_direct);
  std::printf("ratio proxy_stream_vs_direct %.2f\n", best_stream_direct / best_stream_proxy);
  std::printf("ratio proxy_small_vs_direct %.2f\n", best_small_proxy / best_small_direct);
  if (nginx) {
    std::printf("small nginx %.0f req/s\n", best_small_nginx);
    std::printf("ratio nginx_small_vs_direct %.2f\n", best_small_nginx / best_small_direct);
    nginx->KillTree();
  } else {
    std::printf("nginx not installed (scripts/setup.sh bench): no nginx reference\n");
  }

  page.Shutdown(std::chrono::seconds(1));
  upstream.Shutdown(std::chrono::seconds(1));
  fs::remove_all(dir);
  return 0;
}
