/*
 * Builds the list of a host's GPUs and rates them against a table of GPU classes. nvidiaCards asks
 * nvidia-smi, drmGPUs walks the drm folder, and detectGPUs joins the two, telling the second
 * whether the first found anything so that a card is not listed twice. describe then adds a class
 * and role verdicts, and engineFor picks CUDA or Vulkan; both turn a GPU into fit::HWFacts through
 * factsOf. The manifest they consult is one process-wide table behind a reader-writer lock, which
 * useClasses swaps whole. Tools run through runOut under a time limit, and a failed tool or
 * unreadable file leads to a fallback or an empty value.
 */
#include "client/share/gpus.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "client/share/builds.h"
#include "fit/smi.h"
#include "platform/process.h"

namespace velmor {

namespace fs = std::filesystem;

namespace {

// A double, so that vram_gib keeps its fraction: 24564 MiB becomes 23.98828125, not 23.
constexpr double kGiB = 1073741824.0;
// Applies to one run. nvidiaCards may run the tool once per field set, so a hanging nvidia-smi can
// cost this much for each set.
constexpr auto kSMILimit = std::chrono::seconds(10);
constexpr auto kLspciLimit = std::chrono::seconds(10);

// ---- The manifest in force ----

struct ClassTable {
  // Guards manifest: describe and currentClasses read under a shared lock, useClasses replaces it
  // under an exclusive one.
  std::shared_mutex mu;
  fit::Manifest manifest;
};

// The built-in manifest is parsed at first use; a build whose own manifest does not
// parse cannot classify anything and stops here.
ClassTable& Classes() {
  // The static's initializer runs once even when threads race to it, so the parse needs no lock.
  // The table is never deleted and stays usable while other statics are destroyed at exit.
  static ClassTable* table = [] {
    auto parsed = fit::ParseManifest(fit::DefaultManifest());
    if (!parsed) {
      std::fprintf(stderr, "built-in GPU class manifest: %s\n", parsed.error().message().c_str());
      std::abort();
    }
    auto* t = new ClassTable;
    t->manifest = std::move(*parsed);
    return t;
  }();
  return *table;
}

fit::HWFacts factsOf(const GPU& g) {
  fit::HWFacts f;
  f.Vendor = g.vendor;
  f.Name = g.name;
  f.CC = g.cc;
  f.Driver = g.driver;
  // Dividing or multiplying by 2^30 only shifts a double's exponent, so a byte count below 2^53
  // comes back exactly; otherwise the cast drops the fraction of a byte.
  f.TotalB = static_cast<int64_t>(g.vram_gib * kGiB);
  return f;
}

// A whole text of decimal digits as a number; nullopt otherwise.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing text: "0-DP-1" stops at the first '-'. Overflow sets ec. A
  // leading minus does parse, so callers check the range themselves.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// ---- Display cards under /sys/class/drm ----

// "card<digits>": a card itself, not one of its connectors ("card0-HDMI-A-1").
std::optional<int> cardNumber(std::string_view entry) {
  if (!base::HasPrefix(entry, "card")) return std::nullopt;
  auto n = decimal(entry.substr(4));
  // Bounding the value first keeps the cast to int from overflowing; "card-3" parses as -3 and is
  // refused here.
  if (!n || *n < 0 || *n > 1000000) return std::nullopt;
  return static_cast<int>(*n);
}

// Sysfs values end in a newline, which would defeat decimal and the id comparisons. A file that
// cannot be read looks the same as an empty one.
std::string readTrimmed(const fs::path& p) {
  auto data = base::ReadFile(p, 1 << 16);
  if (!data) return "";
  return std::string(base::TrimSpace(*data));
}

// The value of KEY=value in a uevent file.
std::string ueventValue(const std::string& uevent, std::string_view key) {
  for (const std::string& line : base::Split(uevent, '\n')) {
    std::string_view l = base::TrimSpace(line);
    // The size test keeps the index in range, and the '=' test stops DRIVER from matching a longer
    // key that begins with it.
    if (l.size() > key.size() && base::HasPrefix(l, key) && l[key.size()] == '=') {
      return std::string(l.substr(key.size() + 1));
    }
  }
  return "";
}

// Drivers of the display adapters hypervisors emulate; they have no memory to lend.
bool virtualDisplayDriver(std::string driver) {
  // The same driver may be spelled with a hyphen: "bochs-drm" becomes "bochs_drm" and matches the
  // list.
  std::replace(driver.begin(), driver.end(), '-', '_');
  for (std::string_view d : {"bochs", "bochs_drm", "virtio_gpu", "qxl", "vmwgfx", "cirrus", "hyperv_drm"}) {
    if (driver == d) return true;
  }
  return false;
}

// The vendor of a PCI vendor id; "" for ids other than the three GPU makers'.
std::string vendorOfPCI(std::string_view id) {
  std::string lower = base::ToLower(id);
  if (lower == "0x10de") return "nvidia";
  if (lower == "0x1002") return "amd";
  if (lower == "0x8086") return "intel";
  return "";
}

// The quoted fields of one line of "lspci -mm": slot, class, vendor, device, ...
std::vector<std::string> lspciFields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string f;
    // An empty quoted field still yields an empty string, so the positions of later fields hold.
    // An unclosed quote runs to the end of the line.
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') f.push_back(line[i++]);
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') f.push_back(line[i++]);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// "<vendor> <device>" as lspci names the device in slot; "" when lspci is missing or says nothing.
std::string lspciName(const std::string& slot) {
  ToolRun r = runOut(kLspciLimit, "lspci", {"-mm", "-s", slot});
  if (!r.status) return "";
  for (const std::string& line : base::Split(r.out, '\n')) {
    std::vector<std::string> f = lspciFields(base::TrimSpace(line));
    // Options such as -r01 sit after the device; the first four fields are positional.
    if (f.size() >= 4 && !f[2].empty() && !f[3].empty()) return f[2] + " " + f[3];
  }
  return "";
}

// The PCI ids as a name: "PCI 10de:2684".
std::string pciIDName(const std::string& vendor, const std::string& device) {
  auto bare = [](std::string_view s) {
    std::string l = base::ToLower(s);
    return base::HasPrefix(l, "0x") ? l.substr(2) : l;
  };
  return "PCI " + bare(vendor) + ":" + bare(device);
}

struct DrmCard {
  int number;
  fs::path dir;
};

std::vector<DrmCard> drmCards(const fs::path& root) {
  std::vector<DrmCard> cards;
  std::error_code ec;
  // The error_code forms do not throw: a missing folder gives no cards, and an error midway keeps
  // the cards read so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = cardNumber(it->path().filename().string())) cards.push_back({*n, it->path()});
  }
  // Directory order is unspecified, and sorting by text would put card10 before card2.
  std::sort(cards.begin(), cards.end(), [](const DrmCard& a, const DrmCard& b) { return a.number < b.number; });
  return cards;
}

// The display cards of the drm folder, in card order: only cards on the PCI bus, without
// the adapters of a virtual display driver.
std::vector<GPU> drmGPUs(const fs::path& root, bool skip_nvidia) {
  std::vector<GPU> out;
  for (const DrmCard& card : drmCards(root)) {
    const fs::path dev = card.dir / "device";
    const std::string uevent = readTrimmed(dev / "uevent");
    const std::string slot = ueventValue(uevent, "PCI_SLOT_NAME");
    // A device off the PCI bus has no slot name, and without one lspci could not be asked about
    // it.
    if (slot.empty()) continue;
    std::string driver = ueventValue(uevent, "DRIVER");
    if (driver.empty()) {
      std::error_code ec;
      // The link's last path component is the driver's name. If it cannot be read, driver stays
      // empty and the card is kept.
      fs::path link = fs::read_symlink(dev / "driver", ec);
      if (!ec) driver = link.filename().string();
    }
    if (virtualDisplayDriver(driver)) continue;

    // NVIDIA cards nvidia-smi listed are already there with better data.
    const std::string vendor_id = readTrimmed(dev / "vendor");
    std::string vendor = vendorOfPCI(vendor_id);
    // Tested before lspciName, so no process is started for a card that will be dropped.
    if (vendor == "nvidia" && skip_nvidia) continue;
    std::string name = lspciName(slot);
    if (name.empty()) name = pciIDName(vendor_id, readTrimmed(dev / "device"));
    if (vendor.empty()) vendor = vendorOf(name);
    // Needed again because an unknown vendor id may only now have been resolved to nvidia through
    // the name.
    if (vendor == "nvidia" && skip_nvidia) continue;
    GPU g;
    g.name = name;
    g.vendor = vendor;
    std::string lower = base::ToLower(name);
    // Catches placeholder adapters whose driver is not on the virtual list, such as "Microsoft
    // Corporation Hyper-V virtual VGA".
    if (lower.find("basic") != std::string::npos || lower.find("remote") != std::string::npos ||
        lower.find("virtual") != std::string::npos) {
      continue;
    }
    // Without a positive count in this file the card stays listed with its memory unset;
    // 25769803776 bytes give 24.
    if (auto bytes = decimal(readTrimmed(dev / "mem_info_vram_total")); bytes && *bytes > 0) {
      g.vram_gib = static_cast<double>(*bytes) / kGiB;
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

ToolRun runOut(base::Duration limit, const std::string& program, const std::vector<std::string>& args, size_t tail) {
  platform::SpawnOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.stdout_sink = platform::Sink::Tail();
  opts.stderr_sink = platform::Sink::Null();
  opts.tail_bytes = tail;
  opts.die_with_parent = true;
  auto proc = platform::Spawn(std::move(opts));
  if (!proc) return {"", base::Err(proc.error())};
  std::optional<platform::ExitStatus> st = proc->Wait(limit);
  if (!st) {
    // The whole tree goes, so a child the tool started cannot keep running or hold the
    // output open.
    proc->KillTree();
    // Waits for the killed process before Tail is read, so the caller still gets what was printed
    // up to the limit.
    proc->Wait();
    return {proc->Tail(), base::Err(base::StrCat("still running after ", base::FormatDuration(limit), "; killed"))};
  }
  if (!st->Success()) return {proc->Tail(), base::Err(st->String())};
  return {proc->Tail(), base::Ok()};
}

// The first matching group wins, so the order matters. The trailing spaces do too: a bare "ati"
// would match inside "Corporation" and turn "Intel Corporation" into amd.
std::string vendorOf(std::string_view name) {
  const std::string n = base::ToLower(name);
  auto has = [&n](std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) {
      if (n.find(p) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"nvidia", "geforce", "rtx", "quadro"})) return "nvidia";
  if (has({"amd", "radeon", "ati "})) return "amd";
  if (has({"intel", "arc "})) return "intel";
  if (has({"apple"})) return "apple";
  return "other";
}

std::vector<GPU> nvidiaCards() {
  for (const std::vector<std::string>& fields : fit::SMIFieldSets()) {
    auto args = fit::SMIArgs(fields);
    ToolRun r = runOut(kSMILimit, "nvidia-smi", {args[0], args[1]});
    if (!r.status) continue;
    std::vector<fit::HWFacts> facts = fit::ParseNvidiaSMI(r.out, fields);
    // A run can succeed and list no card, so an empty parse also moves on to the next set. Results
    // of different sets are never merged.
    if (facts.empty()) continue;
    std::vector<GPU> out;
    for (const fit::HWFacts& f : facts) {
      GPU g;
      g.name = f.Name;
      g.vendor = "nvidia";
      g.vram_gib = static_cast<double>(f.TotalB) / kGiB;
      g.cc = f.CC;
      g.driver = f.Driver;
      out.push_back(std::move(g));
    }
    return out;
  }
  return {};
}

std::vector<GPU> detectGPUs(const HostPaths& paths) {
  std::vector<GPU> out = nvidiaCards();
  // nvidiaCards must run first: a single card from it makes drmGPUs leave out NVIDIA cards.
  std::vector<GPU> others = drmGPUs(paths.drm, !out.empty());
  out.insert(out.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  return out;
}

GPU describe(const GPU& gpu) {
  fit::HWFacts facts = factsOf(gpu);
  GPU out = gpu;
  ClassTable& t = Classes();
  // Held through both Classify and RoleSet, so the class and its verdicts come from the same
  // manifest even if useClasses runs meanwhile.
  std::shared_lock lock(t.mu);
  fit::Class cls = t.manifest.Classify(facts);
  out.gpu_class = cls.ID;
  // Lets an already described GPU be described again without doubling its roles.
  out.roles.clear();
  for (const fit::RoleDecision& d : t.manifest.RoleSet(cls, "public", facts)) {
    out.roles.push_back(RoleView{.role = d.Role, .state = d.State, .allowed = d.Allowed, .reason = d.Reason});
  }
  return out;
}

std::string engineFor(const std::vector<GPU>& gpus) {
  if (gpus.empty()) return "";
  std::string driver;
  // A driver of 0 means unknown; nvidia-smi is run only if some NVIDIA card lacks the number.
  bool ask = std::any_of(gpus.begin(), gpus.end(), [](const GPU& g) { return g.vendor == "nvidia" && g.driver == 0; });
  if (ask) {
    ToolRun r = runOut(kSMILimit, "nvidia-smi", {"--query-gpu=driver_version", "--format=csv,noheader"});
    if (r.status) {
      std::string_view trimmed = base::TrimSpace(r.out);
      // The tool prints one line per GPU and the first stands for all of them; the second trim
      // removes a carriage return.
      driver = std::string(base::TrimSpace(trimmed.substr(0, trimmed.find('\n'))));
    }
  }
  return nvidiaOrVulkan(gpus, kBuildOS, driver);
}

std::string nvidiaOrVulkan(const std::vector<GPU>& gpus, std::string_view os, std::string_view driver) {
  int fallback = 0;
  // Keeps the part before the first dot: "575.51.02" gives 575. Text that is no number in range
  // leaves the fallback at 0.
  if (auto n = decimal(driver.substr(0, driver.find('.'))); n && *n > 0 && *n < 1000000) {
    fallback = static_cast<int>(*n);
  }
  // Working on a copy judges all cards by one manifest without holding the lock.
  fit::Manifest m = currentClasses();
  int counted = 0;
  for (const GPU& g : gpus) {
    if (g.vendor != "nvidia") continue;
    fit::HWFacts facts = factsOf(g);
    if (facts.Driver == 0) facts.Driver = fallback;
    fit::Class cls = m.Classify(facts);
    std::vector<fit::BuildSpec> builds = m.UsableBuilds(cls, os, facts);
    // Only the first usable build counts, and one NVIDIA card without CUDA there settles the
    // answer for the whole computer.
    if (builds.empty() || builds.front().Backend != "cuda") return "vulkan";
    ++counted;
  }
  return counted > 0 ? "cuda" : "vulkan";
}

fit::Manifest currentClasses() {
  ClassTable& t = Classes();
  std::shared_lock lock(t.mu);
  return t.manifest;
}

void useClasses(const std::vector<fit::BuildSpec>& builds, const std::vector<fit::Class>& classes) {
  if (classes.empty()) return;
  // Copied before the lock is taken, so readers wait only for the move. Builds and classes are
  // replaced together, not merged with the old ones.
  fit::Manifest m{.Builds = builds, .Classes = classes};
  ClassTable& t = Classes();
  std::unique_lock lock(t.mu);
  t.manifest = std::move(m);
}

}  // namespace velmor
