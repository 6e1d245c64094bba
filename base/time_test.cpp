/*
 * Checks duration and RFC 3339 text against tables, then time arithmetic, and then both clocks.
 * The tables pair text with exact nanosecond or second counts and include the edges of the 64-bit
 * range. The fake-clock tests with a second thread follow one pattern: wait until that thread has
 * registered its sleep or timer, then advance, then join or wait before reading results. The
 * system-clock tests use real but short waits.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::Duration;
using base::Time;

// ---- Durations ----

struct DurCase {
  // Used in both directions: as the expected output when formatting and as the input when parsing.
  const char* text;
  int64_t ns;
};

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// Covers each choice of unit, dropped trailing zeros, minutes kept at zero once hours appear, and
// both ends of the range, where the minimum cannot be negated as a signed number.
TEST(Duration, FormatTable) {
  const DurCase cases[] = {
      {"0s", 0},
      {"1ns", 1},
      {"1.1\xc2\xb5s", 1100},
      {"1\xc2\xb5s", 1000},
      {"2.2ms", 2'200'000},
      {"250ms", 250'000'000},
      {"1.5s", 1'500'000'000},
      {"3.3s", 3'300'000'000},
      {"4m5s", (4 * 60 + 5) * 1'000'000'000LL},
      {"4m5.001s", (4 * 60 + 5) * 1'000'000'000LL + 1'000'000},
      {"5h6m7.001s", ((5 * 60 + 6) * 60 + 7) * 1'000'000'000LL + 1'000'000},
      {"8m0.000000001s", 8 * 60 * 1'000'000'000LL + 1},
      {"1h30m0s", 90 * 60 * 1'000'000'000LL},
      {"720h0m0s", 720 * 3600 * 1'000'000'000LL},
      {"2h45m0.5s", (165 * 60) * 1'000'000'000LL + 500'000'000},
      {"-2m0s", -120 * 1'000'000'000LL},
      {"-1ns", -1},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatDuration(Duration(c.ns)), c.text) << c.ns;
}

// Many inputs are forms FormatDuration does not produce: a leading plus, a missing digit on one
// side of the dot, units out of order. 2^53 + 1 nanoseconds has no exact double, so it passes only
// if integer parts stay integers. The last row has 21 fraction digits, of which the parser uses
// the first 19 and skips the rest.
TEST(Duration, ParseTable) {
  const DurCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"5.0s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xc2\xb5s", 12'000},  // micro sign
      {"12\xce\xbcs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"15m", 15 * 60'000'000'000LL},
      {"16h", 16 * 3'600'000'000'000LL},
      {"1h30m0s", 90 * 60'000'000'000LL},
      {"720h0m0s", 720 * 3'600'000'000'000LL},
      {"10.5s4m", 4 * 60'000'000'000LL + 10'500'000'000},
      {"-2m3.4s", -(2 * 60'000'000'000LL + 3'400'000'000)},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"0.3333333333333333333h", 20 * 60'000'000'000LL},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.830103483285477580700h", 49 * 60'000'000'000LL + 48'372'539'827},
  };
  for (const auto& c : cases) {
    auto d = base::ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
}

TEST(Duration, ParseRefusesBadText) {
  // The literal "\xff" "ff" is split because a hex escape would otherwise swallow the letters
  // after it. The long numbers go one past the limit in different places: in the digits, in a
  // fraction, in the sum of several units, and, for 2562048h, in the multiplication by the unit.
  for (const char* in : {"", "1", "3", "-", "+", "s", ".", "-.", ".s", "+.s", "1x", "1d", "--1s", "1s-", "1 s",
                         " 1s", "1s ", "\x85\x85", "\xff" "ff", "9223372036854775808ns", "9223372036854775.808us",
                         "9223372036854ms775us808ns", "-9223372036854775809ns", "2562048h"}) {
    EXPECT_FALSE(base::ParseDuration(in).has_value()) << in;
  }
  // Pins the three kinds of message: an unknown unit is quoted by itself, while the other two
  // quote just the whole input.
  EXPECT_EQ(base::ParseDuration("1x").error().message(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(base::ParseDuration("1").error().message(), "time: missing unit in duration \"1\"");
  EXPECT_EQ(base::ParseDuration("").error().message(), "time: invalid duration \"\"");
}

// -3600000000001 becomes "-1h0m0.000000001s", so a lone nanosecond must survive beside an hour.
// The two limits check that nothing is lost at the ends.
TEST(Duration, FormatThenParseIsIdentity) {
  for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1'000'001}, int64_t{59'999'999'999}, int64_t{-3'600'000'000'001},
                     kMax, kMin, int64_t{86'400'000'000'000}}) {
    EXPECT_EQ(base::ParseDuration(base::FormatDuration(Duration(ns))).value().count(), ns) << ns;
  }
}

// ---- RFC 3339 ----

struct TimeCase {
  // nano and secs differ from in where the text is normalized: ".100" becomes ".1", and "+00:00"
  // becomes "Z".
  const char* in;
  const char* nano;  // FormatRFC3339Nano of the parsed value
  const char* secs;  // FormatRFC3339
  int64_t unix;
  int nsec;
  int offset;
};

// Offsets move the Unix value the opposite way: the same local time at +02:00 is 7200 seconds
// earlier than at UTC, and at -07:30 it is 27000 later. Half a second before 1970 is stored as -1
// s plus 500000000 ns, because nanoseconds are never negative.
TEST(RFC3339, ParseAndFormatTable) {
  const TimeCase cases[] = {
      {"2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05+02:00", "2006-01-02T15:04:05+02:00", "2006-01-02T15:04:05+02:00", 1136214245 - 7200, 0,
       7200},
      {"2006-01-02T15:04:05.123456789-07:30", "2006-01-02T15:04:05.123456789-07:30", "2006-01-02T15:04:05-07:30",
       1136214245 + 27000, 123456789, -27000},
      {"2006-01-02T15:04:05.1Z", "2006-01-02T15:04:05.1Z", "2006-01-02T15:04:05Z", 1136214245, 100000000, 0},
      {"2006-01-02T15:04:05.100Z", "2006-01-02T15:04:05.1Z", "2006-01-02T15:04:05Z", 1136214245, 100000000, 0},
      {"2006-01-02T15:04:05.000000000Z", "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05.000001+05:45", "2006-01-02T15:04:05.000001+05:45", "2006-01-02T15:04:05+05:45",
       1136214245 - 20700, 1000, 20700},
      {"2006-01-02T15:04:05+00:00", "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"2006-01-02T15:04:05-00:00", "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z", 1136214245, 0, 0},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0, 0},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z", -1, 500000000, 0},
      {"2024-02-29T23:30:00-01:00", "2024-02-29T23:30:00-01:00", "2024-02-29T23:30:00-01:00", 1709253000, 0, -3600},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z", 253402300799,
       999999999, 0},
      {"2000-02-29T00:00:00+23:59", "2000-02-29T00:00:00+23:59", "2000-02-29T00:00:00+23:59", 951782400 - 86340, 0,
       86340},
  };
  for (const auto& c : cases) {
    auto t = base::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.in;
    EXPECT_EQ(base::FormatRFC3339Nano(*t), c.nano) << c.in;
    EXPECT_EQ(base::FormatRFC3339(*t), c.secs) << c.in;
    // The formatted text parses back to the same instant and offset.
    auto again = base::ParseRFC3339(c.nano).value();
    // Equality ignores the offset, so the text is compared as well to show that the offset
    // survived.
    EXPECT_EQ(again, *t);
    EXPECT_EQ(base::FormatRFC3339Nano(again), c.nano);
  }
}

// The cases cover separators, field widths, ranges, the calendar, the fraction, the zone and
// trailing text. Only the refusal is checked, so the wording of the reasons may change without
// breaking this test.
TEST(RFC3339, RefusesBadInput) {
  for (const char* in : {
           "",
           "2006-01-02",
           "2006-01-02T15:04:05",            // no zone
           "2006-01-02 15:04:05Z",           // space for T
           "2006-01-02t15:04:05Z",           // lower-case t
           "2006-01-02T15:04:05z",           // lower-case z
           "2006-01-02T15:04Z",              // no seconds
           "2006-1-02T15:04:05Z",            // short month
           "06-01-02T15:04:05Z",             // short year
           "+2006-01-02T15:04:05Z",
           "2006-00-02T15:04:05Z",           // month 0
           "2006-13-02T15:04:05Z",           // month 13
           "2006-01-00T15:04:05Z",           // day 0
           "2006-01-32T15:04:05Z",           // day 32
           "2006-04-31T15:04:05Z",           // April has 30
           "2023-02-29T15:04:05Z",           // not a leap year
           "1900-02-29T15:04:05Z",           // century, not a leap year
           "2006-01-02T24:00:00Z",
           "2006-01-02T23:60:00Z",
           "2006-01-02T23:59:60Z",           // leap seconds are refused
           "2006-01-02T15:04:05.Z",          // empty fraction
           "2006-01-02T15:04:05.1234567891Z",  // ten digits
           "2006-01-02T15:04:05,5Z",
           "2006-01-02T15:04:05+24:00",
           "2006-01-02T15:04:05+02:60",
           "2006-01-02T15:04:05+0200",
           "2006-01-02T15:04:05+02",
           "2006-01-02T15:04:05+2:00",
           "2006-01-02T15:04:05 +02:00",
           "2006-01-02T15:04:05Zjunk",
           "2006-01-02T15:04:05Z ",
           "2006-01-02T15:04:05+02:00Z",
           "2006-01-02T1a:04:05Z",
           "2006-01-02T15:04:05.12a4Z",
       }) {
    EXPECT_FALSE(base::ParseRFC3339(in).has_value()) << in;
  }
}

TEST(Time, ZeroValueIsGoZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(base::FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(base::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // 02:00 at +02:00 is midnight UTC, and IsZero looks at the instant without the offset.
  EXPECT_TRUE(base::ParseRFC3339("0001-01-01T02:00:00+02:00")->IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE((zero + 1ns).IsZero());
}

TEST(Time, ArithmeticAndComparison) {
  // Starts at 900 ms so that adding 200 ms carries into the next second, and the later subtraction
  // has to borrow: 101.1 s minus 1.5 s is 99.6 s.
  Time a = Time::FromUnix(100, 900'000'000);
  Time b = a + 200ms;
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 100'000'000);
  EXPECT_EQ(b - a, 200ms);
  EXPECT_EQ(a - b, -200ms);
  EXPECT_EQ((b - 1500ms).Unix(), 99);
  EXPECT_EQ((b - 1500ms).Nanosecond(), 600'000'000);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  // One nanosecond before second 5 must be stored as second 4 plus 999999999 ns.
  EXPECT_EQ(Time::FromUnix(5, -1).Unix(), 4);
  EXPECT_EQ(Time::FromUnix(5, -1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNano(1'234'567'891).UnixNano(), 1'234'567'891);
  EXPECT_EQ(Time::FromUnix(3, 5'000'000).UnixMilli(), 3005);
  // Same instant in two offsets compares equal; the offset is still kept.
  Time t = base::ParseRFC3339("2006-01-02T15:04:05+02:00").value();
  EXPECT_EQ(t, t.UTC());
  EXPECT_EQ(base::FormatRFC3339(t.UTC()), "2006-01-02T13:04:05Z");
  // Addition keeps the offset of the left operand.
  EXPECT_EQ(base::FormatRFC3339(t + 24h), "2006-01-03T15:04:05+02:00");
  // Sub saturates.
  EXPECT_EQ((base::ParseRFC3339("9999-01-01T00:00:00Z").value() - Time()).count(), INT64_MAX);
  // Nearly 10000 years is far beyond the roughly 292 a Duration holds, so both directions end at a
  // limit instead of wrapping.
  EXPECT_EQ((Time() - base::ParseRFC3339("9999-01-01T00:00:00Z").value()).count(), INT64_MIN);
  // Truncate counts from the zero time, like Go.
  EXPECT_EQ(base::FormatRFC3339Nano(base::ParseRFC3339("2006-01-02T15:04:05.7Z")->Truncate(1h)),
            "2006-01-02T15:00:00Z");
  // Half a second before 1970 goes back to -1 s. Rounding toward 1970 would give 0 instead.
  EXPECT_EQ(base::FormatRFC3339Nano(Time::FromUnix(-1, 500'000'000).Truncate(1s)), "1969-12-31T23:59:59Z");
  auto sys = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSystem(sys).ToSystem(), sys);
}

TEST(Time, CivilFieldsCarryLikeGoDate) {
  base::CivilTime c{2023, 14, 1, 0, 0, 0, 0};  // month 14 of 2023 is February 2024
  EXPECT_EQ(base::FormatRFC3339(Time::FromCivil(c)), "2024-02-01T00:00:00Z");
  base::CivilTime d{2024, 3, 0, 25, 0, 0, 0};  // day 0 of March is Feb 29, hour 25 is the next day
  // Local 25:00 on Feb 29 is 01:00 on Mar 1. The offset changes the stored instant but not the
  // printed local time.
  EXPECT_EQ(base::FormatRFC3339(Time::FromCivil(d, 3600)), "2024-03-01T01:00:00+01:00");
  // The fields come back in the parsed offset, so the hour is 23 and not the UTC hour, which would
  // be 4 on the next day.
  base::CivilTime got = base::ParseRFC3339("1999-12-31T23:59:58.25-05:00")->Civil();
  EXPECT_EQ(got.year, 1999);
  EXPECT_EQ(got.month, 12);
  EXPECT_EQ(got.day, 31);
  EXPECT_EQ(got.hour, 23);
  EXPECT_EQ(got.minute, 59);
  EXPECT_EQ(got.second, 58);
  EXPECT_EQ(got.nanosecond, 250'000'000);
}

TEST(Time, Days) {
  // Days are UTC whatever offset the time carries.
  EXPECT_EQ(base::FormatDate(base::ParseRFC3339("2024-03-01T01:00:00+02:00").value()), "2024-02-29");
  EXPECT_EQ(base::FormatDate(Time()), "0001-01-01");
  // Midnight UTC at the start of the leap day.
  EXPECT_EQ(base::ParseDate("2024-02-29").value().Unix(), 1709164800);
  // Includes a full timestamp and a trailing space, since their first ten characters alone would
  // be a valid day.
  for (const char* in : {"", "2024-2-29", "2023-02-29", "2024-02-29T00:00:00Z", "2024/02/29", "2024-02-29 "}) {
    EXPECT_FALSE(base::ParseDate(in).has_value()) << in;
  }
}

// ---- Fake clock ----

TEST(FakeClock, SleeperWakesOnlyWhenItsTimeHasPassed) {
  base::FakeClock clock;
  Time start = clock.Now();
  // -1 means SleepFor has not returned; 1 and 0 stand for its true and false.
  std::atomic<int> result{-1};
  std::jthread sleeper([&](std::stop_token st) { result = clock.SleepFor(10s, st) ? 1 : 0; });
  // Without this wait, Advance could run first. The sleeper would then count its 10 seconds from
  // the later time, and the steps below would not reach its deadline.
  clock.WaitForSleepers(1);
  clock.Advance(9s);
  EXPECT_EQ(clock.Sleepers(), 1u);  // wakes happen inside Advance, so this is settled
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  EXPECT_EQ(clock.Sleepers(), 0u);
  // The sleeper count drops inside Advance, before the other thread has stored its result, so the
  // join must come before the read.
  sleeper.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.Now() - start, 10s);
}

TEST(FakeClock, StopWakesSleeperWithFalse) {
  base::FakeClock clock;
  std::atomic<int> result{-1};
  std::jthread sleeper([&](std::stop_token st) { result = clock.SleepFor(1h, st) ? 1 : 0; });
  clock.WaitForSleepers(1);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
  // A stopped sleeper takes itself off the list before it returns.
  EXPECT_EQ(clock.Sleepers(), 0u);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.SleepFor(1s, stopped.get_token()));
  // A stop already requested wins even when there is nothing to wait for. The default token in the
  // next line can never be stopped, so a zero sleep succeeds there.
  EXPECT_FALSE(clock.SleepFor(0s, stopped.get_token()));
  EXPECT_TRUE(clock.SleepFor(0s, {}));
}

TEST(FakeClock, DrivesABackOffLoop) {
  base::FakeClock clock;
  Time start = clock.Now();
  // Needs no lock: the loop thread is its sole writer, and it is read after the join.
  std::vector<Duration> woke_at;
  std::jthread loop([&](std::stop_token st) {
    Duration wait = 1s;
    while (clock.SleepFor(wait, st)) {
      woke_at.push_back(clock.Now() - start);
      wait = std::min<Duration>(wait * 2, 8s);
    }
  });
  for (Duration step : {1s, 2s, 4s, 8s, 8s}) {
    // Advance removes the woken sleeper before it returns, so a count of one here means that the
    // loop has recorded its wake and gone to sleep again. The steps match its waits of 1, 2, 4, 8
    // and 8 seconds, the last one held by the cap, which gives wakes at 1, 3, 7, 15 and 23.
    clock.WaitForSleepers(1);
    clock.Advance(step);
  }
  // The loop is asleep again here, so the stop has to end a wait in progress.
  clock.WaitForSleepers(1);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(woke_at, (std::vector<Duration>{1s, 3s, 7s, 15s, 23s}));
}

TEST(FakeClock, TimerFiresOnceWhenDueAndCanBeStopped) {
  base::FakeClock clock;
  // A plain int is enough because the callbacks run on this thread, inside Advance. The stopped
  // timer would add 100, so a wrong call shows up clearly in the count.
  int fired = 0;
  base::Timer t = clock.AfterFunc(1min, [&] { ++fired; });
  base::Timer stopped = clock.AfterFunc(30s, [&] { fired += 100; });
  EXPECT_EQ(clock.PendingTimers(), 2u);
  EXPECT_TRUE(stopped.Stop());
  // The first Stop has already left the pending state, so the second has nothing to prevent. Stop
  // returns false after a timer has fired for the same reason.
  EXPECT_FALSE(stopped.Stop());
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(59s);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(t.Fired());
  clock.Advance(1s);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(t.Fired());
  EXPECT_FALSE(t.Stop());
  clock.Advance(1h);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClock, TimersFireInDeadlineOrderAndMayReArm) {
  base::FakeClock clock;
  std::vector<std::string> order;
  // Set out of deadline order on purpose; b1 and b2 share a deadline and must run in the order
  // they were set. The returned handles are dropped, which does not cancel the calls.
  clock.AfterFunc(3s, [&] { order.push_back("c"); });
  clock.AfterFunc(1s, [&] { order.push_back("a"); });
  clock.AfterFunc(2s, [&] { order.push_back("b1"); });
  clock.AfterFunc(2s, [&] { order.push_back("b2"); });
  // A periodic job that sets its next run from inside the call.
  int ticks = 0;
  // Captures itself by reference, so tick must outlive each Advance that may run it. Setting a
  // timer from inside a call works because the clock releases its lock around the call.
  std::function<void()> tick = [&] {
    ++ticks;
    clock.AfterFunc(10s, tick);
  };
  clock.AfterFunc(10s, tick);
  // The clock stops at 5, 15, 25 and 35 s. The first tick is due at 10 but runs at 15, and it sets
  // the next for 25, since a delay counts from the time the clock already shows. That gives ticks
  // at 15, 25 and 35.
  clock.Advance(5s);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b1", "b2", "c"}));
  clock.Advance(10s);
  clock.Advance(10s);
  clock.Advance(10s);
  EXPECT_EQ(ticks, 3);
}

TEST(FakeClock, TimerSetFromAnotherThread) {
  base::FakeClock clock;
  std::promise<void> fired;
  std::jthread setter([&] { clock.AfterFunc(5s, [&] { fired.set_value(); }); });
  // If Advance ran before the timer was set, the deadline would be 10 s and the wait below would
  // never end.
  clock.WaitForTimers(1);
  clock.Advance(5s);
  fired.get_future().wait();
  setter.join();
}

// ---- System clock ----

TEST(SystemClock, StopWakesALongSleep) {
  std::atomic<int> result{-1};
  std::atomic<bool> started{false};
  std::jthread sleeper([&](std::stop_token st) {
    started = true;
    result = base::SystemClock().SleepFor(1h, st) ? 1 : 0;
  });
  // Give the sleeper time to be inside its wait, so the stop has to wake it rather
  // than being seen before the wait begins.
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  sleeper.request_stop();
  sleeper.join();  // hangs (and the test times out) if the stop did not wake it
  EXPECT_EQ(result.load(), 0);
  // With a token that cannot be stopped, the sleep ends by its deadline and returns true.
  EXPECT_TRUE(base::SystemClock().SleepFor(1ms, {}));
}

TEST(SystemClock, TimersFireAndStop) {
  std::promise<void> fired;
  base::Timer t = base::SystemClock().AfterFunc(1ms, [&] { fired.set_value(); });
  // The callback runs on another thread, so the promise is what tells this one that it has run.
  // The timer is marked as fired before its function starts, so Fired must be true as soon as this
  // wait ends.
  fired.get_future().wait();
  EXPECT_TRUE(t.Fired());
  std::atomic<bool> late{false};
  // The queue holds this entry for the full hour even after Stop. Stop takes the function out of
  // the shared state, so the reference to late does not outlive the test there.
  base::Timer never = base::SystemClock().AfterFunc(1h, [&] { late = true; });
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(late.load());
  Time before = Time::Now();
  EXPECT_GE(base::SystemClock().Now(), before);
}

}  // namespace
