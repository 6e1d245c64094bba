// The scaling simulator: replays one model's requests against a pool of replicas with
// a fixed number of request slots, a start-up delay and a patience limit, taking the
// controller's own scaling decision every Report on the observed load; plus the
// table and JSON writers of the simulate command.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "dravok/sim/policy.h"
#include "dravok/sim/trace.h"

namespace sim {

using namespace std::chrono_literals;

// The pool's settings, shared by every policy of one run.
struct SimConfig {
  int Slots = 4;                    // requests one replica runs at once
  base::Duration Start = 1min;      // how long a new replica takes to start serving
  base::Duration Patience = 30s;    // longest wait for a slot before a request is turned away
  base::Duration Slow = 5s;         // a wait longer than this counts as slow
  int Nodes = 3;                    // the most replicas that can run
  base::Duration Tick = 1s;         // step of simulated time
  base::Duration Report = 3s;       // interval between scaling decisions
};

// What one policy did with one model's requests.
struct SimResult {
  std::string Name;
  int64_t Requests = 0;
  int64_t Rejected = 0;
  double WaitP50 = 0, WaitP95 = 0, WaitP99 = 0, WaitMax = 0;  // seconds
  int64_t Slow = 0;
  double ReplicaHours = 0;
  double ExtraHours = 0;
  double Utilization = 0;
  int64_t Changes = 0;
  int64_t PeakReplicas = 0;
  std::vector<std::string> Events;
  // Never written: slot-seconds paid and request-seconds served.
  double SlotSecondsPaid = 0;
  double SecondsServed = 0;

  BASE_JSON_FIELDS(Field("Name", &SimResult::Name), Field("Requests", &SimResult::Requests),
                   Field("Rejected", &SimResult::Rejected), Field("WaitP50", &SimResult::WaitP50),
                   Field("WaitP95", &SimResult::WaitP95), Field("WaitP99", &SimResult::WaitP99),
                   Field("WaitMax", &SimResult::WaitMax), Field("Slow", &SimResult::Slow),
                   Field("ReplicaHours", &SimResult::ReplicaHours), Field("ExtraHours", &SimResult::ExtraHours),
                   Field("Utilization", &SimResult::Utilization), Field("Changes", &SimResult::Changes),
                   Field("PeakReplicas", &SimResult::PeakReplicas),
                   Field("Events", &SimResult::Events, NullIfEmpty));
};

// Simulates one model's requests (in time order) under one policy. A Tick or Report
// of zero or less stands for 1 s or 3 s.
SimResult Simulate(std::span<const SimRequest> requests, const SimPolicy& policy, const SimConfig& cfg);

// A wait for the table: "%.1fs" below 10 s, "%.0fs" from 10 on.
std::string fmtSecs(double secs);

// Results of every model (ascending names) and, per model, of every policy in order.
using SimResults = std::map<std::string, std::vector<SimResult>>;

// One JSON object from model name to its results, on one line with a line feed.
base::Status WriteJSON(std::ostream& out, const SimResults& results);

// The table of every model: a line on the trace and the pool, a header, one row per
// policy, and with events each policy's scaling decisions.
base::Status WriteTable(std::ostream& out, const Trace& trace, const SimResults& results, const SimConfig& cfg,
                        bool events);

}  // namespace sim
