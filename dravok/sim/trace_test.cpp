/*
 * Feeds text to ReadTrace and parameters to TraceRate and GenTrace, and compares the results with
 * values worked out by hand. Refusals are tables of inputs with their exact messages, so rewording
 * a message or reordering the checks shows up here. Tests on random draws assert bounds that
 * follow from the formulas, or compare two runs with each other, and pin no drawn value.
 */
#include "dravok/sim/trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

// Dereferences without a check, so the text must be a valid time.
base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

base::Result<Trace> Read(const std::string& text) {
  std::istringstream in(text);
  return ReadTrace(in);
}

TEST(ReadTrace, RefusesWithTheLineNumber) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::string ok = R"({"t":"2026-01-05T10:00:00Z","model":"m","outcome":"ok","secs":1})";
  // Line numbers in the messages count blank lines. The line over 1 MiB is all spaces and would be
  // skipped as blank if it were trimmed first, so the length must be checked before that. The two
  // 1000-year cases go forward within one model and back across two, since the span is shared by
  // all models and takes no order for granted.
  const std::vector<Case> cases = {
      {"a bad third line after a blank second", ok + "\n\n{\n", "trace line 3 is not a request record"},
      {"blank lines of white space count", ok + "\n \t\r\n" + R"({"t":"2026-01-05T10:00:00Z"})",
       "trace line 3 is not a request record"},
      {"no model", R"({"t":"2026-01-05T10:00:00Z","model":""})", "trace line 1 is not a request record"},
      {"no time", R"({"model":"m","outcome":"ok","secs":1})", "trace line 1 is not a request record"},
      {"the zero time", R"({"t":"0001-01-01T00:00:00Z","model":"m"})", "trace line 1 is not a request record"},
      {"a time that is no time", R"({"t":"10:00","model":"m"})", "trace line 1 is not a request record"},
      {"secs of the wrong type", R"({"t":"2026-01-05T10:00:00Z","model":"m","secs":"1"})",
       "trace line 1 is not a request record"},
      {"trailing text", ok + " x", "trace line 1 is not a request record"},
      {"an array", "[]", "trace line 1 is not a request record"},
      {"empty", "", "the trace has no requests"},
      {"only blank lines", "\n  \n\n", "the trace has no requests"},
      {"a line over 1 MiB", ok + "\n" + std::string((size_t{1} << 20) + 1, ' ') + "\n" + ok,
       "trace line 2 is longer than 1 MiB"},
      {"a run time no request has", R"({"t":"2026-01-05T10:00:00Z","model":"m","outcome":"ok","secs":1e12})",
       "trace line 1: secs must be between 0 and 86400"},
      {"a negative run time", R"({"t":"2026-01-05T10:00:00Z","model":"m","outcome":"ok","secs":-5})",
       "trace line 1: secs must be between 0 and 86400"},
      {"two lines 1000 years apart", ok + "\n" + R"({"t":"3026-01-05T10:00:00Z","model":"m","outcome":"ok"})",
       "trace line 2: the trace spans more than ten years"},
      {"two models 1000 years apart", ok + "\n" + R"({"t":"1026-01-05T10:00:00Z","model":"n","outcome":"ok"})",
       "trace line 2: the trace spans more than ten years"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // A line of exactly 1 MiB is still read.
  std::string padded = ok + std::string((size_t{1} << 20) - ok.size(), ' ');
  // The padding is trimmed before decoding, and the line feed does not count towards the limit.
  EXPECT_TRUE(Read(padded + "\n" + ok));
}

TEST(ReadTrace, RequestsWithoutARunTimeTakeTheUpperMedian) {
  auto line = [](std::string t, std::string model, std::string outcome, double secs) {
    return R"({"t":")" + t + R"(","model":")" + model + R"(","outcome":")" + outcome +
           R"(","secs":)" + std::to_string(secs) + "}\n";
  };
  std::string text;
  // Sorted, the known times are 2, 4, 6, 8 and the upper median is 6. If the 0 added below counted
  // as known, index 2 of five values would give 4 instead.
  for (double s : {8, 2, 6, 4}) text += line("2026-01-05T10:00:00Z", "even", "ok", s);
  text += line("2026-01-05T10:00:01Z", "even", "error", 12);
  text += line("2026-01-05T10:00:01Z", "even", "ok", 0);  // an "ok" without time counts as unknown too
  for (double s : {9, 3, 5}) text += line("2026-01-05T10:00:00Z", "odd", "ok", s);
  // The 100 must stay out of the median: 3, 5, 9 give 5, while 3, 5, 9, 100 would give 9.
  text += line("2026-01-05T10:00:02Z", "odd", "rejected", 100);
  text += line("2026-01-05T10:00:00Z", "none", "error", 3);
  // "OK" is not "ok": the outcome is compared with case, so this model has no known run time and
  // falls back to 10 s.
  text += line("2026-01-05T10:00:01Z", "none", "OK", 3);
  auto trace = Read(text);
  ASSERT_TRUE(trace) << trace.error().message();
  ASSERT_EQ(trace->size(), 3u);
  // The requests to be filled in arrive a second or more after the others, so after sorting they
  // sit behind the four or three known ones.
  EXPECT_EQ(trace->at("even")[4].Secs, 6);
  EXPECT_EQ(trace->at("even")[5].Secs, 6);
  EXPECT_EQ(trace->at("odd")[3].Secs, 5);
  for (const auto& r : trace->at("none")) EXPECT_EQ(r.Secs, 10);
}

