// Kills the built `dravok controller` with SIGKILL at random moments while eight
// clients send credits and tenant limits over HTTP, restarting it each time, and checks
// that every change it answered 2xx is there exactly once, that each account's journal
// and balance agree, and that unfinished saves left no temporary file.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

#include "base/strings.h"
#include "dravok/tests/run.h"
#include "net/client.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
using runtest::Scratch;

constexpr int kClients = 8;
constexpr int kKills = 32;
constexpr int kTenants = 4;

// What the clients were told was done.
struct Acked {
  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::string> credits;  // notes
  std::set<std::string> limits;         // tenants whose limits were set
  int this_round = 0;
};

// One client: writes until the controller stops answering.
void Client(int port, int id, int round, Acked& acked, const std::atomic<bool>& stop) {
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(60)});
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (int n = 0; !stop.load(); ++n) {
    const bool limit = n % 4 == 3;
    const std::string name = base::StrCat("c", id, "-", round, "-", n);
    net::ClientRequest req{.method = "POST"};
    if (limit) {
      req.url = url + "/v1/tenants/lim-" + name + "/limits";
      req.body = base::StrCat(R"({"rpm":)", n + 1, "}");
    } else {
      req.url = base::StrCat(url, "/v1/accounts/t", id % kTenants, "/credit");
      req.body = R"({"credits":1,"source":"gift","note":")" + name + "\"}";
    }
    req.headers.Set("Content-Type", "application/json");
    auto resp = client.Do(req);
    if (!resp) return;  // killed
    if (resp->status / 100 != 2) {
      ADD_FAILURE() << req.url << " answered " << resp->status << ": " << resp->body;
      return;
    }
    std::lock_guard l(acked.mu);
    if (limit) {
      acked.limits.insert("lim-" + name);
    } else {
      acked.credits.insert(name);
    }
    acked.this_round++;
    acked.cv.notify_all();
  }
}

nlohmann::json Get(int port, const std::string& path) {
  net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(60)});
  auto resp = client.Do({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + path});
  EXPECT_TRUE(resp) << path << ": " << (resp ? "" : resp.error().message());
  if (!resp) return nullptr;
  EXPECT_EQ(resp->status, 200) << path << ": " << resp->body;
  return nlohmann::json::parse(resp->body, nullptr, false);
}

std::vector<std::string> Leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(ControllerKill, AcknowledgedWritesSurviveSIGKILL) {
  Scratch dir;
  std::ofstream(dir / "catalog.json") << "[]";
  std::mt19937_64 rng(std::random_device{}());
  const std::string marker = base::StrCat("run-", static_cast<int64_t>(rng() >> 1));
  {
    // Some MiB of state, so that a save takes a while and kills land inside saves.
    nlohmann::json limits = nlohmann::json::object();
    for (int i = 0; i < 20000; ++i) limits[base::StrCat("ballast-", i)] = {{"rpm", i + 1}, {"tpm", 1}, {"tpd", 1}};
    std::ofstream(dir / "state.json") << nlohmann::json{{"nodes", nlohmann::json::object()},
                                                        {"keys", nlohmann::json::object()},
                                                        {"assigned", nlohmann::json::object()},
                                                        {"limits", limits},
                                                        {"accounts", {{marker, {{"tenant", marker}, {"gift", 1}}}}}}
                                             .dump(1);
  }
  Acked acked;
  // Another test's program may take a port between its pick and the controller's bind,
  // and then answer in its place: the controller answering must hold this run's marker
  // account, else it is started again on another port.
  const auto start = [&]() -> std::pair<std::unique_ptr<runtest::ControllerProcess>, int> {
    for (int attempt = 0;; ++attempt) {
      const int port = *platform::FreeLoopbackPort();
      auto ctl = std::make_unique<runtest::ControllerProcess>(
          std::vector<std::string>{"-listen", "127.0.0.1:" + std::to_string(port), "-state", "state.json"},
          dir.path(), port);
      if (ctl->ready() || attempt == 4) {
        net::Client client(net::ClientOptions{.timeout = std::chrono::seconds(60)});
        auto resp = client.Do({.method = "GET", .url = base::StrCat("http://127.0.0.1:", port, "/v1/accounts/", marker)});
        const bool ours = resp && resp->status == 200 &&
                          nlohmann::json::parse(resp->body, nullptr, false).value("gift", 0.0) == 1.0;
        if (ours || attempt == 4) return {std::move(ctl), port};
      }
      ctl->Stop();
    }
  };

  for (int round = 0; round < kKills; ++round) {
    auto [ctl, port] = start();
    ASSERT_TRUE(ctl->ready()) << "round " << round << ": " << ctl->Err();
    EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{}) << "round " << round;
    {
      std::lock_guard l(acked.mu);
      acked.this_round = 0;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int id = 0; id < kClients; ++id) {
      clients.emplace_back(Client, port, id, round, std::ref(acked), std::cref(stop));
    }
    // After a random number of answered writes (none in some rounds), at a random moment.
    const int wait_for = static_cast<int>(rng() % 40);
    {
      std::unique_lock l(acked.mu);
      acked.cv.wait(l, [&] { return acked.this_round >= wait_for; });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ctl->Stop();  // SIGKILL
    stop = true;
    for (auto& t : clients) t.join();
    ASSERT_FALSE(::testing::Test::HasFailure()) << "round " << round << ": " << ctl->Err();
  }

  auto [ctl, port] = start();
  ASSERT_TRUE(ctl->ready()) << ctl->Err();
  EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
  std::lock_guard l(acked.mu);
  ASSERT_GT(acked.credits.size(), 0u) << "no write was ever answered";
  std::multiset<std::string> journal;
  for (int t = 0; t < kTenants; ++t) {
    const std::string tenant = base::StrCat("t", t);
    auto history = Get(port, "/v1/accounts/" + tenant + "/history?limit=100000000");
    auto account = Get(port, "/v1/accounts/" + tenant);
    ASSERT_TRUE(history.is_array()) << history;
    double sum = 0;
    for (const auto& e : history) {
      journal.insert(e.value("note", ""));
      sum += e.value("credits", 0.0);
    }
    EXPECT_DOUBLE_EQ(account.value("gift", 0.0), sum) << tenant << ": journal and balance disagree";
  }
  for (const auto& note : acked.credits) {
    EXPECT_EQ(journal.count(note), 1u) << "acknowledged credit " << note;
  }
  for (const auto& note : journal) EXPECT_EQ(journal.count(note), 1u) << "credit " << note << " twice";
  auto limits = Get(port, "/v1/limits");
  for (const auto& tenant : acked.limits) {
    EXPECT_TRUE(limits["tenants"].contains(tenant)) << "acknowledged limits of " << tenant;
  }
}

}  // namespace
