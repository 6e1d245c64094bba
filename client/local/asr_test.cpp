#include "client/local/asr.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/files.h"
#include "client/app/main/testkit.h"
#include "client/local/test_util.h"

namespace velmor {
namespace {

using namespace localtest;

// A data folder with the fake speech program and its model installed.
struct Speech {
  Scratch tmp;
  fs::path data = tmp.path();
  fs::path model_dir = data / "asr" / std::string(kASRModel);

  explicit Speech(json script = json::object()) {
    fs::create_directories(model_dir);
    std::ofstream(model_dir / "encoder.int8.onnx") << "weights";
    install(script);
  }
  void install(json script) {
    script["record"] = (data / "asr-calls").string();
    linkFake("fake_velmor_asr", data / "asr" / "velmor-asr", script);
  }
  std::vector<json> calls() const { return lines(data / "asr-calls"); }
  pid_t lastPid() const {
    auto c = calls();
    return c.empty() ? 0 : c.back().value("pid", 0);
  }
};

struct Reply {
  base::Result<net::ClientResponse> resp = base::Err("not sent");
  std::string body;
};

Reply transcribe(LocalASR& a, const std::string& audio = "RIFF....WAVE", std::function<void()> on_head = nullptr) {
  Reply out;
  out.resp = a.Transcribe(
      {}, "audio/wav", audio,
      [&](const net::ClientResponse&) {
        if (on_head) on_head();
        return true;
      },
      [&](std::string_view piece) {
        out.body.append(piece);
        return true;
      });
  return out;
}

TEST(LocalASR, MissingProgramOrModel) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    std::string want;
  };
  const std::string not_installed = "speech recognition is not installed on this computer";
  const std::string no_model = "the speech model is not installed on this computer";
  const Case cases[] = {
      {"no asr folder", [](const fs::path&) {}, not_installed},
      {"program is a folder", [](const fs::path& d) { fs::create_directories(d / "asr" / "velmor-asr"); },
       not_installed},
      {"program without model",
       [](const fs::path& d) {
         fs::create_directories(d / "asr" / std::string(kASRModel));
         std::ofstream(d / "asr" / "velmor-asr") << "x";
       },
       no_model},
  };
  for (const Case& c : cases) {
    Scratch tmp;
    c.setup(tmp.path());
    auto files = asrHelperFiles(tmp.path());
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().message(), c.want) << c.name;
    LocalASR a(tmp.path());
    Reply r = transcribe(a);
    ASSERT_FALSE(r.resp) << c.name;
    EXPECT_EQ(r.resp.error().message(), c.want) << c.name;
  }
}

TEST(LocalASR, ThreadsAndArguments) {
  struct Case {
    int cpus, threads;
  };
  for (Case c : {Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{12, 6}, Case{16, 8}, Case{32, 8}})
    EXPECT_EQ(asrThreads(c.cpus), c.threads) << c.cpus;

  ::unsetenv("OMP_WAIT_POLICY");
  std::set<std::string> keys;
  for (Case c : {Case{2, 2}, Case{12, 6}, Case{32, 8}}) {
    Speech s;
    LocalASR a(s.data);
    a.CPUs = c.cpus;
    Reply r = transcribe(a);
    ASSERT_TRUE(r.resp) << r.resp.error().message();
    auto calls = s.calls();
    ASSERT_EQ(calls.size(), 1u);
    const json& args = calls[0]["args"];
    ASSERT_EQ(args.size(), 6u) << args;
    EXPECT_EQ(args[0], "--model-dir");
    EXPECT_EQ(args[1], s.model_dir.string());
    EXPECT_EQ(args[2], "--port");
    EXPECT_EQ(args[4], "--threads");
    EXPECT_EQ(args[5], std::to_string(c.threads)) << c.cpus;
    // A key of its own in the environment (the program refuses requests without it, and
    // the transcription above went through), never on the command line; OpenMP waits
    // passively.
    const std::string key = calls[0].value("key", "");
    EXPECT_EQ(key.size(), 64u);
    for (const json& a : args) EXPECT_EQ(a.get<std::string>().find(key), std::string::npos);
    keys.insert(key);
    EXPECT_EQ(calls[0]["omp"], "PASSIVE");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(s.lastPid()) + "/cwd"), s.data / "asr");
    std::string log = base::ReadFile(s.data / "asr-engine.log").value();
    EXPECT_NE(log.find(" start qwen3-asr-0.6b-int8 on port " + args[3].get<std::string>() + "\n"), std::string::npos)
        << log;
  }
  EXPECT_EQ(keys.size(), 3u) << "one key per launch";
}

