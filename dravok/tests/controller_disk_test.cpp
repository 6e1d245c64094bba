// The built `dravok controller` on a disk that fills up while twelve clients send
// credits, usage batches, payout requests, approvals (then marked paid) and cancellations,
// deposits, account merges, catalog entries and removals, KYC decisions, tenant limits, API
// keys made and disabled, and signed node registrations (a credit writer and the deposit
// writer with an Idempotency-Key, retried with it until answered 200; key disables, catalog
// removals, registrations and some limits sent again until answered 2xx), then frees up
// again, killed with SIGKILL at random moments and restarted: after every start each change
// answered 2xx is there once, no change answered 500 and not sent again is there at all,
// (two kinds answer by their own rule: a registration whose save failed is still answered
// 200, and the node registers again once a fetch tells it it is unknown; limits whose save
// failed are answered 500 and stay in force in memory, so a later save may keep them),
// the journal sums to the balances, every payout change has its log line, and the
// assignments name the catalog's files. The controller stays up while the disk is full,
// answering reads.
//
// Two ways to fill the disk: a 5 MiB tmpfs with a file that takes the rest of it (needs
// root to mount; skipped with a message elsewhere), and a file-size limit of 0 set on the
// running controller (prlimit, no root), under which every write that grows a file fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "dravok/tests/run.h"
#include "dravok/wire/descriptor.h"
#include "dravok/wire/envelope.h"
#include "net/client.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kClients = 12;
constexpr int kMergeSources = 400;
constexpr int kRounds = 10;
constexpr double kSeed = 1'000'000;

// What a full disk is made of, and how it is freed.
class Disk {
 public:
  virtual ~Disk() = default;
  virtual void Fill(int pid) = 0;
  virtual void Free(int pid) = 0;
};

// A tmpfs whose free room a ballast file takes.
class Tmpfs : public Disk {
 public:
  explicit Tmpfs(fs::path dir) : dir_(std::move(dir)) {}
  void Fill(int) override {
    std::ofstream f(dir_ / "ballast", std::ios::binary | std::ios::app);
    const std::string block(64 * 1024, 'x');
    while (f.write(block.data(), block.size())) {
    }
  }
  void Free(int) override {
    std::error_code ec;
    fs::remove(dir_ / "ballast", ec);
  }

 private:
  fs::path dir_;
};

// A file-size limit of 0 on the controller: writes that grow a file fail (EFBIG), as at
// a full disk. The controller ignores SIGXFSZ, inherited from the test.
class SizeLimit : public Disk {
 public:
  void Fill(int pid) override { Set(pid, 0); }
  void Free(int pid) override { Set(pid, RLIM_INFINITY); }

 private:
  static void Set(int pid, rlim_t n) {
    struct rlimit r {
      n, RLIM_INFINITY
    };
    EXPECT_EQ(::prlimit(pid, RLIMIT_FSIZE, &r, nullptr), 0) << std::strerror(errno);
  }
};

// What the clients were told, over all rounds.
struct Books {
  std::mutex mu;
  std::set<std::string> credits, refused_credits;  // notes answered 200, and 500
  std::set<std::string> sent_ids, charged_ids;     // usage request IDs sent, and answered 200
  std::vector<std::vector<std::string>> pending;  // batches not answered 200: the gateway sends them again
  std::map<std::string, std::set<std::string>> payouts;  // payout id -> statuses answered 200
  // Keyed writers: kind -> keys sent, answered 200, and not answered 200 yet (sent again).
  std::map<int, std::set<std::string>> keyed_sent, keyed_acked;
  std::map<int, std::vector<std::string>> keyed_pending;
  // Payout requests carry a key: tenant -> the key to send again, key -> the payout made.
  std::map<std::string, std::string> payout_retry, payout_of_key;
  std::map<std::string, int> payout_keys;  // tenant -> keys sent
  // tenant -> its payout requested and not yet decided, and its payout approved and not
  // yet marked paid (kept over restarts: the controller holds them too).
  std::map<std::string, std::string> open_payout, approved_payout;
  // Merges of mf<k> into mt: the next source to merge, and those answered 200.
  int merge_next = 0;
  std::set<int> merged;
  int catalog_sent = 0, catalog_acked = -1;  // versions of the model "mc" PUT, and the newest answered 200
  // Models "md<k>" saved and then removed, one at a time: those saved, removals sent and
  // answered 200.
  int removal_next = 0;
  std::set<int> put_acked, removal_sent, removal_acked;
  // KYC decisions on account "kyc" in the order sent (status, note, and the answer: 200,
  // 500, or none when the controller was killed first).
  struct Decision {
    std::string status, note;
    int answer;
  };
  std::vector<Decision> kyc;
  // Tenant limits: tenant -> rpm answered 200, tenants answered 500 and given up on (not
  // checked: they stay in force in memory); the one to send again.
  std::map<std::string, int> limits;
  std::set<std::string> refused_limits;
  std::string limit_retry;
  int limit_retry_rpm = 0;
  // API keys: note -> id answered 200, notes answered 500, ids whose disable was answered
  // 204, and the one to disable (sent again until 204).
  std::map<std::string, std::string> keys;
  std::set<std::string> refused_keys, disabled;
  std::string disable_next;
  // Node registrations: the key file's name to send again, ids answered 200.
  std::string node_retry;
  std::set<std::string> nodes, lost_nodes;
  std::map<std::string, std::pair<int, int>> counts;  // route -> answered 2xx, answered otherwise
  int acks = 0;
};

