// The catalog entry and the assignment: how a model travels from the operator through
// the controller to the node that runs it. Both are written with the shared JSON codec;
// empty optional members are left out, and a ComfyUI workflow is carried as the exact
// bytes it arrived with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artifact/manifest.h"
#include "base/encoding.h"
#include "base/json.h"

namespace wire {

// A daily period ("HH:MM" UTC, "to" excluded) with a replica floor.
struct WarmWindow {
  std::string From;
  std::string To;
  int Replicas = 0;

  friend bool operator==(const WarmWindow&, const WarmWindow&) = default;
  BASE_JSON_FIELDS(Field("from", &WarmWindow::From), Field("to", &WarmWindow::To),
                   Field("replicas", &WarmWindow::Replicas));
};

// A further file the engine loads beside the main one (an encoder or a decoder).
struct AuxFile {
  std::string Role;
  std::string File;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;

  friend bool operator==(const AuxFile&, const AuxFile&) = default;
  BASE_JSON_FIELDS(Field("role", &AuxFile::Role), Field("file", &AuxFile::File),
                   Field("url", &AuxFile::URL, OmitEmpty), Field("sha256", &AuxFile::SHA256),
                   Field("size", &AuxFile::Size));
};

// Image and video settings of a stable-diffusion.cpp entry.
struct SDParams {
  double CFG = 0;
  int Steps = 0;
  int MaxSide = 0;
  std::string Mode;  // "image" or "video"
  int MaxSeconds = 0;
  std::string Frames;  // "" or "wan"
  double FlowShift = 0;
  std::string Negative;
  bool KeepOnGPU = false;

  friend bool operator==(const SDParams&, const SDParams&) = default;
  BASE_JSON_FIELDS(Field("cfg", &SDParams::CFG, OmitEmpty), Field("steps", &SDParams::Steps, OmitEmpty),
                   Field("max_side", &SDParams::MaxSide, OmitEmpty), Field("mode", &SDParams::Mode, OmitEmpty),
                   Field("max_seconds", &SDParams::MaxSeconds, OmitEmpty),
                   Field("frames", &SDParams::Frames, OmitEmpty),
                   Field("flow_shift", &SDParams::FlowShift, OmitEmpty),
                   Field("negative", &SDParams::Negative, OmitEmpty),
                   Field("keep_on_gpu", &SDParams::KeepOnGPU, OmitEmpty));
};

// Default video settings; a ComfyUI entry with them is a video model.
struct VideoDefaults {
  int FPS = 0;
  int Steps = 0;
  std::string Size;

  friend bool operator==(const VideoDefaults&, const VideoDefaults&) = default;
  BASE_JSON_FIELDS(Field("fps", &VideoDefaults::FPS, OmitEmpty), Field("steps", &VideoDefaults::Steps, OmitEmpty),
                   Field("size", &VideoDefaults::Size, OmitEmpty));
};

// One model of the catalog, as the operator describes it.
struct CatalogModel {
  std::string Name;
  std::string File;
  std::string URL;
  double VRAMGiB = 0;
  bool CPUOK = false;
  int Replicas = 0;
  std::vector<std::string> Nodes;
  double Target = 0;
  int MaxReplicas = 0;
  std::vector<WarmWindow> WarmSchedule;
  std::string Class;
  std::string SHA256;
  int64_t Size = 0;
  bool Encrypted = false;
  std::string PlainSHA256;
  base::Bytes WrappedDEK;
  int Split = 0;
  int MaxSplit = 0;
  int MinDeviceGiB = 0;
  std::optional<artifact::Signed> Manifest;
  std::string Kind;  // "", "sdcpp" or "comfyui"
  base::json::Raw Workflow;
  std::vector<std::string> Requires;
  double MinVRAMGiB = 0;
  std::vector<AuxFile> Aux;
  std::optional<SDParams> SD;
  bool VolunteerOK = false;
  bool Embed = false;
  std::string Pooling;
  bool Bundle = false;
  std::vector<std::string> Serves;
  int Quality = 0;
  int Ctx = 0;
  int Parallel = 0;
  std::optional<VideoDefaults> Video;
  std::string License;
  std::string LicenseURL;
  std::string LicenseChecked;
  std::string Attribution;
  std::vector<std::string> ExcludedTerritories;
  std::string Source;
  std::string Role;
  std::string Runtime;

