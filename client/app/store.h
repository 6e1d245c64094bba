// The client's settings store: config.json (the settings), api.key (the account's API key)
// and local-api.token (the local API token) in the data folder.
//
//   auto store = BASE_TRY(velmor::OpenStore(dir, defaults.gateway, defaults));
//   velmor::Config c = store->Get();
//   BASE_TRY(store->Update([](velmor::Config& c) { c.tor = true; }));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "client/app/filestamp.h"
#include "client/common/defaults.h"

namespace velmor {

// The version of the consent form the client asks today.
inline constexpr int kConsentVersion = 2;

// The user's answer to the sharing consent form.
struct Consent {
  int version = 0;
  base::Time at;
  bool share = false;
  double share_vram_gib = 0;
  bool idle_only = false;
  int idle_minutes = 0;
  double max_disk_gib = 0;
  bool share_search = false;
  bool share_cpu = false;
  int cpu_threads = 0;

  BASE_JSON_FIELDS(Field("version", &Consent::version), Field("at", &Consent::at),
                   Field("share", &Consent::share), Field("share_vram_gib", &Consent::share_vram_gib),
                   Field("idle_only", &Consent::idle_only), Field("idle_minutes", &Consent::idle_minutes),
                   Field("max_disk_gib", &Consent::max_disk_gib),
                   Field("share_search", &Consent::share_search, OmitEmpty),
                   Field("share_cpu", &Consent::share_cpu, OmitEmpty),
                   Field("cpu_threads", &Consent::cpu_threads, OmitEmpty));
};

// The starting values the consent form offers.
Consent DefaultConsent();

struct Config {
  std::string gateway;  // without a trailing "/"
  std::string account;
  std::string node_name;
  std::optional<Consent> consent;
  bool autostart = false;
  bool auto_update_off = false;
  bool local_api = false;
  bool tor = false;
  bool ollama_port = false;
  std::string tor_socks;  // empty: 127.0.0.1:9050
  std::string gpu_split;

  bool AutoUpdate() const { return !auto_update_off; }
  bool ConsentCurrent() const { return consent && consent->version == kConsentVersion; }
  bool Sharing() const { return ConsentCurrent() && consent->share; }

  BASE_JSON_FIELDS(Field("gateway", &Config::gateway), Field("account", &Config::account, OmitEmpty),
                   Field("node_name", &Config::node_name, OmitEmpty), Field("consent", &Config::consent, OmitEmpty),
                   Field("autostart", &Config::autostart),
                   Field("auto_update_off", &Config::auto_update_off, OmitEmpty),
                   Field("local_api", &Config::local_api, OmitEmpty), Field("tor", &Config::tor, OmitEmpty),
                   Field("ollama_port", &Config::ollama_port, OmitEmpty),
                   Field("tor_socks", &Config::tor_socks, OmitEmpty),
                   Field("gpu_split", &Config::gpu_split, OmitEmpty));
};

// The one settings store of a process.
class Store {
 public:
  Store(std::filesystem::path dir, Config config, Defaults defaults);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }

  // A copy of the settings.
  Config Get() const;
  // Whether the local API is on (Get().local_api without the copy).
  bool LocalAPIOn() const;
  // Applies change to the settings under the lock and writes config.json before releasing
  // it. The change applies to config.json as it is on disk when it decodes (another process
  // may have written it), else to the live settings. The change stays in memory when the
  // write fails; its error is returned.
  // change must not call the store.
  base::Status Update(const std::function<void(Config&)>& change);

  // The account's API key (api.key trimmed), or "" when it cannot be read. Every call
  // looks at the file: a change counts from the next call.
  std::string Key() const;
  // Saves the key; the empty key deletes api.key (a missing file is fine).
  base::Status SetKey(std::string_view key) const;

  // The local API token (local-api.token trimmed), or "".
  std::string LocalToken() const;
  // Makes, saves and returns a new token: the nine-character prefix and 48 lower-case
  // hex digits of 24 random bytes. The token comes back with the write's error.
  std::pair<std::string, base::Status> NewLocalToken() const;

 private:
  std::filesystem::path dir_;
  Defaults defaults_;
  mutable std::mutex mu_;
  Config config_;
  // What identified api.key when it was last read, and its trimmed content.
  mutable std::mutex key_mu_;
  mutable FileStamp key_stamp_;
  mutable base::SecretBytes key_;
  // What identified local-api.token when it was last read, and its trimmed content.
  mutable std::mutex token_mu_;
  mutable FileStamp token_stamp_;
  mutable std::string token_;
};

// Opens the store over the data folder (created 0700 with parents): reads config.json when
// present, fills an empty gateway with default_gateway and removes trailing "/" from it.
// A file that does not decode fails with "config.json is damaged: " and the reason.
base::Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dir, std::string_view default_gateway,
                                               const Defaults& defaults = BuiltInDefaults());

// Writes data to path atomically with the given mode (temporary file beside it, renamed).
base::Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace velmor
