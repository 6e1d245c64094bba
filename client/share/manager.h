// The sharing manager: every Tick it decides whether this computer lends its GPUs (or its
// processor) and keeps the node program `dravok serve` running or stopped to match. It joins
// the platform once per client process, installs the engine build and the reference model,
// runs the main node and one extra node (agent) per further NVIDIA GPU, applies the idle-only
// rule and spaces out retries after failures.
//
//   auto m = velmor::NewManager(store, platform, dir, dir_of_exe / "dravok", defaults);
//   m->Registry = registry;
//   m->Apply();           // after start-up and after each consent or switch change
//   m->Status();          // for the page
//   m->Stop();            // sign-out, gateway change, uninstall, shutdown
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "client/app/fetch.h"
#include "client/app/platform.h"
#include "client/app/registry_store.h"
#include "client/app/slots.h"
#include "client/app/store.h"
#include "client/common/defaults.h"
#include "client/share/busy.h"
#include "client/share/machine.h"
#include "client/share/requests.h"

namespace velmor {

// The gateway's reply to the join call.
struct JoinInfo {
  std::string account;
  std::string join_token;
  std::string controller;
  std::string ca_url;
  BASE_JSON_FIELDS(Field("account", &JoinInfo::account), Field("join_token", &JoinInfo::join_token),
                   Field("controller", &JoinInfo::controller), Field("ca_url", &JoinInfo::ca_url));
};

// What one preparation made; kept for the life of the manager.
struct prepared {
  std::string engine;                 // "cuda", "vulkan" or "cpu"
  std::filesystem::path engineDir;    // the installed llama.cpp build
  std::filesystem::path refModel;     // the reference model
  std::filesystem::path ca;           // the stored CA certificate
  std::string controller;             // the control plane's address from the join reply
  std::filesystem::path sdDir;        // the stable-diffusion.cpp folder; empty without a build
};

// One started node process. The exit signal is raised once, with the exit reason recorded
// just before; kill_tree and kill end it (a real child's tree, or a test's stand-in).
class process {
 public:
  std::vector<std::string> cmd;
  pid_t pid = 0;
  std::function<void()> kill_tree;
  std::function<void()> kill;

  bool exited() const;
  // Waits up to d (real time) for the exit; true when it came.
  bool waitExit(std::chrono::nanoseconds d) const;
  // The exit reason ("exit status 0", "signal: killed"); empty while it runs.
  std::string err() const;
  // Records the reason and raises the exit signal; later calls do nothing.
  void finish(std::string reason);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::string err_;
};

using processPtr = std::shared_ptr<process>;

// Kills the process's tree, waits up to 10 s for its exit and then kills the process itself.
void endProcess(const processPtr& pr);

// One entry of the node plan: Index 0 is the main node; Devices empty means all GPUs.
struct agentSpec {
  int Index = 0;
  std::vector<int> Devices;
  int Total = 1;

  std::filesystem::path keyFile(const std::filesystem::path& dir) const;
  std::filesystem::path tokenFile(const std::filesystem::path& dir) const;
  std::filesystem::path logFile(const std::filesystem::path& dir) const;
  std::filesystem::path pidFile(const std::filesystem::path& dir) const;
};

// One extra node and its own retry state.
struct agentChild {
  agentSpec spec;
  processPtr pr;
  base::Duration backoff{0};
  base::Time retryAfter;
};

// The log file of a node: moved to "<path>.1" when over 8 MiB, then opened for appending
// (created 0600). The descriptor is returned; the caller closes it.
inline constexpr int64_t kMaxNodeLog = 8388608;
base::Result<int> openLog(const std::filesystem::path& path);

// Starts path argv[0] with the rest of argv, standard input /dev/null, both output streams
// appended to the log at log_path; a watcher records the exit. The child is not tied to the
// client's life (nodes outlive it by design; killStale finds them).
base::Result<processPtr> startNode(std::stop_token stop, const std::vector<std::string>& argv,
                                   const std::filesystem::path& log_path);

// The node name for a configured name and the host name the system reports.
std::string nodeNameFor(std::string_view configured, std::string_view host);

// Indexes in decimal joined with ",".
std::string devicesArg(const std::vector<int>& devices);

// The shortest plain decimal that reads back to v, without an exponent (8, 7.5, 0.1).
std::string plainDecimal(double v);

// GPU grouping for agents from a machine profile: one group per NVIDIA GPU of at least
// 4 GiB, at most 16; none for split "one", any other vendor, or fewer than two.
std::vector<std::vector<int>> groupsOf(const MachineProfile& profile, std::string_view split);

// The engine for the detected GPUs: engineFor, or "cpu" without GPUs when processor sharing
// is on and this system has a built-in processor build.
std::string chooseEngine(const std::vector<GPU>& gpus, bool share_cpu);

class Manager : public Sharing {
 public:
  Manager(Store& store, Platform& platform, std::filesystem::path dir, std::filesystem::path node_bin,
          Defaults defaults, base::Clock& clock);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Store& store;
  Platform& platform;
  const std::filesystem::path dir;
  std::filesystem::path NodeBin;
  std::function<GPUUse(ProcID)> GPUUseFn;
  std::function<CPUUse()> CPUUseFn;
  base::Duration UseEvery = std::chrono::seconds(5);
  std::function<std::vector<GPU>()> Detect;
  std::function<base::Result<processPtr>(std::stop_token, const std::vector<std::string>&,
                                         const std::filesystem::path&)>
      Start;
  std::function<base::Result<prepared>(std::stop_token, const std::string&)> Prep;
  base::Duration Tick = std::chrono::seconds(3);
  std::shared_ptr<RegistryStore> Registry;
  std::function<std::vector<std::vector<int>>(const std::string&)> Groups;

