// The node protocol through the router, without TLS, on a fake clock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "dravok/controller/sched/place.h"
#include "dravok/controller/sched/scale.h"
#include "dravok/wire/envelope.h"
#include "net/http.h"
#include "net/recorder.h"

namespace controller {
namespace {

using testing::T0;

// Drives the node protocol from registration to release, with requests handed straight to the
// controller's router and real signed envelopes. A Node is a key pair with the ID derived from it;
// the fixture seals messages with that key, and tests then look into the controller's maps under
// its lock. The handlers take the same lock, so a test must let go of it before each call. Time
// moves only when a test advances the fake clock, which makes ages, cooldowns and grace periods
// exact. Some tests write nodes or assignments into the maps directly, to get states that
// registration would not leave behind.
struct Node {
  base::SecretBytes key;
  std::string id;
};

Node NewNode(const std::filesystem::path& dir, const std::string& name) {
  auto key = wire::loadOrCreateKey(dir / name);
  EXPECT_TRUE(key);
  // The public half of the key starts at byte 32, and the ID is derived from it. This must happen
  // before the key is moved out in the return.
  std::string id = wire::NodeID(std::span(key->data() + 32, 32));
  return Node{std::move(*key), id};
}

// A machine with a working CPU engine, a speed measurement and no GPU device, which is enough to
// be given the fixture's CPU model.
wire::Descriptor CPUBox(const std::string& name) {
  wire::Descriptor d;
  d.Node = name;
  d.OS = "linux";
  d.Backends.push_back(wire::BackendStatus{.Engine = "llama.cpp", .Status = "ok",
                                           .Bench = wire::BenchResult{.GenerateTokS = 10}});
  return d;
}

class NodeTest : public ::testing::Test {
 protected:
  // One CPU model with one replica, so the first node to register gets it at once. The router is
  // built once and calls this same controller, so later changes to the catalog or trust show in
  // its answers.
  NodeTest() : clock_(T0()) {
    c_ = testing::NewTestController(clock_);
    c_->Catalog = {wire::CatalogModel{.Name = "m", .File = "m.gguf", .CPUOK = true, .Replicas = 1}};
    c_->LedgerURL = "https://ledger.example";
    router_ = c_->Handler();
  }

  // Runs the handler on the calling thread and returns when it is done, so the effects can be
  // checked right away.
  net::ResponseRecorder Call(const std::string& method, const std::string& path, std::string body = "") {
    net::Request req{.method = method, .target = path, .path = path, .body = std::move(body)};
    net::ResponseRecorder w;
    router_->Serve(req, w);
    return w;
  }
  // Signs with the node's key at the fake time plus the skew; a negative skew makes the envelope
  // look that much older.
  template <class T>
  std::string Sealed(const Node& n, const T& msg, base::Duration skew = {}) {
    auto env = wire::seal(n.key, msg, clock_.Now() + skew);
    EXPECT_TRUE(env);
    return *base::json::Encode(*env);
  }
  net::ResponseRecorder Register(const Node& n, const wire::Descriptor& d) {
    return Call("POST", "/v1/nodes", Sealed(n, d));
  }
  // The path ID is separate from the signer, so a test can send one node's signature to another
  // node's address.
  net::ResponseRecorder Report(const Node& n, const std::string& path_id, const wire::Instance& inst) {
    return Call("POST", "/v1/nodes/" + path_id + "/instances", Sealed(n, inst));
  }

  // Members are destroyed in reverse order, so the folder and the clock outlive the controller
  // that uses them.
  testing::TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<Controller> c_;
  std::shared_ptr<net::Router> router_;
};

TEST_F(NodeTest, RegistrationStoresTheNodeAndPlacesIt) {
  Node a = NewNode(dir_.path(), "a");
  auto w = Register(a, CPUBox("box-a"));
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.body, "{\"node_id\":\"" + a.id + "\"}\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");

