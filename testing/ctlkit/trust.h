// Test helpers for the trust registry: a controller on a fake clock with three
// verifier keys made in the test, calls through its router, signed tokens, and a log
// capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "attestation/claims.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "net/http.h"
#include "pki/x509gen.h"
#include "testing/kit/logcapture.h"

namespace controller::testing {

inline const std::string kMeasure(96, 'a');

struct Verifier {
  std::string id;
  base::SecretBytes key;
};

using testkit::LogCapture;

class Rig {
 public:
  explicit Rig(int quorum = 2) : clock(T0()) {
    c = NewTestController(clock);
    for (const char* id : {"v1", "v2", "v3"}) {
      Verifier v{id, *pki::GenerateKey()};
      auto pub = pki::PublicHalf(v.key);
      c->AttestVerifiers[id] = base::Bytes(pub.begin(), pub.end());
      verifiers.push_back(std::move(v));
    }
    c->AttestQuorum = quorum;
    c->attest.measurements[kMeasure] = Measurement{.Name = "image-1", .Added = clock.Now()};
    c->Catalog = {wire::CatalogModel{.Name = "conf", .File = "c.gguf", .Class = "confidential"},
                  wire::CatalogModel{.Name = "pub", .File = "p.gguf"}};
    c->place = nullptr;  // nothing is placed behind the tests' backs
    router = c->Handler();
  }

  net::ResponseRecorder Call(const std::string& method, const std::string& path, std::string body = "") {
    net::Request req{.method = method, .target = path, .path = path, .body = std::move(body)};
    net::ResponseRecorder w;
    router->Serve(req, w);
    return w;
  }

  std::string Nonce(const std::string& node) {
    auto w = Call("GET", "/v1/nodes/" + node + "/attest/nonce");
    EXPECT_EQ(w.status(), 200) << w.body;
    struct Reply {
      std::string nonce;
      base::Time expires;
      BASE_JSON_FIELDS(Field("nonce", &Reply::nonce), Field("expires", &Reply::expires));
    };
    auto r = base::json::Decode<Reply>(w.body);
    return r ? r->nonce : "";
  }

  // Claims that pass every check for the node, issued now for an hour.
  attestation::Claims Claims(const std::string& node, const std::string& nonce,
                             std::vector<std::string> devices = {"nvgpu:1", "snp:chip-1"}) {
    attestation::Claims cl;
    cl.node_id = node;
    cl.nonce = nonce;
    cl.measurement = kMeasure;
    cl.gpu = "nvidia-cc";
    cl.cpu = "sev-snp";
    cl.devices = std::move(devices);
    cl.data_class = "confidential";
    cl.issued = clock.Now();
    cl.expires = clock.Now() + std::chrono::hours(1);
    return cl;
  }

  // The claims signed by the named verifiers, in that order.
  attestation::Token Sign(const attestation::Claims& cl, std::vector<std::string> by = {"v1", "v2"}) {
    attestation::Token t{.claims = cl};
    for (const auto& id : by) {
      for (const auto& v : verifiers) {
        if (v.id == id) t.sigs.push_back({id, *pki::SignEd25519(v.key, cl.Canonical())});
      }
    }
    return t;
  }

  net::ResponseRecorder Submit(const std::string& node, const attestation::Token& t) {
    return Call("POST", "/v1/nodes/" + node + "/attest", *base::json::Encode(t));
  }

  // Fetches a nonce and admits a confidential token for the node; returns its reference.
  std::string Admit(const std::string& node, std::vector<std::string> devices = {"nvgpu:1", "snp:chip-1"}) {
    auto cl = Claims(node, Nonce(node), std::move(devices));
    auto w = Submit(node, Sign(cl));
    EXPECT_EQ(w.status(), 200) << w.body;
    return cl.Ref();
  }

  base::FakeClock clock;
  std::unique_ptr<Controller> c;
  std::shared_ptr<net::Router> router;
  std::vector<Verifier> verifiers;
};

}  // namespace controller::testing
