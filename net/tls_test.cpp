// TLS server and client hook with throwaway Ed25519 certificates.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <thread>

#include "net/client.h"
#include "net/ossl.h"
#include "net/server.h"
#include "net/test_util.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using testing::KeyCert;
using testing::MakeSelfSigned;

// The peer check both sides use here: the presented leaf must be the pinned certificate.
int PinnedCheck(X509_STORE_CTX* store, void* arg) {
  auto* want = static_cast<const std::vector<uint8_t>*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  return leaf && ossl::CertToDER(leaf) == *want ? 1 : 0;
}

int AcceptAny(X509_STORE_CTX*, void*) { return 1; }

std::mutex alpn_mu;
std::string offered_alpn;

int RecordAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  std::lock_guard l(alpn_mu);
  offered_alpn.assign(reinterpret_cast<const char*>(in), inlen);
  (void)out;
  (void)outlen;
  return SSL_TLSEXT_ERR_NOACK;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_kc_ = MakeSelfSigned("server");
    client_kc_ = MakeSelfSigned("client");
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    ASSERT_EQ(SSL_CTX_use_certificate(ctx_.get(), server_kc_.cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), server_kc_.key.get()), 1);
    // Ask for a client certificate without requiring one; accept any (the test reads it).
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx_.get(), &AcceptAny, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx_.get(), &RecordAlpn, nullptr);

    router_.Handle("GET", "/peer", [this](const Request& req, ResponseWriter& w) {
      std::string out = req.tls ? "tls" : "plain";
      out += " certs=" + std::to_string(req.peer_certificates.size());
      w.Write(out);
      if (!req.peer_certificates.empty())
        w.header().Set("X-Leaf-Size", std::to_string(req.peer_certificates[0].size()));
      std::lock_guard l(peer_mu_);
      last_peer_ = req.peer_certificates;
    });
    server_ = std::make_unique<Server>(ServerOptions{}, router_.AsService());
    auto addr = server_->ListenTLS("127.0.0.1:0", ctx_.get());
    ASSERT_TRUE(addr) << addr.error().message();
    url_ = "https://" + *addr + "/peer";
  }
  void TearDown() override { server_->Shutdown(1s); }

  TLSHook Hook(const std::vector<uint8_t>* pinned, bool present_cert) {
    TLSHook hook;
    hook.own_peer_check = true;
    hook.configure = [this, pinned, present_cert](SSL_CTX* ctx) -> base::Status {
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
      if (present_cert) {
        SSL_CTX_use_certificate(ctx, client_kc_.cert.get());
        SSL_CTX_use_PrivateKey(ctx, client_kc_.key.get());
      }
      static const unsigned char alpn[] = "\x08vm-ctl/1";
      SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
      SSL_CTX_set_cert_verify_callback(ctx, &PinnedCheck, const_cast<std::vector<uint8_t>*>(pinned));
      return base::Ok();
    };
    return hook;
  }

  KeyCert server_kc_, client_kc_;
  ossl::SslCtxPtr ctx_;
  Router router_;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::mutex peer_mu_;
  std::vector<std::vector<uint8_t>> last_peer_;
};

TEST_F(TlsTest, MutualTlsThroughTheHook) {
  Client client(ClientOptions{.tls = Hook(&server_kc_.der, true)});
  auto r = client.Do({.url = url_});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "tls certs=1");
  {
    std::lock_guard l(peer_mu_);
    ASSERT_EQ(last_peer_.size(), 1u);
    EXPECT_EQ(last_peer_[0], client_kc_.der);
  }
  // curl's own ALPN list is off: the server saw only the hook's id.
  {
    std::lock_guard l(alpn_mu);
    EXPECT_EQ(offered_alpn, std::string("\x08vm-ctl/1"));
  }
  // Keep-alive over TLS: a second request on the kept connection.
  auto again = client.Do({.url = url_});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "tls certs=1");
}

// After an idle gap long enough for the server to release the connection's TLS buffers,
// the kept connection serves on.
TEST_F(TlsTest, KeptConnectionServesAfterItsBuffersWereReleased) {
  Client client(ClientOptions{.tls = Hook(&server_kc_.der, false)});
  for (int i = 0; i < 3; ++i) {
    auto r = client.Do({.url = url_});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "tls certs=0");
    std::this_thread::sleep_for(300ms);  // longer than the server's wait before it releases
  }
}

// Many requests one after another on one kept connection, each sent once the answer
// before it is in: the server's read after an answer waits for the socket without trying
// it first, and must notice every next request.
TEST_F(TlsTest, ManyRequestsOnOneKeptConnection) {
  Client client(ClientOptions{.timeout = 10s, .max_idle_per_host = 1, .tls = Hook(&server_kc_.der, false)});
  for (int i = 0; i < 300; ++i) {
    auto r = client.Do({.url = url_});
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().message();
    ASSERT_EQ(r->body, "tls certs=0");
  }
}

TEST_F(TlsTest, NoClientCertificateAndFailedPeerCheck) {
  Client anonymous(ClientOptions{.tls = Hook(&server_kc_.der, false)});
  auto r = anonymous.Do({.url = url_});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "tls certs=0");

  // The hook's check refuses a server other than the pinned one.
  Client wrong_pin(ClientOptions{.tls = Hook(&client_kc_.der, true)});
  EXPECT_FALSE(wrong_pin.Do({.url = url_}));

  // Without the hook, curl's normal verification refuses the self-signed server.
  Client plain;
  EXPECT_FALSE(plain.Do({.url = url_}));
}

}  // namespace
}  // namespace net
