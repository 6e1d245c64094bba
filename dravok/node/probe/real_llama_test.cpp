// Probes the real llama.cpp programs in DV_LLAMA_DIR (a folder with bin/ and models/), so the
// fakes and the real tools are seen to agree. Skipped when DV_LLAMA_DIR is not set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dravok/node/probe/probe.h"
#include "testing/kit/real_llama.h"

namespace node {
namespace {

namespace fs = std::filesystem;

TEST(RealLlama, CpuBuildProbesOkAndAGpuNameFails) {
  auto llama = testkit::FindRealLlama("llama-cli");
  if (!llama) GTEST_SKIP() << "DV_LLAMA_DIR is not set: the real llama.cpp build is not probed";
  const fs::path bin = llama->bin, model = llama->model;
  ASSERT_TRUE(fs::exists(exe(bin, "llama-bench"))) << bin;
  ASSERT_TRUE(fs::exists(model)) << model;

  auto listing = run({}, true, exe(bin, "llama-cli").string(), {"--list-devices"});
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_NE(listing->find("Available devices:"), std::string::npos) << *listing;

  engineFlag engines;
  ASSERT_TRUE(engines.Set("cpu=" + bin.string()));
  ASSERT_TRUE(engines.Set("gpu=" + bin.string()));
  const auto d = probeAll({}, "real", engines, model.string(),
                          {.limit = std::chrono::minutes(2), .nvidia = [] { return std::vector<fit::HWFacts>{}; }});
  ASSERT_EQ(d.Backends.size(), 2u);
  const auto& cpu = d.Backends[0];
  EXPECT_EQ(cpu.Status, "ok") << cpu.Reason;
  EXPECT_TRUE(cpu.Devices.empty());  // a CPU-only build lists no accelerator
  ASSERT_TRUE(cpu.Bench);
  EXPECT_GT(cpu.Bench->PromptTokS, 0);
  EXPECT_GT(cpu.Bench->GenerateTokS, 0);
  // The real CPU build names only its RPC backend; the CPU ran the benchmark.
  EXPECT_EQ(cpu.Bench->Backend, "CPU");
  EXPECT_EQ(d.Backends[1].Status, "fail");
  EXPECT_EQ(d.Backends[1].Reason,
            "engine enumerated no accelerator device (a CPU-only build is named cpu…: -engine cpu=DIR)");
  EXPECT_FALSE(d.Backends[1].Bench) << "no benchmark is run without a device";
  ASSERT_FALSE(d.Roles.empty());
  EXPECT_EQ(d.Roles[0].Role, "chat");
  EXPECT_EQ(d.Roles[0].State, "ok");
  EXPECT_EQ(d.Class, "cpu");
}

}  // namespace
}  // namespace node
