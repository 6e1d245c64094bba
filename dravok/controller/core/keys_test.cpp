// The master key and model data keys: rebuilding the master key from shares, the data
// key route's refusals in their order, and the manifests assignments carry.
#include <gtest/gtest.h>

#include <string>

#include "artifact/dek.h"
#include "base/encoding.h"
#include "dravok/controller/core/catalog.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "net/recorder.h"
#include "pki/ca.h"
#include "testing/ca/testca.h"

namespace controller {
namespace {

using testing::T0;

// As long as a SHA-256 in hex; no file is hashed against it in these tests.
const std::string kHash(64, 'a');

struct Keys {
  base::SecretBytes kek;
  std::vector<std::string> shares;  // 3 of 5 rebuild it
  Keys() {
    // The master key is random too, made by the same call as the data keys, so no test can rely on
    // its value.
    kek = *artifact::NewDEK();
    shares = *artifact::Split(kek.span(), 5, 3);
  }
  // A sealed entry whose data key is wrapped under the master key for `bound_to`.
  wire::CatalogModel Sealed(const std::string& name, std::string data_class = "", std::string bound_to = "") {
    auto dek = *artifact::NewDEK();
    wire::CatalogModel m{.Name = name, .File = name + ".sealed", .Class = std::move(data_class), .SHA256 = kHash,
                         .Size = 10, .Encrypted = true, .PlainSHA256 = std::string(64, 'b')};
    // The name given here must be the one used to unwrap. Passing another in bound_to makes an
    // entry that the right master key still cannot open.
    m.WrappedDEK = *artifact::WrapDEK(kek.span(), dek.span(), bound_to.empty() ? name : bound_to);
    return m;
  }
};

// Each call loads the folder into a new CA object. Kept manifests are tied to that object, so a
// controller given a new one signs again.
std::shared_ptr<pki::CA> ControllerCA(const testca::TestCA& ca) {
  return std::make_shared<pki::CA>(std::move(*pki::LoadOrCreateCA(ca.Folder())));
}

TEST(MasterKey, SharesMustRebuildIt) {
  Keys k;
  struct Case {
    std::string name;
    std::vector<std::string> shares;
    bool sealed_entries;
    std::string want;  // prefix of the error; "" succeeds
  };
  // Two shares combine without an error but give a wrong key. The plain entry "p" is passed over,
  // so the message names s1, the first sealed one. Without sealed entries nothing can show the key
  // to be wrong, and it is accepted. A "?" stands for any error text.
  const Case cases[] = {
      {"three shares", {k.shares[4], k.shares[0], k.shares[2]}, true, ""},
      {"all five", k.shares, true, ""},
      {"two shares", {k.shares[0], k.shares[1]}, true,
       "the 2 key shares given do not rebuild the master key (model s1): "},
      {"without sealed entries anything goes", {k.shares[0], k.shares[1]}, false, ""},
      {"not a share", {"nonsense", "more"}, true, "?"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = NewController({});
    if (tc.sealed_entries) c->Catalog = {wire::CatalogModel{.Name = "p"}, k.Sealed("s1"), k.Sealed("s2")};
    auto st = c->SetKEK(tc.shares);
    // Taken after the call, since SetKEK locks the mutex itself.
    Lock held(c->mu);
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      if (tc.sealed_entries) {
        EXPECT_TRUE(c->kek.Equals(k.kek.span()));
      }
      continue;
    }
    ASSERT_FALSE(st);
    if (tc.want != "?") {
      EXPECT_TRUE(st.error().message().starts_with(tc.want)) << st.error().message();
    }
    // No key was held before, and a failed attempt must not leave one behind.
    EXPECT_TRUE(c->kek.empty());
  }
  // One entry wrapped for another name gives the game away too.
  auto c = NewController({k.Sealed("s1"), k.Sealed("s2", "", "s1")});
  // s1 unwraps and s2 does not, so stopping at the first success would miss it.
  auto st = c->SetKEK(k.shares);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("the 5 key shares given do not rebuild the master key (model s2): "));
}

class KeyRelease : public ::testing::Test {
 protected:
  // The controller is made in the body, once the CA, the keys and the clock it needs exist.
  KeyRelease() : clock_(T0()) { c_ = Make(); }

  // An owned node "n" assigned the sealed model "s", the master key held, one tier.
  std::unique_ptr<Controller> Make() {
    auto c = testing::NewTestController(clock_);
    c->CA = ControllerCA(ca_);
    auto bad = keys_.Sealed("bad");
    // One flipped bit in the wrapped key is enough to make unwrapping fail.
    bad.WrappedDEK.back() ^= 1;
    // Tests reach entries by position too: Catalog[1] is "s".
    c->Catalog = {wire::CatalogModel{.Name = "plain", .File = "p", .SHA256 = kHash, .Size = 1}, keys_.Sealed("s"),
                  keys_.Sealed("conf", "confidential"), keys_.Sealed("secret", "secret"), bad,
                  keys_.Sealed("odd", "Internal")};
    Lock held(c->mu);
    // Set directly, because SetKEK would refuse this catalog on account of "bad" and would also
    // lock the mutex held here.
    c->kek = keys_.kek.Clone();
    c->idents.trust["n"] = "owned";
    c->placement.assigned["n"] = wire::Assignment{.Model = "s"};
    return c;
  }

