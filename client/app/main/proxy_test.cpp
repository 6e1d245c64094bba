#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "client/app/main/testkit.h"
#include "net/client.h"
#include "net/router.h"

namespace velmor {
namespace {

using testkit::RawRequest;
using testkit::RawResponse;
using testkit::ServerFixture;

// A gateway on loopback that records what reached it. /v1/completions streams two
// events and sends the second only after the test has seen the first.
class Gateway {
 public:
  Gateway() {
    router_.Handle("POST", "/v1/completions", [this](const net::Request& req, net::ResponseWriter& w) {
      Record(req);
      w.header().Set("Content-Type", "text/event-stream");
      w.Write("data: one\n\n");
      w.Flush();
      std::unique_lock l(mu_);
      cv_.wait_for(l, std::chrono::seconds(20), [&] { return first_seen_; });
      l.unlock();
      w.Write("data: two\n\n");
    });
    router_.HandlePrefix(net::Router::kAnyMethod, "/v1/", [this](const net::Request& req, net::ResponseWriter& w) {
      Record(req);
      w.header().Set("X-Gateway", "1");
      net::WriteText(w, status_, "gateway saw " + req.method + " " + req.target);
    });
    auto bound = srv_.ListenTCP("127.0.0.1:0");
    base = "http://" + *bound;
  }
  ~Gateway() { srv_.Shutdown(std::chrono::seconds(1)); }

  void FirstSeen() {
    std::lock_guard l(mu_);
    first_seen_ = true;
    cv_.notify_all();
  }
  net::Headers LastHeaders() {
    std::lock_guard l(mu_);
    return last_headers_;
  }
  std::string LastTarget() {
    std::lock_guard l(mu_);
    return last_target_;
  }
  int Count() {
    std::lock_guard l(mu_);
    return count_;
  }
  std::string base;
  int status_ = 200;

 private:
  void Record(const net::Request& req) {
    std::lock_guard l(mu_);
    last_headers_ = req.headers;
    last_target_ = req.target;
    ++count_;
  }
  net::Router router_;
  net::Server srv_{net::ServerOptions{}, router_.AsService()};
  std::mutex mu_;
  std::condition_variable cv_;
  bool first_seen_ = false;
  net::Headers last_headers_;
  std::string last_target_;
  int count_ = 0;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.target->SetBase(gw.base);
    ASSERT_TRUE(f.store->SetKey("ondr-k-account"));
    ASSERT_TRUE(f.store->Update([](Config& c) { c.local_api = true; }));
    token = f.store->NewLocalToken().first;
    f.Start();
  }
  Gateway gw;
  ServerFixture f;
  std::string token;
};

// The page's own headers, the caller's token and the forwarding headers stay here; the
// gateway sees the account key, the path and the query.
TEST_F(ProxyTest, StripsLocalHeadersAndSendsTheAccountKey) {
  auto h = f.PageHeaders();
  h.insert(h.end(), {{"Origin", "http://" + f.host},
                     {"Referer", "http://" + f.host + "/chat/"},
                     {"X-Api-Key", token},
                     {"Authorization", "Bearer " + token},
                     {"Forwarded", "for=10.0.0.1"},
                     {"X-Forwarded-For", "10.0.0.1"},
                     {"X-Forwarded-Host", "evil.example"},
                     {"X-Forwarded-Proto", "https"},
                     {"X-Custom", "kept"}});
  RawResponse r = RawRequest(f.port, "GET", "/v1/account?limit=5&x=%20y", h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "gateway saw GET /v1/account?limit=5&x=%20y");
  EXPECT_EQ(r.headers.Get("X-Gateway"), "1");
  EXPECT_EQ(r.headers.Get("X-Velmor"), "1");
  net::Headers seen = gw.LastHeaders();
  for (std::string name : {"Cookie", "Origin", "Referer", "X-Ondrel", "X-Api-Key", "Forwarded", "X-Forwarded-For",
                           "X-Forwarded-Host", "X-Forwarded-Proto"})
    EXPECT_FALSE(seen.Has(name)) << name << ": " << seen.Get(name);
  EXPECT_EQ(seen.Values("Authorization"), std::vector<std::string>{"Bearer ondr-k-account"});
  EXPECT_EQ(seen.Get("X-Custom"), "kept");
  EXPECT_EQ(seen.Get("Host"), gw.base.substr(7));
}

// Which paths go out for page requests (cookie) and for token callers; the merge never.
TEST_F(ProxyTest, PathsByCaller) {
  struct Case {
    std::string method, path;
    bool cookie;
    int status;
    // The refusal's body; dot segments are already refused by the route table.
    std::string body = "{\"error\":{\"message\":\"not available here\"}}\n";
  };
  const std::string router_404 = "404 page not found\n";
  std::vector<Case> cases = {
      {"GET", "/v1/account", true, 200},
      {"GET", "/v1/account", false, 404},
      {"GET", "/v1/contributions/today", true, 200},
      {"GET", "/v1/contributions", false, 404},
      {"POST", "/v1/account/merge", true, 404},
      {"POST", "/v1/account/merge/", true, 404},
      {"POST", "/v1/account/merg%65", true, 404},
      {"POST", "/v1/videos/abc/cancel", true, 200},
      {"POST", "/v1/videos/abc/cancel", false, 200},
      {"POST", "/v1/completions", false, 200},
      {"POST", "/v1/images/generations", false, 200},
      // Embeddings have a route of their own (bound with the model routes); without it
      // they are not forwarded.
      {"POST", "/v1/embeddings", true, 404},
      {"POST", "/v1/embeddings", false, 404},
      {"GET", "/v1/modelsx", true, 404},
      {"GET", "/v1/models/abc", false, 200},
      {"GET", "/v1/", true, 404},
      // The path checked is the path forwarded: no dot segments, no encoded separators.
      {"POST", "/v1/models%2F..%2Faccount%2Fmerge", true, 404},
      {"GET", "/v1/models%2f..%2faccount", false, 404},
      {"GET", "/v1/models/../account", false, 404, router_404},
      {"GET", "/v1/models/%2e%2e/account", false, 404, router_404},
      {"GET", "/v1/models/./abc", false, 404, router_404},
      {"GET", "/v1/models/abc%5C..%5Caccount", false, 404},
      {"GET", "/v1/models/a..b.gguf", false, 200},
      // Paths a gateway behind a servlet container or nginx reads otherwise: ";"
      // parameters, encoded "%", NUL, empty segments (merged), dots-only segments.
      {"GET", "/v1/models/..;/account", false, 404},
      {"GET", "/v1/models/%252e%252e/account", false, 404},
      {"GET", "/v1/models/.;/..;/account", false, 404},
      {"GET", "/v1/models/..%3b/account", false, 404},
      {"GET", "/v1/models/..%3B/account", false, 404},
      {"GET", "/v1/models/abc%00", false, 404},
      {"GET", "/v1/models/abc%5c", false, 404},
      {"GET", "/v1/models/.../account", false, 404},
      {"GET", "/v1/models/%2e%2e%2e/account", false, 404},
      {"GET", "/v1/models//abc", false, 404},
      {"GET", "/v1/models/abc/", false, 404},
      {"GET", "/v1/models/abc%zz", false, 400},  // the server refuses a broken escape itself
      {"POST", "/v1/account//merge", true, 404},
      {"POST", "/v1/account/merge;x", true, 404},
      {"POST", "/v1/account/merge%00", true, 404},
      {"POST", "/v1/account/merge%3bx", true, 404},
      {"GET", "/v1//account", true, 404},
      {"GET", "/v1/account;jsessionid=1", true, 404},
      {"GET", "/v1/account%09", true, 404},
      // Still forwarded: an encoded ordinary character is the same path to every reader.
      {"GET", "/v1/models/a%20b", false, 200},
  };
  gw.FirstSeen();  // the event stream needs no pause here
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = {{"Host", f.host}};
    if (c.cookie) h = f.PageHeaders();
    else h.emplace_back("Authorization", "Bearer " + token);
    int before = gw.Count();
    RawResponse r = RawRequest(f.port, c.method, c.path, h, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << (c.cookie ? " cookie" : " token") << ": " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.body, c.body) << c.path;
      EXPECT_EQ(gw.Count(), before) << c.path;
    }
  }
}

