// The scheduler's settings and records that the controller holds: the scaling policy,
// the gateways' demand reports, the autoscaler's memory, view and events, and the
// redundancy profiles.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "dravok/controller/core/lock.h"
#include "dravok/scaling/profiles.h"
#include "dravok/scaling/scaling.h"

namespace controller {

using ScalePolicy = scaling::ScalePolicy;
using scaleState = scaling::scaleState;
using Profiles = scaling::Profiles;
using RedundancyParams = scaling::RedundancyParams;

// One model's demand in a gateway's report.
struct demandEntry {
  int64_t Inflight = 0;  // requests being served now
  int64_t Queued = 0;    // requests waiting at the gateway
  int64_t Rejected = 0;  // requests turned away since the gateway started

  friend bool operator==(const demandEntry&, const demandEntry&) = default;
  BASE_JSON_FIELDS(Field("inflight", &demandEntry::Inflight, OmitEmpty),
                   Field("queued", &demandEntry::Queued, OmitEmpty),
                   Field("rejected", &demandEntry::Rejected, OmitEmpty));
};

// The latest report of one gateway.
struct gwDemand {
  base::Time at;
  std::map<std::string, demandEntry> models;  // reported name -> demand, replaced by each report
  std::map<std::string, int64_t> lastRej;     // reported name -> last rejected count seen
};

// One autoscaled model's status after the last autoscaler step.
struct ScaleView {
  std::string Model;
  int Floor = 0;
  int Max = 0;
  int Replicas = 0;
  int Serving = 0;
  int Draining = 0;
  int Target = 0;
  int Slots = 0;
  double Load = 0;
  double Util = 0;
  std::string Reason;
  int WarmNow = 0;

  friend bool operator==(const ScaleView&, const ScaleView&) = default;
  BASE_JSON_FIELDS(Field("model", &ScaleView::Model), Field("floor", &ScaleView::Floor),
                   Field("max", &ScaleView::Max), Field("replicas", &ScaleView::Replicas),
                   Field("serving", &ScaleView::Serving), Field("draining", &ScaleView::Draining),
                   Field("target", &ScaleView::Target), Field("slots", &ScaleView::Slots),
                   Field("load", &ScaleView::Load), Field("utilization", &ScaleView::Util),
                   Field("reason", &ScaleView::Reason, OmitEmpty),
                   Field("warm_floor", &ScaleView::WarmNow, OmitEmpty));
};

// One change of a model's target.
struct ScaleEvent {
  base::Time At;
  std::string Model;
  int From = 0;
  int To = 0;
  std::string Reason;

  friend bool operator==(const ScaleEvent&, const ScaleEvent&) = default;
  BASE_JSON_FIELDS(Field("at", &ScaleEvent::At), Field("model", &ScaleEvent::Model), Field("from", &ScaleEvent::From),
                   Field("to", &ScaleEvent::To), Field("reason", &ScaleEvent::Reason));
};

// Why a live node is not given a model whose replicas wait for a place.
struct WaitingReplica {
  std::string Model;
  std::string Node;
  std::string Reason;

  friend bool operator==(const WaitingReplica&, const WaitingReplica&) = default;
  BASE_JSON_FIELDS(Field("model", &WaitingReplica::Model), Field("node", &WaitingReplica::Node),
                   Field("reason", &WaitingReplica::Reason));
};

// A known node as the operator needs to see it: is it up, when was it last heard from,
// what did its engines' probe find, what is it given and where does it serve.
struct NodeLiveness {
  std::string ID;
  std::string Name;
  bool Up = false;          // heard from within the controller's lost-after time
  int64_t SilentSecs = 0;   // seconds since it was last heard from
  std::string Probe;        // "ok (cpu)", or "failed (cpu: reason)" per engine
  std::string Model;        // its assignment, "" for none
  std::string Endpoint;     // where its assigned model is served, "" until it reports one

