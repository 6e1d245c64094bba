#include "client/app/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "client/app/account.h"
#include "client/app/test_util.h"
#include "client/app/endpoints.h"
#include "client/app/tor.h"
#include "net/url.h"
#include "testing/platform/fakeplatform.h"

namespace velmor {
namespace {

using fakeplatform::Fault;
using testutil::ErrorMessage;
using testutil::PageRequest;
using testutil::PKI;
using Handler = void (AccountPages::*)(const net::Request&, net::ResponseWriter&) const;

// A client wired as in the program (Tor switch, failover, one shared client) against
// one https fake gateway.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw = std::make_unique<fakeplatform::FakePlatform>(fakeplatform::Options{.tls = PKI().Server()});
    store = std::move(*OpenStore(dir.path(), gw->URL()));
    client = std::make_shared<net::Client>(net::ClientOptions{.ca_file = PKI().anchor});
    eps = OpenEndpoints(dir.path(), {gw->URL()});
    eps->SetPrimary(gw->URL());
    Defaults d;
    tor = std::make_shared<TorSwitch>(*store, std::make_shared<Failover>(client, eps), d,
                                      net::ClientOptions{.ca_file = PKI().anchor});
    platform = std::make_unique<Platform>(gw->URL(), tor);
    pages = std::make_unique<AccountPages>(AccountPages{*store, *platform, eps, [this] { ++stops; }, gw->URL()});
  }

  net::ResponseRecorder Call(Handler h, std::string method, std::string target, std::string body = "") {
    net::ResponseRecorder w;
    auto req = PageRequest(std::move(method), std::move(target), std::move(body));
    ((*pages).*h)(req, w);
    return w;
  }
  net::ResponseRecorder Gateway(std::string body) {
    net::ResponseRecorder w;
    auto req = PageRequest("POST", "/api/gateway", std::move(body));
    pages->Gateway(req, w);
    return w;
  }

  // Signs in as a fresh account on the fake; returns its key.
  std::string SignedIn(const std::string& name = "alice") {
    gw->AddAccount({.name = name, .key = "dravok-key-" + name, .recovery_code = "rc-" + name});
    EXPECT_TRUE(store->SetKey("dravok-key-" + name));
    EXPECT_TRUE(store->Update([&](Config& c) { c.account = name; }));
    return "dravok-key-" + name;
  }

  testutil::TempDir dir;
  std::unique_ptr<fakeplatform::FakePlatform> gw;
  std::unique_ptr<Store> store;
  std::shared_ptr<net::Client> client;
  std::shared_ptr<Endpoints> eps;
  std::shared_ptr<TorSwitch> tor;
  std::unique_ptr<Platform> platform;
  std::unique_ptr<AccountPages> pages;
  std::atomic<int> stops{0};
};

// Every way a gateway call can fail, as the page sees it; none of them touches the key
// or the settings.
TEST_F(PlatformTest, RefusalStatusAndMessageTable) {
  struct Case {
    std::string name;
    Fault fault;
    int want_status;
    std::string want_message;  // a prefix when want_prefix
    bool want_prefix = false;
  };
  const std::string thousand(1000, 'x');
  const std::vector<Case> cases = {
      {"error object message", {.status = 409, .body = R"({"error":{"message":"account name taken"}})"}, 409,
       "account name taken"},
      {"plain body cut to 300 bytes", {.status = 400, .body = thousand, .content_type = "text/plain"}, 400,
       std::string(300, 'x')},
      {"error as text", {.status = 403, .body = R"({"error":"invite used up"})"}, 403, "invite used up"},
      {"empty error message: the body", {.status = 422, .body = R"({"error":{"message":""}})"}, 422,
       R"({"error":{"message":""}})"},
      {"server error trimmed", {.status = 500, .body = "  boom \n", .content_type = "text/plain"}, 500, "boom"},
      {"status outside 400..599", {.status = 302, .body = "moved", .content_type = "text/plain"}, 502, "moved"},
      {"transport failure", {.reset = true}, 502, "cannot reach the platform at " + gw->URL() + ": ", true},
  };
  ASSERT_TRUE(store->SetKey("dravok-before"));
  ASSERT_TRUE(store->Update([](Config& c) { c.account = "before"; }));
  gw->AddInvite("inv-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw->SetFault("POST /v1/signup", c.fault);
    auto w = Call(&AccountPages::Signup, "POST", "/api/signup", R"({"invite_code":"inv-1","account":"alice"})");
    EXPECT_EQ(w.status(), c.want_status);
    if (c.want_prefix) EXPECT_TRUE(ErrorMessage(w.body).starts_with(c.want_message)) << w.body;
    else EXPECT_EQ(ErrorMessage(w.body), c.want_message);
    EXPECT_EQ(store->Key(), "dravok-before");
    EXPECT_EQ(store->Get().account, "before");
  }
}

