/*
 * Lists, for a head's assignment, the address and epoch that each of its rpc workers reported, in
 * the order of the assignment's Workers.
 */
#include "dravok/controller/core/controller.h"

namespace controller {

std::vector<wire::RPCPeer> Controller::rpcPeersLocked(const Lock& held, const wire::Assignment& a) const {
  assertHeld(held);
  std::vector<wire::RPCPeer> peers;
  if (a.Role != "head") return peers;
  const base::Time now = Now();
  for (const auto& worker : a.Workers) {
    auto it = placement.instances.find(worker);
    // One worker that is unknown, stale or not in the rpc role empties the whole list, so no
    // partial set is returned.
    if (it == placement.instances.end() || it->second.Instance.Role != "rpc" || now - it->second.seen > Liveness) return {};
    peers.push_back(wire::RPCPeer{.NodeID = worker, .Addr = it->second.Instance.Endpoint,
                                  .Epoch = it->second.Instance.Epoch});
  }
  return peers;
}

}  // namespace controller
