/*
 * Pins the planner's arithmetic to fixed figures, from the memory and bandwidth of a pool up to a
 * finished plan. The building blocks (pools, specOf, memNeed, speeds, capability) are checked on
 * their own, then the BestFor tests run the same formulas together through small builders with
 * round sizes. Several pool sizes there lie just between the needs of two neighbouring candidates,
 * so a changed memory constant can shift which plan is picked and not only its figures. Image
 * peaks are tested apart, since they rest on measured points. The tests share no mutable state and
 * can run in any order.
 */
#include "fit/planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace fit {
namespace {

using ::testing::ElementsAre;

constexpr int64_t GiB = 1LL << 30;

// Bandwidth and TFLOPS stay 0, so the planner takes both from the card table by name. A name used
// here must match a table entry unless the backend's default is wanted.
Device Dev(std::string name, std::string backend, int64_t total, int64_t free, bool unified = false) {
  Device d;
  d.Name = std::move(name);
  d.Backend = std::move(backend);
  d.TotalB = total;
  d.FreeB = free;
  d.Unified = unified;
  return d;
}

// Usable memory is free memory minus a reserve minus 350 MiB (367001600 bytes), and it stops at 0.
// The reserve is a share of the total, not of the free memory.
TEST(Pools, ReserveAndDriverOverhead) {
  struct Case {
    Device dev;
    int64_t usable;
  } cases[] = {
      // 6 % of 24 GiB (1.44 GiB) and 350 MiB.
      {Dev("NVIDIA GeForce RTX 4090", "cuda", 24 * GiB, 23 * GiB), 22782872126},
      // 6 % of 8 GiB is below the 1 GiB floor.
      {Dev("NVIDIA GeForce RTX 4060", "cuda", 8 * GiB, 7 * GiB), 7 * GiB - GiB - 367001600},
      // Unified: a quarter of the total, at least 8 GiB.
      {Dev("Apple M4 Max", "metal", 128 * GiB, 100 * GiB, true), 100 * GiB - 32 * GiB - 367001600},
      {Dev("Apple M4", "metal", 16 * GiB, 15 * GiB, true), 15 * GiB - 8 * GiB - 367001600},
      // Free memory below the reserve adds nothing.
      {Dev("NVIDIA GeForce RTX 4060", "cuda", 8 * GiB, GiB), 0},
  };
  for (const Case& c : cases) {
    Machine m;
    m.Devices = {c.dev};
    std::vector<pool> ps = pools(m);
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].UsableB, c.usable) << c.dev.Name;
    EXPECT_THAT(ps[0].Names, ElementsAre(c.dev.Name));
  }
}

TEST(Pools, OneQueuePerBackendInFirstOrder) {
  Machine m;
  m.Devices = {Dev("AMD Ryzen", "cpu", 64 * GiB, 60 * GiB),
               Dev("AMD Radeon 8060S", "vulkan", 96 * GiB, 90 * GiB, true),
               Dev("NVIDIA GeForce RTX 3060", "cuda", 12 * GiB, 11 * GiB),
               Dev("Intel Arc B580", "vulkan", 12 * GiB, GiB)};
  std::vector<pool> ps = pools(m);
  // The cpu device makes no pool, so vulkan leads even though a cpu device is listed before it.
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].Backend, "vulkan");
  EXPECT_TRUE(ps[0].Unified);  // from the backend's first device
  EXPECT_THAT(ps[0].Names, ElementsAre("AMD Radeon 8060S", "Intel Arc B580"));
  // Reserves are taken per device before summing. The B580's own 1 GiB reserve uses up its free
  // memory, and what it falls short by is not charged to the Radeon.
  EXPECT_EQ(ps[0].UsableB, 90 * GiB - 24 * GiB - 367001600);  // the B580 adds nothing
  EXPECT_EQ(ps[1].Backend, "cuda");
  EXPECT_FALSE(ps[1].Unified);

  Machine cpu_only;
  cpu_only.Devices = {Dev("cpu", "cpu", 64 * GiB, 60 * GiB)};
  EXPECT_TRUE(pools(cpu_only).empty());
}

