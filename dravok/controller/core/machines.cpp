// Machine rooms: nodes that report one machine identifier share its devices, so the
// memory their assignments take is counted once per machine.
#include <algorithm>
#include <unordered_map>

#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"

namespace controller {

namespace {

std::string RoomKey(const std::string& id, const wire::Descriptor& d) {
  return d.Machine.empty() ? "node:" + id : d.Machine;
}

// The largest device total of the node's "ok" backends, in MiB.
int64_t NodeMemory(const wire::Descriptor& d) {
  int64_t best = 0;
  for (const auto& b : d.Backends) {
    if (b.Status != "ok") continue;
    int64_t sum = 0;
    for (const auto& dev : b.Devices) sum += dev.TotalMB;
    best = std::max(best, sum);
  }
  return best;
}

int64_t ModelMiB(const wire::CatalogModel& m) { return static_cast<int64_t>(m.VRAMGiB * 1024); }

// The members of the assignment's pipeline, among which its model's memory is shared.
int64_t Members(const wire::Assignment& a, const std::map<std::string, wire::Assignment>& assigned) {
  if (a.Role == "head") return 1 + static_cast<int64_t>(a.Workers.size());
  if (a.Role == "rpc") {
    auto h = assigned.find(a.Head);
    return h == assigned.end() ? 2 : 1 + static_cast<int64_t>(h->second.Workers.size());
  }
  return 1;
}

// A machine room as placement counts it: the largest device total of its nodes and the
// memory its GPU assignments take.
struct Room {
  int64_t total = 0, placed = 0;
};

// The rooms of the candidates by machine key; room_of gets each candidate's room, in the
// candidates' order.
std::unordered_map<std::string, Room> CandidateRooms(const NodeView& candidates,
                                                     const std::vector<wire::CatalogModel>& catalog,
                                                     const std::map<std::string, wire::Assignment>& assigned,
                                                     std::vector<Room*>& room_of) {
  std::unordered_map<std::string, Room> rooms;
  rooms.reserve(candidates.size());
  room_of.clear();
  room_of.reserve(candidates.size());
  for (const auto& [id, d] : candidates) {
    Room& r = rooms[RoomKey(id, d)];
    r.total = std::max(r.total, NodeMemory(d));
    room_of.push_back(&r);
  }
  std::map<std::string, int64_t> model_mib;
  for (const auto& m : catalog) model_mib[m.Name] = ModelMiB(m);
  for (const auto& [id, a] : assigned) {
    if (!a.GPU) continue;
    auto c = candidates.find(id);
    auto n = model_mib.find(a.Model);
    if (c == candidates.end() || n == model_mib.end()) continue;
    rooms[RoomKey(id, c->second)].placed += n->second / Members(a, assigned);
  }
  return rooms;
}

// What a room has left after its reserve.
int64_t RoomFree(const Room& r) { return r.total - std::max<int64_t>(r.total / 20, 1024) - r.placed; }

}  // namespace

std::map<std::string, MachineRoom> Controller::machinesLocked(const Lock& held, const Live& of) const {
  assertHeld(held);
  std::map<std::string, MachineRoom> rooms;
  std::map<std::string, std::string> room_of;  // node -> room key
  for (const auto& [id, d] : of) {
    const std::string key = RoomKey(id, d);
    MachineRoom& r = rooms[key];
    r.Machine = key;
    r.Nodes.push_back(d.Node);
    r.Total = std::max(r.Total, NodeMemory(d));
    room_of.emplace(id, key);
  }
  // Catalog memory by model name; the last entry of a name wins.
  std::map<std::string, int64_t> need;
  for (const auto& m : Catalog) need[m.Name] = ModelMiB(m);
  for (const auto& [id, a] : placement.assigned) {
    auto r = room_of.find(id);
    if (r == room_of.end() || !a.GPU) continue;
    auto n = need.find(a.Model);
    if (n == need.end()) continue;
    rooms[r->second].Placed += n->second / Members(a, placement.assigned);
  }
  for (auto& [key, r] : rooms) {
    // A machine without GPU memory (CPU only) has none free, not minus its reserve.
    const int64_t reserve = std::max<int64_t>(r.Total / 20, 1024);
    r.Free = r.Total == 0 ? 0 : r.Total - reserve - r.Placed;
  }
  return rooms;
}

void Controller::excludeNoRoomLocked(const Lock& held, const Live& candidates, std::set<std::string>& busy,
                                     const wire::CatalogModel& model) const {
  assertHeld(held);
  const int members = std::max(model.Split, model.MaxSplit);
  int64_t need = ModelMiB(model);
  if (members >= 2) need /= members;
  if (need <= 0) return;
  // The rooms as machinesLocked builds them, without the names: this runs for every
  // model on every replan and for every replica on every rebalance.
  std::vector<Room*> room_of;
  const auto rooms = CandidateRooms(candidates, Catalog, placement.assigned, room_of);
  size_t i = 0;
  for (const auto& [id, d] : candidates) {
    const Room& r = *room_of[i++];
    if (r.total <= 0 || busy.contains(id)) continue;
    if (RoomFree(r) < need) busy.insert(id);
  }
}

// Only a node that shares its room with an earlier node of the list is checked: the
// first of a room was judged by the room filter before the placement chose it.
std::string Controller::firstWithoutRoomLocked(const Lock& held, const Live& candidates,
                                               const std::vector<std::string>& ids, int64_t each_mib) const {
  assertHeld(held);
  if (each_mib <= 0 || ids.empty()) return "";
  std::vector<Room*> room_of;
  auto rooms = CandidateRooms(candidates, Catalog, placement.assigned, room_of);
  std::unordered_map<const Room*, int> members;  // earlier nodes of the list by room
  for (const auto& id : ids) {
    auto c = candidates.find(id);
    if (c == candidates.end()) continue;
    Room& r = rooms[RoomKey(id, c->second)];
    if (r.total <= 0) continue;  // no devices: nothing to overfill
    // The first in a room was judged by the room filter already.
    if (members[&r]++ > 0 && RoomFree(r) < each_mib) return id;
    r.placed += each_mib;
  }
  return "";
}

void Controller::machineList(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  std::map<std::string, MachineRoom> rooms;
  {
    Lock held(mu);
    rooms = machinesLocked(held, liveLocked(held));
  }
  std::vector<MachineRoom> out;
  out.reserve(rooms.size());
  for (auto& [key, r] : rooms) {  // std::map: ascending byte order of the machine key
    std::sort(r.Nodes.begin(), r.Nodes.end());
    out.push_back(std::move(r));
  }
  writeJSONResp(w, out);
}

}  // namespace controller
