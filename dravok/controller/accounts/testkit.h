// Test helpers of the accounts code: a controller on a fake clock whose state lives in a
// folder of its own (so a test can make saves fail by moving the folder away), calls
// through its router, and readers of the journal and payout log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "net/http.h"
#include "net/recorder.h"
#include "net/router.h"

namespace controller::testing {

class MoneyRig {
 public:
  explicit MoneyRig(bool persist = true) : clock(T0()) {
    c = NewTestController(clock);
    c->place = nullptr;
    if (persist) {
      std::filesystem::create_directories(dir.path() / "st");
      c->StatePath = (dir.path() / "st" / "state.json").string();
    }
    router = c->Handler();
  }

  // stop stands for the caller's connection: it fires when the caller leaves.
  net::ResponseRecorder Call(const std::string& method, const std::string& target, std::string body = "",
                             std::stop_token stop = {}) {
    std::string path = target, query;
    if (auto q = target.find('?'); q != std::string::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    net::Request req{.method = method, .target = target, .path = path, .raw_query = query, .body = std::move(body)};
    req.query = net::ParseQuery(query);
    req.stop = std::move(stop);
    net::ResponseRecorder w;
    router->Serve(req, w);
    return w;
  }

  // Saves fail while the state folder is away.
  void BreakSaves() { std::filesystem::rename(dir.path() / "st", dir.path() / "away"); }
  void MendSaves() { std::filesystem::rename(dir.path() / "away", dir.path() / "st"); }

  Account& Acct(const std::string& tenant) {
    auto& a = c->books.accounts[tenant];
    a.Tenant = tenant;
    if (!a.sink) a.sink = c->journalSink(tenant);
    return a;
  }

  // The journal's entries of the tenant (all tenants when empty), in file order.
  std::vector<AccountEntry> Journal(const std::string& tenant = "") {
    std::vector<AccountEntry> out;
    EXPECT_TRUE(c->readJournal([&](const std::string& t, const AccountEntry& e) {
      if (tenant.empty() || t == tenant) out.push_back(e);
    }));
    return out;
  }

  // The payout log's lines.
  std::vector<std::string> PayoutLog() {
    auto text = base::ReadFileIfExists(c->payoutLogPath());
    if (!text || !*text) return {};
    std::vector<std::string> lines;
    for (auto& l : base::Split(**text, '\n')) {
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }

  std::string StateText() { return base::ReadFileIfExists(c->StatePath).value_or(std::nullopt).value_or(""); }

  TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<Controller> c;
  std::shared_ptr<net::Router> router;
};

}  // namespace controller::testing