TEST(Pools, BandwidthAcrossCards) {
  Machine m;
  m.Devices = {Dev("NVIDIA GeForce RTX 4090", "cuda", 24 * GiB, 20 * GiB),
               Dev("NVIDIA GeForce RTX 3090", "cuda", 24 * GiB, 10 * GiB)};
  // 30 / (20/1008 + 10/936) = 982.8 GB/s. The weights are the free sizes, 20 and 10 GiB, before
  // any reserve is taken off.
  pool p = pools(m).at(0);
  // Layers spread by free memory run one after another: free-weighted harmonic mean.
  EXPECT_NEAR(p.Bandwidth, 982.8, 1e-9);
  EXPECT_NEAR(p.TFLOPS, (82.0 * 20 + 35.0 * 10) / 30, 1e-9);
  // In a split group the bandwidths add up, scaled by 0.6: 0.6 x 1944 = 1166.4. TFLOPS keep the
  // free-weighted mean.
  m.SplitGroup = true;
  p = pools(m).at(0);
  EXPECT_NEAR(p.Bandwidth, 0.6 * (1008 + 936), 1e-9);
  EXPECT_NEAR(p.TFLOPS, (82.0 * 20 + 35.0 * 10) / 30, 1e-9);

  // No free memory at all: no means to take, and no division by zero.
  Machine empty;
  empty.Devices = {Dev("NVIDIA GeForce RTX 4090", "cuda", 24 * GiB, 0)};
  p = pools(empty).at(0);
  EXPECT_EQ(p.Bandwidth, 0);
  EXPECT_EQ(p.TFLOPS, 0);
}

TEST(SpecOf, CardTable) {
  struct Case {
    Device dev;
    double bw, tf;
  } cases[] = {
      {Dev("NVIDIA GeForce RTX 4070 Ti SUPER", "cuda", 0, 0), 672, 44},  // longest key wins
      {Dev("NVIDIA GeForce RTX 4070", "cuda", 0, 0), 504, 29},
      {Dev("NVIDIA RTX PRO 6000D", "cuda", 0, 0), 1568, 100},
      {Dev("NVIDIA RTX PRO 6000 Blackwell", "cuda", 0, 0), 1792, 125},
      {Dev("NVIDIA H100 80GB HBM3", "cuda", 0, 0), 3350, 990},
      {Dev("AMD Radeon RX 7900 XTX", "vulkan", 0, 0), 960, 123},
      {Dev("AMD Radeon 780M Graphics", "vulkan", 0, 0), 100, 9},
      {Dev("Apple M1", "metal", 0, 0), 68, 5},
      {Dev("Apple M4 Ultra", "metal", 0, 0), 819, 55},
      {Dev("Mystery", "cuda", 0, 0), 300, 10},
      {Dev("Mystery", "metal", 0, 0), 100, 10},
      {Dev("Mystery", "vulkan", 0, 0), 150, 10},
  };
  // "RTX 4070 Ti SUPER" also contains "RTX 4070", so a shorter match would give 504 instead of
  // 672. The "Mystery" rows show the fallback: a bandwidth chosen by backend, and 10 TFLOPS.
  for (const Case& c : cases) {
    auto [bw, tf] = specOf(c.dev);
    EXPECT_EQ(bw, c.bw) << c.dev.Name;
    EXPECT_EQ(tf, c.tf) << c.dev.Name;
  }
  Device given = Dev("NVIDIA GeForce RTX 4090", "cuda", 0, 0);
  given.BandwidthGBs = 500;
  EXPECT_EQ(specOf(given), std::make_pair(500.0, 82.0));  // only the missing value is filled
  given.TFLOPS = 7;
  EXPECT_EQ(specOf(given), std::make_pair(500.0, 7.0));
}

// ParamsB stays 0, so the parameter count is derived from the size unless a test sets it. With
// KeyDim and ValDim at 0, one cached token takes layers x kv_heads x 2 x head_dim elements.
Model Dense(int64_t size, int layers, int kv_heads, int head_dim) {
  Model m;
  m.Name = "dense";
  m.SizeBytes = size;
  m.Quant = *QuantByName("Q4_K_M");
  m.Layers = layers;
  m.KVHeads = kv_heads;
  m.HeadDim = head_dim;
  return m;
}

