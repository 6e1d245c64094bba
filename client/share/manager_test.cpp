// The sharing loop on a fake clock with scripted node processes: when sharing is on, the
// backoffs after exits and failures, the idle-only rule, the engine choice and the status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/share/busy.h"
#include "client/share/test_util.h"
#include "testing/platform/fakeplatform.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using velmor::testing::ManagerRig;
using velmor::testing::SharingConsent;

// A card that gets the vulkan build, so the GPU rule alone decides.
GPU Radeon() { return GPU{.name = "AMD Radeon RX 7900 XTX", .vendor = "amd", .vram_gib = 24}; }

class ManagerLoop : public ::testing::Test {
 protected:
  ManagerLoop() { rig.SetGPUs({Radeon()}); }
  ManagerRig rig;
};

TEST_F(ManagerLoop, OffWithoutCurrentConsentSwitchOrKey) {
  struct Case {
    std::string name;
    std::optional<Consent> consent;
    std::string key;
  };
  Consent v1 = SharingConsent();
  v1.version = 1;
  Consent off = SharingConsent();
  off.share = false;
  const std::vector<Case> cases = {
      {"no consent", std::nullopt, "vk-test"},
      {"version 1", v1, "vk-test"},
      {"share off", off, "vk-test"},
      {"no key", SharingConsent(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From a running node, Apply with the new settings stops it.
    rig.Share(SharingConsent());
    rig.Apply();
    ASSERT_EQ(rig.m.Status().state, "running");
    processPtr node = rig.Last();
    rig.Share(c.consent, c.key);
    rig.m.Apply();
    EXPECT_EQ(rig.clock.Sleepers(), 0u);
    EXPECT_TRUE(node->exited());
    EXPECT_EQ(rig.m.Status().state, "off");
    EXPECT_EQ(rig.m.Status().detail, "");
    // A second Apply with sharing still unwanted starts nothing.
    const size_t starts = rig.Starts();
    rig.m.Apply();
    EXPECT_EQ(rig.clock.Sleepers(), 0u);
    EXPECT_EQ(rig.Starts(), starts);
  }
}

TEST_F(ManagerLoop, ApplyTwiceRunsOneLoop) {
  rig.Share(SharingConsent());
  rig.m.Apply();
  rig.m.Apply();
  rig.clock.WaitForSleepers(1);
  rig.m.Apply();
  EXPECT_EQ(rig.clock.Sleepers(), 1u);
  EXPECT_EQ(rig.Starts(), 1u);
  EXPECT_EQ(rig.Preps(), 1u);
  rig.After(3s);
  EXPECT_EQ(rig.Starts(), 1u);
}

TEST_F(ManagerLoop, ExitBackoffsGrowAndResetOnceTheNodeHolds) {
  rig.Share(SharingConsent());
  rig.Apply();
  ASSERT_EQ(rig.Starts(), 1u);
  const std::vector<int> waits = {5, 15, 45, 120, 120};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    rig.Last()->finish("exit status 3");
    rig.After(1s);
    ShareStatus st = rig.m.Status();
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.detail, "节点停了（exit status 3），" + std::to_string(waits[i]) + " 秒后重试");
    EXPECT_EQ(st.restarts, static_cast<int>(i + 1));
    // Not before the backoff has passed.
    rig.After(std::chrono::seconds(waits[i]) - 1s);
    EXPECT_EQ(rig.Starts(), i + 1);
    rig.After(1s);
    EXPECT_EQ(rig.Starts(), i + 2);
    EXPECT_EQ(rig.m.Status().state, "running");
  }
  // A step that finds the node still running resets the backoff.
  rig.After(3s);
  EXPECT_EQ(rig.m.backoff(), 0s);
  rig.Last()->finish("exit status 3");
  rig.After(3s);
  EXPECT_EQ(rig.m.Status().detail, "节点停了（exit status 3），5 秒后重试");
  EXPECT_EQ(rig.m.Status().restarts, 6);
  EXPECT_EQ(rig.Preps(), 1u);  // preparation happens once
}

