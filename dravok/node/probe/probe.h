// The capability probe: for every configured engine, whether it starts, which accelerators
// it sees and how fast it runs the reference model; then the machine's identity, GPU class,
// hardware facts and the roles shown to work. The result is the node's Descriptor.
//
//   node::engineFlag engines;  // filled by -engine
//   wire::Descriptor d = node::probeAll(stop, "", engines, "/models/ref.gguf");
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dravok/node/probe/roles.h"
#include "dravok/node/probe/run.h"
#include "dravok/wire/descriptor.h"

namespace node {

// The devices of llama-cli's "--list-devices" output, listed after "Available devices:".
std::vector<wire::Device> parseListDevices(std::string_view output);

// llama-bench's JSON rows: the last row's backends and GPU description, the prompt speed of
// a prompt-only row and the generation speed of a generation-only row.
base::Result<wire::BenchResult> parseBench(std::string_view output);

// True when the benchmark's backends name one of the devices' backends ("ROCm" counts for
// "HIP").
bool benchUsedDevice(const wire::BenchResult& bench, const std::vector<wire::Device>& devices);

// The status of a llama.cpp engine from its devices and its benchmark or benchmark error.
wire::BackendStatus verdict(std::string_view engine, bool cpu_only, std::vector<wire::Device> devices,
                            const std::optional<wire::BenchResult>& bench,
                            const std::optional<base::Error>& bench_error);

struct ProbeOptions {
  // Limit of each tool run.
  base::Duration limit = kToolLimit;
  // Facts of the NVIDIA cards; readNvidia when unset.
  NvidiaReader nvidia;
};

// Probes every engine in ascending name order (stable-diffusion.cpp folders last) and fills
// the descriptor. Never fails: an engine's problem is its backend's "fail" status.
wire::Descriptor probeAll(std::stop_token stop, std::string_view node_name, const engineFlag& engines,
                          const std::string& ref_model, const ProbeOptions& options = {});

// Lowers every device's free memory to at most cap_mb (when cap_mb > 0).
void capShared(wire::Descriptor& d, int64_t cap_mb);

}  // namespace node
