// Credits, deposits and payout requests that carry an Idempotency-Key land once per
// key: a retry with the same request changes nothing and is answered as the first was,
// the same key with another request is refused, a retry of one answered as failed lands
// once, and all of it holds across a restart.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "base/strings.h"
#include "dravok/controller/accounts/testkit.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/controller.h"

namespace controller {
namespace {

using testing::MoneyRig;

// "cred" takes credits, "user" locks deposits, "acme" asks for payouts.
struct KeyRig : MoneyRig {
  KeyRig() {
    c->Payout.Channels = {"bank"};
    Acct("user").Gift = 1000;
    Account& a = Acct("acme");
    a.Earned = 1000;
    a.KYC = "verified";
    Lock held(c->mu);
    EXPECT_TRUE(c->saveLocked(held));
  }
  net::ResponseRecorder Send(const std::string& path, const std::string& body, const std::string& key) {
    net::Request req{.method = "POST", .target = path, .path = path, .body = body};
    if (!key.empty()) req.headers.Set("Idempotency-Key", key);
    net::ResponseRecorder w;
    router->Serve(req, w);
    return w;
  }
  // One call of the route with the body variant (1 or 2 credits).
  net::ResponseRecorder Route(const std::string& route, int variant, const std::string& key) {
    const std::string n = std::to_string(variant);
    if (route == "credit") {
      return Send("/v1/accounts/cred/credit", R"({"credits":)" + n + R"(,"source":"gift"})", key);
    }
    if (route == "deposit") return Send("/v1/tenants/user/deposit", R"({"credits":)" + n + "}", key);
    auto w = Send("/v1/tenants/acme/payouts", R"({"credits":)" + n + R"(,"channel":"bank","destination":"DE00"})", key);
    // Cancelled at once, so that the next request is not refused as one still open.
    if (w.status() == 200) {
      auto p = nlohmann::json::parse(w.body, nullptr, false);
      if (p.value("status", "") == "requested") {
        auto c2 = Send("/v1/tenants/acme/payouts/" + p.value("id", "") + "/cancel", "", "");
        EXPECT_EQ(c2.status(), 200) << c2.body;
      }
    }
    return w;
  }
  // What the route moved so far: credits given, credits locked, payouts made.
  double Moved(const std::string& route) {
    Lock held(c->mu);
    if (route == "credit") return c->books.accounts.contains("cred") ? c->books.accounts.at("cred").Gift : 0;
    if (route == "deposit") return c->books.accounts.at("user").Deposit.Total();
    double sum = 0;
    for (const auto& [id, p] : c->books.payouts) sum += p.Credits;
    return sum;
  }
  void FailSaves(bool on) {
    c->saveFault = [on](std::string_view point) -> base::Status {
      if (on && point == "state write") return base::Err("injected: the disk is full");
      return base::Ok();
    };
  }
  void Restart() {
    auto again = testing::NewTestController(clock);
    auto st = again->LoadState(c->StatePath);
    ASSERT_TRUE(st) << st.error().message();
    again->Payout.Channels = {"bank"};
    c = std::move(again);
    c->place = nullptr;
    router = c->Handler();
  }
};

TEST(RetryKey, EachRouteLandsOncePerKey) {
  struct Step {
    std::string what;
    int variant;
    std::string key;
    bool failing;
    int status;
    double moved;  // the route's total after the step
  };
  // Written out from the rule: 1 credit per call unless the variant says 2.
  const std::vector<Step> steps = {
      {"first", 1, "k1", false, 200, 1},
      {"retry", 1, "k1", false, 200, 1},
      {"retry with another request", 2, "k1", false, 422, 1},
      {"another key", 2, "k2", false, 200, 3},
      {"a failed save", 1, "k3", true, 500, 3},
      {"its retry", 1, "k3", false, 200, 4},
      {"the retry again", 1, "k3", false, 200, 4},
      {"no key", 1, "", false, 200, 5},
      {"no key again", 1, "", false, 200, 6},
      {"restart", 0, "", false, 0, 6},
      {"a retry after the restart", 1, "k1", false, 200, 6},
      {"another request after the restart", 1, "k2", false, 422, 6},
      {"a new key after the restart", 1, "k4", false, 200, 7},
  };
  for (const std::string route : {"credit", "deposit", "payout"}) {
    SCOPED_TRACE(route);
    KeyRig r;
    std::map<std::string, std::string> first;
    for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      if (s.what == "restart") {
        r.Restart();
        continue;
      }
      r.FailSaves(s.failing);
      auto w = r.Route(route, s.variant, s.key);
      EXPECT_EQ(w.status(), s.status) << w.body;
      EXPECT_DOUBLE_EQ(r.Moved(route), s.moved);
      if (route == "payout" && w.status() == 200 && !s.key.empty()) {
        // A retry is answered with the payout the first attempt made.
        auto id = nlohmann::json::parse(w.body, nullptr, false).value("id", "");
        if (!first.contains(s.key)) first[s.key] = id;
        EXPECT_EQ(id, first[s.key]);
      }
    }
  }
}

// A credit key saved by a build that kept no digest of the request: its retry is the
// credit that landed (answered 200, nothing credited again), not a different request.
TEST(RetryKey, ACreditKeySavedWithoutADigestIsALandedRetry) {
  KeyRig r;
  {
    Lock held(r.c->mu);
    Undo undo(*r.c, held);
    undo.account("cred");
    r.c->books.accounts["cred"].Tenant = "cred";
    r.c->books.accounts["cred"].Gift = 1;
    undo.chargedKey("credit cred old", r.clock.Now());
    ASSERT_TRUE(undo.save());
  }
  r.Restart();
  for (int variant : {1, 2}) {
    auto w = r.Route("credit", variant, "old");
    EXPECT_EQ(w.status(), 200) << w.body;
    EXPECT_DOUBLE_EQ(r.Moved("credit"), 1);
  }
}

TEST(RetryKey, ARetryWhileTheFirstIsUnsavedIsRefused) {
  for (const std::string route : {"credit", "deposit", "payout"}) {
    SCOPED_TRACE(route);
    KeyRig r;
    std::optional<net::ResponseRecorder> retry;
    r.c->saveFault = [&](std::string_view point) -> base::Status {
      // The caller retries while the first attempt's save is being written (the lock is
      // free then).
      if (point == "state write" && !retry) retry = r.Route(route, 1, "k1");
      return base::Ok();
    };
    EXPECT_EQ(r.Route(route, 1, "k1").status(), 200);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->status(), 409) << retry->body;
    EXPECT_DOUBLE_EQ(r.Moved(route), 1);
  }
}

