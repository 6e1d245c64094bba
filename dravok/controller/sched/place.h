// Which nodes could run a catalog model, in which order of preference, and the
// assignments a placement hands out. These read descriptors and one catalog entry and
// change no state; the controller stores what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dravok/controller/core/lock.h"
#include "dravok/controller/core/records.h"
#include "dravok/wire/catalog.h"
#include "dravok/wire/descriptor.h"

namespace controller {

// The nodes a placement chooses among: entries of a descriptor map, viewed where they
// stand (no copies), in ascending ID order. The map must outlive the view and keep
// those entries while the view is in use.
class NodeView {
 public:
  using value_type = std::pair<const std::string, wire::Descriptor>;

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodeView::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;
    iterator() = default;
    explicit iterator(std::vector<const value_type*>::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) { return iterator(at_++); }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    std::vector<const value_type*>::const_iterator at_;
  };

  NodeView() = default;
  // Every entry of the map.
  explicit NodeView(const std::map<std::string, wire::Descriptor>& all);
  // Adds an entry whose ID sorts after every entry held.
  void push_back(const value_type& entry) { items_.push_back(&entry); }
  void reserve(size_t n) { items_.reserve(n); }

  iterator begin() const { return iterator(items_.begin()); }
  iterator end() const { return iterator(items_.end()); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != end(); }
  // The node's descriptor; the node must be in the view.
  const wire::Descriptor& at(std::string_view id) const;

 private:
  std::vector<const value_type*> items_;
};

// Offers of a placement: node ID and the assignment it would get, best first, each
// node at most once.
using Offers = std::vector<std::pair<std::string, wire::Assignment>>;

// One way to run a model: a node's backend.
struct candidate {
  std::string node;
  std::string engine;
  bool gpu = false;
  double tgTokS = 0;  // the backend's generation speed; 0 for models with a kind

  friend bool operator==(const candidate&, const candidate&) = default;
};

// Memory in MiB for `gib` GiB, truncated toward zero (never below 0).
int64_t mibOf(double gib);

// Every qualifying backend of every node that may take the model, in no particular
// order. Asks the role gate once per node that passes the territory test.
std::vector<candidate> candidates(const NodeView& nodes, const wire::CatalogModel& model);
std::vector<candidate> candidates(const std::map<std::string, wire::Descriptor>& nodes,
                                  const wire::CatalogModel& model);

// Up to model.Replicas nodes outside busy, in the order of preference, each with the
// assignment of a whole replica on its best backend.
Offers place(const NodeView& nodes, const std::set<std::string>& busy, const wire::CatalogModel& model);
Offers place(const std::map<std::string, wire::Descriptor>& nodes, const std::set<std::string>& busy,
             const wire::CatalogModel& model);

// The assignment of a whole replica of the model on the given engine.
wire::Assignment wholeReplica(const wire::CatalogModel& model, const std::string& engine, bool gpu);

// Sets the role gate's mode: "off", "shadow" or "enforce". Any other value keeps
// the mode and is refused.
base::Status setRoleGate(std::string_view value);

// Whether the role gate lets the node take the model. In shadow mode a node that
// lacks the role is let through and warned about once per node and role.
bool roleAllowed(const std::string& node_id, const wire::Descriptor& d, const wire::CatalogModel& model);

// One node's GPU offered for an automatically sized pipeline.
struct gpuMember {
  std::string node;
  std::string engine;
  std::string device;
  int64_t freeMB = 0;  // the device's free memory less 512 MiB, never below 0
  double tgTokS = 0;

  friend bool operator==(const gpuMember&, const gpuMember&) = default;
};

// Where the models run: each node's assignment, its last instance report and when it was
// placed, when each node was last heard from, the failure cooldowns, the rebalances in
// flight and why waiting replicas found no node.
//
// One member of the Controller (`placement`), guarded by its one mutex. Placing,
// releasing and rebalancing read the catalog, the clock and the other owners, so they
// stay on the Controller.
struct Placements {
  explicit Placements(const std::mutex& mu) : mu_(&mu) {}
  Placements(const Placements&) = delete;
  Placements& operator=(const Placements&) = delete;

  std::map<std::string, wire::Assignment> assigned;  // at most one per node; saved
  std::map<std::string, instanceState> instances;
  std::map<std::string, base::Time> assignedAt;
  std::map<std::string, base::Time> seen;
  // Nodes logged as gone silent (past LostAfter), each said once until it is heard again.
  std::set<std::string> silentNodes;
  // Stored nodes not heard from since the start: live (seen is the load time) so that
  // they are released only once lost, but no placement candidates until they report.
  std::set<std::string> unheard;
  std::map<std::string, base::Time> cooldown;  // "node|model" -> not before
  // Why live nodes are not given a model whose replicas wait: model -> node -> reason, and
  // the "model|node|reason" texts already logged (each said once).
  std::map<std::string, std::map<std::string, std::string>> waiting;
  std::set<std::string> waitingLogged;
  std::map<std::string, bool> lostOnly;          // "node|model" -> the cooldown came from "node lost"
  std::map<std::string, std::string> migrating;  // new node -> old node

  void assertHeld(const Lock& held) const { AssertHeld(held, *mu_); }

 private:
  const std::mutex* mu_;
};

}  // namespace controller
