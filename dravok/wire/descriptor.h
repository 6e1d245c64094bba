// The node descriptor: what a node can run, as its probe found it. The node posts it at
// registration; the controller stores it and reads it for placement, routing and trust.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "fit/manifest.h"

namespace wire {

// An accelerator as an engine lists it (not the planner's fit::Device).
struct Device {
  std::string ID;       // "CUDA0", "Vulkan1"
  std::string Backend;  // the backend part of the ID
  std::string Name;
  int64_t TotalMB = 0;
  int64_t FreeMB = 0;  // lowered by the share cap
  double TotalGB = 0;  // TotalMB / 1024

  friend bool operator==(const Device&, const Device&) = default;
  BASE_JSON_FIELDS(Field("id", &Device::ID), Field("backend", &Device::Backend), Field("name", &Device::Name),
                   Field("total_mib", &Device::TotalMB), Field("free_mib", &Device::FreeMB),
                   Field("total_gib", &Device::TotalGB));
};

struct BenchResult {
  std::string Backend;
  double PromptTokS = 0;
  double GenerateTokS = 0;
  std::string GPUInfo;

  friend bool operator==(const BenchResult&, const BenchResult&) = default;
  BASE_JSON_FIELDS(Field("backend", &BenchResult::Backend), Field("pp_tok_s", &BenchResult::PromptTokS),
                   Field("tg_tok_s", &BenchResult::GenerateTokS), Field("gpu_info", &BenchResult::GPUInfo, OmitEmpty));
};

// One configured engine's probe result.
struct BackendStatus {
  std::string Engine;
  std::string Status;  // "ok" or "fail"
  std::string Reason;
  std::vector<Device> Devices;
  std::optional<BenchResult> Bench;
  std::string Kind;  // "", "sdcpp" or "comfyui"
  std::vector<std::string> Files;

  friend bool operator==(const BackendStatus&, const BackendStatus&) = default;
  BASE_JSON_FIELDS(Field("engine", &BackendStatus::Engine), Field("status", &BackendStatus::Status),
                   Field("reason", &BackendStatus::Reason, OmitEmpty),
                   Field("devices", &BackendStatus::Devices, OmitEmpty), Field("bench", &BackendStatus::Bench, OmitEmpty),
                   Field("kind", &BackendStatus::Kind, OmitEmpty), Field("files", &BackendStatus::Files, OmitEmpty));
};

// Whether the backend holds every required file: each name is looked up in the
// backend's Files, which the probe reports sorted. An empty list is always met.
bool hasFiles(const std::vector<std::string>& required, const BackendStatus& backend);

// A role the node has shown it can serve.
struct RoleCert {
  std::string Role;
  std::string State;  // "ok" or "derived"
  std::string Runtime;
  std::string Backend;
  double TokS = 0;
  double PromptS = 0;
  base::Time At;

  friend bool operator==(const RoleCert&, const RoleCert&) = default;
  BASE_JSON_FIELDS(Field("role", &RoleCert::Role), Field("state", &RoleCert::State),
                   Field("runtime", &RoleCert::Runtime), Field("backend", &RoleCert::Backend),
                   Field("tok_s", &RoleCert::TokS, OmitEmpty), Field("prompt_tok_s", &RoleCert::PromptS, OmitEmpty),
                   Field("at", &RoleCert::At));
};

// A described engine as the controller sees it.
struct EngineReport {
  std::string ID;
  std::string Version;
  std::vector<std::string> Roles;
  std::string Determinism;  // "exact", "seeded" or "none"
  int MaxParallel = 0;
  bool ResumeFast = false;

  friend bool operator==(const EngineReport&, const EngineReport&) = default;
  BASE_JSON_FIELDS(Field("id", &EngineReport::ID), Field("version", &EngineReport::Version),
                   Field("roles", &EngineReport::Roles),
                   Field("determinism", &EngineReport::Determinism, OmitEmpty),
                   Field("max_parallel", &EngineReport::MaxParallel, OmitEmpty),
                   Field("resume_fast", &EngineReport::ResumeFast, OmitEmpty));
};

struct Descriptor {
  std::string Node;
  std::string OS;
  std::string Arch;
  base::Time Probed;
  std::string RefModel;
  std::vector<BackendStatus> Backends;
  std::string Machine;
  std::string Country;
  std::string Class;
  std::vector<fit::HWFacts> Facts;
  std::vector<RoleCert> Roles;
  std::vector<EngineReport> Engines;

  BASE_JSON_FIELDS(Field("node", &Descriptor::Node), Field("os", &Descriptor::OS), Field("arch", &Descriptor::Arch),
                   Field("probed", &Descriptor::Probed), Field("reference_model", &Descriptor::RefModel),
                   Field("backends", &Descriptor::Backends), Field("machine", &Descriptor::Machine, OmitEmpty),
                   Field("country", &Descriptor::Country, OmitEmpty), Field("class", &Descriptor::Class, OmitEmpty),
                   Field("facts", &Descriptor::Facts, OmitEmpty), Field("roles", &Descriptor::Roles, OmitEmpty),
                   Field("engines", &Descriptor::Engines, OmitEmpty));
};

}  // namespace wire
