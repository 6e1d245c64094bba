// Controller hot paths.
//
// 1. Assignment fetches over keep-alive mutual TLS from several threads, each with its
//    own node identity, against a controller holding 10,000 registered, assigned nodes
//    read from a generated state file; the reference is GET /v1/ping (204) on the same
//    server and TLS context. Both run alternately, twice each; each keeps its best.
// 2. One housekeeping step without a state path, 100 models x 2 replicas placed and
//    live, at 1,000 and at 10,000 live nodes of equal speed (best of three each).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "bench/controller_fixture.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/time.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/sched/place.h"
#include "net/server.h"
#include "pki/ca.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "testing/ca/testca.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchfixture::Catalog;
using benchfixture::GPUNode;

// The index plus one as 32 lower-case hex digits, padded with zeros: 0 ends in 01 and 9 ends in
// 0a, so no ID is all zeros and each index has its own. The buffer's 33rd byte holds the
// terminator.
std::string GeneratedID(int i) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", i + 1);
  return buf;
}

// Requests per second of `threads` clients fetching their own URL for `seconds`.
double Rate(const std::vector<std::shared_ptr<pki::HTTPClient>>& clients, const std::vector<std::string>& urls,
            int want_status, double seconds) {
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  // One deadline is set before any thread starts, so all of them stop together. It is checked only
  // between requests, so a request under way at the deadline still finishes and counts.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  for (size_t i = 0; i < clients.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The other captures are
    // references, valid because the threads are joined before this function returns.
    threads.emplace_back([&, i] {
      int64_t n = 0;
      while (Clock::now() < end) {
        auto resp = clients[i]->Do({.method = "GET", .url = urls[i]});
        if (!resp || resp->status != want_status) {
          // The exchange lets only the first failing thread print; the others just stop.
          if (!failed.exchange(true)) {
            std::fprintf(stderr, "request failed: %s\n",
                         resp ? (std::to_string(resp->status) + " " + resp->body).c_str() : resp.error().message().c_str());
          }
          break;
        }
        ++n;
      }
      // Each thread counts locally and adds its total once, so the shared counter costs nothing
      // during the requests.
      done += n;
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The divisor is the time until the last join, not the nominal seconds, so requests that overran
  // the deadline are paid for. One failure makes the whole result 0, which loses to any good round
  // when the caller takes the maximum.
  return failed ? 0 : static_cast<double>(done) / elapsed;
}

// One controller is filled and saved, then a second one loads that file and serves it. Returns 0
// only if both kinds of request reached a rate above zero.
int AssignmentVsPing(int threads, double seconds) {
  testca::TestCA ca;
  const auto catalog = Catalog(100, 100);
  const std::filesystem::path state = ca.Folder() / "state.json";
  constexpr int kNodes = 10000;

  std::vector<std::shared_ptr<pki::Identity>> ids;
  for (int i = 0; i < threads; ++i) ids.push_back(ca.NewIdentity("node"));
  {
    auto gen = controller::NewController(catalog);
    gen->StatePath = state.string();
    controller::Lock held(gen->mu);
    for (int i = 0; i < kNodes; ++i) {
      // Generated nodes get a key of their own, since the state file's IDs must match.
      base::Bytes key(32);
      // Byte k is one of the four bytes of i plus 31 * k, modulo 256. For i = 258 the key starts
      // 2, 32, 62, 93, and byte 4 is 126. The first four bytes alone tell any two nodes apart.
      for (size_t k = 0; k < key.size(); ++k) key[k] = static_cast<uint8_t>((i >> (8 * (k % 4))) + 31 * k);
      // The first nodes are the client threads' own identities: the second half of the identity's
      // key and its own ID replace the generated ones, so the assignment URLs built below name
      // nodes that exist in the state.
      if (i < threads) key.assign(ids[i]->Key().data() + 32, ids[i]->Key().data() + 64);
      const std::string id = i < threads ? ids[i]->Self().ID : wire::NodeID(key);
      gen->idents.nodes[id] = GPUNode("node-" + std::to_string(i));
      gen->idents.keys[id] = key;
      // The nodes go round the catalog: 10,000 nodes over 100 models gives each model the 100
      // replicas it asks for.
      gen->placement.assigned[id] = controller::wholeReplica(catalog[i % catalog.size()], "llama.cpp-cuda", true);
      gen->idents.trust[id] = i % 3 == 0 ? "partner" : "volunteer";
    }
    if (auto st = gen->saveLocked(held); !st) {
      std::fprintf(stderr, "writing the state file: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  auto c = controller::NewController(catalog);
  c->LedgerURL = "https://ledger.example";
  if (auto st = c->LoadState(state); !st) {
    std::fprintf(stderr, "loading the state file: %s\n", st.error().message().c_str());
    return 1;
  }
  auto loaded = pki::LoadOrCreateCA(ca.Folder());
  if (!loaded) return 1;
  c->CA = std::make_shared<pki::CA>(std::move(*loaded));
  auto ctl = ca.NewIdentity("controller");
  auto ctx = testca::ServerContext(*ctl, pki::ClientCerts::kRequested);
  auto router = c->Handler();
  router->Handle("GET", "/v1/ping", [](const net::Request&, net::ResponseWriter& w) { net::WriteNoContent(w); });
  net::ServerOptions opts;
  opts.idle_timeout = std::chrono::milliseconds(0);
  net::Server srv(opts, router->AsService());
  auto addr = srv.ListenTLS("127.0.0.1:0", ctx.get());
  if (!addr) {
    std::fprintf(stderr, "listen: %s\n", addr.error().message().c_str());
    return 1;
  }
  std::vector<std::shared_ptr<pki::HTTPClient>> clients;
  std::vector<std::string> ping_urls, assign_urls;
  for (const auto& id : ids) {
    clients.push_back(id->HTTPClient(pki::ExpectRole("controller")));
    ping_urls.push_back("https://" + *addr + "/v1/ping");
    assign_urls.push_back("https://" + *addr + "/v1/nodes/" + id->Self().ID + "/assignment");
  }
  // Warm the connections.
  Rate(clients, ping_urls, 204, 0.5);
  // A best of 0 means that both rounds of that kind failed.
  double ping = 0, assign = 0;
  for (int round = 0; round < 2; ++round) {
    ping = std::max(ping, Rate(clients, ping_urls, 204, seconds));
    assign = std::max(assign, Rate(clients, assign_urls, 200, seconds));
  }
  srv.Shutdown(std::chrono::seconds(1));
  std::printf("nodes %d, client threads %d, %.0f s per round\n", kNodes, threads, seconds);
  std::printf("ping_per_s %.0f\n", ping);
  std::printf("assignment_per_s %.0f\n", assign);
  std::printf("ratio assignment_vs_ping %.3f\n", ping > 0 ? assign / ping : 0);
  return ping > 0 && assign > 0 ? 0 : 1;
}

// Seconds of one housekeeping step with `nodes` live nodes, best of three.
double ReapTime(int nodes) {
  // This clock stands still, so the nodes and instances stamped with it below have age zero in
  // every timed step. It is declared before the controller, which keeps a pointer to it.
  base::FakeClock clock(base::Time::FromUnix(1767323045, 0));
  auto c = controller::NewController(Catalog(100, 2));
  c->Clock = &clock;
  {
    controller::Lock held(c->mu);
    for (int i = 0; i < nodes; ++i) {
      const std::string id = GeneratedID(i);
      c->idents.nodes[id] = GPUNode("node-" + std::to_string(i));
      c->placement.seen[id] = clock.Now();
    }
    // Planning needs the nodes and their last-seen times in place, and it fills the assignments
    // that the next loop turns into live instances.
    c->replanLocked(held);  // 100 models x 2 replicas
    for (const auto& [id, a] : c->placement.assigned) {
      c->placement.instances[id] = {wire::Instance{.Model = a.Model, .Endpoint = "https://" + id, .Engine = a.Engine,
                                         .GPU = true},
                          clock.Now()};
    }
    // A wrong count only warns; the timing still runs and is printed.
    if (c->placement.assigned.size() != 200) std::fprintf(stderr, "placed %zu replicas, not 200\n", c->placement.assigned.size());
  }
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    // The lock taken for the set-up was released at the end of its block, and is taken again only
    // after the last step.
    c->Reap();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  controller::Lock held(c->mu);
  // The time stands for a steady step only if nothing moved, so the replica count and the
  // migrations are checked once the timing is over.
  if (c->placement.assigned.size() != 200 || !c->placement.migrating.empty()) std::fprintf(stderr, "the step changed placements\n");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet fs("controller_bench", base::ErrorHandling::kExitOnError);
  int64_t* threads = fs.Int("threads", 4, "client threads, each with its own node identity");
  int64_t* seconds = fs.Int("seconds", 10, "length of each fetch round");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs.Parse(args)) return 2;
  // Set before the first controller is made, so that writing log lines does not weigh on the
  // timings.
  base::log::SetSink(base::log::Format::kText, [](std::string_view) {});  // the set-up logs each placement

  // A failure here does not stop the housekeeping runs; it only becomes the exit code.
  int rc = AssignmentVsPing(static_cast<int>(*threads), static_cast<double>(*seconds));
  const double small = ReapTime(1000);
  const double large = ReapTime(10000);
  std::printf("reap_1000_ms %.2f\n", small * 1e3);
  std::printf("reap_10000_ms %.2f\n", large * 1e3);
  // Ten times the nodes: 10 means the step grows in line with them, 1 that it does not depend on
  // them. For example, 2 ms and 20 ms give 10.00.
  std::printf("ratio reap_growth_10x %.2f\n", large / small);
  return rc;
}
