// The sharing loop: the consent and switch, preparation, the idle-only rule, the main node
// and its agents, and the backoffs between attempts.
#include "client/share/manager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "base/strings.h"
#include "client/share/builds.h"
#include "client/share/gpus.h"
#include "net/client.h"

namespace velmor {

using namespace std::chrono_literals;

namespace {

constexpr auto kGPUCache = 5min;

// Sharing is wanted for the current consent form with sharing on and a saved key.
bool wanted(const Config& cfg, const Store& store) { return cfg.Sharing() && !store.Key().empty(); }

base::Duration clampDur(base::Duration d, base::Duration lo, base::Duration hi) { return std::clamp(d, lo, hi); }

std::string percent(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

// The processor is a last resort: it is taken when no GPU engine applies, the consent allows it
// and a built-in cpu build is listed for this system. An empty result makes step report "no-gpu".
std::string chooseEngine(const std::vector<GPU>& gpus, bool share_cpu) {
  std::string engine = engineFor(gpus);
  if (engine.empty() && share_cpu && !BuiltInLlamaFiles(base::StrCat(kBuildOS, "/cpu")).empty()) engine = "cpu";
  return engine;
}

Manager::Manager(Store& store, Platform& platform, std::filesystem::path dir, std::filesystem::path node_bin,
                 Defaults defaults, base::Clock& clock)
    : store(store),
      platform(platform),
      dir(std::move(dir)),
      NodeBin(std::move(node_bin)),
      defaults_(std::move(defaults)),
      clock_(clock),
      mach_(clock) {
  st_.since = clock_.Now();
  // The constructor parameter dir has been moved from by now, so the member is read through this.
  install_.data = this->dir;
  install_.fetcher = &fetcher_;
  install_.defaults = defaults_;
  install_.installing = &installing_;
  // Takes mu_ because the install tasks run on their own threads while the loop may be storing
  // prepared_.
  install_.prepared = [this]() -> std::optional<PreparedInstall> {
    std::lock_guard l(mu_);
    if (!prepared_) return std::nullopt;
    return PreparedInstall{.engine = prepared_->engine, .sd_dir = prepared_->sdDir};
  };
}

Manager::~Manager() {
  // The loop ends with the manager; node processes are left running on purpose (the next
  // client start finds them through their process-ID files).
  std::unique_ptr<std::jthread> loop;
  {
    std::lock_guard l(mu_);
    loop = std::move(loop_);
  }
  // Destroying the jthread requests a stop and joins. That must happen after mu_ is released,
  // because the loop takes mu_ in set and step and could not finish otherwise.
  loop.reset();
}

std::unique_ptr<Manager> NewManager(Store& store, Platform& platform, const std::filesystem::path& dir,
                                    const std::filesystem::path& node_bin, const Defaults& defaults,
                                    base::Clock& clock) {
  auto m = std::make_unique<Manager>(store, platform, dir, node_bin, defaults, clock);
  m->fetcher().Client = std::make_shared<net::Client>(net::ClientOptions{.ca_file = defaults.extra_ca_file});
  m->fetcher().MinRate = 32768;
  m->fetcher().Window = 20s;
  m->GPUUseFn = [](ProcID root) { return readGPUUse(root); };
  m->CPUUseFn = [] { return readCPUUse(); };
  m->Detect = [] { return detectGPUs(); };
  m->Start = [](std::stop_token stop, const std::vector<std::string>& argv, const std::filesystem::path& log) {
    return startNode(std::move(stop), argv, log);
  };
  // Prep is stored in the manager it points to, and moving the unique_ptr does not change that
  // address.
  Manager* raw = m.get();
  m->Prep = [raw](std::stop_token stop, const std::string& engine) { return raw->prepare(std::move(stop), engine); };
  // std::function needs a copyable callable and machineCache holds a mutex, so the hook shares the
  // cache through a pointer.
  auto cache = std::make_shared<machineCache>(clock);
  m->Groups = [cache](const std::string& split) { return groupsOf(cache->get(), split); };
  return m;
}

ShareStatus Manager::Status() {
  std::lock_guard l(mu_);
  return st_;
}

// The since time marks when the state began: a new detail under the same state, such as a changed
// percentage while waiting, leaves it alone.
void Manager::set(std::string_view state, std::string detail) {
  std::lock_guard l(mu_);
  if (st_.state != state) {
    st_.since = clock_.Now();
    st_.state = std::string(state);
  }
  st_.detail = std::move(detail);
}

std::vector<GPU> Manager::GPUs() {
  {
    std::lock_guard l(mu_);
    if (gpusAt_ && clock_.Now() - *gpusAt_ < kGPUCache) return gpus_;
  }
  // Detection runs without mu_ so that Status does not wait for it; two callers may then both
  // detect, and the list stored last stays. An empty list is cached for the five minutes as well.
  std::vector<GPU> found = Detect ? Detect() : std::vector<GPU>{};
  for (GPU& g : found) g = describe(g);
  std::lock_guard l(mu_);
  gpus_ = found;
  gpusAt_ = clock_.Now();
  return found;
}

void Manager::Apply() {
  const bool want = wanted(store.Get(), store);
  {
    std::lock_guard l(mu_);
    if (want) {
      if (!loop_) loop_ = std::make_unique<std::jthread>([this](std::stop_token stop) { loop(stop); });
      return;
    }
    if (!loop_) return;
  }
  Stop();
}

// stop_mu_ makes concurrent stops wait for each other, while mu_ is held just long enough to take
// the loop, which needs it to finish its step. The child is stopped after the join, when that loop
// can no longer start or replace it.
void Manager::Stop() {
  std::lock_guard stopping(stop_mu_);
  std::unique_ptr<std::jthread> loop;
  {
    std::lock_guard l(mu_);
    loop = std::move(loop_);
  }
  if (loop) {
    loop->request_stop();
    loop->join();
  }
  stopChild();
  set("off", "");
}

// The first step runs at once, with Tick between later ones. Registry is read here, so it has to
// be set before Apply starts the loop. The install tasks are joined last because they use members
// of this manager.
void Manager::loop(std::stop_token stop) {
  install_.registry = Registry.get();
  do {
    step(stop);
  } while (clock_.SleepFor(Tick, stop));
  joinInstallTasks();
}

void Manager::startInstallTasks(std::stop_token stop) {
  std::erase_if(tasks_, [](task& t) {
    if (!t.done->load()) return false;
    t.th.join();
    return true;
  });
  // Without a registry there is nothing to install, and a running install takes both kinds.
  if (!Registry || installing_.load()) return;
  for (auto fn : {&installRequested, &installDescribed}) {
    // The flag is shared because the list entry may move while the thread still has to write to
    // it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(task{std::thread([this, fn, stop, done] {
                            fn(stop, install_);
                            done->store(true);
                          }),
                          done});
  }
}

