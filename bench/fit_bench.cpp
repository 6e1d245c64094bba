// Times the planner's bestFor over a mix of machines and models, as placement calls it
// for every candidate node. Ends with "plans_per_second X".
#include <benchmark/benchmark.h>

#include <iostream>
#include <string>
#include <vector>

#include "fit/planner.h"
#include "fit/smi.h"

namespace {

// Measures how many planning calls per second bestFor reaches. Ten hand-built machines are broken
// into their pools, each pool is paired with a list of models, and each pair is planned once per
// benchmark iteration. The fixtures are built before the timed loop, so their cost stays out of
// the figure. The number of calls goes to the library as items processed, comes back as the
// items_per_second counter, and is picked up by Reporter for main to print after the run.
constexpr int64_t GiB = 1LL << 30;

// Sizes come in whole GiB and are stored in bytes: 24 becomes 24 * 2^30 = 25769803776, a value
// that needs 64 bits.
fit::Device Dev(std::string name, std::string backend, int64_t total_gib, int64_t free_gib,
                bool unified = false) {
  fit::Device d;
  d.Name = std::move(name);
  d.Backend = std::move(backend);
  d.TotalB = total_gib * GiB;
  d.FreeB = free_gib * GiB;
  d.Unified = unified;
  return d;
}

fit::Machine Box(std::vector<fit::Device> devices, int64_t ram_gib, bool split = false) {
  fit::Machine m;
  m.Devices = std::move(devices);
  m.RAMB = ram_gib * GiB;
  m.SplitGroup = split;
  return m;
}

std::vector<fit::Machine> Machines() {
  return {
      Box({Dev("NVIDIA GeForce RTX 4090", "cuda", 24, 23)}, 64),
      Box({Dev("NVIDIA GeForce RTX 3090", "cuda", 24, 22), Dev("NVIDIA GeForce RTX 3090", "cuda", 24, 22)},
          128, true),
      Box({Dev("NVIDIA GeForce RTX 4060 Laptop GPU", "cuda", 8, 7)}, 32),
      Box({Dev("NVIDIA GeForce RTX 5090", "cuda", 32, 31)}, 96),
      Box({Dev("NVIDIA H100 80GB HBM3", "cuda", 80, 79)}, 512),
      Box({Dev("AMD Radeon 8060S Graphics", "vulkan", 128, 120, true)}, 128),
      Box({Dev("AMD Radeon RX 7900 XTX", "vulkan", 24, 23)}, 64),
      Box({Dev("Apple M2 Max", "metal", 64, 60, true)}, 64),
      Box({Dev("Intel Arc B580", "vulkan", 12, 11)}, 32),
      Box({Dev("NVIDIA GeForce RTX 3060", "cuda", 12, 11), Dev("AMD Radeon 780M", "vulkan", 16, 8, true)},
          32),
  };
}

fit::Model MoE(std::string name, double params_b, int64_t size, int layers, int experts, int active,
               const char* quant) {
  fit::Model m;
  m.Name = std::move(name);
  m.SizeBytes = size;
  // quant must be a name QuantByName knows, since the result is dereferenced without a test.
  m.Quant = *fit::QuantByName(quant);
  m.Layers = layers;
  m.KVHeads = 4;
  m.HeadDim = 128;
  m.CtxMax = 131072;
  m.Experts = experts;
  m.Active = active;
  m.ParamsB = params_b;
  return m;
}

std::vector<fit::Model> Models() {
  std::vector<fit::Model> models = fit::ReferenceModels();
  models.push_back(MoE("30B-A3B", 30.5, 18600000000, 48, 128, 8, "Q4_K_M"));
  models.push_back(MoE("120B-A5B", 117, 63400000000, 36, 128, 4, "MXFP4"));
  // Edits a copy, so the plain entry already in the list stays as it is. Index 1 here and 2 below
  // need at least three reference models.
  fit::Model vision = fit::ReferenceModels()[1];
  vision.Name = "8B-vision";
  vision.MmprojB = 880000000;
  models.push_back(vision);
  fit::Model hybrid = fit::ReferenceModels()[2];
  hybrid.Name = "14B-hybrid";
  hybrid.AttnLayers = 10;
  hybrid.SSMStateB = 50000000;
  models.push_back(hybrid);
  return models;
}

struct Candidate {
  fit::Machine machine;
  fit::pool pool;
};

void BM_BestFor(benchmark::State& state) {
  // Each entry holds its own machine and pool, because the vector returned by Machines() is gone
  // once the filling loop ends.
  std::vector<Candidate> nodes;
  for (const fit::Machine& m : Machines())
    for (const fit::pool& p : fit::pools(m)) nodes.push_back({m, p});
  const std::vector<fit::Model> models = Models();
  fit::Requirements q = fit::DefaultRequirements();
  q.KV = {"f16", "q8_0", "q4_0"};
  int64_t plans = 0;
  int64_t fitted = 0;
  for (auto _ : state) {
    for (const Candidate& n : nodes) {
      for (const fit::Model& model : models) {
        auto plan = fit::bestFor(n.machine, n.pool, model, q);
        fitted += plan.has_value();
        // Marks the whole plan as used; with has_value() alone the compiler could drop work it can
        // see is not needed.
        benchmark::DoNotOptimize(plan);
        ++plans;
      }
    }
  }
  state.SetItemsProcessed(plans);
  // 150 plans found in 200 calls give 0.75; the test on plans avoids a division by zero.
  state.counters["fitting_share"] = plans ? double(fitted) / double(plans) : 0;
}
BENCHMARK(BM_BestFor);

// Keeps the console output and remembers the rate of the planner benchmark.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes, so the last line stays plain
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      // A later run overwrites an earlier one, and rate stays 0 when no run carries the counter.
      if (it != r.counters.end()) rate = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double rate = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // As an integer 1234567.9 prints as 1234567; the stream's default format for a double would give
  // 1.23457e+06.
  std::cout << "plans_per_second " << static_cast<int64_t>(reporter.rate) << std::endl;
  return 0;
}
