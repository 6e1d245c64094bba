// Engine builds and the reference model: the choice of a build (the signed registry
// first, the built-in llama.cpp table otherwise), its installation into a versioned
// folder with a completion marker, and the model the node benchmarks with.
//
//   auto dir = BASE_TRY(velmor::ensureRuntime(stop, fetcher, registry, data, "llamacpp",
//                                             show, "cuda", defaults));
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/app/fetch.h"
#include "client/app/registry_store.h"
#include "client/common/defaults.h"

namespace velmor {

// The system the registry and the built-in table are asked for.
inline constexpr std::string_view kBuildOS = "linux";

// The built-in llama.cpp build.
inline constexpr std::string_view kBuiltInLlamaVersion = "b11439";

// The reference model's file name in the data folder's "ref" folder, and its size.
inline constexpr std::string_view kRefModelName = "qwen2.5-1.5b-instruct-q4_k_m.gguf";
inline constexpr int64_t kRefModelSize = 1117320736;

// Takes one user-facing text (the sharing status's "preparing" detail).
using ProgressText = std::function<void(const std::string&)>;

struct BuildChoice {
  std::string version;
  std::vector<asset> assets;
};

// One file of the built-in table.
struct BuiltInFile {
  std::string_view name;
  int64_t size;
  std::string_view sha256;  // empty until a release fills it: such a file never matches
};
// The built-in table's files for "<os>/<accelerator>"; empty when there is no row.
std::vector<BuiltInFile> BuiltInLlamaFiles(std::string_view key);
// The reference model's expected digest (empty until a release fills it).
std::string_view RefModelSHA256();

// The build of kind for the accelerator: the registry's entry, or for "llamacpp" the
// built-in row; otherwise "no <kind> build for <accelerator> on <os>". registry may be null.
base::Result<BuildChoice> runtimeBuild(RegistryStore* registry, std::string_view kind, std::string_view accelerator,
                                       const Defaults& defaults);

// Installs the runtime of kind ("llamacpp" or "sdcpp") into <data>/<kind folder>/<accelerator>.
base::Result<std::filesystem::path> ensureRuntime(std::stop_token stop, Fetcher& fetcher, RegistryStore* registry,
                                                  const std::filesystem::path& data, std::string_view kind,
                                                  const ProgressText& progress, std::string_view accelerator,
                                                  const Defaults& defaults);

// Downloads the assets into <data>/downloads and unpacks them into dest, then writes the
// marker ".unpacked-<version>". A dest with that marker is taken as installed.
base::Result<std::filesystem::path> installBuild(std::stop_token stop, Fetcher& fetcher,
                                                 const std::filesystem::path& data, const std::filesystem::path& dest,
                                                 std::string_view version, const std::vector<asset>& assets,
                                                 const ProgressText& progress);

// Makes sure the reference model is in <data>/ref; returns its path.
base::Result<std::filesystem::path> ensureRefModel(std::stop_token stop, Fetcher& fetcher,
                                                   const std::filesystem::path& data, const ProgressText& progress,
                                                   const Defaults& defaults);

}  // namespace velmor
