// The routing table and the state view, read by the fake gateway over mutual TLS.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "net/server.h"
#include "pki/ca.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "testing/ca/testca.h"
#include "testing/gateway/fakegateway.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using testing::T0;

// The tests write straight into the controller's tables, then read them back through a fake
// gateway that talks to the real handlers over TLS on loopback. Box makes a node's descriptor and
// Serve files it with an assignment and an instance; a test then adjusts trust, quarantine or
// draining under mu. That lock has to be released before a request goes out, because the handlers
// take the same mutex. A fake clock makes report ages exact. The last test adds a second TLS
// server that plays the node, to follow a route from table to call.
wire::Descriptor Box(const std::string& name, bool gpu, double tg) {
  wire::Descriptor d;
  d.Node = name;
  d.OS = "linux";
  // The engine name follows the gpu flag. It has to equal the instance's Engine, or the table
  // finds no matching backend and this benchmark is not used as the speed.
  wire::BackendStatus b{.Engine = gpu ? "llama.cpp-cuda" : "llama.cpp", .Status = "ok",
                        .Bench = wire::BenchResult{.GenerateTokS = tg}};
  if (gpu) b.Devices.push_back(wire::Device{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 24576});
  d.Backends.push_back(b);
  return d;
}

class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() : clock_(T0()) {
    c_ = testing::NewTestController(clock_);
    auto loaded = pki::LoadOrCreateCA(ca_.Folder());
    EXPECT_TRUE(loaded);
    // The controller loads its CA from the same folder that backs the server and gateway
    // identities, so all sides share one root.
    c_->CA = std::make_shared<pki::CA>(std::move(*loaded));
    auto ctl = ca_.NewIdentity("controller");
    // Certificates are requested here, not required as they are on the node server in the last
    // test.
    ctx_ = testca::ServerContext(*ctl, pki::ClientCerts::kRequested);
    router_ = c_->Handler();
    srv_ = std::make_unique<net::Server>(net::ServerOptions{}, router_->AsService());
    // Port 0 lets the system choose a free port, so the gateway must be built from the address
    // returned here.
    auto addr = srv_->ListenTLS("127.0.0.1:0", ctx_.get());
    EXPECT_TRUE(addr);
    gw_ = std::make_unique<fakegw::Gateway>(ca_, "https://" + *addr);
  }
  ~RoutingTest() override { srv_->Shutdown(std::chrono::milliseconds(0)); }

  // A node serving the model, its last report `ago` old.
  void Serve(const std::string& id, wire::Descriptor d, const std::string& model, wire::Instance inst,
             base::Duration ago = {}) {
    // Serve takes mu itself, so tests call it before they open their own locked block. A second
    // call with the same id replaces the rows instead of adding a node.
    Lock held(c_->mu);
    c_->idents.nodes[id] = std::move(d);
    // Only the instance's report is aged by ago; the node's own seen time is always now. The
    // routing filter looks at the instance's time.
    c_->placement.seen[id] = clock_.Now();
    // Engine and GPU are copied from the instance so that assignment and report agree. Role,
    // Workers and Embed stay at their defaults until a test sets them.
    c_->placement.assigned[id] = wire::Assignment{.Model = model, .Engine = inst.Engine, .GPU = inst.GPU};
    c_->placement.assignedAt[id] = clock_.Now();
    inst.Model = model;
    c_->placement.instances[id] = {inst, clock_.Now() - ago};
  }

  // Members are destroyed in reverse order: the server goes before the router, TLS context and
  // controller behind it, and the controller before the clock it was built with.
  testca::TestCA ca_;
  base::FakeClock clock_;
  std::unique_ptr<Controller> c_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::shared_ptr<net::Router> router_;
  std::unique_ptr<net::Server> srv_;
  std::unique_ptr<fakegw::Gateway> gw_;
};

