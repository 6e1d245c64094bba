// The controller's HTTP API: the route table, the caller-role gate and the small
// request and reply helpers every handler uses.
//
// The route table is data: each route names its method, pattern, allowed roles, whether
// a node may only act for itself, the controller's handler for it and the largest body
// the server reads for it. Controller::Handler puts each route into the router behind
// the gate; Controller::routeOverride lets a test answer a route in its handler's place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dravok/wire/envelope.h"
#include "net/http.h"

namespace controller {

// Largest node envelope readEnvelope takes.
inline constexpr size_t kEnvelopeCap = 1 << 20;
// Largest usage batch the usage route reads.
inline constexpr size_t kUsageCap = size_t{4} << 20;

class Controller;

struct Route {
  std::string_view method;
  std::string_view pattern;
  // Allowed roles; empty with open set: no gate at all.
  std::vector<std::string_view> roles;
  bool open = false;
  // A node may only act for its own {id}.
  bool self = false;
  // Registered only while account merging is on.
  bool merge_only = false;
  // The controller's handler of this route, bound to the controller it serves.
  net::Handler (*bind)(Controller&) = nullptr;
  // The largest request body the server reads for this route; 0: the server's default.
  size_t max_body = 0;
};

// Every route of the API, in registration order.
const std::vector<Route>& Routes();

// The roles a certificate may carry that some route admits.
inline constexpr std::string_view kCallerRoles[] = {"node", "gateway", "ledger", "operator", "relay"};

// Reads at most 1 MiB of the body and decodes its first JSON value into an envelope;
// whatever follows that value is ignored. A body cut off at the cap fails.
base::Result<wire::Envelope> readEnvelope(const net::Request& req);

// Logs a reply that could not be encoded and answers 500 "could not encode reply".
void replyEncodingFailed(net::ResponseWriter& w, const base::Error& err);

// The value as JSON with one line feed, "Content-Type: application/json", status 200
// unless the handler set another; a value that cannot be encoded answers 500, never an
// empty success.
template <class T>
void writeJSONResp(net::ResponseWriter& w, const T& value) {
  if (auto st = net::WriteJSON(w, value); !st) replyEncodingFailed(w, st.error());
}

}  // namespace controller