// An event stream is passed on piece by piece: the first event reaches the caller
// while the gateway still holds the second.
TEST_F(ProxyTest, StreamsEachPieceAsItArrives) {
  net::Client client;
  std::string got;
  bool first_before_second = false;
  auto h = f.PageHeaders();
  net::ClientRequest req{.method = "POST", .url = "http://" + f.host + "/v1/completions", .body = "{}"};
  for (auto& [k, v] : h)
    if (k != "Host") req.headers.Add(k, v);
  auto r = client.Stream(
      req, [](const net::ClientResponse&) { return true; },
      [&](std::string_view piece) {
        got += piece;
        if (got.find("data: one\n\n") != std::string::npos && got.find("two") == std::string::npos) {
          first_before_second = true;
          gw.FirstSeen();
        }
        return true;
      });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_TRUE(first_before_second);
  EXPECT_EQ(got, "data: one\n\ndata: two\n\n");
}

TEST_F(ProxyTest, RefusalsAndUnreachableGateway) {
  // The gateway's own refusal passes through unchanged.
  gw.status_ = 429;
  RawResponse r = f.Page("GET", "/v1/account");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "gateway saw GET /v1/account");

  // Without a saved key nothing is sent.
  ASSERT_TRUE(f.store->SetKey(""));
  int before = gw.Count();
  r = f.Page("GET", "/v1/account");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"sign in first\"}}\n");
  EXPECT_EQ(gw.Count(), before);
  ASSERT_TRUE(f.store->SetKey("ondr-k-account"));

  struct Case {
    std::string base, message_start;
  };
  int closed = 0;
  {
    net::Server tmp(net::ServerOptions{}, net::Service{});
    auto b = tmp.ListenTCP("127.0.0.1:0");
    closed = std::stoi(b->substr(b->rfind(':') + 1));
    tmp.Shutdown(std::chrono::milliseconds(0));
  }
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed), "cannot reach the platform: "},
      {"not an address", "cannot reach the platform: bad gateway address"},
      {"", "cannot reach the platform: bad gateway address"},
      {"http://gateway.example", "cannot reach the platform: the gateway address must look like https://host"},
  };
  for (const Case& c : cases) {
    f.target->SetBase(c.base);
    r = f.Page("GET", "/v1/account");
    EXPECT_EQ(r.status, 502) << c.base;
    EXPECT_TRUE(r.body.starts_with("{\"error\":{\"message\":\"" + c.message_start)) << c.base << ": " << r.body;
  }
}

}  // namespace
}  // namespace velmor