  // Sharing.
  ShareStatus Status() override;
  std::vector<GPU> GPUs() override;
  void Apply() override;
  void Stop() override;
  std::string LogTail(size_t n) override;
  std::filesystem::path Dir() const override { return dir; }

  // The steps below are the loop's; they are public for the tests that drive them.
  base::Result<prepared> prepare(std::stop_token stop, const std::string& engine);
  std::string nodeName(const Config& cfg) const;
  std::vector<std::string> nodeArgsFor(const prepared& p, int port, const agentSpec& spec, const Config& cfg);
  base::Status startNode(std::stop_token stop, const Config& cfg);
  void stopChild();
  void killStale();
  std::vector<agentSpec> plan();
  void stepAgents(std::stop_token stop, const Config& cfg);
  base::Status startAgent(std::stop_token stop, agentChild& a, const Config& cfg);
  void stopAgents();
  void killStaleAgents();
  void refreshOwned();

  // The main node process, or null.
  processPtr child() const { return child_; }
  const std::vector<agentChild>& agents() const { return agents_; }
  base::Duration backoff() const { return backoff_; }
  Fetcher& fetcher() { return fetcher_; }

 private:
  void loop(std::stop_token stop);
  void step(std::stop_token stop);
  void set(std::string_view state, std::string detail);
  // Why sharing must wait now, or nullopt when it may go on.
  std::optional<std::string> idleRefusal(const Config& cfg);
  std::optional<std::string> gpuRule(const Consent& c);
  std::optional<std::string> cpuRule(const Consent& c);
  void startInstallTasks(std::stop_token stop);
  void joinInstallTasks();
  // Removes token after 30 s unless pr exits first.
  void watchToken(const processPtr& pr, const std::filesystem::path& token);
  base::Result<std::string> joinToken(std::stop_token stop);

  Defaults defaults_;
  base::Clock& clock_;
  Fetcher fetcher_;
  InstallContext install_;
  std::atomic<bool> installing_{false};
  machineCache mach_;

  // Held across a whole Stop, so two callers never stop the nodes at once.
  std::mutex stop_mu_;
  // Guarded by mu_.
  mutable std::mutex mu_;
  ShareStatus st_;
  std::unique_ptr<std::jthread> loop_;
  std::vector<GPU> gpus_;
  std::optional<base::Time> gpusAt_;
  std::optional<prepared> prepared_;

  // The loop's own (Stop touches them only after the loop ended).
  processPtr child_;
  std::vector<agentSpec> planned_;
  std::vector<agentChild> agents_;
  base::Duration backoff_{0};
  base::Time retryAfter_;
  GPUUse use_;
  std::optional<base::Time> useAt_;
  ProcID useRoot_ = 0;
  CPUUse cpuRead_;
  std::optional<base::Time> cpuAt_;
  std::optional<base::Time> freeSince_;
  struct task {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<task> tasks_;
};

// The manager with the defaults: a downloader of its own (32768 bytes a second over 20 s),
// Tick 3 s, UseEvery 5 s, the real readings, detection, start, preparation and grouping, and
// the status "off". Registry is set by the caller.
std::unique_ptr<Manager> NewManager(Store& store, Platform& platform, const std::filesystem::path& dir,
                                    const std::filesystem::path& node_bin, const Defaults& defaults,
                                    base::Clock& clock = base::SystemClock());

}  // namespace velmor