  // releaseKey locks the controller's mutex, so callers must have let go of it.
  static net::ResponseRecorder Ask(Controller& c, const std::string& node, const std::string& body) {
    net::Request req{.method = "POST", .target = "/v1/nodes/" + node + "/dek", .path = "/v1/nodes/" + node + "/dek",
                     .body = body};
    req.path_params = {{"id", node}};
    net::ResponseRecorder w;
    c.releaseKey(req, w);
    return w;
  }
  net::ResponseRecorder Ask(const std::string& node, const std::string& body) { return Ask(*c_, node, body); }
  static std::string For(const std::string& model) { return "{\"model\":\"" + model + "\"}"; }

  testca::TestCA ca_;
  Keys keys_;
  base::FakeClock clock_;
  std::unique_ptr<Controller> c_;
};

// To show the order, many cases also break something that is checked later. The first has no CA,
// no master key, no assignment and a plain model, yet the missing CA is what gets reported.
TEST_F(KeyRelease, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Controller&)> setup;
    std::string model;
    std::string want;
  };
  const std::string kCleared = "node not cleared for this model's key";
  // From "a partner" on, the asked model is the assigned one and the key is held, so the refusal
  // comes from trust, class or the wrapping. OwnedConfidential lifts an owned node to
  // confidential, not to secret. "Internal" has no rank, so not even an owned node gets its key.
  const Case cases[] = {
      {"no CA comes first", [](Controller& c) { c.CA.reset(), c.kek.Wipe(), c.placement.assigned.clear(); }, "plain",
       "data keys are released only over mutual TLS"},
      {"plain model", [](Controller& c) { c.kek.Wipe(), c.placement.assigned.clear(); }, "plain", "not an encrypted model"},
      {"unknown model", [](Controller& c) { c.kek.Wipe(); }, "nope", "not an encrypted model"},
      {"no master key", [](Controller& c) { c.kek.Wipe(), c.placement.assigned.clear(); }, "s",
       "the controller holds no master key"},
      {"not assigned", [](Controller& c) { c.placement.assigned.clear(), c.idents.trust.clear(); }, "s",
       "model not assigned to this node"},
      {"another model assigned", [](Controller& c) { c.idents.trust.clear(); }, "conf", "model not assigned to this node"},
      {"a partner", [](Controller& c) { c.idents.trust["n"] = "partner"; }, "s", kCleared},
      {"no level", [](Controller& c) { c.idents.trust.clear(); }, "s", kCleared},
      {"tee is not owned", [](Controller& c) { c.idents.trust["n"] = "tee"; }, "s", kCleared},
      {"confidential without the setting", [](Controller& c) { c.placement.assigned["n"].Model = "conf"; }, "conf", kCleared},
      {"secret on owned", [](Controller& c) { c.OwnedConfidential = true, c.placement.assigned["n"].Model = "secret"; },
       "secret", kCleared},
      {"class outside the ladder", [](Controller& c) { c.placement.assigned["n"].Model = "odd"; }, "odd", kCleared},
      {"wrapped for another key", [](Controller& c) { c.placement.assigned["n"].Model = "bad"; }, "bad", "key does not unwrap"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh controller each time, since the setups wipe keys and clear maps.
    auto c = Make();
    {
      Lock held(c->mu);
      tc.setup(*c);
    }
    auto w = Ask(*c, "n", For(tc.model));
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body, tc.want + "\n");
  }
}

TEST_F(KeyRelease, ReleasesTheDataKeyToItsOwnedNode) {
  // Empty, cut short, not an object, wrong type: all fail while decoding, before any look at the
  // node or the model.
  for (const std::string body : {"", "{", "[1]", "{\"model\":5}"}) {
    SCOPED_TRACE(body);
    auto w = Ask("n", body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body, "bad request\n");
  }
  auto w = Ask("n", For("s"));
  ASSERT_EQ(w.status(), 200) << w.body;
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  struct Reply {
    base::Bytes Dek;
    BASE_JSON_FIELDS(Field("dek", &Reply::Dek));
  };
  auto reply = base::json::Decode<Reply>(w.body);
  ASSERT_TRUE(reply);
  const wire::CatalogModel& s = c_->Catalog[1];
  // Unwrapped again with the test's own master key, since Sealed keeps no copy of the data key.
  auto want = artifact::UnwrapDEK(keys_.kek.span(), s.WrappedDEK, "s");
  ASSERT_TRUE(want);
  EXPECT_TRUE(want->Equals(reply->Dek));
  EXPECT_TRUE(w.body.ends_with("\"}\n"));

  // Owned nodes see confidential models only with the setting.
  {
    Lock held(c_->mu);
    // The assignment moves along with the question; otherwise the refusal would be for the
    // assignment and not for the clearance.
    c_->placement.assigned["n"].Model = "conf";
  }
  EXPECT_EQ(Ask("n", For("conf")).status(), 403);
  c_->OwnedConfidential = true;
  EXPECT_EQ(Ask("n", For("conf")).status(), 200);
}

