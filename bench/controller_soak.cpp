// A long steady run against the real `dravok controller`: nodes that register, poll for
// their assignments and report their instances, while credits and usage batches arrive
// at a steady rate; state size stays about constant. Each minute prints the latencies of
// the three kinds of request and the controller's resident memory and threads, so that
// growth over the run shows.
//
//   controller_soak -dravok build/bin/dravok -nodes 1000 -minutes 20
//
// The controller runs on loopback in plain HTTP; its log goes to <dir>/controller.log.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "bench/controller_fixture.h"
#include "dravok/wire/envelope.h"
#include "net/client.h"
#include "pki/x509gen.h"
#include "testing/kit/scratch.h"

// Drives one spawned child process from a single main function and shares little state between
// threads. After the child answers over HTTP, eight threads register the nodes, and are joined
// before the load threads start. Pollers and steady writers then time their requests into four
// Window objects, which the main thread empties and prints once a minute. The start time fixes
// every schedule, and the done flag ends the load threads. They must be joined before main
// returns, since they hold references to its locals; only then is the child stopped.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// Latencies of one kind of request within the current minute.
class Window {
 public:
  // Failed requests add their latency too, so n counts both outcomes and a timeout shows up in p99
  // and max. The lock is needed because many load threads add while the main thread takes.
  void Add(double ms, bool ok) {
    std::lock_guard l(mu_);
    ms_.push_back(ms);
    if (!ok) ++failed_;
  }
  // "n p50 p99 max failed" of the minute, then starts the next one.
  std::string Take() {
    std::vector<double> v;
    int64_t failed = 0;
    {
      // Both members are swapped under one lock, so the sample count and the failure count belong
      // to the same set of requests. Sorting and formatting happen after the lock is released and
      // do not hold up the load threads.
      std::lock_guard l(mu_);
      v.swap(ms_);
      std::swap(failed, failed_);
    }
    std::sort(v.begin(), v.end());
    // Picks the element at index p * n, rounded down, from the sorted samples: with 200 samples
    // p50 is v[100] and p99 is v[198]. The empty case must be tested first, as size() - 1 would
    // wrap round.
    auto at = [&](double p) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]; };
    char buf[160];
    std::snprintf(buf, sizeof buf, "n %6zu p50 %7.1f p99 %7.1f max %7.1f failed %lld", v.size(), at(0.5), at(0.99),
                  v.empty() ? 0.0 : v.back(), static_cast<long long>(failed));
    return buf;
  }

 private:
  std::mutex mu_;
  std::vector<double> ms_;
  int64_t failed_ = 0;
};

// Scans the status file in /proc for the line that starts with the key and a colon, and returns
// the rest trimmed, with its unit if it has one, such as "5120 kB". Gives "?" if the file cannot
// be opened or has no such line.
std::string ProcField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::string(base::TrimSpace(line.substr(key.size() + 1)));
  }
  return "?";
}

