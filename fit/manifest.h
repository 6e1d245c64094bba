// GPU class manifest: turns the facts about one accelerator into its class, the engine
// builds that may run on it and the roles it may take on.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace fit {

// The roles, in the fixed order every loop over roles follows.
inline constexpr std::array<std::string_view, 5> kRoles = {"chat", "embedding", "image", "video",
                                                           "asr"};

// "ok", "derived", "gated", "untested" or "no".
using RoleState = std::string;

struct BuildSpec {
  std::string ID;
  std::string Backend;          // "cuda", "vulkan", "metal", "cpu"
  std::vector<std::string> OS;  // empty: every OS
  int MinDriver = 0;            // lowest driver major version; 0: no floor
  int CCMin = 0;
  int CCMax = 0;
  std::string Note;

  BASE_JSON_FIELDS(Field("id", &BuildSpec::ID), Field("backend", &BuildSpec::Backend),
                   Field("os", &BuildSpec::OS, OmitEmpty),
                   Field("min_driver", &BuildSpec::MinDriver, OmitEmpty),
                   Field("cc_min", &BuildSpec::CCMin, OmitEmpty),
                   Field("cc_max", &BuildSpec::CCMax, OmitEmpty),
                   Field("note", &BuildSpec::Note, OmitEmpty));
};

// Every condition that is set must hold; an empty rule matches everything.
struct ClassMatch {
  std::string Vendor;
  int CCMin = 0;
  int CCMax = 0;
  std::string Form;
  std::optional<bool> Unified;
  std::optional<bool> MIG;
  std::vector<std::string> NameHas;  // lower case; one must occur in the lower-cased name

  BASE_JSON_FIELDS(Field("vendor", &ClassMatch::Vendor, OmitEmpty),
                   Field("cc_min", &ClassMatch::CCMin, OmitEmpty),
                   Field("cc_max", &ClassMatch::CCMax, OmitEmpty),
                   Field("form", &ClassMatch::Form, OmitEmpty),
                   Field("unified", &ClassMatch::Unified, OmitEmpty),
                   Field("mig", &ClassMatch::MIG, OmitEmpty),
                   Field("name_has", &ClassMatch::NameHas, OmitEmpty));
};

struct Class {
  std::string ID;
  ClassMatch Match;
  std::vector<std::string> Builds;          // build IDs, preferred first
  std::map<std::string, RoleState> Roles;  // a role that is absent counts as "no"
  std::string Notes;

  BASE_JSON_FIELDS(Field("id", &Class::ID), Field("match", &Class::Match),
                   Field("builds", &Class::Builds), Field("roles", &Class::Roles),
                   Field("notes", &Class::Notes, OmitEmpty));
};

// The plain facts about one accelerator.
struct HWFacts {
  std::string Vendor;  // "nvidia", "amd", "intel", "apple", "cpu", "other"; empty: from the name
  std::string Name;
  std::string CC;  // compute capability as reported, "major.minor"
  std::string GFX;
  int Driver = 0;  // driver major version
  bool Unified = false;
  bool MIG = false;
  std::string Form;
  int64_t TotalB = 0;

  // Compute capability as major*10+minor; 0 when it cannot be told.
  int CCNum() const;

  BASE_JSON_FIELDS(Field("vendor", &HWFacts::Vendor, OmitEmpty),
                   Field("name", &HWFacts::Name, OmitEmpty), Field("cc", &HWFacts::CC, OmitEmpty),
                   Field("gfx", &HWFacts::GFX, OmitEmpty),
                   Field("driver", &HWFacts::Driver, OmitEmpty),
                   Field("unified", &HWFacts::Unified, OmitEmpty),
                   Field("mig", &HWFacts::MIG, OmitEmpty), Field("form", &HWFacts::Form, OmitEmpty),
                   Field("total_b", &HWFacts::TotalB, OmitEmpty));
};

// The form factor: "mig", "cpu", "datacenter", "workstation", "mobile" or "consumer"
// (or the facts' own Form when set).
std::string FormOf(const HWFacts& f);

struct RoleDecision {
  std::string Role;
  RoleState State;
  bool Allowed = false;
  std::string Reason;  // empty when allowed
};

struct Manifest {
  std::vector<BuildSpec> Builds;
  std::vector<Class> Classes;  // in matching order

  // The first class whose rule the normalised facts meet, else the vendor's generic class.
  Class Classify(const HWFacts& facts) const;
  // The class's builds, in its order, that exist, suit the OS, driver and capability.
  std::vector<BuildSpec> UsableBuilds(std::string_view os, const Class& cls,
                                      const HWFacts& facts) const;
  // One decision per role, in role order. trust: "own", "invited", anything else public.
  std::vector<RoleDecision> RoleSet(std::string_view trust, const Class& cls,
                                    const HWFacts& facts) const;

  // The same two with the class first, as the desktop client calls them.
  std::vector<BuildSpec> UsableBuilds(const Class& cls, std::string_view os,
                                      const HWFacts& facts) const {
    return UsableBuilds(os, cls, facts);
  }
  std::vector<RoleDecision> RoleSet(const Class& cls, std::string_view trust,
                                    const HWFacts& facts) const {
    return RoleSet(trust, cls, facts);
  }

  BASE_JSON_FIELDS(Field("builds", &Manifest::Builds), Field("gpu_classes", &Manifest::Classes));
};

// The built-in manifest's JSON text.
std::string_view DefaultManifest();

// Decodes a manifest and checks it; the first problem is the error.
base::Result<Manifest> ParseManifest(std::span<const uint8_t> data);
base::Result<Manifest> ParseManifest(std::string_view data);

}  // namespace fit
