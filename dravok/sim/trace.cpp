/*
 * Turns a JSON-lines stream into request lists by model, and draws synthetic arrivals from a seed.
 * ReadTrace pulls lines from a LineReader and checks each record as it comes; it fills in missing
 * run times and sorts only after the last line, because a median needs the model's whole set.
 * GenTrace checks its numbers, has TraceRate::Make build the shape, then walks through time and
 * keeps a share of the candidate arrivals. Make and that walk draw from the same TraceRandom, so
 * changing the order or number of draws changes the trace a seed gives.
 */
#include "dravok/sim/trace.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <istream>
#include <numbers>
#include <optional>

#include "base/log.h"
#include "base/strings.h"

namespace sim {
namespace {

// Splits a stream into lines (without the line feed), refusing a line longer than
// kMaxTraceLine before it is held whole.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // The next line, nullopt at the end, or an error.
  base::Result<std::optional<std::string_view>> Next(int line_no) {
    // The view returned by the last call points into line_, so it is valid only until the next
    // call.
    line_.clear();
    for (;;) {
      if (pos_ == len_) {
        if (eof_) {
          // "a\nb" gives "a", then "b" through partial_, then nullopt; "a\n" gives no empty line
          // at the end.
          if (line_.empty() && !partial_) return std::optional<std::string_view>();
          partial_ = false;
          return std::optional<std::string_view>(line_);
        }
        in_.read(buf_, sizeof buf_);
        len_ = static_cast<size_t>(in_.gcount());
        pos_ = 0;
        if (in_.bad()) return base::Err("reading the trace failed");
        // A short read sets the fail bit too but may still have delivered bytes; eof_ is looked at
        // only once those are used up.
        if (!in_) eof_ = true;
        continue;
      }
      const char* start = buf_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      size_t take = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
      if (line_.size() + take > kMaxTraceLine) {
        return base::Err(base::StrCat("trace line ", line_no, " is longer than 1 MiB"));
      }
      line_.append(start, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        partial_ = false;
        return std::optional<std::string_view>(line_);
      }
      partial_ = true;
    }
  }

 private:
  std::istream& in_;
  char buf_[1 << 16];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  bool partial_ = false;  // bytes of an unterminated last line are held
  std::string line_;
};

}  // namespace

base::Result<Trace> ReadTrace(std::istream& in) {
  Trace trace;
  LineReader reader(in);
  bool any = false;
  base::Time first, last;
  for (int line_no = 1;; ++line_no) {
    auto next = BASE_TRY(reader.Next(line_no));
    if (!next) break;
    std::string_view text = base::TrimSpace(*next);
    if (text.empty()) continue;
    auto rec = base::json::Decode<traceLine>(text);
    if (!rec || rec->Model.empty() || rec->T.IsZero()) {
      return base::Err(base::StrCat("trace line ", line_no, " is not a request record"));
    }
    // Written as a negation so that NaN fails too. It holds for every outcome, even where the run
    // time is dropped below.
    if (!(rec->Secs >= 0 && rec->Secs <= kMaxRequestSecs)) {
      return base::Err(base::StrCat("trace line ", line_no, ": secs must be between 0 and 86400"));
    }
    // The span covers all models and lines in any order, so both ends are kept and tested at each
    // line.
    if (!any || rec->T < first) first = rec->T;
    if (!any || rec->T > last) last = rec->T;
    if (last - first > kMaxTraceSpan) {
      return base::Err(base::StrCat("trace line ", line_no, ": the trace spans more than ten years"));
    }
    // 0 marks a run time to be filled in once the model's median is known.
    trace[rec->Model].push_back({rec->T, rec->Outcome == "ok" ? rec->Secs : 0});
    any = true;
  }
  if (!any) return base::Err("the trace has no requests");
  std::vector<double> known;
  for (auto& [model, reqs] : trace) {
    known.clear();
    for (const auto& r : reqs) {
      if (r.Secs > 0) known.push_back(r.Secs);
    }
    double median = 10;
    if (!known.empty()) {
      // Of 2, 4, 6, 8 this takes index 2, the 6. nth_element shuffles only the copy, so reqs keeps
      // its file order for the stable sort.
      auto mid = known.begin() + static_cast<std::ptrdiff_t>(known.size() / 2);
      std::nth_element(known.begin(), mid, known.end());
      median = *mid;
    }
    for (auto& r : reqs) {
      if (!(r.Secs > 0)) r.Secs = median;
    }
    std::stable_sort(reqs.begin(), reqs.end(), [](const SimRequest& a, const SimRequest& b) { return a.At < b.At; });
  }
  return trace;
}