TEST_F(PlatformTest, SignupOrClaimAsTheGatewaySawIt) {
  struct Case {
    std::string code;
    std::string want_path;
    std::string want_auth;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"inv-1", "/v1/signup", "", R"({"invite_code":"inv-1","account":"alice"})"},
      {"dravok-trial-1", "/v1/trial/claim", "Bearer dravok-trial-1", R"({"account":"alice"})"},
      // Shorter than the prefix: an invite code.
      {"dravok", "/v1/signup", "", R"({"invite_code":"dravok","account":"alice"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    SetUp();
    gw->AddInvite(c.code);
    gw->AddTrial(c.code);
    auto w = Call(&AccountPages::Signup, "POST", "/api/signup",
                  base::StrCat(R"({"invite_code":"  )", c.code, R"( ","account":" alice "})"));
    ASSERT_EQ(w.status(), 200) << w.body;
    auto log = gw->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, c.want_path);
    EXPECT_EQ(log[0].authorization, c.want_auth);
    EXPECT_EQ(log[0].body, c.want_body);
    EXPECT_EQ(log[0].content_type, "application/json");
    auto acct = gw->FindAccount("alice");
    ASSERT_TRUE(acct);
    EXPECT_EQ(store->Key(), acct->key);
    EXPECT_EQ(store->Get().account, "alice");
    EXPECT_EQ(w.body, base::StrCat(R"({"account":"alice","recovery_code":")", acct->recovery_code, "\"}\n"));
  }
}

TEST_F(PlatformTest, SignupKeyInEitherMember) {
  gw = std::make_unique<fakeplatform::FakePlatform>(
      fakeplatform::Options{.tls = PKI().Server(), .signup_api_key_member = true});
  platform->SetBase(gw->URL());
  gw->AddInvite("inv-1");
  auto w = Call(&AccountPages::Signup, "POST", "/api/signup", R"({"invite_code":"inv-1","account":"bob"})");
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(store->Key(), gw->FindAccount("bob")->key);

  // A success without any key is an error, and nothing is kept.
  gw->AddInvite("inv-2");
  gw->SetFault("POST /v1/signup", {.status = 200, .body = R"({"recovery_code":"rc-x"})"});
  w = Call(&AccountPages::Signup, "POST", "/api/signup", R"({"invite_code":"inv-2","account":"carol"})");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(ErrorMessage(w.body), "the platform's reply carries no key");
  EXPECT_EQ(store->Key(), gw->FindAccount("bob")->key);
}

TEST_F(PlatformTest, EmptyMembersAreRefusedBeforeTheGateway) {
  struct Case {
    Handler h;
    std::string target;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&AccountPages::Signup, "/api/signup", R"({"invite_code":"  ","account":"a"})",
       "an invite code and an account name are needed"},
      {&AccountPages::Signup, "/api/signup", R"({"invite_code":"inv"})", "an invite code and an account name are needed"},
      {&AccountPages::Recover, "/api/recover", R"({"account":"a","code":" "})",
       "an account name and a recovery code are needed"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.h, "POST", c.target, c.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(ErrorMessage(w.body), c.want);
  }
  EXPECT_EQ(gw->Count(), 0u);
}

TEST_F(PlatformTest, RecoverReplacesTheKeyOrShowsTheWrongCodeText) {
  const std::string old_key = SignedIn("alice");
  auto w = Call(&AccountPages::Recover, "POST", "/api/recover", R"({"account":"alice","code":"rc-wrong"})");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(ErrorMessage(w.body), "账户名或找回码不对");
  EXPECT_EQ(store->Key(), old_key);

  w = Call(&AccountPages::Recover, "POST", "/api/recover", R"({"account":"alice","code":"rc-alice"})");
  ASSERT_EQ(w.status(), 200) << w.body;
  auto acct = gw->FindAccount("alice");
  EXPECT_EQ(w.body, base::StrCat(R"({"account":"alice","recovery_code":")", acct->recovery_code, R"(","retired":1})",
                                 "\n"));
  EXPECT_EQ(store->Key(), acct->key);
  EXPECT_FALSE(gw->KeyActive(old_key));
}