TEST_F(RoutingTest, EmptyTableIsAnEmptyList) {
  auto resp = gw_->Controller("GET", "/v1/clusters");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  // With no nodes the answer is an empty array, not null, and the body ends in a newline.
  EXPECT_EQ(resp->body, "[]\n");
  auto state = gw_->Controller("GET", "/v1/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, "{}\n");
}

TEST_F(RoutingTest, AnEntryInFull) {
  c_->Catalog = {wire::CatalogModel{.Name = "m", .Serves = {"chat"}, .Quality = 3, .Ctx = 8192}};
  // The box's benchmark says 40 and the instance's says 55.5; the expected body shows that the
  // instance's figure wins.
  Serve("n1", Box("box", true, 40), "m",
        wire::Instance{.Endpoint = "https://10.0.0.1:18101", .Engine = "llama.cpp-cuda", .GPU = true,
                       .Relay = "relay-1", .Bench = wire::ModelBench{.PrefillTokS = 900, .DecodeTokS = 55.5, .Slots = 4}});
  {
    Lock held(c_->mu);
    // Partner trust is what gives max_class internal and check_rate 0.01 in the body below.
    c_->idents.trust["n1"] = "partner";
  }
  auto resp = gw_->Controller("GET", "/v1/clusters");
  ASSERT_TRUE(resp);
  // Comparing the whole body fixes field names and order, and also which empty fields are left
  // out: kind, split and attestation are absent, while an empty region is still written.
  EXPECT_EQ(resp->body,
            "[{\"name\":\"box/llama.cpp-cuda\",\"url\":\"https://10.0.0.1:18101\",\"region\":\"\",\"tier\":0,"
            "\"node_id\":\"n1\",\"engine\":\"llama.cpp-cuda\",\"relay\":\"relay-1\",\"max_class\":\"internal\","
            "\"trust\":\"partner\",\"check_rate\":0.01,\"speed\":55.5,\"model_speed\":true,\"prefill\":900,"
            "\"slots\":4,\"ctx\":8192,\"serves\":{\"chat\":\"m\"},\"quality\":3}]\n");
  // The second read goes through the gateway's own parsing, so both the raw text and the decoded
  // entry are checked.
  auto table = gw_->Clusters();
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ((*table)[0].serves.at("chat"), "m");
}

TEST_F(RoutingTest, WhoIsListed) {
  c_->Catalog = {wire::CatalogModel{.Name = "m"}, wire::CatalogModel{.Name = "e", .Embed = true}};
  Serve("live", Box("live", true, 40), "m", {.Endpoint = "https://live", .Engine = "llama.cpp-cuda", .GPU = true});
  // At 16s this instance is dropped while the one at 15s below is kept, which pins the cut-off
  // between them with 15s included.
  Serve("stale", Box("stale", true, 40), "m", {.Endpoint = "https://stale", .Engine = "llama.cpp-cuda", .GPU = true},
        16s);
  Serve("edge", Box("edge", true, 40), "m", {.Endpoint = "https://edge", .Engine = "llama.cpp-cuda", .GPU = true}, 15s);
  // The rpc role alone keeps this one out; its report is fresh and its node is in good standing.
  Serve("worker", Box("worker", true, 40), "m",
        {.Endpoint = "10.0.0.9:50052", .Engine = "llama.cpp-cuda", .GPU = true, .Role = "rpc"});
  Serve("quarantined", Box("q", true, 40), "m", {.Endpoint = "https://q", .Engine = "llama.cpp-cuda", .GPU = true});
  Serve("draining", Box("d", true, 40), "m", {.Endpoint = "https://d", .Engine = "llama.cpp-cuda", .GPU = true});
  // No GPU flag puts this in tier 1, and no instance benchmark leaves the descriptor's 9 as its
  // speed.
  Serve("cpu", Box("cpu", false, 9), "e", {.Endpoint = "https://cpu", .Engine = "llama.cpp"});
  {
    Lock held(c_->mu);
    c_->books.quarantined["quarantined"] = quarantine{.Reason = "x"};
    c_->scaler.draining["draining"] = clock_.Now() + 20s;
    // Kind is left empty, so the table has to derive "embed" from this flag on the assignment, not
    // from the catalog entry.
    c_->placement.assigned["cpu"].Embed = true;
  }
  auto table = gw_->Clusters();
  ASSERT_TRUE(table) << table.error().message();
  std::vector<std::string> ids;
  for (const auto& e : *table) ids.push_back(e.node_id);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.back(), "cpu");  // CPU sorts after every GPU instance
  // Compared as a set without the last ID, because the order of instances within one tier is not
  // what is tested.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end() - 1), (std::set<std::string>{"live", "edge"}));
  const auto& cpu = table->back();
  EXPECT_EQ(cpu.tier, 1);
  EXPECT_EQ(cpu.kind, "embed");
  EXPECT_EQ(cpu.speed, 9);  // from the descriptor's benchmark
  EXPECT_FALSE(cpu.model_speed);

  // The stale node still holds its assignment in the state view.
  auto state = gw_->State();
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->at("stale").assignment);
  EXPECT_EQ(state->at("stale").assignment->model, "m");
  EXPECT_EQ(state->at("stale").name, "stale");
  EXPECT_EQ(state->at("stale").os, "linux");
  // All seven nodes appear, including the four that the routing table leaves out.
  EXPECT_EQ(state->size(), 7u);
}

