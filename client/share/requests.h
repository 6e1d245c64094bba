// Described engines and install requests: the client writes "engine-specs.json" from the
// registry for the node, and installs, on the node's request files in "requests", the
// stable-diffusion.cpp build or a described engine's build. A failed install leaves a
// failure file with the error's text for the node.
//
// The sharing manager owns the state these functions use and hands it in as an
// InstallContext; both request checks run as tasks of their own on each sharing step.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "client/app/fetch.h"
#include "client/app/registry_store.h"
#include "client/common/defaults.h"
#include "client/share/builds.h"
#include "fit/engine_spec.h"

namespace velmor {

// What an install takes from the manager's last preparation.
struct PreparedInstall {
  std::string engine;           // the accelerator of the prepared engine build ("cuda")
  std::filesystem::path sd_dir;  // the stable-diffusion.cpp folder; empty when the registry has none
};

struct InstallContext {
  std::filesystem::path data;  // the client's data folder
  Fetcher* fetcher = nullptr;  // the manager's shared downloader
  RegistryStore* registry = nullptr;
  Defaults defaults;
  // Reads the manager's `prepared` under its lock; nullopt when nothing is prepared.
  std::function<std::optional<PreparedInstall>()> prepared;
  // True while one installation runs; shared by both kinds of request.
  std::atomic<bool>* installing = nullptr;
};

// Writes {"engines": [...]} of the registry in force to "engine-specs.json" (0644) and
// returns its path; "" when there is no registry, it lists no engines, or writing fails.
std::string writeEngineSpecs(const InstallContext& ctx);

// Serves "need-sdcpp".
void installRequested(std::stop_token stop, InstallContext& ctx);

// Serves the "need-engine-<id>" requests, one after the other.
void installDescribed(std::stop_token stop, InstallContext& ctx);

// Installs the registry's build of the described engine into <data>/engines/<id>/<version>.
base::Result<std::filesystem::path> ensureDescribed(std::stop_token stop, Fetcher& fetcher, RegistryStore* registry,
                                                    const std::filesystem::path& data, std::string_view accelerator,
                                                    const ProgressText& progress, const fit::EngineSpec& spec,
                                                    const Defaults& defaults);

}  // namespace velmor