TEST_F(PlatformTest, SigninTable) {
  gw->AddAccount({.name = "alice", .key = "dravok-good"});
  struct Case {
    std::string name;
    std::string body;
    std::optional<Fault> fault;
    int want_status;
    std::string want_message;
    std::string want_auth;
  };
  const std::vector<Case> cases = {
      {"unknown key", R"({"api_key":"dravok-bad"})", std::nullopt, 401, "the platform does not accept this key",
       "Bearer dravok-bad"},
      {"403 is 401 too", R"({"api_key":"dravok-good"})", Fault{.status = 403, .body = R"({"error":{"message":"x"}})"},
       401, "the platform does not accept this key", "Bearer dravok-good"},
      {"empty key goes without Authorization", R"({"api_key":"  "})", std::nullopt, 401,
       "the platform does not accept this key", ""},
      {"other refusals pass through", R"({"api_key":"dravok-good"})", Fault{.status = 429, .body = "slow down"},
       429, "slow down", "Bearer dravok-good"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw->ClearFaults();
    gw->ClearLog();
    if (c.fault) gw->SetFault("GET /v1/account", *c.fault);
    auto w = Call(&AccountPages::Signin, "POST", "/api/signin", c.body);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(ErrorMessage(w.body), c.want_message);
    ASSERT_EQ(gw->Log().size(), 1u);
    EXPECT_EQ(gw->Log()[0].authorization, c.want_auth);
    EXPECT_EQ(store->Key(), "");
  }
  gw->ClearFaults();
  auto w = Call(&AccountPages::Signin, "POST", "/api/signin", R"({"api_key":" dravok-good "})");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"account\":\"alice\"}\n");
  EXPECT_EQ(store->Key(), "dravok-good");
  EXPECT_EQ(store->Get().account, "alice");

  // A tenant that is not text is kept as the empty name.
  gw->SetFault("GET /v1/account", {.status = 200, .body = R"({"tenant":42})"});
  w = Call(&AccountPages::Signin, "POST", "/api/signin", R"({"api_key":"dravok-good"})");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"account\":\"\"}\n");
}

TEST_F(PlatformTest, MergeCompletesOrReportsAsTheGatewayShows) {
  gw->AddAccount({.name = "target", .key = "dravok-target"});
  const std::string old_key = SignedIn("alice");
  gw->AddAccount({.name = "alice", .key = old_key, .earned = 2.5, .purchased = 1, .nodes = 3});

  // The reply is cut while the old key is still valid: the merge did not happen.
  gw->SetFault("POST /v1/account/merge", {.reset = true, .times = 1});
  auto w = Call(&AccountPages::Merge, "POST", "/api/account/merge", R"({"target_key":"dravok-target"})");
  EXPECT_EQ(w.status(), 502);
  EXPECT_TRUE(ErrorMessage(w.body).starts_with("cannot reach the platform at ")) << w.body;
  EXPECT_EQ(store->Key(), old_key);
  EXPECT_EQ(store->Get().account, "alice");

  // The merge happens but its reply is lost: the old key is refused now, the target
  // key names the account, so the merge counts as done with zero figures.
  gw->SetFault("POST /v1/account/merge", {.reset = true, .act = true, .times = 1});
  w = Call(&AccountPages::Merge, "POST", "/api/account/merge", R"({"target_key":" dravok-target "})");
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.body,
            "{\"account\":\"target\",\"earned\":0,\"purchased\":0,\"nodes\":0,\"keys_disabled\":0,"
            "\"gift_left_behind\":0}\n");
  EXPECT_EQ(store->Key(), "dravok-target");
  EXPECT_EQ(store->Get().account, "target");
  EXPECT_FALSE(gw->KeyActive(old_key));
  auto log = gw->Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 3].authorization, "Bearer dravok-target");
  EXPECT_EQ(log[log.size() - 3].body, base::StrCat(R"({"from_key":")", old_key, "\"}"));
  EXPECT_EQ(log[log.size() - 2].authorization, "Bearer " + old_key);
  EXPECT_EQ(log[log.size() - 1].authorization, "Bearer dravok-target");
}

