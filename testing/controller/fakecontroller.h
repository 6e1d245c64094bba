// A fake controller for tests of enrolment, renewal, the revocation feed and the node
// protocol.
//
// It serves, over TLS on 127.0.0.1 with a certificate from the test CA (client
// certificates requested, not required), or over plain HTTP when made without a CA:
//   POST /v1/enroll   signed EnrollRequest -> EnrollResponse; the request is checked
//                     (signature, 120 s skew) and admitted by a one-time or static
//                     join token, or as a known identity without one;
//   POST /v1/renew    a client certificate of a component role -> EnrollResponse
//                     for the same key and role;
//   GET  /v1/revoked  RevocationList; "?after=N" with N at least the count is held
//                     until a revocation or the wait ends (long poll);
//   POST /v1/nodes    signed Descriptor -> {"node_id"};
//   GET  /v1/nodes/{id}/assignment   the assignment set with Assign (with MaxClass and
//                     Ledger filled in) or 204;
//   POST /v1/nodes/{id}/instances    signed Instance -> 204, 401 when the signer is not
//                     {id}, 409 "no such assignment" when the model is not the assigned one;
//   POST /v1/nodes/{id}/failures     signed {model, reason} -> 204 (the assignment stays);
//   POST /v1/nodes/{id}/dek          {"dek"} for a model given to SetDEK, else 404;
//   GET  /v1/clusters the routing table built from the instance reports of the last 15 s;
//   GET  /v1/state    every registered node with its assignment and last report;
//   GET  /v1/relays   (TLS mode) the relay list given to SetRelays, signed by the test CA
//                     (SignChained), valid for 10 minutes; or expired, or signed by a
//                     foreign CA, as SetRelays says; a status through Then.
//   any other method and path: the scripted answer, else 404 (no routing at all).
// Refusals are plain text with a line feed, as the controller writes them. Scripted
// answers (Then) replace the next requests' handling on a route.
//
//   testca::TestCA ca;
//   fakectl::FakeController ctl(ca);
//   ctl.AddToken("node", "tok-1");
//   auto id = pki::Enroll({}, ctl.URL(), ca.AnchorPEM(), "node", key, "tok-1");
//
// Time comes from pki::Now() (set pki::SetClock to a fake clock to move it); the
// poll's wait is real time. Waits of the test helpers are real time with generous limits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifact/manifest.h"
#include "base/time.h"
#include "dravok/wire/catalog.h"
#include "dravok/wire/descriptor.h"
#include "dravok/wire/envelope.h"
#include "relay/selector.h"
#include "net/http.h"
#include "pki/cert.h"
#include "pki/identity.h"

namespace net {
class Server;
}
namespace testca {
class TestCA;
}

namespace fakectl {

using namespace std::chrono_literals;

struct Options {
  // The role written into the fake's own certificate (a controller unless a test
  // wants a server that is not one).
  std::string role = "controller";
  // Lifetime of the certificates the fake issues.
  base::Duration cert_ttl = std::chrono::hours(24);
  // How far an enrolment's signing time may be from now.
  base::Duration max_age = 120s;
  // Longest hold of a revocation poll.
  std::chrono::milliseconds revocation_wait = 25s;
  // Filled into every fetched assignment.
  std::string max_class = "public";
  std::string ledger_url;
};

// A scripted answer: status and body as given (Content-Type as given, or plain text).
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
};

// One request as the fake received it.
struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::string content_type;
  std::optional<pki::Peer> peer;  // from the client certificate, when one was presented
};

// How GET /v1/relays signs its list.
enum class RelayListKind {
  kValid,    // by the test CA, expiring 10 minutes after now
  kExpired,  // by the test CA, expired a minute ago
  kForeign,  // by a CA the node does not trust
};

// Makes a controller that speaks plain HTTP (no enrolment, no caller checks).
struct PlainHTTP {};

class FakeController {
 public:
  FakeController(const testca::TestCA& ca, Options opts = {});
  explicit FakeController(PlainHTTP, Options opts = {});
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  // "https://127.0.0.1:<port>", or "http://..." in plain mode.
  std::string URL() const;
  // The fake's own identity (its server certificate).
  const std::shared_ptr<pki::Identity>& Identity() const { return self_; }

  // A one-time join token for role: admits one enrolment, then "join token already used".
  void AddToken(std::string role, std::string token);
  // The static token of a role: admits any number of enrolments.
  void StaticToken(std::string role, std::string token);
  // An identity that may enrol again without a token.
  void Know(std::string id, std::string role);
  // Revokes an identity: enrolment answers 403 "identity revoked", renewal and the
  // feed refuse it, held polls answer at once with the longer list.
  void Revoke(std::string id);

