/*
 * Drives a FakePlatform over HTTP with a real client and checks status codes, headers and bodies,
 * in places byte for byte. The tests share one fixture, which gives a test its own server and
 * client, so nothing scripted in one test reaches the next. A test first scripts the server
 * through its setters or the control route, then sends requests through one helper and compares
 * the answers. The order of calls matters where the server keeps state between requests, as with
 * one-time faults, merged accounts and video jobs that move on with polling.
 */
#include "testing/platform/fakeplatform.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "net/client.h"

namespace fakeplatform {
namespace {

class FakePlatformTest : public ::testing::Test {
 protected:
  // A false result means the request itself failed. An HTTP error such as 401 still comes back as
  // a good result, with the code in its status, so tests check the result first and the status
  // after it.
  base::Result<net::ClientResponse> Call(std::string method, std::string path, std::string body = "",
                                         std::string key = "") {
    net::ClientRequest req{.method = std::move(method), .url = gw.URL() + path, .body = std::move(body)};
    // An empty key sends no Authorization header at all, which is how the signup, manifest and
    // control calls below are made.
    if (!key.empty()) req.headers.Set("Authorization", "Bearer " + key);
    return client.Do(req);
  }
  // Declared before the client, so the client is destroyed first, while the server still exists.
  FakePlatform gw;
  net::Client client;
};

TEST_F(FakePlatformTest, ChatAsJSONOrScriptedEvents) {
  gw.AddAccount({.name = "alice", .key = "dravok-k"});
  // The whole answer and the pieces differ on purpose: the reply shows which of the two the server
  // used. A plain request gets the content, a streaming one gets the pieces.
  gw.SetChat({.content = "whole answer", .pieces = {"a", "b"}});
  auto r = Call("POST", "/v1/chat/completions", R"({"model":"m"})", "dravok-k");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("content":"whole answer")"), std::string::npos) << r->body;

  r = Call("POST", "/v1/chat/completions", R"({"model":"m","stream":true})", "dravok-k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/event-stream");
  // The comparison is exact, so it also fixes the order of the JSON fields, the blank line after
  // an event and the closing [DONE] event. Two pieces make two content events.
  EXPECT_EQ(r->body,
            "data: {\"id\":\"fake-1\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"a\"},\"index\":0}]}\n\n"
            "data: {\"id\":\"fake-1\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"b\"},\"index\":0}]}\n\n"
            "data: [DONE]\n\n");

  r = Call("POST", "/v1/chat/completions", R"({"model":"m"})", "dravok-other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(FakePlatformTest, ChatRepliesByRequestAndReasoningFirst) {
  gw.AddAccount({.name = "alice", .key = "dravok-k"});
  gw.SetChat({.content = "plain",
              .pieces = {"a"},
              .thinking = {"t"},
              .replies = {{.when = "router", .content = "NO"}, {.when = "prompt", .content = "a fox"}},
              .split = true});
  // The first reply in the list whose "when" text matches wins. "prompt router" contains both
  // words and still gets "NO", because "router" is listed before "prompt". With no messages
  // nothing matches and the default content is sent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"m","messages":[{"role":"system","content":"router"}]})", R"("content":"NO")"},
      {R"({"model":"m","messages":[{"role":"system","content":"prompt router"}]})", R"("content":"NO")"},
      {R"({"model":"m","messages":[{"role":"system","content":"prompt"}]})", R"("content":"a fox")"},
      {R"({"model":"m","messages":[]})", R"("content":"plain")"},
  };
  for (const auto& [body, want] : cases) {
    auto r = Call("POST", "/v1/chat/completions", body, "dravok-k");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(want), std::string::npos) << body << " -> " << r->body;
  }
  // Thinking pieces are streamed before the content pieces and under their own field,
  // reasoning_content.
  auto r = Call("POST", "/v1/chat/completions", R"({"model":"m","stream":true})", "dravok-k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "data: {\"id\":\"fake-1\",\"model\":\"m\",\"choices\":[{\"delta\":{\"reasoning_content\":\"t\"},\"index\":0}]}\n\n"
            "data: {\"id\":\"fake-1\",\"model\":\"m\",\"choices\":[{\"delta\":{\"content\":\"a\"},\"index\":0}]}\n\n"
            "data: [DONE]\n\n");
}

TEST_F(FakePlatformTest, MergeRetiresTheOldKey) {
  gw.AddAccount({.name = "old", .key = "dravok-old", .earned = 1.5});
  gw.AddAccount({.name = "new", .key = "dravok-new"});
  // The account that receives is named by the key in the header, the one that is given up by
  // from_key in the body.
  auto r = Call("POST", "/v1/account/merge", R"({"from_key":"dravok-old"})", "dravok-new");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"to":"new","earned":1.5,"purchased":0,"nodes":0,"keys_disabled":1,"gift_left_behind":0})");
  // The merge has a lasting effect: the old key is now turned away, while the new one still works.
  EXPECT_EQ(Call("GET", "/v1/account", "", "dravok-old")->status, 401);
  EXPECT_EQ(Call("GET", "/v1/account", "", "dravok-new")->body, R"({"tenant":"new"})");
  // With merging switched off the route answers 404 even to a valid key.
  gw.SetMerge(false);
  EXPECT_EQ(Call("POST", "/v1/account/merge", R"({"from_key":"x"})", "dravok-new")->status, 404);
}

