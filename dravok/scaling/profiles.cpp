/*
 * Turns a JSON file into checked redundancy parameters, picks the entry for a fleet size and
 * predicts how likely a model is to be up. LoadProfiles makes sure the scale list is not empty,
 * which ChooseScale relies on. FailureDomain builds keys of the kind by which PredictAvailability
 * groups replicas that fail together. No state is kept between calls.
 */
#include "dravok/scaling/profiles.h"

#include <utility>

#include "base/files.h"
#include "base/strings.h"

namespace scaling {

base::Result<Profiles> LoadProfiles(const std::filesystem::path& path) {
  const std::string name = path.string();
  std::string text = BASE_TRY(base::ReadFile(path));
  auto decoded = base::json::Decode<Profiles>(text);
  if (!decoded) return base::Err(decoded.error().Wrap(name));
  Profiles p = std::move(*decoded);
  if (p.Kind != kProfilesKind || p.Scales.empty()) {
    return base::Err(base::StrCat(name, ": not a profiles file (kind gridplan-max-profiles, at least one scale)"));
  }
  for (size_t i = 0; i < p.Scales.size(); ++i) {
    const auto& e = p.Scales[i];
    if (e.Use.MaxHot < 1 || e.Use.MaxHot > 16) {
      return base::Err(base::StrCat(name, ": scale ", e.Scale.Name, ": max_hot must be 1 to 16"));
    }
    // Looks back at the entry before, so the last one is exempt.
    if (i > 0 && p.Scales[i - 1].Scale.MaxNodes == 0) {
      return base::Err(base::StrCat(name, ": only the last scale may have no upper bound"));
    }
  }
  if (p.SiteAvail == 0) p.SiteAvail = kDefaultSiteAvail;
  if (!(p.SiteAvail > 0 && p.SiteAvail <= 1)) return base::Err(base::StrCat(name, ": site_avail must be in (0, 1]"));
  return p;
}

const ScaleEntry& ChooseScale(const Profiles& p, int64_t online) {
  for (const auto& e : p.Scales) {
    if (e.Scale.MaxNodes == 0 || e.Scale.MaxNodes >= online) return e;
  }
  // Reached when online is above every bound, such as 60 with bounds of 10 and 50.
  return p.Scales.back();
}

std::string FailureDomain(std::string_view owner, std::string_view machine, std::string_view node) {
  if (!owner.empty()) return base::StrCat("owner:", owner);
  if (!machine.empty()) return base::StrCat("machine:", machine);
  return base::StrCat("node:", node);
}

double PredictAvailability(std::span<const NodeAvail> nodes, double site) {
  if (nodes.empty()) return 0;
  // Per domain, the chance that every one of its nodes is down. Replica lists are
  // short, so a linear table beats a map.
  std::vector<std::pair<std::string_view, double>> down;
  for (const auto& n : nodes) {
    auto it = down.begin();
    while (it != down.end() && it->first != n.domain) ++it;
    if (it == down.end()) {
      down.emplace_back(n.domain, 1 - n.avail);
    } else {
      it->second *= 1 - n.avail;
    }
  }
  double all_down = 1;
  // q is the chance that all nodes of the domain are down. Two nodes of 0.9 give q = 0.01, and
  // with a site of 0.995 the domain is up with 0.995 * 0.99 = 0.98505.
  for (const auto& [domain, q] : down) all_down *= 1 - site * (1 - q);
  return 1 - all_down;
}

}  // namespace scaling