// Counts an answer of the route.
void Count(Books& books, const std::string& route, bool ok) {
  auto& c = books.counts[route];
  (ok ? c.first : c.second)++;
}

net::ClientResponse Post(net::Client& client, int port, const std::string& path, const std::string& body, bool& down,
                         const std::string& key = "") {
  net::ClientRequest req{.method = "POST", .url = base::StrCat("http://127.0.0.1:", port, path), .body = body};
  req.headers.Set("Content-Type", "application/json");
  if (!key.empty()) req.headers.Set("Idempotency-Key", key);
  auto resp = client.Do(req);
  down = !resp;
  return resp ? *resp : net::ClientResponse{};
}

json Get(int port, const std::string& path);

std::string Batch(const std::vector<std::string>& ids, const std::string& tenant) {
  std::string body = "[";
  for (const auto& id : ids) {
    body += std::string(body.size() > 1 ? "," : "") + R"({"request_id":")" + id + R"(","tenant":")" + tenant +
            R"(","model":"m","fixed":1})";
  }
  return body + "]";
}

constexpr int kKeyedCredit = 4, kKeyedDeposit = 5, kMerge = 6, kKycLimits = 7, kKeys = 8, kNodes = 9;

// A node's signed registration, with the key in keys/<name> (made the first time).
std::string Registration(const fs::path& keys, const std::string& name, std::string& id) {
  auto key = wire::loadOrCreateKey(keys / name);
  EXPECT_TRUE(key) << key.error().message();
  if (!key) return "";
  auto env = wire::seal(*key, wire::Descriptor{.Node = name}, base::Time::Now());
  EXPECT_TRUE(env) << env.error().message();
  if (!env) return "";
  id = wire::NodeID(env->PublicKey);
  return base::json::Encode(*env).value_or("");
}

// A keyed writer's request: a credit of 1 to cred1 noted with its key, or 1 credit of
// dep's locked as a deposit.
net::ClientResponse Keyed(net::Client& client, int port, int kind, const std::string& key, bool& down) {
  if (kind == kKeyedCredit) {
    return Post(client, port, "/v1/accounts/cred1/credit", R"({"credits":1,"source":"gift","note":")" + key + "\"}",
                down, key);
  }
  return Post(client, port, "/v1/tenants/dep/deposit", R"({"credits":1})", down, key);
}

