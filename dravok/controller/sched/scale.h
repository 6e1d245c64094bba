// The scheduler's settings and state that the controller holds. The scheduling code
// fills in the records marked as its own.
#pragma once

#include "base/time.h"

namespace controller {

// The autoscaling policy.
struct ScalePolicy {
  double High = 0.8;
  double Low = 0.3;
  base::Duration UpAfter = std::chrono::seconds(30);
  base::Duration DownAfter = std::chrono::minutes(5);
  base::Duration Cooldown = std::chrono::minutes(1);
  base::Duration DrainGrace = std::chrono::seconds(20);
  base::Duration DemandTTL = std::chrono::seconds(15);
  base::Duration RejectWindow = std::chrono::seconds(30);
  int DefaultSlots = 4;
};

// Records of the autoscaler and the redundancy planner (the scheduler's own).
struct gwDemand {};
struct scaleState {};
struct ScaleView {};
struct ScaleEvent {};
struct Profiles {};
struct RedundancyParams {};

}  // namespace controller
