#include "dravok/cli/simulate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/flags.h"
#include "base/strings.h"

namespace cli {
namespace {

class Simulate : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           base::StrCat("simulate_cmd_", ::getpid(), "_",
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }

  // Runs the command; returns the error text ("" on success) and fills out_.
  std::string Run(std::vector<std::string> args) {
    out_.str("");
    auto st = simulateCmd(args, out_, out_);
    return st ? "" : st.error().message();
  }

  std::filesystem::path dir_;
  std::ostringstream out_;
};

const std::string kOneRequest = R"({"t":"2026-01-05T12:00:01Z","model":"sim-model","outcome":"ok","secs":8})"
                                "\n";

TEST_F(Simulate, OneRequestTable) {
  auto trace = Write("one.jsonl", kOneRequest);
  ASSERT_EQ(Run({"-trace", trace}), "");
  EXPECT_EQ(out_.str(),
            "sim-model: 1 requests over 0s from 2026-01-05 12:00; 4 slots per replica, up to 3 replicas, a new one "
            "takes 1m0s\n"
            "  policy          rejected wait p50 wait p95 wait p99   slow replica-h   extra-h   util  changes\n"
            "  fixed-floor            0     0.0s     0.0s     0.0s      0       0.0       0.0    22%        0\n"
            "  fixed-max              0     0.0s     0.0s     0.0s      0       0.0       0.0     7%        0\n"
            "  default                0     0.0s     0.0s     0.0s      0       0.0       0.0    22%        0\n"
            "  eager                  0     0.0s     0.0s     0.0s      0       0.0       0.0    22%        0\n"
            "  lazy                   0     0.0s     0.0s     0.0s      0       0.0       0.0    22%        0\n");
}

TEST_F(Simulate, JSONAndEventsWithAPolicyFile) {
  auto trace = Write("t.jsonl", R"({"t":"2026-01-05T07:59:00Z","model":"b","outcome":"ok","secs":1})"
                                "\n"
                                R"({"t":"2026-01-05T08:00:30Z","model":"b","outcome":"ok","secs":1})"
                                "\n" +
                                kOneRequest);
  auto policies = Write("p.json", R"([{"name":"warm","floor":1,"max":3,
      "warm":[{"from":"08:00","to":"09:00","replicas":3}]},{"name":"flat","floor":1,"max":1}])");

  ASSERT_EQ(Run({"-trace", trace, "-policies", policies, "-model", "b", "-events"}), "");
  EXPECT_EQ(out_.str(),
            "b: 2 requests over 2m0s from 2026-01-05 07:59; 4 slots per replica, up to 3 replicas, a new one takes "
            "1m0s\n"
            "  policy          rejected wait p50 wait p95 wait p99   slow replica-h   extra-h   util  changes\n"
            "  warm                   0     0.0s     0.0s     0.0s      0       0.0       0.0     0%        1\n"
            "  flat                   0     0.0s     0.0s     0.0s      0       0.0       0.0     1%        0\n"
            "  warm:\n"
            "    08:00:00 1 -> 3: below the floor\n"
            "  flat:\n");

  ASSERT_EQ(Run({"-trace", trace, "-policies", policies, "-json"}), "");
  const std::string text = out_.str();
  EXPECT_TRUE(text.starts_with(R"({"b":[{"Name":"warm","Requests":2,"Rejected":0,)")) << text;
  EXPECT_NE(text.find(// Go's escaping writes ">" as \u003e.
                      R"("Changes":1,"PeakReplicas":3,"Events":["08:00:00 1 -\u003e 3: below the floor"]},)"
                      R"({"Name":"flat",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(],"sim-model":[{"Name":"warm","Requests":1,"Rejected":0,"WaitP50":0,"WaitP95":0,)"
                      R"("WaitP99":0,"WaitMax":0,"Slow":0,"ReplicaHours":0.0025,"ExtraHours":0,)"
                      R"("Utilization":0.2222222222222222,"Changes":0,"PeakReplicas":1,"Events":null})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("}]}\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(Simulate, Errors) {
  auto trace = Write("one.jsonl", kOneRequest);
  auto bad_trace = Write("bad.jsonl", "\n{}\n");
  auto bad_policies = Write("p.json", R"([{"name":"x","floor":3,"max":2}])");
  const std::string missing = (dir_ / "absent.jsonl").string();
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "need -trace <file> (or -gen to make one)"},
      {{"-slots", "4"}, "need -trace <file> (or -gen to make one)"},
      {{"-gen", "steady"}, "-gen needs -o <file>"},
      {{"-gen", "steady", "-o", "x", "-day", "2026-13-01"}, ""},  // prefix checked below
      {{"-gen", "wavy", "-o", (dir_ / "g").string()}, "unknown shape \"wavy\" (steady, diurnal, bursty)"},
      {{"-gen", "steady", "-o", (dir_ / "g").string(), "-peak-rps", "-1"}, "-peak-rps must be a number of 0 or more"},
      {{"-gen", "steady", "-o", (dir_ / "g").string(), "-peak-rps", "NaN"}, "-peak-rps must be a number of 0 or more"},
      {{"-gen", "steady", "-o", (dir_ / "g").string(), "-hours", "+Inf"}, "-hours must be a finite number"},
      {{"-gen", "steady", "-o", (dir_ / "g").string(), "-median-secs", "nan"}, "-median-secs must be a finite number"},
      {{"-trace", trace, "-floor", "2", "-max", "1"}, "need -slots >= 1, -nodes >= 1, 0 <= -floor <= -max"},
      {{"-trace", trace, "-floor", "-1"}, "need -slots >= 1, -nodes >= 1, 0 <= -floor <= -max"},
      {{"-trace", trace, "-slots", "0"}, "need -slots >= 1, -nodes >= 1, 0 <= -floor <= -max"},
      {{"-trace", trace, "-nodes", "0"}, "need -slots >= 1, -nodes >= 1, 0 <= -floor <= -max"},
      {{"-trace", trace, "-slots", "4294967297"}, "need -slots >= 1, -nodes >= 1, 0 <= -floor <= -max"},
      {{"-trace", trace, "-slots", "2000000000"}, "-slots must be at most 1024"},
      {{"-trace", trace, "-nodes", "100000"}, "-nodes must be at most 1024"},
      {{"-trace", trace, "-start", "-1s"}, "-start must be between 0s and 24h0m0s"},
      {{"-trace", trace, "-patience", "-1s"}, "-patience must be between 0s and 24h0m0s"},
      {{"-trace", trace, "-slow", "-5s"}, "-slow must be between 0s and 24h0m0s"},
      {{"-trace", trace, "-start", "87600h"}, "-start must be between 0s and 24h0m0s"},
      {{"-trace", dir_.string()}, "-trace " + dir_.string() + ": not a regular file"},
      {{"-gen", "steady", "-o", (dir_ / "g").string(), "-hours", "1e6", "-peak-rps", "1000"},
       "the length must be at most ten years of hours"},
      {{"-gen", "steady", "-o", (dir_ / "g").string(), "-hours", "2000", "-peak-rps", "1000"},
       "the trace would hold more than 5000000 requests (hours x peak rate x 3600)"},
      {{"-trace", missing}, "open " + missing + ": No such file or directory"},
      {{"-trace", bad_trace}, "trace line 2 is not a request record"},
      {{"-trace", trace, "-policies", bad_policies}, R"(policy "x": need a name, 0 <= floor <= max, 0 < low < high)"},
      {{"-trace", trace, "-model", "other"}, R"(the trace has no requests for model "other")"},
      {{"-trace", trace, "-model", "SIM-MODEL"}, R"(the trace has no requests for model "SIM-MODEL")"},
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-slots", "x"}, R"(invalid value "x" for flag -slots: parse error)"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    const std::string got = Run(c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("-day: ")) << joined << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << joined;
    }
    // The dispatcher's entry: status 2 and the error as one line on standard error, after
    // the flag list for a flag error; nothing on standard output.
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = SimulateCommand(c.args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << joined;
    EXPECT_EQ(status, 2) << joined;
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().ends_with("simulate: " + got + "\n")) << joined;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "g"));
}

