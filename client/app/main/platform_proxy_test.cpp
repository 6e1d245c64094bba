// The page and the proxy over the client's real platform chain (Tor switch off, address
// failover, one HTTP client) against the fake platform gateway.
#include <gtest/gtest.h>

#include "client/app/account.h"
#include "client/app/endpoints.h"
#include "testing/kit/velmor_server.h"
#include "client/app/platform.h"
#include "client/app/tor.h"
#include "testing/platform/fakeplatform.h"

namespace velmor {
namespace {

using testkit::RawRequest;
using testkit::RawResponse;

// Runs the server on a real loopback port with a fake gateway behind it. Members are built in
// declaration order and lean on earlier ones: platform needs gw's URL and tor, tor needs store and
// endpoints, and srv and pages need platform. Keep that order when adding or moving a member.
class ProxyChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.AddAccount({.name = "ann", .key = "dravok-" + std::string(64, 'a'), .recovery_code = "rc-1"});
    ASSERT_TRUE(store->Update([&](Config& c) {
      c.gateway = gw.URL();
      c.local_api = true;
    }));
    // Made here because token callers have to present a token this store issued; page callers use
    // the session cookie instead.
    token = store->NewLocalToken().first;
    endpoints->SetPrimary(gw.URL());
    srv.own_folders = [] { return std::vector<std::string>{}; };
    // The account routes go into srv.routes before Handler() builds the service, and service is
    // filled before the port opens, since the first request may call it at once.
    BindAccountPages(srv.routes, pages);
    service = srv.Handler("0");
    auto bound = http.ListenTCP("127.0.0.1:0");
    port = std::stoi(bound->substr(bound->rfind(':') + 1));
    host = "127.0.0.1:" + std::to_string(port);
  }
  // Stops serving while the fixture is still whole, as the handlers reach service through `this`.
  void TearDown() override { http.Shutdown(std::chrono::seconds(1)); }

  std::vector<std::pair<std::string, std::string>> Page() const {
    // host is set at the end of SetUp, so these headers are usable only after it.
    return {{"Host", host}, {"Cookie", std::string(kSessionCookie) + "=" + srv.Session()}, {"X-Ondrel", "1"}};
  }

  fakeplatform::FakePlatform gw;
  testkit::Scratch tmp;
  std::unique_ptr<Store> store = std::move(*OpenStore(tmp.path(), "https://gateway.example"));
  std::shared_ptr<Endpoints> endpoints = OpenEndpoints(tmp.path(), {"https://gateway.example"});
  std::shared_ptr<net::Client> direct = std::make_shared<net::Client>();
  std::shared_ptr<TorSwitch> tor =
      std::make_shared<TorSwitch>(*store, std::make_shared<Failover>(direct, endpoints), Defaults{});
  Platform platform{gw.URL(), tor};
  std::shared_ptr<NoSharing> sharing = std::make_shared<NoSharing>(tmp.path());
  Server srv{*store, std::make_shared<PlatformClientTarget>(*store, platform), sharing, "0.3.5"};
  AccountPages pages{*store, platform, endpoints, [] {}, "https://chat.example"};
  net::Service service;
  // service is still empty when http is built, so the lambdas look it up on each request instead
  // of taking it now.
  net::Server http{net::ServerOptions{}, net::Service{[this](const net::Request& q, net::ResponseWriter& w) {
                                                         service.handler(q, w);
                                                       },
                                                       [this](const net::Request& h) { return service.body_limit(h); }}};
  int port = 0;
  std::string host;
  std::string token;
};

// Signing in on the page stores the key; the proxy then sends that key, never the
// caller's token, and passes the gateway's event stream on.
TEST_F(ProxyChainTest, SignedInPageAndTokenCallersReachTheGateway) {
  const std::string key = "dravok-" + std::string(64, 'a');
  // A valid page request, but no key is saved yet: the refusal is made locally, and the gateway's
  // count of 0 proves nothing went out.
  RawResponse r = RawRequest(port, "GET", "/v1/account", Page());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"sign in first\"}}\n");
  EXPECT_EQ(gw.Count(), 0u);

  r = RawRequest(port, "POST", "/api/signin", Page(), "{\"api_key\":\"" + key + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store->Key(), key);

  r = RawRequest(port, "GET", "/v1/account", Page());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"tenant\":\"ann\"}");
  EXPECT_EQ(gw.Log().back().authorization, "Bearer " + key);

  // The key is saved by now, so this 404 is about the caller: /v1/account is open to the page but
  // not to a token, and the unchanged count shows it was stopped before the gateway.
  size_t before = gw.Count();
  r = RawRequest(port, "GET", "/v1/account", {{"Host", host}, {"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(gw.Count(), before);

  // The token travels in X-Api-Key this time, on a path token callers may use; the gateway must
  // still see the account key as its Bearer value.
  r = RawRequest(port, "POST", "/v1/completions",
                 {{"Host", host}, {"X-Api-Key", token}, {"Content-Type", "application/json"}},
                 R"({"model":"m","stream":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_NE(r.body.find("data: [DONE]"), std::string::npos) << r.body;
  auto seen = gw.Log().back();
  EXPECT_EQ(seen.path, "/v1/completions");
  EXPECT_EQ(seen.authorization, "Bearer " + key);

  // An unknown key is the gateway's refusal, passed through as it came.
  ASSERT_TRUE(store->SetKey("dravok-" + std::string(64, 'b')));
  // The body tells this 401 from the local one above: it has the gateway's wording and no trailing
  // newline.
  r = RawRequest(port, "GET", "/v1/account", Page());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"invalid api key\"}}");
}

// The page's gateway route moves the proxy with it; a gateway that cannot be reached is
// a 502 with the transport's reason.
TEST_F(ProxyChainTest, FollowsTheGatewayRouteAndReportsAnUnreachableOne) {
  ASSERT_TRUE(store->SetKey("dravok-" + std::string(64, 'a')));
  fakeplatform::FakePlatform other;
  // Same key as ann's on the first gateway but another tenant, so the name in the reply shows
  // which gateway answered.
  other.AddAccount({.name = "bob", .key = "dravok-" + std::string(64, 'a'), .recovery_code = "rc-2"});
  RawResponse r = RawRequest(port, "POST", "/api/gateway", Page(), "{\"gateway\":\"" + other.URL() + "\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  r = RawRequest(port, "GET", "/v1/account", Page());
  EXPECT_EQ(r.body, "{\"tenant\":\"bob\"}");
  EXPECT_EQ(gw.Count(), 0u);

  // The address is taken before Close() and then set as the base, so the next request dials a port
  // where the fake no longer listens.
  std::string gone = other.URL();
  other.Close();
  platform.SetBase(gone);
  r = RawRequest(port, "GET", "/v1/account", Page());
  EXPECT_EQ(r.status, 502);
  // Only the start is compared, because the rest is the transport's own reason.
  EXPECT_TRUE(r.body.starts_with("{\"error\":{\"message\":\"cannot reach the platform: ")) << r.body;
}

}  // namespace
}  // namespace velmor
