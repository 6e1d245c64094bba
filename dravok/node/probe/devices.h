// Which GPUs a node process may use (-devices), and the NVIDIA card listing that helps an
// owner choose: cards and their MIG instances with the -devices value for each.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "dravok/node/probe/run.h"

namespace node {

struct MIGInstance {
  std::string Profile;  // "1g.10gb"
  int Index = 0;        // the MIG device number
  std::string UUID;     // "MIG-..."
  int MemGiB = 0;       // the number before "gb" in the profile; 0 when there is none

  friend bool operator==(const MIGInstance&, const MIGInstance&) = default;
  BASE_JSON_FIELDS(Field("profile", &MIGInstance::Profile), Field("index", &MIGInstance::Index),
                   Field("uuid", &MIGInstance::UUID), Field("mem_gib", &MIGInstance::MemGiB));
};

struct NvidiaGPU {
  int Index = 0;
  std::string Name;
  std::string UUID;  // "GPU-..."
  std::vector<MIGInstance> MIG;

  friend bool operator==(const NvidiaGPU&, const NvidiaGPU&) = default;
  BASE_JSON_FIELDS(Field("index", &NvidiaGPU::Index), Field("name", &NvidiaGPU::Name), Field("uuid", &NvidiaGPU::UUID),
                   Field("mig", &NvidiaGPU::MIG, OmitEmpty));
};

// Device numbers 0 to 63 from a comma-separated list: parts trimmed, empty parts skipped,
// repeats dropped, first order kept.
base::Result<std::vector<int>> deviceList(std::string_view text);

// Narrows the GPUs this process and every engine it starts can see. A text holding "GPU-"
// or "MIG-" is a list of UUIDs (applyDeviceUUIDs); otherwise device numbers, which set
// CUDA_DEVICE_ORDER=PCI_BUS_ID and CUDA_, HIP_, ROCR_ and GGML_VK_VISIBLE_DEVICES. A refused
// text sets nothing.
base::Status applyDeviceSubset(std::string_view text);
// The UUID branch: each part "GPU-..." or "MIG-..."; a MIG instance stands alone. Sets
// CUDA_DEVICE_ORDER and CUDA_VISIBLE_DEVICES.
base::Status applyDeviceUUIDs(std::string_view text);

// The cards of "nvidia-smi -L" output, each with the MIG lines that follow it.
std::vector<NvidiaGPU> parseNvidiaL(std::string_view output);
// Runs "nvidia-smi -L" (found on PATH) and parses it; errors start "nvidia-smi -L: ".
base::Result<std::vector<NvidiaGPU>> listNvidiaGPUs(std::stop_token stop, base::Duration limit = kListGPUsLimit);
// The text list-gpus prints.
std::string describeGPUs(const std::vector<NvidiaGPU>& gpus);

}  // namespace node
