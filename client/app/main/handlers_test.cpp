/*
 * Sends requests to the page's JSON endpoints and checks the status, the exact body and the effect
 * behind them. Each test builds its own ServerFixture, so no consent or apply count carries over;
 * the log and GPUs are filled in before Start(). Effects are read back from f.store for the saved
 * config and from f.sharing for the number of applies. Within a test the order matters, since
 * later requests build on the consent that earlier ones saved.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/kit/velmor_server.h"

namespace velmor {
namespace {

using testkit::RawResponse;
using testkit::ServerFixture;

TEST(PageHandlers, ConsentBoundsAndIdleDefault) {
  ServerFixture f;
  f.Start();
  struct Case {
    std::string body;
    int status;
  };
  // The two accepted rows sit on the limits, all maxima and then all zeros; the refused numbers
  // lie just outside, such as 1441 minutes against 1440. The last two rows fail on type and on
  // syntax.
  std::vector<Case> cases = {
      {R"({"share":true,"share_vram_gib":1024,"max_disk_gib":100000,"idle_minutes":1440,"cpu_threads":1024})", 200},
      {R"({"share_vram_gib":0,"max_disk_gib":0,"idle_minutes":0,"cpu_threads":0})", 200},
      {R"({"share_vram_gib":1024.5})", 400},
      {R"({"share_vram_gib":-1})", 400},
      {R"({"max_disk_gib":100001})", 400},
      {R"({"idle_minutes":1441})", 400},
      {R"({"idle_minutes":-1})", 400},
      {R"({"cpu_threads":1025})", 400},
      {R"({"share":"yes"})", 400},
      {"not json", 400},
  };
  for (const Case& c : cases) {
    // Read again for each row, because an accepted row raises the count by one and a refused one
    // must leave it alone.
    int applies = f.sharing->applies;
    RawResponse r = f.Page("POST", "/api/consent", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
      EXPECT_EQ(f.sharing->applies, applies + 1);
    } else {
      EXPECT_EQ(f.sharing->applies, applies) << c.body;
    }
  }
  // Both bodies give 400, so the message is what separates a readable number over its limit from
  // JSON that does not parse.
  EXPECT_EQ(f.Page("POST", "/api/consent", R"({"cpu_threads":1025})").body,
            "{\"error\":{\"message\":\"a number is out of range\"}}\n");
  EXPECT_EQ(f.Page("POST", "/api/consent", "{").body, "{\"error\":{\"message\":\"unreadable request\"}}\n");

  // idle_only with 0 minutes keeps 5; version and time are the server's, whatever was sent.
  base::Time before = base::Time::Now();
  RawResponse r = f.Page("POST", "/api/consent",
                         R"({"version":7,"at":"2001-01-01T00:00:00Z","idle_only":true,"idle_minutes":0,"share":true})");
  ASSERT_EQ(r.status, 200);
  Config c = f.store->Get();
  ASSERT_TRUE(c.consent);
  EXPECT_EQ(c.consent->idle_minutes, 5);
  EXPECT_EQ(c.consent->version, 2);
  // The server stamps the time somewhere after `before` was taken, so the check is a lower bound;
  // the 2001 date from the body would fail it.
  EXPECT_FALSE(c.consent->at.Before(before));
  EXPECT_TRUE(c.consent->share);
  // The saved record replaces the old one whole.
  ASSERT_EQ(f.Page("POST", "/api/consent", R"({"idle_only":false})").status, 200);
  // share was true after the previous post and this body leaves it out, so false shows that
  // missing fields are not filled in from the saved record.
  EXPECT_FALSE(f.store->Get().consent->share);
}

TEST(PageHandlers, ShareNeedsAConsent) {
  ServerFixture f;
  f.Start();
  RawResponse r = f.Page("POST", "/api/share", R"({"share":true})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"answer the consent page first\"}}\n");
  EXPECT_EQ(f.sharing->applies, 0);

  // A consent that declines sharing is enough: the share route needs a saved record, not a
  // particular answer in it.
  ASSERT_EQ(f.Page("POST", "/api/consent", R"({"share":false})").status, 200);
  r = f.Page("POST", "/api/share", R"({"share":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"share\":true}\n");
  EXPECT_TRUE(f.store->Get().consent->share);
  // One apply from the consent post and one from the accepted share; the 409 added none.
  EXPECT_EQ(f.sharing->applies, 2);
}

TEST(PageHandlers, TwoQuitsStopOnce) {
  ServerFixture f;
  f.Start();
  int fired = 0;
  std::stop_callback cb(f.srv->QuitToken(), [&] { ++fired; });
  for (int i = 0; i < 2; ++i) {
    RawResponse r = f.Page("POST", "/api/quit");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(f.srv->Quit());
}

TEST(PageHandlers, StateLogMachineAndUnboundSlots) {
  ServerFixture f;
  f.sharing->log = "node started at 10.1.2.3 with key=abc\n";
  f.sharing->gpus = {GPU{.name = "RTX 4090", .vendor = "nvidia", .vram_gib = 24}};
  f.Start();
  RawResponse r = f.Page("GET", "/api/state");
  ASSERT_EQ(r.status, 200);
  auto v = base::json::Parse(r.body);
  ASSERT_TRUE(v) << r.body;
  std::vector<std::string> names;
  for (const auto& m : v->items()) names.push_back(m.key());
  // Compares the whole list in order, so a field added to, dropped from or moved within the state
  // reply fails here until this list follows.
  EXPECT_EQ(names, (std::vector<std::string>{"version", "gateway", "account", "signed_in", "consent",
                                             "consent_current", "consent_version", "consent_default", "share",
                                             "gpus", "autostart", "update", "autostart_ok", "auto_update"}));
  EXPECT_TRUE(r.body.find("\"consent\":null") != std::string::npos) << r.body;
  EXPECT_TRUE(r.body.find("\"gpus\":[{\"name\":\"RTX 4090\",\"vendor\":\"nvidia\",\"vram_gib\":24}]") !=
              std::string::npos)
      << r.body;
  EXPECT_TRUE(r.body.find("\"update\":{}") != std::string::npos) << r.body;

  r = f.Page("GET", "/api/log");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "node started at [已隐去] with [已隐去]\n");

  r = f.Page("GET", "/api/machine");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}\n");

  // The account pages are not bound here, so the route answers 501; platform_proxy_test.cpp calls
  // BindAccountPages and signs in through the same path.
  r = f.Page("POST", "/api/signin", "{}");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"not implemented\"}}\n");
  EXPECT_EQ(f.Page("POST", "/api/update/check").body, "{}\n");
  r = f.Page("POST", "/api/update/apply");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"this build has no updates\"}}\n");
  r = f.Page("PUT", "/api/state");
  EXPECT_EQ(r.status, 405);
}

}  // namespace
}  // namespace velmor
