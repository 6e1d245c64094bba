/*
 * Checks the claim functions with hand-built backends and descriptors, so neither a GPU nor an
 * engine is needed. Small builders make the inputs, and Claims flattens certificates into strings
 * that the case tables can compare. NvidiaReader is replaced by counting lambdas, while readNvidia
 * runs against a fake nvidia-smi placed on PATH. Class names and role permissions come from the
 * built-in manifest, so a change to it can alter the expected results here.
 */
#include "dravok/node/probe/roles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dravok/node/probe/test_util.h"
#include "fit/smi.h"
#include "platform/system.h"
#include "testing/fakes/faketools.h"

namespace node {
namespace {

// One fixed time for all certificates, so that whole RoleCert values can be compared for equality.
const base::Time kAt = base::Time::FromUnix(1760000000);

// Fills both MB fields with total_mb and derives the last field by dividing by 1024 as a double,
// so 24000 gives 23.4375 and not 23.
wire::Device Dev(std::string id, std::string backend, std::string name, int64_t total_mb) {
  return {std::move(id), std::move(backend), std::move(name), total_mb, total_mb, static_cast<double>(total_mb) / 1024};
}

// Passing std::nullopt as bench builds a backend that works but has no benchmark, the state
// certifyRoles skips even when the status is "ok".
wire::BackendStatus Backend(std::string engine, std::string kind, std::string status,
                            std::optional<wire::BenchResult> bench, std::vector<wire::Device> devices = {}) {
  wire::BackendStatus b;
  b.Engine = std::move(engine);
  b.Kind = std::move(kind);
  b.Status = std::move(status);
  b.Bench = std::move(bench);
  b.Devices = std::move(devices);
  return b;
}

// Keeps the order of the certificates, so the comparisons also pin the order of claims. Rates and
// times are left out and need checks of their own.
std::vector<std::string> Claims(const std::vector<wire::RoleCert>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.Role + " " + c.State + " " + c.Runtime + " " + c.Backend);
  return out;
}

TEST(CertifyRoles, FirstClaimOfEachRoleWins) {
  const wire::BenchResult cuda{"CUDA", 900, 90, "RTX"};
  const wire::BenchResult vk{"Vulkan", 500, 50, ""};
  const wire::BenchResult sd{"stable-diffusion.cpp", 0, 0, ""};
  const wire::BenchResult comfy{"ComfyUI 0.3", 0, 0, "RTX"};
  struct Case {
    std::string name;
    std::vector<wire::BackendStatus> backends;
    std::vector<std::string> claims;
  };
  // The order of backends in each case is part of the input: swapping the comfyui and sdcpp
  // entries would change image from "derived" to "ok" and its runtime to sd.cpp.
  const std::vector<Case> cases = {
      {"two ok llama backends: the first claims",
       {Backend("a", "", "ok", cuda), Backend("b", "", "ok", vk)},
       {"chat ok llama.cpp CUDA", "embedding derived llama.cpp CUDA"}},
      {"ok without a bench claims nothing",
       {Backend("a", "", "ok", std::nullopt), Backend("b", "", "ok", vk)},
       {"chat ok llama.cpp Vulkan", "embedding derived llama.cpp Vulkan"}},
      {"failed backends claim nothing", {Backend("a", "", "fail", cuda), Backend("s", "sdcpp", "fail", sd)}, {}},
      {"sd.cpp before ComfyUI takes image and video",
       {Backend("c", "comfyui", "ok", comfy), Backend("s", "sdcpp", "ok", sd)},
       {"image derived comfyui ComfyUI 0.3", "video derived comfyui ComfyUI 0.3"}},
      {"every kind",
       {Backend("s", "sdcpp", "ok", sd), Backend("a", "", "ok", cuda), Backend("c", "comfyui", "ok", comfy)},
       {"image ok sd.cpp stable-diffusion.cpp", "video derived sd.cpp stable-diffusion.cpp", "chat ok llama.cpp CUDA",
        "embedding derived llama.cpp CUDA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Claims(certifyRoles(c.backends, kAt)), c.claims);
  }
  const auto certs = certifyRoles({Backend("a", "", "ok", cuda)}, kAt);
  ASSERT_EQ(certs.size(), 2u);
  // The two rates change places between the types: BenchResult holds the prompt rate 900 before
  // the generation rate 90, while RoleCert holds TokS 90 before PromptS 900. The embedding
  // certificate keeps TokS at 0 because its table row does not copy the generation rate.
  EXPECT_EQ(certs[0], (wire::RoleCert{"chat", "ok", "llama.cpp", "CUDA", 90, 900, kAt}));
  EXPECT_EQ(certs[1], (wire::RoleCert{"embedding", "derived", "llama.cpp", "CUDA", 0, 900, kAt}));
}

// Builds a fact with its vendor set, as a card reader would give it; classOf leaves the vendor
// empty for a Vulkan device.
fit::HWFacts Nvidia(std::string name, std::string cc, int64_t total_b) {
  fit::HWFacts f;
  f.Vendor = "nvidia";
  f.Name = std::move(name);
  f.CC = std::move(cc);
  f.TotalB = total_b;
  return f;
}

TEST(ClassOf, FactsFromDevicesAndTheNvidiaReader) {
  const wire::BenchResult bench{"x", 1, 1, ""};
  // Both lambdas count their calls in this variable, which shows whether classOf consulted the
  // reader at all and not just what it returned.
  int reads = 0;
  const NvidiaReader reader = [&] {
    ++reads;
    return std::vector<fit::HWFacts>{Nvidia("NVIDIA GeForce RTX 3090", "8.6", 24LL << 30)};
  };
  const NvidiaReader failing = [&] {
    ++reads;
    return std::vector<fit::HWFacts>{};
  };

  // Vulkan on an NVIDIA card: the name tells the vendor.
  auto [cls, facts] = classOf({Backend("vk", "", "ok", bench,
                                       {Dev("Vulkan0", "Vulkan", "NVIDIA GeForce RTX 4090", 24000),
                                        Dev("Vulkan0", "Vulkan", "NVIDIA GeForce RTX 4090", 24000)})},
                              reader);
  // The card is an NVIDIA one, but its backend is Vulkan and not CUDA, so the reader is never
  // called.
  EXPECT_EQ(reads, 0);
  ASSERT_EQ(facts.size(), 1u);  // one per distinct ID and name
  EXPECT_EQ(facts[0].Vendor, "");
  EXPECT_EQ(facts[0].Name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(facts[0].TotalB, 24000LL * 1048576);
  EXPECT_EQ(cls, BuiltinManifest().Classify(facts[0]).ID);
  EXPECT_THAT(cls, ::testing::StartsWith("nvidia-"));

  // CUDA devices come from the reader, ahead of the others.
  const auto cuda = Backend("cuda", "", "ok", bench, {Dev("CUDA0", "CUDA", "NVIDIA GeForce RTX 3090", 24000)});
  const auto metal = Backend("mtl", "", "ok", bench, {Dev("MTL0", "MTL", "Apple M2 Max", 32000)});
  // Metal is passed first on purpose: the card from the reader must still land at the front and
  // decide the class.
  std::tie(cls, facts) = classOf({metal, cuda}, reader);
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].Name, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(cls, "nvidia-ampere");
  EXPECT_EQ(facts[1].Vendor, "apple");
  EXPECT_TRUE(facts[1].Unified);

  // nvidia-smi failing for every field list: the CUDA devices give nothing.
  std::tie(cls, facts) = classOf({cuda}, failing);
  EXPECT_EQ(cls, "cpu");
  EXPECT_TRUE(facts.empty());
  // An empty std::function throws when called, so classOf has to test the reader before using it.
  // The result is the same as with a reader that finds nothing.
  std::tie(cls, facts) = classOf({cuda}, nullptr);
  EXPECT_EQ(cls, "cpu");

  // Failed backends and other kinds give no facts.
  auto failed = cuda;
  failed.Status = "fail";
  // This copy keeps status "ok" and its MTL device, so the kind alone is what excludes it.
  auto sd = metal;
  sd.Kind = "sdcpp";
  // Reset so that the next check counts this call alone.
  reads = 0;
  std::tie(cls, facts) = classOf({failed, sd}, reader);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(cls, "cpu");
}

TEST(ReadNvidia, TriesEachFieldListInTurn) {
  testing::Scratch dir;
  const char* old = std::getenv("PATH");
  // Copied into a string before setenv runs, since changing the variable may invalidate the
  // pointer that getenv returned.
  const std::string old_path = old ? old : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  const auto& sets = fit::SMIFieldSets();
  const auto first = fit::SMIArgs(sets[0]);
  const auto second = fit::SMIArgs(sets[1]);
  // The fake rejects the first field list with exit code 2 and answers the second with one card.
  // Any other arguments end in exit code 1, so a wrongly built command line cannot pass.
  faketools::Install(dir.path(), "nvidia-smi",
                     {{.args = {{first[0], first[1]}}, .err = "Field \"compute_cap\" is not a valid field", .exit = 2},
                      {.args = {{second[0], second[1]}}, .out = "NVIDIA GeForce RTX 3090, 24576, 550.54\n"},
                      {.exit = 1}});
  const auto facts = readNvidia();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].Vendor, "nvidia");
  EXPECT_EQ(facts[0].Name, "NVIDIA GeForce RTX 3090");
  // Two calls, one failed and one answered, show that the search stops at the first list that
  // yields a card.
  EXPECT_EQ(faketools::Calls(dir.path(), "nvidia-smi").size(), 2u);

  // This reply names no arguments, so every field list gets text that exits normally but holds no
  // card.
  faketools::Install(dir.path(), "nvidia-smi", {{.out = "garbage\n"}});
  EXPECT_TRUE(readNvidia().empty());
  // The call log carries over from the first install, hence the 2 earlier calls plus one for each
  // field list.
  EXPECT_EQ(faketools::Calls(dir.path(), "nvidia-smi").size(), 2u + sets.size());
  ::setenv("PATH", old_path.c_str(), 1);
}

// Only ID and Roles vary between cases; Version and Exe are fixed fillers that specRoles does not
// read.
fit::EngineSpec Spec(std::string id, std::vector<std::string> roles) {
  fit::EngineSpec s;
  s.ID = std::move(id);
  s.Version = "1";
  s.Roles = std::move(roles);
  s.Exe = "engine";
  return s;
}

TEST(SpecRoles, DerivedClaimsForAllowedUnclaimedRoles) {
  const auto& m = BuiltinManifest();
  wire::Descriptor ampere;  // chat "ok", image "derived" for the class
  ampere.Facts = {Nvidia("NVIDIA GeForce RTX 3090", "8.6", 24LL << 30)};
  // Same card with its memory cut from 24 GiB to 2 GiB, so any difference in the result comes from
  // the memory figure.
  wire::Descriptor small = ampere;
  small.Facts[0].TotalB = 2LL << 30;
  wire::Descriptor claimed = ampere;
  // Here chat is already claimed in the descriptor, so specRoles must leave it out although the
  // class allows it.
  claimed.Roles = {{"chat", "ok", "llama.cpp", "CUDA", 1, 1, kAt}};
  const wire::Descriptor bare;  // no facts: vendor "cpu", no memory figure

  struct Case {
    std::string name;
    std::map<std::string, fit::EngineSpec> specs;
    // Points at the descriptors above, which several cases share and which outlive the table.
    const wire::Descriptor* d;
    std::vector<std::string> claims;
  };
  const std::vector<Case> cases = {
      {"no specs", {}, &ampere, {}},
      {"chat on a class that allows it", {{"vllm", Spec("vllm", {"chat"})}}, &ampere, {"chat derived vllm described"}},
      {"image is derived for the class, so refused at public trust", {{"img", Spec("img", {"image"})}}, &ampere, {}},
      {"too little memory for chat", {{"vllm", Spec("vllm", {"chat"})}}, &small, {}},
      {"llama.cpp claimed chat already", {{"vllm", Spec("vllm", {"chat"})}}, &claimed, {}},
      {"first spec by ID takes the role",
       {{"b", Spec("b", {"chat"})}, {"a", Spec("a", {"chat"})}},
       &ampere,
       {"chat derived a described"}},
      {"no facts: no chat or embedding", {{"e", Spec("e", {"chat", "embedding"})}}, &bare, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = specRoles(c.specs, m, *c.d, kAt);
    EXPECT_EQ(Claims(got), c.claims);
    // Claims drops the time, so it is checked separately for each certificate.
    for (const auto& rc : got) EXPECT_EQ(rc.At, kAt);
  }
}

TEST(MachineID, FixedLabelOverTheSource) {
  EXPECT_EQ(kMachineIDLabel.size(), 19u);
  EXPECT_EQ(kMachineIDLabel.back(), '\0');
  // SHA-256 of "dravok-machine-id:\0" + source, first 8 bytes; pinned so the label never drifts.
  EXPECT_EQ(machineIDFrom("4f0c1f5e9a2b4d6c8e1f3a5b7c9d0e2f"), "e9deaab1c10bb729");
  // An empty source must give an empty ID and not the hash of the bare label, which would be the
  // same on every machine without an identity.
  EXPECT_EQ(machineIDFrom(""), "");
  const std::string id = machineID();
  // Holds on a host where MachineID is not empty; with an empty one, machineID would hash the host
  // name while the right side stayed empty.
  EXPECT_EQ(id, machineIDFrom(platform::MachineID()));
  EXPECT_EQ(id.size(), 16u);
}

}  // namespace
}  // namespace node