TEST_F(PlatformTest, MergeFiguresAndRefusals) {
  gw->AddAccount({.name = "target", .key = "dravok-target"});
  auto w = Call(&AccountPages::Merge, "POST", "/api/account/merge", R"({"target_key":"dravok-target"})");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(ErrorMessage(w.body), "sign in first");

  const std::string key = SignedIn("alice");
  gw->AddAccount({.name = "alice", .key = key, .earned = 2.5, .purchased = 1, .nodes = 3});
  struct Case {
    std::string body;
    int want_status;
    std::string want_message;
  };
  const std::vector<Case> cases = {
      {R"({"target_key":" "})", 400, "the key of the account to merge into is needed"},
      {base::StrCat(R"({"target_key":")", key, "\"}"), 400, "that is this account's own key"},
      {R"({"target_key":"dravok-unknown"})", 401, "invalid api key"},
  };
  for (const auto& c : cases) {
    w = Call(&AccountPages::Merge, "POST", "/api/account/merge", c.body);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(ErrorMessage(w.body), c.want_message);
  }
  gw->SetMerge(false);
  w = Call(&AccountPages::Merge, "POST", "/api/account/merge", R"({"target_key":"dravok-target"})");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(ErrorMessage(w.body), "平台还没有开放账户合并");
  EXPECT_EQ(store->Key(), key);

  gw->SetMerge(true);
  w = Call(&AccountPages::Merge, "POST", "/api/account/merge", R"({"target_key":"dravok-target"})");
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.body,
            "{\"account\":\"target\",\"earned\":2.5,\"purchased\":1,\"nodes\":3,\"keys_disabled\":1,"
            "\"gift_left_behind\":0}\n");
  EXPECT_EQ(store->Key(), "dravok-target");
}

TEST_F(PlatformTest, RecoveryCodeSignoutAndReveal) {
  auto w = Call(&AccountPages::RecoveryCode, "POST", "/api/recovery-code");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(ErrorMessage(w.body), "not signed in");
  w = Call(&AccountPages::RevealKey, "POST", "/api/key/reveal");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(gw->Count(), 0u);

  const std::string key = SignedIn("alice");
  w = Call(&AccountPages::RecoveryCode, "POST", "/api/recovery-code");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, base::StrCat(R"({"recovery_code":")", gw->FindAccount("alice")->recovery_code, "\"}\n"));
  EXPECT_EQ(gw->Log().back().body, "");

  w = Call(&AccountPages::RevealKey, "POST", "/api/key/reveal");
  EXPECT_EQ(w.body, base::StrCat(R"({"api_key":")", key, "\"}\n"));

  const size_t calls = gw->Count();
  w = Call(&AccountPages::Signout, "POST", "/api/signout");
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_EQ(store->Key(), "");
  EXPECT_EQ(store->Get().account, "");
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(gw->Count(), calls);
}