// One client until the controller stops answering: credits, usage batches, payouts or
// deposits.
void Client(int port, int id, int round, Books& books, const std::atomic<bool>& stop, const fs::path& node_keys) {
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(60)});
  // Client 8 edits the catalog: model "mc" gets a new file each time.
  const int kind = id == 8    ? 3
                   : id == 3  ? kKeyedCredit
                   : id == 6  ? kKeyedDeposit
                   : id == 7  ? kMerge
                   : id == 9  ? kKycLimits
                   : id == 10 ? kKeys
                   : id == 11 ? kNodes
                              : id % 3;
  const std::string tenant = base::StrCat(kind == 0 ? "cred" : kind == 1 ? "user" : "pay", id % 2);
  for (int n = 0; !stop.load(); ++n) {
    bool down = false;
    const std::string name = base::StrCat("c", id, "-", round, "-", n);
    if (kind == kMerge) {
      int k = 0;
      {
        std::lock_guard l(books.mu);
        k = books.merge_next;
      }
      if (k >= kMergeSources) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // A merge not answered 200 is sent again; 409 (already merged) means it had landed.
      auto r = Post(client, port, "/v1/accounts/merge", base::StrCat(R"({"from":"mf)", k, R"(","to":"mt"})"), down);
      if (down) return;
      std::lock_guard l(books.mu);
      if (r.status == 200 || r.status == 409) {
        EXPECT_TRUE(r.status == 200 || r.body.find("already merged into mt") != std::string::npos) << r.body;
        if (r.status == 200) books.merged.insert(k);
        books.merge_next = k + 1;
        books.acks += r.status == 200;
        continue;
      }
      EXPECT_TRUE(r.status == 500 || r.status == 503) << r.status << " " << r.body;
    } else if (kind == kKeyedCredit || kind == kKeyedDeposit) {
      std::string key = name;
      {
        std::lock_guard l(books.mu);
        // Half the time a request not answered 200 is sent again first, with its key.
        auto& pending = books.keyed_pending[kind];
        if (!pending.empty() && n % 2 == 0) {
          key = pending.back();
          pending.pop_back();
        }
        books.keyed_sent[kind].insert(key);
      }
      auto r = Keyed(client, port, kind, key, down);
      std::lock_guard l(books.mu);
      if (down || r.status != 200) {
        books.keyed_pending[kind].push_back(key);
        if (down) return;
        // 409: the first attempt's save is still being decided.
        EXPECT_TRUE(r.status == 500 || r.status == 409 || r.status == 503) << r.status << " " << r.body;
        continue;
      }
      books.keyed_acked[kind].insert(key);
      if (kind == kKeyedCredit) books.credits.insert(key);
      books.acks++;
    } else if (kind == 0) {
      auto r = Post(client, port, "/v1/accounts/" + tenant + "/credit",
                    R"({"credits":1,"source":"gift","note":")" + name + "\"}", down);
      if (down) return;
      std::lock_guard l(books.mu);
      (r.status == 200 ? books.credits : books.refused_credits).insert(name);
      EXPECT_TRUE(r.status == 200 || r.status == 500) << r.status << " " << r.body;
      books.acks += r.status == 200;
    } else if (kind == 1) {
      std::vector<std::string> ids;
      {
        std::lock_guard l(books.mu);
        // Half the time the gateway sends a refused batch again first.
        if (!books.pending.empty() && n % 2 == 0) {
          ids = books.pending.back();
          books.pending.pop_back();
        }
      }
      if (ids.empty()) {
        for (int i = 0; i < 5; ++i) ids.push_back(base::StrCat(name, "-", i));
      }
      {
        std::lock_guard l(books.mu);
        books.sent_ids.insert(ids.begin(), ids.end());
      }
      auto r = Post(client, port, "/v1/usage", Batch(ids, "user"), down);
      std::lock_guard l(books.mu);
      if (down || r.status != 200) {
        books.pending.push_back(ids);
        if (down) return;
        EXPECT_EQ(r.status, 500) << r.body;
        continue;
      }
      books.charged_ids.insert(ids.begin(), ids.end());
      books.acks++;
    } else if (kind == 3 && n % 2 == 1) {
      // Model md<k> is saved, then removed; each is sent again until answered 200 (a
      // removal answered 404 after one answered 500 had landed).
      int k = 0;
      bool remove = false, resent = false;
      {
        std::lock_guard l(books.mu);
        k = books.removal_next;
        remove = books.put_acked.contains(k);
        resent = books.removal_sent.contains(k);
        if (remove) books.removal_sent.insert(k);
      }
      net::ClientRequest req{.method = remove ? "DELETE" : "PUT",
                             .url = base::StrCat("http://127.0.0.1:", port, "/v1/catalog/md", k)};
      if (!remove) {
        req.body = base::StrCat(R"({"name":"md)", k, R"(","file":"d.gguf","vram_gib":1,"replicas":1,"sha256":")",
                                std::string(64, 'b'), R"(","size":1})");
      }
      auto r = client.Do(req);
      if (!r) return;
      std::lock_guard l(books.mu);
      const bool ok = r->status == 200 || (remove && resent && r->status == 404);
      EXPECT_TRUE(ok || r->status == 500) << req.method << " md" << k << ": " << r->status << " " << r->body;
      Count(books, remove ? "DELETE /v1/catalog" : "PUT /v1/catalog", r->status == 200);
      if (!ok) continue;
      if (!remove) {
        books.put_acked.insert(k);
      } else {
        if (r->status == 200) books.removal_acked.insert(k);
        books.removal_next = k + 1;
      }
      books.acks++;
    } else if (kind == kKycLimits && n % 2 == 0) {
      static constexpr const char* kStatuses[] = {"pending", "verified", "rejected"};
      const std::string status = kStatuses[(n / 2) % 3];
      auto r = Post(client, port, "/v1/accounts/kyc/kyc", R"({"status":")" + status + R"(","note":")" + name + "\"}",
                    down);
      std::lock_guard l(books.mu);
      books.kyc.push_back({status, status + " " + name, down ? 0 : r.status});
      if (down) return;
      EXPECT_TRUE(r.status == 200 || r.status == 500) << r.status << " " << r.body;
      Count(books, "POST /v1/accounts/{tenant}/kyc", r.status == 200);
      books.acks += r.status == 200;
    } else if (kind == kKycLimits) {
      std::string tenant = "lim-" + name;
      int rpm = n + 1;
      {
        std::lock_guard l(books.mu);
        if (!books.limit_retry.empty()) {
          tenant = books.limit_retry;
          rpm = books.limit_retry_rpm;
        }
        books.limit_retry = tenant;
        books.limit_retry_rpm = rpm;
      }
      auto r = Post(client, port, "/v1/tenants/" + tenant + "/limits", base::StrCat(R"({"rpm":)", rpm, "}"), down);
      if (down) return;
      EXPECT_TRUE(r.status == 200 || r.status == 500) << r.status << " " << r.body;
      std::lock_guard l(books.mu);
      Count(books, "POST /v1/tenants/{tenant}/limits", r.status == 200);
      if (r.status != 200) {
        // Every other refused one is given up on: it must not be set.
        if (n % 4 == 1 && tenant.ends_with(name)) {
          books.refused_limits.insert(tenant);
          books.limit_retry.clear();
        }
        continue;
      }
      books.limits[tenant] = rpm;
      books.limit_retry.clear();
      books.acks++;
    } else if (kind == kKeys) {
      std::string disable;
      {
        std::lock_guard l(books.mu);
        disable = books.disable_next;
      }
      if (!disable.empty()) {
        auto r = Post(client, port, "/v1/apikeys/" + disable + "/disable", "{}", down);
        if (down) return;
        EXPECT_TRUE(r.status == 204 || r.status == 500) << disable << ": " << r.status << " " << r.body;
        std::lock_guard l(books.mu);
        Count(books, "POST /v1/apikeys/{id}/disable", r.status == 204);
        if (r.status != 204) continue;
        books.disabled.insert(disable);
        books.disable_next.clear();
        books.acks++;
        continue;
      }
      auto r = Post(client, port, "/v1/apikeys", R"({"tenant":"keys","class":"public","rpm":0,"note":")" + name + "\"}",
                    down);
      if (down) return;
      EXPECT_TRUE(r.status == 200 || r.status == 500) << r.status << " " << r.body;
      std::lock_guard l(books.mu);
      Count(books, "POST /v1/apikeys", r.status == 200);
      if (r.status != 200) {
        books.refused_keys.insert(name);
        continue;
      }
      const std::string key_id = json::parse(r.body, nullptr, false).value("id", "");
      books.keys[name] = key_id;
      // Every other key made is disabled next.
      if (n % 2 == 0) books.disable_next = key_id;
      books.acks++;
    } else if (kind == kNodes) {
      std::string key_name = name;
      {
        std::lock_guard l(books.mu);
        if (!books.node_retry.empty()) key_name = books.node_retry;
        books.node_retry = key_name;
      }
      std::string node;
      const std::string body = Registration(node_keys, key_name, node);
      if (body.empty()) return;
      auto r = Post(client, port, "/v1/nodes", body, down);
      if (down) return;
      EXPECT_TRUE(r.status == 200 || r.status == 500) << r.status << " " << r.body;
      std::lock_guard l(books.mu);
      Count(books, "POST /v1/nodes", r.status == 200);
      if (r.status != 200) continue;
      books.nodes.insert(node);
      books.node_retry.clear();
      books.acks++;
    } else if (kind == 3) {
      int version = 0;
      {
        std::lock_guard l(books.mu);
        version = ++books.catalog_sent;
      }
      net::ClientRequest req{.method = "PUT", .url = base::StrCat("http://127.0.0.1:", port, "/v1/catalog/mc")};
      req.body = base::StrCat(R"({"name":"mc","file":"f)", version, R"(.gguf","vram_gib":1,"replicas":1,"sha256":")",
                              std::string(64, 'a'), R"(","size":)", version, "}");
      auto r = client.Do(req);
      if (!r) return;
      EXPECT_TRUE(r->status == 200 || r->status == 500) << r->status << " " << r->body;
      std::lock_guard l(books.mu);
      Count(books, "PUT /v1/catalog", r->status == 200);
      if (r->status == 200) {
        books.catalog_acked = std::max(books.catalog_acked, version);
        books.acks++;
      }
    } else {
      // A requested payout is approved or cancelled, in turn; an approved one is marked
      // paid, after which the tenant asks again.
      std::string open, approved;
      {
        std::lock_guard l(books.mu);
        open = books.open_payout[tenant];
        approved = books.approved_payout[tenant];
      }
      const std::string path = !approved.empty() ? "/v1/payouts/" + approved + "/paid"
                               : open.empty()    ? "/v1/tenants/" + tenant + "/payouts"
                               : n % 2           ? "/v1/payouts/" + open + "/approve"
                                                 : "/v1/tenants/" + tenant + "/payouts/" + open + "/cancel";
      const std::string route = !approved.empty() ? "POST /v1/payouts/{id}/paid"
                                : open.empty()    ? "POST /v1/tenants/{tenant}/payouts"
                                : n % 2           ? "POST /v1/payouts/{id}/approve"
                                                  : "POST /v1/tenants/{tenant}/payouts/{id}/cancel";
      // A request not answered 200 is sent again with its key.
      std::string key;
      if (open.empty() && approved.empty()) {
        std::lock_guard l(books.mu);
        auto& retry = books.payout_retry[tenant];
        if (retry.empty()) {
          retry = name;
          books.payout_keys[tenant]++;
        }
        key = retry;
      }
      auto r = Post(client, port, path, R"({"credits":1,"channel":"bank","destination":"DE00","ref":"r1"})", down, key);
      if (down) return;
      {
        std::lock_guard l(books.mu);
        Count(books, route, r.status == 200);
      }
      if (r.status != 200) {
        EXPECT_TRUE(r.status == 500 || r.status == 409 || r.status == 503) << r.status << " " << r.body << " at " << path;
        // 409 on a request: another is open; on a decision: the payout moved on (a decision
        // answered 500 had landed). The tenant's payouts are looked up again.
        if (r.status == 409) {
          auto list = Get(port, "/v1/tenants/" + tenant + "/payouts");
          std::lock_guard l(books.mu);
          books.open_payout[tenant].clear();
          books.approved_payout[tenant].clear();
          for (const auto& p : list.value("payouts", json::array())) {
            if (p.value("status", "") == "requested") books.open_payout[tenant] = p.value("id", "");
            if (p.value("status", "") == "approved") books.approved_payout[tenant] = p.value("id", "");
          }
        }
        continue;
      }
      auto p = json::parse(r.body, nullptr, false);
      std::lock_guard l(books.mu);
      if (!key.empty()) {
        books.payout_retry[tenant].clear();
        auto [it, first] = books.payout_of_key.emplace(key, p.value("id", ""));
        EXPECT_EQ(it->second, p.value("id", "")) << "key " << key << " answered with another payout";
      }
      books.payouts[p.value("id", "")].insert(p.value("status", ""));
      books.open_payout[tenant] = p.value("status", "") == "requested" ? p.value("id", "") : "";
      books.approved_payout[tenant] = p.value("status", "") == "approved" ? p.value("id", "") : "";
      books.acks++;
    }
  }
}

