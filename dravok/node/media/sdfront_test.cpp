// The stable-diffusion.cpp engine against fake sd-server, sd-cli and ffmpeg programs.
#include "dravok/node/media/sdfront.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "testing/kit/scratch.h"

namespace media {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;
using testkit::eventually;
using testkit::Scratch;

// An engine folder holding the fake under the given names, with optional scripts.
void Install(const fs::path& dir, std::initializer_list<std::pair<std::string, std::string>> programs) {
  // A failed ASSERT only returns from this helper, not from the test that called it, so without
  // DV_TESTS_DIR the test runs on with no programs installed and fails later as well.
  const char* tests = std::getenv("DV_TESTS_DIR");
  ASSERT_NE(tests, nullptr);
  for (const auto& [name, script] : programs) {
    // Each name links to the same fake program. Its script sits beside the link, so "sd-cli" reads
    // from "sd-cli.fake.json"; an empty script writes no file.
    fs::create_symlink(fs::path(tests) / "fake-sdcpp", dir / name);
    if (!script.empty()) std::ofstream(dir / (name + ".fake.json")) << script;
  }
}

// Each name comparison adds 0 or 1 to the count. The video tests expect 0 here once a render is
// over, whether it succeeded, failed or was abandoned.
size_t RenderFolders(const fs::path& tmp) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().starts_with("velmor-vid-");
  return n;
}

struct Caller {
  explicit Caller(std::string b) : base(std::move(b)) {}
  std::string base;
  net::Client client;
  // A transport error or timeout comes back as a default-constructed response, so a test fails on
  // its expectations instead of reading an absent result.
  net::ClientResponse post(const std::string& path, const std::string& body,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    net::ClientRequest r{.method = "POST", .url = base + path, .body = body, .timeout = timeout};
    r.headers.Set("Content-Type", "application/json");
    auto resp = client.Do(r);
    return resp ? *resp : net::ClientResponse{};
  }
  // Gives 0 when nothing answers, so a test can poll this while the server is still starting.
  int health() {
    auto r = client.Do({.url = base + "/health"});
    return r ? r->status : 0;
  }
};

// With text false the tEXt chunk is left out, which is the picture the image test expects back
// once the prompt has been scrubbed from it.
std::string PNGWithout(bool text) {
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string c;
    uint32_t n = static_cast<uint32_t>(data.size());
    // The chunk length goes out as four bytes, highest first: 13 becomes 00 00 00 0D.
    for (int s = 24; s >= 0; s -= 8) c.push_back(static_cast<char>((n >> s) & 0xFF));
    // The checksum is a fixed four-byte filler, so these bytes serve for exact comparison and
    // would not pass a real PNG decoder.
    return c + type + data + "CRC!";
  };
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\1'));
  // The explicit length keeps the zero byte between keyword and text: 10 + 1 + 15 = 26. Without it
  // the string would end at "parameters".
  if (text) png += chunk("tEXt", std::string("parameters\0prompt and seed", 26));
  return png + chunk("IDAT", "pixels") + chunk("IEND", "");
}