  BASE_JSON_FIELDS(Field("name", &CatalogModel::Name), Field("file", &CatalogModel::File),
                   Field("url", &CatalogModel::URL, OmitEmpty), Field("vram_gib", &CatalogModel::VRAMGiB),
                   Field("cpu_ok", &CatalogModel::CPUOK), Field("replicas", &CatalogModel::Replicas),
                   Field("nodes", &CatalogModel::Nodes, OmitEmpty), Field("target", &CatalogModel::Target, OmitEmpty),
                   Field("max_replicas", &CatalogModel::MaxReplicas, OmitEmpty),
                   Field("warm_schedule", &CatalogModel::WarmSchedule, OmitEmpty),
                   Field("class", &CatalogModel::Class, OmitEmpty), Field("sha256", &CatalogModel::SHA256, OmitEmpty),
                   Field("size", &CatalogModel::Size, OmitEmpty),
                   Field("encrypted", &CatalogModel::Encrypted, OmitEmpty),
                   Field("plain_sha256", &CatalogModel::PlainSHA256, OmitEmpty),
                   Field("wrapped_dek", &CatalogModel::WrappedDEK, OmitEmpty),
                   Field("split", &CatalogModel::Split, OmitEmpty),
                   Field("max_split", &CatalogModel::MaxSplit, OmitEmpty),
                   Field("min_device_gib", &CatalogModel::MinDeviceGiB, OmitEmpty),
                   Field("manifest", &CatalogModel::Manifest, OmitEmpty), Field("kind", &CatalogModel::Kind, OmitEmpty),
                   Field("workflow", &CatalogModel::Workflow, OmitEmpty),
                   Field("requires", &CatalogModel::Requires, OmitEmpty),
                   Field("min_vram_gib", &CatalogModel::MinVRAMGiB, OmitEmpty),
                   Field("aux", &CatalogModel::Aux, OmitEmpty), Field("sd", &CatalogModel::SD, OmitEmpty),
                   Field("volunteer_ok", &CatalogModel::VolunteerOK, OmitEmpty),
                   Field("embed", &CatalogModel::Embed, OmitEmpty), Field("pooling", &CatalogModel::Pooling, OmitEmpty),
                   Field("bundle", &CatalogModel::Bundle, OmitEmpty), Field("serves", &CatalogModel::Serves, OmitEmpty),
                   Field("quality", &CatalogModel::Quality, OmitEmpty), Field("ctx", &CatalogModel::Ctx, OmitEmpty),
                   Field("parallel", &CatalogModel::Parallel, OmitEmpty), Field("video", &CatalogModel::Video, OmitEmpty),
                   Field("license", &CatalogModel::License, OmitEmpty),
                   Field("license_url", &CatalogModel::LicenseURL, OmitEmpty),
                   Field("license_checked", &CatalogModel::LicenseChecked, OmitEmpty),
                   Field("attribution", &CatalogModel::Attribution, OmitEmpty),
                   Field("excluded_territories", &CatalogModel::ExcludedTerritories, OmitEmpty),
                   Field("source", &CatalogModel::Source, OmitEmpty), Field("role", &CatalogModel::Role, OmitEmpty),
                   Field("runtime", &CatalogModel::Runtime, OmitEmpty));
};

// The entry's role: Role when set; "embedding" for an embeddings entry; for
// stable-diffusion.cpp "video" in video mode, else "image"; for ComfyUI "video" with
// video defaults, else "image"; otherwise "chat".
std::string RoleName(const CatalogModel& m);

// One pipeline worker as its head sees it.
struct RPCPeer {
  std::string NodeID;
  std::string Addr;
  int64_t Epoch = 0;

  friend bool operator==(const RPCPeer&, const RPCPeer&) = default;
  BASE_JSON_FIELDS(Field("node_id", &RPCPeer::NodeID), Field("addr", &RPCPeer::Addr),
                   Field("epoch", &RPCPeer::Epoch));
};

// What the controller tells one node to run.
struct Assignment {
  std::string Model;
  std::string File;
  std::string URL;
  std::string Engine;
  bool GPU = false;
  bool Embed = false;
  std::string Pooling;
  bool Bundle = false;
  std::string MaxClass;                     // filled on every fetch
  std::optional<artifact::Signed> Manifest;  // filled on every fetch
  std::string Role;                         // "head", "rpc" or "" for a whole replica
  std::vector<std::string> Workers;         // head only
  std::vector<RPCPeer> RPC;                 // head only; filled on every fetch
  std::string Head;                         // worker only
  std::string Device;
  std::vector<int64_t> TensorSplit;  // grouped head only: free MiB per member, head first
  bool RPCCache = false;             // worker only
  std::string Kind;
  std::string Runtime;
  base::json::Raw Workflow;
  std::vector<AuxFile> Aux;
  std::optional<SDParams> SD;
  std::string Ledger;  // filled on every fetch
  int Ctx = 0;
  int Parallel = 0;
  std::optional<VideoDefaults> Video;

  BASE_JSON_FIELDS(Field("model", &Assignment::Model), Field("file", &Assignment::File),
                   Field("url", &Assignment::URL, OmitEmpty), Field("engine", &Assignment::Engine),
                   Field("gpu", &Assignment::GPU), Field("embed", &Assignment::Embed, OmitEmpty),
                   Field("pooling", &Assignment::Pooling, OmitEmpty), Field("bundle", &Assignment::Bundle, OmitEmpty),
                   Field("max_class", &Assignment::MaxClass, OmitEmpty),
                   Field("manifest", &Assignment::Manifest, OmitEmpty), Field("role", &Assignment::Role, OmitEmpty),
                   Field("workers", &Assignment::Workers, OmitEmpty), Field("rpc", &Assignment::RPC, OmitEmpty),
                   Field("head", &Assignment::Head, OmitEmpty), Field("device", &Assignment::Device, OmitEmpty),
                   Field("tensor_split", &Assignment::TensorSplit, OmitEmpty),
                   Field("rpc_cache", &Assignment::RPCCache, OmitEmpty), Field("kind", &Assignment::Kind, OmitEmpty),
                   Field("runtime", &Assignment::Runtime, OmitEmpty),
                   Field("workflow", &Assignment::Workflow, OmitEmpty), Field("aux", &Assignment::Aux, OmitEmpty),
                   Field("sd", &Assignment::SD, OmitEmpty), Field("ledger", &Assignment::Ledger, OmitEmpty),
                   Field("ctx", &Assignment::Ctx, OmitEmpty), Field("parallel", &Assignment::Parallel, OmitEmpty),
                   Field("video", &Assignment::Video, OmitEmpty));
};

}  // namespace wire