json Get(int port, const std::string& path) {
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(60)});
  auto resp = client.Do({.method = "GET", .url = base::StrCat("http://127.0.0.1:", port, path)});
  EXPECT_TRUE(resp) << path;
  if (!resp) return nullptr;
  EXPECT_EQ(resp->status, 200) << path << ": " << resp->body;
  return json::parse(resp->body, nullptr, false);
}

// The checks after a start, over HTTP and the files the controller keeps.
void Check(int port, const fs::path& dir, Books& books) {
  std::lock_guard l(books.mu);
  std::multiset<std::string> notes, requests;
  for (const std::string tenant : {"cred0", "cred1", "user", "pay0", "pay1"}) {
    auto history = Get(port, "/v1/accounts/" + tenant + "/history?limit=100000000");
    auto account = Get(port, "/v1/accounts/" + tenant);
    ASSERT_TRUE(history.is_array()) << history;
    double sum = 0;
    for (const auto& e : history) {
      sum += e.value("credits", 0.0);
      if (e.value("kind", "") == "gift") notes.insert(e.value("note", ""));
      if (e.value("kind", "") == "usage") requests.insert(e.value("request", ""));
    }
    const double seeded = tenant.starts_with("cred") ? 0 : kSeed;
    const double balance = account.value("gift", 0.0) + account.value("earned", 0.0) - seeded;
    EXPECT_NEAR(balance, sum, 1e-6) << tenant << ": journal and balance disagree";
    if (tenant == "user") {
      EXPECT_NEAR(account.value("spent", 0.0), -sum, 1e-6);
    }
  }
  for (const auto& n : books.credits) EXPECT_EQ(notes.count(n), 1u) << "acknowledged credit " << n;
  for (const auto& n : books.keyed_sent[kKeyedCredit]) EXPECT_LE(notes.count(n), 1u) << "keyed credit " << n << " twice";
  // Merges: each answered 200 is there; the target holds one credit per source merged,
  // and its journal says so.
  {
    int landed = 0;
    for (int k = 0; k <= std::min(books.merge_next, kMergeSources - 1); ++k) {
      auto a = Get(port, base::StrCat("/v1/accounts/mf", k));
      const bool merged = a.value("merged_into", "") == "mt";
      if (books.merged.contains(k) || k < books.merge_next) {
        EXPECT_TRUE(merged) << "acknowledged merge of mf" << k << " lost";
      }
      EXPECT_EQ(a.value("purchased", 0.0), merged ? 0.0 : 1.0) << "mf" << k;
      landed += merged;
    }
    auto history = Get(port, "/v1/accounts/mt/history?limit=100000000");
    auto target = Get(port, "/v1/accounts/mt");
    double in = 0;
    for (const auto& e : history) in += e.value("kind", "") == "merged-in" ? e.value("credits", 0.0) : 0;
    EXPECT_EQ(target.value("purchased", 0.0), static_cast<double>(landed)) << "merged credits made or lost";
    EXPECT_EQ(in, static_cast<double>(landed)) << "the target's journal and its balance disagree";
  }
  // Deposits: each landed key locked 1 credit once and logged one line; the acknowledged
  // ones all landed.
  {
    auto history = Get(port, "/v1/accounts/dep/history?limit=100000000");
    auto account = Get(port, "/v1/accounts/dep");
    size_t locks = 0;
    for (const auto& e : history) locks += e.value("kind", "") == "deposit";
    const double locked = account.value("deposit", json::object()).value("gift", 0.0);
    EXPECT_EQ(locked, static_cast<double>(locks)) << "deposit and journal disagree";
    EXPECT_NEAR(account.value("gift", 0.0) + locked, kSeed, 1e-6) << "credits made or lost by deposits";
    EXPECT_GE(locked, static_cast<double>(books.keyed_acked[kKeyedDeposit].size())) << "an acknowledged deposit lost";
    EXPECT_LE(locked, static_cast<double>(books.keyed_sent[kKeyedDeposit].size())) << "a deposit locked twice";
  }
  for (const auto& n : books.refused_credits) EXPECT_EQ(notes.count(n), 0u) << "credit answered 500 yet kept: " << n;
  for (const auto& n : notes) EXPECT_EQ(notes.count(n), 1u) << "credit " << n << " twice";
  for (const auto& id : books.charged_ids) EXPECT_EQ(requests.count(id), 1u) << "acknowledged usage " << id;
  for (const auto& id : requests) EXPECT_EQ(requests.count(id), 1u) << "usage " << id << " charged twice";

  auto state = json::parse(base::ReadFile(dir / "state.json").value_or("{}"), nullptr, false);
  // Payouts: each change has its line, each line its payout.
  std::set<std::pair<std::string, std::string>> logged;
  auto log = base::ReadFileIfExists(dir / "state.json.payouts.jsonl");
  ASSERT_TRUE(log);
  for (const auto& line : base::Split(log->value_or(""), '\n')) {
    if (line.empty()) continue;
    auto p = json::parse(line, nullptr, false);
    EXPECT_TRUE(logged.insert({p.value("id", ""), p.value("status", "")}).second) << "logged twice: " << line;
  }
  auto list = Get(port, "/v1/payouts");
  std::set<std::string> known;
  std::map<std::string, int> per_tenant;
  if (list.is_array()) {
    for (const auto& p : list) {
      per_tenant[p.value("tenant", "")]++;
      known.insert(p.value("id", ""));
      EXPECT_TRUE(logged.contains({p.value("id", ""), p.value("status", "")})) << "no log line for " << p;
    }
  }
  for (const auto& [id, statuses] : books.payouts) {
    EXPECT_TRUE(known.contains(id)) << "acknowledged payout " << id << " lost";
    for (const auto& s : statuses) EXPECT_TRUE(logged.contains({id, s})) << "no log line for " << id << " " << s;
  }
  for (const auto& [id, status] : logged) EXPECT_TRUE(known.contains(id)) << "a log line without its payout: " << id;
  // Each key made one payout at most.
  for (const auto& [tenant, n] : per_tenant) EXPECT_LE(n, books.payout_keys[tenant]) << tenant << ": more payouts than keys";
  // A decision answered 200 is where the payout stays (an approval until it is paid).
  std::map<std::string, std::string> status_of;
  if (list.is_array()) {
    for (const auto& p : list) status_of[p.value("id", "")] = p.value("status", "");
  }
  for (const auto& [id, statuses] : books.payouts) {
    if (statuses.contains("cancelled") || statuses.contains("paid")) {
      EXPECT_EQ(status_of[id], statuses.contains("paid") ? "paid" : "cancelled") << "acknowledged decision on " << id;
    } else if (statuses.contains("approved")) {
      EXPECT_TRUE(status_of[id] == "approved" || status_of[id] == "paid") << "acknowledged approval of " << id;
    }
  }

  // KYC decisions: each answered 200 is in the journal once, none answered 500 is; the
  // account holds the last one answered 200 or one sent after it.
  {
    auto history = Get(port, "/v1/accounts/kyc/history?limit=100000000");
    auto account = Get(port, "/v1/accounts/kyc");
    std::multiset<std::string> logged_kyc;
    for (const auto& e : history) {
      if (e.value("kind", "") == "kyc") logged_kyc.insert(e.value("note", ""));
    }
    std::set<std::string> may_hold;
    for (const auto& d : books.kyc) {
      if (d.answer == 0) {
        EXPECT_LE(logged_kyc.count(d.note), 1u) << "KYC decision " << d.note << " twice";
      } else {
        EXPECT_EQ(logged_kyc.count(d.note), d.answer == 200 ? 1u : 0u)
            << "KYC decision " << d.note << " answered " << d.answer;
      }
      if (d.answer == 200) may_hold.clear();
      may_hold.insert(d.status);
    }
    const bool any_acked =
        std::any_of(books.kyc.begin(), books.kyc.end(), [](const auto& d) { return d.answer == 200; });
    if (any_acked) {
      EXPECT_TRUE(may_hold.contains(account.value("kyc", ""))) << account;
    }
  }
  // Limits answered 200 are there with their rpm.
  {
    auto limits = Get(port, "/v1/limits");
    for (const auto& [tenant, rpm] : books.limits) {
      EXPECT_EQ(limits["tenants"][tenant].value("rpm", 0), rpm) << "acknowledged limits of " << tenant;
    }
  }
  // API keys: each made one answered 200 is there once under its id, none answered 500
  // is, and each disable answered 204 holds.
  {
    auto keys = Get(port, "/v1/apikeys");
    std::multimap<std::string, json> by_note;
    if (keys.is_array()) {
      for (const auto& k : keys) by_note.emplace(k.value("note", ""), k);
    }
    for (const auto& [note, id] : books.keys) {
      ASSERT_EQ(by_note.count(note), 1u) << "acknowledged API key " << note;
      const json& k = by_note.find(note)->second;
      EXPECT_EQ(k.value("id", ""), id) << note;
      if (books.disabled.contains(id)) {
        EXPECT_TRUE(k.value("disabled", false)) << "acknowledged disable of " << id;
      }
    }
    for (const auto& note : books.refused_keys) {
      EXPECT_EQ(by_note.count(note), 0u) << "API key answered 500 yet kept: " << note;
    }
  }
  // Registrations answered 200 whose save failed may be gone after a restart (the node
  // registers again when told it is unknown): counted, not required.
  const json saved_nodes = state.value("nodes", json::object());
  for (const auto& node : books.nodes) {
    if (!saved_nodes.contains(node)) books.lost_nodes.insert(node);
  }

  // The catalog and the assignments name the same files.
  auto catalog = json::parse(base::ReadFile(dir / "catalog.json").value_or("[]"), nullptr, false);
  std::map<std::string, std::string> files;
  for (const auto& m : catalog) files[m.value("name", "")] = m.value("file", "");
  // The newest acknowledged version of "mc" is there, or one sent after it.
  if (books.catalog_acked > 0) {
    const std::string file = files["mc"];
    const int version = file.size() > 6 ? std::atoi(file.c_str() + 1) : 0;
    EXPECT_GE(version, books.catalog_acked) << file;
    EXPECT_LE(version, books.catalog_sent) << file;
  }
  // Models whose removal was answered 200 are gone; those saved and never sent a removal
  // are there.
  for (int k : books.removal_acked) {
    EXPECT_FALSE(files.contains(base::StrCat("md", k))) << "acknowledged removal of md" << k;
  }
  for (int k : books.put_acked) {
    if (!books.removal_sent.contains(k)) {
      EXPECT_TRUE(files.contains(base::StrCat("md", k))) << "acknowledged md" << k;
    }
  }
  const json assigned = state.value("assigned", json::object());
  for (const auto& [node, a] : assigned.items()) {
    EXPECT_EQ(files[a.value("model", "")], a.value("file", "")) << node;
  }
}