  friend bool operator==(const NodeLiveness&, const NodeLiveness&) = default;
  BASE_JSON_FIELDS(Field("id", &NodeLiveness::ID), Field("name", &NodeLiveness::Name), Field("up", &NodeLiveness::Up),
                   Field("last_report_secs", &NodeLiveness::SilentSecs), Field("probe", &NodeLiveness::Probe),
                   Field("model", &NodeLiveness::Model, OmitEmpty),
                   Field("endpoint", &NodeLiveness::Endpoint, OmitEmpty));
};

// The scaling view (GET /v1/scaling).
struct ScalingView {
  std::vector<ScaleView> Models;
  int GatewaysReporting = 0;
  std::vector<ScaleEvent> Events;
  std::vector<WaitingReplica> Waiting;
  std::vector<NodeLiveness> Nodes;

  BASE_JSON_FIELDS(Field("models", &ScalingView::Models),
                   Field("gateways_reporting", &ScalingView::GatewaysReporting),
                   Field("events", &ScalingView::Events, NullIfEmpty),
                   Field("waiting", &ScalingView::Waiting, OmitEmpty),
                   Field("nodes", &ScalingView::Nodes, OmitEmpty));
};

// One eligible model in the redundancy view.
struct RedundancyModel {
  std::string Model;
  double Target = 0;
  int Floor = 0;
  std::vector<std::string> Hot;
  double Predicted = 0;
  int Keep = 0;

  BASE_JSON_FIELDS(Field("model", &RedundancyModel::Model), Field("target", &RedundancyModel::Target),
                   Field("floor", &RedundancyModel::Floor), Field("hot", &RedundancyModel::Hot),
                   Field("predicted", &RedundancyModel::Predicted), Field("keep", &RedundancyModel::Keep));
};

// One registered node in the redundancy view.
struct NodeAvailVw {
  double Avail = 0;
  std::string Domain;
  bool Online = false;

  BASE_JSON_FIELDS(Field("avail", &NodeAvailVw::Avail), Field("domain", &NodeAvailVw::Domain),
                   Field("online", &NodeAvailVw::Online));
};

// The redundancy view (GET /v1/redundancy).
struct RedundancyView {
  bool On = false;
  std::string Profiles;
  std::string Scale;
  RedundancyParams Params;
  double SiteAvail = 0;
  int Online = 0;
  std::vector<RedundancyModel> Models;
  std::map<std::string, NodeAvailVw> Nodes;

  BASE_JSON_FIELDS(Field("on", &RedundancyView::On), Field("profiles", &RedundancyView::Profiles, OmitEmpty),
                   Field("scale", &RedundancyView::Scale, OmitEmpty), Field("params", &RedundancyView::Params),
                   Field("site_avail", &RedundancyView::SiteAvail, OmitEmpty),
                   Field("online", &RedundancyView::Online), Field("models", &RedundancyView::Models, NullIfEmpty),
                   Field("nodes", &RedundancyView::Nodes));
};

// The autoscaler's and the redundancy planner's state: the gateways' demand reports,
// each model's scaling state, views and target, the log of scaling steps, the replicas
// being drained, and the nodes' sampled availability.
//
// One member of the Controller (`scaler`), guarded by its one mutex. The policies
// (Scale, Redundancy) are the Controller's settings, and scaling reads placements and
// the clock, so the scaling steps stay on the Controller.
struct Scaling {
  explicit Scaling(const std::mutex& mu) : mu_(&mu) {}
  Scaling(const Scaling&) = delete;
  Scaling& operator=(const Scaling&) = delete;

  std::map<std::string, gwDemand> demand;
  std::map<std::string, base::Time> rejectAt;
  std::map<std::string, scaleState> scaleSt;
  std::map<std::string, ScaleView> scaleView;
  std::vector<ScaleEvent> scaleLog;
  std::map<std::string, int> target;
  std::map<std::string, base::Time> draining;  // node -> release time of its draining replica

  std::map<std::string, double> avail;  // node -> long-run availability; saved
  base::Time availStart, availAt;
  std::string redScale;
  RedundancyParams redParams;
  std::map<std::string, int> redKeep;

  void assertHeld(const Lock& held) const { AssertHeld(held, *mu_); }

 private:
  const std::mutex* mu_;
};

}  // namespace controller
