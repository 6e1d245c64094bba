// Identity: a component's key, its live certificate, the trusted CA and the
// revoked IDs, with the mutual-TLS configurations built from them.
//
// Every TLS configuration is TLS 1.3 only, checks the peer's chain against the
// CA (not a host name), refuses revoked IDs, and reads the live certificate at
// each handshake, so a renewal reaches the next connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "pki/cert.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct evp_pkey_st EVP_PKEY;

namespace net {
struct Request;
}

namespace pki {

class HTTPClient;

// A check of the peer's role and ID.
using Expectation = std::function<base::Status(const std::string& role, const std::string& id)>;
// Fails with "server is a <peer role>, want <role>" unless the roles are equal.
Expectation ExpectRole(std::string role);
// Fails with "server is <role>/<id>, want <role>/<id>" unless both are equal.
Expectation ExpectID(std::string role, std::string id);

// Whether a server asks for client certificates or insists on one.
enum class ClientCerts { kRequested, kRequired };

// The certificate served at handshakes: DER chain (leaf first), key and leaf.
class TLSCertificate {
 public:
  const std::vector<base::Bytes>& Chain() const { return chain_; }
  const Certificate& Leaf() const { return leaf_; }
  // The parsed chain, leaf first.
  const std::vector<Certificate>& Certs() const { return certs_; }
  EVP_PKEY* Key() const { return key_.get(); }
  ~TLSCertificate();

 private:
  friend class Identity;
  friend struct Binder;
  std::vector<base::Bytes> chain_;
  std::vector<Certificate> certs_;  // parsed chain, leaf first
  Certificate leaf_;
  std::shared_ptr<EVP_PKEY> key_;
};

class Identity;

// A TLS configuration: settings put on an OpenSSL context. Apply suits contexts
// made by other code (the HTTP client's); NewContext makes a fresh one. The
// settings keep the Identity alive for as long as a context holds them.
class TLSConfig {
 public:
  struct State;
  explicit TLSConfig(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  base::Status Apply(SSL_CTX* ctx) const;
  base::Result<std::shared_ptr<SSL_CTX>> NewContext() const;
  bool IsServer() const;
  // ALPN ids offered by a client configuration, in order.
  const std::vector<std::string>& ALPN() const;

 private:
  std::shared_ptr<const State> state_;
};

// Role and ID of the first peer certificate of an established connection, or
// nullopt (no connection, no peer certificate, or PeerOf fails). No revocation check.
std::optional<Peer> PeerFromState(const SSL* ssl);

// The same for a request the net server received over TLS (pki/http.h).
std::optional<Peer> PeerFromState(const net::Request& req);

// The reason the peer check refused this connection's handshake ("" when none).
std::string HandshakeError(const SSL* ssl);

// Always owned by a shared_ptr (its TLS configurations keep it alive through
// shared_from_this), so only NewIdentity makes one.
class Identity : public std::enable_shared_from_this<Identity> {
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  // The 64-byte private key (seed, public key).
  const base::SecretBytes& Key() const { return key_; }
  // The CA certificates trusted as roots.
  const CertPool& Pool() const { return pool_; }
  // This holder's role and ID, from its first certificate.
  const pki::Peer& Self() const { return self_; }

  std::shared_ptr<const TLSCertificate> Cert() const { return cert_.load(); }
  // Replaces the live certificate with a renewed one for the same key, role and ID
  // that verifies against the pool now; on error the old one stays.
  base::Status SetCert(std::string_view cert_pem);

  void SetRevoked(const std::vector<std::string>& ids);
  bool Revoked(std::string_view id) const;
  // PeerFromState, but a revoked peer yields nullopt.
  std::optional<pki::Peer> Peer(const SSL* ssl) const;
  std::optional<pki::Peer> Peer(const net::Request& req) const;  // pki/http.h

  // Records a successful exchange with the controller now.
  void Contacted();
  // True when a contact was recorded and more than 10 minutes have passed since.
  bool ControllerLost() const;

  // Client configuration: TLS 1.3 only, the live certificate, the peer check with
  // server authentication, then the expectation (when given); ALPN ids chosen by
  // what the expectation accepts.
  TLSConfig ClientConfig(std::optional<Expectation> expect = std::nullopt) const;
  // An HTTP client over ClientConfig(expect): 64 idle connections per host at
  // most, 10 seconds per request (pki/http.h).
  std::unique_ptr<pki::HTTPClient> HTTPClient(std::optional<Expectation> expect = std::nullopt) const;
  // Client configuration for dialling one relay: ExpectID("relay", id), "vm-relay/1".
  TLSConfig RelayConfig(std::string_view relay_id) const;
  // Server configuration: TLS 1.3, the live certificate, client certificates
  // requested or required and checked with client authentication when given.
  TLSConfig ServerConfig(ClientCerts mode) const;

  // The peer check at the heart of every handshake: chain against the pool now
  // (with the expiry grace while the controller is lost), then the revoked set.
  base::Result<pki::Peer> CheckPeer(const std::vector<Certificate>& chain, Usage usage) const;

  // For NewIdentity alone (through make_shared): the key type is private.
  Identity(PassKey, base::SecretBytes key, CertPool pool, pki::Peer self, std::shared_ptr<const TLSCertificate> cert);

 private:
  friend base::Result<std::shared_ptr<Identity>> NewIdentity(const base::SecretBytes& key, std::string_view cert_pem,
                                                             std::string_view ca_pem);

  base::SecretBytes key_;
  CertPool pool_;
  pki::Peer self_;
  std::atomic<std::shared_ptr<const TLSCertificate>> cert_;
  std::atomic<std::shared_ptr<const std::set<std::string, std::less<>>>> revoked_;
  std::atomic<int64_t> contact_{0};
};

// An identity from its private key, certificate PEM (leaf first) and CA PEM.
base::Result<std::shared_ptr<Identity>> NewIdentity(const base::SecretBytes& key,
                                                    std::string_view cert_pem,
                                                    std::string_view ca_pem);

}  // namespace pki
