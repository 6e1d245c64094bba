#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <random>

#include "testing/kit/velmor_server.h"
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
      // A "#" the gateway's URL parser would end the path at: refused, whatever follows.
      {"POST", "/v1/account/merge#x", true, 404},
      {"POST", "/v1/account/merge#", true, 404},
      {"POST", "/v1/account/merge#?x=1", true, 404},
      {"GET", "/v1/account/merge#x", true, 404},
      {"GET", "/v1/models/..#", false, 404},
      {"GET", "/v1/videos/..#", false, 404},
      {"POST", "/v1/chat/completions/..#", false, 404},
      {"GET", "/v1/models/abc#x", false, 404},
      {"GET", "/v1/models#?x", false, 404},
      // Only the characters of names and IDs in a segment: no escaped bytes (overlong,
      // full-width dots, %ff, a space), no trailing dot.
      {"GET", "/v1/models/%C0%AE%C0%AE/account", false, 404},
      {"GET", "/v1/models/%EF%BC%8E%EF%BC%8E/account", false, 404},
      {"GET", "/v1/models/abc.", false, 404},
      {"GET", "/v1/models/%ff", false, 404},
      {"GET", "/v1/models/%FF", false, 404},
      {"GET", "/v1/models/a%20b", false, 404},
      // The merge, whatever case or suffix a framework may ignore.
      {"POST", "/v1/account/merge.json", true, 404},
      {"POST", "/v1/account/Merge", true, 404},
      {"POST", "/v1/account/MERGE/x", true, 404},
      {"POST", "/v1/account/merge%20", true, 404},
      {"POST", "/v1/account/merge.", true, 404},
      // The ID forms the gateway's routes carry still go out.
      {"GET", "/v1/models/Qwen2.5-7B-Instruct:q4_k_m", false, 200},
      {"GET", "/v1/videos/video_0a1B-2c/content", false, 200},
      {"GET", "/v1/account/merges", true, 200},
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
    if (c.status == 200) {
      EXPECT_EQ(gw.LastTarget(), c.path);
    }
  }
}

// Generated targets, with the rule written again as the oracle: a target goes out only
// when it holds no "#", every segment of its path is one or more of A-Z a-z 0-9 . _ : -
// not beginning or ending with ".", its path lies under a route the caller may use and is
// not the merge in any case or with any suffix; and what the gateway receives is then
// that very target.
TEST_F(ProxyTest, PropertyForwardedTargetIsTheCheckedOne) {
  const std::vector<std::string> pieces = {"/",      "/",    "models", "account", "merge", "Merge", "videos",
                                           "abc",    ".",    "..",     "#",       "?x=1",  ".json", "%20",
                                           "%2e",    "%FF",  "%C0%AE", ":",       "-",     "_",     "chat",
                                           "completions", ";", "%2F"};
  const std::string listed = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:-";
  auto oracle = [&](const std::string& target, bool cookie) {
    if (target.find('#') != std::string::npos) return false;
    const std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> segs;
    for (size_t at = 1;;) {
      const size_t slash = path.find('/', at);
      segs.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    for (const std::string& seg : segs)
      if (seg.empty() || seg.find_first_not_of(listed) != std::string::npos || seg.front() == '.' ||
          seg.back() == '.')
        return false;
    if (segs.size() < 2 || segs[0] != "v1") return false;
    std::string under = segs[1];
    size_t depth = 2;
    if (under == "chat" || under == "images" || under == "audio") {
      if (segs.size() < 3) return false;
      under += "/" + segs[2];
      depth = 3;
    }
    // The paths with GET routes of their own, or POST-only ones, are not the proxy's.
    if (segs.size() == depth && (under == "models" || under == "chat/completions" || under == "audio/transcriptions"))
      return false;
    const std::vector<std::string> page = {"models", "chat/completions", "completions", "images/generations",
                                           "videos", "account", "contributions"};
    const std::vector<std::string> token = {"models", "chat/completions", "completions", "images/generations",
                                            "videos", "audio/transcriptions"};
    // Every caller within the page's list; one with the token only within its own too.
    if (std::find(page.begin(), page.end(), under) == page.end()) return false;
    if (!cookie && std::find(token.begin(), token.end(), under) == token.end()) return false;
    if (under == "account" && segs.size() >= 3) {
      std::string third = segs[2];
      for (char& ch : third) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (third == "merge" || third.starts_with("merge.")) return false;
    }
    return true;
  };
  gw.FirstSeen();
  std::mt19937 rng(88);
  int forwarded = 0;
  const std::vector<std::string> roots = {"models/", "videos/", "account/", "contributions/", "chat/completions/",
                                          "completions", "images/generations/", "audio/transcriptions/", ""};
  for (int n = 0; n < 400; ++n) {
    std::string target = "/v1/" + roots[rng() % roots.size()];
    const int len = rng() % 4;
    for (int i = 0; i < len; ++i) target += pieces[rng() % pieces.size()];
    const bool cookie = rng() % 2;
    std::vector<std::pair<std::string, std::string>> h = {{"Host", f.host}};
    if (cookie) h = f.PageHeaders();
    else h.emplace_back("Authorization", "Bearer " + token);
    const int before = gw.Count();
    RawResponse r = RawRequest(f.port, "GET", target, h);
    const bool went = gw.Count() != before;
    EXPECT_EQ(went, oracle(target, cookie)) << target << (cookie ? " cookie" : " token") << ": " << r.status;
    if (went) {
      ++forwarded;
      EXPECT_EQ(gw.LastTarget(), target);
    }
  }
  EXPECT_GT(forwarded, 20);  // the generator reaches both sides of the rule
}

// The proxy holds the whole body already: a caller's "Expect: 100-continue" is not passed
// on (the gateway would be asked to wait for a body that is sent at once).
TEST_F(ProxyTest, ExpectIsNotForwarded) {
  auto h = f.PageHeaders();
  h.emplace_back("Expect", "100-continue");
  RawResponse r = RawRequest(f.port, "POST", "/v1/videos/abc/cancel", h, "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(gw.LastHeaders().Has("Expect")) << gw.LastHeaders().Get("Expect");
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
