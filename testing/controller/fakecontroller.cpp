/*
 * Plays a controller for tests, over TLS with a test CA or over plain HTTP. Requests for its own
 * routes go through the router to their handlers, the rest straight to the scripts; each handler
 * first lets Record log the request and give a queued answer in place of the normal one. One mutex
 * guards the state shared by test and server threads, and a condition variable wakes waiting
 * tests. A node must register before it can fetch an assignment, and its reports count only while
 * they match that assignment.
 */
#include "testing/controller/fakecontroller.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "dravok/wire/relays.h"
#include "net/server.h"
#include "pki/enroll.h"
#include "pki/http.h"
#include "testing/ca/testca.h"

namespace fakectl {

namespace {

[[noreturn]] void Die(std::string_view what) {
  // The length is passed along because a string_view need not end in a null byte.
  std::fprintf(stderr, "fake controller: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// "after" as a decimal integer, or nullopt when it is missing or not a number.
std::optional<int64_t> ParseAfter(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12" gives 12, while "12x" stops at the x and gives nullopt,
  // as does a value too large for 64 bits.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// One held revocation poll. Revoke, the wait's timer and the destructor may all try to end it;
// whoever turns done from false to true first does so, and the others leave it alone. It is shared
// because both the waiting list and the timer hold it.
struct FakeController::Waiter {
  std::shared_ptr<net::Deferred> d;
  std::atomic<bool> done{false};
};

// The CA is kept as a pointer and not owned, so it must outlive this object.
FakeController::FakeController(const testca::TestCA& ca, Options opts)
    : opts_(std::move(opts)), ca_(&ca) {
  self_ = ca_->NewIdentity(opts_.role, std::chrono::hours(24 * 365));
  Start();
}

// ca_ stays null here, which is how the other methods recognise the plain HTTP mode; self_ stays
// empty too.
FakeController::FakeController(PlainHTTP, Options opts) : opts_(std::move(opts)) { Start(); }

void FakeController::Start() {
  // The TLS server's close_notify goes out with write(2); a client that already
  // left must cost an error, not the test process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  auto route = [this](void (FakeController::*fn)(const net::Request&, net::ResponseWriter&)) {
    return [this, fn](const net::Request& r, net::ResponseWriter& w) { (this->*fn)(r, w); };
  };
  router_.Handle("POST", "/v1/nodes", route(&FakeController::Register), {.max_body = 1 << 20});
  router_.Handle("GET", "/v1/nodes/{id}/assignment", route(&FakeController::AssignmentOf));
  router_.Handle("POST", "/v1/nodes/{id}/instances", route(&FakeController::Report), {.max_body = 1 << 20});
  router_.Handle("POST", "/v1/nodes/{id}/failures", route(&FakeController::Failure), {.max_body = 1 << 20});
  router_.Handle("POST", "/v1/nodes/{id}/dek", route(&FakeController::DEK));
  router_.Handle("GET", "/v1/clusters", route(&FakeController::Clusters));
  router_.Handle("GET", "/v1/state", route(&FakeController::State));
  // Plain mode ends here. The routes below need the CA or a client certificate, so they are added
  // in TLS mode only.
  if (ca_ == nullptr) {
    server_ = std::make_unique<net::Server>(net::ServerOptions{}, Service());
    auto addr = server_->ListenTCP("127.0.0.1:0");
    if (!addr) Die(addr.error().message());
    addr_ = *addr;
    return;
  }
  router_.Handle("POST", "/v1/enroll",
                 [this](const net::Request& r, net::ResponseWriter& w) { Enroll(r, w); },
                 {.max_body = 65536});
  router_.Handle("POST", "/v1/renew",
                 [this](const net::Request& r, net::ResponseWriter& w) { Renew(r, w); });
  router_.Handle("GET", "/v1/revoked",
                 [this](const net::Request& r, net::ResponseWriter& w) { Revoked(r, w); });
  router_.Handle("GET", "/v1/relays", route(&FakeController::Relays));
  // The client certificate is requested, not required, because a node that is about to enrol has
  // none yet. Renew, Revoked and Relays turn away callers without one through Gate.
  auto ctx = self_->ServerConfig(pki::ClientCerts::kRequested).NewContext();
  if (!ctx) Die(ctx.error().message());
  server_ = std::make_unique<net::Server>(net::ServerOptions{}, Service());
  auto addr = server_->ListenTLS("127.0.0.1:0", ctx->get());
  if (!addr) Die(addr.error().message());
  addr_ = *addr;
}

// The fake's own routes: enrolment and the node protocol.
static bool OwnRoute(const net::Request& r) {
  // These paths count as the fake's own with any method, so a wrong method is left to the router.
  // /v1/relays and /v1/nodes are its own with one method each; with another they go to the
  // scripts.
  if (r.path == "/v1/enroll" || r.path == "/v1/renew" || r.path == "/v1/revoked") return true;
  if (r.path == "/v1/clusters" || r.path == "/v1/state") return true;
  if (r.path == "/v1/relays") return r.method == "GET";
  if (r.path == "/v1/nodes") return r.method == "POST";
  constexpr std::string_view nodes = "/v1/nodes/";
  if (!r.path.starts_with(nodes)) return false;
  std::string_view rest = std::string_view(r.path).substr(nodes.size());
  const size_t slash = rest.find('/');
  // The id must not be empty and something must follow it. For "/v1/nodes/n1/dek" rest is "n1/dek"
  // and slash is 2, which leaves "/dek", a known ending; "/v1/nodes/n1/x/dek" leaves "/x/dek" and
  // is not the fake's own.
  if (slash == 0 || slash == std::string_view::npos) return false;
  rest = rest.substr(slash);
  return rest == "/assignment" || rest == "/instances" || rest == "/failures" || rest == "/dek";
}

// Every path but the fake's own goes to the scripts as sent, before any routing could
// refuse it, so tests see exactly what a client put on the wire.
net::Service FakeController::Service() {
  net::Service service = router_.AsService();
  // The router's handler is captured before the field is overwritten, so the wrapper calls the
  // router and not itself.
  service.handler = [this, routed = service.handler](const net::Request& r, net::ResponseWriter& w) {
    if (OwnRoute(r)) return routed(r, w);
    Scripted(r, w);
  };
  return service;
}

FakeController::~FakeController() {
  std::vector<std::shared_ptr<Waiter>> held;
  {
    std::lock_guard l(mu_);
    // Taking the list out under the lock lets the polls be finished without holding mu_, which the
    // timer callback also takes.
    held.swap(waiters_);
  }
  // Polls still held end without a body, before the server is shut down.
  for (auto& w : held)
    if (!w->done.exchange(true)) w->d->Finish();
  server_->Shutdown(std::chrono::seconds(1));
  // The server is destroyed here, while the members its handlers use still exist.
  server_.reset();
}

std::string FakeController::URL() const { return (ca_ == nullptr ? "http://" : "https://") + addr_; }

void FakeController::AddToken(std::string role, std::string token) {
  std::lock_guard l(mu_);
  // Keyed by token, because Enroll looks up the token it was sent and then compares the role.
  one_time_[std::move(token)] = std::move(role);
}

// Keyed by role, the other way round from AddToken: a role has one static token, and a second call
// for the role replaces it.
void FakeController::StaticToken(std::string role, std::string token) {
  std::lock_guard l(mu_);
  static_[std::move(role)] = std::move(token);
}

// Lets this id enrol in this role without a token, as if it had joined before.
void FakeController::Know(std::string id, std::string role) {
  std::lock_guard l(mu_);
  known_[std::move(id)] = std::move(role);
}

void FakeController::Revoke(std::string id) {
  std::vector<std::shared_ptr<Waiter>> woken;
  std::string body;
  {
    std::lock_guard l(mu_);
    // Pollers compare the length of the list with what they have seen, so a second entry for the
    // same id would look like news.
    if (std::binary_search(revoked_.begin(), revoked_.end(), id)) return;
    // Inserting at the upper bound keeps the list sorted, which each binary_search on it relies
    // on.
    revoked_.insert(std::upper_bound(revoked_.begin(), revoked_.end(), id), id);
    if (self_) self_->SetRevoked(revoked_);
    // Taking all the held polls in the same locked step as the insert means each gets the list
    // with the new id in it. They are answered below, after the lock is released.
    woken.swap(waiters_);
    body = ListJSON();
    changed_.notify_all();
  }
  for (auto& w : woken) {
    // Skips a poll that the timer has already claimed, or whose request is already over.
    if (w->done.exchange(true) || w->d->Done()) continue;
    net::WriteJSONText(*w->d, body);
    w->d->Finish();
  }
}

// Answers queue per path and are used up one per request in the order added, whatever the method.
// Once the queue is empty the path behaves as usual again.
void FakeController::Then(std::string path, Answer answer) {
  std::lock_guard l(mu_);
  scripts_[std::move(path)].push_back(std::move(answer));
}

std::vector<Seen> FakeController::Requests(std::string_view path) const {
  std::lock_guard l(mu_);
  auto it = seen_.find(path);
  return it == seen_.end() ? std::vector<Seen>{} : it->second;
}

std::vector<Seen> FakeController::AllRequests() const {
  std::lock_guard l(mu_);
  return all_;
}

// n is the total for the path since the start, not since this call, so the wait ends at once if
// enough requests have already come. Record signals changed_ for each new one.
bool FakeController::WaitRequests(std::string_view path, size_t n,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return changed_.wait_for(l, limit, [&] {
    auto it = seen_.find(path);
    return it != seen_.end() && it->second.size() >= n;
  });
}

size_t FakeController::HeldPolls() const {
  std::lock_guard l(mu_);
  return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) {
    return !w->done.load() && !w->d->Done();
  }));
}

// HeldPolls locks mu_ itself, so it is called with the lock free. A signal that falls between the
// count and the wait is missed, and the 20 ms slices bound what that costs.
bool FakeController::WaitHeld(size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (HeldPolls() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock l(mu_);
    changed_.wait_for(l, std::chrono::milliseconds(20));
  }
  return true;
}

// Returns true if a scripted answer was written; the caller must then return without touching w.
// The request is logged either way, before it is checked, so tests also see requests that are
// refused later.
bool FakeController::Record(const net::Request& req, net::ResponseWriter& w) {
  std::optional<Answer> answer;
  {
    std::lock_guard l(mu_);
    Seen seen{req.method, req.target, req.body, req.headers.Get("Content-Type"), pki::PeerFromState(req)};
    seen_[req.path].push_back(seen);
    all_.push_back(std::move(seen));
    changed_.notify_all();
    auto it = scripts_.find(req.path);
    if (it != scripts_.end() && !it->second.empty()) {
      // The answer is moved out and removed under the lock, so two requests at once cannot get the
      // same one; it is written after the lock is released.
      answer = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (!answer) return false;
  w.header().Set("Content-Type", answer->content_type);
  w.WriteHeader(answer->status);
  w.Write(answer->body);
  return true;
}

// Returns the caller's identity, or nullopt once it has written the refusal, so a caller that gets
// nullopt must only return.
std::optional<pki::Peer> FakeController::Gate(const net::Request& req, net::ResponseWriter& w) {
  auto peer = pki::PeerFromState(req);
  if (!peer) {
    net::WriteError(w, 401, "client certificate required");
    return std::nullopt;
  }
  {
    std::lock_guard l(mu_);
    // Looked up on each request, so a revocation also takes effect on connections that are already
    // open.
    if (std::binary_search(revoked_.begin(), revoked_.end(), peer->ID)) {
      net::WriteError(w, 403, "identity revoked");
      return std::nullopt;
    }
  }
  if (peer->Role == "controller") {
    net::WriteError(w, 403, "role controller may not call this");
    return std::nullopt;
  }
  return peer;
}

// The caller holds mu_.
std::string FakeController::ListJSON() {
  // The second value is the number of revoked ids. Ids are only ever added, so it grows by one
  // with each revocation: with two revoked it is 2, and a poll with after=2 waits for the third.
  pki::RevocationList list{revoked_, static_cast<int64_t>(revoked_.size())};
  auto text = base::json::Encode(list);
  return text ? *text : std::string("{}");
}

void FakeController::Enroll(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  auto er = base::json::Decode<pki::EnrollRequest>(req.body);
  if (!er) return net::WriteError(w, 400, "bad request");
  if (auto st = er->Check(pki::Now(), opts_.max_age); !st)
    return net::WriteError(w, 401, st.error().message());
  // The id is derived from the public key, so a node that enrols again with the same key finds its
  // earlier entry in known_.
  const std::string id = pki::ID(er->public_key);

  std::string refusal;
  int status = 401;
  {
    std::lock_guard l(mu_);
    // Revocation is checked before the token, so a refused id does not use up a one-time token.
    if (std::binary_search(revoked_.begin(), revoked_.end(), id)) {
      refusal = "identity revoked";
      status = 403;
    } else if (!er->token.empty()) {
      if (auto it = one_time_.find(er->token); it != one_time_.end()) {
        // A token offered for the wrong role is refused but not spent; it still works for its own
        // role.
        if (it->second != er->role) {
          refusal = "join token is for another role";
        } else {
          // Spent tokens are remembered so that a second use gets a message of its own. The copy
          // has to come before the erase, which ends the life of what it points to.
          used_[it->first] = it->second;
          one_time_.erase(it);
          known_[id] = er->role;
        }
      } else if (used_.contains(er->token)) {
        refusal = "join token already used";
      } else if (auto st = static_.find(er->role); st != static_.end() && st->second == er->token) {
        // A static token is not used up, so any number of keys can join with it.
        known_[id] = er->role;
      } else {
        refusal = "invalid join token for this role";
      }
    } else if (auto k = known_.find(id); k == known_.end() || k->second != er->role) {
      // Without a token an id may enrol only in the role it is known under from an earlier
      // enrolment, a renewal or Know.
      refusal = "a join token is required";
    }
  }
  if (!refusal.empty()) return net::WriteError(w, status, refusal);

  auto pem = ca_->CA().Issue(er->public_key, er->role, opts_.cert_ttl);
  if (!pem) return net::WriteError(w, 400, pem.error().message());
  pki::EnrollResponse resp{base::ToBytes(*pem), base::ToBytes(ca_->AnchorPEM())};
  (void)net::WriteJSON(w, resp);
}

void FakeController::Renew(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  auto peer = Gate(req, w);
  if (!peer) return;
  auto leaf = pki::ParseCertDER(req.peer_certificates.front());
  if (!leaf) return net::WriteError(w, 500, leaf.error().message());
  // The new certificate carries over the key and role of the one the connection presented; the
  // request body is not used.
  auto pem = ca_->CA().Issue(leaf->PublicKey(), peer->Role, opts_.cert_ttl);
  if (!pem) return net::WriteError(w, 500, pem.error().message());
  {
    std::lock_guard l(mu_);
    // Also covers identities made straight from the test CA: after one renewal they can enrol
    // without a token.
    known_[peer->ID] = peer->Role;
  }
  pki::EnrollResponse resp{base::ToBytes(*pem), base::ToBytes(ca_->AnchorPEM())};
  (void)net::WriteJSON(w, resp);
}

void FakeController::Revoked(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  if (!Gate(req, w)) return;
  auto after = ParseAfter(req.QueryValue("after"));
  std::shared_ptr<Waiter> waiter;
  std::string body;
  {
    std::lock_guard l(mu_);
    // after is the number of revocations the client has seen. With two revoked, after=1 is
    // answered at once, as is a missing or malformed value, while after=2 is held.
    if (!after || *after < static_cast<int64_t>(revoked_.size())) {
      body = ListJSON();
    } else {
      waiter = std::make_shared<Waiter>();
    }
  }
  if (!waiter) return net::WriteJSONText(w, body);

  // Held: answered by the next revocation or when the wait ends.
  waiter->d = w.Park();
  {
    std::lock_guard l(mu_);
    // A revocation between the count and the parking answers at once.
    if (*after < static_cast<int64_t>(revoked_.size())) {
      body = ListJSON();
    } else {
      // Queued in the same locked step as the check above, so a Revoke either is seen by that
      // check or finds the waiter in the list.
      waiters_.push_back(waiter);
      // Wakes WaitHeld, which counts the queued waiters.
      changed_.notify_all();
    }
  }
  if (!body.empty()) {
    // This waiter was never queued and has no timer, so nobody else can claim it and a plain store
    // is enough.
    waiter->done = true;
    net::WriteJSONText(*waiter->d, body);
    waiter->d->Finish();
    return;
  }
  // Ends the wait with the list as it then stands, so a client whose poll times out gets a normal
  // reply and can ask again.
  waiter->d->AfterFunc(opts_.revocation_wait, [this, waiter] {
    std::string text;
    {
      std::lock_guard l(mu_);
      // Revoke or the destructor got here first and ends the poll. Otherwise the waiter leaves the
      // list, so that a later Revoke does not find it.
      if (waiter->done.exchange(true)) return;
      std::erase(waiters_, waiter);
      text = ListJSON();
    }
    if (waiter->d->Done()) return;
    net::WriteJSONText(*waiter->d, text);
    waiter->d->Finish();
  });
}

// ---- the node protocol ----

namespace {

constexpr auto kEnvelopeAge = std::chrono::seconds(120);
// How long a node stays in Clusters after its latest report; at exactly 15 seconds it is still
// listed.
constexpr auto kLiveness = std::chrono::seconds(15);

struct NodeIDReply {
  std::string node_id;
  BASE_JSON_FIELDS(Field("node_id", &NodeIDReply::node_id));
};

struct DEKReply {
  base::Bytes dek;
  BASE_JSON_FIELDS(Field("dek", &DEKReply::dek));
};

// One routing-table entry as the controller writes it.
struct ClusterEntry {
  std::string name, url, region;
  int tier = 0;
  std::string node_id, engine, relay, max_class;
  double speed = 0;
  bool model_speed = false;
  double prefill = 0;
  int slots = 0;
  std::string kind;
  // The OmitEmpty fields vanish when empty or zero, so an engine without a benchmark shows no
  // speed at all. tier is written even at 0, since 0 is a real tier.
  BASE_JSON_FIELDS(Field("name", &ClusterEntry::name), Field("url", &ClusterEntry::url),
                   Field("region", &ClusterEntry::region), Field("tier", &ClusterEntry::tier),
                   Field("node_id", &ClusterEntry::node_id), Field("engine", &ClusterEntry::engine),
                   Field("relay", &ClusterEntry::relay, OmitEmpty), Field("max_class", &ClusterEntry::max_class),
                   Field("speed", &ClusterEntry::speed, OmitEmpty),
                   Field("model_speed", &ClusterEntry::model_speed, OmitEmpty),
                   Field("prefill", &ClusterEntry::prefill, OmitEmpty), Field("slots", &ClusterEntry::slots, OmitEmpty),
                   Field("kind", &ClusterEntry::kind, OmitEmpty));
};

// One node's entry in the /v1/state reply, where the node id is the key. A node without an
// assignment or a report lacks that field.
struct NodeView {
  std::string name, os;
  std::optional<wire::Assignment> assignment;
  std::optional<wire::Instance> instance;
  BASE_JSON_FIELDS(Field("name", &NodeView::name), Field("os", &NodeView::os),
                   Field("assignment", &NodeView::assignment, OmitEmpty),
                   Field("instance", &NodeView::instance, OmitEmpty));
};

}  // namespace

// With nullopt the assignment is taken away: the node then gets an empty reply, and its reports
// are refused with 409. The node need not be registered yet, so a test can assign first.
void FakeController::Assign(const std::string& node_id, std::optional<wire::Assignment> a) {
  std::lock_guard l(mu_);
  if (a) {
    assigned_[node_id] = std::move(*a);
  } else {
    assigned_.erase(node_id);
  }
}

void FakeController::SetDEK(const std::string& model, std::vector<uint8_t> dek) {
  std::lock_guard l(mu_);
  deks_[model] = std::move(dek);
}

// Hashes the file and has the test CA sign a manifest that ties the model name to the digest and
// size, so the file must have its final content before this call.
artifact::Signed FakeController::SignFile(const std::string& model, const std::filesystem::path& file) const {
  if (ca_ == nullptr) Die("SignFile needs the TLS mode");
  auto d = artifact::HashFile(file);
  if (!d) Die(d.error().message());
  auto s = artifact::Sign(artifact::Manifest{.model = model, .sha256 = d->sha256, .size = d->size}, ca_->CA());
  if (!s) Die(s.error().message());
  return *s;
}

std::map<std::string, wire::Descriptor> FakeController::Nodes() const {
  std::lock_guard l(mu_);
  return nodes_;
}

// Gives the reports in the order they came, without their arrival times. Only those since the
// node's last registration are left, as Register drops earlier ones.
std::vector<wire::Instance> FakeController::Instances(const std::string& node_id) const {
  std::lock_guard l(mu_);
  std::vector<wire::Instance> out;
  if (auto it = instances_.find(node_id); it != instances_.end())
    for (const auto& r : it->second) out.push_back(r.inst);
  return out;
}

std::vector<wire::FailureReport> FakeController::Failures(const std::string& node_id) const {
  std::lock_guard l(mu_);
  auto it = failures_.find(node_id);
  return it == failures_.end() ? std::vector<wire::FailureReport>{} : it->second;
}

// Opens a signed envelope into body and checks that its signer is the node named in the path, so
// one node cannot report for another. On false the error reply is already written and body must
// not be used.
template <class T>
bool FakeController::OpenFor(const net::Request& req, net::ResponseWriter& w, T& body) {
  auto env = base::json::Decode<wire::Envelope>(req.body);
  if (!env) {
    net::WriteError(w, 400, "bad envelope");
    return false;
  }
  auto signer = wire::open(base::Time::Now(), kEnvelopeAge, &body, *env);
  if (!signer || *signer != req.PathValue("id")) {
    net::WriteError(w, 401, "signature does not match node");
    return false;
  }
  return true;
}

// Acts like a controller that lost its memory of the nodes: they get 404 until they register
// again. Failures, data keys, tokens, revocations and the request log are kept.
void FakeController::Forget() {
  std::lock_guard l(mu_);
  nodes_.clear();
  assigned_.clear();
  instances_.clear();
}

void FakeController::Register(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  auto env = base::json::Decode<wire::Envelope>(req.body);
  if (!env) return net::WriteError(w, 400, "bad envelope");
  wire::Descriptor d;
  auto id = wire::open(base::Time::Now(), kEnvelopeAge, &d, *env);
  if (!id) return net::WriteError(w, 401, id.error().message());
  // In TLS mode the key that signed the descriptor must also be the one behind the client
  // certificate. Plain mode has no certificate, so there the signature alone names the node.
  if (ca_ != nullptr) {
    auto peer = pki::PeerFromState(req);
    if (!peer || peer->ID != *id) return net::WriteError(w, 403, "descriptor signed by a different key than the connection");
  }
  {
    std::lock_guard l(mu_);
    nodes_[*id] = std::move(d);
    // A node that registers again starts afresh: it is missing from Clusters until its next
    // report.
    instances_.erase(*id);
  }
  (void)net::WriteJSON(w, NodeIDReply{*id});
}

void FakeController::AssignmentOf(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  const std::string id = req.PathValue("id");
  std::optional<wire::Assignment> a;
  {
    std::lock_guard l(mu_);
    // Checked before the registration, so a revoked node gets 403 even if it is unknown here.
    if (std::binary_search(revoked_.begin(), revoked_.end(), id)) return net::WriteError(w, 403, "identity revoked");
    if (!nodes_.contains(id)) return net::WriteError(w, 404, "unknown node");
    if (auto it = assigned_.find(id); it != assigned_.end()) a = it->second;
  }
  if (!a) return net::WriteNoContent(w);
  // a is a copy, so these settings replace whatever the test assigned in this reply only; State
  // still shows the stored assignment.
  a->MaxClass = opts_.max_class;
  a->Ledger = opts_.ledger_url;
  (void)net::WriteJSON(w, *a);
}

void FakeController::Report(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  wire::Instance inst;
  if (!OpenFor(req, w, inst)) return;
  const std::string id = req.PathValue("id");
  std::lock_guard l(mu_);
  auto it = assigned_.find(id);
  // Catches late reports: once a node has moved from model A to model B, a report about A gets 409
  // and is not stored.
  if (it == assigned_.end() || it->second.Model != inst.Model) return net::WriteError(w, 409, "no such assignment");
  // Stamped with the time of arrival on this side, which Clusters compares with the same clock.
  instances_[id].push_back({std::move(inst), base::Time::Now()});
  changed_.notify_all();
  net::WriteNoContent(w);
}

void FakeController::Failure(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  wire::FailureReport f;
  if (!OpenFor(req, w, f)) return;
  const std::string id = req.PathValue("id");
  std::lock_guard l(mu_);
  auto it = assigned_.find(id);
  if (it == assigned_.end() || it->second.Model != f.Model) return net::WriteError(w, 409, "no such assignment");
  // Kept apart from the instance reports, so neither a new registration nor Forget clears them.
  failures_[id].push_back(std::move(f));
  changed_.notify_all();
  net::WriteNoContent(w);
}

void FakeController::DEK(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  auto asked = base::json::Decode<wire::FailureReport>(req.body);  // {"model": ...}
  if (!asked) return net::WriteError(w, 400, "bad request");
  // The optional tells a model without a key, which gets 404, from one whose key is set but empty.
  std::optional<std::vector<uint8_t>> dek;
  {
    std::lock_guard l(mu_);
    if (auto it = deks_.find(asked->Model); it != deks_.end()) dek = it->second;
  }
  if (!dek) return net::WriteError(w, 404, "no data key for this model");
  (void)net::WriteJSON(w, DEKReply{base::Bytes(dek->begin(), dek->end())});
}

void FakeController::Clusters(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  std::vector<ClusterEntry> out;
  {
    std::lock_guard l(mu_);
    const base::Time now = base::Time::Now();
    for (const auto& [id, list] : instances_) {
      // Only the newest report counts; a node that has gone quiet drops out of the table without
      // being removed from instances_.
      if (list.empty() || now - list.back().at > kLiveness) continue;
      const wire::Instance& inst = list.back().inst;
      if (inst.Role == "rpc") continue;
      ClusterEntry e;
      auto node = nodes_.find(id);
      // Node "gpu1" with engine "e" becomes "gpu1/e". A node can be assigned and report without
      // being registered, and its name is then just "/e".
      e.name = (node != nodes_.end() ? node->second.Node : std::string()) + "/" + inst.Engine;
      e.url = inst.Endpoint;
      e.tier = inst.GPU ? 0 : 1;
      e.node_id = id;
      e.engine = inst.Engine;
      e.relay = inst.Relay;
      e.max_class = opts_.max_class;
      // Without a measured decode speed the figures stay zero and model_speed false, so they are
      // left out of the JSON.
      if (inst.Bench && inst.Bench->DecodeTokS > 0) {
        e.speed = inst.Bench->DecodeTokS;
        e.model_speed = true;
        e.prefill = inst.Bench->PrefillTokS;
        e.slots = inst.Bench->Slots;
      }
      if (auto a = assigned_.find(id); a != assigned_.end()) {
        e.kind = a->second.Kind;
        // An explicit kind wins; the Embed flag only fills in for an empty one.
        if (e.kind.empty() && a->second.Embed) e.kind = "embed";
      }
      out.push_back(e);
      if (inst.Search) {
        ClusterEntry s = e;
        s.name += "/search";
        s.url += "/svc/search";
        s.engine = s.kind = "search";
        s.speed = s.prefill = 0;
        s.model_speed = false;
        s.slots = 0;
        out.push_back(s);
      }
    }
  }
  // Tier 0, the GPU nodes, comes first. The sort is stable and a search entry shares its engine's
  // tier, so it stays right behind that engine.
  std::stable_sort(out.begin(), out.end(), [](const ClusterEntry& a, const ClusterEntry& b) { return a.tier < b.tier; });
  auto text = base::json::Encode(out);
  // A list that encodes as null, or cannot be encoded, goes out as an empty array, so clients can
  // count on getting an array.
  net::WriteJSONText(w, text && *text != "null" ? *text : "[]");
}

void FakeController::State(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  std::map<std::string, NodeView> out;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, d] : nodes_) {
      NodeView v{d.Node, d.OS, std::nullopt, std::nullopt};
      if (auto a = assigned_.find(id); a != assigned_.end()) v.assignment = a->second;
      // Shows the latest report however old it is; the 15 second limit applies to Clusters only.
      if (auto r = instances_.find(id); r != instances_.end() && !r->second.empty()) v.instance = r->second.back().inst;
      out.emplace(id, std::move(v));
    }
  }
  (void)net::WriteJSON(w, out);
}

