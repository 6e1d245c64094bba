/*
 * Sorts an accelerator into a hardware class, then derives from that class the engine builds it
 * can run and a verdict for each role. ParseManifest decodes and checks the JSON rules, Classify
 * picks the first matching class, and the caller passes that class on to UsableBuilds and RoleSet
 * together with the facts. Each of these three normalises the facts for itself, so callers hand
 * over raw facts, and a vendor or unified memory inferred from the name counts alike at every
 * step. The only state kept between calls is a fragment list that is sorted once.
 */
#include "fit/manifest.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "fit/planner.h"
#include "fit/text.h"

namespace fit {

namespace {

// Class order matters, because the first match wins. nvidia-mig stands before the capability
// ranges so that an instance is not taken for its parent card, nvidia-datacenter (80 to 99) before
// nvidia-ada and nvidia-ampere, whose ranges it overlaps, and amd-unified before amd-radeon, which
// takes any AMD card. Capabilities are major*10+minor, so 8.9 is written 89.
constexpr std::string_view kDefaultManifest = R"json({
  "builds": [
    {"id": "cuda12.4", "backend": "cuda", "os": ["windows"], "min_driver": 528, "cc_min": 50,
     "note": "the Windows build the client installs; 528 is the lowest driver that CUDA 12 minor-version compatibility accepts on Windows; not yet verified on compute capability 12.0"},
    {"id": "cuda12.8", "backend": "cuda", "os": ["linux"], "min_driver": 570, "cc_min": 50,
     "note": "the Linux build; kernels for compute capability 12.0 not yet verified"},
    {"id": "cuda13", "backend": "cuda", "cc_min": 75,
     "note": "not shipped; CUDA 13 cannot target compute capability below 7.5"},
    {"id": "vulkan", "backend": "vulkan"},
    {"id": "metal", "backend": "metal", "os": ["darwin"]},
    {"id": "cpu", "backend": "cpu"}
  ],
  "gpu_classes": [
    {"id": "nvidia-mig", "match": {"vendor": "nvidia", "mig": true},
     "builds": ["cuda12.8", "cuda12.4"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "derived", "asr": "untested"},
     "notes": "an instance is a small card of its own, one node process per instance; the architecture is the parent card's"},
    {"id": "nvidia-blackwell", "match": {"vendor": "nvidia", "cc_min": 100},
     "builds": ["cuda12.8", "vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "derived", "video": "gated", "asr": "untested"},
     "notes": "needs CUDA 12.8 or later; the 12.4 build stays out until verified on such a card"},
    {"id": "nvidia-datacenter", "match": {"vendor": "nvidia", "cc_min": 80, "cc_max": 99, "form": "datacenter"},
     "builds": ["cuda12.8", "cuda12.4", "vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "derived", "video": "gated", "asr": "untested"}},
    {"id": "nvidia-ada", "match": {"vendor": "nvidia", "cc_min": 89, "cc_max": 89},
     "builds": ["cuda12.8", "cuda12.4", "vulkan"],
     "roles": {"chat": "ok", "embedding": "derived", "image": "ok", "video": "gated", "asr": "untested"},
     "notes": "chat and image verified on an RTX 4090"},
    {"id": "nvidia-ampere", "match": {"vendor": "nvidia", "cc_min": 80, "cc_max": 88},
     "builds": ["cuda12.8", "cuda12.4", "vulkan"],
     "roles": {"chat": "ok", "embedding": "derived", "image": "derived", "video": "gated", "asr": "untested"},
     "notes": "chat verified on an RTX 3090; image not measured"},
    {"id": "nvidia-turing", "match": {"vendor": "nvidia", "cc_min": 75, "cc_max": 79},
     "builds": ["cuda12.8", "cuda12.4", "vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "derived", "asr": "untested"},
     "notes": "no bf16 in hardware: the diffusion text encoder and VAE run in fp16/fp32"},
    {"id": "nvidia-pascal-volta", "match": {"vendor": "nvidia", "cc_min": 60, "cc_max": 74},
     "builds": ["cuda12.4", "cuda12.8", "vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "asr": "untested"},
     "notes": "stays on the CUDA 12 line; slow FP16, so no image until measured"},
    {"id": "nvidia-legacy", "match": {"vendor": "nvidia", "cc_min": 1, "cc_max": 59},
     "builds": ["vulkan"],
     "roles": {"chat": "derived", "embedding": "derived"}},
    {"id": "amd-unified", "match": {"vendor": "amd", "unified": true},
     "builds": ["vulkan"],
     "roles": {"chat": "ok", "embedding": "ok", "image": "ok", "asr": "untested"},
     "notes": "verified on a Radeon 8060S over Vulkan; image is slow (768 px in about 31 s)"},
    {"id": "amd-radeon", "match": {"vendor": "amd"},
     "builds": ["vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "derived", "asr": "untested"},
     "notes": "ROCm only on cards verified one by one; Vulkan is the way in"},
    {"id": "intel-arc", "match": {"vendor": "intel"},
     "builds": ["vulkan"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "untested", "asr": "untested"}},
    {"id": "apple-silicon", "match": {"vendor": "apple"},
     "builds": ["metal"],
     "roles": {"chat": "derived", "embedding": "derived", "image": "untested", "asr": "untested"},
     "notes": "unified memory; battery and heat rules apply"},
    {"id": "cpu", "match": {"vendor": "cpu"},
     "builds": ["cpu"],
     "roles": {"chat": "ok", "embedding": "ok", "asr": "untested"},
     "notes": "4B models only"}
  ]
}
)json";

// Keys must be lower case, since they are compared with lower-cased names.
struct CCEntry {
  std::string_view key;
  int cc;
};

// Whole name tokens that identify a card and its compute capability.
constexpr CCEntry kCCTokens[] = {
    {"a100", 80}, {"a30", 80},   {"a40", 86},   {"a10", 86},   {"a10g", 86},  {"a2", 86},
    {"l40", 89},  {"l40s", 89},  {"l4", 89},    {"h100", 90},  {"h200", 90},  {"gh200", 90},
    {"b100", 100}, {"b200", 100}, {"gb200", 100}, {"t4", 75},  {"v100", 70},  {"p100", 60},
    {"p40", 61},  {"p4", 61},    {"p102", 61},  {"p104", 61},  {"p106", 61},  {"m40", 52},
    {"k80", 37},
};

// Name fragments to compute capability; searched longest first (equal lengths in this order).
constexpr CCEntry kCCFragments[] = {
    {"rtx 6000 ada", 89}, {"rtx 5000 ada", 89}, {"rtx 2000 ada", 89}, {"titan rtx", 75},
    {"rtx 4000", 89},     {"titan xp", 61},     {"rtx pro", 120},     {"titan v", 70},
    {"rtx 50", 120},      {"rtx 40", 89},       {"rtx 30", 86},       {"rtx 20", 75},
    {"gtx 16", 75},       {"gtx 10", 61},       {"rtx a", 86},        {"gtx 9", 52},
};

// Compared with whole tokens, so "a2" does not turn an "RTX A2000" into a datacenter card. p102,
// p104 and p106 have a capability above but are absent here, so their form comes from the later
// rules.
constexpr std::string_view kDatacenterTokens[] = {
    "p4",   "t4",   "a2",   "l4",   "m40",  "p40",   "k80",   "l40",    "a10",
    "a30",  "a40",  "l40s", "p100", "v100", "h100",  "h200",  "b100",   "b200",
    "a100", "a10g", "mi210", "mi250", "gb200", "gh200", "mi300a", "mi300x", "instinct",
};

// Searched as substrings, after the datacenter tokens and before the mobile fragments.
constexpr std::string_view kWorkstationFragments[] = {
    "rtx pro", "rtx a", "quadro", "rtx 6000 ada", "rtx 5000 ada", "rtx 4000", "radeon pro", "firepro",
};

constexpr std::string_view kMobileFragments[] = {"laptop", "mobile", "max-q"};

// The states ParseManifest accepts. RoleSet has a branch for each; a state added only here would
// parse but end in its refusing last branch.
constexpr std::string_view kStates[] = {"ok", "derived", "gated", "untested", "no"};

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <class Range>
bool ContainsAny(std::string_view s, const Range& parts) {
  for (std::string_view p : parts)
    if (Contains(s, p)) return true;
  return false;
}

// Compares whole elements, where ContainsAny looks for substrings.
template <class Range>
bool Among(std::string_view s, const Range& set) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// A specific key has to be tried before a shorter one it contains: "rtx 2000 ada" (12 characters,
// 89) also contains "rtx 20" (6 characters, 75). The list is built on first use, and the
// initialisation of a local static is thread-safe.
const std::vector<CCEntry>& FragmentsLongestFirst() {
  static const std::vector<CCEntry> sorted = [] {
    std::vector<CCEntry> v(std::begin(kCCFragments), std::end(kCCFragments));
    // A stable sort keeps the table order among keys of equal length, as the table's comment
    // promises.
    std::stable_sort(v.begin(), v.end(),
                     [](const CCEntry& a, const CCEntry& b) { return a.key.size() > b.key.size(); });
    return v;
  }();
  return sorted;
}

// major.minor as major*10+minor; 0 for anything else.
int parseCC(std::string_view s) {
  s = base::TrimSpace(s);
  size_t dot = s.find('.');
  // A bare "8" is refused rather than read as 8.0; CCNum can then still turn to the name.
  if (dot == std::string_view::npos) return 0;
  int major = 0;
  int minor = 0;
  if (!text::ParseDigits(s.substr(0, dot), &major) || !text::ParseDigits(s.substr(dot + 1), &minor))
    return 0;
  // A major of 0 counts as unknown, so "0.5" gives 0. The upper limit keeps major*10 at 1000000000
  // or less, which fits an int.
  if (major <= 0 || major > 100000000) return 0;
  return major * 10 + minor;
}

// Exact tokens go first, in the order they stand in the name, and fragments are tried only when no
// token fits. "NVIDIA RTX A6000" has no listed token, but contains "rtx a" and gives 86. The
// result is 0 when nothing fits.
int ccFromName(std::string_view name) {
  std::string lower = base::ToLower(name);
  for (const std::string& tok : text::Tokens(lower))
    for (const CCEntry& e : kCCTokens)
      if (tok == e.key) return e.cc;
  for (const CCEntry& e : FragmentsLongestFirst())
    if (Contains(lower, e.key)) return e.cc;
  return 0;
}

// Expects a lower-cased name. The order of the tests decides when a name holds words of two
// vendors. It never returns "cpu", so a processor has to be reported with its vendor set.
std::string vendorOfName(std::string_view lower) {
  if (ContainsAny(lower, std::initializer_list<std::string_view>{"nvidia", "geforce", "rtx", "gtx",
                                                                  "quadro", "tesla"}))
    return "nvidia";
  if (ContainsAny(lower, std::initializer_list<std::string_view>{"amd", "radeon", "instinct"}))
    return "amd";
  if (ContainsAny(lower, std::initializer_list<std::string_view>{"intel", "arc "})) return "intel";
  if (Contains(lower, "apple")) return "apple";
  return "other";
}

// Works on a copy and can be applied twice without further change. The vendor has to be filled in
// first, because both tests after it read it. Unified is only ever switched on here, never off.
HWFacts normalized(const HWFacts& in) {
  HWFacts f = in;
  std::string lower = base::ToLower(f.Name);
  if (f.Vendor.empty()) f.Vendor = vendorOfName(lower);
  if (f.Vendor == "apple") f.Unified = true;
  if (f.Vendor == "amd" &&
      ContainsAny(lower, std::initializer_list<std::string_view>{"8060s", "8050s", "8040s"}))
    f.Unified = true;
  return f;
}

// Expects normalised facts: with an empty vendor, every rule that names one would fail.
bool matches(const ClassMatch& r, const HWFacts& f) {
  if (!r.Vendor.empty() && r.Vendor != f.Vendor) return false;
  // One bound is enough to require a known capability. An NVIDIA card with capability 0 therefore
  // fails every range, even one with only an upper bound. CCMax 0 leaves the range open at the
  // top.
  if (r.CCMin > 0 || r.CCMax > 0) {
    int cc = f.CCNum();
    if (cc == 0 || cc < r.CCMin) return false;
    if (r.CCMax > 0 && cc > r.CCMax) return false;
  }
  if (!r.Form.empty() && r.Form != FormOf(f)) return false;
  // An unset optional asks for nothing, while an explicit false demands that the fact be false.
  if (r.Unified && *r.Unified != f.Unified) return false;
  if (r.MIG && *r.MIG != f.MIG) return false;
  if (!r.NameHas.empty() && !ContainsAny(base::ToLower(f.Name), r.NameHas)) return false;
  return true;
}

// Fallback with the two core roles only; the others are absent and so refused. The build ids are
// fixed here, and UsableBuilds drops them if the manifest does not define them.
Class genericClass(const std::string& vendor) {
  Class c;
  c.ID = "generic-" + vendor;
  if (vendor == "cpu") {
    c.Builds = {"cpu"};
  } else if (vendor == "apple") {
    c.Builds = {"metal"};
  } else {
    c.Builds = {"vulkan"};
  }
  c.Roles = {{"chat", "derived"}, {"embedding", "derived"}};
  return c;
}

// Chooses the backend for the image memory estimate from the vendor alone, without looking at the
// class's builds.
std::string imageBackend(std::string_view vendor) {
  if (vendor == "cpu") return "cpu";
  if (vendor == "apple") return "metal";
  if (vendor == "nvidia") return "cuda";
  return "vulkan";
}

constexpr int64_t kChatFloor = 2684354560;      // 2.5 GiB
constexpr int64_t kEmbeddingFloor = 858993459;  // 0.8 GiB, whole bytes

// The memory floor of a role; empty when the facts pass it.
std::string memoryCheck(std::string_view role, const HWFacts& f) {
  // The comparison is strict, so exactly the floor passes. A TotalB left at 0 fails chat and
  // embedding.
  if (role == "chat" && f.TotalB < kChatFloor) return "memory below the smallest chat model";
  if (role == "embedding" && f.TotalB < kEmbeddingFloor) return "memory below the embedding model";
  if (role == "image") {
    // Takes the first entry of ImageSizes as the smallest, so that list has to begin with it.
    auto [peak, measured] = ReferenceImage().Estimate(ImageSizes().front(), imageBackend(f.Vendor));
    (void)measured;
    if (f.TotalB < peak) return "memory below the smallest image size";
  }
  return "";
}

}  // namespace

std::string_view DefaultManifest() { return kDefaultManifest; }

// A reported text counts for any vendor. The name tables list NVIDIA cards, so they are consulted
// only for NVIDIA or an empty vendor.
int HWFacts::CCNum() const {
  int cc = parseCC(CC);
  if (cc > 0) return cc;
  if (Vendor.empty() || Vendor == "nvidia") return ccFromName(Name);
  return 0;
}

// The first rule that applies decides, from the explicit fact down to guesses from the name.
// "Quadro RTX 4000 with Max-Q" is a workstation card because that test precedes the mobile one.
std::string FormOf(const HWFacts& f) {
  if (!f.Form.empty()) return f.Form;
  if (f.MIG) return "mig";
  if (f.Vendor == "cpu") return "cpu";
  std::string lower = base::ToLower(f.Name);
  for (const std::string& tok : text::Tokens(lower))
    if (Among(tok, kDatacenterTokens)) return "datacenter";
  if (ContainsAny(lower, kWorkstationFragments)) return "workstation";
  if (ContainsAny(lower, kMobileFragments)) return "mobile";
  return "consumer";
}

// Always yields a class, returned as a copy, so the caller may keep or change it without touching
// the manifest.
Class Manifest::Classify(const HWFacts& facts) const {
  HWFacts f = normalized(facts);
  for (const Class& c : Classes)
    if (matches(c.Match, f)) return c;
  return genericClass(f.Vendor);
}

std::vector<BuildSpec> Manifest::UsableBuilds(std::string_view os, const Class& cls,
                                              const HWFacts& facts) const {
  HWFacts f = normalized(facts);
  std::vector<BuildSpec> out;
  for (const std::string& id : cls.Builds) {
    auto it = std::find_if(Builds.begin(), Builds.end(), [&](const BuildSpec& b) { return b.ID == id; });
    // ParseManifest guarantees known ids for its own classes, but a generic or hand-made class can
    // name a build this manifest lacks.
    if (it == Builds.end()) continue;
    const BuildSpec& b = *it;
    if (!b.OS.empty() && !Among(os, b.OS)) continue;
    // A driver left at 0 is below every floor, so an unknown driver rules out builds that have
    // one.
    if (b.MinDriver > 0 && f.Driver < b.MinDriver) continue;
    if (b.CCMin > 0 || b.CCMax > 0) {
      int cc = f.CCNum();
      if (cc == 0 || cc < b.CCMin) continue;
      if (b.CCMax > 0 && cc > b.CCMax) continue;
    }
    out.push_back(b);
  }
  return out;
}

// State and trust decide first whether a role is open at all; only an open role is then measured
// against its memory floor. check_memory carries the first answer.
std::vector<RoleDecision> Manifest::RoleSet(std::string_view trust, const Class& cls,
                                            const HWFacts& facts) const {
  HWFacts f = normalized(facts);
  std::vector<RoleDecision> out;
  for (std::string_view role : kRoles) {
    RoleDecision d;
    d.Role = std::string(role);
    auto it = cls.Roles.find(d.Role);
    d.State = it == cls.Roles.end() ? "no" : it->second;
    bool core = role == "chat" || role == "embedding";
    bool check_memory;
    if (d.State == "no") {
      d.Reason = "this kind of device does not run it";
      out.push_back(std::move(d));
      continue;
    } else if (d.State == "ok") {
      check_memory = true;
    } else if (d.State == "gated") {
      check_memory = trust == "own";
    } else if (d.State == "derived" || d.State == "untested") {
      // Chat and embedding are open to everyone in these states. A "derived" image role is open to
      // "own" and "invited" but closed to any other trust.
      check_memory = core || trust == "own" || trust == "invited";
    } else {
      // Reached only with a state outside kStates, which a hand-made class can carry; such a role
      // stays closed.
      check_memory = false;
    }
    if (!check_memory) {
      d.Reason = "not opened to this kind of node yet (" + d.State + ")";
    } else {
      d.Reason = memoryCheck(role, f);
      // An empty reason is the permission itself, so memoryCheck must return text for every
      // refusal.
      d.Allowed = d.Reason.empty();
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Builds are checked before classes, so the set of ids is complete when the classes refer to it.
base::Result<Manifest> ParseManifest(std::string_view data) {
  auto decoded = base::json::Decode<Manifest>(data);
  if (!decoded) return base::Err(decoded.error().Wrap("gpu classes"));
  Manifest m = std::move(*decoded);
  std::set<std::string> builds;
  for (const BuildSpec& b : m.Builds) {
    if (b.ID.empty() || b.Backend.empty()) return base::Err("gpu classes: a build needs an id and a backend");
    if (!builds.insert(b.ID).second) return base::Err("gpu classes: duplicate build " + base::GoQuote(b.ID));
  }
  std::set<std::string> classes;
  for (const Class& c : m.Classes) {
    // The empty id is tested before the insert; both faults share one message.
    if (c.ID.empty() || !classes.insert(c.ID).second)
      return base::Err("gpu classes: missing or duplicate class id " + base::GoQuote(c.ID));
    for (const std::string& id : c.Builds)
      if (!builds.contains(id))
        return base::Err(base::StrCat("gpu classes: ", c.ID, " lists unknown build ", base::GoQuote(id)));
    for (const auto& [role, state] : c.Roles) {
      // RoleSet walks kRoles, so a misspelt role would otherwise be ignored without a word.
      if (!Among(role, kRoles))
        return base::Err(base::StrCat("gpu classes: ", c.ID, " has unknown role ", base::GoQuote(role)));
      if (!Among(state, kStates))
        return base::Err(base::StrCat("gpu classes: ", c.ID, " role ", role, " has unknown state ",
                                      base::GoQuote(state)));
    }
  }
  return m;
}

// The view borrows the bytes for the call; the manifest's text members are strings that own their
// contents.
base::Result<Manifest> ParseManifest(std::span<const uint8_t> data) {
  return ParseManifest(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace fit
