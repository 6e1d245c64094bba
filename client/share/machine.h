// What this computer can hold: every GPU with its memory and PCIe link, the groups of GPUs
// linked closely enough to share a model (islands), and per island the reference models
// that fit. Built from nvidia-smi, or without NVIDIA cards from the general detection, with
// an estimate for integrated GPUs that use system memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "client/share/gpus.h"

namespace velmor {

struct MachineGPU {
  int index = 0;  // nvidia-smi's index, or the position in the detected list
  std::string name;
  std::string vendor;
  double total_gib = 0;
  double free_gib = 0;
  std::string pcie;       // "gen4 x16"
  bool unified = false;   // the GPU uses system memory
  bool estimated = false; // the memory figures are an estimate
  BASE_JSON_FIELDS(Field("index", &MachineGPU::index), Field("name", &MachineGPU::name),
                   Field("vendor", &MachineGPU::vendor), Field("total_gib", &MachineGPU::total_gib),
                   Field("free_gib", &MachineGPU::free_gib), Field("pcie", &MachineGPU::pcie, OmitEmpty),
                   Field("unified", &MachineGPU::unified, OmitEmpty),
                   Field("estimated", &MachineGPU::estimated, OmitEmpty));
};

struct MachineIsland {
  std::vector<int> gpus;
  std::string link;  // "单卡" for one GPU, else the weakest link inside
  double mem_gib = 0;
  std::vector<std::string> fits;
  std::string largest;
  BASE_JSON_FIELDS(Field("gpus", &MachineIsland::gpus), Field("link", &MachineIsland::link),
                   Field("mem_gib", &MachineIsland::mem_gib), Field("fits", &MachineIsland::fits),
                   Field("largest", &MachineIsland::largest));

  // "[0 1] NVLink 48 GiB <largest>".
  std::string String() const;
};

struct MachineProfile {
  std::vector<MachineGPU> gpus;
  std::vector<MachineIsland> islands;
  double ram_gib = 0;  // free system memory
  std::string note;
  BASE_JSON_FIELDS(Field("gpus", &MachineProfile::gpus), Field("islands", &MachineProfile::islands),
                   Field("ram_gib", &MachineProfile::ram_gib, OmitEmpty),
                   Field("note", &MachineProfile::note, OmitEmpty));
};

// Collects the profile now; nothing fails outward.
MachineProfile CollectMachine(const HostPaths& paths = {});

// The profile of the GPUs, the "nvidia-smi topo -m" text and the free system memory.
MachineProfile BuildProfile(const std::vector<MachineGPU>& gpus, std::string_view topo, int64_t free_bytes);

// The GPUs of the CSV query "index,name,memory.total,memory.free,pcie gen,pcie width".
std::vector<MachineGPU> parseSMI(std::string_view text);

// Integrated GPUs: with at least 12 GiB of system memory, an AMD or Intel GPU reporting at
// most 4.5 GiB is taken to use three quarters of it; Apple GPUs always use system memory.
void estimateUnified(std::vector<MachineGPU>& gpus, int64_t ram_total, int64_t ram_free);

// System memory in bytes from the meminfo file: MemTotal, and MemAvailable (MemFree when
// that is missing); 0 when the figure cannot be read.
int64_t ramTotal(const std::filesystem::path& meminfo = "/proc/meminfo");
int64_t ramFree(const std::filesystem::path& meminfo = "/proc/meminfo");

// The last profile, collected anew when it is more than 30 s old. Concurrent callers wait
// for the one collection.
class machineCache {
 public:
  explicit machineCache(base::Clock& clock = base::SystemClock(),
                        std::function<MachineProfile()> collect = [] { return CollectMachine(); });
  MachineProfile get();

 private:
  std::mutex mu_;
  base::Clock& clock_;
  std::function<MachineProfile()> collect_;
  std::optional<base::Time> at_;
  MachineProfile last_;
};

}  // namespace velmor