// The modes only move bytes between the two sides: accelerator plus system comes to 1273672400 in
// each row. HostB sits in system memory in all three.
TEST(MemNeed, OffloadModes) {
  Model m = Dense(1000000000, 10, 2, 64);
  m.MmprojB = 100000000;
  m.HostB = 50000000;
  m.SSMStateB = 1000;
  m.Experts = 8;
  // KV: 2 slots x 1000 state + 2 x 1000 x (2 x 10 x 2 x 128) = 10242000; buffer 163430400.
  struct Case {
    std::string offload;
    double f;
    double acc, sys;
  } cases[] = {
      {"", 1, 1223672400, 50000000},
      {"moe", 1, 343672400, 930000000},
      {"layers", 0.5, 693551400, 580121000},
  };
  // With "moe", 88 % of the weights leave the accelerator: 120000000 + 100000000 - 50000000 +
  // 10242000 + 163430400 = 343672400. With "layers" at 0.5, weights, MmprojB and KV are halved but
  // the buffer stays whole: 0.5 x (1050000000 + 10242000) + 163430400 = 693551400.
  for (const Case& c : cases) {
    auto [acc, sys] = memNeed(m, 1000, 2, "f16", c.offload, c.f);
    EXPECT_NEAR(acc, c.acc, 1e-3) << c.offload;
    EXPECT_NEAR(sys, c.sys, 1e-3) << c.offload;
  }
}

TEST(MemNeed, CacheShapes) {
  Model m = Dense(0, 10, 2, 64);
  // The buffer is 150 MiB plus 6144 bytes per context token. It does not grow with the slots: the
  // two-slot test above still counts 6144 x 1000.
  const double buffer = 157286400 + 6144.0 * 100;
  struct Case {
    int attn, key, val;
    std::string kv;
    double per_token;
  } cases[] = {
      {0, 0, 0, "f16", 2 * 10 * 2 * 128},
      {5, 96, 32, "f16", 2 * 5 * 2 * 128},
      {5, 96, 0, "f16", 2 * 5 * 2 * 192},  // value size defaults to the key size
      {0, 0, 0, "q8_0", 1.0625 * 10 * 2 * 128},
      {0, 0, 0, "q4_0", 0.5625 * 10 * 2 * 128},
      {0, 0, 0, "bf16", 2 * 10 * 2 * 128},
  };
  // The model is changed in place, so each case sets all three shape fields, zeros included;
  // otherwise values of the case before would carry over. The unknown type "bf16" counts 2 bytes,
  // like f16.
  for (const Case& c : cases) {
    m.AttnLayers = c.attn;
    m.KeyDim = c.key;
    m.ValDim = c.val;
    EXPECT_NEAR(memNeed(m, 100, 1, c.kv, "", 1).first, buffer + 100 * c.per_token, 1e-6) << c.kv;
  }
}

// A token reads the weights and half of the KV cache at 60 % of the bandwidth on cuda: 1.02048 GB
// / 600 GB/s gives 588 tokens/s. Vulkan is taken at 40 %.
TEST(Speeds, DecodeAndPrefill) {
  pool p;
  p.Backend = "cuda";
  p.Bandwidth = 1000;
  p.TFLOPS = 100;
  Machine machine;  // system memory at the default 50 GB/s
  Model m = Dense(1000000000, 10, 8, 128);
  m.ParamsB = 2;
  struct Case {
    std::string backend, offload;
    int experts, active, slots;
    double f;
    double decode, prefill;
  } cases[] = {
      {"cuda", "", 0, 0, 1, 1, 587.9586077140169, 8750},
      {"cuda", "", 0, 0, 3, 1, 367.47412982126053, 8750},  // three slots: 1 / 1.6
      {"vulkan", "", 0, 0, 1, 1, 391.9724051426779, 8750},
      {"cuda", "layers", 0, 0, 1, 0.5, 57.08718354671254, 3500},
      {"cuda", "moe", 4, 1, 1, 1, 132.14461907111146, 10294.117647058825},
  };
  // Spilled weights are read at 60 % of system bandwidth, 30 GB/s, and the times add up. For
  // "layers": 0.51024 GB / 600 + 0.5 GB / 30 = 17.5 ms, or 57 tokens/s. For "moe" only the active
  // quarter of the experts is read: 0.22 GB / 30 + 0.14048 GB / 600 = 7.57 ms, or 132 tokens/s.
  for (const Case& c : cases) {
    p.Backend = c.backend;
    m.Experts = c.experts;
    m.Active = c.active;
    // Prefill ignores slots and backend here: 0.35 x 100e12 / (2 x 2e9) = 8750. Offloading
    // multiplies it by 0.4, giving 3500. The mixture counts only 0.12 + 0.88 / 4 = 0.34 of its
    // parameters, so 8750 x 0.4 / 0.34 = 10294.
    auto [decode, prefill] = speeds(p, machine, m, 1000, c.slots, "f16", c.offload, c.f);
    EXPECT_NEAR(decode, c.decode, 1e-6) << c.backend << " " << c.offload;
    EXPECT_NEAR(prefill, c.prefill, 1e-6) << c.backend << " " << c.offload;
  }
}

