/*
 * Turns the text of -devices into the environment variables that GPU runtimes read, and lists
 * NVIDIA GPUs together with the -devices value that selects each. applyDeviceSubset is the entry
 * for the first job and chooses between UUIDs and numbers; in both forms the whole text is checked
 * before a variable is set. The variables belong to this process and are inherited by children
 * started later, so they must be set before a GPU runtime initializes. For the second job
 * listNvidiaGPUs runs nvidia-smi, parseNvidiaL reads its output and describeGPUs prints the
 * result.
 */
#include "dravok/node/probe/devices.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "dravok/wire/tables.h"

namespace node {
namespace {

// Highest accepted device number, so the range is 0 to 63.
constexpr int kMaxDevice = 63;

// Sets every variable or returns the first failure.
base::Status SetVars(const std::vector<std::pair<const char*, std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    // The last argument replaces a value already in the environment. When a call fails, the
    // variables before it stay set.
    if (::setenv(name, value.c_str(), 1) != 0)
      return base::Err(base::StrCat("setenv ", name, ": ", std::strerror(errno)));
  }
  return base::Ok();
}

// Parts of a comma-separated list, trimmed, empty ones skipped.
std::vector<std::string> Parts(std::string_view text) {
  std::vector<std::string> parts;
  // "0, ,1," gives "0" and "1": blank parts and a trailing comma are ignored, and text without any
  // real part gives an empty list.
  for (const auto& raw : base::Split(text, ',')) {
    std::string_view part = base::TrimSpace(raw);
    if (!part.empty()) parts.emplace_back(part);
  }
  return parts;
}

base::Error NoDevice() { return base::Error("-devices: no device given"); }

}  // namespace

base::Result<std::vector<int>> deviceList(std::string_view text) {
  std::vector<int> out;
  for (const auto& part : Parts(text)) {
    int n = -1;
    // Needed besides from_chars, which accepts a minus sign: "-1" would parse in full and pass the
    // upper limit. A number too large for int is caught by ec.
    const bool digits = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (!digits || ec != std::errc() || end != part.data() + part.size() || n > kMaxDevice)
      return base::Err(base::StrCat("-devices: ", base::GoQuote(part), " is not a device number (use e.g. 0,1,3)"));
    // Duplicates are dropped and the first position is kept, so "3,1,3" gives 3 then 1. The order
    // matters because the runtimes number the visible devices by it.
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  if (out.empty()) return base::Err(NoDevice());
  return out;
}

base::Status applyDeviceUUIDs(std::string_view text) {
  const std::vector<std::string> parts = Parts(text);
  bool mig = false;
  for (const auto& part : parts) {
    if (!RE2::FullMatch(part, wire::DeviceUuidPattern()))
      return base::Err(base::StrCat("-devices: ", base::GoQuote(part),
                                    " is not a GPU-/MIG- UUID (numbers and UUIDs cannot be mixed)"));
    // The pattern has already matched, so the prefix is enough to tell an instance from a whole
    // GPU.
    mig = mig || base::HasPrefix(part, "MIG-");
  }
  if (parts.empty()) return base::Err(NoDevice());
  if (mig && parts.size() > 1)
    return base::Err(
        "-devices: a MIG instance cannot be combined with other devices (CUDA uses one instance per process; run one "
        "agent per instance)");
  // Only the CUDA variables are set, as these UUIDs name NVIDIA devices.
  return SetVars({{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"}, {"CUDA_VISIBLE_DEVICES", base::Join(parts, ",")}});
}

base::Status applyDeviceSubset(std::string_view text) {
  // Searches the whole text, so "0,GPU-..." also goes to the UUID form, where the "0" fails with
  // the message that the two cannot be mixed.
  if (text.find("GPU-") != std::string_view::npos || text.find("MIG-") != std::string_view::npos)
    return applyDeviceUUIDs(text);
  const std::vector<int> numbers = BASE_TRY(deviceList(text));
  std::vector<std::string> parts;
  for (int n : numbers) parts.push_back(std::to_string(n));
  // Rebuilt from the parsed numbers, so "00, 2,2" reaches the runtimes as "0,2".
  const std::string list = base::Join(parts, ",");
  // PCI_BUS_ID makes CUDA number the GPUs in bus order, as nvidia-smi does, instead of fastest
  // first. The other variables give the same list to the HIP, ROCm and Vulkan runtimes.
  return SetVars({{"CUDA_DEVICE_ORDER", "PCI_BUS_ID"},
                  {"CUDA_VISIBLE_DEVICES", list},
                  {"HIP_VISIBLE_DEVICES", list},
                  {"ROCR_VISIBLE_DEVICES", list},
                  {"GGML_VK_VISIBLE_DEVICES", list}});
}

std::vector<NvidiaGPU> parseNvidiaL(std::string_view output) {
  std::vector<NvidiaGPU> gpus;
  for (const auto& raw : base::Split(output, '\n')) {
    std::string_view line = raw;
    // Drops the carriage return of a CRLF line ending, which splitting at the newline leaves
    // behind.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    NvidiaGPU gpu;
    MIGInstance mig;
    if (RE2::PartialMatch(line, wire::GpuLinePattern(), &gpu.Index, &gpu.Name, &gpu.UUID)) {
      gpus.push_back(std::move(gpu));
    } else if (!gpus.empty() && RE2::PartialMatch(line, wire::MigLinePattern(), &mig.Profile, &mig.Index, &mig.UUID)) {
      // A profile without a readable memory size keeps the instance and reports 0.
      if (!RE2::PartialMatch(mig.Profile, wire::MigMemoryPattern(), &mig.MemGiB)) mig.MemGiB = 0;
      gpus.back().MIG.push_back(std::move(mig));
    }
  }
  return gpus;
}

base::Result<std::vector<NvidiaGPU>> listNvidiaGPUs(std::stop_token stop, base::Duration limit) {
  std::string out = BASE_TRY_WRAP("nvidia-smi -L", run(std::move(stop), false, "nvidia-smi", {"-L"}, limit));
  return parseNvidiaL(out);
}

std::string describeGPUs(const std::vector<NvidiaGPU>& gpus) {
  if (gpus.empty()) return "no NVIDIA GPU found\n";
  std::string out;
  for (const auto& g : gpus) {
    // A GPU without instances is selected by its number. With instances, each gets a line with its
    // own UUID, because a number cannot name one of them.
    if (g.MIG.empty()) {
      out += base::StrCat("GPU ", g.Index, "  ", g.Name, "  -devices ", g.Index, "\n");
      continue;
    }
    out += base::StrCat("GPU ", g.Index, "  ", g.Name, "  (MIG on: ", g.MIG.size(),
                        " instances; one agent per instance)\n");
    for (const auto& m : g.MIG) {
      // Wide enough for any int: at most 11 characters and the terminating zero.
      char mem[16];
      std::snprintf(mem, sizeof mem, "%3d", m.MemGiB);
      std::string profile = m.Profile;
      // Pads to 12 characters so that the memory column lines up: "1g.10gb" gets five spaces. A
      // longer profile is printed whole.
      if (profile.size() < 12) profile.append(12 - profile.size(), ' ');
      out += base::StrCat("  MIG ", profile, " ", mem, " GB  -devices ", m.UUID, "\n");
    }
  }
  return out;
}

}  // namespace node