TEST(SDImage, ScrubbedPicturesAndHealth) {
  Scratch dir;
  Install(dir.path(), {{"sd-server", ""}});
  wire::Assignment a;
  a.Model = "sd-turbo";
  a.Kind = "sdcpp";
  a.File = (dir.path() / "model.gguf").string();
  int port = testkit::freePort();
  auto proc = startSD(dir.path().string(), port, a);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  Caller c("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(eventually([&] { return c.health() == 200; }));
  auto r = c.post("/v1/images/generations", R"({"prompt":"a red circle","n":9,"size":"1020x1020","model":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body);
  ASSERT_EQ(j["data"].size(), 4u) << "n above 4 asks for 4";
  auto png = base::Base64Decode(j["data"][0]["b64_json"].get<std::string>()).value();
  EXPECT_EQ(base::AsString(png), PNGWithout(false));
  EXPECT_EQ(j["created"], 1700000000);
  EXPECT_EQ(j["usage"], (json{{"completion_tokens", 4}, {"prompt_tokens", 0}, {"total_tokens", 4}}));
  EXPECT_EQ(c.post("/v1/images/generations", R"({"prompt":" "})").status, 400);
  // An engine started without video mode has no video route at all.
  EXPECT_EQ(c.post("/v1/videos/generations", R"({"prompt":"p"})").body, "404 page not found\n");
  proc.value()->Kill();
  // Checked once, without polling: Kill must not return before the process is gone.
  EXPECT_TRUE(proc.value()->Exited());
}

TEST(SDImage, UnusablePicturesFail) {
  // Each kind gets its own folder and server, because the script is written at install time.
  for (const char* kind : {"jpeg", "garbage"}) {
    Scratch dir;
    Install(dir.path(), {{"sd-server", std::string(R"({"image":")") + kind + "\"}"}});
    wire::Assignment a;
    a.Model = "m";
    a.File = "m.gguf";
    int port = testkit::freePort();
    auto proc = startSD(dir.path().string(), port, a).value();
    Caller c("http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(eventually([&] { return c.health() == 200; }));
    auto r = c.post("/v1/images/generations", R"({"prompt":"p"})");
    // Both kinds must give the same 502 and the same plain body, with no detail of what was wrong
    // with the picture.
    EXPECT_EQ(r.status, 502) << kind;
    EXPECT_EQ(r.body, "engine error\n") << kind;
    proc->Kill();
  }
}

class SDVideo : public ::testing::Test {
 protected:
  // TMPDIR points into the fixture's own folder so that RenderFolders counts only what this test's
  // renders leave behind.
  void SetUp() override {
    // An unset TMPDIR and an empty one are both kept as "", and TearDown unsets the variable for
    // either.
    old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    fs::create_directories(tmp_.path());
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // Kill comes before TMPDIR is restored, so the engine is stopped while the test's folder is
    // still in force.
    if (proc_) proc_->Kill();
    if (old_tmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
  }
  Caller Start(const std::string& cli_script, std::optional<wire::SDParams> sd = std::nullopt) {
    Install(engine_.path(), {{"sd-cli", cli_script}, {"ffmpeg", ""}});
    wire::Assignment a;
    a.Model = "wan";
    a.Kind = "sdcpp";
    a.File = "/models/wan.gguf";
    a.SD = sd.value_or(wire::SDParams{.Mode = "video"});
    int port = testkit::freePort();
    proc_ = startSD(engine_.path().string(), port, a).value();
    // Shortened so that the scripted delays of 100 ms and more outlast an interval, and at least
    // one space is sent before the result. It has to be set before the first request.
    proc_->adapter()->keepAlive = std::chrono::milliseconds(30);
    return Caller("http://127.0.0.1:" + std::to_string(port));
  }
  // Members are destroyed in reverse order, so proc_ goes before the folders it works in.
  Scratch engine_, tmp_;
  std::string old_tmp_;
  std::unique_ptr<sdProc> proc_;
};

TEST_F(SDVideo, RendersThroughCliAndFfmpeg) {
  auto c = Start(R"({"delay_ms": 150, "record": ")" + (tmp_.path() / "cli.log").string() + "\"}");
  // Asked once, without polling: in video mode the front must answer as soon as startSD returns.
  EXPECT_EQ(c.health(), 200);
  auto r = c.post("/v1/videos/generations", R"({"model":"wan","prompt":"a boat"})");
  ASSERT_EQ(r.status, 200);
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body[0], ' ') << "keep-alive spaces come first";
  // JSON allows leading whitespace, so the body parses with its keep-alive spaces still in place.
  auto j = json::parse(r.body);
  EXPECT_EQ(base::AsString(base::Base64Decode(j["data"][0]["b64_json"].get<std::string>()).value()),
            "CLIP FRAMES as mp4");
  EXPECT_EQ(j["data"][0]["mime_type"], "video/mp4");
  // The length follows from the frames rendered: 56 frames at 24 per second is about 2.33 seconds.
  EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 56.0 / 24);
  EXPECT_EQ(j["usage"]["completion_tokens"], 2);
  std::string log;
  std::getline(std::ifstream(tmp_.path() / "cli.log"), log);
  // The request gave neither size nor seconds, so these are the defaults.
  EXPECT_THAT(log, HasSubstr("-W 864 -H 480 --video-frames 56 --fps 24"));
  EXPECT_EQ(RenderFolders(tmp_.path()), 0u);
}

TEST_F(SDVideo, RefusalsAnswerBeforeAnyWork) {
  auto c = Start("");
  struct {
    std::string body, want;
  } cases[] = {
      {R"({"model":"other","prompt":"p"})", "model other is not served here"},
      {R"({"model":"wan","prompt":"  "})", "prompt is required"},
      {R"({"model":"wan","prompt":"p","seconds":0.2})", "seconds must be between 0.25 and 4"},
      {R"({"model":"wan","prompt":"p","seconds":4.5})", "seconds must be between 0.25 and 4"},
      {R"({"model":"wan","prompt":"p","size":"100x100"})", "size must be WxH, each between 128 and 1024"},
  };
  for (const auto& k : cases) {
    auto r = c.post("/v1/videos/generations", k.body);
    // A refusal can still carry its own status because no keep-alive space, and so no 200, has
    // been sent yet.
    EXPECT_NE(r.status, 200) << k.body;
    EXPECT_THAT(r.body, HasSubstr(k.want)) << k.body;
  }
  EXPECT_EQ(c.post("/v1/images/generations", R"({"prompt":"p"})").body, "404 page not found\n");
}

TEST_F(SDVideo, FailureIsInBand) {
  auto c = Start(R"({"fail": true, "delay_ms": 100})");
  auto r = c.post("/v1/videos/generations", R"({"model":"wan","prompt":"p"})");
  // The status went out with the first space, before sd-cli failed, so the error can only be told
  // in the body.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body[0], ' ');
  EXPECT_THAT(r.body, HasSubstr(R"({"error":{"message":"generation failed","type":"server_error"}})"));
  EXPECT_EQ(RenderFolders(tmp_.path()), 0u);
}

// A temporary folder that cannot be used fails the render in band, like any other failure.
TEST_F(SDVideo, UnusableTemporaryFolderFailsInBand) {
  auto c = Start("");
  // One path does not exist and the other is a regular file; a render folder can be made in
  // neither. TMPDIR changes after Start, so this relies on it being read for each render.
  for (const fs::path& tmp : {tmp_.path() / "missing", tmp_.path() / "a-file"}) {
    SCOPED_TRACE(tmp.string());
    if (tmp.filename() == "a-file") std::ofstream(tmp) << "x";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto r = c.post("/v1/videos/generations", R"({"model":"wan","prompt":"p"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr(R"({"error":{"message":"generation failed","type":"server_error"}})"));
  }
}

TEST_F(SDVideo, OneRenderAtATime) {
  fs::path log = tmp_.path() / "cli.log";
  auto c = Start(R"({"delay_ms": 300, "record": ")" + log.string() + "\"}");
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&] {
      Caller mine(c.base);
      auto r = mine.post("/v1/videos/generations", R"({"model":"wan","prompt":"p"})");
      if (r.status == 200 && r.body.find("b64_json") != std::string::npos) ++ok;
    });
  // Destroying a jthread joins it, so both replies are in and the log is complete before either is
  // read.
  callers.clear();
  EXPECT_EQ(ok.load(), 2);
  std::ifstream in(log);
  int64_t s1, e1, s2, e2;
  std::string w;
  std::string line1, line2;
  std::getline(in, line1);
  std::getline(in, line2);
  std::istringstream(line1) >> w >> s1 >> w >> e1;
  std::istringstream(line2) >> w >> s2 >> w >> e2;
  // Either caller may go first; the two recorded spans just must not overlap. Spans 0-300 and
  // 300-600 pass, 0-300 and 100-400 do not.
  EXPECT_TRUE(e1 <= s2 || e2 <= s1) << line1 << "\n" << line2;
}

TEST_F(SDVideo, LeavingCallerKillsTheRender) {
  fs::path log = tmp_.path() / "cli.log";
  auto c = Start(R"({"delay_ms": 3000, "record": ")" + log.string() + "\"}");
  // The caller gives up after 300 ms, well inside the 3000 ms render.
  auto r = c.post("/v1/videos/generations", R"({"model":"wan","prompt":"p"})", std::chrono::milliseconds(300));
  EXPECT_TRUE(eventually([&] { return RenderFolders(tmp_.path()) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(log)) << "sd-cli was killed before it finished";
}

TEST(SDVideoStart, MissingTools) {
  Scratch dir;
  wire::Assignment a;
  a.SD = wire::SDParams{.Mode = "video"};
  auto r = startSD(dir.path().string(), testkit::freePort(), a);
  ASSERT_FALSE(r.has_value());
  // The folder is empty, so ffmpeg is absent too, yet sd-cli is the one named. The start itself
  // fails, rather than the first render.
  EXPECT_EQ(r.error().message(), "sd-cli is not in " + dir.path().string());
}

}  // namespace
}  // namespace media