  Lock held(c_->mu);
  EXPECT_EQ(c_->nodes.at(a.id).Node, "box-a");
  // The controller keeps the public half only, as it came in the envelope.
  EXPECT_EQ(base::HexEncode(c_->keys.at(a.id)), base::HexEncode(std::span(a.key.data() + 32, 32)));
  EXPECT_EQ(c_->seen.at(a.id), clock_.Now());
  // No separate replan is needed: the registration request itself places the model.
  ASSERT_TRUE(c_->assigned.contains(a.id));
  EXPECT_EQ(c_->assigned.at(a.id).Model, "m");
  EXPECT_FALSE(c_->assigned.at(a.id).GPU);
}

// A sealed model waits for an owned node; the operator is told once per model and node why
// each live node is passed over, and the scaling view lists it until the model is placed.
TEST_F(NodeTest, AWaitingModelSaysWhyEachNodeIsPassedOver) {
  c_->Catalog = {wire::CatalogModel{.Name = "m", .File = "m.gguf", .CPUOK = true, .Replicas = 1, .Encrypted = true}};
  std::mutex log_mu;
  std::vector<std::string> lines;
  // Keeps only the lines about waiting replicas, so other log output can't upset the count below.
  base::log::SetSink(base::log::Format::kText, [&](std::string_view line) {
    std::lock_guard l(log_mu);
    if (line.find("replica waiting") != std::string_view::npos) lines.emplace_back(line);
  });
  // The sink refers to local variables, so it must be removed before they go. Being declared after
  // them, this guard is destroyed first, also when an assertion ends the test early.
  struct Restore {
    ~Restore() { base::log::SetSink(base::log::Format::kText, nullptr); }
  } restore;
  auto scaling = [&] {
    net::Request req{.method = "GET", .target = "/v1/scaling", .path = "/v1/scaling"};
    net::ResponseRecorder w;
    c_->scaling(req, w);
    EXPECT_EQ(w.status(), 200);
    auto v = base::json::Decode<ScalingView>(w.body);
    EXPECT_TRUE(v) << w.body;
    return v ? v->Waiting : std::vector<WaitingReplica>{};
  };

  Node a = NewNode(dir_.path(), "a");
  ASSERT_EQ(Register(a, CPUBox("box-a")).status(), 200);
  {
    Lock held(c_->mu);
    // Registration succeeds although no model is given: the only model is encrypted and the node
    // has no trust level yet.
    EXPECT_FALSE(c_->assigned.contains(a.id));
    c_->replanLocked(held);  // a second round says nothing new
  }
  // The list is rebuilt by each replan, so the entry is still there after the second round, though
  // it was logged only once.
  EXPECT_EQ(scaling(), (std::vector<WaitingReplica>{{"m", a.id, "encrypted models stay on owned nodes"}}));
  {
    std::lock_guard l(log_mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("model=m node=" + a.id + " reason=\"encrypted models stay on owned nodes\""),
              std::string::npos)
        << lines[0];
  }

  // Trusted owned, the node gets the model and nothing waits any more.
  {
    Lock held(c_->mu);
    // Writing the trust level changes no placement by itself; the replan after it does.
    c_->trust[a.id] = "owned";
    c_->replanLocked(held);
    EXPECT_TRUE(c_->assigned.contains(a.id));
  }
  EXPECT_TRUE(scaling().empty());
}

// Nodes that are taken say why too: busy with another model, or cooling down after the
// model failed there. A changed catalog entry (a corrected URL) lifts the cooldown; the
// same entry put again does not.
TEST_F(NodeTest, TakenNodesSayWhyAndAChangedEntryLiftsTheCooldown) {
  c_->CatalogPath = (dir_.path() / "catalog.json").string();
  c_->Catalog = {wire::CatalogModel{.Name = "m", .File = "m.gguf", .CPUOK = true, .Replicas = 1},
                 wire::CatalogModel{.Name = "other", .File = "o.gguf", .CPUOK = true, .Replicas = 1}};
  auto waiting = [&] {
    net::Request req{.method = "GET", .target = "/v1/scaling", .path = "/v1/scaling"};
    net::ResponseRecorder w;
    c_->scaling(req, w);
    auto v = base::json::Decode<ScalingView>(w.body);
    EXPECT_TRUE(v) << w.body;
    return v ? v->Waiting : std::vector<WaitingReplica>{};
  };
  // Replans after the update, so that a lifted cooldown shows at once as a placement. The lock is
  // taken only after the call has returned.
  auto put = [&](const std::string& entry) {
    auto w = Call("PUT", "/v1/catalog/m", entry);
    EXPECT_EQ(w.status(), 200) << w.body;
    Lock held(c_->mu);
    c_->replanLocked(held);
  };
  Node a = NewNode(dir_.path(), "a");
  ASSERT_EQ(Register(a, CPUBox("box-a")).status(), 200);
  std::string first, second;
  {
    Lock held(c_->mu);
    ASSERT_TRUE(c_->assigned.contains(a.id));
    // One node can hold only one of the two models, and the test doesn't depend on which one wins;
    // the other must be the one that waits.
    first = c_->assigned.at(a.id).Model;
    second = first == "m" ? "other" : "m";
  }
  EXPECT_EQ(waiting(), (std::vector<WaitingReplica>{{second, a.id, "busy with " + first}}));

  // Only m now; it fails on the node, which cools down for it.
  wire::CatalogModel m{.Name = "m", .File = "m.gguf", .CPUOK = true, .Replicas = 1};
  // Checksum and size are set here so that the entry sent first below is equal to the one in the
  // catalog; a difference would count as a change and lift the cooldown.
  m.SHA256 = std::string(64, 'a');
  m.Size = 1;
  c_->Catalog = {m};
  {
    Lock held(c_->mu);
    // With "other" gone from the catalog, this frees the node if it held that model and places m.
    // The release that follows then has an assignment of m to take away and cool down.
    c_->replanLocked(held);
    c_->releaseLocked(held, a.id, "node reported failure: engine exited");
    c_->replanLocked(held);
    EXPECT_FALSE(c_->assigned.contains(a.id));
  }
  // The clock stands still from the release on, so the end time in the message can be worked out
  // exactly.
  const std::string until = base::FormatRFC3339((clock_.Now() + c_->FailureCooldown).UTC());
  const std::vector<WaitingReplica> cooling = {{"m", a.id, "failed here; cooling down until " + until}};
  EXPECT_EQ(waiting(), cooling);

  const std::string sum = std::string(64, 'a');
  const std::string same = R"({"name":"m","file":"m.gguf","cpu_ok":true,"replicas":1,"sha256":")" + sum +
                           R"(","size":1})";
  put(same);
  // The entry is unchanged, so the node keeps cooling down, with the same end time.
  EXPECT_EQ(waiting(), cooling);
  {
    Lock held(c_->mu);
    EXPECT_FALSE(c_->assigned.contains(a.id));
  }
  // Only the context size differs from the entry before, which is enough to lift the cooldown, and
  // the replan in the helper places the model again.
  put(R"({"name":"m","file":"m.gguf","cpu_ok":true,"replicas":1,"ctx":4096,"sha256":")" + sum + R"(","size":1})");
  EXPECT_TRUE(waiting().empty());
  Lock held(c_->mu);
  ASSERT_TRUE(c_->assigned.contains(a.id));
  EXPECT_EQ(c_->assigned.at(a.id).Model, "m");
}

