// Appraiser of Intel TDX version 4 quotes: the PCK chain to the Intel SGX root, the QE
// report's signature and its binding of the attestation key, the quote's signature, the
// TDX module and TD attributes, the binding in REPORTDATA, the PCK's platform
// identifiers and, through a hook, the platform's TCB status; vouches for "tdx" with a
// measurement over MRTD and the RTMRs and the platform's PPID.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravok/verifier/appraiser.h"
#include "pki/cert.h"

namespace verifier {

// The eight parts of a quote, as views into it.
struct TDXQuote {
  std::span<const uint8_t> header;         // 48 bytes
  std::span<const uint8_t> body;           // the TD quote body, 584 bytes
  std::span<const uint8_t> signature;      // r and s, 64 bytes
  std::span<const uint8_t> attestation_key;  // x and y, 64 bytes
  std::span<const uint8_t> qe_report;      // 384 bytes
  std::span<const uint8_t> qe_report_signature;  // 64 bytes
  std::span<const uint8_t> qe_auth_data;
  std::string_view pck_chain;              // PEM text without trailing zero bytes
};

// Checks every length of the quote; the views point into `quote`.
base::Result<TDXQuote> parseTDXQuote(std::span<const uint8_t> quote);

// Every PEM block's content as a certificate, whatever the block's type, in order.
base::Result<std::vector<pki::Certificate>> parsePEMs(std::string_view text);

// The platform identifiers of a PCK certificate's SGX extension.
struct PCKFields {
  base::Bytes ppid;
  base::Bytes fmspc;
  base::Bytes tcb;  // the TCB member's whole DER encoding
  bool present = false;  // PPID and FMSPC both non-empty
};
PCKFields pckFields(const pki::Certificate& cert);

class TDXAppraiser : public Appraiser {
 public:
  // The TCB status check: FMSPC (lower-case hex), the PCK's TCB member (DER) and the
  // quote's TEE_TCB_SVN; an error refuses the quote. Must allow concurrent calls.
  using CollateralFunc = std::function<base::Status(std::string_view fmspc_hex, std::span<const uint8_t> tcb_der,
                                                    std::span<const uint8_t> tee_tcb_svn)>;

  pki::CertPool Roots;                        // Intel SGX root CAs; any of them ends a chain
  std::map<std::string, bool> RevokedPCK;     // serial numbers in decimal
  std::map<std::string, bool> AllowedMRSEAM;  // 96 hex digits; empty allows every module
  CollateralFunc Collateral;
  bool AllowNoCollateral = false;
  std::string Reference;
  base::Duration ValidFor{};

  base::Duration validFor() const { return ValidForOrDefault(ValidFor); }

  base::Result<Appraisal> Appraise(std::stop_token ctx, const Evidence& evidence,
                                   std::string_view binding, base::Time now) const override;
  std::string Kind() const override { return std::string(kKindTDX); }
};

}  // namespace verifier
