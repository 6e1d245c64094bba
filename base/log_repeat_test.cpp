/*
 * Checks the removal of timings from error texts, and the back-off built on it. The fixture
 * captures log lines through a sink, while the test passes in made-up times, so eight minutes of
 * failures run without waiting.
 */
#include "base/log_repeat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace base::log {
namespace {

using namespace std::chrono_literals;

// Addresses, ports and status codes stay because no unit follows them. "12ms34" stays because the
// unit runs on into more digits.
TEST(WithoutTimings, Table) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"Failed to connect to 127.0.0.1 port 18443 after 0 ms: Couldn't connect to server",
            "Failed to connect to 127.0.0.1 port 18443 after N ms: Couldn't connect to server"},
           {"Connection timed out after 10001 milliseconds", "Connection timed out after 10001 milliseconds"},
           {"timeout after 1.5s", "timeout after Ns"},
           {"waited 3us then 2h", "waited Nus then Nh"},
           {"status 503 Service Unavailable", "status 503 Service Unavailable"},
           {"node 12ms34 x", "node 12ms34 x"},
           {"", ""},
       }) {
    EXPECT_EQ(WithoutTimings(c.in), c.out) << c.in;
  }
}

class RepeatedFailureLog : public testing::Test {
 protected:
  void SetUp() override {
    SetSink(Format::kText, [this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink captures this, so it must be removed before the fixture is destroyed.
  void TearDown() override { SetSink(Format::kText, nullptr); }
  std::vector<std::string> lines;
};

// The same failure every two seconds, its timing changing each time, is said once in the
// first minute, then at 1, 3, 7 minutes...; a new failure is said at once; the end once.
TEST_F(RepeatedFailureLog, ARepeatedFailureIsSaidWithABackOff) {
  RepeatedFailure log("report", "report delivered again");
  const Time start = Time::FromUnix(1'800'000'000);
  int logged = 0;
  // 240 ticks, the last at 7:58, so the failure at 8 minutes is number 241.
  for (int i = 0; i < 30 * 8; ++i) {  // 8 minutes of ticks every 2 s
    const std::string err = "Failed to connect to 127.0.0.1 port 18000 after " + std::to_string(i % 3) + " ms";
    if (log.Failed(::base::Error(err), start + Duration(2s) * i)) ++logged;
  }
  EXPECT_EQ(logged, 4) << "at 0, 1, 3 and 7 minutes";
  // After the line at 7 minutes the next repeat is due at 15, so this one is logged only because
  // its text differs.
  EXPECT_TRUE(log.Failed(::base::Error("status 503"), start + Duration(8min)));
  log.Succeeded();
  // Four repeats, the new error and the recovery.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find(" WARN report err=\"Failed to connect"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("failed=1\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[5].find(" INFO report delivered again failed=241\n"), std::string::npos) << lines[5];
  // With the count back at zero, a second success logs nothing.
  log.Succeeded();
  EXPECT_EQ(lines.size(), 6u);
}

}  // namespace
}  // namespace base::log
