// Records of the machine-room view, the routing table and the state view.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "dravok/wire/catalog.h"
#include "dravok/wire/envelope.h"

namespace controller {

// The nodes that share one computer's devices, and the memory their assignments take.
struct MachineRoom {
  std::string Machine;  // the machine identifier, or "node:" and the node ID
  std::vector<std::string> Nodes;
  int64_t Total = 0;   // MiB
  int64_t Placed = 0;  // MiB
  int64_t Free = 0;    // MiB after the reserve; may be negative

  BASE_JSON_FIELDS(Field("machine", &MachineRoom::Machine), Field("nodes", &MachineRoom::Nodes),
                   Field("total_mib", &MachineRoom::Total), Field("placed_mib", &MachineRoom::Placed),
                   Field("free_mib", &MachineRoom::Free));
};

// One entry of the routing table.
struct ClusterEntry {
  std::string Name;
  std::string URL;
  std::string Region;
  int Tier = 0;
  std::string NodeID;
  std::string Engine;
  std::string Relay;
  std::string MaxClass;
  std::string Trust;
  std::string Attestation;
  double CheckRate = 0;
  double Speed = 0;
  bool ModelSpeed = false;
  double Prefill = 0;
  bool Split = false;
  int Slots = 0;
  int Ctx = 0;
  std::string Kind;
  std::map<std::string, std::string> Serves;
  int Quality = 0;

  BASE_JSON_FIELDS(Field("name", &ClusterEntry::Name), Field("url", &ClusterEntry::URL),
                   Field("region", &ClusterEntry::Region), Field("tier", &ClusterEntry::Tier),
                   Field("node_id", &ClusterEntry::NodeID), Field("engine", &ClusterEntry::Engine),
                   Field("relay", &ClusterEntry::Relay, OmitEmpty), Field("max_class", &ClusterEntry::MaxClass),
                   Field("trust", &ClusterEntry::Trust, OmitEmpty),
                   Field("attestation", &ClusterEntry::Attestation, OmitEmpty),
                   Field("check_rate", &ClusterEntry::CheckRate, OmitEmpty),
                   Field("speed", &ClusterEntry::Speed, OmitEmpty),
                   Field("model_speed", &ClusterEntry::ModelSpeed, OmitEmpty),
                   Field("prefill", &ClusterEntry::Prefill, OmitEmpty), Field("split", &ClusterEntry::Split, OmitEmpty),
                   Field("slots", &ClusterEntry::Slots, OmitEmpty), Field("ctx", &ClusterEntry::Ctx, OmitEmpty),
                   Field("kind", &ClusterEntry::Kind, OmitEmpty), Field("serves", &ClusterEntry::Serves, OmitEmpty),
                   Field("quality", &ClusterEntry::Quality, OmitEmpty));
};

// One node of the state view.
struct nodeView {
  std::string Name;
  std::string OS;
  std::optional<wire::Assignment> Assignment;
  std::optional<wire::Instance> Instance;

  BASE_JSON_FIELDS(Field("name", &nodeView::Name), Field("os", &nodeView::OS),
                   Field("assignment", &nodeView::Assignment, OmitEmpty),
                   Field("instance", &nodeView::Instance, OmitEmpty));
};

}  // namespace controller
