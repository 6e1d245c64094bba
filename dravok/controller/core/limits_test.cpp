// Tenant limits: the bounds of a setting, overrides beside the defaults, the day's token
// counts and the per-minute exchange between gateways.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "base/strings.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/ledger.h"
#include "testing/ctlkit/kit.h"
#include "net/recorder.h"

namespace controller {
namespace {

using testing::T0;
using testing::TempDir;

// Each test gets its own controller on a fake clock, with its state file in a temporary directory,
// and drives it through the router, so path matching and body decoding run as they do for a real
// request. Tests that look at quota or call a Locked method take c_->mu themselves. That lock must
// be released before the next Call or View, because the handlers lock the same non-recursive mutex
// and would deadlock.
class Limits : public ::testing::Test {
 protected:
  Limits() : clock_(T0()) {
    c_ = testing::NewTestController(clock_);
    c_->StatePath = (dir_.path() / "state.json").string();
    // No RPM here: limitsOfLocked takes only TPM and TPD from the defaults, so a tenant without
    // its own rpm gets 0.
    c_->DefaultLimits = TenantLimits{.TPM = 5000, .TPD = 90000};
    router_ = c_->Handler();
  }
  // The request carries no peer identity, so exchangeMinute falls back to the X-Gateway-Instance
  // header to tell gateways apart. An empty gateway leaves the header out.
  net::ResponseRecorder Call(const std::string& method, const std::string& path, std::string body = "",
                             std::string gateway = "") {
    net::Request req{.method = method, .target = path, .path = path, .body = std::move(body)};
    if (!gateway.empty()) req.headers.Set("X-Gateway-Instance", gateway);
    net::ResponseRecorder w;
    router_->Serve(req, w);
    return w;
  }
  nlohmann::json View() {
    auto w = Call("GET", "/v1/limits");
    EXPECT_EQ(w.status(), 200);
    return nlohmann::json::parse(w.body);
  }