void Seed(const fs::path& dir) {
  std::ofstream(dir / "catalog.json") << "[]";
  std::ofstream(dir / "prices.json") << "{}";
  json accounts = json::object();
  accounts["user"] = {{"tenant", "user"}, {"gift", kSeed}};
  accounts["dep"] = {{"tenant", "dep"}, {"gift", kSeed}};
  accounts["mt"] = {{"tenant", "mt"}};
  accounts["kyc"] = {{"tenant", "kyc"}};
  for (int k = 0; k < kMergeSources; ++k) {
    const std::string t = base::StrCat("mf", k);
    accounts[t] = {{"tenant", t}, {"purchased", 1}};
  }
  for (const char* t : {"cred0", "cred1"}) accounts[t] = {{"tenant", t}};
  for (const char* t : {"pay0", "pay1"}) accounts[t] = {{"tenant", t}, {"earned", kSeed}};
  std::ofstream(dir / "state.json") << json{{"nodes", json::object()},
                                            {"keys", json::object()},
                                            {"assigned", json::object()},
                                            {"accounts", accounts}}
                                           .dump(1);
}

void FillFreeAndKill(const fs::path& dir, Disk& disk) {
  Seed(dir);
  std::mt19937_64 rng(std::random_device{}());
  Books books;
  runtest::Scratch node_keys;  // the nodes' keys, off the full disk
  int kills = 0, fills = 0;
  auto start = [&](int port) {
    return std::make_unique<runtest::ControllerProcess>(
        std::vector<std::string>{"-listen", base::StrCat("127.0.0.1:", port), "-state", "state.json", "-prices",
                                 "prices.json", "-payout-channels", "bank", "-payout-no-kyc", "-payout-cooldown",
                                 "1ms", "-account-merge"},
        dir, port);
  };
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE(base::StrCat("round ", round));
    const int port = *platform::FreeLoopbackPort();
    auto ctl = start(port);
    ASSERT_TRUE(ctl->ready()) << ctl->Err();
    Check(port, dir, books);
    if (round == kRounds || ::testing::Test::HasFailure()) break;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int id = 0; id < kClients; ++id) {
      clients.emplace_back(Client, port, id, round, std::ref(books), std::cref(stop), node_keys.path());
    }
    auto wait_acks = [&](int more) {
      for (int i = 0; i < 2000; ++i) {
        {
          std::lock_guard l(books.mu);
          if (books.acks >= more) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    int acks = 0;
    {
      std::lock_guard l(books.mu);
      acks = books.acks;
    }
    wait_acks(acks + static_cast<int>(rng() % 20));
    // The disk fills: writers are refused, the controller stays up and answers reads.
    disk.Fill(ctl->pid());
    fills++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 150));
    EXPECT_TRUE(ctl->alive()) << "the controller stopped on a full disk: " << ctl->Err();
    EXPECT_TRUE(Get(port, "/v1/balances").is_object());
    const bool kill_while_full = rng() % 3 == 0;
    if (!kill_while_full) {
      disk.Free(ctl->pid());
      {
        std::lock_guard l(books.mu);
        acks = books.acks;
      }
      wait_acks(acks + 1 + static_cast<int>(rng() % 20));
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
    ctl->Stop();  // SIGKILL
    kills++;
    stop = true;
    for (auto& t : clients) t.join();
    disk.Free(0);
    ASSERT_FALSE(::testing::Test::HasFailure()) << ctl->Err();
  }

  // The gateway sends every refused batch again: each request is charged once.
  const int port = *platform::FreeLoopbackPort();
  auto ctl = start(port);
  ASSERT_TRUE(ctl->ready()) << ctl->Err();
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(60)});
  for (const auto& ids : books.pending) {
    bool down = false;
    auto r = Post(client, port, "/v1/usage", Batch(ids, "user"), down);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto user = Get(port, "/v1/accounts/user");
  EXPECT_EQ(user.value("spent", 0.0), static_cast<double>(books.sent_ids.size()));
  // The keyed writers send every request not answered 200 again: each key lands once.
  for (int kind : {kKeyedCredit, kKeyedDeposit}) {
    for (const auto& key : books.keyed_pending[kind]) {
      bool down = false;
      auto r = Keyed(client, port, kind, key, down);
      ASSERT_EQ(r.status, 200) << key << ": " << r.body;
      books.keyed_acked[kind].insert(key);
      if (kind == kKeyedCredit) books.credits.insert(key);
    }
  }
  books.keyed_pending.clear();
  // Limits, a key's disable and a registration not answered 2xx yet are sent again.
  if (!books.limit_retry.empty()) {
    bool down = false;
    auto r = Post(client, port, "/v1/tenants/" + books.limit_retry + "/limits",
                  base::StrCat(R"({"rpm":)", books.limit_retry_rpm, "}"), down);
    ASSERT_EQ(r.status, 200) << r.body;
    books.limits[books.limit_retry] = books.limit_retry_rpm;
  }
  if (!books.disable_next.empty()) {
    bool down = false;
    auto r = Post(client, port, "/v1/apikeys/" + books.disable_next + "/disable", "{}", down);
    ASSERT_EQ(r.status, 204) << r.body;
    books.disabled.insert(books.disable_next);
  }
  if (!books.node_retry.empty()) {
    bool down = false;
    std::string node;
    auto r = Post(client, port, "/v1/nodes", Registration(node_keys.path(), books.node_retry, node), down);
    ASSERT_EQ(r.status, 200) << r.body;
    books.nodes.insert(node);
  }
  EXPECT_EQ(books.keyed_acked, books.keyed_sent) << "a keyed request never answered 200";
  Check(port, dir, books);
  auto dep = Get(port, "/v1/accounts/dep");
  EXPECT_EQ(dep.value("deposit", json::object()).value("gift", 0.0),
            static_cast<double>(books.keyed_sent[kKeyedDeposit].size()));
  std::lock_guard l(books.mu);
  EXPECT_GT(books.acks, 0);
  EXPECT_FALSE(books.refused_credits.empty()) << "the disk never refused a write";
  EXPECT_GT(books.catalog_acked, 0) << "no catalog entry was ever saved";
  EXPECT_FALSE(books.merged.empty()) << "no merge was ever answered 200";
  EXPECT_FALSE(books.removal_acked.empty()) << "no catalog removal was ever answered 200";
  EXPECT_FALSE(books.nodes.empty()) << "no registration was ever answered 200";
  EXPECT_FALSE(books.keys.empty()) << "no API key was ever made";
  std::string counts = base::StrCat(kills, " kills, ", fills, " disk faults, ", books.lost_nodes.size(),
                                    " registrations answered 200 and gone after a restart;");
  for (const auto& [route, c] : books.counts) counts += base::StrCat(" ", route, " ", c.first, "/", c.second);
  std::printf("%s (answered 2xx/otherwise)\n", counts.c_str());
}

class ControllerDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGXFSZ, SIG_IGN); }
};

TEST_F(ControllerDisk, FileSizeLimitStandsInForAFullDisk) {
  runtest::Scratch dir;
  SizeLimit disk;
  FillFreeAndKill(dir.path(), disk);
}

TEST_F(ControllerDisk, FullTmpfs) {
  runtest::Scratch scratch;
  const fs::path dir = scratch.path() / "disk";
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=5m,mode=0700") != 0) {
    GTEST_SKIP() << "no tmpfs (mounting needs root): " << std::strerror(errno)
                 << "; the file-size limit case covers a full disk";
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  Tmpfs disk(dir);
  FillFreeAndKill(dir, disk);
}

}  // namespace
