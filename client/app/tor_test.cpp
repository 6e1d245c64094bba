/*
 * Sends requests through the client's own chain to fakes on loopback: a SOCKS5 proxy, an https
 * gateway, a plain http server behind the onion names, and a second gateway B. The fixture turns
 * Tor on in the store, and the tests read the logs of the proxy and the servers to see which way a
 * request went. The page handlers work on the same store as the transport, so a switch made
 * through one shows in the other.
 */
#include "client/app/tor.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "client/app/account.h"
#include "client/app/test_util.h"
#include "client/app/endpoints.h"
#include "client/app/platform.h"
#include "testing/platform/fakeplatform.h"
#include "testing/socks/fakesocks.h"

namespace velmor {
namespace {

using testutil::ErrorMessage;
using testutil::PageRequest;
using testutil::PKI;

// These names resolve nowhere but in the fake proxy's map, so a request can reach them only
// through it.
constexpr char kGatewayOnion[] = "gatewayonionxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";
constexpr char kChatOnion[] = "chatonionxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";

// The client's chain with Tor on: a fake proxy that maps the test names to an https
// fake gateway (gw.test, own.test, chat.test) and the onion names to a plain http one.
class TorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw = std::make_unique<fakeplatform::FakePlatform>(fakeplatform::Options{.tls = PKI().Server()});
    gw->AddAccount({.name = "alice", .key = "dravok-k"});
    // The same key works on both sides, so it cannot decide whether a case passes; the logs tell
    // the sides apart.
    onion.AddAccount({.name = "alice", .key = "dravok-k"});
    gw->SetManifest("{}");
    // B stands second in the failover list and has no name in the proxy's map, so a request logged
    // here would have come through the direct transport.
    b = std::make_unique<fakeplatform::FakePlatform>(
        fakeplatform::Options{.tls = PKI().Server(), .listen = "127.0.0.2:0"});
    const std::string port = std::to_string(gw->Port());
    defaults.gateway = "https://gw.test:" + port;
    defaults.chat_service = "https://chat.test:" + port;
    defaults.gateway_onion = kGatewayOnion;
    defaults.chat_onion = kChatOnion;
    // own.test leads to the same server as gw.test, so its case fails if onionFor looks at the
    // path alone.
    for (const char* name : {"gw.test", "own.test", "chat.test"}) socks.Map(name, gw->Addr());
    socks.Map(kGatewayOnion, onion.Addr());
    socks.Map(kChatOnion, onion.Addr());

    store = std::move(*OpenStore(dir.path(), defaults.gateway, defaults));
    SetTor(true, socks.Addr());
    auto client = std::make_shared<net::Client>(net::ClientOptions{.ca_file = PKI().anchor});
    eps = std::make_shared<Endpoints>("", "", std::vector<std::string>{defaults.gateway, b->URL()});
    eps->SetPrimary(defaults.gateway);
    // The failover is handed over as the direct transport only, so with Tor on its endpoint list
    // plays no part.
    tor = std::make_shared<TorSwitch>(*store, std::make_shared<Failover>(client, eps), defaults,
                                      net::ClientOptions{.ca_file = PKI().anchor});
    platform = std::make_unique<Platform>(defaults.gateway, tor);
    pages = std::make_unique<AccountPages>(AccountPages{*store, *platform, eps, nullptr, defaults.chat_service});
  }

  void SetTor(bool on, std::string addr) {
    ASSERT_TRUE(store->Update([&](Config& c) {
      c.tor = on;
      c.tor_socks = addr;
    }));
  }
  base::Result<net::ClientResponse> Get(const std::string& url) {
    net::ClientRequest req{.method = "GET", .url = url};
    req.headers.Set("Authorization", "Bearer dravok-k");
    req.no_replay = true;  // a new connection, so each request shows its own proxy exchange
    return tor->Do(req);
  }
  net::ResponseRecorder TorPost(const std::string& body) {
    net::ResponseRecorder w;
    HandleTorPost(*store, PageRequest("POST", "/api/tor", body), w);
    return w;
  }