TEST(ReadTrace, OrdersByTimeKeepingFileOrderAndOffsets) {
  // The latest request comes first in the file and must move to the end. Its line also shows that
  // keys match in any case and that an unknown key is ignored.
  const std::string text =
      R"({"T":"2026-01-05T10:00:02Z","MODEL":"m","Outcome":"ok","secs":1,"extra":true})" "\n"
      R"({"t":"2026-01-05T12:00:01+02:00","model":"m","outcome":"ok","secs":2})" "\n"
      R"({"t":"2026-01-05T10:00:01Z","model":"m","outcome":"ok","secs":3})" "\r\n"
      R"({"t":"2026-01-05T10:00:01Z","model":"m","outcome":"ok","secs":4})";  // no final line feed
  auto trace = Read(text);
  ASSERT_TRUE(trace) << trace.error().message();
  const auto& m = trace->at("m");
  ASSERT_EQ(m.size(), 4u);
  // 12:00:01+02:00 is 10:00:01Z: equal times keep the file order.
  EXPECT_EQ(m[0].Secs, 2);
  // Sorting compares instants but leaves the written offset alone; the simulator's event clock
  // shows times in it.
  EXPECT_EQ(m[0].At.OffsetSeconds(), 7200);
  EXPECT_EQ(m[1].Secs, 3);
  EXPECT_EQ(m[2].Secs, 4);
  EXPECT_EQ(m[3].Secs, 1);
  EXPECT_EQ(m[3].At, At("2026-01-05T10:00:02Z"));
}

TEST(TraceRandom, UniformStaysBelowOne) {
  TraceRandom r(7);
  for (int i = 0; i < 10000; ++i) {
    double u = r.Uniform();
    ASSERT_GE(u, 0);
    ASSERT_LT(u, 1);
    // Both take the logarithm of 1 - u, which is finite only because Uniform never returns 1.
    ASSERT_TRUE(std::isfinite(r.Exponential()));
    ASSERT_TRUE(std::isfinite(r.Normal()));
  }
}

TEST(TraceRate, Shapes) {
  TraceRandom rnd(1);
  auto steady = TraceRate::Make("steady", 2, 24, rnd);
  ASSERT_TRUE(steady);
  EXPECT_EQ((*steady)(0), 2);
  // The length given to Make does not limit the hours that can be asked for.
  EXPECT_EQ((*steady)(30.5), 2);

  auto diurnal = TraceRate::Make("diurnal", 0.5, 48, rnd);
  ASSERT_TRUE(diurnal);
  EXPECT_NEAR((*diurnal)(14), 0.5, 1e-12);
  // The low point is a tenth of the peak, 0.5 * 0.1. The cosine is rounded, hence the tolerance.
  EXPECT_NEAR((*diurnal)(2), 0.05, 1e-12);
  EXPECT_NEAR((*diurnal)(38), 0.5, 1e-12);  // 14:00 of the next day
  EXPECT_NEAR((*diurnal)(8), 0.5 * 0.55, 1e-12);

  // One hour or less: no spike ever starts.
  for (double hours : {1.0, 0.5, 0.0}) {
    auto short_burst = TraceRate::Make("bursty", 1, hours, rnd);
    ASSERT_TRUE(short_burst);
    EXPECT_TRUE(short_burst->Spikes().empty()) << hours;
    // Outside spikes the rate is 0.08 of the peak, here 1. An empty spike list must take this path
    // without looking at a previous spike.
    for (double h : {0.0, 0.5, 0.99}) EXPECT_NEAR((*short_burst)(h), 0.08, 1e-12);
  }

  auto bursty = TraceRate::Make("bursty", 1, 24, rnd);
  ASSERT_TRUE(bursty);
  const auto& spikes = bursty->Spikes();
  ASSERT_FALSE(spikes.empty());
  EXPECT_EQ(spikes.front().first, 1);
  for (size_t i = 0; i < spikes.size(); ++i) {
    const auto [from, to] = spikes[i];
    // Only the start is bound by the length; a spike that starts just before hour 24 may end after
    // it.
    EXPECT_LT(from, 24);
    EXPECT_GE(to - from, 0.1);
    EXPECT_LT(to - from, 0.3);
    EXPECT_EQ((*bursty)(from), 1);
    EXPECT_EQ((*bursty)((from + to) / 2), 1);
    // The end is exclusive, so the rate is already back at its base there.
    EXPECT_NEAR((*bursty)(to), 0.08, 1e-12);
    // A spike ends at least 1.7 hours before the next one starts (2 - 0.3), so just before a start
    // is quiet time.
    EXPECT_NEAR((*bursty)(from - 0.01), 0.08, 1e-12);
    if (i + 1 < spikes.size()) {
      EXPECT_GE(spikes[i + 1].first - from, 2);
      EXPECT_LT(spikes[i + 1].first - from, 6);
    }
  }

  auto bad = TraceRate::Make("wavy", 1, 24, rnd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown shape \"wavy\" (steady, diurnal, bursty)");
}