TEST_F(ManagerLoop, PreparationAndStartFailuresBackOff) {
  struct Case {
    std::string name;
    bool prep;  // the preparation fails, else the start
    std::vector<int> waits;
  };
  const std::vector<Case> cases = {
      {"preparation", true, {15, 30, 60, 120, 240, 300, 300}},
      {"start", false, {10, 20, 40, 80, 160, 300, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig r;
    r.SetGPUs({Radeon()});
    r.Share(SharingConsent());
    (c.prep ? r.SetPrepError("no way") : r.SetStartError("cannot start"));
    r.Apply();
    auto tries = [&] { return c.prep ? r.Preps() : r.logs.size(); };
    EXPECT_EQ(tries(), 1u);
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_EQ(r.m.Status().state, "error");
      EXPECT_EQ(r.m.Status().detail, c.prep ? "no way" : "cannot start");
      EXPECT_EQ(r.m.backoff(), std::chrono::seconds(c.waits[i]));
      r.After(std::chrono::seconds(c.waits[i]) - 1s);
      EXPECT_EQ(tries(), i + 1);
      r.After(1s);
      EXPECT_EQ(tries(), i + 2);
    }
    // Once it works, the node runs and the next step resets the backoff.
    r.SetPrepError("");
    r.SetStartError("");
    r.After(300s);
    EXPECT_EQ(r.m.Status().state, "running");
    r.After(3s);
    EXPECT_EQ(r.m.backoff(), 0s);
  }
}

TEST_F(ManagerLoop, IdleRuleOnOneStep) {
  struct Case {
    std::string name;
    bool idle_only;
    int idle_minutes;
    GPUUse use;
    std::string state, detail;
    bool real_reading = false;  // this computer's own reading instead of the rig's
  };
  const std::string unknown = "这台电脑的显卡暂时没法判断是否被你使用；在设置里选择“随时共享”后才会共享";
  const std::vector<Case> cases = {
      {"19.6 % is idle", true, 0, {.Known = true, .Attributed = true, .Pct = 19.6}, "running", ""},
      {"20 % is busy", true, 0, {.Known = true, .Attributed = true, .Pct = 20, .Who = "game.exe"}, "waiting",
       "显卡正在被你的程序使用（game.exe 占 20%），空闲后才共享"},
      {"busy, no name", true, 0, {.Known = true, .Pct = 55.4}, "waiting",
       "显卡正在被你的程序使用（别的程序 占 55%），空闲后才共享"},
      {"idle, minutes to wait", true, 5, {.Known = true, .Pct = 0}, "waiting", "显卡空闲满 5 分钟后才共享"},
      {"unknown reading", true, 0, {}, "waiting", unknown},
      {"unknown reading, any time", false, 0, {}, "running", ""},
      // No per-program GPU counters here: the idle rule never takes the GPU for free.
      {"this computer's reading", true, 0, {}, "waiting", unknown, true},
      {"this computer's reading, any time", false, 0, {}, "running", "", true},
      {"busy, any time", false, 0, {.Known = true, .Pct = 99}, "running", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig r;
    r.SetGPUs({Radeon()});
    Consent consent = SharingConsent();
    consent.idle_only = c.idle_only;
    consent.idle_minutes = c.idle_minutes;
    r.Share(consent);
    r.SetGPUUse(c.use);
    if (c.real_reading) r.m.GPUUseFn = [](ProcID root) { return readGPUUse(root); };
    r.Apply();
    EXPECT_EQ(r.m.Status().state, c.state);
    EXPECT_EQ(r.m.Status().detail, c.detail);
    EXPECT_EQ(r.Starts(), c.state == "running" ? 1u : 0u);
    EXPECT_EQ(r.m.Status().engine, "vulkan");
  }
}

TEST_F(ManagerLoop, IdleTimerRestartsAfterABusyReading) {
  Consent consent = SharingConsent();
  consent.idle_only = true;
  consent.idle_minutes = 5;
  rig.Share(consent);
  rig.SetGPUUse({.Known = true, .Attributed = true, .Pct = 3});
  rig.Apply();  // idle from t = 0
  rig.After(4min);
  EXPECT_EQ(rig.m.Status().state, "waiting");
  rig.SetGPUUse({.Known = true, .Attributed = true, .Pct = 40});
  rig.After(30s);  // busy at 4:30: the timer starts over
  EXPECT_EQ(rig.m.Status().detail, "显卡正在被你的程序使用（别的程序 占 40%），空闲后才共享");
  rig.SetGPUUse({.Known = true, .Attributed = true, .Pct = 3});
  rig.After(30s);  // idle again from 5:00
  rig.After(4min + 50s);
  EXPECT_EQ(rig.m.Status().state, "waiting");
  EXPECT_EQ(rig.Starts(), 0u);
  rig.After(10s);  // 10:00, five minutes after the idle period began
  EXPECT_EQ(rig.m.Status().state, "running");
  EXPECT_EQ(rig.Starts(), 1u);
}

TEST_F(ManagerLoop, RunningNodeStopsOnlyForAnAttributedBusyReading) {
  Consent consent = SharingConsent();
  consent.idle_only = true;
  rig.Share(consent);
  rig.SetGPUUse({.Known = true, .Attributed = true, .Pct = 0});
  rig.Apply();
  ASSERT_EQ(rig.m.Status().state, "running");
  processPtr node = rig.Last();
  // Unknown, or not told apart from the node's own use: the node keeps running.
  for (GPUUse u : {GPUUse{}, GPUUse{.Known = true, .Attributed = false, .Pct = 90}}) {
    rig.SetGPUUse(u);
    rig.After(5s);
    EXPECT_EQ(rig.m.Status().state, "running");
    EXPECT_FALSE(node->exited());
  }
  rig.SetGPUUse({.Known = true, .Attributed = true, .Pct = 25, .Who = "blender"});
  rig.After(5s);
  EXPECT_TRUE(node->exited());
  EXPECT_EQ(rig.m.Status().state, "waiting");
  EXPECT_EQ(rig.m.Status().detail, "显卡正在被你的程序使用（blender 占 25%），空闲后才共享");
  EXPECT_FALSE(rig.m.child());
  EXPECT_EQ(rig.m.Status().restarts, 0);  // a stop is not an exit
}

TEST_F(ManagerLoop, ReadingReusedForFiveSeconds) {
  Consent consent = SharingConsent();
  consent.idle_only = true;
  rig.Share(consent);
  rig.SetGPUUse({.Known = true, .Attributed = true, .Pct = 50});
  rig.Apply();
  rig.SetGPUUse({.Known = true, .Attributed = true, .Pct = 0});
  rig.After(3s);  // the busy reading is 3 s old: still used
  EXPECT_EQ(rig.m.Status().state, "waiting");
  rig.After(3s);
  EXPECT_EQ(rig.m.Status().state, "running");
}

TEST_F(ManagerLoop, ProcessorRule) {
  rig.SetGPUs({});
  Consent consent = SharingConsent();
  consent.idle_only = true;
  consent.share_cpu = true;
  rig.Share(consent);
  struct Step {
    CPUUse use;
    std::string state, detail;
  };
  const std::vector<Step> steps = {
      {{}, "waiting", "这台电脑的处理器占用暂时读不到；在设置里选择“随时共享”后才会共享"},
      {{.Known = true, .Pct = 30}, "waiting", "处理器正在被你的程序使用（约 30%），空闲后才共享"},
      {{.Known = true, .Pct = 29.4}, "running", ""},
      {{.Known = true, .Pct = 95}, "running", ""},  // a processor node is not stopped for load
      {{}, "running", ""},
  };
  bool first = true;
  for (const Step& s : steps) {
    rig.SetCPUUse(s.use);
    if (first) rig.Apply();
    else rig.After(5s);
    first = false;
    EXPECT_EQ(rig.m.Status().state, s.state) << s.use.Pct;
    EXPECT_EQ(rig.m.Status().detail, s.detail) << s.use.Pct;
  }
  EXPECT_EQ(rig.Starts(), 1u);
  EXPECT_EQ(rig.m.Status().engine, "cpu");
}

TEST_F(ManagerLoop, NoGPUUnlessTheProcessorIsShared) {
  rig.SetGPUs({});
  rig.Share(SharingConsent());
  rig.Apply();
  EXPECT_EQ(rig.m.Status().state, "no-gpu");
  EXPECT_EQ(rig.m.Status().detail, "没有找到这个客户端能用的 GPU（没有显卡的电脑可以在共享设置里改为共享处理器）");
  EXPECT_EQ(rig.Preps(), 0u);
  rig.After(3s);
  EXPECT_EQ(rig.m.Status().state, "no-gpu");  // tried again, no backoff
  rig.Settings([](Config& c) { c.consent->share_cpu = true; });
  rig.After(3s);
  EXPECT_EQ(rig.prep_engines, std::vector<std::string>{"cpu"});
  EXPECT_EQ(rig.m.Status().engine, "cpu");
  EXPECT_EQ(rig.m.Status().state, "running");
}

TEST_F(ManagerLoop, SinceMovesOnlyWithTheStateName) {
  rig.Share(SharingConsent());
  const base::Time t0 = rig.clock.Now();
  EXPECT_EQ(rig.m.Status().since, t0);
  rig.SetPrepError("first");
  rig.clock.Advance(1s);
  rig.Apply();
  EXPECT_EQ(rig.m.Status().detail, "first");
  const base::Time t_error = rig.m.Status().since;
  EXPECT_EQ(t_error, t0 + 1s);
  rig.SetPrepError("second");
  rig.After(15s);
  EXPECT_EQ(rig.m.Status().detail, "second");
  EXPECT_EQ(rig.m.Status().since, t_error);
  rig.SetPrepError("");
  rig.After(30s);
  EXPECT_EQ(rig.m.Status().state, "running");
  EXPECT_EQ(rig.m.Status().since, t0 + 46s);
  rig.m.Stop();
  EXPECT_EQ(rig.m.Status().state, "off");
  EXPECT_EQ(rig.m.Status().since, t0 + 46s);  // Stop sets "off" at the same fake instant
}

TEST_F(ManagerLoop, StatusJSON) {
  rig.Share(SharingConsent());
  EXPECT_EQ(base::json::Encode(rig.m.Status()).value(), R"({"state":"off","since":"2024-01-01T00:00:00Z"})");
  rig.Apply();
  rig.Last()->finish("exit status 1");
  rig.After(500ms);
  EXPECT_EQ(base::json::Encode(rig.m.Status()).value(),
            R"({"state":"error","detail":"节点停了（exit status 1），5 秒后重试","engine":"vulkan",)"
            R"("since":"2024-01-01T00:00:00.5Z","restarts":1})");
}

TEST_F(ManagerLoop, AgentsBackOffUntilOneHolds) {
  // The agent's start fails to join (no gateway): retried after 10, 20, 40 s while the
  // main node keeps running.
  rig.m.Groups = [](const std::string&) { return std::vector<std::vector<int>>{{0}, {1}}; };
  rig.Share(SharingConsent());
  rig.Apply();
  ASSERT_EQ(rig.m.agents().size(), 1u);
  EXPECT_FALSE(rig.m.agents()[0].pr);
  EXPECT_EQ(rig.m.agents()[0].backoff, 10s);
  rig.After(10s);
  EXPECT_EQ(rig.m.agents()[0].backoff, 20s);
  rig.After(20s);
  EXPECT_EQ(rig.m.agents()[0].backoff, 40s);
  EXPECT_EQ(rig.m.Status().state, "running");
  EXPECT_EQ(rig.Starts(), 1u);
}

TEST(ManagerAgents, AnAgentThatDiesAtOnceBacksOffLikeTheMainNode) {
  fakeplatform::FakePlatform gw;
  gw.AddAccount({.name = "owner", .key = "vk-test"});
  ManagerRig rig(gw.URL());
  rig.SetGPUs({Radeon()});
  rig.m.Groups = [](const std::string&) { return std::vector<std::vector<int>>{{0}, {1}}; };
  rig.Share(SharingConsent());
  rig.Apply();
  ASSERT_EQ(rig.Starts(), 2u);  // the main node and the agent
  EXPECT_EQ(gw.Count("/v1/contribute"), 1u);
  EXPECT_THAT(rig.Last()->cmd, ::testing::IsSupersetOf(std::vector<std::string>{"-devices", "1"}));
  // Each start holds for less than a step: 5, 15, 45, 120 s between the starts, one join each.
  const std::vector<int> waits = {5, 15, 45, 120, 120};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    rig.Last()->finish("exit status 2");
    rig.After(1s);
    EXPECT_EQ(rig.m.agents()[0].backoff, std::chrono::seconds(waits[i]));
    rig.After(std::chrono::seconds(waits[i]) - 1s);
    EXPECT_EQ(rig.Starts(), i + 2);
    rig.After(1s);
    EXPECT_EQ(rig.Starts(), i + 3);
    EXPECT_EQ(gw.Count("/v1/contribute"), i + 2);
  }
  // Found running by a later step: the next exit waits 5 s again.
  rig.After(1s);
  EXPECT_EQ(rig.m.agents()[0].backoff, 0s);
  rig.Last()->finish("exit status 2");
  rig.After(1s);
  EXPECT_EQ(rig.m.agents()[0].backoff, 5s);
  EXPECT_EQ(rig.m.Status().state, "running");
  EXPECT_EQ(rig.m.Status().restarts, 0);  // agents never count as the main node's exits
}

}  // namespace
}  // namespace velmor