TEST_F(FakePlatformTest, ControlRouteScriptsAndLogs) {
  // Off: an ordinary unknown path.
  EXPECT_EQ(Call("POST", "/_fake/setup", "{}")->status, 404);
  // The log starts empty here, so the 404 call above cannot count among the three entries checked
  // below.
  gw.ClearLog();
  gw.EnableControl();
  // The two raw strings join into one JSON body. A fault is keyed by method and path together, and
  // "times" limits how many requests it hits.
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
  // The three are the signup that met the fault, the signup that passed and the manifest request.
  // A request answered by a fault is therefore logged too, with its body.
  ASSERT_EQ(seen->size(), 3u);  // control calls are not logged
  EXPECT_EQ((*seen)[0].path, "/v1/signup");
  EXPECT_EQ((*seen)[0].body, signup);
  EXPECT_EQ((*seen)[2].path, "/client/manifest.json");
}

TEST_F(FakePlatformTest, VideoJobsFollowTheirScript) {
  gw.AddAccount({.name = "alice", .key = "dravok-k"});
  struct Case {
    VideoScript script;
    // Holds one entry for the POST, one for each step and one for the outcome. Two steps give four
    // statuses and so three polls.
    std::vector<std::string> statuses;  // after the POST, then after each poll
    int content_status;
  };
  std::vector<Case> cases = {
      {{.steps = {"in_progress", "in_progress"}, .progress = {30, 70}},
       {"queued", "in_progress", "in_progress", "completed"},
       200},
      {{.steps = {}, .outcome = "failed", .error_message = "out of memory"}, {"queued", "failed"}, 409},
      {{.steps = {}, .outcome = "completed", .content_status = 404}, {"queued", "completed"}, 404},
  };
  for (const Case& c : cases) {
    // Set before the POST, so that the job created next follows this case's script.
    gw.SetVideo(c.script);
    auto r = Call("POST", "/v1/videos", R"({"model":"wan","prompt":"p","seconds":"2"})", "dravok-k");
    ASSERT_TRUE(r);
    const auto job = nlohmann::json::parse(r->body);
    const std::string id = job["id"].get<std::string>();
    // The finished video is not there before the job has ended.
    EXPECT_EQ(Call("GET", "/v1/videos/" + id + "/content", "", "dravok-k")->status, 409);
    // The early content request above must not move the job on: the first poll still has to return
    // statuses[1].
    std::vector<std::string> seen = {job["status"].get<std::string>()};
    for (size_t i = 1; i < c.statuses.size(); ++i) {
      auto p = Call("GET", "/v1/videos/" + id, "", "dravok-k");
      ASSERT_TRUE(p);
      const auto v = nlohmann::json::parse(p->body);
      seen.push_back(v["status"].get<std::string>());
      // Poll i reports progress[i - 1]: in the first case poll 1 gives 30 and poll 2 gives 70.
      // Poll 3 returns the outcome and has no scripted progress, so it is left out.
      if (i <= c.script.steps.size() && i <= c.script.progress.size()) {
        EXPECT_EQ(v["progress"].get<int>(), c.script.progress[i - 1]);
      }
      if (!c.script.error_message.empty() && seen.back() == "failed") {
        EXPECT_EQ(v["error"]["message"].get<std::string>(), c.script.error_message);
      }
    }
    EXPECT_EQ(seen, c.statuses);
    auto content = Call("GET", "/v1/videos/" + id + "/content", "", "dravok-k");
    ASSERT_TRUE(content);
    // A job that failed keeps answering 409 here, as before it ended. A completed one answers with
    // its scripted content status, which can be 404.
    EXPECT_EQ(content->status, c.content_status);
    if (c.content_status == 200) {
      EXPECT_EQ(content->headers.Get("Content-Type"), "video/mp4");
      EXPECT_EQ(content->body, VideoBytes());
      // An MP4 file begins with a four-byte box size followed by the box type, so the type sits at
      // offset 4.
      EXPECT_EQ(content->body.substr(4, 4), "ftyp");
    }
  }
  // Other paths below /v1/videos keep their plain answer.
  EXPECT_EQ(Call("POST", "/v1/videos/abc/cancel", "", "dravok-k")->status, 200);
}

}  // namespace
}  // namespace fakeplatform