TEST_F(KeyRelease, AnAttestationRaisesClearanceButNotTrust) {
  attestation::Claims claims;
  claims.data_class = "secret";
  {
    Lock held(c_->mu);
    // The fake clock stands one minute into the record's time and an hour before its end.
    // attestCur then makes it the node's current one.
    c_->attest.attestRefs["r1"] = AttestRecord{.Ref = "r1", .Claims = claims, .Since = clock_.Now() - std::chrono::minutes(1),
                                        .Until = clock_.Now() + std::chrono::hours(1)};
    c_->attest.attestCur["n"] = "r1";
    c_->placement.assigned["n"].Model = "secret";
  }
  EXPECT_EQ(Ask("n", For("secret")).status(), 200);
  {
    Lock held(c_->mu);
    // The attestation still stands and still clears the node for secret; the lost "owned" level
    // alone brings the refusal.
    c_->idents.trust["n"] = "partner";
  }
  EXPECT_EQ(Ask("n", For("secret")).body, "node not cleared for this model's key\n");
}

TEST(Manifests, WhatAnAssignmentCarries) {
  testca::TestCA one;
  testca::TestCA two(testca::Tiers::kTwo);
  const wire::CatalogModel m{.Name = "m", .File = "m.gguf", .SHA256 = kHash, .Size = 10};
  auto c = NewController({m, wire::CatalogModel{.Name = "comfy", .Kind = "comfyui"}});
  {
    Lock held(c->mu);
    EXPECT_FALSE(c->manifestLocked(held, "m")) << "no CA, no manifest";
  }
  c->CA = ControllerCA(one);
  // Held to the end of the test: manifestLocked demands it, and the catalog and the CA are changed
  // between calls.
  Lock held(c->mu);
  auto first = c->manifestLocked(held, "m");
  ASSERT_TRUE(first);
  auto body = first->Verify(one.AnchorPEM());
  ASSERT_TRUE(body) << body.error().message();
  // The text form holds all five fields, so one comparison covers them and a mismatch prints both
  // sides.
  EXPECT_EQ(describeManifest(*body), describeManifest(manifestOf(m)));
  auto again = c->manifestLocked(held, "m");
  ASSERT_TRUE(again);
  // Nothing changed between the two calls, so the kept signature comes back.
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(again->signature, first->signature);
  // A changed entry gets a manifest of its new fields.
  c->Catalog[0].Size = 11;
  // The kept manifest was made for size 10. Its encoded fields no longer match the entry, so a new
  // one is signed.
  auto changed = c->manifestLocked(held, "m");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Verify(one.AnchorPEM())->size, 11);
  // "comfy" has no hash to sign, and "missing" is not in the catalog.
  EXPECT_FALSE(c->manifestLocked(held, "comfy"));
  EXPECT_FALSE(c->manifestLocked(held, "missing"));

  // Under two tiers only the stored root-signed manifest goes out.
  c->CA = ControllerCA(two);
  // The one-tier manifest kept from above must not be handed out here: the two-tier branch returns
  // the entry's own, still unset, before the kept ones are looked at.
  EXPECT_FALSE(c->manifestLocked(held, "m"));
  // Signed from the entry as it stands now, with size 11.
  c->Catalog[0].Manifest = *artifact::SignWithRoot(manifestOf(c->Catalog[0]), two.RootShares(), two.RootPEM());
  auto stored = c->manifestLocked(held, "m");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, c->Catalog[0].Manifest->body);
}

TEST(Manifests, EveryFetchedAssignmentCarriesOne) {
  testca::TestCA one;
  base::FakeClock clock(T0());
  auto c = testing::NewTestController(clock);
  c->Catalog = {wire::CatalogModel{.Name = "m", .File = "m.gguf", .SHA256 = kHash, .Size = 10}};
  c->CA = ControllerCA(one);
  {
    Lock held(c->mu);
    c->idents.nodes["n"] = wire::Descriptor{.Node = "n"};
    // Set without a manifest, so the one found in the reply was added by the route.
    c->placement.assigned["n"] = wire::Assignment{.Model = "m", .File = "m.gguf"};
  }
  std::string bodies[2];
  for (auto& b : bodies) {
    net::Request req{.method = "GET", .target = "/v1/nodes/n/assignment", .path = "/v1/nodes/n/assignment"};
    req.path_params = {{"id", "n"}};
    net::ResponseRecorder w;
    c->assignment(req, w);
    ASSERT_EQ(w.status(), 200);
    b = w.body;
  }
  // Both fetches must give the same bytes, manifest and signature included.
  EXPECT_EQ(bodies[0], bodies[1]);
  auto a = base::json::Decode<wire::Assignment>(bodies[0]);
  ASSERT_TRUE(a && a->Manifest);
  EXPECT_TRUE(a->Manifest->Verify(one.AnchorPEM()));
}

}  // namespace
}  // namespace controller
