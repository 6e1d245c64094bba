// A fake platform gateway for tests: a gateway identity, the controller calls a
// gateway makes over mutual TLS, and calls to a node's API with the gateway's
// request headers, routed by model through the controller's routing table.
//
// Its records are its own, read strictly from what the controller writes: a member
// the gateway does not know, a missing member that is always present, or a value of
// the wrong type fails the read, so a format slip in the controller shows.
//
//   testca::TestCA ca;
//   fakegw::Gateway gw(ca, "https://127.0.0.1:18000");
//   auto table = gw.Clusters();                     // GET /v1/clusters
//   auto entry = gw.Pick("llama-3-8b");             // by model or alias
//   auto resp = gw.CallNode(*entry, {.path = "/v1/chat/completions", .body = "{...}"});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "net/client.h"

namespace pki {
class Identity;
class HTTPClient;
}  // namespace pki
namespace testca {
class TestCA;
}

namespace fakegw {

// One routing-table entry as a gateway reads it.
struct RouteEntry {
  std::string name;
  std::string url;
  std::string region;
  int64_t tier = 0;
  std::string node_id;
  std::string engine;
  std::string relay;
  std::string max_class;
  std::string trust;
  std::string attestation;
  double check_rate = 0;
  double speed = 0;
  bool model_speed = false;
  double prefill = 0;
  bool split = false;
  int64_t slots = 0;
  int64_t ctx = 0;
  std::string kind;
  std::map<std::string, std::string> serves;
  int64_t quality = 0;

  BASE_JSON_FIELDS(Field("name", &RouteEntry::name), Field("url", &RouteEntry::url),
                   Field("region", &RouteEntry::region), Field("tier", &RouteEntry::tier),
                   Field("node_id", &RouteEntry::node_id), Field("engine", &RouteEntry::engine),
                   Field("relay", &RouteEntry::relay), Field("max_class", &RouteEntry::max_class),
                   Field("trust", &RouteEntry::trust), Field("attestation", &RouteEntry::attestation),
                   Field("check_rate", &RouteEntry::check_rate), Field("speed", &RouteEntry::speed),
                   Field("model_speed", &RouteEntry::model_speed), Field("prefill", &RouteEntry::prefill),
                   Field("split", &RouteEntry::split), Field("slots", &RouteEntry::slots),
                   Field("ctx", &RouteEntry::ctx), Field("kind", &RouteEntry::kind),
                   Field("serves", &RouteEntry::serves), Field("quality", &RouteEntry::quality));
};

// What a gateway reads of a node's stored assignment and last instance report.
struct NodeAssignment {
  std::string model;
  std::string engine;
  bool gpu = false;
  std::string role;
  std::vector<std::string> workers;
  std::string head;
  std::string kind;
  BASE_JSON_FIELDS(Field("model", &NodeAssignment::model), Field("engine", &NodeAssignment::engine),
                   Field("gpu", &NodeAssignment::gpu), Field("role", &NodeAssignment::role),
                   Field("workers", &NodeAssignment::workers), Field("head", &NodeAssignment::head),
                   Field("kind", &NodeAssignment::kind));
};
struct NodeInstance {
  std::string model;
  std::string endpoint;
  std::string engine;
  bool gpu = false;
  std::string relay;
  std::string role;
  bool search = false;
  BASE_JSON_FIELDS(Field("model", &NodeInstance::model), Field("endpoint", &NodeInstance::endpoint),
                   Field("engine", &NodeInstance::engine), Field("gpu", &NodeInstance::gpu),
                   Field("relay", &NodeInstance::relay), Field("role", &NodeInstance::role),
                   Field("search", &NodeInstance::search));
};
struct NodeState {
  std::string name;
  std::string os;
  std::optional<NodeAssignment> assignment;
  std::optional<NodeInstance> instance;
  BASE_JSON_FIELDS(Field("name", &NodeState::name), Field("os", &NodeState::os),
                   Field("assignment", &NodeState::assignment), Field("instance", &NodeState::instance));
};

// A request to a node's API. Empty request ID: a fresh one; no time: now.
struct NodeRequest {
  std::string method = "POST";
  std::string path;
  std::string body;
  std::string request_id;
  std::optional<base::Time> time;
  std::string data_class;
  std::string tenant = "tenant-1";
  std::string attestation;  // empty: the entry's
};

class Gateway {
 public:
  // A gateway with a fresh identity of role "gateway" from the test CA.
  Gateway(const testca::TestCA& ca, std::string controller_url);
  // A gateway with the given identity (which should carry the role "gateway").
  Gateway(std::shared_ptr<pki::Identity> id, std::string controller_url);
  ~Gateway();

  // The gateway's identity ID, sent as "X-Gateway-ID".
  const std::string& ID() const { return id_; }

  // Any controller call; the reply as it came.
  base::Result<net::ClientResponse> Controller(const std::string& method, const std::string& path,
                                               std::string body = "");
  // GET /v1/clusters, read strictly. A reply that is not 200 fails with its status and body.
  base::Result<std::vector<RouteEntry>> Clusters();
  // GET /v1/state.
  base::Result<std::map<std::string, NodeState>> State();
  // GET /v1/nodes/{id}/key: the hex key.
  base::Result<std::string> NodeKey(const std::string& node_id);

  // The routing entry for a model: entries whose node's assignment names the model,
  // or that serve it as an alias, without search entries; the highest quality first,
  // then GPU before CPU, then the fastest.
  base::Result<RouteEntry> Pick(const std::string& model);

  // Calls the node of the entry with the gateway's headers over mutual TLS (the node
  // must show a "node" certificate of the test CA).
  base::Result<net::ClientResponse> CallNode(const RouteEntry& entry, const NodeRequest& req);

 private:
  std::shared_ptr<pki::Identity> identity_;
  std::string id_;
  std::string url_;
  std::unique_ptr<pki::HTTPClient> ctl_;
  std::unique_ptr<pki::HTTPClient> node_;
  uint64_t next_request_ = 0;
};

}  // namespace fakegw
