// The controller at a platform's scale: a state of 10,000 registered nodes with
// descriptors and assignments, 100,000 accounts each with an API key and journal
// history, and 3,000 attestation records, saved to disk (fsync on) and served over
// plain HTTP on loopback.
//
//   encode_mb_per_s             base::json::EncodeIndent of the whole state in one pass
//   load_ms                     a fresh controller's LoadState of that file and journal,
//                               its save cache filled
//   write_p99_ms_10k            p99 of credit, limits, trust, catalog PUT and registration
//                               requests from 16 concurrent clients
//   writes_per_s_100k_accounts  credits per second from 64 concurrent clients
//   fetch_max_ms_after_start    the slowest assignment fetch of 16 clients polling from a
//                               freshly loaded controller's first answer for 60 s, while
//                               Reap steps every 5 s (the first ending in the first save);
//                               the charged-request spool holds -charged-ids IDs (1 M; a
//                               platform at 40 usage records a second keeps about 10 M)
//   fetch_max_ms_during_saves   the slowest assignment fetch while writers run and Reap
//                               steps (each ending in a save) every 5 s
//   admission_ms_3k             one attestation record admitted and saved (median of 20) in
//                               a state of 3,000 nodes and 3,000 attestation records
//   admission_ms_full           (plain line) the same in the whole large state
//   save_ms_full                (plain line) one save of the whole large state: the floor
//                               under every write's latency at that size
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "bench/controller_fixture.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/sched/place.h"
#include "dravok/wire/envelope.h"
#include "net/client.h"
#include "net/server.h"
#include "pki/cert.h"
#include "pki/x509gen.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kNodes = 10000;
constexpr int kAccounts = 100000;
constexpr int kAttest = 3000;
constexpr int kHistory = 3;  // journal lines per account

// How much a filled state holds.
struct Size {
  int nodes, accounts, attest;
};
constexpr Size kFull{kNodes, kAccounts, kAttest};
constexpr Size kAdmission{3000, 0, 3000};  // the state the admission goal was set on

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

using benchfixture::Catalog;
using benchfixture::GPUNode;

