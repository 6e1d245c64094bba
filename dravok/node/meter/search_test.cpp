/*
 * Runs the search service end to end: real HTTP requests reach the node handler, and the service
 * fetches pages from fake engines. A fake clock drives cache age, the rate window, back-off and
 * the grace period, so tests move time by hand; page timeouts run on real time. Tests first set
 * what each engine answers, then search, then check the reply together with the number of requests
 * the engine saw. That number is what separates a cached or suspended answer from a fresh one.
 */
#include "dravok/node/meter/search.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "dravok/node/meter/test_util.h"
#include "net/client.h"
#include "testing/search/fakesearch.h"

namespace node {
namespace {

using fakesearch::Answer;
using fakesearch::Hit;
using metertest::APIServer;
using nlohmann::json;

// The service on an injected clock in front of a stand-in node API, with both engines
// served by the fakes.
struct Fixture {
  // The service is given the address of the clock and the URLs of the engines. Both are declared
  // before it and so are destroyed after it.
  fakesearch::FakeSearch engines;
  base::FakeClock clock;
  std::shared_ptr<searchService> svc;
  std::unique_ptr<APIServer> api;
  // Far longer than the page timeout, so a slow engine shows up as the service's answer and not as
  // a failure of this client.
  net::Client client{net::ClientOptions{.timeout = std::chrono::seconds(30)}};

