// Redundancy profiles (the planning tool's file of parameter sets per fleet size) and
// the availability arithmetic the controller's redundancy pass is built on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace scaling {

// The parameters of one fleet size.
struct RedundancyParams {
  int MaxHot = 0;          // most hot replicas built up for one model; caps the keep count
  bool BigFirst = false;   // compare gains as they are, not per GiB of model memory
  int WarmCopies = 0;      // only reported

  friend bool operator==(const RedundancyParams&, const RedundancyParams&) = default;
  BASE_JSON_FIELDS(Field("max_hot", &RedundancyParams::MaxHot), Field("big_first", &RedundancyParams::BigFirst),
                   Field("warm_copies", &RedundancyParams::WarmCopies));
};

// A fleet size: its name and the largest online node count it is meant for (0: no bound).
struct ProfileScale {
  std::string Name;
  int64_t MaxNodes = 0;

  BASE_JSON_FIELDS(Field("Name", &ProfileScale::Name), Field("MaxNodes", &ProfileScale::MaxNodes));
};

struct ScaleEntry {
  ProfileScale Scale;
  RedundancyParams Use;

  BASE_JSON_FIELDS(Field("scale", &ScaleEntry::Scale), Field("use", &ScaleEntry::Use));
};

struct Profiles {
  std::string ID;
  std::string Kind;
  std::vector<ScaleEntry> Scales;
  double SiteAvail = 0;

  BASE_JSON_FIELDS(Field("id", &Profiles::ID), Field("kind", &Profiles::Kind), Field("scales", &Profiles::Scales),
                   Field("site_avail", &Profiles::SiteAvail));
};

inline constexpr std::string_view kProfilesKind = "gridplan-max-profiles";
inline constexpr double kDefaultSiteAvail = 0.995;

// Reads and checks a profiles file; a site_avail of 0 becomes 0.995.
base::Result<Profiles> LoadProfiles(const std::filesystem::path& path);

// The scale for n online nodes: the first entry whose MaxNodes is 0 or at least n,
// else the last entry. The profiles hold at least one entry (LoadProfiles checks).
const ScaleEntry& ChooseScale(const Profiles& p, int64_t online);

// The failure domain of a node: "owner:" and its owner account when it has one, else
// "machine:" and its machine id when that is not empty, else "node:" and its id.
std::string FailureDomain(std::string_view owner, std::string_view machine, std::string_view node);

// One node of a model's replicas: its failure domain and its availability.
struct NodeAvail {
  std::string_view domain;
  double avail = 0;
};

// A domain is up when its site is up and at least one of its nodes is; domains are
// independent and the model is up when any domain is. An empty list predicts 0.
double PredictAvailability(std::span<const NodeAvail> nodes, double site);

}  // namespace scaling
