// Memory and speed planner: whether a model runs on a machine's accelerators, with how
// much context, how many slots, which KV-cache format and which spill into system
// memory, and how fast. Closed-form arithmetic on declared sizes and a bandwidth table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace fit {

inline constexpr int64_t kGiB = 1073741824;
inline constexpr int64_t kMiB = 1048576;

// One accelerator as the caller describes it. Zero bandwidth or TFLOPS means "look it
// up in the card table".
struct Device {
  std::string Name;
  std::string Backend;  // "cuda", "vulkan", "metal", "rocm", "cpu"
  int64_t TotalB = 0;
  int64_t FreeB = 0;
  bool Unified = false;
  double BandwidthGBs = 0;
  double TFLOPS = 0;
};

struct Machine {
  std::vector<Device> Devices;
  int64_t RAMB = 0;
  double RAMBandwidthGBs = 0;  // 0 = 50 GB/s
  bool SplitGroup = false;     // a backend's devices act as one tensor-split group
};

// The accelerators of one backend taken together.
struct pool {
  std::string Backend;
  int64_t UsableB = 0;
  double Bandwidth = 0;  // GB/s
  double TFLOPS = 0;
  bool Unified = false;  // from the backend's first device
  std::vector<std::string> Names;
};

// A weight format.
struct Quant {
  std::string Name;
  double BPW = 0;
  double Quality = 0;
  bool Low = false;
};

// Looks a weight format up by its name (trimmed, upper-cased); nullopt when unknown.
std::optional<Quant> QuantByName(std::string_view name);

struct Model {
  std::string Name;
  std::string File;
  int64_t SizeBytes = 0;
  int64_t MmprojB = 0;
  fit::Quant Quant;
  std::string Arch;
  int Layers = 0;
  int KVHeads = 0;
  int HeadDim = 0;
  int CtxMax = 0;
  int Experts = 0;
  int Active = 0;
  int AttnLayers = 0;  // 0 = all layers
  int KeyDim = 0;      // 0 = HeadDim
  int ValDim = 0;      // 0 = the key size
  int64_t SSMStateB = 0;
  int64_t HostB = 0;
  double ParamsB = 0;  // billions; 0 = derive from size and format
  bool Tools = false;
};

// KV-cache element type: "f16", "q8_0", "q4_0".
using KVType = std::string;
// Bytes per cache element.
double Bytes(std::string_view kv);

// Spill mode: "" (all on the accelerator), "moe" (experts in system memory), "layers".
using Offload = std::string;

struct Requirements {
  int MinCtx = 0;
  int Ctx = 0;
  int Slots = 0;
  double MinTokS = 0;
  bool Interactive = false;
  bool AllowOffload = false;
  std::vector<KVType> KV;  // tried in order
};

// MinCtx 8192, Ctx 16384, Slots 2, MinTokS 12, interactive, offload allowed, no KV types.
Requirements DefaultRequirements();

struct Plan {
  fit::Model Model;
  std::string Backend;
  int Ctx = 0;
  int Slots = 0;
  KVType KV;
  std::string Offload;
  double GPULayers = 0;  // share of the layers on the accelerator, 0 to 1
  int64_t MemB = 0;
  int64_t RAMB = 0;
  double DecodeTokS = 0;
  double PrefillTokS = 0;
  double Quality = 0;
  bool Degraded = false;
  std::vector<std::string> Notes;
};

// One pool per accelerator backend, in order of the backend's first device.
std::vector<pool> pools(const Machine& m);

// Memory bandwidth (GB/s) and TFLOPS of a device.
std::pair<double, double> specOf(const Device& d);

// Accelerator and system bytes that a model needs at context c with s slots, KV type
// kv, offload mode o and accelerator share f.
std::pair<double, double> memNeed(const Model& model, int c, int s, std::string_view kv,
                                  std::string_view o, double f);

// Decode and prefill tokens per second.
std::pair<double, double> speeds(const pool& p, const Machine& m, const Model& model, int c,
                                 int s, std::string_view kv, std::string_view o, double f);

// A model's capability score (grows with the logarithm of its parameter count).
double capability(const Model& model);

// The first plan that fits the pool and meets the requirements, or the reason that
// none does (as the error's message).
base::Result<Plan> bestFor(const Machine& m, const pool& p, const Model& model,
                           const Requirements& q);

// Image models: peak memory measured at a resolution on a backend.
struct ImagePoint {
  int Res = 0;
  std::string Backend;
  int64_t PeakB = 0;
};

// Peak bytes returned for a model with no measured points: never fits.
inline constexpr int64_t kNeverFits = 4611686018427387903;

struct ImageModel {
  std::string Name;
  int64_t SizeB = 0;
  std::vector<ImagePoint> Points;

  // Peak bytes at resolution r on backend b, and whether that exact point was measured.
  std::pair<int64_t, bool> Estimate(int r, std::string_view b) const;
};

// The reference image model the image-memory floor is judged by.
const ImageModel& ReferenceImage();
// The image sizes offered, smallest first.
const std::vector<int>& ImageSizes();

}  // namespace fit