TEST(Speeds, GuardedDivisions) {
  pool p;
  p.Backend = "cuda";
  p.Bandwidth = 1000;
  p.TFLOPS = 100;
  Machine machine;
  // Nothing to read and no parameters: both speeds are 0, never infinite or NaN.
  Model empty = Dense(0, 0, 0, 0);
  auto [decode, prefill] = speeds(p, machine, empty, 8192, 1, "f16", "", 1);
  EXPECT_EQ(decode, 0);
  EXPECT_EQ(prefill, 0);
  // A pool without bandwidth decodes at 0 tokens/s.
  p.Bandwidth = 0;
  auto [slow, pre] = speeds(p, machine, Dense(1000000000, 10, 8, 128), 8192, 1, "f16", "", 1);
  EXPECT_EQ(slow, 0);
  // Prefill is derived from TFLOPS, so it stays finite without bandwidth.
  EXPECT_TRUE(std::isfinite(pre));
}

TEST(Capability, Score) {
  Model m = Dense(0, 0, 0, 0);
  m.ParamsB = 8;
  EXPECT_NEAR(capability(m), 2.4030899869919438, 1e-12);
  m.ParamsB = 30;
  m.Experts = 8;
  m.Active = 2;
  EXPECT_NEAR(capability(m), 2.7428607132407903, 1e-12);
  m.ParamsB = 0;  // derived from size: 0 bytes floors at 0.1 billion
  EXPECT_NEAR(capability(m), 0.5, 1e-12);
  Model derived = Dense(4890000000, 0, 0, 0);  // 8 billion at 4.89 bits
  EXPECT_NEAR(capability(derived), 2.4030899869919438, 1e-9);
  derived.Quant.BPW = 0;  // unknown format: 4.89 bits
  EXPECT_NEAR(capability(derived), 2.4030899869919438, 1e-9);
}

TEST(QuantByName, Lookup) {
  auto q = QuantByName(" q4_k_m ");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Name, "Q4_K_M");
  EXPECT_EQ(q->BPW, 4.89);
  EXPECT_EQ(q->Quality, 0.96);
  EXPECT_FALSE(q->Low);
  EXPECT_TRUE(QuantByName("iq2_xxs")->Low);
  EXPECT_EQ(QuantByName("MXFP4")->BPW, 4.25);
  EXPECT_FALSE(QuantByName("Q9_K").has_value());
  EXPECT_FALSE(QuantByName("").has_value());
}

// UsableB is set directly, with no reserve or driver overhead taken off, so a test can place the
// limit to the byte.
pool Pool(int64_t usable, double bandwidth = 1000) {
  pool p;
  p.Backend = "cuda";
  p.UsableB = usable;
  p.Bandwidth = bandwidth;
  p.TFLOPS = 100;
  return p;
}

Machine RAM(int64_t bytes) {
  Machine m;
  m.RAMB = bytes;
  return m;
}

// MinCtx 8192, MinTokS 12 and AllowOffload keep their defaults, so a larger ctx may be lowered to
// 8192 and a spill may be tried.
Requirements Req(int ctx, int slots, std::vector<KVType> kv, bool interactive = true) {
  Requirements q = DefaultRequirements();
  q.Ctx = ctx;
  q.Slots = slots;
  q.KV = std::move(kv);
  q.Interactive = interactive;
  return q;
}

TEST(BestFor, DefaultRequirements) {
  Requirements q = DefaultRequirements();
  EXPECT_EQ(q.MinCtx, 8192);
  EXPECT_EQ(q.Ctx, 16384);
  EXPECT_EQ(q.Slots, 2);
  EXPECT_EQ(q.MinTokS, 12);
  EXPECT_TRUE(q.Interactive);
  EXPECT_TRUE(q.AllowOffload);
  EXPECT_TRUE(q.KV.empty());
  // Without KV types there is no candidate to try, so even 80 GiB is refused. No shortfall was
  // recorded either, which leaves the general message.
  auto got = bestFor(RAM(64 * GiB), Pool(80 * GiB), Dense(1000000000, 10, 8, 128), q);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "does not fit");
}