// Generated runs of retries, repeats, other requests under a used key, failing saves and
// restarts, on all three routes with shared key names: each route's total is the sum of
// the first landed request of each of its keys, and every answer is the one the rule
// gives.
TEST(RetryKey, GeneratedRetriesMoveMoneyOncePerKey) {
  const std::vector<std::string> routes = {"credit", "deposit", "payout"};
  for (int seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    KeyRig r;
    std::map<std::pair<std::string, std::string>, int> landed;  // (route, key) -> variant
    std::map<std::string, double> keyless;
    for (int step = 0; step < 60; ++step) {
      if (rng() % 20 == 0) {
        r.Restart();
        continue;
      }
      const std::string route = routes[rng() % routes.size()];
      const int variant = 1 + static_cast<int>(rng() % 2);
      const std::string key = rng() % 8 == 0 ? "" : base::StrCat("k", rng() % 5);
      const bool failing = rng() % 5 == 0;
      r.FailSaves(failing);
      auto w = r.Route(route, variant, key);
      SCOPED_TRACE(base::StrCat(step, " ", route, " ", key, " v", variant, failing ? " failing" : ""));
      int want = failing ? 500 : 200;
      if (!key.empty()) {
        if (auto it = landed.find({route, key}); it != landed.end()) {
          want = it->second == variant ? 200 : 422;
        } else if (!failing) {
          landed[{route, key}] = variant;
        }
      } else if (!failing) {
        keyless[route] += variant;
      }
      EXPECT_EQ(w.status(), want) << w.body;
    }
    r.FailSaves(false);
    r.Restart();
    for (const auto& route : routes) {
      double want = keyless[route];
      for (const auto& [rk, variant] : landed) {
        if (rk.first == route) want += variant;
      }
      EXPECT_DOUBLE_EQ(r.Moved(route), want) << route;
    }
  }
}

}  // namespace
}  // namespace controller
