// Scaling policies for the simulator: the built-in five and those of a policy file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dravok/scaling/scaling.h"

namespace sim {

// A policy that passed its check.
struct SimPolicy {
  std::string Name;
  int Floor = 0;
  int Max = 0;
  scaling::ScalePolicy P;  // the simulator reads High, Low, UpAfter, DownAfter, Cooldown, RejectWindow
  std::vector<scaling::WarmWindow> Warm;
};

// One object of a policy file. A high or low of 0 or below and an empty duration
// text count as absent.
struct policySpec {
  std::string Name;
  int Floor = 0;
  int Max = 0;
  double High = 0;
  double Low = 0;
  std::string UpAfter;
  std::string DownAfter;
  std::string Cooldown;
  std::vector<scaling::WarmWindow> Warm;

  // The checked policy, starting from the default scaling policy.
  base::Result<SimPolicy> policy() const;

  BASE_JSON_FIELDS(Field("name", &policySpec::Name), Field("floor", &policySpec::Floor),
                   Field("max", &policySpec::Max), Field("high", &policySpec::High), Field("low", &policySpec::Low),
                   Field("up_after", &policySpec::UpAfter), Field("down_after", &policySpec::DownAfter),
                   Field("cooldown", &policySpec::Cooldown), Field("warm", &policySpec::Warm));
};

// fixed-floor, fixed-max, default, eager and lazy for the given floor and maximum;
// those that fail the check are left out.
std::vector<SimPolicy> BuiltinPolicies(int floor, int max);

// Reads a JSON array of policies and checks each in order; the first error is
// returned and no policy with it.
base::Result<std::vector<SimPolicy>> LoadPolicies(const std::filesystem::path& path);

}  // namespace sim