// Model with 40960 KV bytes per token at f16 and 1 GB of weights.
Model Small() { return Dense(1000000000, 10, 8, 128); }

TEST(BestFor, ContextSlotsAndCacheSteps) {
  struct Case {
    std::string name;
    Model model;
    int64_t usable;
    Requirements q;
    int ctx, slots;
    std::string kv;
    std::vector<std::string> notes;
  };
  Model capped = Small();
  capped.CtxMax = 4096;
  Model low = Small();
  low.Quant = *QuantByName("Q2_K");
  // One f16 slot at 8192 needs 1000000000 + 335544320 + 207618048 = 1543162368 bytes, under the
  // 1.6 GB pools. 12000 tokens (1722534400) or a second slot (1878706688) would exceed them. With
  // q8_0 the need drops to 1385875968, which fits 1.4 GB.
  std::vector<Case> cases = {
      {"everything fits", Small(), 80 * GiB, Req(16384, 2, {"f16"}), 16384, 2, "f16", {}},
      // The model's maximum is below the minimum: the minimum is the only step.
      {"capped context", capped, 80 * GiB, Req(16384, 2, {"f16"}), 8192, 2, "f16",
       {"context 8192 instead of 16384"}},
      // 12000 does not fit with one slot; the minimum 8192 is the last step.
      {"halving stops at the minimum", Small(), 1600000000, Req(12000, 1, {"f16"}), 8192, 1, "f16",
       {"context 8192 instead of 12000"}},
      {"fewer slots", Small(), 1600000000, Req(8192, 2, {"f16"}), 8192, 1, "f16",
       {"1 parallel slots instead of 2"}},
      // The KV types are tried before offloading.
      {"smaller cache", Small(), 1400000000, Req(8192, 1, {"f16", "q8_0"}), 8192, 1, "q8_0",
       {"cache stored as q8_0"}},
      {"every note", low, 1450000000, Req(12000, 2, {"q8_0"}), 8192, 1, "q8_0",
       {"1 parallel slots instead of 2", "context 8192 instead of 12000", "cache stored as q8_0",
        "low quality format (degraded)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bestFor(RAM(64 * GiB), Pool(c.usable), c.model, c.q);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Ctx, c.ctx);
    EXPECT_EQ(got->Slots, c.slots);
    EXPECT_EQ(got->KV, c.kv);
    EXPECT_EQ(got->Offload, "");
    EXPECT_EQ(got->GPULayers, 1);
    EXPECT_EQ(got->Notes, c.notes);
    EXPECT_EQ(got->Backend, "cuda");
    EXPECT_EQ(got->Model.Name, "dense");
    EXPECT_EQ(got->Degraded, c.model.Quant.Low);
    // Recomputing the need at the expected step checks that the plan reports its own context,
    // slots and KV type, not those first asked for. The casts cut fractions.
    auto [acc, sys] = memNeed(c.model, c.ctx, c.slots, c.kv, "", 1);
    EXPECT_EQ(got->MemB, static_cast<int64_t>(acc));
    EXPECT_EQ(got->RAMB, static_cast<int64_t>(sys));
  }
}

// 10 GB of weights, 40 layers, 163840 KV bytes per token.
Model Big() {
  Model m = Dense(10000000000, 40, 8, 128);
  m.Name = "big";
  return m;
}

TEST(BestFor, LayersOffload) {
  // The layer count is rounded down: 20 of 40 layers need 5878706688 bytes, while 21 would need
  // about 6.16 GB and overrun the 6 GB pool.
  auto got = bestFor(RAM(64 * GiB), Pool(6000000000), Big(), Req(8192, 1, {"f16"}, false));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Offload, "layers");
  // 51 % of the memory need fits; whole layers give 20 of 40.
  EXPECT_EQ(got->GPULayers, 0.5);
  // Weights and KV split evenly, 0.5 x (10000000000 + 1342177280) = 5671088640 a side. The
  // accelerator also carries the whole buffer of 207618048.
  EXPECT_EQ(got->MemB, 5878706688);
  EXPECT_EQ(got->RAMB, 5671088640);
  EXPECT_NEAR(got->DecodeTokS, 5.6960829687009875, 1e-9);
  EXPECT_NEAR(got->PrefillTokS, 427.875, 1e-6);
  EXPECT_NEAR(got->Quality, 2.3621907124406, 1e-9);
  EXPECT_THAT(got->Notes, ElementsAre("50% of the layers on the accelerator"));

  // Interactive: the speed floor refuses it.
  auto slow = bestFor(RAM(64 * GiB), Pool(6000000000), Big(), Req(8192, 1, {"f16"}, true));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "fits, but about 6 tokens/s is below the 12 the interactive floor asks");

  // Offloading not allowed: only the whole model is tried.
  Requirements no_offload = Req(8192, 1, {"f16"}, false);
  no_offload.AllowOffload = false;
  auto whole = bestFor(RAM(64 * GiB), Pool(6000000000), Big(), no_offload);
  ASSERT_FALSE(whole.has_value());
  EXPECT_THAT(whole.error().message(), ::testing::StartsWith("needs 10.8 GiB of accelerator memory"));
}