TEST_F(RoutingTest, CheckRates) {
  struct Case {
    std::string name;
    std::string level;
    int clean;
    bool suspect;
    double want;
  };
  // The volunteer rate drops at 2000 clean checks: 1999 still gives 0.2 and 2000 gives 0.05.
  // Suspicion brings it back to 0.2 even at 5000, and lifts a partner from 0.01 to 0.2, but an
  // owned node stays at 0. No level at all gives the volunteer's rate.
  const Case cases[] = {
      {"owned", "owned", 0, true, 0},
      {"new volunteer", "volunteer", 1999, false, 0.2},
      {"settled volunteer", "volunteer", 2000, false, 0.05},
      {"suspected volunteer", "volunteer", 5000, true, 0.2},
      {"partner", "partner", 0, false, 0.01},
      {"suspected partner", "partner", 0, true, 0.2},
      {"no level", "", 2000, false, 0.05},
  };
  c_->Catalog = {wire::CatalogModel{.Name = "m"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Serve("n", Box("n", true, 40), "m", {.Endpoint = "https://n", .Engine = "llama.cpp-cuda", .GPU = true});
    {
      Lock held(c_->mu);
      // One controller serves all the cases, so trust, clean counts and suspicions left by the
      // previous case must go first.
      c_->idents.trust.clear();
      c_->books.clean.clear();
      c_->books.suspects.clear();
      // An empty level leaves the node without a trust entry, which tests the default rather than
      // an empty string.
      if (!tc.level.empty()) c_->idents.trust["n"] = tc.level;
      c_->books.clean["n"] = tc.clean;
      if (tc.suspect) c_->books.suspects["n|likelihood"] = suspicion{};
    }
    auto resp = gw_->Controller("GET", "/v1/clusters");
    ASSERT_TRUE(resp);
    // A rate of 0 is left out of the JSON. Only the raw body can show that, since the parsed entry
    // reads 0 either way.
    EXPECT_EQ(resp->body.find("check_rate") == std::string::npos, tc.want == 0) << resp->body;
    auto table = gw_->Clusters();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 1u);
    EXPECT_EQ((*table)[0].check_rate, tc.want);
  }
}

TEST_F(RoutingTest, ANodeOfferingSearchHasASecondEntry) {
  c_->Catalog = {wire::CatalogModel{.Name = "m", .Serves = {"chat"}, .Quality = 2, .Ctx = 4096}};
  Serve("n", Box("box", true, 40), "m",
        {.Endpoint = "https://10.0.0.1:18101", .Engine = "llama.cpp-cuda", .GPU = true, .Relay = "r",
         .Bench = wire::ModelBench{.PrefillTokS = 100, .DecodeTokS = 50, .Slots = 2}, .Search = true});
  auto table = gw_->Clusters();
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 2u);
  // Both entries are tier 0, and the stable sort keeps the search entry second.
  const auto& s = (*table)[1];
  EXPECT_EQ(s.name, "box/llama.cpp-cuda/search");
  EXPECT_EQ(s.url, "https://10.0.0.1:18101/svc/search");
  EXPECT_EQ(s.engine, "search");
  EXPECT_EQ(s.kind, "search");
  EXPECT_TRUE(s.serves.empty());
  EXPECT_EQ(s.speed, 0);
  EXPECT_FALSE(s.model_speed);
  EXPECT_EQ(s.prefill, 0);
  EXPECT_EQ(s.slots, 0);
  EXPECT_EQ(s.quality, 0);
  EXPECT_EQ(s.relay, "r");
  // The context size and relay survive the copy, unlike speed, slots and quality.
  EXPECT_EQ(s.ctx, 4096);
  // No trust was set for this node, so it gets the lowest standing seen in these tests: public
  // data and a 0.2 check rate.
  EXPECT_EQ(s.max_class, "public");
  EXPECT_EQ(s.check_rate, 0.2);
  EXPECT_EQ(s.tier, 0);
}

