// Placement: one full replanning pass from no assignments over a catalog of 100 models
// (whole, fixed split, grouped, ComfyUI and embedding models, some with node lists or
// excluded territories), at 100 and at 1,000 live nodes of mixed backends, GPUs, trust
// levels and countries. The controller runs in memory, without a state path and with
// logging silenced. Prints replans per second at each size and how the time of one
// replan grows from 100 to 1,000 nodes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "bench/controller_fixture.h"
#include "dravok/controller/core/controller.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string NodeID(uint64_t i) { return benchfixture::HashID(i); }

// The last digit of the index picks the kind, so each run of ten holds six whole models and one of
// each other kind. Nothing is random, so both fleet sizes plan the same 100 models.
std::vector<wire::CatalogModel> Catalog() {
  std::vector<wire::CatalogModel> out;
  for (int i = 0; i < 100; ++i) {
    wire::CatalogModel m{.Name = "model-" + std::to_string(i), .File = "model-" + std::to_string(i) + ".gguf",
                         .URL = "https://models.example/" + std::to_string(i), .Replicas = i % 10 == 0 ? 2 : 1};
    switch (i % 10) {
      case 6:  // a fixed pipeline
        // The remainder is taken before the multiplication: model 16 gives 16 % 3 = 1, hence 50
        // GiB.
        m.VRAMGiB = 40 + i % 3 * 10;
        m.Split = 2 + i % 2;
        break;
      case 7:  // a grouped pipeline
        m.VRAMGiB = 30 + i % 4 * 10;
        m.MaxSplit = 3;
        break;
      case 8:  // ComfyUI
        m.Kind = "comfyui";
        m.Requires = {"checkpoints/model-" + std::to_string(i % 3) + ".safetensors"};
        m.MinVRAMGiB = 8;
        break;
      case 9:  // embeddings
        m.VRAMGiB = 1;
        m.Embed = true;
        m.CPUOK = true;
        break;
      default:
        m.VRAMGiB = 4 + i % 5 * 4;
        m.CPUOK = i % 4 == 0;
    }
    if (i % 7 == 0) m.ExcludedTerritories = {"EU"};
    // These must be the same IDs that Measure uses as map keys, not the "node-N" names. Model 13
    // lists nodes 13, 14 and 63; from model 52 up, the third ID exists only in the 1,000-node
    // fleet.
    if (i % 13 == 0) m.Nodes = {NodeID(i), NodeID(i + 1), NodeID(i + 50)};
    out.push_back(std::move(m));
  }
  return out;
}

// Derives every property from remainders of i, so a given index yields the same node on each run,
// and the first 100 nodes of the large fleet equal the small one.
wire::Descriptor Node(int i) {
  static const char* kCountries[] = {"US", "DE", "FR", "GB", "JP", "BR", "IN"};
  static const int64_t kGiB[] = {8, 12, 16, 24, 48, 80};
  wire::Descriptor d;
  d.Node = "node-" + std::to_string(i);
  d.Country = kCountries[i % 7];
  // Integer division pairs nodes on one machine: 10 and 15 both get machine-1.
  if (i % 5 == 0) d.Machine = "machine-" + std::to_string(i / 10);
  // Every fourth node skips this block and gets no llama.cpp GPU backend.
  if (i % 4 != 0) {
    wire::BackendStatus gpu{.Engine = i % 3 == 0 ? "llama.cpp-vulkan" : "llama.cpp-cuda", .Status = "ok",
                            .Bench = wire::BenchResult{.GenerateTokS = 20.0 + (i * 37) % 180}};
    const int devices = 1 + i % 2;
    for (int k = 0; k < devices; ++k) {
      // The size index moves on with the device and wraps, so a node can hold unequal GPUs: node 5
      // gets 80 GiB (81920 MiB), then 8 GiB (8192 MiB).
      const int64_t mib = kGiB[(i + k) % 6] * 1024;
      gpu.Devices.push_back(wire::Device{.ID = "CUDA" + std::to_string(k), .TotalMB = mib, .FreeMB = mib - 300});
    }
    d.Backends.push_back(std::move(gpu));
  }
  d.Backends.push_back(wire::BackendStatus{.Engine = "llama.cpp-cpu", .Status = "ok",
                                           .Bench = wire::BenchResult{.GenerateTokS = 3.0 + i % 11}});
  if (i % 9 == 1) {
    wire::BackendStatus comfy{.Engine = "comfyui", .Status = "ok", .Bench = wire::BenchResult{}, .Kind = "comfyui"};
    comfy.Devices.push_back(wire::Device{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 20000});
    comfy.Files = {"checkpoints/model-" + std::to_string(i % 3) + ".safetensors"};
    d.Backends.push_back(std::move(comfy));
  }
  if (i % 6 == 2) d.Roles = {wire::RoleCert{.Role = "chat", .State = "ok"}};
  return d;
}

struct Result {
  double per_second = 0;
  double seconds_each = 0;
  size_t placed = 0;
};

// Fills a controller with synthetic nodes, then times repeated replans and reports the fastest,
// which is the one least disturbed by other load on the machine.
Result Measure(int nodes, double budget_seconds) {
  auto c = controller::NewController(Catalog());
  c->MinGain = 0;
  // Held from filling the maps through the last pass, since replanLocked is handed this lock;
  // taking it is therefore not part of the timed span.
  controller::Lock held(c->mu);
  const base::Time now = c->Now();
  for (int i = 0; i < nodes; ++i) {
    const std::string id = NodeID(i);
    c->idents.nodes[id] = Node(i);
    c->placement.seen[id] = now;
    // Nodes with i % 3 == 0 get no trust entry at all.
    if (i % 3 != 0) c->idents.trust[id] = i % 3 == 1 ? "volunteer" : "partner";
  }
  Result r;
  double total = 0;
  int runs = 0;
  double best = 1e9;
  // Both conditions must be met: at least ten passes, and the budget spent. Only replanning time
  // counts towards the budget.
  while (total < budget_seconds || runs < 10) {
    // Cleared before the clock starts; otherwise later passes would begin from the previous plan
    // and measure different work.
    c->placement.assigned.clear();
    c->placement.assignedAt.clear();
    c->placement.instances.clear();
    const auto start = Clock::now();
    c->replanLocked(held);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    total += took;
    best = std::min(best, took);
    ++runs;
    r.placed = c->placement.assigned.size();
  }
  r.seconds_each = best;
  r.per_second = 1 / best;
  return r;
}

}  // namespace

int main() {
  base::log::SetSink(base::log::Format::kText, [](std::string_view) {});
  const Result small = Measure(100, 3);
  const Result large = Measure(1000, 6);
  std::printf("replan 100 nodes: %.1f plans/s (%zu assignments)\n", small.per_second, small.placed);
  std::printf("replan 1000 nodes: %.1f plans/s (%zu assignments)\n", large.per_second, large.placed);
  // Compares the best times, so 2 ms against 30 ms prints 15.00; a cost linear in the number of
  // nodes would give about 10.
  std::printf("ratio replan_growth_10x %.2f\n", large.seconds_each / small.seconds_each);
  return 0;
}
