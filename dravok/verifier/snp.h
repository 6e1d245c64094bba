// Appraiser of AMD SEV-SNP attestation reports: the VCEK's chain to the AMD root keys,
// the report's signature, chip and TCB against the VCEK, the guest policy and VMPL, and
// the binding in REPORT_DATA; vouches for "sev-snp" with the launch measurement and the
// chip's identifier.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dravok/verifier/appraiser.h"
#include "pki/cert.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace verifier {

// The certificate of the first PEM block, which must be a "CERTIFICATE".
base::Result<pki::Certificate> parseOnePEM(std::string_view text);
// The certificate's first extension with exactly this OID as an INTEGER that fits 64
// signed bits with nothing after it; nullopt otherwise.
std::optional<int64_t> extInt(const pki::Certificate& cert, std::string_view oid);

class SNPAppraiser : public Appraiser {
 public:
  pki::CertPool Roots;  // AMD root keys; any of them ends a chain
  // Lowest accepted boot loader, TEE, SNP firmware and microcode versions; zero: any.
  std::array<uint8_t, 4> MinReportedTCB{};
  std::map<std::string, bool> Revoked;  // VCEK serial numbers in decimal
  std::string Reference;
  base::Duration ValidFor{};

  base::Duration validFor() const { return ValidForOrDefault(ValidFor); }

  base::Result<Appraisal> Appraise(std::stop_token ctx, const Evidence& evidence,
                                   std::string_view binding, base::Time now) const override;
  std::string Kind() const override { return std::string(kKindSNP); }

  // The VCEK once its chain (through the ASK when given) verifies at now.
  base::Result<pki::Certificate> chain(std::string_view vcek, std::string_view ask, base::Time now) const;
};

// The report's signature (bytes 0..671, SHA-384; r and s little-endian) under key.
base::Status snpVerifySig(EVP_PKEY* key, std::span<const uint8_t> report);

}  // namespace verifier