TEST_F(Simulate, HelpAndBadFlagsGoToTheCommandOutput) {
  const std::string got = Run({"-h"});
  EXPECT_TRUE(base::IsHelpRequested(base::Error(got)));
  const std::string help = out_.str();
  EXPECT_TRUE(help.starts_with("Usage of simulate:\n")) << help;
  EXPECT_NE(help.find("  -policies string\n    \tJSON file with the policies to compare (default: fixed-floor, "
                      "fixed-max, default, eager, lazy); see docs/dravok.md\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("  -start duration\n    \thow long a new replica takes to start serving (default 1m0s)\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("  -day string\n    \twith -gen: the date (UTC), which decides where warm windows fall "
                      "(default \"2026-01-05\")\n"),
            std::string::npos)
      << help;

  EXPECT_EQ(Run({"-bogus"}), "flag provided but not defined: -bogus");
  EXPECT_TRUE(out_.str().starts_with("flag provided but not defined: -bogus\nUsage of simulate:\n")) << out_.str();
}

TEST_F(Simulate, GenWritesTheSameFileForOneSeed) {
  const std::string a = (dir_ / "a.jsonl").string(), b = (dir_ / "b.jsonl").string();
  ASSERT_EQ(Run({"-gen", "diurnal", "-o", a, "-hours", "2", "-seed", "9"}), "");
  const std::string line = out_.str();
  ASSERT_EQ(Run({"-gen", "diurnal", "-o", b, "-hours", "2", "-seed", "9", "-trace", "ignored", "-slots", "0"}), "");
  const std::string text_a = *base::ReadFile(a), text_b = *base::ReadFile(b);
  EXPECT_EQ(text_a, text_b);
  const auto lines = std::count(text_a.begin(), text_a.end(), '\n');
  ASSERT_GT(lines, 0);
  EXPECT_EQ(line, base::StrCat(lines, " requests over 2 hours written to ", a, "\n"));
  EXPECT_TRUE(text_a.starts_with(R"({"t":"2026-01-05T0)")) << text_a.substr(0, 100);

  // An existing file is emptied first; the written trace replays.
  std::ofstream(a) << std::string(100000, 'x');
  ASSERT_EQ(Run({"-gen", "diurnal", "-o", a, "-hours", "2", "-seed", "9"}), "");
  EXPECT_EQ(*base::ReadFile(a), text_b);
  ASSERT_EQ(Run({"-trace", a, "-json"}), "");
  EXPECT_TRUE(out_.str().starts_with(R"({"sim-model":[{"Name":"fixed-floor",)")) << out_.str();

  EXPECT_EQ(Run({"-gen", "steady", "-o", (dir_ / "no" / "such" / "dir").string()}),
            "open " + (dir_ / "no" / "such" / "dir").string() + ": No such file or directory");
}

}  // namespace
}  // namespace cli