  // The next request to `path` (decoded, without the query: "/v1/enroll", "/v1/tokens")
  // gets this answer instead of being handled; several queue up in order. A path the
  // fake does not serve itself answers 404 "no answer scripted for <path>" without one.
  void Then(std::string path, Answer answer);

  // The node protocol. Assign(id, nullopt) withdraws the assignment.
  void Assign(const std::string& node_id, std::optional<wire::Assignment> a);
  void SetDEK(const std::string& model, std::vector<uint8_t> dek);
  // The relays GET /v1/relays lists from now on (none until set).
  void SetRelays(std::vector<relay::RelayInfo> relays, RelayListKind kind = RelayListKind::kValid);
  // A manifest of the file for the model, signed by the test CA (TLS mode only).
  artifact::Signed SignFile(const std::string& model, const std::filesystem::path& file) const;
  // Registered nodes by ID.
  std::map<std::string, wire::Descriptor> Nodes() const;
  // Forgets every node and assignment, as a controller that came back without its state:
  // an assignment fetch of a forgotten node answers 404 "unknown node".
  void Forget();
  // Accepted instance reports and failure reports of a node, oldest first.
  std::vector<wire::Instance> Instances(const std::string& node_id) const;
  std::vector<wire::FailureReport> Failures(const std::string& node_id) const;

  // Requests received on a path, in order.
  std::vector<Seen> Requests(std::string_view path) const;
  // Every request received, in order.
  std::vector<Seen> AllRequests() const;
  // Waits until at least n requests reached the path; false after `limit`.
  bool WaitRequests(std::string_view path, size_t n, std::chrono::milliseconds limit = 30s) const;
  // Polls being held right now.
  size_t HeldPolls() const;
  // Waits until at least n polls are held; false after `limit`.
  bool WaitHeld(size_t n, std::chrono::milliseconds limit = 30s) const;

  struct Waiter;

 private:
  void Enroll(const net::Request& req, net::ResponseWriter& w);
  void Renew(const net::Request& req, net::ResponseWriter& w);
  void Revoked(const net::Request& req, net::ResponseWriter& w);
  void Scripted(const net::Request& req, net::ResponseWriter& w);
  net::Service Service();
  // Records the request; true (with the answer written) when a script took it.
  bool Record(const net::Request& req, net::ResponseWriter& w);
  // The gate of the component routes: the caller's peer, or nullopt after refusing.
  std::optional<pki::Peer> Gate(const net::Request& req, net::ResponseWriter& w);
  std::string ListJSON();
  void Start();
  void Register(const net::Request& req, net::ResponseWriter& w);
  void AssignmentOf(const net::Request& req, net::ResponseWriter& w);
  void Report(const net::Request& req, net::ResponseWriter& w);
  void Failure(const net::Request& req, net::ResponseWriter& w);
  void DEK(const net::Request& req, net::ResponseWriter& w);
  void Clusters(const net::Request& req, net::ResponseWriter& w);
  void State(const net::Request& req, net::ResponseWriter& w);
  void Relays(const net::Request& req, net::ResponseWriter& w);
  // Opens a signed node message for the path's node; false after answering a refusal.
  template <class T>
  bool OpenFor(const net::Request& req, net::ResponseWriter& w, T& body);

  Options opts_;
  const testca::TestCA* ca_ = nullptr;  // null in plain mode
  std::shared_ptr<pki::Identity> self_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::string> one_time_;  // token -> role
  std::map<std::string, std::string> used_;      // token -> role, once used
  std::map<std::string, std::string> static_;    // role -> token
  std::map<std::string, std::string> known_;     // id -> role
  std::vector<std::string> revoked_;             // kept sorted
  std::map<std::string, std::deque<Answer>, std::less<>> scripts_;
  std::map<std::string, std::vector<Seen>, std::less<>> seen_;
  std::vector<Seen> all_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  struct reported {
    wire::Instance inst;
    base::Time at;
  };
  std::map<std::string, wire::Descriptor> nodes_;
  std::map<std::string, wire::Assignment> assigned_;
  std::map<std::string, std::vector<uint8_t>> deks_;
  std::map<std::string, std::vector<reported>> instances_;
  std::map<std::string, std::vector<wire::FailureReport>> failures_;
  std::vector<relay::RelayInfo> relays_;
  RelayListKind relay_kind_ = RelayListKind::kValid;
  std::unique_ptr<testca::TestCA> foreign_;  // made on the first foreign list

  net::Router router_;
  std::unique_ptr<net::Server> server_;
  std::string addr_;
};

}  // namespace fakectl