  // The limit per result page, in real time; the fake clock has no part in it.
  explicit Fixture(std::chrono::milliseconds page_timeout = std::chrono::seconds(4)) {
    searchSettings s;
    s.bingURL = engines.URL();
    s.duckURL = engines.URL() + "/";
    s.clock = &clock;
    s.client = std::make_shared<net::Client>(net::ClientOptions{.timeout = page_timeout});
    svc = newSearchService(s);
    // Echoes the path, so a test can see that a request passed the search routes and reached the
    // node API.
    net::Handler node_api = [](const net::Request& req, net::ResponseWriter& w) {
      net::WriteText(w, 200, "node api: " + req.path);
    };
    api = std::make_unique<APIServer>(withSearch(node_api, svc));
    both(200);
  }
  void both(int status) {
    engines.Set("bing", {status, fakesearch::BingPage({{"Shared page", "https://www.example.com/shared/", "from b"},
                                                       {"B only", "https://b.example/", "b"}})});
    engines.Set("duckduckgo", {status, fakesearch::DuckPage({{"Shared page", "http://example.com/shared", "from d"}})});
  }
  // member names the JSON field that carries the query. When the request itself fails, the test is
  // marked failed and an empty response returned, so the caller can go on.
  net::ClientResponse search(const std::string& q, std::string member = "input") {
    json body = {{member, q}};
    auto r = client.Do({.method = "POST", .url = api->URL() + "/svc/search/v1/search", .body = body.dump()});
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(net::ClientResponse{});
  }
};

TEST(SearchService, AnswersMergedResults) {
  Fixture f;
  auto r = f.search("  rust  async  ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  json j = json::parse(r.body);
  EXPECT_EQ(j["object"], "search.results");
  EXPECT_EQ(j["model"], "web-search");
  EXPECT_EQ(j["engines"], (json{{"bing", "ok"}, {"duckduckgo", "ok"}}));
  // Three listings, two results: the shared page scores 1/4 + 1/4 and comes ahead of the page only
  // one engine has, at 1/5.
  ASSERT_EQ(j["results"].size(), 2u);
  EXPECT_EQ(j["results"][0]["url"], "https://www.example.com/shared/");
  EXPECT_EQ(j["results"][0]["engines"], (json{"bing", "duckduckgo"}));
  EXPECT_EQ(j["results"][1]["url"], "https://b.example/");
  // Each engine got the query trimmed, inner spaces kept, with the browser-like headers.
  EXPECT_EQ(f.engines.Queries("bing"), std::vector<std::string>{"rust  async"});
  EXPECT_EQ(f.engines.Queries("duckduckgo"), std::vector<std::string>{"rust  async"});
  auto h = f.engines.LastHeaders();
  EXPECT_NE(h["User-Agent"].find("Chrome/124.0"), std::string::npos);
  EXPECT_EQ(h["Accept"], "text/html,application/xhtml+xml");
  EXPECT_EQ(h["Accept-Language"], "zh-CN,zh;q=0.9,en;q=0.6");
}

TEST(SearchService, Routes) {
  Fixture f;
  auto models = f.client.Do({.url = f.api->URL() + "/svc/search/v1/models"});
  EXPECT_EQ(models->status, 200);
  EXPECT_EQ(models->body, "{\"data\":[{\"id\":\"web-search\",\"object\":\"model\"}],\"object\":\"list\"}\n");
  // "/svc/search" without the trailing "/" lies outside the prefix and goes to the node API. The
  // body of over 20000 bytes exceeds kMaxBody and is answered "bad request", not with the message
  // about query length.
  struct {
    std::string method, path, body;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "/svc/search/v1/search", "", 405, ""},
      {"POST", "/svc/search/v1/other", "{}", 404, ""},
      {"GET", "/svc/search", "", 200, "node api: /svc/search"},
      {"GET", "/v1/models", "", 200, "node api: /v1/models"},
      {"POST", "/svc/search/v1/search", "not json", 400, "{\"error\":{\"message\":\"bad request\"}}\n"},
      {"POST", "/svc/search/v1/search", "{\"input\":5}", 400, "{\"error\":{\"message\":\"bad request\"}}\n"},
      {"POST", "/svc/search/v1/search", "{\"input\":\"" + std::string(20000, 'a') + "\"}", 400,
       "{\"error\":{\"message\":\"bad request\"}}\n"},
      {"POST", "/svc/search/v1/search", "{\"input\":\"  \"}", 400,
       "{\"error\":{\"message\":\"the query is empty or longer than 200 characters\"}}\n"},
  };
  for (const auto& c : cases) {
    auto r = f.client.Do({.method = c.method, .url = f.api->URL() + c.path, .body = c.body});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    // An empty text means that only the status is checked.
    if (!c.text.empty()) {
      EXPECT_EQ(r->body, c.text) << c.path;
    }
  }
  // "query" stands in for an empty "input"; the first value of the body counts.
  auto q = f.client.Do({.method = "POST", .url = f.api->URL() + "/svc/search/v1/search",
                        .body = R"({"input":" ","query":"from query"} trailing)"});
  EXPECT_EQ(q->status, 200) << q->body;
  EXPECT_EQ(f.engines.Queries("bing").back(), "from query");
}

TEST(SearchService, QueryLengthInCharacters) {
  Fixture f;
  // Each character is 3 bytes in UTF-8, so the accepted query is 600 bytes long; a limit counted
  // in bytes would refuse it.
  std::string q200;
  for (int i = 0; i < 200; ++i) q200 += "搜";
  EXPECT_EQ(f.search(q200).status, 200);
  auto refused = f.search(q200 + "索");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":{\"message\":\"the query is empty or longer than 200 characters\"}}\n");
}

TEST(SearchService, CacheAcrossCaseAndSpaces) {
  Fixture f;
  EXPECT_EQ(f.search("Rust  Async").status, 200);
  EXPECT_EQ(f.search("rust async").status, 200);
  EXPECT_EQ(f.search(" RUST\tasync ").status, 200);
  // All three spellings reduce to the key "rust async", so only the first reached the engine.
  EXPECT_EQ(f.engines.Queries("bing").size(), 1u);
  // Entries last 90 s.
  f.clock.Advance(std::chrono::seconds(91));
  EXPECT_EQ(f.search("rust async").status, 200);
  EXPECT_EQ(f.engines.Queries("bing").size(), 2u);
  // Answers without results are not kept.
  f.engines.Set("bing", {200, "<html></html>"});
  f.engines.Set("duckduckgo", {200, "<html></html>"});
  // An answer without results is a 503 to the caller.
  EXPECT_EQ(f.search("nothing").status, 503);
  EXPECT_EQ(f.search("nothing").status, 503);
  // Two requests from before plus one for each "nothing": had the empty answer been cached, this
  // would be 3.
  EXPECT_EQ(f.engines.Queries("bing").size(), 4u);
}

TEST(SearchService, RateWindow) {
  Fixture f;
  // The queries must differ, because a repeated one would come from the cache and use up no place
  // in the window.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(f.search("q" + std::to_string(i)).status, 200) << i;
  auto refused = f.search("q20");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "30");
  EXPECT_EQ(refused.body, "{\"error\":{\"message\":\"this node is searching as much as it allows\"}}\n");
  EXPECT_EQ(f.search("Q3").status, 200);  // cached: not limited
  // The refused search was not recorded: once the first 20 are 60 s old, there is room.
  f.clock.Advance(std::chrono::seconds(59));
  // At 59 s all 20 searches still count. One second later they are exactly 60 s old and no longer
  // do.
  EXPECT_EQ(f.search("q21").status, 429);
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(f.search("q21").status, 200);
  // Calls the service without HTTP. The window holds only "q21" by now, so there is room.
  auto direct = f.svc->Search({}, "another");
  ASSERT_TRUE(direct);
}

