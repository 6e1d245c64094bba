/*
 * Turns nvidia-smi output, or the general GPU detection, into GPU groups and the models that fit
 * each. CollectMachine gathers the inputs: parseSMI reads the card rows, the topology is asked for
 * when several cards are listed, and the fallback path corrects shared-memory GPUs through
 * estimateUnified before anything is sized. BuildProfile then works on those inputs alone, without
 * touching the hardware. Unreadable figures become 0 and unreadable links become single-card
 * groups, so both still yield a profile. machineCache keeps the last result behind one mutex.
 */
#include "client/share/machine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "fit/planner.h"
#include "fit/smi.h"

namespace velmor {

namespace {

constexpr double kGiB = 1073741824.0;
constexpr auto kSMILimit = std::chrono::seconds(10);

constexpr std::string_view kNoGPUNote = "没有找到显卡：这台电脑只能用处理器，只适合很小的模型";
constexpr std::string_view kNoTopoNote = "读不到显卡之间的连接方式，按每张卡单独算";
constexpr std::string_view kSingleCard = "单卡";

// Accepts a field only when the number spans all of it: "4" passes, while "4x", " 4" and "" fail,
// so callers trim first. A partial match such as "4x" still writes 4 to out, which makes out
// meaningless after false.
bool wholeInt(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// A MiB figure; 0 when the field is not a number ("[N/A]").
double mib(std::string_view s) {
  s = base::TrimSpace(s);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // from_chars also reads "inf" and "nan", hence the finite check. Fixed format stops at an
  // exponent, so "1e5" leaves a tail and gives 0.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

int64_t bytesOf(double gib) { return static_cast<int64_t>(gib * kGiB); }

// The value in KiB of "Key:   1234 kB" in a meminfo text, as bytes.
std::optional<int64_t> meminfoValue(std::string_view text, std::string_view key) {
  for (const std::string& line : base::Split(text, '\n')) {
    std::string_view l = line;
    // The colon must follow the key directly, so a longer name that begins with the key does not
    // match.
    if (!base::HasPrefix(l, key) || l.size() <= key.size() || l[key.size()] != ':') continue;
    std::string_view rest = base::TrimSpace(l.substr(key.size() + 1));
    if (base::HasSuffix(rest, "kB")) rest = base::TrimSpace(rest.substr(0, rest.size() - 2));
    int64_t kib = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    // The upper bound keeps the multiplication by 1024 from overflowing. A bad figure ends the
    // search instead of trying later lines.
    if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size() || kib < 0 ||
        kib > INT64_MAX / 1024) {
      return std::nullopt;
    }
    return kib * 1024;
  }
  return std::nullopt;
}

std::string meminfoText(const std::filesystem::path& meminfo) {
  auto data = base::ReadFile(meminfo, 1 << 20);
  return data ? *data : "";
}

}  // namespace

std::string MachineIsland::String() const {
  std::string list = "[";
  for (size_t i = 0; i < gpus.size(); ++i) {
    if (i > 0) list += " ";
    list += std::to_string(gpus[i]);
  }
  list += "]";
  char mem[64];
  std::snprintf(mem, sizeof mem, "%.0f", mem_gib);
  return base::StrCat(list, " ", link, " ", mem, " GiB ", largest);
}

std::vector<MachineGPU> parseSMI(std::string_view text) {
  std::vector<MachineGPU> out;
  for (const std::string& line : base::Split(base::TrimSpace(text), '\n')) {
    std::vector<std::string> f = base::Split(line, ',');
    if (f.size() <= 3) continue;
    MachineGPU g;
    if (!wholeInt(base::TrimSpace(f[0]), &g.index)) continue;
    g.name = std::string(base::TrimSpace(f[1]));
    g.total_gib = mib(f[2]) / 1024;
    g.free_gib = mib(f[3]) / 1024;
    if (f.size() > 5) {
      g.pcie = base::StrCat("gen", base::TrimSpace(f[4]), " x", base::TrimSpace(f[5]));
    }
    out.push_back(std::move(g));
  }
  return out;
}

MachineProfile BuildProfile(const std::vector<MachineGPU>& gpus, std::string_view topo, int64_t free_bytes) {
  MachineProfile p;
  p.gpus = gpus;
  p.ram_gib = static_cast<double>(free_bytes) / kGiB;
  if (gpus.empty()) {
    p.note = kNoGPUNote;
    return p;
  }

  std::vector<fit::Island> islands;
  auto [topology, parsed] = fit::ParseTopo(topo);
  // A matrix for a different number of cards cannot be matched to this list, so it counts as
  // unreadable and each GPU becomes its own island. A lone card gets no note, having no links to
  // read.
  if (!parsed || topology.N != static_cast<int>(gpus.size())) {
    for (const MachineGPU& g : gpus) islands.push_back(fit::Island{.GPUs = {g.index}, .Link = fit::Link::None});
    if (gpus.size() > 1) p.note = kNoTopoNote;
  } else {
    islands = topology.Islands(fit::Link::NODE);
  }

  // One backend serves the whole list, chosen by the first GPU; vendors other than apple and
  // nvidia stay on vulkan.
  std::string backend = "vulkan";
  if (gpus.front().vendor == "apple") backend = "metal";
  if (gpus.front().vendor == "nvidia") backend = "cuda";

  for (const fit::Island& is : islands) {
    std::vector<fit::Device> devices;
    for (int idx : is.GPUs) {
      // Islands hold GPU indexes, not list positions: the second card may have index 3, so it has
      // to be searched for.
      for (const MachineGPU& g : gpus) {
        if (g.index != idx) continue;
        devices.push_back(fit::Device{.Name = g.name,
                                      .Backend = backend,
                                      .TotalB = bytesOf(g.total_gib),
                                      .FreeB = bytesOf(g.free_gib),
                                      .Unified = g.unified || backend == "metal"});
      }
    }
    MachineIsland mi;
    mi.gpus = is.GPUs;
    for (const MachineGPU& g : gpus) {
      if (std::find(is.GPUs.begin(), is.GPUs.end(), g.index) != is.GPUs.end()) mi.mem_gib += g.total_gib;
    }
    // Only an NVLink island of several cards is planned as one split pool; cards joined by a
    // slower link are passed without the flag.
    bool split = is.Link == fit::Link::NVLink && is.GPUs.size() > 1;
    auto [fits, largest] = fit::Capacity(devices, free_bytes, split);
    mi.fits = std::move(fits);
    mi.largest = std::move(largest);
    mi.link = is.GPUs.size() == 1 ? std::string(kSingleCard) : fit::String(is.Link);
    p.islands.push_back(std::move(mi));
  }
  return p;
}

void estimateUnified(std::vector<MachineGPU>& gpus, int64_t ram_total, int64_t ram_free) {
  const double total_gib = static_cast<double>(ram_total) / kGiB;
  const double free_gib = static_cast<double>(ram_free) / kGiB;
  for (MachineGPU& g : gpus) {
    // With 32 GiB of memory, 10 of it free, an Intel GPU reporting 1 GiB becomes 24 GiB in total
    // and min(24, 10) = 10 free. An unread memory total arrives as 0 and leaves the figures alone.
    if (ram_total >= bytesOf(12) && (g.vendor == "amd" || g.vendor == "intel") && g.total_gib <= 4.5) {
      g.total_gib = 0.75 * total_gib;
      g.free_gib = std::min(g.total_gib, free_gib);
      g.unified = true;
      g.estimated = true;
    }
    if (g.vendor == "apple") g.unified = true;
  }
}

int64_t ramTotal(const std::filesystem::path& meminfo) {
  return meminfoValue(meminfoText(meminfo), "MemTotal").value_or(0);
}

int64_t ramFree(const std::filesystem::path& meminfo) {
  std::string text = meminfoText(meminfo);
  // A MemAvailable line that is present but malformed also falls back to MemFree.
  if (auto v = meminfoValue(text, "MemAvailable")) return *v;
  return meminfoValue(text, "MemFree").value_or(0);
}

MachineProfile CollectMachine(const HostPaths& paths) {
  std::vector<MachineGPU> gpus;
  std::string topo;
  ToolRun smi = runOut(kSMILimit, "nvidia-smi",
                       {"--query-gpu=index,name,memory.total,memory.free,pcie.link.gen.current,pcie.link.width.current",
                        "--format=csv,noheader,nounits"});
  if (smi.status) {
    gpus = parseSMI(smi.out);
    for (MachineGPU& g : gpus) g.vendor = "nvidia";
  }
  // The matrix is read also when the tool reports an error with it.
  if (gpus.size() > 1) topo = runOut(kSMILimit, "nvidia-smi", {"topo", "-m"}).out;

  // Reached when the tool failed and also when it ran but gave no usable row. The one detected
  // memory figure stands for both total and free until the estimate.
  if (gpus.empty()) {
    std::vector<GPU> detected = detectGPUs(paths);
    for (size_t i = 0; i < detected.size(); ++i) {
      gpus.push_back(MachineGPU{.index = static_cast<int>(i),
                                .name = detected[i].name,
                                .vendor = detected[i].vendor,
                                .total_gib = detected[i].vram_gib,
                                .free_gib = detected[i].vram_gib});
    }
    estimateUnified(gpus, ramTotal(paths.meminfo), ramFree(paths.meminfo));
  }
  return BuildProfile(gpus, topo, ramFree(paths.meminfo));
}

machineCache::machineCache(base::Clock& clock, std::function<MachineProfile()> collect)
    : clock_(clock), collect_(std::move(collect)) {}

MachineProfile machineCache::get() {
  // Held across the collection: callers that arrive meanwhile wait for its result.
  std::lock_guard lock(mu_);
  const base::Time now = clock_.Now();
  // Exactly 30 s still serves the old profile. The age runs from the end of the collection, since
  // the tool calls may take seconds themselves.
  if (!at_ || now - *at_ > std::chrono::seconds(30)) {
    last_ = collect_();
    at_ = clock_.Now();
  }
  return last_;
}

}  // namespace velmor
