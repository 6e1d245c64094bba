// Identity IDs, roles, certificates and trust pools, PEM parsing, reading a peer
// from a certificate, and signatures checked against the CA.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/time.h"

typedef struct x509_st X509;
typedef struct x509_store_st X509_STORE;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace base {
class Clock;
}

namespace pki {

// The six roles a certificate can carry.
inline constexpr std::string_view kRoles[] = {"node",     "relay",   "ledger",
                                              "gateway",  "operator", "controller"};
bool IsRole(std::string_view role);

// Identity ID: lower-case hex of the first 16 bytes of SHA-256(public key).
std::string ID(std::span<const uint8_t> public_key);

// "ondrel://<role>/<id>".
std::string IdentityURI(std::string_view role, std::string_view id);

// The package's clock, used for issuing, peer checks, contact times and the
// controller-lost rule. nullptr restores the system clock. Returns the old one.
base::Clock* SetClock(base::Clock* clock);
base::Time Now();

// A parsed X.509 certificate (shared, immutable).
class Certificate {
 public:
  Certificate() = default;
  // Takes ownership of cert.
  explicit Certificate(X509* cert);

  X509* get() const { return x_.get(); }
  bool empty() const { return !x_; }

  base::Time NotBefore() const;
  base::Time NotAfter() const;
  bool IsEd25519() const;
  // The raw 32-byte Ed25519 public key; empty when the key is of another kind.
  base::Bytes PublicKey() const;
  // Basic constraints present with CA = true.
  bool IsCA() const;
  std::string CommonName() const;
  base::Bytes DER() const;
  std::string PEM() const;

 private:
  std::shared_ptr<X509> x_;
};

// Every certificate of every "CERTIFICATE" block, in order; other blocks are
// skipped; a certificate block that does not parse fails the whole call.
base::Result<std::vector<Certificate>> ParseCertsPEM(std::string_view pem);
// The first PEM block only, which must be a "CERTIFICATE".
base::Result<Certificate> ParseCertPEM(std::string_view pem);
base::Result<Certificate> ParseCertDER(std::span<const uint8_t> der);

// A set of trusted root certificates (immutable once built; safe to share).
class CertPool {
 public:
  CertPool() = default;
  // Every certificate of the PEM that parses; Size() tells how many were added.
  static CertPool FromPEM(std::string_view pem);
  size_t Size() const { return size_; }
  X509_STORE* get() const { return store_.get(); }
  // A copy of this pool in which any of its certificates ends a chain, not only a
  // self-signed one (for anchors such as an intermediate CA of a vendor's chain).
  // TLS peer checks keep pools that demand full chains.
  CertPool WithPartialChains() const {
    CertPool copy = *this;
    copy.partial_chains_ = true;
    return copy;
  }
  bool PartialChains() const { return partial_chains_; }

 private:
  std::shared_ptr<X509_STORE> store_;
  size_t size_ = 0;
  bool partial_chains_ = false;
};

// The extended key usage a chain must allow.
enum class Usage { kAny, kServerAuth, kClientAuth };

// Standard path validation of leaf with intermediates against pool at time t.
base::Status VerifyCert(const CertPool& pool, const Certificate& leaf,
                        const std::vector<Certificate>& intermediates, base::Time t, Usage usage);

// The chain a TLS peer presented, leaf first, as OpenSSL hands it to a certificate
// verify callback (a copy of the leaf heading the untrusted list is left out). Empty
// when no certificate was presented.
std::vector<Certificate> PresentedChain(X509_STORE_CTX* ctx);

struct Peer {
  std::string Role;
  std::string ID;
  friend bool operator==(const Peer&, const Peer&) = default;
};

// Role and ID from the certificate's one "ondrel" identity URI, checked against its key.
base::Result<Peer> PeerOf(const Certificate& cert);

// Plain Ed25519 signature check with the first certificate of the CA PEM.
base::Status VerifyCASigned(std::string_view ca_pem, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature);
// A signature by a CA certificate (signer PEM) that chains to the anchor; an
// empty signer means the anchor itself signed.
base::Status VerifyChainSigned(std::string_view anchor_pem, std::string_view signer_pem,
                               std::span<const uint8_t> message,
                               std::span<const uint8_t> signature);

}  // namespace pki
