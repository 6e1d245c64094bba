/*
 * Tests record formatting against a fixed instant and time zone, then delivery through sinks and
 * real files. The formatting tests call FormatRecord directly and compare whole lines; the
 * delivery tests use the wall clock, so they check only the beginning or end of a line. Since the
 * logger and the TZ variable are shared by the whole process, the fixtures put both back after
 * each test.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/strings.h"

namespace base::log {
namespace {

using namespace std::chrono_literals;

// Local time one hour east of UTC, so the tests see the offset printed.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string, because the setenv call below may invalidate the pointer from getenv.
    // In POSIX notation the sign is reversed: CET-1 lies one hour east of UTC.
    if (tz) old_tz_ = tz;
    ::setenv("TZ", "CET-1", 1);
    ::tzset();
  }
  void TearDown() override {
    // Sinks in these tests capture local variables that are gone by now, so the logger must let go
    // of them before anything else logs.
    SetSink(Format::kText, nullptr);
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty means TZ was not set, which differs from being set to an empty string: the first is
  // restored with unsetenv.
  std::optional<std::string> old_tz_;
};

// 2026-01-02T14:04:05.123Z
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::seconds(1767362645)) + 123ms;

// The table covers both sides of the rule. Backslashes, accented letters and Chinese characters
// stay bare, while separators, control characters, invalid bytes and invisible or private-use
// runes force quotes and are escaped.
TEST_F(LogTest, StringValuesAreQuotedWhenTheyCouldForgeARecord) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"llama-3.1:8b", "llama-3.1:8b"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"k=v", "\"k=v\""},
      {"line\n2026/01/02 15:04:05 ERROR forged", "\"line\\n2026/01/02 15:04:05 ERROR forged\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {"bell\a\x01", "\"bell\\a\\x01\""},
      {"del\x7f", "\"del\\x7f\""},
      {"back\\slash", "back\\slash"},
      {"C:\\models\\m.gguf", "C:\\models\\m.gguf"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe5\xae\x89\xe5\x85\xa8", "\xe5\xae\x89\xe5\x85\xa8"},
      {"bad\xff", "\"bad\\xff\""},
      {"nbsp\xc2\xa0", "\"nbsp\\u00a0\""},
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
      {"bidi\xe2\x80\xae", "\"bidi\\u202e\""},
      {"private\xf3\xb0\x80\x80", "\"private\\U000f0000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<Attr> attrs = {{"v", c.in}};
    EXPECT_EQ(FormatRecord(Format::kText, Level::kInfo, kWhen, "m", attrs), "2026/01/02 15:04:05 INFO m v=" + c.want + "\n");
  }
}

// Unlike a value, a message may hold spaces, quotes and '=' and still stay bare. The NUL case
// passes an explicit length, since a string built from a plain literal would stop before the NUL.
TEST_F(LogTest, TextMessageIsQuotedOnlyWhenItCouldBreakTheLine) {
  struct Case {
    std::string msg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"assignment changed", "assignment changed"},
      {"say \"hi\" k=v", "say \"hi\" k=v"},
      {"caf\xc3\xa9 \xe5\xae\x89", "caf\xc3\xa9 \xe5\xae\x89"},
      {"fetch x\n2026/01/02 15:04:05 ERROR forged", "\"fetch x\\n2026/01/02 15:04:05 ERROR forged\""},
      {"cr\rback", "\"cr\\rback\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"bad\xff", "\"bad\\xff\""},
      {"ls\xe2\x80\xa8", "\"ls\\u2028\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(FormatRecord(Format::kText, Level::kInfo, kWhen, c.msg, {}), "2026/01/02 15:04:05 INFO " + c.want + "\n");
  }
}

// Each entry picks its Attr constructor by type. The largest uint64_t shows that unsigned values
// keep their own alternative: as an int64_t it would print as -1.
TEST_F(LogTest, AttributeKinds) {
  std::vector<Attr> attrs = {{"s", std::string("x")},
                             {"i", -5},
                             {"u", uint64_t{18446744073709551615u}},
                             {"f", 0.5},
                             {"big", 1e6},
                             {"ok", true},
                             {"took", 1500ms},
                             {"ttl", std::chrono::hours(720)},
                             {"err", ::base::Error("enroll: status 403: no")}};
  EXPECT_EQ(FormatRecord(Format::kText, Level::kWarn, kWhen, "mixed", attrs),
            "2026/01/02 15:04:05 WARN mixed s=x i=-5 u=18446744073709551615 f=0.5 big=1e+06 ok=true took=1.5s "
            "ttl=720h0m0s err=\"enroll: status 403: no\"\n");
}

TEST_F(LogTest, KeyValueFormat) {
  std::vector<Attr> attrs = {{"model", "llama"}, {"port", 8080}};
  EXPECT_EQ(FormatRecord(Format::kKeyValue, Level::kError, kWhen, "engine start failed", attrs),
            "time=2026-01-02T15:04:05.123+01:00 level=ERROR msg=\"engine start failed\" model=llama port=8080\n");
  EXPECT_EQ(FormatRecord(Format::kKeyValue, Level::kInfo, kWhen, "ready", {}),
            "time=2026-01-02T15:04:05.123+01:00 level=INFO msg=ready\n");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The same instant under UTC: the hour falls from 15 to 14 and the offset becomes Z. TearDown
  // undoes the change of zone.
  EXPECT_EQ(FormatRecord(Format::kKeyValue, Level::kInfo, kWhen, "ready", {}),
            "time=2026-01-02T14:04:05.123Z level=INFO msg=ready\n");
}

TEST_F(LogTest, RecordsBelowInfoAreDropped) {
  std::vector<std::string> lines;
  SetSink(Format::kText, [&](std::string_view line) { lines.emplace_back(line); });
  Debug("hidden", {{"k", 1}});
  Info("assignment changed", {{"model", "m"}, {"node", "n 1"}});
  Warn("slow");
  Error("serve", {{"err", ::base::Error("boom")}});
  // Four calls but three lines, because the Debug record is dropped before it reaches the sink.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(HasSuffix(lines[0], " INFO assignment changed model=m node=\"n 1\"\n")) << lines[0];
  EXPECT_TRUE(HasSuffix(lines[1], " WARN slow\n")) << lines[1];
  EXPECT_TRUE(HasSuffix(lines[2], " ERROR serve err=boom\n")) << lines[2];
}

// Adds a scratch folder to the time zone set-up. The process id in its name keeps test processes
// running at the same time apart.
class LogFileTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    dir_ = std::filesystem::path(testing::TempDir()) / StrCat("log_test_", ::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Runs first because it closes any open log file, before the folder holding it is removed.
    LogTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(LogFileTest, MovedAsideOnlyWhenLargerThanEightMiB) {
  struct Case {
    uintmax_t size;
    bool moved;
  };
  // The limit itself must not trigger a move; one byte more must.
  for (const auto& c : std::vector<Case>{{0, false}, {kRotateBytes, false}, {kRotateBytes + 1, true}}) {
    SCOPED_TRACE(c.size);
    const auto path = dir_ / "client.log";
    auto aside = path;
    aside += ".1";
    std::filesystem::remove(aside);
    {
      // The inner block closes the stream, so all the bytes are on file before OpenFile looks at
      // the size.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << std::string(c.size, 'x');
    }
    // An older ".1" file shows both outcomes: it is replaced when the log moves and keeps its text
    // when it does not.
    std::ofstream(aside) << "older\n";
    ASSERT_TRUE(OpenFile(path));
    Info("started", {{"version", "1.2"}});
    // Closes the log file and returns to standard error, so that later records do not land in the
    // file being checked.
    SetSink(Format::kText, nullptr);

    const std::string content = Read(path);
    // Without a move the record follows the c.size filler bytes, so those are skipped. After a
    // move the new file holds nothing but the record.
    const std::string line = content.substr(c.moved ? 0 : c.size);
    EXPECT_TRUE(HasPrefix(line, "time=")) << line;
    EXPECT_TRUE(HasSuffix(line, " level=INFO msg=started version=1.2\n")) << line;
    if (c.moved) {
      EXPECT_EQ(std::filesystem::file_size(aside), c.size);
      EXPECT_EQ(content.size(), line.size());
    } else {
      EXPECT_EQ(Read(aside), "older\n");
    }
    std::filesystem::remove(path);
  }
}

TEST_F(LogFileTest, ConcurrentRecordsStayWhole) {
  const auto path = dir_ / "node.log";
  ASSERT_TRUE(OpenFile(path));
  constexpr int kThreads = 8, kEach = 200;
  {
    // Leaving this block joins the threads, so all 1600 records are written before the file is
    // closed and read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // The long pad comes last, so a line cut short or mixed with another fails the suffix
        // check below.
        for (int i = 0; i < kEach; ++i) Info("tick", {{"thread", t}, {"i", i}, {"pad", std::string(300, 'p')}});
      });
    }
  }
  SetSink(Format::kText, nullptr);
  // Also checks that the new file is readable and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto lines = Split(Read(path), '\n');
  // 8 × 200 records give 1600 lines, plus the empty piece after the last line feed.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach + 1));  // last element after the final line feed
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(HasPrefix(lines[i], "time=")) << lines[i];
    ASSERT_TRUE(HasSuffix(lines[i], std::string(300, 'p'))) << lines[i];
  }
}

TEST_F(LogFileTest, OpenFailureKeepsTheLogger) {
  std::vector<std::string> lines;
  SetSink(Format::kText, [&](std::string_view line) { lines.emplace_back(line); });
  // The parent folder does not exist, so the open fails. The next record must still reach the
  // sink, in the text format.
  EXPECT_FALSE(OpenFile(dir_ / "no-such-folder" / "client.log"));
  Info("still here");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(HasSuffix(lines[0], " INFO still here\n"));
}

}  // namespace
}  // namespace base::log