// Fills the controller with a state of that size and saves it (journal lines included).
std::vector<std::string> Fill(controller::Controller& c, Size size) {
  const auto catalog = c.Catalog;
  const base::Time now = c.Now();
  std::vector<std::string> ids;
  controller::Lock held(c.mu);
  for (int i = 0; i < size.nodes; ++i) {
    base::Bytes key(32);
    for (size_t k = 0; k < key.size(); ++k) key[k] = static_cast<uint8_t>((i >> (8 * (k % 4))) + 31 * k);
    const std::string id = wire::NodeID(key);
    ids.push_back(id);
    c.idents.nodes[id] = GPUNode("node-" + std::to_string(i));
    c.idents.keys[id] = key;
    c.placement.assigned[id] = controller::wholeReplica(catalog[i % catalog.size()], "llama.cpp-cuda", true);
    c.idents.trust[id] = i % 3 == 0 ? "partner" : "volunteer";
  }
  for (int i = 0; i < size.accounts; ++i) {
    const std::string tenant = base::StrCat("tenant-", i);
    controller::Account& acct = c.books.accounts[tenant];
    acct.Tenant = tenant;
    acct.sink = c.journalSink(tenant);
    for (int h = 0; h < kHistory; ++h) {
      acct.credit("purchase", 10);
      acct.log(controller::AccountEntry{.At = now, .Kind = "purchase", .Credits = 10, .Note = "order " + std::to_string(h)});
    }
    const std::string kid = base::StrCat("key-", i);
    c.books.apiKeys[kid] = controller::APIKey{.ID = kid, .Hash = std::string(64, 'a' + i % 6), .Tenant = tenant,
                                        .Class = "public", .RPM = 60, .Created = now};
  }
  for (int i = 0; i < size.attest; ++i) {
    const std::string ref = base::StrCat("ref-", i);
    controller::AttestRecord rec{.Ref = ref, .Since = now, .Until = now + std::chrono::hours(1)};
    rec.Claims.node_id = ids[i];
    rec.Claims.data_class = "confidential";
    rec.Claims.measurement = std::string(64, 'c');
    c.attest.attestRefs[ref] = rec;
    c.attest.attestCur[ids[i]] = ref;
  }
  if (auto st = c.saveLocked(held); !st) std::fprintf(stderr, "saving: %s\n", st.error().message().c_str());
  return ids;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The median ms of 20 admissions: each a new attestation record for a node without one
// (from ids[first] on), stored and saved.
double AdmissionMs(controller::Controller& c, const std::vector<std::string>& ids, size_t first) {
  std::vector<double> ms;
  for (size_t i = 0; i < 20 && first + i < ids.size(); ++i) {
    controller::Lock held(c.mu);
    const auto start = Clock::now();
    const std::string ref = base::StrCat("new-ref-", i);
    controller::AttestRecord rec{.Ref = ref, .Since = c.Now(), .Until = c.Now() + std::chrono::hours(1)};
    rec.Claims.node_id = ids[first + i];
    c.attest.attestRefs[ref] = rec;
    c.attest.attestCur[ids[first + i]] = ref;
    (void)c.saveLocked(held);
    ms.push_back(Seconds(start) * 1e3);
  }
  return Percentile(ms, 0.5);
}

struct Load {
  std::vector<double> ms;
  int64_t failed = 0;
};

// Runs `threads` clients for `seconds`, each sending the requests `make` builds; returns
// every latency in ms.
Load Drive(const std::string& base, int threads, double seconds,
           const std::function<net::ClientRequest(int thread, int64_t n)>& make) {
  std::mutex mu;
  Load out;
  std::vector<std::thread> pool;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(120)});
      std::vector<double> mine;
      int64_t failed = 0;
      for (int64_t n = 0; Clock::now() < end; ++n) {
        net::ClientRequest req = make(t, n);
        req.url = base + req.url;
        if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
        const auto start = Clock::now();
        auto resp = client.Do(req);
        mine.push_back(Seconds(start) * 1e3);
        if (!resp || resp->status / 100 != 2) {
          if (failed++ == 0) {
            std::fprintf(stderr, "%s %s: %s\n", req.method.c_str(), req.url.c_str(),
                         resp ? (std::to_string(resp->status) + " " + resp->body).c_str() : resp.error().message().c_str());
          }
        }
      }
      std::lock_guard l(mu);
      out.ms.insert(out.ms.end(), mine.begin(), mine.end());
      out.failed += failed;
    });
  }
  for (auto& th : pool) th.join();
  return out;
}

