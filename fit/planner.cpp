/*
 * Estimates whether a language model fits a machine's accelerators and how fast it would run, and
 * separately how much memory an image model peaks at. pools turns the device list into one memory
 * budget per backend with averaged speeds taken from specOf. bestFor takes one such pool and tries
 * settings from most to least wanted, asking memNeed for the bytes and speeds for the token rates,
 * and returns the first combination that passes or an error with a reason. Apart from constant
 * tables, two of them indexed on first use, no state is shared between calls.
 */
#include "fit/planner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/strings.h"
#include "fit/text.h"

namespace fit {

namespace {

struct Spec {
  std::string_view match;
  double bw;  // GB/s
  double tf;  // TFLOPS
};

// Memory bandwidth and compute rate of known cards, keyed by a lower-case name fragment.
constexpr Spec kSpecs[] = {
    {"rtx pro 6000d", 1568, 100}, {"rtx pro 6000", 1792, 125}, {"rtx 5090", 1792, 105},
    {"rtx 5080", 960, 56},        {"rtx 5070 ti", 896, 44},    {"rtx 5070", 672, 31},
    {"rtx 4090", 1008, 82},       {"rtx 4080 super", 736, 52}, {"rtx 4080", 717, 49},
    {"rtx 4070 ti super", 672, 44}, {"rtx 4070 ti", 504, 40},  {"rtx 4070 super", 504, 36},
    {"rtx 4070", 504, 29},        {"rtx 4060 ti", 288, 22},    {"rtx 4060", 272, 15},
    {"rtx 3090 ti", 1008, 40},    {"rtx 3090", 936, 35},       {"rtx 3080 ti", 912, 34},
    {"rtx 3080", 760, 30},        {"rtx 3070", 448, 20},       {"rtx 3060 ti", 448, 16},
    {"rtx 3060", 360, 13},        {"rtx 2080 ti", 616, 13},    {"rtx 2070", 448, 7.5},
    {"rtx 2060", 336, 6.5},       {"gtx 1080 ti", 484, 11},    {"gtx 1660", 192, 5},
    {"a100", 1555, 312},          {"h100", 3350, 990},         {"l40s", 864, 362},
    {"l4", 300, 121},             {"a10", 600, 125},           {"t4", 320, 65},
    {"v100", 900, 125},           {"rx 7900 xtx", 960, 123},   {"rx 7900 xt", 800, 103},
    {"rx 7800 xt", 624, 74},      {"rx 7700 xt", 432, 70},     {"rx 7600", 288, 43},
    {"rx 6900 xt", 512, 46},      {"rx 6800 xt", 512, 41},     {"rx 6800", 512, 32},
    {"rx 6700 xt", 384, 26},      {"rx 6600", 224, 18},        {"8060s", 256, 30},
    {"8050s", 256, 25},           {"radeon 890m", 120, 12},    {"radeon 780m", 100, 9},
    {"arc a770", 560, 39},        {"arc a750", 512, 35},       {"arc b580", 456, 29},
    {"m4 ultra", 819, 55},        {"m3 ultra", 819, 57},       {"m2 ultra", 800, 27},
    {"m1 ultra", 800, 21},        {"m4 max", 546, 34},         {"m3 max", 400, 28},
    {"m2 max", 400, 13.6},        {"m1 max", 400, 10.4},       {"m4 pro", 273, 17},
    {"m3 pro", 150, 14},          {"m2 pro", 200, 6.8},        {"m1 pro", 200, 5.3},
    {"m4", 120, 8.5},             {"m3", 100, 7},              {"m2", 100, 6.5},
    {"m1", 68, 5},
};

// The card table in search order: longest key first, equal lengths in table order.
const std::vector<Spec>& SortedSpecs() {
  // The order matters because specOf stops at the first fragment found inside a name: "rtx 4070"
  // is also part of "rtx 4070 ti super", and "l4" of "l40s", so a shorter key tried first would
  // give the wrong card's figures.
  static const std::vector<Spec> sorted = [] {
    std::vector<Spec> v(std::begin(kSpecs), std::end(kSpecs));
    std::stable_sort(v.begin(), v.end(),
                     [](const Spec& a, const Spec& b) { return a.match.size() > b.match.size(); });
    return v;
  }();
  return sorted;
}

// Columns are name, bits per weight, a quality factor and the low-quality flag that bestFor copies
// to Plan.Degraded. Names must be upper case, since QuantByName upper-cases its input before an
// exact lookup.
const Quant kQuants[] = {
    {"F32", 32, 1, false},         {"F16", 16, 1, false},         {"BF16", 16, 1, false},
    {"Q8_0", 8.5, 0.995, false},   {"Q6_K", 6.56, 0.99, false},   {"Q5_K_M", 5.69, 0.98, false},
    {"Q5_K_S", 5.54, 0.975, false}, {"Q5_K", 5.5, 0.978, false},  {"Q5_1", 6, 0.975, false},
    {"Q5_0", 5.5, 0.97, false},    {"Q4_K_M", 4.89, 0.96, false}, {"Q4_K_XL", 5, 0.965, false},
    {"Q5_K_XL", 5.8, 0.982, false}, {"Q6_K_XL", 6.7, 0.991, false}, {"Q8_K_XL", 8.7, 0.996, false},
    {"Q3_K_XL", 4.4, 0.915, false}, {"Q2_K_XL", 3.5, 0.75, true}, {"Q4_K", 4.5, 0.955, false},
    {"Q4_K_S", 4.58, 0.95, false}, {"IQ4_XS", 4.25, 0.95, false}, {"IQ4_NL", 4.5, 0.955, false},
    {"Q4_1", 5, 0.94, false},      {"Q4_0", 4.5, 0.93, false},    {"Q3_K_L", 4.27, 0.91, false},
    {"Q3_K_M", 3.91, 0.89, false}, {"IQ3_M", 3.66, 0.9, false},   {"IQ3_S", 3.44, 0.88, false},
    {"Q3_K_S", 3.5, 0.85, true},   {"IQ3_XXS", 3.06, 0.84, true}, {"Q2_K", 3.35, 0.72, true},
    {"IQ2_M", 2.7, 0.68, true},    {"IQ2_S", 2.5, 0.65, true},    {"IQ2_XS", 2.31, 0.62, true},
    {"IQ2_XXS", 2.06, 0.58, true}, {"IQ1_M", 1.75, 0.45, true},   {"IQ1_S", 1.56, 0.4, true},
    {"MXFP4", 4.25, 0.95, false},
};

// The map holds pointers into kQuants, which lives as long as the program, so they never dangle.
// If a name were listed twice, emplace would keep the first row.
const std::unordered_map<std::string_view, const Quant*>& QuantIndex() {
  static const std::unordered_map<std::string_view, const Quant*> index = [] {
    std::unordered_map<std::string_view, const Quant*> m;
    for (const Quant& q : kQuants) m.emplace(q.Name, &q);
    return m;
  }();
  return index;
}

// Least memory held back per device with its own memory; the unified floor below is higher. The
// driver overhead is subtracted on top of either reserve, once per device.
constexpr int64_t kReserveFloor = kGiB;
constexpr int64_t kUnifiedReserveFloor = 8 * kGiB;
constexpr int64_t kDriverOverhead = 350 * kMiB;

double ramBandwidth(const Machine& m) { return m.RAMBandwidthGBs > 0 ? m.RAMBandwidthGBs : 50; }

// Share of the nominal memory bandwidth that speeds assumes is reached while generating. An
// unlisted backend gets 0.55.
double efficiency(std::string_view backend) {
  if (backend == "cuda") return 0.6;
  if (backend == "rocm") return 0.5;
  if (backend == "metal") return 0.6;
  if (backend == "vulkan") return 0.4;
  return 0.55;
}

// Factor on the plan's quality score for the cache format; any name other than these two counts as
// lossless.
double quality(std::string_view kv) {
  if (kv == "q4_0") return 0.97;
  if (kv == "q8_0") return 0.998;
  return 1;
}

// Stricter than the Experts > 1 test in sharedBytes and offloads: without an active count, speeds
// assumes all weights are read for each token.
bool isMoE(const Model& m) { return m.Experts >= 2 && m.Active >= 1; }

// Cache bytes for one token of context: one key and one value vector per cache head and attention
// layer. With f16, 32 layers, 8 heads and 128 for both dimensions this is 2 * 32 * 8 * 256 =
// 131072 bytes, so 16384 tokens take 2 GiB. Missing fields fall back: attention layers to all
// layers, key size to the head size, value size to the key size.
double kvPerToken(const Model& m, std::string_view kv) {
  int a = m.AttnLayers > 0 ? m.AttnLayers : m.Layers;
  int dk = m.KeyDim > 0 ? m.KeyDim : m.HeadDim;
  int dv = m.ValDim > 0 ? m.ValDim : dk;
  return Bytes(kv) * a * double(m.KVHeads) * (double(dk) + double(dv));
}

// A fixed 150 MiB plus 6 KiB per context token; a context of 16384 gives 150 + 96 = 246 MiB.
double computeBuffer(int c) { return 157286400.0 + 6144.0 * c; }

// Shared (non-expert) weights: 12 % of a mixture of experts, all of any other model.
double sharedBytes(const Model& m) {
  return m.Experts > 1 ? 0.12 * double(m.SizeBytes) : double(m.SizeBytes);
}

// Parameters in billions: declared, or derived from size and bits per weight.
double params(const Model& m) {
  if (m.ParamsB > 0) return m.ParamsB;
  // Without a declared width the Q4_K_M figure from kQuants is assumed: a 4.89 GB file then counts
  // as 8 billion parameters.
  double bpw = m.Quant.BPW != 0 ? m.Quant.BPW : 4.89;
  return 8.0 * double(m.SizeBytes) / bpw / 1e9;
}

// a / b where a rate of 0 makes any positive amount take forever and nothing take no time.
double timeFor(double amount, double rate) {
  if (amount <= 0) return 0;
  if (rate <= 0) return std::numeric_limits<double>::infinity();
  return amount / rate;
}

// Speed left to each slot when several run at once: 1 for one slot, 1 / 1.3 = 0.77 for two. Counts
// below 1 are treated as 1.
double slotFactor(int s) { return 1.0 / (1.0 + 0.3 * (std::max(s, 1) - 1)); }

// Context sizes to try, largest first, halving down to MinCtx, which is included as the last step.
// Ctx 20000 with MinCtx 8192 gives 20000, 10000, 8192. MinCtx is applied after the model's limit,
// so it wins when the two conflict, and the list holds at least one entry.
std::vector<int> ctxSteps(const Model& model, const Requirements& q) {
  int c0 = q.Ctx;
  if (model.CtxMax > 0 && model.CtxMax < c0) c0 = model.CtxMax;
  if (c0 < q.MinCtx) c0 = q.MinCtx;
  std::vector<int> steps;
  for (int c = c0; c >= q.MinCtx;) {
    steps.push_back(c);
    int next = c / 2;
    if (next < q.MinCtx) {
      // Skipped when the last step already equals the minimum, which would otherwise be listed
      // twice.
      if (c != q.MinCtx) steps.push_back(q.MinCtx);
      break;
    }
    if (next >= c) break;  // a minimum of 0 or below would halve forever
    c = next;
  }
  return steps;
}

// Placements in order of preference, which bestFor follows: "" keeps the model on the accelerator,
// "moe" moves expert weights to system memory, "layers" splits by a share of layers.
std::vector<std::string> offloads(const pool& p, const Model& model, const Requirements& q) {
  if (!q.AllowOffload || p.Backend == "cpu") return {""};
  std::vector<std::string> out{""};
  if (model.Experts > 1) out.push_back("moe");
  out.push_back("layers");
  return out;
}

std::string needsText(double acc, int c, int64_t usable) {
  return base::StrCat("needs ", text::Fixed(acc / double(kGiB), 1), " GiB of accelerator memory at ",
                      c, " context, ", text::Fixed(double(usable) / double(kGiB), 1),
                      " GiB available");
}

// Whole bytes toward zero, clamped to the 64-bit range (NaN gives 0).
int64_t Truncate(double v) {
  if (std::isnan(v)) return 0;
  // The bounds sit just inside the range of int64_t (about 9.223e18), because casting a double
  // outside it is undefined behaviour.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// Ignores surrounding space and ASCII case, so " q4_k_m" finds Q4_K_M; there is no partial match.
// Returns a copy of the row.
std::optional<Quant> QuantByName(std::string_view name) {
  std::string key(base::TrimSpace(name));
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto it = QuantIndex().find(key);
  if (it == QuantIndex().end()) return std::nullopt;
  return *it->second;
}

// Bytes per cache element. The quantized formats include their block overhead, 4.5 and 8.5 bits
// per value; any other name counts as 16 bits.
double Bytes(std::string_view kv) {
  if (kv == "q4_0") return 0.5625;
  if (kv == "q8_0") return 1.0625;
  return 2;
}

Requirements DefaultRequirements() {
  Requirements q;
  // Half of Ctx, so ctxSteps offers two sizes, 16384 and then 8192, unless the model's own limit
  // is lower.
  q.MinCtx = 8192;
  q.Ctx = 16384;
  q.Slots = 2;
  q.MinTokS = 12;
  q.Interactive = true;
  q.AllowOffload = true;
  return q;
}

// Bandwidth and TFLOPS for a device. Figures the device reports win; the table, or the backend
// defaults for an unknown name, fill only those that are 0, each independently.
std::pair<double, double> specOf(const Device& d) {
  if (d.BandwidthGBs > 0 && d.TFLOPS > 0) return {d.BandwidthGBs, d.TFLOPS};
  double bw = d.BandwidthGBs;
  double tf = d.TFLOPS;
  std::string name = base::ToLower(d.Name);
  for (const Spec& s : SortedSpecs()) {
    if (name.find(s.match) != std::string::npos) {
      if (bw == 0) bw = s.bw;
      if (tf == 0) tf = s.tf;
      return {bw, tf};
    }
  }
  if (bw == 0) bw = d.Backend == "cuda" ? 300 : d.Backend == "metal" ? 100 : 150;
  if (tf == 0) tf = 10;
  return {bw, tf};
}

// Groups devices by backend, in order of first appearance, skipping "cpu". A first pass adds up
// usable memory and a second computes the speeds, which need all members known. The pool's Unified
// flag comes from its first device.
std::vector<pool> pools(const Machine& m) {
  std::vector<pool> out;
  // Per pool: the devices that joined it, for the bandwidth and TFLOPS means.
  std::vector<std::vector<const Device*>> members;
  for (const Device& d : m.Devices) {
    if (d.Backend == "cpu") continue;
    size_t i = 0;
    while (i < out.size() && out[i].Backend != d.Backend) ++i;
    if (i == out.size()) {
      pool p;
      p.Backend = d.Backend;
      p.Unified = d.Unified;
      out.push_back(std::move(p));
      members.emplace_back();
    }
    // Taken only after the push_back above, which may reallocate the vector and would invalidate
    // an earlier reference.
    pool& p = out[i];
    members[i].push_back(&d);
    p.Names.push_back(d.Name);
    int64_t reserve;
    if (d.Unified) {
      // A quarter of the total but at least 8 GiB: 64 GiB holds back 16 GiB, 16 GiB holds back 8.
      reserve = std::max(d.TotalB / 4, kUnifiedReserveFloor);
    } else {
      int64_t share = d.TotalB / 100 * 6 + d.TotalB % 100 * 6 / 100;  // 6 %, no overflow
      // The 1 GiB floor applies up to roughly 16.7 GiB of total memory; a 24 GiB card holds back
      // 1.44 GiB.
      reserve = share > kReserveFloor ? share : kReserveFloor;
    }
    int64_t add = d.FreeB - reserve - kDriverOverhead;
    // A device too full to cover its reserve adds nothing instead of eating into the others'
    // share. It still counts in the speed means below.
    if (add > 0) p.UsableB += add;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    pool& p = out[i];
    double free_sum = 0;
    double inv_bw = 0;
    double tf_weighted = 0;
    double bw_sum = 0;
    for (const Device* d : members[i]) {
      auto [bw, tf] = specOf(*d);
      double free = double(d->FreeB);
      free_sum += free;
      // Harmonic mean weighted by free memory, since the parts are read one after another and
      // their times add up. Equal free memory at 1000 and 500 GB/s gives 667, not 750. TFLOPS uses
      // a plain weighted mean.
      inv_bw += free / bw;
      tf_weighted += tf * free;
      bw_sum += bw;
    }
    if (free_sum > 0) {
      p.Bandwidth = free_sum / inv_bw;
      p.TFLOPS = tf_weighted / free_sum;
    }
    // Replaces the mean: with a split group the devices read in parallel, taken at 60 % of their
    // summed bandwidth, so two at 1000 GB/s count as 1200.
    if (m.SplitGroup) p.Bandwidth = 0.6 * bw_sum;
  }
  return out;
}

// Returns accelerator bytes first, system memory bytes second. Each of the s slots gets a full
// context of c tokens plus its recurrent state, which does not grow with c. HostB stays in system
// memory under every placement, and f matters only for "layers".
std::pair<double, double> memNeed(const Model& model, int c, int s, std::string_view kv,
                                  std::string_view o, double f) {
  double kv_bytes = double(s) * double(model.SSMStateB) + double(s) * double(c) * kvPerToken(model, kv);
  double buffer = computeBuffer(c);
  double mmproj = double(model.MmprojB);
  double host = double(model.HostB);
  double weights = mmproj + double(model.SizeBytes) - host;
  if (o == "moe") {
    // Despite its name this holds the shared, non-expert weights that stay on the accelerator,
    // less those already on the host. For a 20 GB mixture with HostB 0 that is 2.4 GB, leaving
    // 17.6 GB in system memory.
    double experts_on_gpu = std::max(sharedBytes(model) - host, 0.0);
    return {kv_bytes + mmproj + experts_on_gpu + buffer, weights - (mmproj + experts_on_gpu) + host};
  }
  if (o == "layers") {
    // The compute buffer is not split; everything else on the accelerator side scales with f.
    // bestFor inverts this linear form to find f, so both must change together.
    return {buffer + f * kv_bytes + f * weights, host + (1 - f) * weights + (1 - f) * kv_bytes};
  }
  return {kv_bytes + weights + buffer, host};
}

// Returns decode and prefill tokens per second. Decoding is modelled as bound by memory: one token
// reads the active weights once plus the cache. A 10 GB dense model on "cuda" at 1000 GB/s reads
// at 600 GB/s, so about 60 tokens/s for one slot, before the cache is counted.
std::pair<double, double> speeds(const pool& p, const Machine& m, const Model& model, int c,
                                 int s, std::string_view kv, std::string_view o, double f) {
  double gpu_rate = efficiency(p.Backend) * p.Bandwidth * 1e9;
  double ram_rate = ramBandwidth(m) * 1e9 * 0.6;
  // Half the context, standing for a cache that is on average half full.
  double kv_read = kvPerToken(model, kv) * c * 0.5;
  double size = double(model.SizeBytes);
  // Shared weights are read in full, experts only in proportion: 2 active of 8 gives 0.12 + 0.22 =
  // 0.34 of the size.
  double active = isMoE(model) ? size * (0.12 + 0.88 * model.Active / double(model.Experts)) : size;
  double shared = sharedBytes(model);
  double seconds;
  if (o == "moe") {
    seconds = timeFor(active - shared, ram_rate) + timeFor(shared + kv_read, gpu_rate);
  } else if (o == "layers") {
    seconds = timeFor(active * (1 - f), ram_rate) + timeFor((active + kv_read) * f, gpu_rate);
  } else {
    seconds = timeFor(active + kv_read, gpu_rate);
  }
  // Nothing to read per token means the speed cannot be told: report 0, not infinity.
  double decode = seconds > 0 && std::isfinite(seconds) ? 1.0 / seconds * slotFactor(s) : 0;

  double P = params(model);
  double share = isMoE(model) ? model.Active / double(model.Experts) : 1;
  double prefill = 0;
  // Prefill is bound by compute instead: two operations per active parameter at 35 % of the rated
  // TFLOPS. A dense 8 billion parameter model at 100 TFLOPS gives about 2190 tokens/s, cut to 40 %
  // by any offload.
  if (P > 0) prefill = 1e12 * p.TFLOPS * 0.35 / ((0.12 + 0.88 * share) * 2 * P * 1e9);
  if (!o.empty()) prefill *= 0.4;
  return {decode, prefill};
}

// Logarithmic score of model strength, 1 more for each tenfold in parameters: 8 billion gives 2.4,
// 70 billion 3.35. Mixtures are scaled down by the root of their active share. The 0.1 floor keeps
// the logarithm finite.
double capability(const Model& model) {
  double P = params(model);
  if (model.Experts > 1 && model.Active > 0)
    P *= std::sqrt(0.12 + 0.88 * model.Active / double(model.Experts));
  return 1.5 + std::log10(std::max(P, 0.1));
}

// First match wins; plans are not compared by Quality. The loop nesting sets what is given up
// first: slots, then context, then the cache format in the order of q.KV, and last the placement.
// Reordering the loops changes which plan users get.
base::Result<Plan> bestFor(const Machine& m, const pool& p, const Model& model,
                           const Requirements& q) {
  const std::vector<int> steps = ctxSteps(model, q);
  // Keeps back a fifth of system memory, at least 4 GiB: 32 GiB leaves 25.6, 16 GiB leaves 12.
  const int64_t ram_left = std::max<int64_t>(m.RAMB - std::max<int64_t>(m.RAMB / 5, 4 * kGiB), 0);
  const double usable = double(p.UsableB);
  // The reason is kept as figures and written out only when no plan is found.
  enum class Why { kNone, kMemory, kSpeed } why = Why::kNone;
  double why_value = 0;
  int why_ctx = 0;
  for (const std::string& o : offloads(p, model, q)) {
    for (const KVType& kv : q.KV) {
      for (int c : steps) {
        for (int s = q.Slots; s >= 1; --s) {
          double f = 1;
          if (o == "layers") {
            // A share of whole layers; a model without a layer count cannot be split.
            if (model.Layers <= 0) continue;
            double all = memNeed(model, c, s, kv, "", 1).first;
            double buffer = computeBuffer(c);
            // Solves memNeed's "layers" form for the largest share that fits. With 10 GiB usable,
            // a 0.25 GiB buffer and 20.25 GiB in all, f0 is 9.75 / 20 = 0.4875; of 40 layers that
            // is 19.5, rounded down to 19 so the result still fits, and f becomes 0.475.
            double f0 = all - buffer > 0 ? std::min(1.0, (usable - buffer) / (all - buffer)) : 1.0;
            if (f0 < 0.2) continue;
            f = std::floor(f0 * model.Layers) / model.Layers;
          }
          auto [acc, sys] = memNeed(model, c, s, kv, o, f);
          if (acc > usable || sys > double(ram_left)) {
            if (why == Why::kNone || acc < usable) {
              why = Why::kMemory;
              why_value = acc;
              why_ctx = c;
            }
            continue;
          }
          auto [decode, prefill] = speeds(p, m, model, c, s, kv, o, f);
          if (q.Interactive && decode < q.MinTokS) {
            why = Why::kSpeed;
            why_value = decode;
            continue;
          }
          Plan plan;
          plan.Model = model;
          plan.Backend = p.Backend;
          plan.Ctx = c;
          plan.Slots = s;
          plan.KV = kv;
          plan.Offload = o;
          // A share from 0 to 1, not a layer count; it stays 1 for the other placements, "moe"
          // included.
          plan.GPULayers = f;
          plan.MemB = Truncate(acc);
          plan.RAMB = Truncate(sys);
          plan.DecodeTokS = decode;
          plan.PrefillTokS = prefill;
          double qual = quality(kv) * capability(model) * model.Quant.Quality;
          if (o == "moe") qual -= 0.03;
          if (o == "layers") qual -= 0.1;
          // Below 20 tokens/s each missing token costs 0.01, so 12 tokens/s lowers the score by
          // 0.08.
          if (decode < 20) qual -= (20 - decode) * 0.01;
          plan.Quality = qual;
          plan.Degraded = model.Quant.Low;
          if (s < q.Slots) plan.Notes.push_back(base::StrCat(s, " parallel slots instead of ", q.Slots));
          if (c < q.Ctx) plan.Notes.push_back(base::StrCat("context ", c, " instead of ", q.Ctx));
          if (kv != "f16") plan.Notes.push_back("cache stored as " + kv);
          if (o == "moe") plan.Notes.push_back("experts kept in system memory");
          if (o == "layers")
            plan.Notes.push_back(text::Fixed(100 * f, 0) + "% of the layers on the accelerator");
          if (plan.Degraded) plan.Notes.push_back("low quality format (degraded)");
          return plan;
        }
      }
    }
  }
  switch (why) {
    case Why::kMemory:
      return base::Err(needsText(why_value, why_ctx, p.UsableB));
    case Why::kSpeed:
      return base::Err(base::StrCat("fits, but about ", text::Fixed(why_value, 0), " tokens/s is below the ",
                                    text::Fixed(q.MinTokS, 0), " the interactive floor asks"));
    // Reached only when no combination was tried, that is with an empty q.KV or fewer than one
    // slot.
    case Why::kNone:
      break;
  }
  return base::Err("does not fit");
}

// Peak bytes for an image of edge r on backend b; the flag is true only for a point measured on b
// at exactly that size. A backend without points borrows the "vulkan" ones, and with none of those
// either the answer is kNeverFits. Sizes below the smallest point get that point's peak.
std::pair<int64_t, bool> ImageModel::Estimate(int r, std::string_view b) const {
  std::vector<ImagePoint> pts;
  bool own = true;
  for (const ImagePoint& pt : Points)
    if (pt.Backend == b) pts.push_back(pt);
  if (pts.empty()) {
    own = false;
    for (const ImagePoint& pt : Points)
      if (pt.Backend == "vulkan") pts.push_back(pt);
  }
  std::stable_sort(pts.begin(), pts.end(),
                   [](const ImagePoint& x, const ImagePoint& y) { return x.Res < y.Res; });
  if (pts.empty()) return {kNeverFits, false};
  const ImagePoint& first = pts.front();
  const ImagePoint& last = pts.back();
  if (r <= first.Res) return {first.PeakB, own && r == first.Res};
  if (r >= last.Res) {
    if (r == last.Res) return {last.PeakB, own};
    if (last.Res <= 0) return {kNeverFits, false};
    double ratio = double(r) / double(last.Res);
    // Only the part above the model's own size grows, with the fourth power of the edge, the
    // square of the pixel count. For ReferenceImage on "vulkan" at 1280 the ratio is 1.25, the
    // factor 2.44, and the result about 24.5e9 bytes.
    double v = double(SizeB) + double(last.PeakB - SizeB) * ratio * ratio * ratio * ratio;
    if (v >= double(kNeverFits)) return {kNeverFits, false};
    return {Truncate(v), false};
  }
  for (size_t i = 1; i < pts.size(); ++i) {
    const ImagePoint& hi = pts[i];
    if (hi.Res < r) continue;
    if (hi.Res == r) return {hi.PeakB, own};
    const ImagePoint& lo = pts[i - 1];
    // Linear between neighbours: 896 lies halfway between 768 and 1024, so t is 0.5. The divisor
    // cannot be 0, because lo lies strictly below r and hi strictly above.
    double t = double(r - lo.Res) / double(hi.Res - lo.Res);
    return {Truncate(double(lo.PeakB) + double(hi.PeakB - lo.PeakB) * t), false};
  }
  return {last.PeakB, false};  // not reached: r lies below the last point
}

// "cuda" has a single point here, so a 768 request on it returns the 1024 peak, flagged as not
// measured.
const ImageModel& ReferenceImage() {
  static const ImageModel model{"z-image-turbo-q4_k",
                                6657199308,
                                {{768, "vulkan", 9341553868},
                                 {1024, "vulkan", 13958643712},
                                 {1024, "cuda", 10415295692}}};
  return model;
}

const std::vector<int>& ImageSizes() {
  static const std::vector<int> sizes{512, 768, 1024, 1280, 1536};
  return sizes;
}

}  // namespace fit