TEST(BestFor, TooLargeReasons) {
  // Under 20 % of the layers would fit: the layer candidates are skipped and the first
  // candidate's shortfall is the reason.
  auto got = bestFor(RAM(64 * GiB), Pool(2000000000), Big(), Req(16384, 2, {"f16"}));
  // Even at 8192 context with one slot there is room for only (2 - 0.21) / 11.34 = 16 % of the
  // layers. The message quotes the first candidate, 16384 tokens in two slots: 15.63 GB, or 14.6
  // GiB.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "needs 14.6 GiB of accelerator memory at 16384 context, 1.9 GiB available");

  // No layer count: no share of layers can be placed (and nothing is divided by zero).
  Model no_layers = Big();
  no_layers.Layers = 0;
  got = bestFor(RAM(64 * GiB), Pool(6000000000), no_layers, Req(16384, 2, {"f16"}));
  ASSERT_FALSE(got.has_value());
  // Zero layers also make the KV cache 0 bytes, so the need is the weights plus the buffer.
  EXPECT_EQ(got.error().message(), "needs 9.6 GiB of accelerator memory at 16384 context, 5.6 GiB available");
}

// 20 GB mixture of 8 experts, 2 active.
Model MoE() {
  Model m = Dense(20000000000, 40, 4, 128);
  m.Name = "moe";
  m.Experts = 8;
  m.Active = 2;
  return m;
}

TEST(BestFor, ExpertsInSystemMemory) {
  // Moving 11 of 40 layers would fit this pool too, so the result also pins the order: experts are
  // spilled before layers are.
  auto got = bestFor(RAM(64 * GiB), Pool(6000000000), MoE(), Req(8192, 1, {"f16"}, false));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Offload, "moe");
  EXPECT_EQ(got->GPULayers, 1);
  EXPECT_EQ(got->MemB, 3278706688);
  EXPECT_EQ(got->RAMB, 17600000000);
  EXPECT_NEAR(got->DecodeTokS, 6.612623580941558, 1e-9);
  EXPECT_NEAR(got->PrefillTokS, 629.2279411764705, 1e-6);
  EXPECT_NEAR(got->Quality, 2.5054547945807104, 1e-9);
  EXPECT_THAT(got->Notes, ElementsAre("experts kept in system memory"));
}

TEST(BestFor, SystemMemoryShortfallReplacesTheReason) {
  // 16 GiB of RAM leaves 12 GiB: both spill modes fit the accelerator but not the
  // system memory, and the last such failure is reported.
  auto got = bestFor(RAM(16 * GiB), Pool(6000000000), MoE(), Req(8192, 1, {"f16"}, false));
  // The 5.5 GiB belongs to the "layers" candidate with 11 of 40 layers; "moe" would have shown 3.1
  // GiB. They ask about 15 GB and 17.6 GB of system memory.
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "needs 5.5 GiB of accelerator memory at 8192 context, 5.6 GiB available");
}

