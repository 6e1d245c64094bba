// The route table and the caller-role gate, over real mutual TLS on loopback.
#include "dravok/controller/core/api.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "dravok/wire/envelope.h"
#include "net/client.h"
#include "net/recorder.h"
#include "net/server.h"
#include "pki/ca.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "testing/ca/testca.h"

namespace controller {
namespace {

// The path of a pattern with every wildcard filled; {id} gets the given value.
std::string Fill(std::string_view pattern, const std::string& id) {
  // Copies the pattern and replaces each braced name. With the id "ab",
  // "/v1/tenants/{tenant}/grants/{id}/revoke" becomes "/v1/tenants/xtenant/grants/ab/revoke".
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      // The result of find is used unchecked, so each opening brace in a pattern must have its
      // closing one.
      size_t end = pattern.find('}', i);
      std::string_view name = pattern.substr(i + 1, end - i - 1);
      out += name == "id" ? id : "x" + std::string(name);
      i = end + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// Gives false for every role on an open route, whose role list is empty. WantAdmits answers the
// same way, which lets the table test compare the two without a special case.
bool Admits(const Route& r, std::string_view role) {
  return std::find(r.roles.begin(), r.roles.end(), role) != r.roles.end();
}

// The name a probe answers with: the route's method and pattern.
std::string RouteName(const Route& r) { return std::string(r.method) + " " + std::string(r.pattern); }

// Answers every route with a probe that names the route, so the gate alone decides.
void BindProbes(Controller& c) {
  // Handler() consults routeOverride while it builds the router, so this must run before StartTLS
  // or StartPlain. The closure owns the name, and the gate still wraps the probe.
  c.routeOverride = [](const Route& r) -> net::Handler {
    return [name = RouteName(r)](const net::Request&, net::ResponseWriter& w) {
      net::WriteText(w, 200, "reached " + name);
    };
  };
}

// Runs one controller behind a real server on a loopback port. A test first sets what it needs on
// c_ (AccountMerge, Catalog, probes), then calls StartTLS or StartPlain, which build the router
// from those settings and put the server's address into base_.
class GateTest : public ::testing::Test {
 protected:
  void StartTLS() {
    // Loads the CA from the folder of ca_, the same test CA that issues the callers' identities.
    auto loaded = pki::LoadOrCreateCA(ca_.Folder());
    ASSERT_TRUE(loaded) << loaded.error().message();
    c_->CA = std::make_shared<pki::CA>(std::move(*loaded));
    auto ctl = ca_.NewIdentity("controller");
    // Client certificates are requested, not demanded. If they were demanded, a caller without one
    // would fail in the handshake and the gate's 401 could not be observed.
    ctx_ = testca::ServerContext(*ctl, pki::ClientCerts::kRequested);
    router_ = c_->Handler();
    srv_ = std::make_unique<net::Server>(net::ServerOptions{}, router_->AsService());
    // Port 0 lets the system pick a free port, so tests can run side by side; the address actually
    // bound comes back in the result.
    auto addr = srv_->ListenTLS("127.0.0.1:0", ctx_.get());
    ASSERT_TRUE(addr) << addr.error().message();
    base_ = "https://" + *addr;
  }
  // Leaves c_->CA unset, so the gate passes every request straight to its handler.
  void StartPlain() {
    router_ = c_->Handler();
    srv_ = std::make_unique<net::Server>(net::ServerOptions{}, router_->AsService());
    auto addr = srv_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(addr) << addr.error().message();
    base_ = "http://" + *addr;
  }
  // Stops the server while the controller is still alive, because the handlers it may be running
  // refer to the controller. A test that never started a server has none to stop.
  void TearDown() override {
    if (srv_) srv_->Shutdown(std::chrono::milliseconds(0));
  }

  // A TLS client that presents no certificate and trusts the server blindly.
  static std::unique_ptr<net::Client> BareClient() {
    net::ClientOptions o;
    o.tls.configure = [](SSL_CTX* ctx) {
      // Returning 1 accepts whatever chain the server shows. The client has no anchor to check it
      // against, and the tests that use it look only at how the server treats the caller.
      SSL_CTX_set_cert_verify_callback(ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
      return base::Ok();
    };
    o.tls.own_peer_check = true;
    return std::make_unique<net::Client>(o);
  }

  // Members are destroyed in reverse order: the server goes before the router and TLS context it
  // uses, and those go before the controller the handlers refer to. Keep srv_ below them.
  testca::TestCA ca_;
  std::unique_ptr<Controller> c_ = NewController({});
  std::shared_ptr<SSL_CTX> ctx_;
  std::shared_ptr<net::Router> router_;
  std::unique_ptr<net::Server> srv_;
  std::string base_;
};

// The API as it must be, written out: method, pattern, the roles it admits (n node,
// g gateway, l ledger, o operator, r relay; "open": no gate) and whether a node may
// only act for itself. Registration order, account merging on.
struct WantRoute {
  // Each role is written as its first letter, which works because the five caller roles start with
  // different letters. A new role that shares a letter would need another notation.
  std::string_view method, pattern, roles;
  bool self;
};
// Written by hand rather than derived from Routes(), so a change of access in the route table
// fails a test until it is repeated here. The sequence counts as well, since entries are compared
// by position.
constexpr WantRoute kWantRoutes[] = {
      {"POST", "/v1/enroll", "open", false},
      {"POST", "/v1/renew", "nglor", false},
      {"GET", "/v1/revoked", "nglor", false},
      {"POST", "/v1/revoke", "o", false},
      {"POST", "/v1/tokens", "o", false},
      {"POST", "/v1/relays", "r", false},
      {"POST", "/v1/nodes/{id}/trust", "o", false},
      {"POST", "/v1/nodes/{id}/dek", "n", true},
      {"POST", "/v1/apikeys", "o", false},
      {"POST", "/v1/audits", "g", false},
      {"GET", "/v1/audits", "o", false},
      {"GET", "/v1/machines", "o", false},
      {"POST", "/v1/accounts/merge", "g", false},
      {"POST", "/v1/accounts/{tenant}/credit", "o", false},
      {"GET", "/v1/accounts/{tenant}", "og", false},
      {"GET", "/v1/accounts", "o", false},
      {"GET", "/v1/balances", "go", false},
      {"GET", "/v1/accounts/{tenant}/history", "o", false},
      {"POST", "/v1/usage", "g", false},
      {"POST", "/v1/invites", "o", false},
      {"GET", "/v1/invites", "o", false},
      {"DELETE", "/v1/invites/{id}", "o", false},
      {"POST", "/v1/signup", "g", false},
      {"POST", "/v1/claim", "g", false},
      {"POST", "/v1/tenants/{tenant}/node-token", "g", false},
      {"POST", "/v1/tenants/{tenant}/grants", "g", false},
      {"GET", "/v1/tenants/{tenant}/grants", "g", false},
      {"POST", "/v1/tenants/{tenant}/grants/{id}/revoke", "g", false},
      {"POST", "/v1/tenants/{tenant}/deposit", "g", false},
      {"POST", "/v1/tenants/{tenant}/deposit/withdraw", "g", false},
      {"POST", "/v1/tenants/{tenant}/payouts", "g", false},
      {"GET", "/v1/tenants/{tenant}/payouts", "go", false},
      {"POST", "/v1/tenants/{tenant}/payouts/{id}/cancel", "g", false},
      {"GET", "/v1/payouts", "o", false},
      {"POST", "/v1/tenants/{tenant}/limits", "o", false},
      {"GET", "/v1/limits", "o", false},
      {"POST", "/v1/limits/usage", "g", false},
      {"POST", "/v1/demand", "g", false},
      {"GET", "/v1/scaling", "o", false},
      {"GET", "/v1/redundancy", "o", false},
      {"POST", "/v1/payouts/{id}/approve", "o", false},
      {"POST", "/v1/payouts/{id}/reject", "o", false},
      {"POST", "/v1/payouts/{id}/paid", "o", false},
      {"POST", "/v1/accounts/{tenant}/kyc", "o", false},
      {"GET", "/v1/tenants/{tenant}/contributions", "go", false},
      {"GET", "/v1/tenants/{tenant}/apikeys", "g", false},
      {"POST", "/v1/tenants/{tenant}/apikeys", "g", false},
      {"POST", "/v1/tenants/{tenant}/apikeys/{id}/disable", "g", false},
      {"POST", "/v1/tenants/{tenant}/apikeys/{id}/note", "g", false},
      {"POST", "/v1/tenants/{tenant}/apikeys/revoke-others", "g", false},
      {"POST", "/v1/tenants/{tenant}/recovery", "g", false},
      {"POST", "/v1/recover", "g", false},
      {"POST", "/v1/nodes/{id}/quarantine/confirm", "o", false},
      {"POST", "/v1/apikeys/{id}/disable", "o", false},
      {"GET", "/v1/apikeys", "go", false},
      {"GET", "/v1/relays", "ngo", false},
      {"GET", "/v1/attest/token/{ref}", "open", false},
      {"GET", "/v1/nodes/{id}/attest/nonce", "n", true},
      {"POST", "/v1/nodes/{id}/attest", "n", true},
      {"POST", "/v1/nodes/{id}/attest/revoke", "o", false},
      {"GET", "/v1/attest", "o", false},
      {"PUT", "/v1/attest/measurements/{hash}", "o", false},
      {"DELETE", "/v1/attest/measurements/{hash}", "o", false},
      {"POST", "/v1/nodes", "n", true},
      {"GET", "/v1/nodes/{id}/assignment", "n", true},
      {"GET", "/v1/nodes/{id}/key", "lg", false},
      {"POST", "/v1/nodes/{id}/instances", "n", true},
      {"POST", "/v1/nodes/{id}/failures", "n", true},
      {"GET", "/v1/catalog", "o", false},
      {"GET", "/v1/catalog/digests", "go", false},
      {"PUT", "/v1/catalog/{name}", "o", false},
      {"DELETE", "/v1/catalog/{name}", "o", false},
      {"GET", "/v1/clusters", "g", false},
      {"GET", "/v1/state", "g", false},
};

bool WantAdmits(const WantRoute& r, std::string_view role) {
  // The word "open" has to be ruled out before the letter search: it contains both o and n, so it
  // would otherwise seem to admit operators and nodes. The empty check protects front().
  return r.roles != "open" && !role.empty() && r.roles.find(role.front()) != std::string_view::npos;
}

TEST_F(GateTest, RouteTableIsTheWrittenOne) {
  c_->AccountMerge = true;
  const auto& routes = Routes();
  // Stops the test on a length mismatch, because the loop indexes both tables with the same i.
  ASSERT_EQ(routes.size(), std::size(kWantRoutes));
  for (size_t i = 0; i < routes.size(); ++i) {
    const Route& got = routes[i];
    const WantRoute& want = kWantRoutes[i];
    SCOPED_TRACE(std::string(want.method) + " " + std::string(want.pattern));
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.pattern, want.pattern);
    EXPECT_EQ(got.open, want.roles == "open");
    EXPECT_EQ(got.self, want.self);
    // Tries every caller role, so an admission that is too wide shows up just like one that is
    // missing.
    for (std::string_view role : kCallerRoles) {
      EXPECT_EQ(Admits(got, role), WantAdmits(want, role)) << role;
    }
    EXPECT_EQ(got.merge_only, want.pattern == "/v1/accounts/merge");
  }
}

// Sends each written route as seven callers: one per role, one without a certificate and one
// revoked node. The expected answer is worked out from kWantRoutes alone, and the probes make a
// 200 mean exactly that the gate let the request through.
TEST_F(GateTest, EveryRouteAgainstEveryKindOfCaller) {
  c_->AccountMerge = true;
  BindProbes(*c_);
  StartTLS();

  struct Caller {
    std::string name;
    std::string role;  // "" for none
    std::string id;
    bool revoked = false;
    // Hides the difference between the client with an identity and the bare one, so the loop below
    // treats all callers alike.
    std::function<base::Result<net::ClientResponse>(const net::ClientRequest&)> send;
  };
  std::vector<std::shared_ptr<pki::HTTPClient>> keep;
  std::vector<Caller> callers;
  for (std::string_view role : kCallerRoles) {
    auto id = ca_.NewIdentity(role);
    // The client expects a server with the role controller, which is the identity StartTLS gives
    // the server.
    std::shared_ptr<pki::HTTPClient> client = id->HTTPClient(pki::ExpectRole("controller"));
    keep.push_back(client);
    callers.push_back({std::string(role), std::string(role), id->Self().ID, false,
                       [client](const net::ClientRequest& r) { return client->Do(r); }});
  }
  std::shared_ptr<net::Client> bare = BareClient();
  callers.push_back({"no certificate", "", "", false, [bare](const net::ClientRequest& r) { return bare->Do(r); }});
  {
    // Revoked before its first connection: it still completes the handshake.
    auto id = ca_.NewIdentity("node");
    {
      // The server is already running and its gate reads this map under the same mutex. The gate
      // looks only for the key, so the time stored beside it does not affect the outcome.
      Lock held(c_->mu);
      c_->revocation.revoked[id->Self().ID] = c_->Now();
    }
    std::shared_ptr<pki::HTTPClient> client = id->HTTPClient(pki::ExpectRole("controller"));
    keep.push_back(client);
    callers.push_back({"revoked node", "node", id->Self().ID, true,
                       [client](const net::ClientRequest& r) { return client->Do(r); }});
  }

  for (const WantRoute& r : kWantRoutes) {
    const bool open = r.roles == "open";
    const bool has_id = r.pattern.find("{id}") != std::string_view::npos;
    for (const Caller& caller : callers) {
      // Self-only routes with {id} are tried with the caller's own ID and another one.
      std::vector<std::pair<std::string, bool>> ids = {{caller.id.empty() ? "someone" : caller.id, true}};
      // The fixed ID stands for some other node. POST /v1/nodes is self-only but has no {id}, so
      // there is no foreign ID to put in its path and it is tried once per caller.
      if (r.self && has_id) ids.push_back({"0123456789abcdef", false});
      for (const auto& [id, own] : ids) {
        std::string path = Fill(r.pattern, id);
        SCOPED_TRACE(std::string(r.method) + " " + path + " as " + caller.name + (own ? " (own)" : " (other)"));
        auto resp = caller.send({.method = std::string(r.method), .url = base_ + path});
        ASSERT_TRUE(resp) << resp.error().message();

        int want_status = 200;
        std::string want_body;  // empty: the route's handler was reached
        // The branches follow the order of the gate's checks, and that order is part of what is
        // tested. A revoked node calling an operator route must read "identity revoked", not the
        // message about its role. An open route comes first because even that node and the caller
        // without a certificate must get 200.
        if (open) {
        } else if (caller.role.empty()) {
          want_status = 401, want_body = "client certificate required\n";
        } else if (caller.revoked) {
          want_status = 403, want_body = "identity revoked\n";
        } else if (!WantAdmits(r, caller.role)) {
          want_status = 403, want_body = "role " + caller.role + " may not call this\n";
        } else if (r.self && has_id && !own) {
          want_status = 403, want_body = "a node may only act for itself\n";
        }
        EXPECT_EQ(resp->status, want_status);
        if (want_body.empty()) {
          EXPECT_TRUE(resp->body.starts_with("reached ")) << resp->body;
        } else {
          EXPECT_EQ(resp->body, want_body);
        }
      }
    }
  }
}

// Each written route, sent with no body to a controller whose handlers are its own (no
// probes), is answered by a handler: never by the router's "not found" or "method not
// allowed", nor by a route bound to no handler. A handler may refuse the empty request
// (400, 401, 403, 404 "node not admitted"...); what it must not be is unreached. Both
// without a CA (no gate) and over mutual TLS with a caller of an admitted role.
TEST_F(GateTest, EveryWrittenRouteReachesTheControllersOwnHandler) {
  const std::map<char, std::string_view> kRoleOf = {
      {'n', "node"}, {'g', "gateway"}, {'l', "ledger"}, {'o', "operator"}, {'r', "relay"}};
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "mutual TLS" : "plain HTTP");
    // The server of the previous round must stop before c_ is replaced, since its handlers refer
    // to the old controller.
    if (srv_) srv_->Shutdown(std::chrono::milliseconds(0));
    // A new controller for each round keeps whatever the first round's calls changed from
    // influencing the second.
    c_ = NewController({});
    c_->AccountMerge = true;
    tls ? StartTLS() : StartPlain();

    std::map<std::string_view, std::shared_ptr<pki::HTTPClient>> by_role;
    std::map<std::string_view, std::string> id_of;
    for (std::string_view role : kCallerRoles) {
      auto id = ca_.NewIdentity(role);
      id_of[role] = id->Self().ID;
      by_role[role] = id->HTTPClient(pki::ExpectRole("controller"));
    }
    std::shared_ptr<net::Client> bare = tls ? BareClient() : std::make_shared<net::Client>();
    // An empty role selects the client without an identity. It serves every call in the plain
    // round and the open routes in the TLS round.
    auto send = [&](std::string_view role, const net::ClientRequest& r) {
      return role.empty() ? bare->Do(r) : by_role.at(role)->Do(r);
    };

    // The router's own answer to a path it does not know, to tell it from a handler's.
    auto unknown = send("", {.method = "GET", .url = base_ + "/v1/no-such-route"});
    ASSERT_TRUE(unknown) << unknown.error().message();
    ASSERT_EQ(unknown->status, 404);
    ASSERT_EQ(unknown->body, "404 page not found\n");

    for (const WantRoute& r : kWantRoutes) {
      // Takes the first letter of the admitted roles: "nglor" gives node and "lg" gives ledger.
      // One admitted role is enough here, as the full matrix is covered by the test above.
      std::string_view role = tls && r.roles != "open" ? kRoleOf.at(r.roles.front()) : std::string_view();
      // A caller with a role puts its own ID into the path. Any other ID would make the gate
      // refuse the self-only routes before their handlers ran.
      const std::string path = Fill(r.pattern, role.empty() ? "0123456789abcdef" : id_of[role]);
      SCOPED_TRACE(std::string(r.method) + " " + path + (role.empty() ? "" : " as " + std::string(role)));
      auto resp = send(role, {.method = std::string(r.method), .url = base_ + path});
      ASSERT_TRUE(resp) << resp.error().message();
      // Status and body are compared together, because a handler may answer 404 for its own
      // reasons with a different text.
      EXPECT_FALSE(resp->status == 404 && resp->body == unknown->body) << "the router knows no such route";
      // A 405 would mean that the path is known under another method only.
      EXPECT_NE(resp->status, 405) << resp->body;
      EXPECT_NE(resp->status, 501) << resp->body;
      if (tls && !role.empty()) {
        // The gate let it through: none of its refusals.
        EXPECT_NE(resp->body, "client certificate required\n");
        // Searches for a part of the message, because the full text contains the role's name.
        EXPECT_FALSE(resp->body.find("may not call this") != std::string::npos) << resp->body;
        EXPECT_NE(resp->body, "a node may only act for itself\n");
      }
    }
  }
}

TEST_F(GateTest, CertificateOfAForeignCAFailsTheHandshake) {
  BindProbes(*c_);
  StartTLS();
  testca::TestCA foreign;
  // The client trusts our server's CA, so only the server's check of its certificate
  // can refuse it.
  auto leaf = foreign.Issue("operator");
  // Joins the foreign key and certificate to our own trust anchor. Without that anchor the client
  // would reject the server first, and the test would pass for the wrong reason.
  auto cross = pki::NewIdentity(leaf.key, leaf.cert_pem, ca_.AnchorPEM());
  ASSERT_TRUE(cross) << cross.error().message();
  auto client = (*cross)->HTTPClient(pki::ExpectRole("controller"));
  // The foreign certificate claims the operator role and the route admits operators, so the role
  // check would not be what stops this call.
  auto resp = client->Do({.method = "GET", .url = base_ + "/v1/catalog"});
  // The call itself has to fail. Any HTTP status, even a 401 or 403, would mean the handshake had
  // completed.
  EXPECT_FALSE(resp) << resp->status << " " << resp->body;
}

TEST_F(GateTest, WithoutACAEveryRouteReachesItsHandler) {
  c_->AccountMerge = true;
  BindProbes(*c_);
  StartPlain();
  net::Client client;
  // Walks the live table, so a newly added route is covered without editing this test. The reply
  // names the route that answered, so a request that lands on a different pattern is caught too.
  for (const Route& r : Routes()) {
    std::string path = Fill(r.pattern, "0123456789abcdef");
    SCOPED_TRACE(std::string(r.method) + " " + path);
    auto resp = client.Do({.method = std::string(r.method), .url = base_ + path});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "reached " + RouteName(r));
  }
}