// Takes the paths that are not the fake's own. A path with nothing queued gets a 404 that names
// it, which shows in the test what the client asked for.
void FakeController::Scripted(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  net::WriteError(w, 404, "no answer scripted for " + req.path);
}

}  // namespace fakectl

namespace fakectl {

// The list and its kind stay in force for all later requests until the next call.
void FakeController::SetRelays(std::vector<relay::RelayInfo> relays, RelayListKind kind) {
  std::lock_guard l(mu_);
  relays_ = std::move(relays);
  relay_kind_ = kind;
}

void FakeController::Relays(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  if (!Gate(req, w)) return;
  wire::RelayList list;
  const pki::CA* signer = &ca_->CA();
  {
    std::lock_guard l(mu_);
    list.Relays = relays_;
    // Read from pki's clock, so a test that moves that clock moves the validity window with it.
    const base::Time now = pki::Now();
    list.Issued = now;
    list.Expires = now + std::chrono::minutes(10);
    if (relay_kind_ == RelayListKind::kExpired) {
      // Keeps the ten-minute span but ends it a minute ago: at 12:00 the list runs from 11:49 to
      // 11:59.
      list.Issued = now - std::chrono::minutes(11);
      list.Expires = now - std::chrono::minutes(1);
    }
    if (relay_kind_ == RelayListKind::kForeign) {
      // The second CA is made on first use and then kept, so later foreign lists carry the same
      // wrong signer and the signer pointer stays valid after the lock is released.
      if (!foreign_) foreign_ = std::make_unique<testca::TestCA>();
      signer = &foreign_->CA();
    }
  }
  auto body = base::json::Encode(list);
  if (!body) Die(body.error().message());
  // The signature covers the exact bytes sent as Body below, so the list is encoded once and that
  // text is used for both.
  auto sig = signer->SignChained(base::AsBytes(*body));
  if (!sig) Die(sig.error().message());
  wire::SignedRelayList out{.Body = base::ToBytes(*body), .Signature = sig->signature, .Chain = base::ToBytes(sig->chain)};
  (void)net::WriteJSON(w, out);
}

}  // namespace fakectl