// Keeps the first three fields, the averages over 1, 5 and 15 minutes, and drops the rest of the
// line.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("controller_soak", base::ErrorHandling::kExitOnError);
  std::string* dravok = flags.String("dravok", "build/bin/dravok", "the dravok program");
  int64_t* node_count = flags.Int("nodes", 1000, "polling nodes");
  int64_t* minutes = flags.Int("minutes", 20, "length of the run");
  int64_t* poll_ms = flags.Int("poll-ms", 2000, "each node's poll interval");
  int64_t* credits_per_s = flags.Int("credits-per-s", 20, "operator credits per second");
  int64_t* usage_per_s = flags.Int("usage-per-s", 20, "usage batches (of 5 records) per second");
  int64_t* accounts = flags.Int("accounts", 1000, "tenants the credits and usage go to");
  std::string* dir_flag = flags.String("dir", "", "folder for the controller's files (default: a fresh one)");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!flags.Parse(args)) return 2;
  // Discards log lines of this process, so that they do not mix with the printed table.
  base::log::SetSink(base::log::Format::kText, [](std::string_view) {});
  if (*minutes < 1 || *minutes > 60 || *node_count < 1 || *node_count > 20000) {
    std::fprintf(stderr, "-minutes 1-60, -nodes 1-20000\n");
    return 2;
  }

  fs::path dir = *dir_flag;
  if (dir.empty()) {
    std::string tmpl = "/tmp/controller-soak-XXXXXX";
    // mkdtemp replaces the X characters inside tmpl itself, so afterwards the string holds the
    // path of the new folder.
    if (!::mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  // Enough replicas for most nodes, so most polls carry an assignment.
  const auto catalog = benchfixture::Catalog(20, static_cast<int>(*node_count * 8 / 10 / 20 + 1));
  (void)base::WriteFileAtomic(dir / "catalog.json", *base::json::EncodeIndent(catalog, "", "  "));
  (void)base::WriteFileAtomic(dir / "prices.json", R"({"credit_usd":0.01,"default":{"in_per_m":1,"out_per_m":2}})");
  const int port = testkit::freePort();
  const std::string addr = base::StrCat("127.0.0.1:", port);
  const std::string base_url = "http://" + addr;

  std::vector<std::string> cargs = {*dravok, "controller", "-listen", addr, "-catalog", (dir / "catalog.json").string(),
                                    "-state", (dir / "state.json").string(), "-prices", (dir / "prices.json").string()};
  std::vector<char*> cargv;
  // cargv only points into the strings of cargs, so cargs must stay unchanged until the spawn. The
  // null pointer added after the loop ends the list, as posix_spawn requires.
  for (auto& a : cargs) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only descriptor 2 is redirected; whatever the child writes to standard output appears among
  // this program's own output.
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "controller.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so -dravok must be a path, absolute or relative to the
  // current folder.
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) {
    std::perror("spawn");
    return 1;
  }
  std::printf("controller_pid %d dir %s\n", pid, dir.c_str());
  std::fflush(stdout);
  // Ends and reaps the child on each return from main below this point. It is declared before the
  // load threads and clients, so its destructor runs after theirs.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};

  net::Client setup(net::ClientOptions{.timeout = std::chrono::seconds(30)});
  // Waits for the child to start listening. Refused connections are normal at first; 100 tries
  // with pauses of 100 ms give it about 10 s.
  for (int i = 0; i < 100; ++i) {
    auto r = setup.Do({.method = "GET", .url = base_url + "/v1/catalog"});
    if (r && r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Register every node with a key of its own.
  struct Node {
    base::SecretBytes key;
    // Stays empty when registration fails, and the pollers then skip the node.
    std::string id;
    // The model last reported. It starts empty, so the first assignment differs from it and is
    // reported at once.
    std::string model;
    Clock::time_point reported{};
  };
  // Sized once and not resized afterwards, so threads can work on different elements without a
  // lock.
  std::vector<Node> nodes(static_cast<size_t>(*node_count));
  {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
      pool.emplace_back([&] {
        net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(60)});
        // The shared counter hands each index to exactly one thread, and a thread stops when it
        // draws one past the end. A slow registration therefore holds up one thread, not a fixed
        // share of the nodes.
        for (size_t i = next++; i < nodes.size(); i = next++) {
          nodes[i].key = *pki::GenerateKey();
          auto env = wire::seal(nodes[i].key, benchfixture::GPUNode(base::StrCat("soak-", i)), base::Time::Now());
          net::ClientRequest req{.method = "POST", .url = base_url + "/v1/nodes", .body = *base::json::Encode(*env)};
          req.headers.Set("Content-Type", "application/json");
          auto r = client.Do(req);
          if (r && r->status == 200) {
            nodes[i].id = nlohmann::json::parse(r->body).value("node_id", "");
          } else {
            std::fprintf(stderr, "register %zu: %s\n", i, r ? r->body.c_str() : r.error().message().c_str());
          }
        }
      });
    }
    for (auto& th : pool) th.join();
  }
  std::printf("registered %zu nodes\n", nodes.size());
  std::fflush(stdout);

  Window fetches, reports, credits, usage;
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(*minutes);
  std::vector<std::thread> pool;
  // Pollers: each thread holds a slice of the nodes, each node polling at its own phase.
  constexpr int kPollers = 48;
  for (int t = 0; t < kPollers; ++t) {
    pool.emplace_back([&, t] {
      net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(120)});
      const auto interval = std::chrono::milliseconds(*poll_ms);
      std::vector<size_t> mine;
      // Thread t takes nodes t, t + 48, t + 96 and so on. With 1000 nodes, threads 0 to 39 hold 21
      // and the others 20. No two pollers share a node, so its model and report time need no lock.
      for (size_t i = t; i < nodes.size(); i += kPollers) mine.push_back(i);
      for (int64_t round = 0; !done.load(); ++round) {
        const auto round_start = start + round * interval;
        for (size_t k = 0; k < mine.size() && !done.load(); ++k) {
          // Spreads the slice evenly over the interval: with 2000 ms and 20 nodes, k = 5 in round
          // 3 is due 6500 ms after start. Due times are absolute, so a thread that is late sends
          // without sleeping until it has caught up.
          const auto due = round_start + interval * k / mine.size();
          std::this_thread::sleep_until(due);
          Node& n = nodes[mine[k]];
          if (n.id.empty()) continue;
          auto t0 = Clock::now();
          auto r = client.Do({.method = "GET", .url = base_url + "/v1/nodes/" + n.id + "/assignment"});
          // 204 means that the node has no assignment and counts as success. The model then stays
          // empty and nothing is reported.
          fetches.Add(Ms(t0), r && (r->status == 200 || r->status == 204));
          std::string model;
          if (r && r->status == 200) model = nlohmann::json::parse(r->body).value("model", "");
          // A node reports its running instance when it changes and every 30 s.
          if (!model.empty() && (model != n.model || Clock::now() - n.reported > std::chrono::seconds(30))) {
            wire::Instance inst{.Model = model, .Endpoint = "http://127.0.0.1:9/", .Engine = "llama.cpp-cuda",
                                .GPU = true};
            auto env = wire::seal(n.key, inst, base::Time::Now());
            net::ClientRequest req{.method = "POST", .url = base_url + "/v1/nodes/" + n.id + "/instances",
                                   .body = *base::json::Encode(*env)};
            req.headers.Set("Content-Type", "application/json");
            // Restarted after sealing and encoding, so that the report latency covers the request
            // alone.
            t0 = Clock::now();
            auto rr = client.Do(req);
            reports.Add(Ms(t0), rr && rr->status / 100 == 2);
            // Recorded whatever the answer was, so after a failed report the next one follows a
            // model change or the 30 s.
            n.model = model;
            n.reported = Clock::now();
          }
        }
      }
    });
  }
  // Steady writers: credits and usage batches at their rates.
  auto steady = [&](int64_t per_s, Window& win, auto make) {
    // per_s and make are copied because they are parameters that are gone once the thread runs.
    // The window, start, done and base_url are used by reference and must outlive the thread.
    return std::thread([&, per_s, make] {
      net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(120)});
      // At 10 per second the gap is 100,000 microseconds. A rate of 0 is raised to 1, so each
      // writer sends at least one request per second.
      const auto gap = std::chrono::microseconds(1'000'000 / std::max<int64_t>(per_s, 1));
      for (int64_t n = 0; !done.load(); ++n) {
        std::this_thread::sleep_until(start + gap * n);
        net::ClientRequest req = make(n);
        req.url = base_url + req.url;
        req.headers.Set("Content-Type", "application/json");
        const auto t0 = Clock::now();
        auto r = client.Do(req);
        win.Add(Ms(t0), r && r->status / 100 == 2);
      }
    });
  };
  // Two writers of each kind, so one slow answer does not halve the rate.
  for (int w = 0; w < 2; ++w) {
    // Writer 0 takes the even numbers and writer 1 the odd ones, wrapped at the account count:
    // with 1000 accounts, n = 500 and w = 0 gives tenant-0 again. w is captured by value because
    // the loop variable changes.
    pool.push_back(steady(*credits_per_s / 2, credits, [&, w](int64_t n) {
      return net::ClientRequest{.method = "POST",
                                .url = base::StrCat("/v1/accounts/tenant-", (n * 2 + w) % *accounts, "/credit"),
                                .body = R"({"credits":1,"source":"purchase","note":"soak"})"};
    }));
    pool.push_back(steady(*usage_per_s / 2, usage, [&, w](int64_t n) {
      std::string body = "[";
      for (int r = 0; r < 5; ++r) {
        // Writer, batch and record number together make each request_id unique within the run,
        // such as soak-1-7-3. That record goes to tenant-38, from 7 * 5 + 3.
        body += base::StrCat(r ? "," : "", R"({"request_id":"soak-)", w, "-", n, "-", r, R"(","tenant":"tenant-)",
                             (n * 5 + r) % *accounts, R"(","model":"model-)", r, R"(","input_tokens":1000,"output_tokens":200})");
      }
      body += "]";
      return net::ClientRequest{.method = "POST", .url = "/v1/usage", .body = body};
    }));
  }

  std::printf("minute kind  latency ms over the minute; controller rss, threads; load average\n");
  for (int64_t m = 1; m <= *minutes; ++m) {
    // Sleeps to an absolute minute mark, so the time spent printing does not add up over the run.
    std::this_thread::sleep_until(start + std::chrono::minutes(m));
    const std::string rss = ProcField(pid, "VmRSS"), threads = ProcField(pid, "Threads");
    std::printf("%3lld fetch  %s\n", static_cast<long long>(m), fetches.Take().c_str());
    std::printf("%3lld report %s\n", static_cast<long long>(m), reports.Take().c_str());
    std::printf("%3lld credit %s\n", static_cast<long long>(m), credits.Take().c_str());
    std::printf("%3lld usage  %s\n", static_cast<long long>(m), usage.Take().c_str());
    std::error_code ec;
    // The overload with an error code keeps a file that does not exist from throwing and ending
    // the run.
    std::printf("%3lld proc   rss %s threads %s state_mb %.1f journal_mb %.1f load %s\n", static_cast<long long>(m),
                rss.c_str(), threads.c_str(), static_cast<double>(fs::file_size(dir / "state.json", ec)) / 1e6,
                static_cast<double>(fs::file_size(dir / "state.json.accounts.jsonl", ec)) / 1e6, LoadAverage().c_str());
    std::fflush(stdout);
    if (Clock::now() > end) break;
  }
  // Load threads see the flag only between sleeps and requests, so the joins wait for requests
  // still under way.
  done = true;
  for (auto& th : pool) th.join();
  return 0;
}