TEST_F(GateTest, AccountMergeRouteExistsOnlyWhenMergingIsOn) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "merge on" : "merge off");
    auto c = NewController({});
    c->AccountMerge = on;
    BindProbes(*c);
    auto router = c->Handler();
    // Calls the router directly with a recorder instead of starting a server. This controller has
    // no CA, so the gate does not ask for a certificate.
    net::Request req{.method = "POST", .target = "/v1/accounts/merge", .path = "/v1/accounts/merge"};
    net::ResponseRecorder w;
    router->Serve(req, w);
    if (on) {
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.body, "reached POST /v1/accounts/merge");
    } else {
      // The answer is 405 rather than 404 because GET /v1/accounts/{tenant} still matches this
      // path with "merge" as the tenant, but does not take POST.
      EXPECT_EQ(w.status(), 405);
    }
  }
}

// An instance report whose encoded envelope is exactly `size` bytes.
std::string EnvelopeOfSize(const base::SecretBytes& key, base::Time t, size_t size) {
  // Encodes once with Relay empty to measure the rest, then fills Relay to make up the difference.
  // Both encodings use the same time t, so that only the relay field should change the length.
  wire::Instance inst{.Model = "m", .Endpoint = "127.0.0.1:1"};
  auto encoded = [&] {
    auto env = wire::seal(key, inst, t);
    return *base::json::Encode(*env);
  };
  size_t base = encoded().size();
  // The field's own text, comma, name, colon and quotes, takes 11 bytes. If the first encoding had
  // 300 bytes, a target of 1,048,576 would need 1,048,265 letters. The size must be at least the
  // first length plus 11, or the unsigned subtraction wraps around. The letter r needs no JSON
  // escape, so each one adds a single byte.
  inst.Relay = std::string(size - base - std::string_view(",\"relay\":\"\"").size(), 'r');
  std::string out = encoded();
  // Checks the arithmetic itself: a field added to the encoding later would otherwise move the
  // boundary unnoticed.
  EXPECT_EQ(out.size(), size);
  return out;
}