  TempDir dir_;
  // Declared before c_, so the controller built on the clock is destroyed first.
  base::FakeClock clock_;
  std::unique_ptr<Controller> c_;
  std::shared_ptr<net::Router> router_;
};

TEST_F(Limits, Bounds) {
  struct Case {
    std::string tenant;
    std::string body;
    bool ok;
  };
  // The numeric cases come in pairs around each upper bound, such as rpm 1000000 accepted and
  // 1000001 refused; a string or a fraction already fails decoding. An accepted case replaces the
  // tenant's whole entry, so no case depends on an earlier one. In the last case the 5009-byte
  // body is cut to 4096 bytes, which still holds the complete object.
  const Case cases[] = {
      {"acme", R"({"rpm":1000000})", true},
      {"acme", R"({"rpm":1000001})", false},
      {"acme", R"({"rpm":-1})", false},
      {"acme", R"({"tpm":1000000000000})", true},
      {"acme", R"({"tpm":1000000000001})", false},
      {"acme", R"({"tpd":10000000000000})", true},
      {"acme", R"({"tpd":10000000000001})", false},
      {"acme", R"({"tpd":-5})", false},
      {"acme", R"({"rpm":"5"})", false},
      {"acme", "{", false},
      {"acme", R"({"rpm":1.5})", false},
      {"Acme", R"({"rpm":5})", false},
      {"a.b_c-9", R"({"rpm":5})", true},
      {"-acme", R"({"rpm":5})", false},
      {std::string(63, 'a'), R"({"rpm":5})", true},
      {std::string(64, 'a'), R"({"rpm":5})", false},
      {"acme", R"({"rpm":5})" + std::string(5000, ' '), true},  // the first value is read
  };
  for (const Case& tc : cases) {
    // The body is shortened so that the padded case does not flood a failure message.
    SCOPED_TRACE(tc.tenant + " " + tc.body.substr(0, 40));
    auto w = Call("POST", "/v1/tenants/" + tc.tenant + "/limits", tc.body);
    if (tc.ok) {
      EXPECT_EQ(w.status(), 200) << w.body;
    } else {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(w.body, "need rpm, tpm, tpd >= 0 for a tenant\n");
    }
  }
  // A body cut at the cap does not decode.
  auto w = Call("POST", "/v1/tenants/acme/limits", std::string(4096, ' ') + R"({"rpm":5})");
  // The 4096 spaces fill the cap exactly, so the decoder sees only whitespace and none of the
  // object.
  EXPECT_EQ(w.status(), 400);
}

TEST_F(Limits, OverridesAndDefaults) {
  auto w = Call("POST", "/v1/tenants/acme/limits", R"({"tpd":7})");
  ASSERT_EQ(w.status(), 200);
  // The reply holds the limits in force, not the stored override: tpm comes from the defaults, tpd
  // from the request, and the zero rpm is omitted.
  EXPECT_EQ(w.body, "{\"tpm\":5000,\"tpd\":7}\n");
  w = Call("POST", "/v1/tenants/beta/limits", R"({"rpm":3,"tpm":9,"tpd":8})");
  EXPECT_EQ(w.body, "{\"rpm\":3,\"tpm\":9,\"tpd\":8}\n");
  auto v = View();
  EXPECT_EQ(v["defaults"], nlohmann::json::parse(R"({"tpm":5000,"tpd":90000})"));
  // The listing shows the overrides as stored, so acme has no tpm here although 5000 applies to
  // it.
  EXPECT_EQ(v["tenants"], nlohmann::json::parse(R"({"acme":{"tpd":7},"beta":{"rpm":3,"tpm":9,"tpd":8}})"));
  {
    Lock held(c_->mu);
    EXPECT_EQ(c_->limitsOfLocked(held, "acme"), (TenantLimits{.RPM = 0, .TPM = 5000, .TPD = 7}));
    EXPECT_EQ(c_->limitsOfLocked(held, "nobody"), (TenantLimits{.RPM = 0, .TPM = 5000, .TPD = 90000}));
  }
  // The override is saved; all zeros remove it.
  auto saved = nlohmann::json::parse(*base::ReadFile(c_->StatePath));
  EXPECT_EQ(saved["limits"]["acme"], nlohmann::json::parse(R"({"tpd":7})"));
  w = Call("POST", "/v1/tenants/acme/limits", R"({"rpm":0,"tpm":0,"tpd":0})");
  EXPECT_EQ(w.body, "{\"tpm\":5000,\"tpd\":90000}\n");
  v = View();
  EXPECT_FALSE(v["tenants"].contains("acme"));
  EXPECT_TRUE(v["tenants"].contains("beta"));

  // A save that fails answers 500 and keeps the change in memory.
  c_->StatePath = (dir_.path() / "missing" / "state.json").string();
  // setLimits changes the map before it saves and does not undo that on failure. The missing
  // parent directory makes the save fail.
  w = Call("POST", "/v1/tenants/gamma/limits", R"({"rpm":1})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "could not persist\n");
  Lock held(c_->mu);
  EXPECT_TRUE(c_->quota.limits.contains("gamma"));
}

TEST_F(Limits, TokensOfTheDay) {
  clock_.Set(base::Time::FromUnix(1767398340));  // 2026-01-02 23:59:00 UTC
  {
    Lock held(c_->mu);
    c_->quota.addTokensLocked(held, "acme", 100, clock_.Now());
    // Counts below 1 are ignored, so acme ends at 100 + 20 = 120.
    c_->quota.addTokensLocked(held, "acme", 0, clock_.Now());
    c_->quota.addTokensLocked(held, "acme", -4, clock_.Now());
    c_->quota.addTokensLocked(held, "acme", 20, clock_.Now());
    c_->quota.addTokensLocked(held, "beta", 1, clock_.Now());
    EXPECT_EQ(c_->quota.tokDay.at("acme"), (dayTokens{"2026-01-02", 120}));
  }
  EXPECT_EQ(View()["tokens_today"], nlohmann::json::parse(R"({"acme":120,"beta":1})"));
  // Moves from 23:59 to 00:01 of the next UTC day.
  clock_.Advance(std::chrono::minutes(2));
  // The old records are still in tokDay; tokensTodayLocked leaves them out because their day
  // differs.
  EXPECT_EQ(View()["tokens_today"], nlohmann::json::object());
  Lock held(c_->mu);
  // The first count of a new day replaces the record, giving 7 and not 127.
  c_->quota.addTokensLocked(held, "acme", 7, clock_.Now());
  EXPECT_EQ(c_->quota.tokDay.at("acme"), (dayTokens{"2026-01-03", 7}));
  EXPECT_EQ(c_->quota.tokensTodayLocked(held, clock_.Now()), (std::map<std::string, int64_t>{{"acme", 7}}));
  // The count holds at the largest value instead of wrapping below every limit.
  c_->quota.addTokensLocked(held, "acme", INT64_MAX, clock_.Now());
  c_->quota.addTokensLocked(held, "acme", INT64_MAX, clock_.Now());
  EXPECT_EQ(c_->quota.tokDay.at("acme").Tokens, INT64_MAX);
  // One hour east it is already 00:59 on the 3rd, but the day is taken in UTC.
  EXPECT_EQ(dayOf(base::Time::FromUnix(1767398340).In(3600)), "2026-01-02");
}

TEST_F(Limits, MinuteExchange) {
  auto report = [&](const std::string& gw, const std::string& body) {
    auto w = Call("POST", "/v1/limits/usage", body, gw);
    EXPECT_EQ(w.status(), 200) << w.body;
    return nlohmann::json::parse(w.body)["others"];
  };
  using nlohmann::json;
  // A gateway never gets its own counts back, so the first to report sees nothing.
  EXPECT_EQ(report("A", R"({"minute":100,"tenants":{"t":{"minute":100,"req":3,"tok":0}}})"), json::object());
  EXPECT_EQ(report("B", R"({"minute":100,"tenants":{"t":{"minute":100,"req":2,"tok":5}}})"),
            json::parse(R"({"t":{"minute":100,"req":3,"tok":0}})"));
  // A's second report replaces its first instead of adding to it, and the reply holds B's counts
  // alone.
  EXPECT_EQ(report("A", R"({"minute":100,"tenants":{"t":{"minute":100,"req":4,"tok":1}}})"),
            json::parse(R"({"t":{"minute":100,"req":2,"tok":5}})"));
  // C's entries all belong to another minute: its table empties, it still gets the sums.
  EXPECT_EQ(report("C", R"({"minute":100,"tenants":{"t":{"minute":99,"req":9,"tok":9}}})"),
            json::parse(R"({"t":{"minute":100,"req":6,"tok":6}})"));
  // Zero counts are not kept; other minutes do not count.
  EXPECT_EQ(report("D", R"({"minute":101,"tenants":{"t":{"minute":101,"req":0,"tok":0}}})"), json::object());
  EXPECT_EQ(report("E", R"({"minute":100})"), json::parse(R"({"t":{"minute":100,"req":6,"tok":6}})"));
  {
    Lock held(c_->mu);
    // A gateway whose entries were all dropped still keeps a table, so at() finds it.
    EXPECT_TRUE(c_->quota.gwUse.at("C").Use->empty());
    EXPECT_TRUE(c_->quota.gwUse.at("D").Use->empty());
  }
  for (const std::string bad : {"", "{", R"({"minute":"x"})"}) {
    auto w = Call("POST", "/v1/limits/usage", bad, "A");
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body, "bad request\n");
  }
  // Sums of the largest counts hold at the largest value; a negative count is not kept.
  report("F", R"({"minute":200,"tenants":{"t":{"minute":200,"req":9223372036854775807,"tok":9223372036854775807}}})");
  report("G", R"({"minute":200,"tenants":{"t":{"minute":200,"req":9223372036854775807,"tok":9223372036854775807}}})");
  report("N", R"({"minute":200,"tenants":{"t":{"minute":200,"req":-5,"tok":7}}})");
  // F and G saturate the sums. N's entry is dropped whole, its valid tok included, because its req
  // is negative.
  EXPECT_EQ(report("H", R"({"minute":200})"),
            json::parse(R"({"t":{"minute":200,"req":9223372036854775807,"tok":9223372036854775807}})"));
  EXPECT_EQ(report("I", R"({"minute":201,"tenants":{"u":{"minute":201,"req":-5,"tok":7}}})"), json::object());
  EXPECT_EQ(report("J", R"({"minute":201})"), json::object());
  std::string many = R"({"minute":1,"tenants":{)";
  // Counting from 0 through 100000 gives 100001 tenants, one over the limit. The body is about 1.1
  // MB, well below the 4 MiB cap, so the tenant count causes the refusal and not a cut body.
  for (int i = 0; i <= 100000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
  many += "}}";
  EXPECT_EQ(Call("POST", "/v1/limits/usage", many, "A").status(), 400);
}


// The tables held are bounded: a gateway that stopped reporting (an instance restarted
// under a new ID in plain mode) goes once its minute is over, and past the bound on
// gateways the oldest report goes first, with a warning.
TEST_F(Limits, MinuteTablesOfGoneGatewaysAreDropped) {
  auto report = [&](const std::string& gw, int64_t minute) {
    auto w = Call("POST", "/v1/limits/usage",
                  base::StrCat(R"({"minute":)", minute, R"(,"tenants":{"t":{"minute":)", minute, R"(,"req":1,"tok":2}}})"), gw);
    EXPECT_EQ(w.status(), 200) << w.body;
    return nlohmann::json::parse(w.body)["others"];
  };
  report("old-1", 10);
  report("old-2", 10);
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(report("live", 10)["t"]["req"], 2) << "tables of the current minute still count";
  // The old tables are now 3.5 minutes old, past the two-minute life. The sweep runs inside the
  // next report, so nothing is dropped until live calls again.
  clock_.Advance(std::chrono::minutes(3));
  report("live", 13);
  {
    Lock held(c_->mu);
    EXPECT_EQ(c_->quota.gwUse.size(), 1u);
    EXPECT_TRUE(c_->quota.gwUse.contains("live"));
  }

  testing::LogLines logs;
  // The clock stands still here, so no table expires and only the bound of 64 evicts. live has the
  // lowest Seq and goes when instance-63 arrives; after that each newcomer pushes out the oldest
  // instance, leaving instance-136 to instance-199.
  for (int i = 0; i < 200; ++i) report(base::StrCat("instance-", i), 13);
  EXPECT_GE(logs.Count({"WARN", "gateway=live"}), 1u);
  Lock held(c_->mu);
  EXPECT_LE(c_->quota.gwUse.size(), 64u);
  EXPECT_FALSE(c_->quota.gwUse.contains("live")) << "the oldest report goes first";
  EXPECT_TRUE(c_->quota.gwUse.contains("instance-199"));
}

}  // namespace
}  // namespace controller
