// The signed engine-build registry: which runtime builds to download, which GPU classes
// and build rules apply, and which described engines the node may run. It is fetched
// from several sources, verified against the release keys; the verified document with
// the highest serial wins, and a serial lower than the one held is refused. The last
// accepted document is kept byte for byte as "registry.json" in the data folder.
//
//   auto reg = velmor::NewRegistryStore(velmor::RegistrySources(env, gateways, defaults),
//                                       defaults.release_keys, data, defaults);
//   if (reg) { reg->Client = transport; reg->useClasses = apply_classes; }
//   BASE_TRY(reg->Refresh(stop));
//   auto build = reg->Lookup("llamacpp", "linux", "cuda");
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "client/common/defaults.h"
#include "fit/engine_spec.h"
#include "fit/manifest.h"

namespace net {
class Transport;
}

namespace velmor {

// The largest signed registry document read (from a source or from the file).
inline constexpr size_t kMaxRegistryBytes = 1 << 20;

// One archive of a runtime build.
struct RuntimeAsset {
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::vector<std::string> mirrors;
  BASE_JSON_FIELDS(Field("url", &RuntimeAsset::url), Field("sha256", &RuntimeAsset::sha256),
                   Field("size", &RuntimeAsset::size), Field("mirrors", &RuntimeAsset::mirrors, OmitEmpty));
};

// A runtime build: its version and archives, in install order.
struct RuntimeBuild {
  std::string version;
  std::vector<RuntimeAsset> assets;
  BASE_JSON_FIELDS(Field("version", &RuntimeBuild::version), Field("assets", &RuntimeBuild::assets));
};

// A verified registry body.
struct Registry {
  int64_t serial = 0;
  // Key: kind, system and accelerator joined with "/" ("llamacpp/linux/cuda").
  std::map<std::string, RuntimeBuild> runtimes;
  std::vector<fit::BuildSpec> builds;
  std::vector<fit::Class> gpu_classes;
  std::vector<fit::EngineSpec> engines;
  BASE_JSON_FIELDS(Field("serial", &Registry::serial), Field("runtimes", &Registry::runtimes),
                   Field("builds", &Registry::builds, OmitEmpty),
                   Field("gpu_classes", &Registry::gpu_classes, OmitEmpty),
                   Field("engines", &Registry::engines, OmitEmpty));
};

// The signed document: the body's JSON bytes and an Ed25519 signature over exactly those
// bytes, both in standard base64.
struct SignedRegistry {
  std::string registry;
  std::string signature;
  BASE_JSON_FIELDS(Field("registry", &SignedRegistry::registry), Field("signature", &SignedRegistry::signature));
};

// Decodes and checks a registry body signed by one of keys: the signature, a positive
// serial, complete runtime entries with https assets and mirrors, and described engines
// and GPU classes that the fit library accepts.
base::Result<Registry> VerifyRegistryAny(const std::vector<base::Bytes>& keys, std::string_view registry,
                                         std::string_view signature);

// The source list: the https pieces of env (comma-separated), each gateway address
// followed by "/client/registry.json", then the two default sources; without empty
// entries and later duplicates.
std::vector<std::string> RegistrySources(std::string_view env, const std::vector<std::string>& gateways,
                                         const Defaults& defaults = BuiltInDefaults());

class RegistryStore {
 public:
  // Applies a registry's build rules and GPU classes to the classes in force; called on
  // load and on every accepted refresh.
  using ClassesFn = std::function<void(const Registry&)>;

  RegistryStore(std::vector<std::string> urls, std::vector<base::Bytes> pubs, std::filesystem::path path);
  virtual ~RegistryStore() = default;
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // Source addresses, in order, without duplicates.
  std::vector<std::string> URLs;
  // The release public keys.
  std::vector<base::Bytes> Pubs;
  // "registry.json" in the data folder.
  std::filesystem::path Path;
  // The web client of the sources; each request is limited to ClientTimeout.
  std::shared_ptr<net::Transport> Client;
  base::Duration ClientTimeout = std::chrono::seconds(30);
  // Called under the store's lock; it must not call the store.
  ClassesFn useClasses;

  // The registry in force, loading "registry.json" on first use; null when there is none.
  virtual std::shared_ptr<const Registry> current();
  // The build for kind, system and accelerator; nullopt when there is none (also
  // without a registry in force).
  virtual std::optional<RuntimeBuild> Lookup(std::string_view kind, std::string_view os,
                                             std::string_view accelerator);
  // Fetches every source and installs the newest verified registry, unless its serial is
  // lower than the one held.
  base::Status Refresh(std::stop_token stop);

 protected:
  // An empty store for doubles that answer current and Lookup themselves.
  RegistryStore() = default;

 private:
  struct Fetched {
    std::string raw;
    Registry reg;
  };
  base::Result<Fetched> fetch(std::stop_token stop, const std::string& url);

  std::mutex accept_mu_;
  std::mutex mu_;
  std::shared_ptr<const Registry> cur_;
};

// The store over the data folder, or null when the key text gives no key. An empty source
// list means the two default sources; duplicates and empty entries are dropped.
std::unique_ptr<RegistryStore> NewRegistryStore(const std::vector<std::string>& sources, std::string_view keys,
                                                const std::filesystem::path& dir,
                                                const Defaults& defaults = BuiltInDefaults());

}  // namespace velmor