TEST_F(GateTest, EnvelopeCapIsOneMebibyte) {
  StartPlain();
  auto made = wire::loadOrCreateKey(ca_.Folder() / "node.key");
  ASSERT_TRUE(made);
  // The path must name the node whose key signs the envelope, so the ID is computed from that same
  // key, from the 32 bytes at offset 32.
  std::string id = wire::NodeID(std::span(made->data() + 32, 32));
  net::Client client;
  struct Case {
    size_t size;
    int want_status;
  };
  // Within the cap the envelope is opened (no assignment: 409); one byte over is cut off.
  for (const Case& tc : {Case{kEnvelopeCap, 409}, Case{kEnvelopeCap + 1, 400}}) {
    SCOPED_TRACE(tc.size);
    // Both bodies are below the route's own limit of 2 MiB, so the server passes them on and
    // readEnvelope decides. At 1,048,577 bytes it drops the final brace, which gives the 400.
    auto resp = client.Do({.method = "POST",
                           .url = base_ + "/v1/nodes/" + id + "/instances",
                           .body = EnvelopeOfSize(*made, c_->Now(), tc.size)});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, tc.want_status);
    if (tc.want_status == 400) {
      EXPECT_EQ(resp->body, "bad envelope\n");
    }
  }
}

// Both attempts pass the gate: the certificate has the node role and the path has no {id} to
// compare. What differs is the key that seals the descriptor, so the handler's own check is under
// test.
TEST_F(GateTest, RegistrationMustBeSignedByTheConnectionsKey) {
  StartTLS();
  auto conn = ca_.Issue("node");
  auto id = ca_.IdentityFor(conn);
  auto client = id->HTTPClient(pki::ExpectRole("controller"));
  auto other = ca_.Issue("node");
  struct Case {
    std::string name;
    const base::SecretBytes* key;
    int want_status;
    std::string want_body;
  };
  // The wrong key is tried first, while nothing is registered yet, so its refusal cannot stem from
  // an earlier registration.
  for (const Case& tc : {Case{"another key", &other.key, 403, "descriptor signed by a different key than the connection\n"},
                         Case{"the connection's key", &conn.key, 200, "{\"node_id\":\"" + conn.id + "\"}\n"}}) {
    SCOPED_TRACE(tc.name);
    wire::Descriptor d;
    d.Node = "box";
    auto env = wire::seal(*tc.key, d, c_->Now());
    ASSERT_TRUE(env);
    auto resp = client->Do({.method = "POST", .url = base_ + "/v1/nodes", .body = *base::json::Encode(*env)});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, tc.want_status);
    EXPECT_EQ(resp->body, tc.want_body);
  }
  // The server still runs, so the registry is read under the controller's mutex. The refused key
  // must have left no entry behind.
  Lock held(c_->mu);
  EXPECT_TRUE(c_->idents.nodes.contains(conn.id));
  EXPECT_FALSE(c_->idents.nodes.contains(other.id));
}

}  // namespace
}  // namespace controller

