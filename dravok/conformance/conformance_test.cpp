// The conformance suite run in-process against the fake described engine in each of its
// modes: the rows, their order and their texts.
#include "dravok/conformance/conformance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dravok/node/engine/described.h"
#include "testing/kit/scratch.h"

namespace {

namespace fs = std::filesystem;
using conformance::ConformCheck;
using conformance::ConformOptions;

struct Row {
  std::string name, status;
  std::string detail;  // prefix of the expected detail; "*" for any
};

// One engine behaviour and the rows it must produce. The mode becomes the fake engine's --mode
// argument; roles, determinism and max_parallel are copied into its spec, and label becomes the
// test's name.
struct Case {
  std::string label, mode;
  std::vector<std::string> roles;
  std::string determinism;
  // Zero leaves the limit unstated, and the rows then expect a limit of 1. The expected load is
  // two requests over the limit: 6 for a limit of 4, 3 for a limit of 1.
  int max_parallel = 0;
  // Tweaks of the options and the spec beyond the defaults below.
  std::function<void(ConformOptions&, fit::EngineSpec&, const fs::path& dir)> tweak;
  std::vector<Row> rows;
};

// GoogleTest finds this overload by argument lookup and prints the label in failures instead of
// the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

const Row kDescription{"description", "pass", "passes the same checks the node and the client apply"};
const Row kStart{"start", "pass", "came up in "};
const Row kLoopback{"loopback only", "pass", "no answer on 127.0.0.2"};
const Row kRecovers{"recovers after a kill", "pass", "back under the supervisor"};

std::vector<Row> Join(std::initializer_list<std::vector<Row>> parts) {
  std::vector<Row> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The chat rows of a well-behaved engine, with the concurrency detail given.
std::vector<Row> GoodChat(const std::string& concurrency, const Row& repeatable) {
  return {{"answer", "pass", "*"},
          {"stream", "pass", ""},
          {"client leaves mid-answer", "pass", "the next request was served"},
          {"concurrency", "pass", concurrency},
          repeatable};
}

const Row kRepeatExact{"repeatable", "pass", "two identical requests gave the same answer"};
const Row kNoClaim{"repeatable", "skip", "the description makes no claim"};

// A start wrapper whose first kill of any engine it started does nothing.
class sturdyProc : public node::engineProc {
 public:
  // Each start makes a new wrapper, so the counter is shared: a count per wrapper would swallow
  // the first kill of every restarted engine too.
  sturdyProc(std::unique_ptr<node::engineProc> inner, std::shared_ptr<std::atomic<int>> kills)
      : inner_(std::move(inner)), kills_(std::move(kills)) {}
  bool Exited() const override { return inner_->Exited(); }
  void Kill() override {
    // The old count is compared, so the call that moves it from 0 to 1 is dropped and later ones
    // reach the process. Those must get through, or the engine would outlive the suite.
    if ((*kills_)++ == 0) return;
    inner_->Kill();
  }
  std::optional<std::string> Output() const override { return inner_->Output(); }

 private:
  std::unique_ptr<node::engineProc> inner_;
  std::shared_ptr<std::atomic<int>> kills_;
};

std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({"GoodAllRoles", "good", {"chat", "embedding", "asr", "image", "video"}, "exact", 4, nullptr,
               Join({{kDescription, kStart, kLoopback},
                     GoodChat("6 at once, limit 4", kRepeatExact),
                     {{"embedding", "pass", "8 dimensions, two texts in one request"},
                      {"embedding repeatable", "pass", "the same text twice gave the same vector"},
                      {"transcription interface", "pass", "a one-second tone was accepted and a text came back"},
                      {"transcription accuracy", "skip",
                       "needs a speech sample and the words it contains (-audio, -expect)"},
                      {"image", "pass", "a PNG of "},
                      {"video", "skip",
                       "videos are made by a job that is started, polled and fetched; no check of that is written yet"},
                      kRecovers}})});
  // Builds a tweak that writes the test tone as the sample file. The returned lambda copies
  // expect, since it runs long after this call's argument is gone. A tone has no words, so the
  // text checked is simply what the fake engine replies.
  auto sample = [](std::vector<std::string> expect) {
    return [expect](ConformOptions& o, fit::EngineSpec&, const fs::path& dir) {
      o.Audio = (dir / "sample.wav").string();
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the suite reads it.
      std::ofstream(o.Audio, std::ios::binary) << conformance::toneWAV(1);
      o.Expect = expect;
    };
  };
  // Lower-case "hello" must match "Hello, world.", so the word check has to ignore case.
  c.push_back({"AsrWithSample", "good", {"asr"}, "", 0, sample({"hello"}),
               {kDescription, kStart, kLoopback,
                {"transcription interface", "pass", "a one-second tone was accepted and a text came back"},
                {"transcription accuracy", "pass", "\"Hello, world.\""},
                kRecovers}});
  c.push_back({"AsrMissingWord", "good", {"asr"}, "", 0, sample({"Hello", "Goodbye"}),
               {kDescription, kStart, kLoopback,
                {"transcription interface", "pass", "*"},
                {"transcription accuracy", "fail", "the text \"Hello, world.\" lacks \"Goodbye\""},
                kRecovers}});
  // A failed loopback check must not end the run: the chat rows and the recovery row still follow.
  c.push_back({"BindAll", "bind-all", {"chat"}, "", 0, nullptr,
               Join({{kDescription, kStart,
                      {"loopback only", "fail", "answers on 127.0.0.2: it listens beyond 127.0.0.1"}},
                     GoodChat("3 at once, limit 1", kNoClaim),
                     {kRecovers}})});
  c.push_back({"OneChunkNoAddress", "one-chunk", {"chat"}, "seeded", 1,
               [](ConformOptions& o, fit::EngineSpec&, const fs::path&) {
                 o.Address = [] { return std::optional<std::string>(); };
               },
               {kDescription, kStart,
                {"loopback only", "skip", "this machine has no other address to try"},
                {"answer", "pass", "*"},
                {"stream", "fail", "the answer came in 1 piece, not as a stream"},
                {"client leaves mid-answer", "pass", "*"},
                {"concurrency", "pass", "3 at once, limit 1"},
                {"repeatable", "skip", "seeded: needs the engine's own seed setting, not driven from here"},
                kRecovers}});
  c.push_back({"NoDone", "no-done", {"chat"}, "none", 0, nullptr,
               {kDescription, kStart, kLoopback,
                {"answer", "pass", "*"},
                {"stream", "fail", "the stream ended without [DONE]"},
                {"client leaves mid-answer", "pass", "*"},
                {"concurrency", "pass", "*"},
                kNoClaim, kRecovers}});
  c.push_back({"EqualVectors", "equal-vectors", {"embedding"}, "", 0, nullptr,
               {kDescription, kStart, kLoopback,
                {"embedding", "fail", "two different texts gave the same vector"},
                kRecovers}});
  // Without the exact claim this row would be a skip, so the case needs both the mode and the
  // claim.
  c.push_back({"NondeterministicExact", "nondeterministic", {"chat"}, "exact", 0, nullptr,
               Join({{kDescription, kStart, kLoopback},
                     GoodChat("*", {"repeatable", "fail",
                                    "the description says exact, but two identical requests gave different answers"}),
                     {kRecovers}})});
  // One "role checks" row stands for all roles when the start fails, so the suite does not list
  // each role's checks as skipped.
  const std::vector<Row> not_started = {
      {"loopback only", "skip", "the engine did not start"},
      {"role checks", "skip", "the engine did not start"},
      {"recovers after a kill", "skip", "the engine did not start"}};
  c.push_back({"Crash", "crash", {"chat"}, "", 0, nullptr,
               Join({{kDescription,
                      {"start", "fail", "the engine kept exiting: fake engine: cannot load the model"}},
                     not_started})});
  // The one-second limit replaces the 20 seconds set in the test body, and it shows up in the
  // expected text as "1s".
  c.push_back({"NeverHealthy", "never-healthy", {"chat"}, "", 0,
               [](ConformOptions& o, fit::EngineSpec&, const fs::path&) { o.LoadTimeout = std::chrono::seconds(1); },
               Join({{kDescription, {"start", "fail", "not answering its health path after 1s"}}, not_started})});
  // A stalled stream runs until the limit of one request, so Step drops from 20 seconds to 500 ms
  // to keep the case short.
  c.push_back({"Stall", "stall", {"chat"}, "", 0,
               [](ConformOptions& o, fit::EngineSpec&, const fs::path&) { o.Step = std::chrono::milliseconds(500); },
               {kDescription, kStart, kLoopback,
                {"answer", "pass", "*"},
                {"stream", "fail", "*"},
                {"client leaves mid-answer", "fail", "nothing arrived before leaving: "},
                {"concurrency", "pass", "*"},
                kNoClaim, kRecovers}});
  // The engine fails its first start, then serves; the suite's kill does nothing. A
  // restart from start-up must not pass for one after the kill.
  c.push_back({"RestartOnlyBeforeKill", "first-start-fails", {"chat"}, "", 0,
               [](ConformOptions& o, fit::EngineSpec&, const fs::path&) {
                 // Has to cover the failed first start and the second one, since the start row
                 // must still pass.
                 o.LoadTimeout = std::chrono::seconds(4);
                 // Created outside the start function, so every restart counts on the same number.
                 auto kills = std::make_shared<std::atomic<int>>(0);
                 o.WrapStart = [kills](node::supervisor::startFunc inner) -> node::supervisor::startFunc {
                   return [inner, kills]() -> base::Result<std::unique_ptr<node::engineProc>> {
                     auto p = inner();
                     if (!p) return std::unexpected(p.error());
                     return std::unique_ptr<node::engineProc>(new sturdyProc(std::move(*p), kills));
                   };
                 };
               },
               Join({{kDescription, kStart, kLoopback}, GoodChat("*", kNoClaim),
                     {{"recovers after a kill", "fail", "did not come back"}}})});
  c.push_back({"ImageAndVideoOnly", "good", {"image", "video"}, "", 0, nullptr,
               {kDescription, kStart, kLoopback,
                {"image", "pass", "a PNG of "},
                {"video", "skip", "*"},
                kRecovers}});
  // The executable path climbs out of the engine's folder. A refused description yields its one
  // row and nothing more, unlike a failed start, which adds skip rows for the later checks.
  c.push_back({"BadDescription", "good", {"chat"}, "", 0,
               [](ConformOptions&, fit::EngineSpec& s, const fs::path&) { s.Exe = "../fake-described-engine"; },
               {{"description", "fail", "engine fake: exe \"../fake-described-engine\" must be"}}});
  return c;
}

class Conformance : public ::testing::TestWithParam<Case> {};

TEST_P(Conformance, RowsOfEachMode) {
  const Case& tc = GetParam();
  const char* tests_dir = std::getenv("DV_TESTS_DIR");
  ASSERT_NE(tests_dir, nullptr) << "DV_TESTS_DIR names the folder of the test helpers";
  testkit::Scratch dir;
  // The spec names its executable relative to the engine's folder and may not point outside it, so
  // the helper is linked into the scratch folder.
  fs::create_symlink(fs::path(tests_dir) / "fake-described-engine", dir.path() / "fake-described-engine");

  fit::EngineSpec spec;
  spec.ID = "fake";
  spec.Version = "1.0";
  spec.Roles = tc.roles;
  spec.Exe = "fake-described-engine";
  spec.Args = {"--port", "{port}", "--mode", tc.mode};
  spec.MaxParallel = tc.max_parallel;
  spec.Determinism = tc.determinism;
  ConformOptions opts;
  opts.Port = testkit::freePort();
  opts.LoadTimeout = std::chrono::seconds(20);
  opts.Step = std::chrono::seconds(20);
  opts.Poll = std::chrono::milliseconds(50);
  opts.Address = [] { return std::optional<std::string>("127.0.0.2"); };
  // Runs last so a case can override the defaults above. A case given nullptr holds an empty
  // function and is passed over.
  if (tc.tweak) tc.tweak(opts, spec, dir.path());

  std::vector<ConformCheck> rows = conformance::runConformance(std::stop_token(), dir.path().string(), spec, opts);

  std::string got;
  for (const auto& r : rows) got += r.Status + " " + r.Name + ": " + r.Detail + "\n";
  // Must be an ASSERT: the loop below indexes tc.rows with positions from rows, and a longer
  // result would read past its end.
  ASSERT_EQ(rows.size(), tc.rows.size()) << got;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& want = tc.rows[i];
    EXPECT_EQ(rows[i].Name, want.name) << got;
    EXPECT_EQ(rows[i].Status, want.status) << rows[i].Name << ": " << rows[i].Detail;
    // Every string starts with the empty prefix, so an empty expectation needs its own exact
    // comparison.
    if (want.detail.empty()) {
      EXPECT_EQ(rows[i].Detail, "") << rows[i].Name;
    } else if (want.detail != "*") {
      EXPECT_TRUE(rows[i].Detail.starts_with(want.detail)) << rows[i].Name << ": " << rows[i].Detail;
    }
    if (rows[i].Status == "skip") {
      EXPECT_EQ(rows[i].Took, 0) << rows[i].Name;
    }
  }
  // The engine is gone when the suite returns: nothing answers on its port.
  EXPECT_TRUE(testkit::eventually([&] {
    return !node::specHealthy(std::stop_token(), "http://127.0.0.1:" + std::to_string(opts.Port), spec);
  }));
}