TEST_F(PlatformTest, GatewayAddressTable) {
  struct Case {
    std::string given;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://gw.example.com", "https://gw.example.com"},
      {"  https://gw.example.com:8443/// ", "https://gw.example.com:8443"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      // Clear text to another computer would carry the key readably.
      {"http://gw.example.com:8080/", ""},
      {"http://192.168.1.10", ""},
      {"ftp://gw.example.com", ""},
      {"https://", ""},
      {"gw.example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const std::string before = platform->Base();
    auto w = Gateway(base::StrCat(R"({"gateway":)", *base::json::Encode(c.given), "}"));
    if (c.want.empty()) {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(ErrorMessage(w.body), "the gateway address must look like https://host");
      EXPECT_EQ(platform->Base(), before);
      continue;
    }
    ASSERT_EQ(w.status(), 200) << w.body;
    EXPECT_EQ(w.body, base::StrCat(R"({"gateway":)", *base::json::Encode(c.want), "}\n"));
    EXPECT_EQ(store->Get().gateway, c.want);
    EXPECT_EQ(platform->Base(), c.want);
    EXPECT_EQ(eps->Primary(), net::ParseURL(c.want)->HostPort());
  }
}

TEST_F(PlatformTest, KeyIsNeverSentInClearToARemoteHost) {
  // A hand-edited config.json can hold what the page refuses.
  gw->AddAccount({.name = "alice", .key = "dravok-k"});
  platform->SetBase("http://192.0.2.1:9");
  auto got = platform->Account({}, "dravok-k");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().api);
  EXPECT_TRUE(got.error().text().starts_with("refusing to send the API key over plain http")) << got.error().text();

  // A call without a key may go; a loopback http gateway may carry the key.
  auto plain = std::make_unique<fakeplatform::FakePlatform>();
  plain->AddAccount({.name = "bob", .key = "dravok-b"});
  platform->SetBase(plain->URL());
  auto bob = platform->Account({}, "dravok-b");
  ASSERT_TRUE(bob) << bob.error().text();
  EXPECT_EQ(*bob, "bob");
}

TEST_F(PlatformTest, CAPathAndReplyTable) {
  const std::string pem = PKI().ca.AnchorPEM();
  gw->SetCA(pem);
  struct Case {
    std::string path;
    std::string want_error;  // empty: the certificate
  };
  const std::vector<Case> cases = {
      {"/ca.pem", ""},
      {"//evil.test/ca.pem", "platform CA: the path \"//evil.test/ca.pem\" is not allowed"},
      {"https://evil.test/ca.pem", "platform CA: the path \"https://evil.test/ca.pem\" is not allowed"},
      {"@evil.test/ca.pem", "platform CA: the path \"@evil.test/ca.pem\" is not allowed"},
      {"/x@evil.test", "platform CA: the path \"/x@evil.test\" is not allowed"},
      {"ca.pem", "platform CA: the path \"ca.pem\" is not allowed"},
      {"/missing.pem", "platform CA: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = platform->CA({}, c.path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, pem);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
  gw->SetCA("hello");
  auto got = platform->CA({}, "/ca.pem");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "platform CA: not a certificate");
  // Only paths that stayed on the gateway reached it.
  for (const auto& s : gw->Log()) EXPECT_TRUE(s.path == "/ca.pem" || s.path == "/missing.pem") << s.path;
}

TEST_F(PlatformTest, ChatSearchLengthInCodePoints) {
  auto w = Call(&AccountPages::ChatSearch, "GET", "/api/chat/search?q=x");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(ErrorMessage(w.body), "sign in first");

  SignedIn("alice");
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "搜";  // 600 bytes
  struct Case {
    std::string q;  // already escaped
    bool sent;
  };
  const std::vector<Case> cases = {
      {net::QueryEscape(chinese), true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {net::QueryEscape(chinese + "a"), false},
      {"+++", false},
      {"", false},
  };
  for (const auto& c : cases) {
    gw->ClearLog();
    w = Call(&AccountPages::ChatSearch, "GET", "/api/chat/search?q=" + c.q + "&q=other");
    if (!c.sent) {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(ErrorMessage(w.body), "搜索内容为空或太长");
      EXPECT_EQ(gw->Count(), 0u);
      continue;
    }
    ASSERT_EQ(w.status(), 200) << w.body;
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    ASSERT_EQ(gw->Count(), 1u);
    EXPECT_EQ(gw->Log()[0].target, "/api/search?q=" + c.q);
    EXPECT_EQ(gw->Log()[0].authorization, "Bearer dravok-key-alice");
  }
  // The service's status and bytes pass unchanged; no reply at all is 502.
  gw->SetFault("GET /api/search", {.status = 429, .body = R"({"error":"busy"})"});
  w = Call(&AccountPages::ChatSearch, "GET", "/api/chat/search?q=a%20b");
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body, R"({"error":"busy"})");
  EXPECT_EQ(gw->Log().back().target, "/api/search?q=a+b");
  gw->SetFault("GET /api/search", {.reset = true});
  w = Call(&AccountPages::ChatSearch, "GET", "/api/chat/search?q=a");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(ErrorMessage(w.body), "搜索暂时不可用");
}

// Readers see either address whole while the page replaces it.
TEST_F(PlatformTest, BaseSwappedUnderConcurrentCalls) {
  auto other = std::make_unique<fakeplatform::FakePlatform>(
      fakeplatform::Options{.tls = PKI().Server(), .listen = "127.0.0.2:0"});
  gw->AddAccount({.name = "alice", .key = "dravok-k"});
  other->AddAccount({.name = "alice", .key = "dravok-k"});
  const std::string a = gw->URL(), b = other->URL();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto got = platform->Account({}, "dravok-k");
        if (!got || *got != "alice") ++failures;
      }
    });
  std::jthread swapper([&] {
    for (int i = 0; !done; ++i) {
      platform->SetBase(i % 2 ? a : b + "/");
      std::this_thread::yield();
    }
  });
  callers.clear();
  done = true;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(gw->Count() + other->Count(), 40u);
}

}  // namespace
}  // namespace velmor