TEST(GenTrace, SameInputsSameLines) {
  const base::Time day = *base::ParseDate("2026-01-05");
  for (std::string shape : {"steady", "diurnal", "bursty"}) {
    auto a = GenTrace(shape, day, 42, 6, 0.5, 8);
    auto b = GenTrace(shape, day, 42, 6, 0.5, 8);
    // Another seed must give another trace, or the equality of a and b would prove nothing about
    // the seed.
    auto c = GenTrace(shape, day, 43, 6, 0.5, 8);
    ASSERT_TRUE(a && b && c) << shape;
    ASSERT_FALSE(a->empty()) << shape;
    // traceLine has no equality operator, so the encoded text stands in for it.
    EXPECT_EQ(*base::json::Encode(*a), *base::json::Encode(*b)) << shape;
    EXPECT_NE(*base::json::Encode(*a), *base::json::Encode(*c)) << shape;
    // Starting from midnight also checks that the first arrival is not before the day.
    base::Time prev = day;
    for (const auto& l : *a) {
      EXPECT_EQ(l.Model, "sim-model");
      EXPECT_EQ(l.Outcome, "ok");
      EXPECT_GE(l.T, prev);
      EXPECT_LT(l.T, day + std::chrono::hours(6));
      EXPECT_EQ(l.T.OffsetSeconds(), 0);
      // A tenth has no exact binary form, so the product is only near a whole number.
      EXPECT_NEAR(l.Secs * 10, std::round(l.Secs * 10), 1e-9);
      prev = l.T;
    }
  }
  // Written in UTC with the fraction trimmed and a "Z".
  auto lines = GenTrace("steady", day, 1, 1, 0.5, 8);
  ASSERT_TRUE(lines && !lines->empty());
  auto text = *base::json::Encode((*lines)[0]);
  // A one-hour trace from midnight has every arrival in hour 00, whatever was drawn.
  EXPECT_TRUE(text.starts_with(R"({"t":"2026-01-05T00:)")) << text;
  EXPECT_NE(text.find(R"(Z","model":"sim-model","outcome":"ok","secs":)"), std::string::npos) << text;
}

TEST(GenTrace, EmptyAndRefusedInputs) {
  const base::Time day = *base::ParseDate("2026-01-05");
  struct Case {
    std::string shape;
    double hours, peak;
    std::string want;  // empty: an empty trace
    // Comes last so that most rows can leave it out and use 8.
    double median = 8;
  };
  // Several rows fix the order of the checks. "wavy" with no length and no peak is still refused,
  // so the shape is checked before the empty return. 1e6 hours at peak 1000 breaks both limits and
  // must name the length. 2000 hours is within ten years, but 1000 * 3600 * 2000 is 7.2e9
  // requests. With peak 0 the count never grows, so for 1e15 bursty hours the length limit alone
  // keeps the spike loop short.
  const std::vector<Case> cases = {
      {"steady", 24, 0, ""},
      {"bursty", 0, 1, ""},
      {"diurnal", -3, 1, ""},
      {"wavy", 0, 0, "unknown shape \"wavy\" (steady, diurnal, bursty)"},
      {"steady", 24, -0.5, "the peak rate must be a finite number, 0 or more"},
      {"steady", 24, NAN, "the peak rate must be a finite number, 0 or more"},
      {"steady", 24, INFINITY, "the peak rate must be a finite number, 0 or more"},
      {"steady", NAN, 1, "the length must be a finite number of hours"},
      {"bursty", INFINITY, 1, "the length must be a finite number of hours"},
      {"steady", 1, 1, "the median run time must be a finite number", NAN},
      {"steady", 2000, 1000, "the trace would hold more than 5000000 requests (hours x peak rate x 3600)"},
      {"steady", 1e6, 1000, "the length must be at most ten years of hours"},
      {"steady", 1e6, 0, "the length must be at most ten years of hours"},
      {"bursty", 1e15, 0, "the length must be at most ten years of hours"},
      {"steady", 1, 1, "the median run time must be between 0 and 3600 s", -2},
      {"steady", 1, 1, "the median run time must be between 0 and 3600 s", 1e300},
  };
  for (const auto& c : cases) {
    auto got = GenTrace(c.shape, day, 1, c.hours, c.peak, c.median);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.shape << " " << c.hours << " " << c.peak;
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got) << c.shape << " " << c.hours << " " << c.peak;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace sim