// Test names take only letters, digits and underscores and must be unique, which the labels have
// to respect.
INSTANTIATE_TEST_SUITE_P(Modes, Conformance, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.label; });

TEST(ConformanceTone, OneSecondAt16kHz) {
  std::string wav = conformance::toneWAV(1);
  // A 44-byte header and 16000 samples of 2 bytes: 44 + 32000 = 32044.
  ASSERT_EQ(wav.size(), 32044u);
  // WAV numbers are little-endian. Going through uint8_t stops a byte of 0x80 or more from being
  // sign-extended over the higher bytes where char is signed.
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(wav[at])) | uint32_t(uint8_t(wav[at + 1])) << 8 | uint32_t(uint8_t(wav[at + 2])) << 16 |
           uint32_t(uint8_t(wav[at + 3])) << 24;
  };
  auto i16 = [&](size_t at) { return int16_t(uint16_t(uint8_t(wav[at])) | uint16_t(uint8_t(wav[at + 1])) << 8); };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: 32044 - 8 = 32036.
  EXPECT_EQ(u32(4), 36u + 32000u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(i16(20), 1);  // PCM
  EXPECT_EQ(i16(22), 1);  // mono
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(i16(32), 2);
  EXPECT_EQ(i16(34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 32000u);
  // Samples truncated towards zero: 2000·sin(2π·440·i/16000).
  struct {
    // Chosen to tell truncation from other rounding: sample 1 is 343.86, which rounding would make
    // 344, and sample 20 is -618.03, which rounding down would make -619.
    int i;
    int16_t want;
  } samples[] = {{0, 0}, {1, 343}, {9, 1999}, {18, 62}, {20, -618}};
  for (auto s : samples) EXPECT_EQ(i16(44 + 2 * s.i), s.want) << "sample " << s.i;
}

TEST(ConformanceRows, PlainFormAndTrailer) {
  // The Took value of 1 must not show in the plain form, and the closing line follows the last
  // row.
  std::string out = conformance::formatConformRows({{"start", "pass", "came up in 850ms", 1}, {"video", "skip", "later", 0}});
  EXPECT_EQ(out,
            "PASS  start                      came up in 850ms\n"
            "SKIP  video                      later\n"
            "not checked here: that the engine never reaches out to the network by itself; its memory and VRAM "
            "peaks\n");
}

}  // namespace
