// What the sharing side reads of the signed engine-build registry: the registry in force
// (its described engines) and the build of one kind, system and accelerator. The store
// that fetches, verifies and keeps "registry.json" implements this; tests use doubles.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fit/engine_spec.h"

namespace velmor {

// One archive of a runtime build.
struct RuntimeAsset {
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::vector<std::string> mirrors;
};

// A runtime build: its version and archives, in install order.
struct RuntimeBuild {
  std::string version;
  std::vector<RuntimeAsset> assets;
};

// The parts of a verified registry body the sharing side uses.
struct Registry {
  int64_t serial = 0;
  // Key: kind, system and accelerator joined with "/" ("llamacpp/linux/cuda").
  std::map<std::string, RuntimeBuild> runtimes;
  std::vector<fit::EngineSpec> engines;
};

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // The registry in force, or null when there is none.
  virtual std::shared_ptr<const Registry> current() = 0;
  // The build for kind, system and accelerator; nullopt when there is none (also
  // without a registry in force).
  virtual std::optional<RuntimeBuild> Lookup(std::string_view kind, std::string_view os,
                                             std::string_view accelerator) = 0;
};

}  // namespace velmor
