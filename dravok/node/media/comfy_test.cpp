// The ComfyUI front end against a fake ComfyUI: jobs, withdrawal, metrics, idle release.
#include "dravok/node/media/comfy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "testing/kit/scratch.h"
#include "testing/comfyui/fakecomfy.h"

namespace media {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using testkit::eventually;

// Both placeholders stand as whole string values, so each is replaced, and the seed goes out as a
// bare number. There is nothing here for size, n or steps, so those are checked but never show in
// the submitted text.
constexpr char kFlow[] = R"({"3":{"inputs":{"seed":"{{seed}}","text":"{{prompt}}"}}})";

// One running front end with a client of its own. It talks to the fake for as long as it runs, so
// each test declares the fake first, which destroys it last.
struct Front {
  explicit Front(fakecomfy::Server& comfy, bool keep = false, std::optional<wire::VideoDefaults> video = {}) {
    wire::Assignment a;
    a.Model = "flux";
    a.Kind = "comfyui";
    a.Workflow.bytes = kFlow;
    a.Video = video;
    port = testkit::freePort();
    // The two extra slashes check that the front end copes with a base address ending in slashes:
    // the submission is still looked up as exactly "/prompt" below.
    proc = startComfy(comfy.base() + "//", port, keep, a, &adapter).value();
    // The periods are set after the start but before the first request, so no job reads them while
    // they change. With 10 ms between polls, a script of 15 polls lasts about 150 ms.
    adapter->poll = std::chrono::milliseconds(10);
    adapter->keepAlive = std::chrono::milliseconds(40);
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  ~Front() { proc->Kill(); }
  net::ClientResponse post(const std::string& path, const std::string& body,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    net::ClientRequest r{.method = "POST", .url = base + path, .body = body, .timeout = timeout};
    r.headers.Set("Content-Type", "application/json");
    auto resp = client.Do(r);
    // A request that got no reply, such as one that timed out, comes back as an empty response
    // with status 0. LeavingCallerWithdrawsOnce relies on that.
    return resp ? *resp : net::ClientResponse{};
  }
  net::ClientResponse get(const std::string& path) {
    auto resp = client.Do({.url = base + path});
    return resp ? *resp : net::ClientResponse{};
  }
  int port = 0;
  std::string base;
  std::shared_ptr<comfyAdapter> adapter;
  std::unique_ptr<inprocProc> proc;
  net::Client client;
};

// Two output nodes with one file each, so an image reply carries two entries. The keys "10" and
// "9" sort differently as text and as numbers, which makes the order of the reply visible.
fakecomfy::Script OnePicture() {
  fakecomfy::Script s;
  s.polls = 2;
  s.outputs = {{"10", {{"b.png", "", "output", "PICTURE-B"}}}, {"9", {{"a.png", "sub", "output", "PICTURE-A"}}}};
  return s;
}

TEST(ComfyFront, ImageJobToBase64) {
  fakecomfy::Server comfy;
  comfy.set(OnePicture());
  Front f(comfy);
  // The seed is 2^53 + 1, whose low 53 bits are 1. Read through a double it would round to 2^53
  // and come out as 0, so the expected 1 also shows that it stays an integer all the way.
  auto r = f.post("/v1/images/generations", R"({"model":"flux","prompt":"a red circle","seed":9007199254740993})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body);
  EXPECT_EQ(j["seed"], 1);
  ASSERT_EQ(j["data"].size(), 2u);
  // Output nodes in ascending text order: "10" before "9".
  EXPECT_EQ(j["data"][0]["b64_json"], base::Base64Encode(base::AsBytes(std::string_view("PICTURE-B"))));
  EXPECT_EQ(j["data"][1]["b64_json"], base::Base64Encode(base::AsBytes(std::string_view("PICTURE-A"))));
  // The completion count is the number of pictures here, two, not a count of text tokens.
  EXPECT_EQ(j["usage"], (json{{"completion_tokens", 2}, {"prompt_tokens", 0}, {"total_tokens", 2}}));
  // The workflow went out filled, the seed as a number, with the node's client id.
  auto calls = comfy.calls();
  // The fake records other calls too, such as polls and downloads, so the submission is searched
  // for by path and not by position.
  auto submit = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.path == "/prompt"; });
  ASSERT_NE(submit, calls.end());
  EXPECT_EQ(submit->body,
            R"({"client_id":"ondrel-node","prompt":{"3":{"inputs":{"seed":1,"text":"a red circle"}}}})");
  // A POST to /queue is how a job is withdrawn; one that ran to its end must not cause it.
  EXPECT_EQ(comfy.count("POST", "/queue"), 0u);
}

TEST(ComfyFront, RefusalsAndRoutes) {
  fakecomfy::Server comfy;
  comfy.set(OnePicture());
  Front f(comfy);
  struct {
    std::string label, method, path, body;
    int status;
    std::string want;
  } cases[] = {
      {"other model", "POST", "/v1/images/generations", R"({"model":"sdxl","prompt":"p"})", 404,
       R"({"error":{"message":"model sdxl is not served here","type":"invalid_request_error"}})"},
      {"bad json", "POST", "/v1/images/generations", "{", 400,
       R"({"error":{"message":"invalid JSON","type":"invalid_request_error"}})"},
      {"bad fill", "POST", "/v1/images/generations", R"({"model":"flux","prompt":"p","n":5})", 400,
       R"({"error":{"message":"n must be 1 to 4","type":"invalid_request_error"}})"},
      {"get on a post route", "GET", "/v1/images/generations", "", 404, "not found"},
      {"post on a get route", "POST", "/v1/models", "", 404, "not found"},
      {"models", "GET", "/v1/models", "", 200,
       R"({"data":[{"id":"flux","object":"model","owned_by":"comfyui"}],"object":"list"})"},
  };
  for (const auto& c : cases) {
    net::ClientRequest r{.method = c.method, .url = f.base + c.path, .body = c.body};
    auto resp = f.client.Do(r);
    ASSERT_TRUE(resp.has_value()) << c.label;
    EXPECT_EQ(resp->status, c.status) << c.label;
    // Plain-text errors and JSON replies both end in a line feed, so one comparison serves the
    // whole table.
    EXPECT_EQ(resp->body, c.want + "\n") << c.label;
  }
  // The HTTP status alone doesn't decide acceptance: a 200 without a prompt id counts as a
  // refusal, and the caller gets a 502.
  comfy.set(fakecomfy::Script{.submit_status = 200, .prompt_id = ""});
  auto refused = f.post("/v1/images/generations", R"({"model":"flux","prompt":"p"})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_THAT(refused.body, HasSubstr("generation failed: comfyui refused the workflow: 200 OK {"));
  comfy.set(fakecomfy::Script{.outcome = "error"});
  auto failed = f.post("/v1/images/generations", R"({"model":"flux","prompt":"p"})");
  EXPECT_EQ(failed.status, 502);
  // ComfyUI's messages are JSON placed inside a JSON string, so their quotes reach the caller with
  // a backslash in front.
  EXPECT_THAT(failed.body, HasSubstr("generation failed: comfyui: error [[\\\"execution_error\\\""));
}

TEST(ComfyFront, HealthFollowsComfy) {
  fakecomfy::Server comfy;
  Front f(comfy);
  EXPECT_EQ(f.get("/health").status, 200);
  // The script changes under a running front end, so the second answer must come from asking
  // ComfyUI again and not from a remembered state.
  comfy.set(fakecomfy::Script{.stats_ok = false});
  auto down = f.get("/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "comfyui unreachable\n");
}

TEST(ComfyFront, LeavingCallerWithdrawsOnce) {
  fakecomfy::Server comfy;
  comfy.set(fakecomfy::Script{.outcome = "never"});
  Front f(comfy);
  // The job never ends by itself, so the client's 300 ms timeout is what ends the request. That
  // leaves many 10 ms polls for the submission to go through first.
  auto r = f.post("/v1/images/generations", R"({"model":"flux","prompt":"p"})", std::chrono::milliseconds(300));
  EXPECT_EQ(r.status, 0) << "the caller gave up";
  ASSERT_TRUE(eventually([&] { return comfy.count("POST", "/queue") == 1; }));
  // Ten more poll periods give a repeated withdrawal time to show up before the calls are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto calls = comfy.calls();
  size_t deletes = 0;
  for (const auto& c : calls)
    if (c.method == "POST" && c.path == "/queue") {
      ++deletes;
      EXPECT_EQ(c.body, R"({"delete":["job-1"]})");
    }
  EXPECT_EQ(deletes, 1u);
  // A cancelled job must give back its place in the active count too, or /metrics would go on
  // reporting it as running.
  EXPECT_TRUE(eventually([&] { return f.adapter->active.load() == 0; }));
}

TEST(ComfyFront, MetricsWithRunningJobsAndNoQueue) {
  fakecomfy::Server comfy;
  comfy.set(fakecomfy::Script{.outcome = "never", .queue_status = 500});
  Front f(comfy);
  // Declared after the front end and the fake, the threads are joined before either is destroyed.
  // The 2 s timeout of each request bounds that wait, since the jobs never finish.
  std::vector<std::jthread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&] { f.post("/v1/images/generations", R"({"model":"flux","prompt":"p"})", std::chrono::seconds(2)); });
  // Both jobs have to be counted before /metrics is read, or the answer could show 0 or 1.
  ASSERT_TRUE(eventually([&] { return f.adapter->active.load() == 2; }));
  // With the queue answering 500, the running count still comes from the adapter itself and the
  // deferred count falls back to 0. The metrics request as a whole doesn't fail.
  auto m = f.get("/metrics");
  EXPECT_EQ(m.body, "llamacpp:requests_processing 2\nllamacpp:requests_deferred 0\n");
  comfy.set(fakecomfy::Script{.outcome = "never", .queue_pending = 3});
  EXPECT_EQ(f.get("/metrics").body, "llamacpp:requests_processing 2\nllamacpp:requests_deferred 3\n");
}

TEST(ComfyFront, IdleRelease) {
  struct {
    std::string label;
    bool keep;
    int queue_running;
    bool want_free;
  } cases[] = {
      {"released after a job", false, 0, true},
      {"keep models", true, 0, false},
      {"busy queue", false, 1, false},
  };
  for (const auto& c : cases) {
    fakecomfy::Server comfy;
    auto s = OnePicture();
    // A running entry in ComfyUI's queue stands for work still going on there, which must hold the
    // release back even though this front end has finished its own job.
    s.queue_running = c.queue_running;
    comfy.set(s);
    Front f(comfy, c.keep);
    f.adapter->freeAfter = std::chrono::milliseconds(50);
    // Nothing is freed before the first job.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(comfy.count("POST", "/free"), 0u) << c.label;
    ASSERT_EQ(f.post("/v1/images/generations", R"({"model":"flux","prompt":"p"})").status, 200) << c.label;
    if (c.want_free) {
      EXPECT_TRUE(eventually([&] { return comfy.count("POST", "/free") == 1; })) << c.label;
      auto calls = comfy.calls();
      // The release comes after the job's own calls, so it is the last one recorded.
      EXPECT_EQ(calls.back().body, R"({"unload_models":true,"free_memory":true})");
    } else {
      // Absence can't be waited for, so the test sleeps four times the release wait and then
      // checks that nothing was sent.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(comfy.count("POST", "/free"), 0u) << c.label;
    }
  }
}

TEST(ComfyFront, VideoSpacesThenResult) {
  fakecomfy::Server comfy;
  auto s = OnePicture();
  s.outcome = "error";
  s.polls = 15;  // about 150 ms of polling: a few keep-alive spaces first
  comfy.set(s);
  Front f(comfy);
  auto failed = f.post("/v1/videos/generations", R"({"model":"flux","prompt":"p","seconds":2.3})");
  // The status is already sent with the first keep-alive space, so a job that fails later can only
  // report it in the body, under a 200.
  EXPECT_EQ(failed.status, 200);
  ASSERT_FALSE(failed.body.empty());
  EXPECT_EQ(failed.body[0], ' ');
  EXPECT_THAT(failed.body, HasSubstr(R"({"error":{"message":"generation failed: comfyui: error)"));
  EXPECT_THAT(failed.body, HasSubstr(R"("type":"server_error"}})"));

  s.outcome = "success";
  s.polls = 1;
  comfy.set(s);
  auto ok = f.post("/v1/videos/generations", R"({"model":"flux","prompt":"p","seconds":2.3})");
  ASSERT_EQ(ok.status, 200);
  // Spaces before the object are valid JSON, so a caller can parse the body as it is, however many
  // came first.
  auto j = json::parse(ok.body);
  EXPECT_EQ(j["data"].size(), 1u);
  EXPECT_EQ(j["data"][0]["mime_type"], "video/mp4");
  // 2.3 s at the built-in 16 fps is 36 whole frames, already a multiple of 4, and 36 / 16 = 2.25.
  EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 2.25);
  EXPECT_EQ(j["usage"]["completion_tokens"], 2);
  EXPECT_TRUE(f.adapter->active.load() == 0);
}

}  // namespace
}  // namespace media
