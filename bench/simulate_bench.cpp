// Speed of the scaling simulator on a generated trace:
//   - a steady 24-hour trace of about 1,000,000 requests (11.57 a second, median 8 s)
//     replayed under the default policy with 8 slots per replica, 64 nodes and a
//     maximum of 64;
//   - the same rate over 100,000 requests, as the reference: the step loop should
//     grow with the trace, so ten times the requests should take about ten times as
//     long.
// events_per_second counts requests handled plus one-second steps taken per wall-clock
// second; each figure is the best of a few rounds, the two runs taken alternately.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/time.h"
#include "dravok/sim/policy.h"
#include "dravok/sim/simulate.h"
#include "dravok/sim/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRate = 1'000'000.0 / 86'400;  // requests per second

struct Run {
  std::vector<sim::SimRequest> reqs;
  double seconds = 1e100;
  int64_t steps = 0;
  sim::SimResult result;
};

std::vector<sim::SimRequest> Make(double hours) {
  auto lines = sim::GenTrace("steady", *base::ParseDate("2026-01-05"), 1, hours, kRate, 8);
  if (!lines) {
    std::fprintf(stderr, "simulate_bench: %s\n", lines.error().message().c_str());
    std::exit(1);
  }
  std::vector<sim::SimRequest> reqs;
  reqs.reserve(lines->size());
  for (const auto& l : *lines) reqs.push_back({l.T, l.Secs});
  return reqs;
}

void Measure(Run& run, const sim::SimPolicy& policy, const sim::SimConfig& cfg) {
  auto t0 = Clock::now();
  run.result = sim::Simulate(run.reqs, policy, cfg);
  run.seconds = std::min(run.seconds, std::chrono::duration<double>(Clock::now() - t0).count());
  // One step per second from the report grid before the first arrival until the
  // last request has ended.
  double last_end = 0;
  const base::Time start = run.reqs.front().At.Truncate(cfg.Report);
  for (const auto& r : run.reqs) {
    last_end = std::max(last_end, std::chrono::duration<double>(r.At - start).count() + r.Secs);
  }
  run.steps = static_cast<int64_t>(last_end) + 1;
}

}  // namespace

int main() {
  sim::SimPolicy policy;
  for (auto& p : sim::BuiltinPolicies(1, 64)) {
    if (p.Name == "default") policy = p;
  }
  sim::SimConfig cfg;
  cfg.Slots = 8;
  cfg.Nodes = 64;

  auto t0 = Clock::now();
  Run big{Make(24)};
  const double gen_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Run small{Make(100'000 / kRate / 3600)};
  std::printf("trace_requests %zu (generated in %.2f s), reference_requests %zu\n", big.reqs.size(), gen_seconds,
              small.reqs.size());

  for (int round = 0; round < 3; ++round) {
    Measure(small, policy, cfg);
    Measure(big, policy, cfg);
  }
  for (const Run* r : {&big, &small}) {
    std::printf("requests %zu steps %lld rejected %lld peak_replicas %lld changes %lld: %.3f s\n", r->reqs.size(),
                static_cast<long long>(r->steps), static_cast<long long>(r->result.Rejected),
                static_cast<long long>(r->result.PeakReplicas), static_cast<long long>(r->result.Changes),
                r->seconds);
  }
  std::printf("events_per_second %.0f\n", static_cast<double>(big.reqs.size() + big.steps) / big.seconds);
  std::printf("ratio sim_growth_10x %.2f\n", big.seconds / small.seconds);
  return 0;
}
