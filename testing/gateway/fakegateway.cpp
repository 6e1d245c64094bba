/*
 * Acts as a gateway towards a controller and its nodes, with one HTTP client for each role it
 * expects at the other end. Clusters, State and NodeKey go through Controller and turn a bad
 * status or a malformed body into an error that names the call. Pick joins the routing table with
 * the node states to choose an entry, and CallNode sends a request to that entry's URL with the
 * gateway headers.
 */
#include "testing/gateway/fakegateway.h"

#include <algorithm>

#include "base/encoding.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "testing/ca/testca.h"

namespace fakegw {

namespace {

// Folds a failed call and a non-200 reply into one error, such as "state: status 503: " and the
// body, so callers may use resp-> once this passes.
base::Status CheckStatus(const base::Result<net::ClientResponse>& resp, const std::string& what) {
  if (!resp) return base::Err(what + ": " + resp.error().message());
  if (resp->status != 200) return base::Err(what + ": status " + std::to_string(resp->status) + ": " + resp->body);
  return base::Ok();
}

// Members every routing-table entry carries, empty or not.
constexpr const char* kAlways[] = {"name", "url", "region", "tier", "node_id", "engine", "max_class"};

}  // namespace

Gateway::Gateway(const testca::TestCA& ca, std::string controller_url)
    : Gateway(ca.NewIdentity("gateway"), std::move(controller_url)) {}

// id_ is read from identity_, not from the moved-from parameter, which relies on identity_ being
// declared before id_.
Gateway::Gateway(std::shared_ptr<pki::Identity> id, std::string controller_url)
    : identity_(std::move(id)), id_(identity_->Self().ID), url_(std::move(controller_url)) {
  ctl_ = identity_->HTTPClient(pki::ExpectRole("controller"));
  node_ = identity_->HTTPClient(pki::ExpectRole("node"));
}

// Defined here because the header only forward-declares pki::HTTPClient, and unique_ptr needs the
// whole type to delete it.
Gateway::~Gateway() = default;

base::Result<net::ClientResponse> Gateway::Controller(const std::string& method, const std::string& path,
                                                      std::string body) {
  return ctl_->Do({.method = method, .url = url_ + path, .body = std::move(body)});
}

base::Result<std::vector<RouteEntry>> Gateway::Clusters() {
  auto resp = Controller("GET", "/v1/clusters");
  BASE_TRY(CheckStatus(resp, "clusters"));
  // The match is exact: "application/json; charset=utf-8" fails too.
  if (resp->headers.Get("Content-Type") != "application/json") {
    return base::Err("clusters: content type " + resp->headers.Get("Content-Type"));
  }
  auto doc = base::json::Parse(resp->body);
  if (!doc) return base::Err("clusters: " + doc.error().message());
  if (doc->kind() != base::json::Value::Kind::kArray) return base::Err("clusters: not a list: " + resp->body);
  std::vector<RouteEntry> out;
  for (const auto& item : doc->items()) {
    // Checked before decoding, because a RouteEntry can't show the gap afterwards: a missing tier
    // would look like tier 0.
    for (const char* key : kAlways) {
      if (!item.Find(key)) return base::Err(std::string("clusters: entry without ") + key + ": " + std::string(item.raw()));
    }
    RouteEntry e;
    base::json::DecodeContext ctx(base::json::DecodeOptions{.strict = true});
    if (auto st = base::json::DecodeFrom(item, e, ctx); !st) return base::Err("clusters: " + st.error().message());
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::map<std::string, NodeState>> Gateway::State() {
  auto resp = Controller("GET", "/v1/state");
  BASE_TRY(CheckStatus(resp, "state"));
  auto doc = base::json::Parse(resp->body);
  if (!doc) return base::Err("state: " + doc.error().message());
  if (doc->kind() != base::json::Value::Kind::kObject) return base::Err("state: not an object: " + resp->body);
  std::map<std::string, NodeState> out;
  for (const auto& item : doc->items()) {
    if (!item.Find("name") || !item.Find("os")) return base::Err("state: node without name or os: " + item.key());
    NodeState n;
    // Strict decoding is not asked for here, unlike in Clusters, as NodeState holds only what a
    // gateway reads.
    base::json::DecodeContext ctx(base::json::DecodeOptions{});
    if (auto st = base::json::DecodeFrom(item, n, ctx); !st) return base::Err("state: " + st.error().message());
    // Keyed by the member name in the reply, which Pick looks up by node_id.
    out.emplace(item.key(), std::move(n));
  }
  return out;
}

base::Result<std::string> Gateway::NodeKey(const std::string& node_id) {
  auto resp = Controller("GET", "/v1/nodes/" + node_id + "/key");
  BASE_TRY(CheckStatus(resp, "node key"));
  // 64 digits stand for 32 bytes; the decoding only tests the digits, and the caller gets the hex
  // text.
  if (resp->body.size() != 64 || !base::HexDecode(resp->body)) return base::Err("node key: not 64 hex digits");
  return resp->body;
}

// Fetches the table and the state anew on each call, in two requests, so a node may change between
// them.
base::Result<RouteEntry> Gateway::Pick(const std::string& model) {
  auto table = BASE_TRY(Clusters());
  auto state = BASE_TRY(State());
  std::vector<RouteEntry> fit;
  for (auto& e : table) {
    if (e.kind == "search") continue;
    bool serves = e.serves.contains(model);
    // A node absent from the state, or without an assignment, can still fit through its aliases.
    if (auto it = state.find(e.node_id); it != state.end() && it->second.assignment) {
      serves = serves || it->second.assignment->model == model;
    }
    if (serves) fit.push_back(std::move(e));
  }
  if (fit.empty()) return base::Err("no node serves " + model);
  // Quality 2 on tier 1 beats quality 1 on tier 0; at equal quality tier 0 wins, and speed counts
  // only after that. Full ties keep the controller's order.
  std::stable_sort(fit.begin(), fit.end(), [](const RouteEntry& a, const RouteEntry& b) {
    if (a.quality != b.quality) return a.quality > b.quality;
    if (a.tier != b.tier) return a.tier < b.tier;
    return a.speed > b.speed;
  });
  return fit.front();
}

base::Result<net::ClientResponse> Gateway::CallNode(const RouteEntry& entry, const NodeRequest& req) {
  std::string base = entry.url;
  if (base.find("://") == std::string::npos) base = "https://" + base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::ClientRequest out{.method = req.method, .url = base + req.path, .body = req.body};
  std::string rid = req.request_id;
  // The counter goes up first, so an ID starting "0123abcd" gives "gw-0123abcd-1", then "-2". A
  // request ID set by the caller is sent unchanged and uses up no number.
  if (rid.empty()) rid = "gw-" + id_.substr(0, 8) + "-" + std::to_string(++next_request_);
  out.headers.Set("X-Request-ID", rid);
  out.headers.Set("X-Request-Time", base::FormatRFC3339Nano(req.time.value_or(base::Time::Now())));
  out.headers.Set("X-Data-Class", req.data_class);
  out.headers.Set("X-Gateway-ID", id_);
  out.headers.Set("X-Tenant", req.tenant);
  out.headers.Set("X-Attestation", req.attestation.empty() ? entry.attestation : req.attestation);
  if (!req.body.empty()) out.headers.Set("Content-Type", "application/json");
  // The status is left to the caller, so a test can examine a node's refusal as a normal reply.
  return node_->Do(out);
}

}  // namespace fakegw