  // Members are destroyed in reverse order: pages and tor, which hold references to the store, go
  // before it, and the folder it was opened in goes last.
  testutil::TempDir dir;
  Defaults defaults;
  std::unique_ptr<fakeplatform::FakePlatform> gw;
  fakeplatform::FakePlatform onion;
  std::unique_ptr<fakeplatform::FakePlatform> b;
  fakesocks::FakeSocks socks;
  std::unique_ptr<Store> store;
  std::shared_ptr<Endpoints> eps;
  std::shared_ptr<TorSwitch> tor;
  std::unique_ptr<Platform> platform;
  std::unique_ptr<AccountPages> pages;
};

// The path matters as well as the host: /v1/ on the gateway and /api/ on the chat service go to
// the onion side, while the manifest, and /v1/ on the chat host, keep their https address.
TEST_F(TorTest, OnionOnlyForTheDefaultHostsOwnPaths) {
  const std::string port = std::to_string(gw->Port());
  struct Case {
    std::string url;
    std::string want_host;  // as the proxy was asked
    int want_port;
    // SOCKS5 address type: 3 is a name, 1 an IPv4 address.
    int want_type;
    bool at_onion;  // answered by the onion side (plain http, Host = the onion name)
  };
  const std::vector<Case> cases = {
      {defaults.gateway + "/v1/models", kGatewayOnion, 80, 3, true},
      {defaults.gateway + "/client/manifest.json", "gw.test", gw->Port(), 3, false},
      {defaults.chat_service + "/api/search?q=x", kChatOnion, 80, 3, true},
      {defaults.chat_service + "/v1/models", "chat.test", gw->Port(), 3, false},
      {"https://own.test:" + port + "/v1/models", "own.test", gw->Port(), 3, false},
      // Address literals go to the proxy as addresses, not as names.
      {"https://127.0.0.1:" + port + "/v1/models", "127.0.0.1", gw->Port(), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Emptied for each case so that the counts of 1 and 0 below belong to this request alone.
    socks.ClearExchanges();
    gw->ClearLog();
    onion.ClearLog();
    auto r = Get(c.url);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
    auto seen = socks.Exchanges();
    ASSERT_EQ(seen.size(), 1u);
    // The length is given because the text holds a zero byte, where a plain C string would end
    // after two.
    EXPECT_EQ(seen[0].greeting, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(seen[0].host, c.want_host);
    EXPECT_EQ(seen[0].port, c.want_port);
    EXPECT_EQ(seen[0].address_type, c.want_type);
    auto& at = c.at_onion ? onion : *gw;
    ASSERT_EQ(at.Count(), 1u);
    EXPECT_EQ((c.at_onion ? gw->Count() : onion.Count()), 0u);
    if (c.at_onion) {
      EXPECT_EQ(at.Log()[0].host, c.want_host);
    }
  }

  // Off: straight through the failover, the proxy sees nothing.
  SetTor(false, socks.Addr());
  socks.ClearExchanges();
  gw->ClearLog();
  // An address is used here because without the proxy's map gw.test leads nowhere.
  ASSERT_TRUE(Get("https://127.0.0.1:" + port + "/v1/models"));
  EXPECT_TRUE(socks.Exchanges().empty());
  EXPECT_EQ(gw->Count(), 1u);
}

TEST_F(TorTest, ProxyMissingFailsWithoutGoingDirect) {
  // With no listener on the port, the connect to the proxy fails, and TorError gives the
  // Tor-missing text with the detail in brackets after it. That is why the message is searched
  // below and not compared whole.
  SetTor(true, base::StrCat("127.0.0.1:", testutil::ClosedPort()));
  net::ResponseRecorder w;
  pages->Signin(PageRequest("POST", "/api/signin", R"({"api_key":"dravok-k"})"), w);
  EXPECT_EQ(w.status(), 502);
  const std::string msg = ErrorMessage(w.body);
  EXPECT_TRUE(msg.starts_with("cannot reach the platform at " + defaults.gateway + ": ")) << msg;
  EXPECT_NE(msg.find(kTorMissing), std::string::npos) << msg;
  // B is counted too, since a fallback to the failover could have reached it.
  EXPECT_EQ(gw->Count() + onion.Count() + b->Count(), 0u);
  EXPECT_EQ(store->Key(), "");

  auto r = Get(defaults.gateway + "/client/manifest.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTorMissingKind));
}

TEST_F(TorTest, AFailingGatewayTriesNoOtherEndpoint) {
  // The gateway is the first of [gateway, B]; with Tor off a connect failure would go on to B.
  socks.Map("gw.test", base::StrCat("127.0.0.1:", testutil::ClosedPort()));
  // The proxy is up but the port behind gw.test is closed, so it answers with code 5, connection
  // refused, and TorError reports host and code.
  auto r = Get(defaults.gateway + "/client/manifest.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tor: could not reach gw.test (SOCKS code 5)");
  EXPECT_EQ(socks.Exchanges().size(), 1u);
  EXPECT_EQ(b->Count(), 0u);
}

TEST_F(TorTest, ProxyAnswerTable) {
  struct Case {
    std::string name;
    fakesocks::Script script;
    std::string want_error;  // empty: success
  };
  // Each row scripts one proxy answer. The bound address differs in length by type, and the client
  // has to read past it before TLS starts. The failing rows reach TorError's branches for method,
  // version, length, code and address type.
  const std::vector<Case> cases = {
      {"bound IPv4", {.bound_type = 1}, ""},
      {"bound name", {.bound_type = 3}, ""},
      {"bound IPv6", {.bound_type = 4}, ""},
      {"no acceptable method", {.greeting_reply = "\x05\xff"}, "tor: the proxy does not speak SOCKS5 without a password"},
      {"wrong greeting version", {.greeting_reply = std::string("\x04\x00", 2)}, "tor: no answer from the proxy"},
      {"short greeting", {.greeting_reply = "\x05"}, "tor: no answer from the proxy"},
      {"reply code", {.reply_code = 2}, "tor: could not reach gw.test (SOCKS code 2)"},
      {"wrong reply version", {.reply_version = 4}, "tor: no answer from the proxy"},
      {"short reply", {.short_reply = true}, "tor: no answer from the proxy"},
      {"unknown address type", {.bound_type = 9}, "tor: bad proxy answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    socks.SetScript(c.script);
    auto r = Get(defaults.gateway + "/client/manifest.json");
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
}

TEST_F(TorTest, HostLengthIsCheckedBeforeTheProxy) {
  // Four labels of 63 and three dots: 4 * 63 + 3 = 255, the longest host Run lets through.
  const std::string label(63, 'a');
  const std::string longest = base::StrCat(label, ".", label, ".", label, ".", label);  // 255 bytes
  ASSERT_EQ(longest.size(), 255u);
  // One more letter makes 256, so Run refuses before it asks for a client and the proxy logs
  // nothing.
  auto r = Get("https://a" + longest + "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tor: bad address");
  EXPECT_TRUE(socks.Exchanges().empty());

  // At 255 the name passes, and the proxy, which has no mapping for it, answers with code 4.
  r = Get("https://" + longest + "/v1/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), base::StrCat("tor: could not reach ", longest, " (SOCKS code 4)"));
  ASSERT_EQ(socks.Exchanges().size(), 1u);
  EXPECT_TRUE(socks.Exchanges()[0].connect);
  EXPECT_EQ(socks.Exchanges()[0].host, longest);
}

TEST_F(TorTest, PageSwitchAddressTable) {
  fakesocks::FakeSocks not_socks;
  // Answers with H where SOCKS5 has version 5, so the connect works and the greeting check fails.
  not_socks.SetScript({.greeting_reply = "HT"});
  struct Case {
    std::string name;
    std::string body;
    int want_status;
    std::string want;  // the saved address, or the error message
  };
  const std::string closed = base::StrCat("127.0.0.1:", testutil::ClosedPort());
  // Rows with on false need no listener, as torCheck runs for on alone; the address rule holds for
  // both.
  const std::vector<Case> cases = {
      {"empty is the default", R"({"on":false,"socks":"  "})", 200, "127.0.0.1:9050"},
      {"localhost", R"({"on":false,"socks":"localhost:9150"})", 200, "localhost:9150"},
      {"IPv6 loopback", R"({"on":false,"socks":"[::1]:9050"})", 200, "[::1]:9050"},
      {"LAN address even when off", R"({"on":false,"socks":"192.168.1.20:9050"})", 400,
       "Tor 代理的地址要写成 127.0.0.1:9050 这样（只能是本机）"},
      {"no port", R"({"on":false,"socks":"127.0.0.1"})", 400, "Tor 代理的地址要写成 127.0.0.1:9050 这样（只能是本机）"},
      {"port not decimal", R"({"on":false,"socks":"127.0.0.1:x"})", 400,
       "Tor 代理的地址要写成 127.0.0.1:9050 这样（只能是本机）"},
      {"nothing listening", base::StrCat(R"({"on":true,"socks":")", closed, "\"}"), 400, std::string(kTorMissing)},
      {"not a SOCKS5 proxy", base::StrCat(R"({"on":true,"socks":")", not_socks.Addr(), "\"}"), 400,
       "那个地址上不是 SOCKS5 代理"},
      {"a proxy", base::StrCat(R"({"on":true,"socks":")", socks.Addr(), "\"}"), 200, socks.Addr()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A known starting point: off, with an address no row sends, so a refused request must leave
    // exactly this in the store.
    SetTor(false, "127.0.0.1:1");
    auto w = TorPost(c.body);
    EXPECT_EQ(w.status(), c.want_status) << w.body;
    if (c.want_status != 200) {
      EXPECT_TRUE(ErrorMessage(w.body).starts_with(c.want)) << w.body;
      EXPECT_EQ(store->Get().tor_socks, "127.0.0.1:1");
      EXPECT_FALSE(store->Get().tor);
      continue;
    }
    const bool on = c.body.find("\"on\":true") != std::string::npos;
    EXPECT_EQ(store->Get().tor_socks, c.want);
    EXPECT_EQ(store->Get().tor, on);
    EXPECT_EQ(w.body, *base::json::Encode(TorView{on, c.want, on ? std::string(kTorOnNote) : ""}) + "\n");
  }

  // The last row left Tor on, so the view must say on and fill the cleared address with the
  // default.
  ASSERT_TRUE(store->Update([](Config& c) { c.tor_socks.clear(); }));
  net::ResponseRecorder w;
  HandleTorGet(*store, PageRequest("GET", "/api/tor"), w);
  EXPECT_EQ(w.body, *base::json::Encode(TorView{true, "127.0.0.1:9050", ""}) + "\n");
}

TEST_F(TorTest, PasswordProxyPassesTheCheckButFailsRequests) {
  // Version 5 with method 0xff, no acceptable method: torCheck compares the version byte alone and
  // accepts, and the first real request meets the refusal.
  socks.SetScript({.greeting_reply = "\x05\xff"});
  auto w = TorPost(base::StrCat(R"({"on":true,"socks":")", socks.Addr(), "\"}"));
  ASSERT_EQ(w.status(), 200) << w.body;
  net::ResponseRecorder signin;
  pages->Signin(PageRequest("POST", "/api/signin", R"({"api_key":"dravok-k"})"), signin);
  EXPECT_EQ(signin.status(), 502);
  EXPECT_EQ(ErrorMessage(signin.body), base::StrCat("cannot reach the platform at ", defaults.gateway,
                                                    ": tor: the proxy does not speak SOCKS5 without a password"));
  EXPECT_EQ(gw->Count() + onion.Count(), 0u);
}

}  // namespace
}  // namespace velmor
