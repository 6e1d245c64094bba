// The certificate authority: the file CA (one tier, or an intermediate under an
// offline root), leaf issuing, CA signatures, and the root ceremonies whose root
// key exists only as Shamir shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "pki/cert.h"

namespace pki {

class CA {
 public:
  // The certificate that signs leaves: the one-tier CA, or the intermediate.
  Certificate Cert;
  // The trust anchor handed to every component: the CA's own certificate for one
  // tier, the root certificate for two.
  std::string PEM;
  bool TwoTier = false;

  // PEM of a new leaf for the public key and role (one of kRoles), valid from now
  // minus 5 minutes for lifetime (never past Cert's not-after), followed by the chain.
  base::Result<std::string> Issue(std::span<const uint8_t> public_key, std::string_view role,
                                  base::Duration lifetime) const;
  // 64-byte Ed25519 signature under the CA key.
  base::Result<base::Bytes> Sign(std::span<const uint8_t> message) const;

  struct Chained {
    base::Bytes signature;
    std::string chain;  // empty for one tier, the intermediate for two
  };
  // The signature with the chain a holder of the anchor alone needs to check it
  // (VerifyChainSigned).
  base::Result<Chained> SignChained(std::span<const uint8_t> message) const;

  // For loaders: the 64-byte key of Cert and the chain PEM.
  CA(Certificate cert, base::SecretBytes key, std::string pem, std::string chain, bool two_tier);
  CA(CA&&) = default;
  CA& operator=(CA&&) = default;

 private:
  base::SecretBytes key_;
  std::string chain_;
};

// Loads the CA in folder: two-tier when "root.pem" exists; otherwise "ca.key"
// and "ca.pem"; a new one-tier CA is created only when neither file exists.
base::Result<CA> LoadOrCreateCA(const std::filesystem::path& folder);

// ---- offline root ----

struct NewRootResult {
  std::string pem;                  // the root certificate
  std::vector<std::string> shares;  // share texts of the root key's seed
};
// A fresh root key, its self-signed certificate, and the key split into shares
// with the threshold. The key itself is wiped before returning.
base::Result<NewRootResult> NewRoot(int shares, int threshold, base::Duration lifetime);

struct IntermediateResult {
  base::SecretBytes key;  // the intermediate's 64-byte private key
  std::string pem;        // its certificate, issued by the root
};
// An intermediate CA signed by the root key rebuilt from the shares.
base::Result<IntermediateResult> NewIntermediate(const std::vector<std::string>& root_shares,
                                                 std::string_view root_pem,
                                                 base::Duration lifetime);

// A plain Ed25519 signature by the root key rebuilt from the shares.
base::Result<base::Bytes> RootSign(const std::vector<std::string>& root_shares,
                                   std::string_view root_pem, std::span<const uint8_t> message);

}  // namespace pki