TEST_F(NodeTest, RefusedRegistrations) {
  Node a = NewNode(dir_.path(), "a");
  std::string good = Sealed(a, CPUBox("box"));
  std::string tampered = good;
  // The replacement has the same length, so the body still parses and it is the signature check
  // that refuses it, with 401 and not 400.
  tampered.replace(tampered.find("box"), 3, "bot");
  struct Case {
    std::string name;
    std::string body;
    int want_status;
    std::string want_body;
  };
  // The last case is one second over the limit: 121 s is 2m1s against a window of 2m0s.
  const Case cases[] = {
      {"not JSON", "{\"body\":", 400, "bad envelope\n"},
      {"empty body", "", 400, "bad envelope\n"},
      {"changed after signing", tampered, 401, "envelope signature invalid\n"},
      {"signed too long ago", Sealed(a, CPUBox("box"), -std::chrono::seconds(121)), 401,
       "envelope signed 2m1s ago, outside the 2m0s window\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto w = Call("POST", "/v1/nodes", tc.body);
    EXPECT_EQ(w.status(), tc.want_status);
    EXPECT_EQ(w.body, tc.want_body);
  }
  Lock held(c_->mu);
  // A refused request must leave no trace, neither a descriptor nor a key.
  EXPECT_TRUE(c_->nodes.empty());
  EXPECT_TRUE(c_->keys.empty());
}

// Only the first JSON value of the body is read, so what follows it may even be malformed.
TEST_F(NodeTest, BytesAfterTheEnvelopeAreIgnored) {
  Node a = NewNode(dir_.path(), "a");
  auto w = Call("POST", "/v1/nodes", Sealed(a, CPUBox("box")) + "\n{\"more\": [ garbage");
  EXPECT_EQ(w.status(), 200) << w.body;
}

TEST_F(NodeTest, ReRegistrationKeepsTheAssignmentAndRestartsTheGrace) {
  Node a = NewNode(dir_.path(), "a");
  ASSERT_EQ(Register(a, CPUBox("box")).status(), 200);
  // Stores an instance, so that its absence after the second registration proves that it was
  // dropped.
  ASSERT_EQ(Report(a, a.id, {.Model = "m", .Endpoint = "e"}).status(), 204);
  clock_.Advance(std::chrono::minutes(2));
  ASSERT_EQ(Register(a, CPUBox("box renamed")).status(), 200);
  Lock held(c_->mu);
  EXPECT_EQ(c_->assigned.at(a.id).Model, "m");
  EXPECT_FALSE(c_->instances.contains(a.id));
  // The grace counts from the second registration, two minutes later than the first.
  EXPECT_EQ(c_->assignedAt.at(a.id), clock_.Now());
  EXPECT_EQ(c_->nodes.at(a.id).Node, "box renamed");
}

TEST_F(NodeTest, ReRegistrationLiftsOnlyCooldownsFromALostNode) {
  Node a = NewNode(dir_.path(), "a");
  ASSERT_EQ(Register(a, CPUBox("box")).status(), 200);
  struct Case {
    std::string reason;
    bool placed_again;
  };
  // The order of the cases matters: the first ends with the node placed again, which the second
  // needs in order to have something to release.
  for (const Case& tc : {Case{"node lost", true}, Case{"engine never came up", false}}) {
    SCOPED_TRACE(tc.reason);
    {
      Lock held(c_->mu);
      ASSERT_TRUE(c_->assigned.contains(a.id));
      // This replans by itself, so the node would get the model straight back if no cooldown had
      // been set.
      c_->releaseLocked(held, a.id, tc.reason);
      EXPECT_FALSE(c_->assigned.contains(a.id));  // the cooldown keeps it off the model
    }
    ASSERT_EQ(Register(a, CPUBox("box")).status(), 200);
    Lock held(c_->mu);
    EXPECT_EQ(c_->assigned.contains(a.id), tc.placed_again);
    if (!tc.placed_again) {
      // After the cooldown the model comes back.
      clock_.Advance(c_->FailureCooldown + std::chrono::seconds(1));
      // The jump in time also ages the node's last report; without this line the replan could pass
      // it over as lost, whatever the cooldown says.
      c_->seen[a.id] = clock_.Now();
      c_->replanLocked(held);
      EXPECT_TRUE(c_->assigned.contains(a.id));
    }
  }
}

TEST_F(NodeTest, AssignmentFetch) {
  Node a = NewNode(dir_.path(), "a");
  Node stranger = NewNode(dir_.path(), "s");
  ASSERT_EQ(Register(a, CPUBox("box")).status(), 200);
  // Puts time between registration and fetch, so the check of the last report at the end can pass
  // only if the fetch refreshed it.
  clock_.Advance(std::chrono::seconds(30));

  // A node the controller does not know is told so (it registers again); a known node
  // without an assignment gets no content.
  auto unknown = Call("GET", "/v1/nodes/" + stranger.id + "/assignment");
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_EQ(unknown.body, "unknown node\n");
  {
    Lock held(c_->mu);
    // Written straight into the map, because a proper registration would replan and might change
    // who holds the model.
    c_->nodes[stranger.id] = CPUBox("idle");
  }
  auto none = Call("GET", "/v1/nodes/" + stranger.id + "/assignment");
  EXPECT_EQ(none.status(), 204);
  EXPECT_EQ(none.body, "");
  {
    Lock held(c_->mu);
    // Both entries must go: the fetch above also recorded a time for this node.
    c_->nodes.erase(stranger.id);
    c_->seen.erase(stranger.id);
  }

  auto got = Call("GET", "/v1/nodes/" + a.id + "/assignment");
  ASSERT_EQ(got.status(), 200);
  auto decoded = base::json::Decode<wire::Assignment>(got.body);
  ASSERT_TRUE(decoded) << got.body;
  EXPECT_EQ(decoded->Model, "m");
  EXPECT_EQ(decoded->File, "m.gguf");
  EXPECT_EQ(decoded->Ledger, "https://ledger.example");

  EXPECT_EQ(decoded->MaxClass, "public");

  // The highest data class follows the node's trust level on every fetch.
  {
    Lock held(c_->mu);
    // No replan or new registration follows; the next fetch alone must show the higher class.
    c_->trust[a.id] = "partner";
  }
  got = Call("GET", "/v1/nodes/" + a.id + "/assignment");
  decoded = base::json::Decode<wire::Assignment>(got.body);
  ASSERT_TRUE(decoded) << got.body;
  EXPECT_EQ(decoded->MaxClass, "internal");

  Lock held(c_->mu);
  EXPECT_EQ(c_->seen.at(a.id), clock_.Now());
  EXPECT_FALSE(c_->seen.contains(stranger.id));
  // Ledger and class were added to the reply only. A stored class would go stale when the trust
  // level changes.
  EXPECT_EQ(c_->assigned.at(a.id).Ledger, "");  // the stored assignment is untouched
  EXPECT_EQ(c_->assigned.at(a.id).MaxClass, "");
}

// Registering again while assigned keeps the assignment but takes the node out of the
// routing table until it reports again; without a report it goes after the grace.
TEST_F(NodeTest, ReRegisteredNodeLeavesTheTableUntilItReports) {
  Node a = NewNode(dir_.path(), "a");
  ASSERT_EQ(Register(a, CPUBox("box")).status(), 200);
  ASSERT_EQ(Report(a, a.id, {.Model = "m", .Endpoint = "https://10.0.0.1:18101", .Engine = "llama.cpp"}).status(),
            204);
  auto listed = [&] {
    auto w = Call("GET", "/v1/clusters");
    EXPECT_EQ(w.status(), 200);
    return w.body.find(a.id) != std::string::npos;
  };
  EXPECT_TRUE(listed());
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_EQ(Register(a, CPUBox("box")).status(), 200);
  // Registering dropped the instance, and with it the node's place in the table, although the
  // assignment remains.
  EXPECT_FALSE(listed());
  // The steps add up to 179 s and then 181 s after the second registration, so the last Reap falls
  // just past three minutes.
  for (auto step : {std::chrono::seconds(179), std::chrono::seconds(2)}) {
    clock_.Advance(step);
    // The node keeps polling, so it is never "lost".
    ASSERT_EQ(Call("GET", "/v1/nodes/" + a.id + "/assignment").status(), 200);
    c_->Reap();
  }
  Lock held(c_->mu);
  EXPECT_FALSE(c_->assigned.contains(a.id));
  // The release is recorded as a failure and not as a lost node, so registering once more would
  // not lift this cooldown.
  EXPECT_FALSE(c_->lostOnly.at(a.id + "|m"));
}

TEST_F(NodeTest, HeadListsRPCPeersOnlyWhenEveryWorkerIsLive) {
  const std::string head = "h0", w1 = "w1", w2 = "w2";
  {
    Lock held(c_->mu);
    // The model isn't in the catalog, so a replan would drop these assignments. Fetching doesn't
    // replan, which is why they last through the test.
    c_->Catalog.clear();
    // Only the head needs a descriptor, since it alone fetches; the workers are found through
    // their assignments and instance reports.
    c_->nodes[head] = CPUBox("head");
    c_->assigned[head] = wire::Assignment{.Model = "big", .Role = "head", .Workers = {w1, w2}};
    c_->assigned[w1] = wire::Assignment{.Model = "big", .Role = "rpc", .Head = head};
    c_->assigned[w2] = wire::Assignment{.Model = "big", .Role = "rpc", .Head = head};
    c_->instances[w1] = {wire::Instance{.Model = "big", .Endpoint = "10.0.0.1:50052", .Role = "rpc", .Epoch = 7},
                         clock_.Now()};
    c_->instances[w2] = {wire::Instance{.Model = "big", .Endpoint = "10.0.0.2:50052", .Role = "rpc", .Epoch = 9},
                         clock_.Now() - std::chrono::seconds(10)};
  }
  struct Case {
    std::string name;
    base::Duration advance;
    size_t want_peers;
  };
  // The clock carries over between cases. At first the workers' reports are 0 s and 10 s old; six
  // seconds later they are 6 s and 16 s old. The first worker is still fresh then, but one stale
  // worker empties the whole list, so the head never starts with part of its pipeline.
  for (const Case& tc : {Case{"both live", {}, 2}, Case{"second 16 s old", std::chrono::seconds(6), 0}}) {
    SCOPED_TRACE(tc.name);
    clock_.Advance(tc.advance);
    auto got = Call("GET", "/v1/nodes/" + head + "/assignment");
    ASSERT_EQ(got.status(), 200);
    auto decoded = base::json::Decode<wire::Assignment>(got.body);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->RPC.size(), tc.want_peers);
    if (tc.want_peers == 2) {
      EXPECT_EQ(decoded->RPC[0], (wire::RPCPeer{w1, "10.0.0.1:50052", 7}));
      EXPECT_EQ(decoded->RPC[1], (wire::RPCPeer{w2, "10.0.0.2:50052", 9}));
    }
  }
}