TEST(BestFor, ModelOfSizeZero) {
  Model empty = Dense(0, 0, 0, 0);
  auto got = bestFor(RAM(64 * GiB), Pool(80 * GiB), empty, Req(8192, 1, {"f16"}, true));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "fits, but about 0 tokens/s is below the 12 the interactive floor asks");
  // Without the interactive flag the speed floor is not applied, so a plan at 0 tokens/s is
  // accepted. Its memory is the buffer alone.
  got = bestFor(RAM(64 * GiB), Pool(80 * GiB), empty, Req(8192, 1, {"f16"}, false));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DecodeTokS, 0);
  EXPECT_EQ(got->PrefillTokS, 0);
  EXPECT_TRUE(std::isfinite(got->Quality));
  EXPECT_EQ(got->MemB, 157286400 + 6144 * 8192);
}

TEST(BestFor, MachinePools) {
  // One RTX 4090 with 23 GiB free holds a 17 GB model at 16k context with one slot.
  Machine m = RAM(64 * GiB);
  m.Devices = {Dev("NVIDIA GeForce RTX 4090", "cuda", 24 * GiB, 23 * GiB)};
  Model model = Dense(17000000000, 48, 8, 128);
  // Two f16 slots need about 23.7 GB against 22.78 GB usable, and one needs 20.48 GB. Two slots
  // would fit with q8_0 (20.68 GB) or at 8192 context (20.43 GB), so this pins that a slot is
  // given up before the KV type or the context.
  auto got = bestFor(m, pools(m).at(0), model, Req(16384, 2, {"f16", "q8_0"}));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Ctx, 16384);
  EXPECT_EQ(got->Slots, 1);
  EXPECT_EQ(got->KV, "f16");
}

TEST(Estimate, ImagePeaks) {
  ImageModel m{"img", 6000000000,
               {{1024, "vulkan", 14000000000}, {768, "vulkan", 9000000000}, {1024, "cuda", 10000000000}}};
  struct Case {
    int r;
    std::string backend;
    int64_t peak;
    bool measured;
  } cases[] = {
      {512, "vulkan", 9000000000, false},  // below the first point: its peak
      {768, "vulkan", 9000000000, true},
      {1024, "vulkan", 14000000000, true},
      {896, "vulkan", 11500000000, false},  // on the line between 768 and 1024
      {800, "vulkan", 9625000000, false},
      {2048, "vulkan", 6000000000 + 16 * 8000000000LL, false},
      {1024, "cuda", 10000000000, true},
      {512, "cuda", 10000000000, false},
      {768, "metal", 9000000000, false},  // borrowed from vulkan: never measured
      {1024, "metal", 14000000000, false},
  };
  // Between points the peak is linear in the resolution: 800 gives 9 GB + 32/256 x 5 GB = 9.625
  // GB. Above the last point, the part beyond SizeB grows with the fourth power: at 2048, 2^4 x
  // (14 - 6) GB on top of 6 GB.
  for (const Case& c : cases) {
    auto [peak, measured] = m.Estimate(c.r, c.backend);
    EXPECT_EQ(peak, c.peak) << c.r << " " << c.backend;
    EXPECT_EQ(measured, c.measured) << c.r << " " << c.backend;
  }
  // Points measured on cuda are not lent to metal, unlike the vulkan points above.
  ImageModel none{"none", 1, {{512, "cuda", 2}}};
  EXPECT_EQ(none.Estimate(512, "metal"), std::make_pair(kNeverFits, false));
  // Far above the last point the figure stays within the never-fits bound.
  EXPECT_EQ(m.Estimate(2000000000, "vulkan").first, kNeverFits);
}

TEST(Estimate, ReferenceImage) {
  EXPECT_EQ(ReferenceImage().Name, "z-image-turbo-q4_k");
  EXPECT_EQ(ReferenceImage().SizeB, 6657199308);
  // 512 lies below the smallest vulkan point, so it returns the peak of 768 and is flagged as not
  // measured.
  EXPECT_EQ(ReferenceImage().Estimate(512, "vulkan"), std::make_pair(int64_t{9341553868}, false));
  EXPECT_EQ(ReferenceImage().Estimate(512, "cuda"), std::make_pair(int64_t{10415295692}, false));
  EXPECT_EQ(ReferenceImage().Estimate(768, "vulkan"), std::make_pair(int64_t{9341553868}, true));
  EXPECT_THAT(ImageSizes(), ElementsAre(512, 768, 1024, 1280, 1536));
}

}  // namespace
}  // namespace fit
