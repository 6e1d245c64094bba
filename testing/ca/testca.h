// Test CA kit: a throw-away certificate authority and ready TLS contexts for tests
// of anything that speaks mutual TLS.
//
//   testca::TestCA ca;                                  // one tier, temp folder
//   auto node = ca.NewIdentity("node");                 // key + 24 h certificate
//   auto ctl = ca.NewIdentity("controller");
//   auto srv = testca::ServerContext(*ctl, pki::ClientCerts::kRequired);
//   auto cli = testca::ClientContext(*node, pki::ExpectRole("controller"));
//   auto hs = testca::Handshake(srv.get(), cli.get());  // real loopback TLS
//   EXPECT_TRUE(hs.ok()) << hs.client_error << hs.server_error;
//
// Expired or not-yet-valid peers: IssueWindow. A foreign CA: a second TestCA.
// Web servers (HTTPS hosts that clients reach by name or address, not by role):
//   auto web = ca.IssueWeb({"hub.test", "127.0.0.1"});
//   srv.ListenTLS("127.0.0.1:0", testca::WebServerContext(web).get());
//   // a client trusts ca.AnchorPEM() (net::ClientOptions::ca_file) and checks the name
// The CA certificates start an hour (an intermediate: 5 minutes) before pki's clock
// reads at construction; a test of leaves that expired days ago makes the TestCA
// while pki::SetClock points at a base::FakeClock set that far back, then advances it.
// Two tiers: TestCA(testca::Tiers::kTwo) (root key split 3 of 5, an intermediate
// for 30 days, the folder as the intermediate ceremony writes it).
//
// The kit aborts with a message when something that cannot fail in a sane test
// environment fails (key generation, writing the temp folder).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "base/time.h"
#include "pki/ca.h"
#include "pki/identity.h"

namespace testca {

enum class Tiers { kOne, kTwo };

// A holder's key and certificate.
struct Leaf {
  base::SecretBytes key;  // 64-byte Ed25519 private key
  std::string cert_pem;   // leaf followed by the CA chain
  std::string role;
  std::string id;
};

// An HTTPS server's certificate and key.
struct WebCert {
  std::string cert_pem;  // leaf followed by the CA chain
  std::string key_pem;   // PKCS#8 private key (ECDSA P-256)
  std::vector<std::string> hosts;
};

class TestCA {
 public:
  explicit TestCA(Tiers tiers = Tiers::kOne);
  ~TestCA();  // removes the folder
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA folder (one tier: ca.key, ca.pem; two tiers: root.pem too).
  const std::filesystem::path& Folder() const { return folder_; }
  const pki::CA& CA() const { return *ca_; }
  // The trust anchor every component is given (CA().PEM).
  const std::string& AnchorPEM() const { return ca_->PEM; }
  // Two tiers only: the root certificate and the five shares of its key (any 3 rebuild it).
  const std::string& RootPEM() const { return root_pem_; }
  const std::vector<std::string>& RootShares() const { return root_shares_; }

  // A fresh key with a certificate from CA().Issue (role one of pki::kRoles).
  Leaf Issue(std::string_view role, base::Duration lifetime = std::chrono::hours(24)) const;
  // A fresh key with a certificate of the leaf profile but the given validity
  // window, signed by this CA; any role text is written as given.
  Leaf IssueWindow(std::string_view role, base::Time not_before, base::Time not_after) const;
  // A server certificate for the DNS names and IP addresses in hosts (an entry that
  // parses as an IPv4 or IPv6 address becomes an IP name, any other a DNS name), with a
  // fresh P-256 key, valid from 5 minutes ago for lifetime, extended key usage
  // serverAuth, signed by this CA. The first host is the common name.
  WebCert IssueWeb(const std::vector<std::string>& hosts,
                   base::Duration lifetime = std::chrono::hours(24)) const;
  // The leaf as an identity that trusts this CA.
  std::shared_ptr<pki::Identity> IdentityFor(const Leaf& leaf) const;
  std::shared_ptr<pki::Identity> NewIdentity(std::string_view role,
                                             base::Duration lifetime = std::chrono::hours(24)) const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<pki::CA> ca_;
  std::string root_pem_;
  std::vector<std::string> root_shares_;
};

// Contexts from an identity's configurations.
std::shared_ptr<SSL_CTX> ServerContext(const pki::Identity& id,
                                       pki::ClientCerts mode = pki::ClientCerts::kRequired);
std::shared_ptr<SSL_CTX> ClientContext(const pki::Identity& id,
                                       std::optional<pki::Expectation> expect = std::nullopt);

// A server context (TLS 1.2 and up) presenting the web certificate and its chain.
std::shared_ptr<SSL_CTX> WebServerContext(const WebCert& cert);
// Writes the trust anchor to a file (for curl's --cacert and net::ClientOptions::ca_file)
// in the CA's folder and returns its path.
std::filesystem::path WriteAnchorFile(const TestCA& ca);

// The outcome of one loopback handshake. The connections are closed; the SSL
// objects stay for PeerFromState, Identity::Peer and the negotiated values.
struct HandshakeResult {
  bool server_ok = false;
  bool client_ok = false;
  std::string server_error;  // the peer check's reason, else OpenSSL's
  std::string client_error;
  std::vector<std::string> offered_alpn;  // what the client offered, as the server saw it
  std::shared_ptr<SSL> server_ssl;
  std::shared_ptr<SSL> client_ssl;
  bool ok() const { return server_ok && client_ok; }
};

// Runs a TLS handshake between the two contexts over 127.0.0.1 (the server side on
// a thread of its own). The server context gets an ALPN callback that records the
// client's offer and selects nothing. The client counts as connected only once it
// has read a byte the server writes after its own handshake, so a client
// certificate the server refuses (known only after the client's handshake in
// TLS 1.3) shows as a client failure too.
HandshakeResult Handshake(SSL_CTX* server, SSL_CTX* client);

}  // namespace testca