TEST(LocalASR, ProgramExitingWhileLoadingNamesItsOwnLog) {
  Speech s(json{{"health_delay_ms", 60000}, {"exit_after", 2}});
  LocalASR a(s.data);
  a.Health.every = std::chrono::milliseconds(20);
  Reply r = transcribe(a);
  ASSERT_FALSE(r.resp);
  EXPECT_EQ(r.resp.error().message(), "local engine exited while loading the model; see asr-engine.log");
  EXPECT_FALSE(a.Loaded());
  EXPECT_NE(base::ReadFile(s.data / "asr-engine.log").value().find("fake velmor-asr: exiting on cue"),
            std::string::npos);
}

TEST(LocalASR, UnloadsFiveMinutesAfterTheLastUse) {
  Speech s(json{{"health_delay_ms", 50}});
  base::FakeClock clock;
  LocalASR a(s.data, clock);
  ASSERT_TRUE(transcribe(a).resp);
  clock.Advance(std::chrono::minutes(4));
  ASSERT_TRUE(transcribe(a).resp);
  const pid_t pid = s.lastPid();
  clock.Advance(std::chrono::minutes(1));  // the first use's timer
  EXPECT_TRUE(a.Loaded());
  clock.Advance(std::chrono::minutes(4) - std::chrono::seconds(1));
  EXPECT_TRUE(a.Loaded());
  clock.Advance(std::chrono::seconds(1));  // five minutes after the second
  EXPECT_FALSE(a.Loaded());
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(s.calls().size(), 1u);
}

TEST(LocalASR, TimerFiringMidUseStopsNothing) {
  Speech s;
  const fs::path wait = s.tmp / "wait";
  s.install({{"pause_while", wait.string()}});
  base::FakeClock clock;
  LocalASR a(s.data, clock);
  ASSERT_TRUE(transcribe(a).resp);  // its timer fires 5 minutes from now
  std::ofstream(wait) << "";

  std::promise<void> headed;
  auto slow = std::async(std::launch::async, [&] { return transcribe(a, "later", [&] { headed.set_value(); }); });
  headed.get_future().wait();
  clock.Advance(std::chrono::minutes(5));  // the earlier use's timer fires mid-use
  EXPECT_TRUE(a.Loaded());
  fs::remove(wait);
  Reply r = slow.get();
  ASSERT_TRUE(r.resp) << r.resp.error().message();
  EXPECT_EQ(r.body, R"({"bytes":5,"content_type":"audio/wav"})");
  EXPECT_TRUE(a.Loaded());
  clock.Advance(std::chrono::minutes(5));
  EXPECT_FALSE(a.Loaded());
}

// The route behind the local server's guard, called with the local API token.
struct Route : testkit::ServerFixture {
  Speech s;
  std::shared_ptr<LocalASR> asr = std::make_shared<LocalASR>(s.data);
  std::string token;

  explicit Route(bool with_runner = true) {
    EXPECT_TRUE(store->Update([](Config& c) { c.local_api = true; }));
    token = store->NewLocalToken().first;
    LocalASR* a = with_runner ? asr.get() : nullptr;
    srv->routes.transcriptions = [a](const net::Request& req, net::ResponseWriter& w) { v1Audio(a, req, w); };
    Start();
  }
  testkit::RawResponse post(const std::string& body, const std::string& type = "audio/ogg") const {
    return testkit::RawRequest(port, "POST", "/v1/audio/transcriptions",
                               {{"Host", host}, {"Authorization", "Bearer " + token}, {"Content-Type", type}}, body);
  }
};