TEST(SearchService, BackOff) {
  Fixture f;
  f.engines.Set("bing", {429, ""});
  // Reads the first engine's status from the reply. The second engine keeps answering well, so the
  // reply carries an engines list even while the first is blocked; "?" marks a reply without one.
  auto engineStatus = [&](const std::string& q) {
    auto r = f.search(q);
    return json::parse(r.body.empty() ? "{}" : r.body).value("engines", json::object()).value("bing", "?");
  };
  // The advances add up to 0, 119, 120, 359, 360, 360 and 480 s. The block at 0 lasts until 120,
  // the one at 120 until 360, and the one after the good page from 360 to 480. An engine is asked
  // again at the very second its pause ends. In the suspended steps the request count stands
  // still.
  struct Step {
    int advance_seconds;
    int status;  // what the first engine answers from this step on; 0: unchanged
    std::string want;
    size_t asked;  // requests the first engine has seen after the step
  } steps[] = {
      {0, 0, "blocked", 1},       // first block: 2 minutes
      {119, 0, "suspended", 1},   //
      {1, 0, "blocked", 2},       // second: 4 minutes
      {239, 0, "suspended", 2},   //
      {1, 200, "ok", 3},          // a good page forgets the back-off
      {0, 403, "blocked", 4},     // so the next block is 2 minutes again
      {120, 200, "ok", 5},        //
  };
  // Makes a new query for each step, since a cached answer would hide the engine's current state.
  int n = 0;
  for (const Step& s : steps) {
    // Time moves first and the engine's answer changes next, so the search sees both.
    f.clock.Advance(std::chrono::seconds(s.advance_seconds));
    if (s.status == 200) {
      f.engines.Set("bing", {200, fakesearch::BingPage({{"B", "https://b.example/", ""}})});
    } else if (s.status) {
      f.engines.Set("bing", {s.status, ""});
    }
    EXPECT_EQ(engineStatus("query " + std::to_string(n++)), s.want) << n;
    EXPECT_EQ(f.engines.Queries("bing").size(), s.asked) << n;
  }
  // A block page with status 200 counts as a block; the second engine blocks with 202.
  f.engines.Set("bing", {200, fakesearch::BlockPage()});
  // This page holds a valid result, yet the search below finds none: the status alone makes it a
  // block.
  f.engines.Set("duckduckgo", {202, fakesearch::DuckPage({{"D", "https://d.example/", ""}})});
  auto r = f.search("blocked both");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"no engine gave results\"}}\n");
  EXPECT_TRUE(f.svc->suspended("bing"));
  EXPECT_TRUE(f.svc->suspended("duckduckgo"));
  // Other refusals do not put an engine into back-off.
  f.clock.Advance(std::chrono::minutes(30));
  f.engines.Set("duckduckgo", {500, ""});
  f.search("server error");
  EXPECT_FALSE(f.svc->suspended("duckduckgo"));
}

TEST(SearchService, BothEnginesTimingOut) {
  // 300 ms of real time for each page keeps the test short; the fake clock stands still
  // throughout.
  Fixture f(std::chrono::milliseconds(300));
  // The final true makes the engine hold its answer back. The page has a good result, so only the
  // timeout can explain the missing results.
  f.engines.Set("bing", {200, fakesearch::BingPage({{"B", "https://b.example/", ""}}), true});
  f.engines.Set("duckduckgo", {200, "", true});
  auto r = f.search("slow");
  EXPECT_EQ(r.status, 503);
  // A timeout starts a back-off just as a block does, unlike the 500 in the test above.
  EXPECT_TRUE(f.svc->suspended("bing"));
  EXPECT_TRUE(f.svc->suspended("duckduckgo"));
  f.engines.Release();
  auto st = f.svc->Search({}, "after");  // both in back-off: answered at once
  // Search succeeds even when no engine was asked, as its only error is the rate limit. The 503
  // for an empty answer is made by the HTTP side.
  ASSERT_TRUE(st);
  EXPECT_EQ(st->engines, (std::map<std::string, std::string>{{"bing", "suspended"}, {"duckduckgo", "suspended"}}));
}

TEST(SearchService, GraceAfterTheFirstResults) {
  Fixture f;
  f.engines.Set("duckduckgo", {200, fakesearch::DuckPage({{"D", "https://d.example/", ""}}), true});
  // Search blocks until the grace period ends, and only this thread moves the clock, so the call
  // needs a thread of its own.
  auto pending = std::async(std::launch::async, [&] { return f.svc->Search({}, "grace"); });
  // The wait has to come before the advance: a timer set after the clock has moved would still
  // have its full second to run.
  f.clock.WaitForTimers(1);  // the first engine's results started the grace timer
  f.clock.Advance(std::chrono::seconds(1));
  auto st = pending.get();
  ASSERT_TRUE(st);
  // The second engine is reported "slow", and the results already in hand are returned without it.
  EXPECT_EQ(st->engines, (std::map<std::string, std::string>{{"bing", "ok"}, {"duckduckgo", "slow"}}));
  // Both come from the first engine's default page, which the fixture set.
  ASSERT_EQ(st->results.size(), 2u);
  f.engines.Release();
}

}  // namespace
}  // namespace node