namespace controller {
namespace {

// The node's own client calls against the controller over mutual TLS.
TEST_F(GateTest, NodeClientRegistersFetchesReportsAndLearnsOfRevocation) {
  // Set before the server starts, so no request can read the catalog while it is being written.
  // One model that may run on a CPU, with one replica, gives the single node below something to be
  // assigned.
  c_->Catalog = {wire::CatalogModel{.Name = "m", .File = "m.gguf", .CPUOK = true, .Replicas = 1}};
  StartTLS();
  auto leaf = ca_.Issue("node");
  auto id = ca_.IdentityFor(leaf);
  std::shared_ptr<pki::HTTPClient> client = id->HTTPClient(pki::ExpectRole("controller"));
  // The wire functions take a callable rather than a client; the closure shares ownership of the
  // client, so it stays alive as long as send does.
  wire::RequestFunc send = [client](const net::ClientRequest& r) { return client->Do(r); };

  wire::Descriptor d;
  d.Node = "box";
  d.Backends.push_back(wire::BackendStatus{.Engine = "llama.cpp", .Status = "ok", .Bench = wire::BenchResult{}});
  // Signs with the key of the connection's certificate; a descriptor signed by any other key is
  // refused. Registration has to come before the assignment request, and the instance report needs
  // the assignment, as a report without one is answered 409.
  auto st = wire::post({}, send, leaf.key, base_ + "/v1/nodes", d);
  ASSERT_TRUE(st) << st.error().message();

  auto got = wire::fetchAssignment({}, send, base_, leaf.id);
  ASSERT_TRUE(got) << got.error().message();
  // The result has two layers: the call may fail, or it may succeed and carry no assignment. Both
  // are checked before the model is read.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Model, "m");

  st = wire::post({}, send, leaf.key, base_ + "/v1/nodes/" + leaf.id + "/instances",
                  wire::Instance{.Model = "m", .Endpoint = "127.0.0.1:19101"});
  ASSERT_TRUE(st) << st.error().message();
  {
    // The block ends before the next request on purpose. The gate takes the same mutex for its
    // revocation lookup, so a request sent while this lock is held would wait for it forever.
    Lock held(c_->mu);
    EXPECT_TRUE(c_->placement.instances.contains(leaf.id));
    c_->revocation.revoked[leaf.id] = c_->Now();
  }
  // The same client and certificate are used again, and CallerOf already knows that certificate.
  // The refusal shows that a remembered identity does not delay a revocation.
  got = wire::fetchAssignment({}, send, base_, leaf.id);
  ASSERT_FALSE(got);
  EXPECT_TRUE(wire::IsIdentityRevoked(got.error())) << got.error().message();
}

}  // namespace
}  // namespace controller

namespace controller {
namespace {

// A reply the encoder refuses is a 500, never a 200 with an empty body.
TEST(ReplyHelpers, UnencodableReplyIsAServerError) {
  struct Reply {
    double value = 0;
    BASE_JSON_FIELDS(Field("value", &Reply::value));
  };
  // JSON has no notation for infinity or not-a-number, so these doubles are values the encoder has
  // to refuse.
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    net::ResponseRecorder w;
    writeJSONResp(w, Reply{bad});
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body, "could not encode reply\n");
  }
  // The counterpart with a finite value, on a new recorder so that nothing from the failed replies
  // carries over. It also pins the single line feed after the JSON.
  net::ResponseRecorder ok;
  writeJSONResp(ok, Reply{1.5});
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body, "{\"value\":1.5}\n");
}

}  // namespace
}  // namespace controller
