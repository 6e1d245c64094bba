// What the local server needs of the parts that sit beside it: the sharing manager, the
// local runners and the platform client. Those parts implement these interfaces without
// linking the server; the records they hand over are declared here once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "net/transport.h"
#include "net/writer.h"

namespace velmor {

// One role verdict for a GPU, as the fit library decided it.
struct RoleView {
  std::string role;
  std::string state;
  bool allowed = false;
  std::string reason;
  BASE_JSON_FIELDS(Field("role", &RoleView::role), Field("state", &RoleView::state),
                   Field("allowed", &RoleView::allowed), Field("reason", &RoleView::reason, OmitEmpty));
};

// A detected GPU with its class and role verdicts.
struct GPU {
  std::string name;
  std::string vendor;  // "nvidia", "amd", "intel", "apple" or "other"
  double vram_gib = 0;
  std::string cc;
  int driver = 0;
  std::string gpu_class;
  std::vector<RoleView> roles;
  BASE_JSON_FIELDS(Field("name", &GPU::name), Field("vendor", &GPU::vendor),
                   Field("vram_gib", &GPU::vram_gib, OmitEmpty), Field("cc", &GPU::cc, OmitEmpty),
                   Field("driver", &GPU::driver, OmitEmpty), Field("class", &GPU::gpu_class, OmitEmpty),
                   Field("roles", &GPU::roles, OmitEmpty));
};

// The sharing state shown to the user.
struct ShareStatus {
  std::string state = "off";
  std::string detail;
  std::string engine;
  base::Time since;
  int restarts = 0;
  BASE_JSON_FIELDS(Field("state", &ShareStatus::state), Field("detail", &ShareStatus::detail, OmitEmpty),
                   Field("engine", &ShareStatus::engine, OmitEmpty), Field("since", &ShareStatus::since),
                   Field("restarts", &ShareStatus::restarts, OmitEmpty));
};

// The sharing manager as the server and start-up use it.
class Sharing {
 public:
  virtual ~Sharing() = default;
  virtual ShareStatus Status() = 0;
  // Detected and classified GPUs.
  virtual std::vector<GPU> GPUs() = 0;
  // Switches sharing to match the settings.
  virtual void Apply() = 0;
  // Ends sharing and every node process.
  virtual void Stop() = 0;
  // The last n bytes of the node's log, starting at a whole line.
  virtual std::string LogTail(size_t n) = 0;
  // The client's data folder, which uninstall clears.
  virtual std::filesystem::path Dir() const = 0;
};

// The stand-in until sharing is built: always "off", no GPUs; the node log is read from
// the data folder all the same.
class NoSharing : public Sharing {
 public:
  explicit NoSharing(std::filesystem::path dir);
  ShareStatus Status() override;
  std::vector<GPU> GPUs() override { return {}; }
  void Apply() override {}
  void Stop() override {}
  std::string LogTail(size_t n) override;
  std::filesystem::path Dir() const override { return dir_; }

 private:
  std::filesystem::path dir_;
  ShareStatus st_;
};

// The end of the file at path: its last n bytes, and when the file is longer than n and
// those bytes hold a line feed, from the byte after the first one. "" when unreadable.
std::string TailBytes(const std::filesystem::path& path, size_t n);

// Local inference as start-up and shutdown use it: the runners, the machine profile, the
// Ollama-port watcher and the hardware probe.
class LocalInference {
 public:
  virtual ~LocalInference() = default;
  // Stops the local engine and the speech engine.
  virtual void StopLocal() = 0;
  virtual void StopASR() = 0;
  // The machine profile as a JSON value.
  virtual std::string MachineProfileJSON() = 0;
  // Watches the Ollama port until stop fires.
  virtual void WatchOllama(std::stop_token stop) = 0;
  // The text "-probe" prints.
  virtual std::string Probe() = 0;
};

// The stand-in until local inference is built: nothing runs, the profile is unknown.
class NoLocalInference : public LocalInference {
 public:
  void StopLocal() override {}
  void StopASR() override {}
  std::string MachineProfileJSON() override { return "{}"; }
  void WatchOllama(std::stop_token) override {}
  std::string Probe() override;
};

// What the platform proxy needs of the platform client: where the gateway is now, the
// account key, and the transport chain its calls go through.
class PlatformTarget {
 public:
  virtual ~PlatformTarget() = default;
  // The gateway's base address, without a trailing "/".
  virtual std::string Base() const = 0;
  // The saved account key, or "".
  virtual std::string Key() const = 0;
  virtual std::shared_ptr<net::Transport> Transport() const = 0;
};

// The largest upload the speech route takes (100 MiB).
inline constexpr size_t kMaxAudioBody = size_t{100} << 20;

// Handlers other parts bind into the local server's route table. A slot left empty
// answers 501 "not implemented".
struct RouteSlots {
  // Account flows.
  net::Handler signup, signin, recover, recovery_code, signout, account_merge, key_reveal, chat_search, gateway;
  // Updater.
  net::Handler update_check, update_apply, autoupdate;
  // Tor switch (GET and POST).
  net::Handler tor;
  // Local inference: the Ollama-port switch (GET and POST), the Ollama-compatible router
  // (any method), presets (GET and POST; DELETE by name) and the OpenAI- and
  // Anthropic-style routes.
  net::Handler ollama, ollama_compat, presets, preset_delete;
  net::Handler models, chat_completions, messages, transcriptions;
  // Whether a chat_completions request may start on the server's event loop (its handler
  // then never blocks); empty: never.
  std::function<bool(const net::Request& head)> chat_inline;
  // POST /v1/embeddings; GET /v1/models/{id} for a local model (false: not one, and the
  // request goes to the platform proxy).
  net::Handler embeddings;
  std::function<bool(const net::Request&, net::ResponseWriter&)> model_local;
  // The updater's view for the state reply (a JSON object); empty: no updater.
  std::function<std::string()> update_view;
};

}  // namespace velmor