double TraceRandom::Uniform() {
  for (;;) {
    // The top 53 bits as a fraction: every value lies in [0, 1); a 1 is drawn again.
    double u = static_cast<double>(gen_() >> 11) * 0x1p-53;
    if (u < 1) return u;
  }
}

double TraceRandom::Exponential() { return -std::log1p(-Uniform()); }

double TraceRandom::Normal() {
  // Separate initializers fix the order of the draws; as arguments of one call it would be
  // unspecified.
  double u1 = Uniform(), u2 = Uniform();
  return std::sqrt(-2 * std::log1p(-u1)) * std::cos(2 * std::numbers::pi * u2);
}

base::Result<TraceRate> TraceRate::Make(std::string_view shape, double peak, double hours, TraceRandom& rnd) {
  TraceRate r;
  r.peak_ = peak;
  if (shape == "steady") {
    r.shape_ = Shape::kSteady;
  } else if (shape == "diurnal") {
    r.shape_ = Shape::kDiurnal;
  } else if (shape == "bursty") {
    r.shape_ = Shape::kBursty;
    // Starts lie 2 to 6 hours apart and a spike lasts under 0.3, so none overlap. With u1 = 0.5
    // and u2 = 0.25 the first is [1, 1.2) and the next starts at 4.
    for (double start = 1; start < hours;) {
      double u1 = rnd.Uniform();
      r.spikes_.emplace_back(start, start + 0.1 + 0.2 * u1);
      double u2 = rnd.Uniform();
      start += 2 + 4 * u2;
    }
  } else {
    return base::Err(base::StrCat("unknown shape ", base::GoQuote(shape), " (steady, diurnal, bursty)"));
  }
  return r;
}

double TraceRate::operator()(double hour) const {
  switch (shape_) {
    case Shape::kSteady:
      return peak_;
    case Shape::kDiurnal:
      // Swings between the peak at hour 14 and a tenth of it at hour 2. It must not exceed peak_,
      // or the thinning in GenTrace would cut it off.
      return peak_ * (0.55 + 0.45 * std::cos(2 * std::numbers::pi * (hour - 14) / 24));
    case Shape::kBursty: {
      // Spikes are ordered and apart: only the last one starting at or before the hour can hold it.
      auto it = std::upper_bound(spikes_.begin(), spikes_.end(), hour,
                                 [](double h, const std::pair<double, double>& s) { return h < s.first; });
      if (it != spikes_.begin() && hour < std::prev(it)->second) return peak_;
      return 0.08 * peak_;
    }
  }
  return 0;
}

base::Result<std::vector<traceLine>> GenTrace(std::string_view shape, base::Time day, int64_t seed, double hours,
                                              double peak, double median_secs) {
  if (!std::isfinite(peak) || peak < 0) return base::Err("the peak rate must be a finite number, 0 or more");
  if (!std::isfinite(hours)) return base::Err("the length must be a finite number of hours");
  if (!std::isfinite(median_secs)) return base::Err("the median run time must be a finite number");
  // What a real trace can hold: its span, its run times and its number of lines.
  if (hours > kMaxTraceSpan.count() / 3600e9) return base::Err("the length must be at most ten years of hours");
  if (median_secs < 0 || median_secs > 3600) return base::Err("the median run time must be between 0 and 3600 s");
  if (peak * 3600 * hours > kMaxGenRequests) {
    return base::Err(base::StrCat("the trace would hold more than ", kMaxGenRequests,
                                  " requests (hours x peak rate x 3600)"));
  }
  TraceRandom rnd(seed);
  // Runs after the limits, which bound Make's spike loop, and before the empty return, so an
  // unknown shape is refused even at peak 0.
  TraceRate rate = BASE_TRY(TraceRate::Make(shape, peak, hours, rnd));
  std::vector<traceLine> lines;
  const double length = 3600 * hours;
  if (peak == 0 || !(length > 0)) return lines;
  const base::Time start = day.UTC();
  for (double t = 0;;) {
    double step = rnd.Exponential() / peak;
    if (t + step >= length) break;
    t += step;
    // Keeps a candidate with probability rate / peak: at a ratio of 0.1, nine in ten are dropped.
    // t has already moved on, as the candidates form the stream at peak rate.
    if (rnd.Uniform() > rate(t / 3600) / peak) continue;
    double z = rnd.Normal();
    traceLine l;
    l.T = start + base::Duration(static_cast<int64_t>(t * 1e9));
    l.Model = "sim-model";
    l.Outcome = "ok";
    // exp(0.5 * z) has median 1. For z = 1 and a median of 8 s this gives 13.19, rounded to 13.2.
    l.Secs = std::round(std::exp(0.5 * z) * median_secs * 10) / 10;
    lines.push_back(std::move(l));
  }
  return lines;
}

}  // namespace sim