void Manager::joinInstallTasks() {
  for (task& t : tasks_) t.th.join();
  tasks_.clear();
}

// One pass through the stages in order: consent, a child that died, preparation, the idle rule,
// then start or upkeep. A failure returns and leaves the retry to a later pass. The failures grow
// the same backoff_, which goes back to zero when a later pass finds the child still running and
// allowed.
void Manager::step(std::stop_token stop) {
  const Config cfg = store.Get();
  if (!wanted(cfg, store)) {
    stopChild();
    set("off", "");
    return;
  }
  const Consent& consent = *cfg.consent;

  if (child_ && child_->exited()) {
    const std::string reason = child_->err();
    child_.reset();
    refreshOwned();
    // "node.pid" names a main node only while one is believed to run.
    std::error_code ec;
    std::filesystem::remove(agentSpec{}.pidFile(dir), ec);
    {
      std::lock_guard l(mu_);
      ++st_.restarts;
    }
    // From zero, a node that keeps dying before the next pass waits 5, 15, 45 and then 120 s.
    backoff_ = clampDur(3 * backoff_, 5s, 120s);
    retryAfter_ = clock_.Now() + backoff_;
    set("error", base::StrCat("节点停了（", reason, "），",
                              std::chrono::duration_cast<std::chrono::seconds>(backoff_).count(), " 秒后重试"));
    return;
  }

  bool have;
  {
    std::lock_guard l(mu_);
    have = prepared_.has_value();
  }
  if (!have) {
    if (clock_.Now() < retryAfter_) return;
    const std::string engine = chooseEngine(GPUs(), consent.share_cpu);
    if (engine.empty()) {
      set("no-gpu", "没有找到这个客户端能用的 GPU（没有显卡的电脑可以在共享设置里改为共享处理器）");
      return;
    }
    {
      std::lock_guard l(mu_);
      st_.engine = engine;
    }
    auto p = Prep ? Prep(stop, engine) : base::Result<prepared>(base::Err("no preparation"));
    if (!p) {
      // A preparation cut short by a stop is no failure and sets neither error nor backoff.
      if (stop.stop_requested()) return;
      backoff_ = clampDur(2 * backoff_, 15s, 300s);
      retryAfter_ = clock_.Now() + backoff_;
      set("error", p.error().message());
      return;
    }
    std::lock_guard l(mu_);
    prepared_ = std::move(*p);
  }

  if (auto why = idleRefusal(cfg)) {
    if (child_) stopChild();
    set("waiting", std::move(*why));
    return;
  }
  if (child_) {
    set("running", "");
    backoff_ = 0s;
    startInstallTasks(stop);
    stepAgents(stop, cfg);
    return;
  }
  if (clock_.Now() < retryAfter_) return;
  if (auto st = startNode(stop, cfg); !st) {
    // Grows from what earlier failures left: after one failed preparation with its 15 s, the first
    // failed start waits 30 s, not 10.
    backoff_ = clampDur(2 * backoff_, 10s, 300s);
    retryAfter_ = clock_.Now() + backoff_;
    set("error", st.error().message());
    return;
  }
  set("running", "");
  stepAgents(stop, cfg);
}

