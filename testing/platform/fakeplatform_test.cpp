#include "testing/platform/fakeplatform.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "net/client.h"

namespace fakeplatform {
namespace {

class FakePlatformTest : public ::testing::Test {
 protected:
  base::Result<net::ClientResponse> Call(std::string method, std::string path, std::string body = "",
                                         std::string key = "") {
    net::ClientRequest req{.method = std::move(method), .url = gw.URL() + path, .body = std::move(body)};
    if (!key.empty()) req.headers.Set("Authorization", "Bearer " + key);
    return client.Do(req);
  }
  FakePlatform gw;
  net::Client client;
};

TEST_F(FakePlatformTest, ChatAsJSONOrScriptedEvents) {
  gw.AddAccount({.name = "alice", .key = "dravok-k"});
  gw.SetChat({.content = "whole answer", .pieces = {"a", "b"}});
  auto r = Call("POST", "/v1/chat/completions", R"({"model":"m"})", "dravok-k");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("content":"whole answer")"), std::string::npos) << r->body;

  r = Call("POST", "/v1/chat/completions", R"({"model":"m","stream":true})", "dravok-k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->body,
            "data: {\"id\":\"fake-1\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"a\"},\"index\":0}]}\n\n"
            "data: {\"id\":\"fake-1\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"b\"},\"index\":0}]}\n\n"
            "data: [DONE]\n\n");

  r = Call("POST", "/v1/chat/completions", R"({"model":"m"})", "dravok-other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(FakePlatformTest, MergeRetiresTheOldKey) {
  gw.AddAccount({.name = "old", .key = "dravok-old", .earned = 1.5});
  gw.AddAccount({.name = "new", .key = "dravok-new"});
  auto r = Call("POST", "/v1/account/merge", R"({"from_key":"dravok-old"})", "dravok-new");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"to":"new","earned":1.5,"purchased":0,"nodes":0,"keys_disabled":1,"gift_left_behind":0})");
  EXPECT_EQ(Call("GET", "/v1/account", "", "dravok-old")->status, 401);
  EXPECT_EQ(Call("GET", "/v1/account", "", "dravok-new")->body, R"({"tenant":"new"})");
  gw.SetMerge(false);
  EXPECT_EQ(Call("POST", "/v1/account/merge", R"({"from_key":"x"})", "dravok-new")->status, 404);
}

TEST_F(FakePlatformTest, ControlRouteScriptsAndLogs) {
  // Off: an ordinary unknown path.
  EXPECT_EQ(Call("POST", "/_fake/setup", "{}")->status, 404);
  gw.ClearLog();
  gw.EnableControl();
  auto r = Call("POST", "/_fake/setup",
                R"({"invites":["inv-9"],"manifest":"signed bytes",)"
                R"("faults":{"POST /v1/signup":{"status":409,"body":"taken","times":1}}})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string signup = R"({"invite_code":"inv-9","account":"bob"})";
  EXPECT_EQ(Call("POST", "/v1/signup", signup)->status, 409);
  EXPECT_EQ(Call("POST", "/v1/signup", signup)->status, 200);  // the fault applied once
  EXPECT_EQ(Call("GET", "/client/manifest.json")->body, "signed bytes");
  auto log = Call("GET", "/_fake/log");
  ASSERT_TRUE(log);
  auto seen = base::json::Decode<std::vector<Seen>>(log->body);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 3u);  // control calls are not logged
  EXPECT_EQ((*seen)[0].path, "/v1/signup");
  EXPECT_EQ((*seen)[0].body, signup);
  EXPECT_EQ((*seen)[2].path, "/client/manifest.json");
}

}  // namespace
}  // namespace fakeplatform
