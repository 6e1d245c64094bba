// Mutual TLS through the net server and client.
#include "pki/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <mutex>

#include "net/server.h"
#include "testing/ca/testca.h"

namespace pki {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Runs a TLS server under the controller's identity, whose /who route answers with the role and ID
// it sees for the caller. The test body can thus tell from the response which certificate reached
// the server.
class HTTPTest : public testing::Test {
 protected:
  void Start(ClientCerts mode) {
    router_.Handle("GET", "/who", [this](const net::Request& req, net::ResponseWriter& w) {
      auto peer = controller_->Peer(req);
      net::WriteText(w, 200, peer ? peer->Role + "/" + peer->ID : "none");
    });
    auto ctx = controller_->ServerConfig(mode).NewContext();
    ASSERT_TRUE(ctx) << ctx.error().message();
    // The context from NewContext has no ALPN callback, so this one can be added to it before the
    // server starts listening.
    SSL_CTX_set_alpn_select_cb(ctx->get(), RecordALPN, this);
    server_ = std::make_unique<net::Server>(net::ServerOptions{}, router_.AsService());
    // Port 0 lets the system pick a free port; the address handed back goes into url_.
    auto addr = server_->ListenTLS("127.0.0.1:0", ctx->get());
    ASSERT_TRUE(addr) << addr.error().message();
    url_ = "https://" + *addr + "/who";
  }
  void TearDown() override {
    // The route and the ALPN callback both hold this, so the server stops before the members are
    // destroyed. server_ is null when Start was not called or failed early.
    if (server_) server_->Shutdown(std::chrono::seconds(1));
  }

  // Splits the client's ALPN list, in which each id follows a one-byte length: 8 "vm-ctl/1" 8
  // "http/1.1" is 18 bytes and gives two entries.
  static int RecordALPN(SSL*, const unsigned char**, unsigned char*, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<HTTPTest*>(arg);
    std::lock_guard lock(self->mu_);
    self->offered_.clear();
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i++];
      // A length that runs past the end stops the loop before anything beyond the buffer is read.
      if (i + n > inlen) break;
      self->offered_.emplace_back(reinterpret_cast<const char*>(in + i), n);
      i += n;
    }
    // Selects no protocol, yet lets the handshake continue.
    return SSL_TLSEXT_ERR_NOACK;
  }
  // OpenSSL skips the ALPN callback when a client sends no list, so without this call the ids of
  // the previous handshake would still be there.
  void ClearOffered() {
    std::lock_guard lock(mu_);
    offered_.clear();
  }
  std::vector<std::string> Offered() {
    std::lock_guard lock(mu_);
    return offered_;
  }

  testca::TestCA ca_;
  std::shared_ptr<Identity> controller_ = ca_.NewIdentity("controller");
  std::shared_ptr<Identity> node_ = ca_.NewIdentity("node");
  net::Router router_;
  std::unique_ptr<net::Server> server_;
  std::string url_;
  std::mutex mu_;
  std::vector<std::string> offered_;
};

TEST_F(HTTPTest, NodeReachesTheControllerWithItsCertificate) {
  Start(ClientCerts::kRequired);
  auto client = node_->HTTPClient(ExpectRole("controller"));
  auto resp = client->Do({.method = "GET", .url = url_});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "node/" + node_->Self().ID);
  EXPECT_THAT(Offered(), ElementsAre("vm-ctl/1", "http/1.1"));
  // The connection is reused; a second request works as well.
  resp = client->Do({.method = "GET", .url = url_});
  ASSERT_TRUE(resp) << resp.error().message();
}

TEST_F(HTTPTest, TheClientRefusesAServerOfAnotherRole) {
  Start(ClientCerts::kRequested);
  auto client = node_->HTTPClient(ExpectRole("ledger"));
  auto resp = client->Do({.method = "GET", .url = url_});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "server is a controller, want ledger");
  // The ids are recorded although the handshake fails, because the client sends them in its first
  // message, before it sees the server's certificate.
  EXPECT_THAT(Offered(), ElementsAre("vm-ledger/1", "http/1.1"));
}

TEST_F(HTTPTest, ExpectationsAndOfferedALPN) {
  Start(ClientCerts::kRequired);
  const std::string ctl = controller_->Self().ID;
  const std::string other = node_->Self().ID;
  // The two ExpectID cases offer no ids because the ALPN choice tries role names without an ID,
  // which an expectation of a particular ID rejects. RelayConfig sets its id directly, so it is
  // offered even though the server turns out to be a controller.
  struct Case {
    const char* name;
    TLSConfig config;
    std::string want_error;  // empty: served
    std::vector<std::string> want_alpn;
  } cases[] = {
      {"no expectation", node_->ClientConfig(), "", {}},
      {"role", node_->ClientConfig(ExpectRole("controller")), "", {"vm-ctl/1", "http/1.1"}},
      {"id", node_->ClientConfig(ExpectID("controller", ctl)), "", {}},
      {"wrong id", node_->ClientConfig(ExpectID("controller", other)),
       "server is controller/" + ctl + ", want controller/" + other, {}},
      {"relay dial", node_->RelayConfig(ctl), "server is controller/" + ctl + ", want relay/" + ctl,
       {"vm-relay/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOffered();
    // A new client for each case forces a new handshake; a reused connection would skip both the
    // check and the ALPN offer.
    HTTPClient client(c.config);
    auto resp = client.Do({.method = "GET", .url = url_});
    if (c.want_error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->body, "node/" + other);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), c.want_error);
    }
    EXPECT_EQ(Offered(), c.want_alpn);
  }
}

TEST_F(HTTPTest, RequestedModeServesCallersWithoutCertificates) {
  Start(ClientCerts::kRequested);
  // A client that presents nothing (and trusts the server blindly, for this test).
  net::ClientOptions o;
  o.tls.configure = [](SSL_CTX* ctx) {
    // Returning 1 accepts whatever chain the server sends, so the outcome depends on the server's
    // view of the client alone.
    SSL_CTX_set_cert_verify_callback(ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
    return base::Ok();
  };
  o.tls.own_peer_check = true;
  net::Client bare(o);
  auto resp = bare.Do({.method = "GET", .url = url_});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "none");

  auto with_cert = node_->HTTPClient(ExpectRole("controller"));
  resp = with_cert->Do({.method = "GET", .url = url_});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "node/" + node_->Self().ID);
}

TEST_F(HTTPTest, RequiredModeAndRevocationRefuseAtTheHandshake) {
  Start(ClientCerts::kRequired);
  net::ClientOptions o;
  o.tls.configure = [](SSL_CTX* ctx) {
    SSL_CTX_set_cert_verify_callback(ctx, [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
    return base::Ok();
  };
  o.tls.own_peer_check = true;
  net::Client bare(o);
  // In TLS 1.3 a client can finish its side before the server rejects the missing certificate, so
  // the whole request is tested, not just the connect.
  EXPECT_FALSE(bare.Do({.method = "GET", .url = url_}));

  // The server revokes the node here. The node's own check still passes, so there is no local
  // reason text to compare.
  controller_->SetRevoked({node_->Self().ID});
  auto client = node_->HTTPClient(ExpectRole("controller"));
  EXPECT_FALSE(client->Do({.method = "GET", .url = url_}));
  // The empty list replaces the revoked set, and the same client succeeds on a new connection.
  controller_->SetRevoked({});
  EXPECT_TRUE(client->Do({.method = "GET", .url = url_}));
}

}  // namespace
}  // namespace pki