std::optional<std::string> Manager::idleRefusal(const Config& cfg) {
  const Consent& c = *cfg.consent;
  if (!c.idle_only) return std::nullopt;
  std::optional<std::string> why = gpuRule(c);
  bool cpu;
  {
    std::lock_guard l(mu_);
    cpu = prepared_ && prepared_->engine == "cpu";
  }
  if (cpu) why = cpuRule(c);
  return why;
}

std::optional<std::string> Manager::gpuRule(const Consent& c) {
  const ProcID root = child_ ? static_cast<ProcID>(child_->pid) : 0;
  const base::Time now = clock_.Now();
  // A reading is taken relative to one node process, so a started or stopped node forces a new one
  // before UseEvery has passed.
  if (!useAt_ || now - *useAt_ >= UseEvery || useRoot_ != root) {
    use_ = GPUUseFn ? GPUUseFn(root) : GPUUse{};
    useAt_ = now;
    useRoot_ = root;
  }
  // With a node running, the load counts only if it can be attributed, as the node's own work
  // could otherwise pass for the user's.
  if (use_.Known && (!child_ || use_.Attributed)) {
    if (use_.Pct >= 20) {
      freeSince_.reset();
      return base::StrCat("显卡正在被你的程序使用（", use_.Who.empty() ? "别的程序" : use_.Who, " 占 ",
                          percent(use_.Pct), "%），空闲后才共享");
    }
    if (!freeSince_) freeSince_ = now;
    // The waiting time applies before a start only. With idle_minutes at 10, a GPU free for 9
    // minutes refuses and one free for 10 passes.
    if (!child_ && now - *freeSince_ < std::chrono::minutes(c.idle_minutes))
      return base::StrCat("显卡空闲满 ", c.idle_minutes, " 分钟后才共享");
    return std::nullopt;
  }
  // An unreadable load blocks a start but does not stop a node that is running.
  if (!child_) return "这台电脑的显卡暂时没法判断是否被你使用；在设置里选择“随时共享”后才会共享";
  return std::nullopt;
}

// The load is read only while no node runs, so a running node's own work does not enter the
// figure. Use of 30 or more clears the idle time, which then has to be served in full.
std::optional<std::string> Manager::cpuRule(const Consent& c) {
  // A running processor node is never stopped for processor load.
  if (child_) return std::nullopt;
  const base::Time now = clock_.Now();
  if (!cpuAt_ || now - *cpuAt_ >= UseEvery) {
    cpuRead_ = CPUUseFn ? CPUUseFn() : CPUUse{};
    cpuAt_ = now;
  }
  if (!cpuRead_.Known) return "这台电脑的处理器占用暂时读不到；在设置里选择“随时共享”后才会共享";
  if (cpuRead_.Pct >= 30) {
    freeSince_.reset();
    return base::StrCat("处理器正在被你的程序使用（约 ", percent(cpuRead_.Pct), "%），空闲后才共享");
  }
  if (!freeSince_) freeSince_ = now;
  if (now - *freeSince_ < std::chrono::minutes(c.idle_minutes))
    return base::StrCat("处理器空闲满 ", c.idle_minutes, " 分钟后才共享");
  return std::nullopt;
}

}  // namespace velmor
