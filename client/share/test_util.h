// A sharing manager over a scratch data folder for tests: its own settings store, a
// platform client aimed at a gateway of the test's choice, a fake clock, and scripted
// node processes that end only when the test (or a kill) says so.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/app/platform.h"
#include "client/app/store.h"
#include "client/share/manager.h"
#include "net/client.h"
#include "testing/kit/scratch.h"

namespace velmor::testing {

// Process IDs far above any the kernel hands out, so killStale never finds them alive.
inline constexpr pid_t kScriptedPidBase = 0x7fff0000;

inline Consent SharingConsent() {
  Consent c;
  c.version = kConsentVersion;
  c.share = true;
  c.idle_only = false;
  return c;
}

class ManagerRig {
 public:
  explicit ManagerRig(std::string gateway = "http://127.0.0.1:9")
      : store_(OpenStore(dir_.path(), gateway).value()),
        platform_(gateway, std::make_shared<net::Client>(net::ClientOptions{})),
        m(*store_, platform_, dir_.path(), dir_.path() / "dravok", Defaults{}, clock) {
    // Every move of the clock wakes exactly one step.
    m.Tick = std::chrono::milliseconds(1);
    m.Start = [this](std::stop_token, const std::vector<std::string>& argv,
                     const std::filesystem::path& log) -> base::Result<processPtr> {
      std::lock_guard l(mu_);
      logs.push_back(log);
      if (!start_error.empty()) return base::Err(start_error);
      auto pr = std::make_shared<process>();
      pr->cmd = argv;
      pr->pid = kScriptedPidBase + static_cast<pid_t>(started.size());
      std::weak_ptr<process> weak = pr;
      pr->kill_tree = [weak] {
        if (auto p = weak.lock()) p->finish("signal: killed");
      };
      pr->kill = pr->kill_tree;
      started.push_back(pr);
      return pr;
    };
    m.Prep = [this](std::stop_token, const std::string& engine) -> base::Result<prepared> {
      std::lock_guard l(mu_);
      prep_engines.push_back(engine);
      if (!prep_error.empty()) return base::Err(prep_error);
      return prepared{.engine = engine, .engineDir = dir_.path() / "llama" / engine,
                      .refModel = dir_.path() / "ref" / "ref.gguf", .ca = dir_.path() / "ca.pem",
                      .controller = "https://controller.test"};
    };
    m.Detect = [this] {
      std::lock_guard l(mu_);
      return gpus;
    };
    m.GPUUseFn = [this](ProcID) {
      std::lock_guard l(mu_);
      return gpu_use;
    };
    m.CPUUseFn = [this] {
      std::lock_guard l(mu_);
      return cpu_use;
    };
  }
  ~ManagerRig() { m.Stop(); }

  // Saves the consent (and the key unless it is empty).
  void Share(const std::optional<Consent>& c, std::string key = "vk-test") {
    ASSERT_TRUE(store_->Update([&](Config& cfg) { cfg.consent = c; }));
    ASSERT_TRUE(store_->SetKey(key));
  }
  void Settings(const std::function<void(Config&)>& change) { ASSERT_TRUE(store_->Update(change)); }

  // Starts sharing and waits for the first step to end.
  void Apply() {
    m.Apply();
    clock.WaitForSleepers(1);
  }
  // Moves the clock on and waits for the step it wakes to end.
  void After(base::Duration d) {
    clock.Advance(d);
    clock.WaitForSleepers(1);
  }

  size_t Starts() {
    std::lock_guard l(mu_);
    return started.size();
  }
  size_t Preps() {
    std::lock_guard l(mu_);
    return prep_engines.size();
  }
  processPtr Last() {
    std::lock_guard l(mu_);
    return started.empty() ? nullptr : started.back();
  }
  void SetGPUUse(GPUUse u) {
    std::lock_guard l(mu_);
    gpu_use = u;
  }
  void SetCPUUse(CPUUse u) {
    std::lock_guard l(mu_);
    cpu_use = u;
  }
  void SetPrepError(std::string e) {
    std::lock_guard l(mu_);
    prep_error = std::move(e);
  }
  void SetStartError(std::string e) {
    std::lock_guard l(mu_);
    start_error = std::move(e);
  }
  void SetGPUs(std::vector<GPU> g) {
    std::lock_guard l(mu_);
    gpus = std::move(g);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  Store& store() { return *store_; }

 private:
  testkit::Scratch dir_;
  std::unique_ptr<Store> store_;
  Platform platform_;
  std::mutex mu_;

 public:
  base::FakeClock clock;
  Manager m;
  // Guarded by mu_ (read through the accessors while the loop runs).
  std::vector<processPtr> started;
  std::vector<std::filesystem::path> logs;
  std::vector<std::string> prep_engines;
  std::string prep_error, start_error;
  std::vector<GPU> gpus;
  GPUUse gpu_use;
  CPUUse cpu_use;
};

}  // namespace velmor::testing