net::ClientRequest Credit(int64_t tenant) {
  return {.method = "POST", .url = base::StrCat("/v1/accounts/tenant-", tenant, "/credit"),
          .body = R"({"credits":1,"source":"gift","note":"bench"})"};
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("controller_scale_bench", base::ErrorHandling::kExitOnError);
  int64_t* seconds = flags.Int("seconds", 10, "length of each write round");
  int64_t* fetch_seconds = flags.Int("fetch-seconds", 30, "length of the fetch round");
  int64_t* start_seconds = flags.Int("start-seconds", 60, "length of the fetch round after a fresh start");
  std::string* dir_flag = flags.String("dir", "", "folder for the state (default: a fresh one under /tmp)");
  int64_t* charged_ids = flags.Int("charged-ids", 1000000, "request IDs in the charged-request spool at the start");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!flags.Parse(args)) return 2;
  base::log::SetSink(base::log::Format::kText, [](std::string_view) {});

  fs::path dir = *dir_flag;
  if (dir.empty()) {
    std::string tmpl = "/tmp/controller-scale-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  const fs::path state = dir / "state.json";
  const auto catalog = Catalog(100, 100);
  std::vector<std::string> ids;
  {
    auto gen = controller::NewController(catalog);
    gen->StatePath = state.string();
    const auto start = Clock::now();
    ids = Fill(*gen, kFull);
    std::printf("first_save_s %.2f\n", Seconds(start));
  }
  const double state_mb = static_cast<double>(fs::file_size(state)) / 1e6;
  const double journal_mb = static_cast<double>(fs::file_size(state.string() + ".accounts.jsonl")) / 1e6;
  std::printf("state_mb %.1f journal_mb %.1f nodes %d accounts %d attestations %d\n", state_mb, journal_mb, kNodes,
              kAccounts, kAttest);

  {
    // The spool a platform keeps: 72 h of charged request IDs, written as its journal.
    const base::Time now = base::SystemClock().Now();
    std::string text;
    text.reserve(static_cast<size_t>(*charged_ids) * 96);
    for (int64_t i = 0; i < *charged_ids; ++i) {
      const base::Time at = now - std::chrono::seconds(i * (71 * 3600) / std::max<int64_t>(1, *charged_ids));
      text += base::StrCat(R"({"op":"set","key":"req-)", i, R"(","v":)", *base::json::Encode(at), "}\n");
    }
    if (auto st = base::WriteFileAtomic(state.string() + ".charged", text); !st) {
      std::fprintf(stderr, "spool: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("charged_ids %lld spool_mb %.1f\n", static_cast<long long>(*charged_ids),
                static_cast<double>(text.size()) / 1e6);
  }
  auto c = controller::NewController(catalog);
  {
    const auto start = Clock::now();
    if (auto st = c->LoadState(state); !st) {
      std::fprintf(stderr, "load: %s\n", st.error().message().c_str());
      return 1;
    }
    std::printf("load_ms %.0f\n", Seconds(start) * 1e3);
  }
  c->CatalogPath = (dir / "catalog.json").string();
  {
    double best = 1e9;
    size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
      controller::Lock held(c->mu);
      const auto start = Clock::now();
      auto text = c->encodeStateLocked(held);
      best = std::min(best, Seconds(start));
      bytes = text ? text->size() : 0;
    }
    std::printf("ratio encode_mb_per_s %.1f\n", static_cast<double>(bytes) / 1e6 / best);
  }
  auto router = c->Handler();
  net::ServerOptions opts;
  opts.idle_timeout = std::chrono::milliseconds(0);
  net::Server srv(opts, router->AsService());
  auto addr = srv.ListenTCP("127.0.0.1:0");
  if (!addr) {
    std::fprintf(stderr, "listen: %s\n", addr.error().message().c_str());
    return 1;
  }
  const std::string base = "http://" + *addr;

  {
    // As an operator's restart meets it: nodes poll from the first answer on while Reap
    // steps every 5 s, the first of them ending in the first save after the load.
    std::atomic<bool> done{false};
    double first_reap_ms = -1;
    std::thread reaper([&] {
      while (!done.load()) {
        for (int i = 0; i < 50 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done.load()) break;
        const auto start = Clock::now();
        c->Reap();
        if (first_reap_ms < 0) first_reap_ms = Seconds(start) * 1e3;
      }
    });
    Load l = Drive(base, 16, static_cast<double>(*start_seconds), [&](int t, int64_t n) -> net::ClientRequest {
      return {.method = "GET", .url = "/v1/nodes/" + ids[(t * 4999 + n * 17) % kNodes] + "/assignment"};
    });
    done = true;
    reaper.join();
    std::printf("first_save_after_load_ms %.0f\n", first_reap_ms);
    std::printf("fetches_after_start %zu failed %lld p99_ms %.1f\n", l.ms.size(), static_cast<long long>(l.failed),
                Percentile(l.ms, 0.99));
    std::printf("ratio fetch_max_ms_after_start %.1f\n", l.ms.empty() ? 0 : *std::max_element(l.ms.begin(), l.ms.end()));
  }

  {
    // Registration keys, one per client.
    std::vector<base::SecretBytes> keys;
    for (int t = 0; t < 16; ++t) keys.push_back(*pki::GenerateKey());
    auto mix = [&](int t, int64_t n) -> net::ClientRequest {
      switch ((t + n) % 5) {
        case 0:
          return Credit((t * 7919 + n * 104729) % kAccounts);
        case 1:
          return {.method = "POST", .url = base::StrCat("/v1/tenants/tenant-", (t * 31 + n) % kAccounts, "/limits"),
                  .body = base::StrCat(R"({"rpm":)", 10 + n % 50, R"(,"tpd":100000})")};
        case 2:
          return {.method = "POST", .url = "/v1/nodes/" + ids[(t * 613 + n) % kNodes] + "/trust",
                  .body = n % 2 ? R"({"trust":"partner"})" : R"({"trust":"volunteer"})"};
        case 3: {
          const std::string name = base::StrCat("extra-", t, "-", n % 8);
          return {.method = "PUT", .url = "/v1/catalog/" + name,
                  .body = base::StrCat(R"({"name":")", name, R"(","file":")", name, R"(.gguf","sha256":")",
                                       std::string(64, 'e'), R"(","size":1000,"vram_gib":4})")};
        }
        default: {
          auto env = wire::seal(keys[t], GPUNode(base::StrCat("reg-", t)), c->Now());
          return {.method = "POST", .url = "/v1/nodes", .body = env ? *base::json::Encode(*env) : ""};
        }
      }
    };
    Load l = Drive(base, 16, static_cast<double>(*seconds), mix);
    std::printf("write_requests %zu failed %lld p50_ms %.1f\n", l.ms.size(), static_cast<long long>(l.failed),
                Percentile(l.ms, 0.5));
    std::printf("ratio write_p99_ms_10k %.1f\n", Percentile(l.ms, 0.99));
  }
  {
    Load l = Drive(base, 64, static_cast<double>(*seconds),
                   [](int t, int64_t n) { return Credit((t * 1543 + n * 7) % kAccounts); });
    std::printf("credit_failed %lld p99_ms %.1f\n", static_cast<long long>(l.failed), Percentile(l.ms, 0.99));
    std::printf("ratio writes_per_s_100k_accounts %.0f\n", static_cast<double>(l.ms.size()) / static_cast<double>(*seconds));
  }
  {
    std::atomic<bool> done{false};
    std::thread reaper([&] {
      while (!done.load()) {
        c->Reap();
        for (int i = 0; i < 50 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::thread writers([&] {
      Drive(base, 8, static_cast<double>(*fetch_seconds), [](int t, int64_t n) { return Credit((t * 97 + n) % kAccounts); });
    });
    Load l = Drive(base, 4, static_cast<double>(*fetch_seconds), [&](int t, int64_t n) -> net::ClientRequest {
      return {.method = "GET", .url = "/v1/nodes/" + ids[(t * 2503 + n * 13) % kNodes] + "/assignment"};
    });
    done = true;
    writers.join();
    reaper.join();
    std::printf("fetches %zu failed %lld p99_ms %.1f\n", l.ms.size(), static_cast<long long>(l.failed),
                Percentile(l.ms, 0.99));
    std::printf("ratio fetch_max_ms_during_saves %.1f\n", l.ms.empty() ? 0 : *std::max_element(l.ms.begin(), l.ms.end()));
  }
  srv.Shutdown(std::chrono::seconds(1));
  {
    // A save with nothing changed writes the whole file all the same.
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      controller::Lock held(c->mu);
      const auto start = Clock::now();
      (void)c->saveLocked(held);
      ms.push_back(Seconds(start) * 1e3);
    }
    std::printf("save_ms_full %.1f\n", Percentile(ms, 0.5));
  }
  std::printf("admission_ms_full %.1f\n", AdmissionMs(*c, ids, kAttest));
  {
    const fs::path small_dir = dir / "admission";
    fs::create_directories(small_dir);
    auto gen = controller::NewController(catalog);
    gen->StatePath = (small_dir / "state.json").string();
    const auto small_ids = Fill(*gen, kAdmission);
    gen.reset();
    auto small = controller::NewController(catalog);
    if (auto st = small->LoadState(small_dir / "state.json"); !st) {
      std::fprintf(stderr, "load: %s\n", st.error().message().c_str());
      return 1;
    }
    {
      controller::Lock held(small->mu);
      (void)small->saveLocked(held);  // the first save after a start encodes every record
    }
    std::printf("admission_state_mb %.1f nodes %d attestations %d\n",
                static_cast<double>(fs::file_size(small_dir / "state.json")) / 1e6, kAdmission.nodes,
                kAdmission.attest);
    // The nodes past the attested ones have no record yet; the first ones get a second.
    const size_t first = static_cast<size_t>(kAdmission.attest) < small_ids.size() ? kAdmission.attest : 0;
    std::printf("ratio admission_ms_3k %.1f\n", AdmissionMs(*small, small_ids, first));
  }
  if (dir_flag->empty()) fs::remove_all(dir);
  return 0;
}