TEST(LocalASR, RouteThroughTheLocalServer) {
  Route f;
  testkit::RawResponse ok = f.post("OggS-audio");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"bytes":10,"content_type":"audio/ogg"})");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(ok.headers.Get("X-Audio-Seconds"), "2.5");
  EXPECT_EQ(ok.headers.Get("X-Engine-Seconds"), "0.25");
  EXPECT_EQ(ok.headers.Get("X-Velmor"), "1");

  // The largest upload goes through whole; one byte more is refused before the program.
  const std::string limit(kMaxAudioBody, 'a');
  testkit::RawResponse big = f.post(limit);
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, R"({"bytes":104857600,"content_type":"audio/ogg"})");
  testkit::RawResponse over = f.post(limit + "a");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "{\"error\":{\"message\":\"the audio is larger than 100 MB\"}}\n");
  EXPECT_EQ(f.s.calls().size(), 1u);

  // The program's own status comes back as it is, with its headers.
  f.asr->Stop();
  f.s.install({{"status", 422}, {"audio_seconds", "0"}, {"engine_seconds", ""}});
  testkit::RawResponse refused = f.post("x", "multipart/form-data; boundary=b");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"bytes":1,"content_type":"multipart/form-data; boundary=b"})");
  EXPECT_EQ(refused.headers.Get("X-Audio-Seconds"), "0");
  EXPECT_FALSE(refused.headers.Has("X-Engine-Seconds"));

  // Without the program: 503 with the reason.
  f.asr->Stop();
  fs::remove(f.s.data / "asr" / "velmor-asr");
  testkit::RawResponse missing = f.post("x");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, "{\"error\":{\"message\":\"speech recognition is not installed on this computer\"}}\n");

  // No token, no transcription.
  testkit::RawResponse anon =
      testkit::RawRequest(f.port, "POST", "/v1/audio/transcriptions", {{"Host", f.host}}, "x");
  EXPECT_EQ(anon.status, 401);
}

// Every caller gets a status unless something of the reply already went out: a program
// that dies after its head but before its body is answered 503 with the reason, one that
// dies in the middle of its body cuts the reply that had begun.
TEST(LocalASR, ProgramDyingMidReplyAnswersWithAStatusUntilTheBodyBegan) {
  Route f;
  ASSERT_EQ(f.post("warm").status, 200);  // the program runs
  const fs::path die = f.s.tmp / "die";
  const fs::path wait = f.s.tmp / "wait";
  f.asr->Stop();
  f.s.install({{"exit_after_head", die.string()}, {"pause_while", wait.string()}});

  auto call = [&]() {
    // A bound of our own, so that a caller left waiting fails the test.
    net::Client c(net::ClientOptions{.timeout = std::chrono::seconds(30)});
    net::ClientRequest req{
        .method = "POST", .url = "http://" + f.host + "/v1/audio/transcriptions", .body = "OggS-audio"};
    req.headers.Set("Authorization", "Bearer " + f.token);
    req.headers.Set("Content-Type", "audio/ogg");
    return c.Do(req);
  };

  // Dying after its head, under three callers at once.
  std::ofstream(die) << "1";
  std::vector<std::future<base::Result<net::ClientResponse>>> replies;
  for (int i = 0; i < 3; ++i) replies.push_back(std::async(std::launch::async, [&] { return call(); }));
  for (auto& fut : replies) {
    auto r = fut.get();
    EXPECT_TRUE(r) << "a caller got no status: " << r.error().message();
    if (!r) continue;
    EXPECT_EQ(r->status, 503) << r->body;
    EXPECT_NE(r->body.find("{\"error\":{\"message\":"), std::string::npos) << r->body;
  }
  fs::remove(die);

  // Dying once the body began (the program paused after its first byte): the caller
  // never gets that reply as if it were whole.
  std::ofstream(wait) << "1";
  auto cut = std::async(std::launch::async, [&] { return call(); });
  ASSERT_TRUE(eventually([&] { return f.asr->Loaded(); }));
  ::usleep(300 * 1000);  // the request reaches the program and its first byte comes back
  ::kill(f.s.lastPid(), SIGKILL);
  auto r = cut.get();
  fs::remove(wait);
  if (r) {
    EXPECT_NE(r->body, R"({"bytes":10,"content_type":"audio/ogg"})") << r->status;
  }

  // Once its end is seen, the next transcription gets a new program.
  ASSERT_TRUE(eventually([&] { return !f.asr->Loaded(); }));
  testkit::RawResponse again = f.post("OggS-audio");
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST(LocalASR, RouteWithoutASpeechRunner) {
  Route f(false);
  testkit::RawResponse r = f.post("x");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":{\"message\":\"speech recognition is off\"}}\n");
}

}  // namespace
}  // namespace velmor
