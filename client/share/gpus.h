// The computer's GPUs: NVIDIA cards from nvidia-smi, other cards from /sys/class/drm, each
// classified with the GPU class manifest in force to tell which roles it may serve, and
// the engine build ("cuda" or "vulkan") sharing would use.
//
//   std::vector<velmor::GPU> gpus = velmor::detectGPUs();
//   for (GPU& g : gpus) g = velmor::describe(g);
//   std::string engine = velmor::engineFor(gpus);
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "client/app/slots.h"
#include "fit/manifest.h"

namespace velmor {

// Where the machine's facts are read; tests point these at fixtures.
struct HostPaths {
  std::filesystem::path drm = "/sys/class/drm";
  std::filesystem::path meminfo = "/proc/meminfo";
};

// The output a tool run keeps; what comes before the last this many bytes is dropped.
inline constexpr size_t kToolTail = size_t(4) << 20;

// A tool run's standard output and how it ended. The output is there also when the run
// failed, for callers that read what a failing tool printed.
struct ToolRun {
  std::string out;
  base::Status status;
};

// Runs program (looked up on PATH) with args: standard input /dev/null, standard error
// dropped, standard output kept up to the last `tail` bytes. A program that cannot start or
// ends with a non-zero status fails; one still running after limit is killed with its whole
// process tree and fails.
ToolRun runOut(base::Duration limit, const std::string& program, const std::vector<std::string>& args,
               size_t tail = kToolTail);

// "nvidia", "amd", "intel", "apple" or "other", from a card's name.
std::string vendorOf(std::string_view name);

// The cards nvidia-smi lists, asked with each field set in turn until one yields a card;
// none when every set fails.
std::vector<GPU> nvidiaCards();

// The NVIDIA cards followed by the other display cards of /sys/class/drm (names,
// vendors, memory, capability and driver; no class yet).
std::vector<GPU> detectGPUs(const HostPaths& paths = {});

// The GPU with its class and one verdict per role, from the manifest in force.
GPU describe(const GPU& gpu);

// "cuda" when every NVIDIA GPU's first usable build is a CUDA one and there is one,
// "vulkan" otherwise, "" without any GPU.
std::string engineFor(const std::vector<GPU>& gpus);
std::string nvidiaOrVulkan(const std::vector<GPU>& gpus, std::string_view os, std::string_view driver);

// A copy of the GPU class manifest in force: the built-in one until a registry brings
// its own.
fit::Manifest currentClasses();

// The registry store's hook: with at least one GPU class, the builds and classes become
// the manifest in force; without classes nothing changes.
void useClasses(const std::vector<fit::BuildSpec>& builds, const std::vector<fit::Class>& classes);

}  // namespace velmor
