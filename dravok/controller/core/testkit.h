// A controller with its CA in a test CA's folder, serving its API over mutual TLS on
// loopback, and small helpers for calling it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "dravok/controller/core/controller.h"
#include "testing/ctlkit/kit.h"
#include "dravok/controller/core/tokens.h"
#include "net/client.h"
#include "net/server.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "testing/ca/testca.h"
#include "testing/kit/logcapture.h"

namespace controller::testing {

inline constexpr const char* kStaticTokens = "operator=op-static-0123,node=node-static-4567";

class TLSController {
 public:
  explicit TLSController(testca::Tiers tiers = testca::Tiers::kOne, std::string tokens = kStaticTokens,
                         net::ServerOptions opts = {})
      : ca(tiers) {
    c = NewController({});
    c->StatePath = (state_dir.path() / "state.json").string();
    auto ctx = c->enableTLS(ca.Folder(), tokens);
    if (!ctx) {
      ADD_FAILURE() << "enableTLS: " << ctx.error().message();
      return;
    }
    ctx_ = *ctx;
    router = c->Handler();
    srv = std::make_unique<net::Server>(opts, router->AsService());
    auto addr = srv->ListenTLS("127.0.0.1:0", ctx_.get());
    if (!addr) {
      ADD_FAILURE() << "listen: " << addr.error().message();
      return;
    }
    url = "https://" + *addr;
  }
  ~TLSController() {
    if (srv) srv->Shutdown(std::chrono::milliseconds(0));
  }

  // An identity of the role issued by the controller's CA.
  std::shared_ptr<pki::Identity> Holder(std::string_view role) const { return ca.NewIdentity(role); }

  // One call as that holder; the body is sent as given.
  static net::ClientResponse Call(const pki::Identity& who, const std::string& method, const std::string& url,
                                  const std::string& body = "") {
    auto client = who.HTTPClient(pki::ExpectRole("controller"));
    net::ClientRequest req{.method = method, .url = url, .body = body};
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    auto resp = client->Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : net::ClientResponse{};
  }

  // An operator's one-time token for the request body.
  std::string IssueToken(const pki::Identity& op, const std::string& body) const {
    auto resp = Call(op, "POST", url + "/v1/tokens", body);
    EXPECT_EQ(resp.status, 200) << resp.body;
    auto parsed = base::json::Decode<TokenResponse>(resp.body);
    EXPECT_TRUE(parsed) << resp.body;
    return parsed ? parsed->Token : "";
  }

  TempDir state_dir;
  testca::TestCA ca;
  std::unique_ptr<Controller> c;
  std::shared_ptr<net::Router> router;
  std::unique_ptr<net::Server> srv;
  std::string url;

 private:
  std::shared_ptr<SSL_CTX> ctx_;
};

using testkit::LogCapture;

}  // namespace controller::testing
