// Scaling decisions shared by the controller's autoscaler and the trace simulator:
// the policy and its defaults, warm windows, the per-model decision rule and the
// catalog checks of the scaling fields. Nothing here touches shared state except the
// scaleState a caller hands in, so the simulator runs it without a controller.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "dravok/wire/catalog.h"

namespace scaling {

using namespace std::chrono_literals;

// The controller's scaling settings (its `Scale` field), filled from the -scale-* flags.
struct ScalePolicy {
  double High = 0.8;                      // utilization above which a model gets another replica
  double Low = 0.3;                       // utilization below which a model may lose one
  base::Duration UpAfter = 30s;           // how long the load must stay high before adding
  base::Duration DownAfter = 5min;        // how long the load must stay low before draining
  base::Duration Cooldown = 1min;         // least time between two changes of one model
  base::Duration DrainGrace = 20s;        // how long a draining replica stays assigned
  base::Duration DemandTTL = 15s;         // how long a gateway's demand report counts
  base::Duration RejectWindow = 30s;      // how long a turned-away request marks overload
  int DefaultSlots = 4;                   // request slots per replica when nothing better is known

  friend bool operator==(const ScalePolicy&, const ScalePolicy&) = default;
};

// The controller refuses to start unless 0 < Low < High <= 4; the error is
// "need 0 < -scale-low < -scale-high <= 4".
base::Status CheckMarks(const ScalePolicy& p);

// A daily period with a replica floor (the catalog's warm_schedule element).
using WarmWindow = wire::WarmWindow;

// Minutes after midnight of a 24-hour clock time: one or two digits of hour (0-23),
// a colon, exactly two digits of minute (00-59), nothing else.
std::optional<int> minutesOf(std::string_view text);

// Whether the window covers the moment (its minute of the day in UTC). A window with
// an unreadable time, or with from equal to to, is never active; from > to wraps
// across midnight.
bool active(const WarmWindow& w, base::Time t);

// The largest replica count among the windows active at t; 0 when none is.
int warmFloor(base::Time t, std::span<const WarmWindow> windows);
int warmFloor(base::Time t, const wire::CatalogModel& m);

// The autoscaler's memory for one model; a zero time means unset.
struct scaleState {
  base::Time HotSince;    // since when the model has been continuously hot
  base::Time ColdSince;   // since when continuously cold
  base::Time LastChange;  // when the count last moved

  friend bool operator==(const scaleState&, const scaleState&) = default;
};

// What decideScale returns: the new count and why (empty when nothing changes).
struct ScaleDecision {
  int count = 0;
  std::string_view reason;

  friend bool operator==(const ScaleDecision&, const ScaleDecision&) = default;
};

// Reasons decideScale gives.
inline constexpr std::string_view kBelowFloor = "below the floor";
inline constexpr std::string_view kAboveMax = "above the maximum";
inline constexpr std::string_view kCoolingDown = "cooling down";
inline constexpr std::string_view kStillStarting = "a replica is still starting";
inline constexpr std::string_view kTurnedAway = "requests were turned away as overloaded";
inline constexpr std::string_view kStayedHigh = "load stayed above the high mark";
inline constexpr std::string_view kStayedLow = "load stayed below the low mark";

// One scaling decision for a model with n whole replicas (starting of them not
// serving yet), each serving `slots` requests at once, under `load` requests, with
// `rejected` telling that requests were turned away within the reject window. The
// count moves by at most one; st is updated in place.
ScaleDecision decideScale(const ScalePolicy& p, scaleState& st, int n, int floor, int max, int starting, int slots,
                          double load, bool rejected, base::Time now);

// Whether the entry is autoscaled: max_replicas above 0 or a warm schedule, on a
// whole llama.cpp model (split and max_split below 2, no kind).
bool autoscaled(const wire::CatalogModel& m);

// The catalog checks of the availability target and the scaling fields: first the
// targets of all models, then the scaling fields model by model. The first problem is
// returned as an error whose message is the model's name followed by the problem.
base::Status validateScaling(std::span<const wire::CatalogModel> catalog);

}  // namespace scaling