TEST_F(NodeTest, InstanceReports) {
  Node a = NewNode(dir_.path(), "a");
  Node b = NewNode(dir_.path(), "b");
  ASSERT_EQ(Register(a, CPUBox("a")).status(), 200);
  {
    Lock held(c_->mu);
    // Added by hand, so no replan runs and it has no recorded time until its first accepted
    // signature.
    c_->nodes[b.id] = CPUBox("b");  // registered, but nothing assigned
  }
  clock_.Advance(std::chrono::seconds(20));
  struct Case {
    std::string name;
    const Node* signer;
    std::string path_id;
    std::string model;
    int want_status;
    std::string want_body;
    bool refreshes_seen;
  };
  // A wrong signature changes nothing, while a right signature with the wrong model is refused but
  // still shows that the node is alive.
  const Case cases[] = {
      {"signed by another node", &a, b.id, "m", 401, "signature does not match node\n", false},
      {"node without assignment", &b, b.id, "m", 409, "no such assignment\n", true},
      {"another model", &a, a.id, "other", 409, "no such assignment\n", true},
      {"its own model", &a, a.id, "m", 204, "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own time, so a match below can only come from this call and not from the
    // one before.
    clock_.Advance(std::chrono::seconds(1));
    auto w = Report(*tc.signer, tc.path_id, {.Model = tc.model, .Endpoint = "127.0.0.1:19101"});
    EXPECT_EQ(w.status(), tc.want_status);
    EXPECT_EQ(w.body, tc.want_body);
    Lock held(c_->mu);
    auto it = c_->seen.find(tc.path_id);
    EXPECT_EQ(it != c_->seen.end() && it->second == clock_.Now(), tc.refreshes_seen);
  }
  Lock held(c_->mu);
  EXPECT_EQ(c_->instances.at(a.id).Instance.Endpoint, "127.0.0.1:19101");
  EXPECT_EQ(c_->instances.at(a.id).seen, clock_.Now());
  // The refused reports stored no instance for b.
  EXPECT_FALSE(c_->instances.contains(b.id));
}

TEST_F(NodeTest, FailureReleasesWithCooldownAndReplacesElsewhere) {
  Node a = NewNode(dir_.path(), "a");
  Node b = NewNode(dir_.path(), "b");
  ASSERT_EQ(Register(a, CPUBox("a")).status(), 200);
  ASSERT_EQ(Register(b, CPUBox("b")).status(), 200);
  {
    Lock held(c_->mu);
    // With one replica wanted, exactly one of the two nodes must hold it; which one is left to the
    // placement.
    ASSERT_TRUE(c_->assigned.contains(a.id) != c_->assigned.contains(b.id));
  }
  // The return type is spelled out so that the lambda gives back a or b itself and not a copy; the
  // address comparison below relies on it.
  const Node& holder = [&]() -> const Node& {
    Lock held(c_->mu);
    return c_->assigned.contains(a.id) ? a : b;
  }();
  const Node& spare = &holder == &a ? b : a;

  // A failure for a model the node doesn't hold is refused and releases nothing, so the proper
  // report after it still finds the assignment.
  auto wrong = Call("POST", "/v1/nodes/" + holder.id + "/failures",
                    Sealed(holder, wire::FailureReport{.Model = "other", .Reason = "x"}));
  EXPECT_EQ(wrong.status(), 409);
  auto w = Call("POST", "/v1/nodes/" + holder.id + "/failures",
                Sealed(holder, wire::FailureReport{.Model = "m", .Reason = "out of memory"}));
  EXPECT_EQ(w.status(), 204) << w.body;

  Lock held(c_->mu);
  EXPECT_FALSE(c_->assigned.contains(holder.id));
  // The spare node got the model within the failure request itself; the test runs no replan of its
  // own.
  EXPECT_TRUE(c_->assigned.contains(spare.id));
  EXPECT_EQ(c_->cooldown.at(holder.id + "|m"), clock_.Now() + c_->FailureCooldown);
  // Marked as a real failure, so the holder can't shorten its cooldown by registering again.
  EXPECT_FALSE(c_->lostOnly.at(holder.id + "|m"));
}

TEST_F(NodeTest, ReleasingAPipelineMemberFreesThePipeline) {
  struct Case {
    std::string name;
    std::string released;
    std::vector<std::string> freed;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"a worker", "w1", {"h", "w1", "w2"}, {"x"}},
      {"the head", "h", {"h", "w1", "w2"}, {"x"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Lock held(c_->mu);
    // "other" must be in the catalog too, or the replan inside the release would drop x as
    // uncatalogued. None of these nodes is registered, so that replan has no live node to put a
    // freed model back on.
    c_->Catalog = {wire::CatalogModel{.Name = "big", .Split = 3}, wire::CatalogModel{.Name = "other"}};
    c_->assigned.clear();
    c_->assigned["h"] = wire::Assignment{.Model = "big", .Role = "head", .Workers = {"w1", "w2"}};
    c_->assigned["w1"] = wire::Assignment{.Model = "big", .Role = "rpc", .Head = "h"};
    c_->assigned["w2"] = wire::Assignment{.Model = "big", .Role = "rpc", .Head = "h"};
    c_->assigned["x"] = wire::Assignment{.Model = "other"};
    // Cooldowns of the previous case would spoil the count of one below.
    c_->cooldown.clear();
    c_->releaseLocked(held, tc.released, "node reported failure: boom");
    for (const auto& n : tc.freed) EXPECT_FALSE(c_->assigned.contains(n)) << n;
    for (const auto& n : tc.kept) EXPECT_TRUE(c_->assigned.contains(n)) << n;
    // Only the released node is cooled down.
    EXPECT_EQ(c_->cooldown.size(), 1u);
    EXPECT_TRUE(c_->cooldown.contains(tc.released + "|big"));
  }
}

TEST_F(NodeTest, ReleaseDropsMovesInFlightOnEitherSide) {
  for (const std::string released : {"new", "old"}) {
    SCOPED_TRACE(released);
    Lock held(c_->mu);
    c_->Catalog = {wire::CatalogModel{.Name = "m"}};
    c_->assigned["new"] = wire::Assignment{.Model = "m"};
    c_->assigned["old"] = wire::Assignment{.Model = "m"};
    // The key is the node being moved to and the value the one being left, so the two rounds
    // release one side each.
    c_->migrating = {{"new", "old"}};
    c_->releaseLocked(held, released, "node lost");
    EXPECT_TRUE(c_->migrating.empty());
    // The side that was not released goes on running the model; only the move is forgotten.
    EXPECT_TRUE(c_->assigned.contains(released == "new" ? "old" : "new"));
  }
}

TEST_F(NodeTest, KeyLookup) {
  Node a = NewNode(dir_.path(), "a");
  ASSERT_EQ(Register(a, CPUBox("a")).status(), 200);
  auto w = Call("GET", "/v1/nodes/" + a.id + "/key");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, base::HexEncode(std::span(a.key.data() + 32, 32)));
  // 32 key bytes give 64 hex digits, with no line break after them.
  EXPECT_EQ(w.body.size(), 64u);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");

  auto missing = Call("GET", "/v1/nodes/0123456789abcdef0123456789abcdef/key");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body, "node not admitted\n");
}

}  // namespace
}  // namespace controller

namespace controller {
namespace {

TEST_F(NodeTest, RegistrationIsSavedAndAFailedSaveStillAdmits) {
  struct Case {
    std::string name;
    std::filesystem::path state;
    bool want_file;
  };
  // The second path lies in a folder that doesn't exist, so the save fails there while the
  // registration must still answer 200.
  const Case cases[] = {
      {"writable folder", dir_.path() / "state.json", true},
      {"missing folder", dir_.path() / "absent" / "state.json", false},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_->StatePath = tc.state.string();
    // A new key for each case makes a new node, so finding its ID below can't be left over from
    // the case before.
    Node a = NewNode(dir_.path(), "k" + std::to_string(n++));
    auto w = Register(a, CPUBox("box"));
    EXPECT_EQ(w.status(), 200) << w.body;
    EXPECT_EQ(std::filesystem::exists(tc.state), tc.want_file);
    Lock held(c_->mu);
    EXPECT_TRUE(c_->nodes.contains(a.id));
  }
}

}  // namespace
}  // namespace controller