TEST_F(RoutingTest, SplitHeadsAndAliasesFromTheCatalog) {
  // Two entries of one name: the last one's values win, all their aliases are listed.
  c_->Catalog = {wire::CatalogModel{.Name = "big", .Serves = {"a"}, .Quality = 1, .Ctx = 100},
                 wire::CatalogModel{.Name = "big", .Serves = {"b"}, .Quality = 5, .Ctx = 200},
                 wire::CatalogModel{.Name = "plain"}};
  Serve("h", Box("head", true, 40), "big", {.Endpoint = "https://h", .Engine = "llama.cpp-cuda", .GPU = true});
  Serve("p", Box("plain", true, 40), "plain", {.Endpoint = "https://p", .Engine = "llama.cpp-cuda", .GPU = true});
  {
    Lock held(c_->mu);
    // This role is on the assignment. The routing filter reads the instance's role, so it does not
    // affect listing.
    c_->placement.assigned["h"].Role = "head";
    c_->placement.assigned["h"].Workers = {"w1"};  // w1 has no live instance: still listed
  }
  auto table = gw_->Clusters();
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->size(), 2u);
  // Both nodes are tier 0, so the loop tells them apart by ID instead of relying on position.
  for (const auto& e : *table) {
    SCOPED_TRACE(e.node_id);
    if (e.node_id == "h") {
      EXPECT_TRUE(e.split);
      EXPECT_EQ(e.serves, (std::map<std::string, std::string>{{"a", "big"}, {"b", "big"}}));
      EXPECT_EQ(e.quality, 5);
      EXPECT_EQ(e.ctx, 200);
    } else {
      EXPECT_FALSE(e.split);
      EXPECT_TRUE(e.serves.empty());
    }
  }
  // The plain model is named only by the node's assignment; the kit finds it there.
  auto plain = gw_->Pick("plain");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->node_id, "p");
  // Alias "b" comes from the second "big" entry, so finding it shows that duplicates add their
  // aliases.
  auto alias = gw_->Pick("b");
  ASSERT_TRUE(alias) << alias.error().message();
  EXPECT_EQ(alias->node_id, "h");
  EXPECT_FALSE(gw_->Pick("nothing"));
}

TEST_F(RoutingTest, TheGatewayCallsTheNodeItPicked) {
  // A node's API over mutual TLS that echoes the gateway's headers.
  auto node_id = ca_.NewIdentity("node");
  // The node demands a client certificate, so the call succeeds only if the gateway presents its
  // own.
  auto node_ctx = testca::ServerContext(*node_id, pki::ClientCerts::kRequired);
  net::Router node_api;
  node_api.Handle("POST", "/v1/chat/completions", [](const net::Request& req, net::ResponseWriter& w) {
    // The role is read from the peer's certificate and becomes the first line of the echo.
    auto peer = pki::PeerFromState(req);
    std::string out = peer ? peer->Role : "none";
    for (const char* h : {"X-Request-ID", "X-Request-Time", "X-Data-Class", "X-Gateway-ID", "X-Tenant", "X-Attestation"}) {
      out += std::string("\n") + h + "=" + req.headers.Get(h);
    }
    net::WriteText(w, 200, out + "\n" + req.body);
  });
  net::Server node_srv(net::ServerOptions{}, node_api.AsService());
  auto addr = node_srv.ListenTLS("127.0.0.1:0", node_ctx.get());
  ASSERT_TRUE(addr);

  c_->Catalog = {wire::CatalogModel{.Name = "m"}};
  // Neither instance has its own benchmark, so the pick rests on the descriptors' 10 against 90.
  // This address is not the test node's, so a wrong pick could not produce the expected echo.
  Serve("slow", Box("slow", true, 10), "m", {.Endpoint = "https://127.0.0.1:1", .Engine = "llama.cpp-cuda", .GPU = true});
  // The row is filed under the ID from the node's own identity, so the picked entry and the
  // server's certificate name the same node.
  Serve(node_id->Self().ID, Box("fast", true, 90), "m",
        {.Endpoint = "https://" + *addr, .Engine = "llama.cpp-cuda", .GPU = true});
  auto entry = gw_->Pick("m");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->node_id, node_id->Self().ID);
  auto key = gw_->NodeKey(entry->node_id);
  EXPECT_FALSE(key);  // never registered: no key

  auto resp = gw_->CallNode(*entry, {.path = "/v1/chat/completions", .body = "{\"model\":\"m\"}",
                                     .request_id = "req-1", .time = T0(), .data_class = "public"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  // The tenant is not in the call above, so the gateway supplies it along with its own ID. The
  // attestation line is empty because no such header value arrives, and the request body comes
  // last, unchanged.
  EXPECT_EQ(resp->body, "gateway\nX-Request-ID=req-1\nX-Request-Time=" + base::FormatRFC3339Nano(T0()) +
                            "\nX-Data-Class=public\nX-Gateway-ID=" + gw_->ID() +
                            "\nX-Tenant=tenant-1\nX-Attestation=\n{\"model\":\"m\"}");
  node_srv.Shutdown(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace controller
