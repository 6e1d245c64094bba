// Request traces for the scaling simulator: reading a gateway's JSON-lines trace and
// generating synthetic ones (steady, diurnal or bursty arrivals with log-normal run
// times).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace sim {

// One line of a trace file.
struct traceLine {
  base::Time T;
  std::string Model;
  std::string Outcome;
  double Secs = 0;

  BASE_JSON_FIELDS(Field("t", &traceLine::T), Field("model", &traceLine::Model),
                   Field("outcome", &traceLine::Outcome), Field("secs", &traceLine::Secs));
};

// One request of a model: when it arrived and how long it runs (always above 0).
struct SimRequest {
  base::Time At;
  double Secs = 0;

  friend bool operator==(const SimRequest&, const SimRequest&) = default;
};

using Trace = std::map<std::string, std::vector<SimRequest>>;

// The longest trace line accepted.
inline constexpr size_t kMaxTraceLine = size_t{1} << 20;
// What a real trace can hold: a request runs at most a day, and one trace spans at most
// ten years (2^63 nanoseconds are 292 years, so times never overflow).
inline constexpr double kMaxRequestSecs = 86400;
inline constexpr base::Duration kMaxTraceSpan = std::chrono::hours(24 * 3653);
// The most requests a generated trace is expected to hold.
inline constexpr int64_t kMaxGenRequests = 5'000'000;

// Reads a trace: one JSON object per line, blank lines skipped (but counted).
// Requests without a run time of their own (outcome other than "ok") take the
// model's upper median, or 10 s when it has none; each model's requests come back in
// time order, equal times in file order.
base::Result<Trace> ReadTrace(std::istream& in);

// The random draws of the generator, from a 64-bit Mersenne Twister. The draws are
// our own so that one seed makes the same trace with every standard library.
class TraceRandom {
 public:
  explicit TraceRandom(int64_t seed) : gen_(static_cast<uint64_t>(seed)) {}
  // Uniform in [0, 1).
  double Uniform();
  // Exponential with mean 1.
  double Exponential();
  // Standard normal (Box-Muller, one uniform pair per draw).
  double Normal();

 private:
  std::mt19937_64 gen_;
};

// The arrival rate of a trace shape as a function of the hour since the trace's start.
class TraceRate {
 public:
  // "steady", "diurnal" or "bursty"; bursty draws its spikes from rnd over the
  // trace's length in hours.
  static base::Result<TraceRate> Make(std::string_view shape, double peak, double hours, TraceRandom& rnd);

  double operator()(double hour) const;
  // Bursty spikes as [start, end) hours, in order.
  const std::vector<std::pair<double, double>>& Spikes() const { return spikes_; }

 private:
  enum class Shape { kSteady, kDiurnal, kBursty };
  Shape shape_ = Shape::kSteady;
  double peak_ = 0;
  std::vector<std::pair<double, double>> spikes_;
};

// Generates a trace from midnight UTC of `day`: arrivals thinned from a Poisson
// stream at the peak rate, model "sim-model", outcome "ok", run times log-normal
// around median_secs to a tenth of a second. A peak of 0 or a length of 0 hours or
// less gives no lines; a negative or non-finite peak, or a non-finite length, is
// refused (arrivals would never reach the end), and so is a median that is no number.
base::Result<std::vector<traceLine>> GenTrace(std::string_view shape, base::Time day, int64_t seed, double hours,
                                              double peak, double median_secs);

}  // namespace sim
