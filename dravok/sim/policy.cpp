/*
 * Turns policy descriptions, built in or read from a JSON file, into checked SimPolicy values.
 * Both BuiltinPolicies and LoadPolicies pass each spec through policySpec::policy, which lays the
 * given values over the default scaling policy and then checks the result. They differ on failure:
 * the built-in table drops a spec that fails, while a file stops at its first error.
 */
#include "dravok/sim/policy.h"

#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"

namespace sim {

base::Result<SimPolicy> policySpec::policy() const {
  const std::string quoted = base::GoQuote(Name);
  SimPolicy out;
  out.Name = Name;
  out.Floor = Floor;
  out.Max = Max;
  // The default stays when a mark is absent, so the check below compares a lone low with the
  // default high.
  if (High > 0) out.P.High = High;
  if (Low > 0) out.P.Low = Low;
  for (auto [text, into] : {std::pair{&UpAfter, &out.P.UpAfter}, std::pair{&DownAfter, &out.P.DownAfter},
                            std::pair{&Cooldown, &out.P.Cooldown}}) {
    if (text->empty()) continue;
    auto d = base::ParseDuration(*text);
    if (!d) return base::Err(base::StrCat("policy ", quoted, ": ", d.error().message()));
    *into = *d;
  }
  // This runs after the defaults are merged and the durations parsed, so a bad duration is
  // reported before a bad mark.
  if (!(out.P.Low > 0 && out.P.Low < out.P.High && Floor >= 0 && Max >= Floor && !Name.empty())) {
    return base::Err(base::StrCat("policy ", quoted, ": need a name, 0 <= floor <= max, 0 < low < high"));
  }
  for (const auto& w : Warm) {
    if (!scaling::minutesOf(w.From)) {
      return base::Err(base::StrCat("policy ", quoted, ": warm window from ", base::GoQuote(w.From),
                                    " is not HH:MM"));
    }
    if (!scaling::minutesOf(w.To)) {
      return base::Err(base::StrCat("policy ", quoted, ": warm window to ", base::GoQuote(w.To),
                                    " is not HH:MM"));
    }
  }
  out.Warm = Warm;
  return out;
}

std::vector<SimPolicy> BuiltinPolicies(int floor, int max) {
  const std::vector<policySpec> table = {
      {"fixed-floor", floor, floor, 0.8, 0.3, "30s", "5m", "1m", {}},
      {"fixed-max", max, max, 0.8, 0.3, "30s", "5m", "1m", {}},
      {"default", floor, max, 0.8, 0.3, "30s", "5m", "1m", {}},
      {"eager", floor, max, 0.6, 0.25, "10s", "10m", "30s", {}},
      {"lazy", floor, max, 0.95, 0.4, "90s", "2m", "2m", {}},
  };
  std::vector<SimPolicy> out;
  for (const auto& spec : table) {
    // With floor 2 and max 1 just the two fixed policies remain, as each uses one number for both
    // bounds.
    if (auto p = spec.policy()) out.push_back(std::move(*p));
  }
  return out;
}

base::Result<std::vector<SimPolicy>> LoadPolicies(const std::filesystem::path& path) {
  std::string text = BASE_TRY(base::ReadFile(path));
  auto specs = base::json::Decode<std::vector<policySpec>>(text);
  if (!specs) return base::Err(specs.error().Wrap(path.string()));
  std::vector<SimPolicy> out;
  for (const auto& spec : *specs) out.push_back(BASE_TRY(spec.policy()));
  return out;
}

}  // namespace sim
