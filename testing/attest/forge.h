// Attestation evidence forge for tests: NVIDIA attestation tokens, SEV-SNP reports with
// an AMD-like certificate chain, and TDX quotes with an Intel-like PCK chain, all made at
// run time with OpenSSL. Keys and the vendor-like chains are made once per test binary.
//
// Field offsets below are those of the vendors' published layouts, written down here on
// their own so that a test of a parser does not reuse the parser's constants.
//
//   auto set = attestforge::ValidNVIDIA(gpu_nonce, now, 2);
//   set.devices[1].payload["dbgstat"] = "enabled";
//   verifier::Evidence item{"nvidia-gpu", base::ToBytes(set.Blob())};
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/time.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace attestforge {

using Bytes = base::Bytes;
using KeyRef = std::shared_ptr<EVP_PKEY>;

// Fresh keys (P-384, P-256, RSA 2048).
KeyRef NewP384();
KeyRef NewP256();
KeyRef NewRSA();
// PEM ("PUBLIC KEY") of a key's public half.
std::string PublicPEM(EVP_PKEY* key);
// PEM ("PRIVATE KEY") of a whole key, and the key back from it (nullptr when it does
// not parse): how a fake program signs with the key a test trusts.
std::string PrivatePEM(EVP_PKEY* key);
KeyRef ParsePrivatePEM(std::string_view pem);

// The start and end of the forged CA certificates; leaves default to the same window.
base::Time ChainStart();  // 2020-01-01
base::Time ChainEnd();    // 2040-01-01

// ---------------------------------------------------------------- NVIDIA

inline constexpr std::string_view kNVIDIAKid = "k1";
inline constexpr std::string_view kNVIDIAIssuer = "https://nras.test/attest";
// The P-384 key that signs the tokens under kid "k1".
KeyRef NVIDIAKey();

struct JWT {
  nlohmann::json header;   // {"alg":"ES384","kid":"k1"}
  nlohmann::json payload;
  KeyRef key;              // signs the token; NVIDIAKey() by default
  std::string raw;         // when set, used verbatim instead of signing
  // header.payload.signature, each unpadded base64url; r and s big-endian, 48 bytes each.
  std::string Compact() const;
};

// header.payload.signature of the given JSON texts, signed like JWT::Compact.
std::string SignCompact(std::string_view header_json, std::string_view payload_json, EVP_PKEY* key);

struct NVIDIASet {
  JWT overall;
  std::vector<JWT> devices;
  // {"overall": ..., "devices": [...]}
  std::string Blob() const;
};

// A set that a verifier trusting NVIDIAKey() under "k1" and kNVIDIAIssuer accepts for
// the GPU nonce at now: tokens issued a minute ago, expiring in two hours, one submods
// member per device, ueids "gpu-0", "gpu-1", ...
NVIDIASet ValidNVIDIA(std::string_view gpu_nonce, base::Time now, int devices = 1);

// ---------------------------------------------------------------- SEV-SNP

namespace snp {
inline constexpr size_t kReportSize = 1184;
inline constexpr size_t kVersion = 0;        // 4 bytes
inline constexpr size_t kPolicy = 8;         // 8 bytes
inline constexpr size_t kVMPL = 48;          // 4 bytes
inline constexpr size_t kSignatureAlgo = 52; // 4 bytes
inline constexpr size_t kReportData = 80;    // 64 bytes
inline constexpr size_t kMeasurement = 144;  // 48 bytes
inline constexpr size_t kReportedTCB = 384;  // 8 bytes
inline constexpr size_t kChipID = 416;       // 64 bytes
inline constexpr size_t kSignedBytes = 672;
inline constexpr size_t kSigR = 672;         // 72 bytes, little-endian
inline constexpr size_t kSigS = 744;         // 72 bytes, little-endian
inline constexpr uint64_t kPolicyReservedBit = uint64_t{1} << 17;
inline constexpr uint64_t kPolicyDebugBit = uint64_t{1} << 19;
inline constexpr std::string_view kVCEKGUID = "63da758d-e664-4564-adc5-f4b93be8accd";
inline constexpr std::string_view kASKGUID = "4ab7b379-bbac-4fe4-a02f-05aef327c782";
inline constexpr std::string_view kARKGUID = "c0b406a4-a803-4952-9743-3fb6014cd0ae";
}  // namespace snp

// The report's fields the appraiser reads; Build lays them out (unsigned).
struct SNPReport {
  uint32_t version = 2;
  uint64_t policy = snp::kPolicyReservedBit;
  uint32_t vmpl = 0;
  uint32_t signature_algo = 1;
  std::array<uint8_t, 64> report_data{};
  std::array<uint8_t, 48> measurement{};
  std::array<uint8_t, 8> reported_tcb{};
  std::array<uint8_t, 64> chip_id{};
  Bytes Build() const;
};

// What a VCEK certificate says.
struct VCEKSpec {
  std::optional<Bytes> hwid;  // the hwID extension's raw value; nullopt leaves it out
  // Boot loader, TEE, SNP firmware, microcode as DER INTEGERs; nullopt leaves one out.
  std::array<std::optional<int64_t>, 4> tcb;
  KeyRef key;            // P-384 by default (the forge's VCEK key)
  base::Time not_before; // default ChainStart()
  base::Time not_after;  // default ChainEnd()
  int64_t serial = 7;
};

// ARK (self-signed) -> ASK (both RSA-PSS with SHA-384) -> the default VCEK.
struct SNPChain {
  std::string ark_pem, ask_pem;
  KeyRef vcek_key;         // P-384
  VCEKSpec vcek_spec;      // the default VCEK's spec (chip ID and TCB below)
  std::string vcek_pem;
  std::array<uint8_t, 64> chip_id;
  std::array<uint8_t, 8> reported_tcb;  // matches vcek_spec.tcb
};
const SNPChain& SNP();
// A VCEK issued by the forge's ASK.
std::string MakeVCEK(const VCEKSpec& spec);

// A report of SNP()'s chip and TCB carrying report_data, signed with the VCEK key.
SNPReport ValidSNPReport(const std::array<uint8_t, 64>& report_data);
// Writes r and s (72 bytes each, little-endian) over bytes 0..671 signed with key.
void SignSNP(Bytes& report, EVP_PKEY* key);
// {"report": base64, "vcek": PEM, "ask": PEM (left out when empty)}
std::string SNPBlob(const Bytes& report, std::string_view vcek_pem, std::string_view ask_pem);
// The host's certificate table: 24-byte entries (GUID in mixed-endian layout, offset and
// length as little-endian 32-bit numbers), an all-zero entry unless `terminate` is
// false, then the certificates' DER bytes.
Bytes CertTable(const std::vector<std::pair<std::string, Bytes>>& entries, bool terminate = true);

// ---------------------------------------------------------------- TDX

namespace tdx {
inline constexpr size_t kHeaderSize = 48;
inline constexpr size_t kBodySize = 584;
inline constexpr size_t kVersion = 0;           // 2 bytes
inline constexpr size_t kKeyType = 2;           // 2 bytes
inline constexpr size_t kTEEType = 4;           // 4 bytes
inline constexpr size_t kBody = 48;
inline constexpr size_t kSigDataLen = 632;      // 4 bytes
inline constexpr size_t kSignature = 636;       // 64 bytes
inline constexpr size_t kAttestKey = 700;       // 64 bytes
inline constexpr size_t kCertType = 764;        // 2 bytes
inline constexpr size_t kCertSize = 766;        // 4 bytes
inline constexpr size_t kQEReport = 770;        // 384 bytes
inline constexpr size_t kQESignature = 1154;    // 64 bytes
inline constexpr size_t kAuthSize = 1218;       // 2 bytes
inline constexpr size_t kAuthData = 1220;
// Within the TD quote body.
inline constexpr size_t kTeeTcbSvn = 0;         // 16 bytes
inline constexpr size_t kMRSEAM = 16;           // 48 bytes
inline constexpr size_t kSEAMAttributes = 112;  // 8 bytes
inline constexpr size_t kTDAttributes = 120;    // 8 bytes
inline constexpr size_t kMRTD = 136;            // 48 bytes
inline constexpr size_t kRTMR0 = 328;           // 4 x 48 bytes
inline constexpr size_t kBodyReportData = 520;  // 64 bytes
// Within the QE report.
inline constexpr size_t kQEAttributes = 48;     // 16 bytes
inline constexpr size_t kQEReportData = 320;    // 64 bytes
}  // namespace tdx

// What a PCK certificate says.
struct PCKSpec {
  Bytes ppid;                  // 16 bytes by default; empty leaves the member out
  Bytes fmspc;                 // 6 bytes by default; empty leaves the member out
  std::optional<Bytes> sgx_extension;  // replaces the whole extension value when set
  KeyRef key;                  // P-256 by default (the forge's PCK key)
  base::Time not_before;       // default ChainStart()
  base::Time not_after;        // default ChainEnd()
  int64_t serial = 11;
};

// Root (self-signed) -> platform CA -> the default PCK, all ECDSA P-256 with SHA-256.
struct TDXChain {
  std::string root_pem, ca_pem;
  KeyRef pck_key;
  PCKSpec pck_spec;
  std::string pck_pem;
  KeyRef attestation_key;  // the quoting enclave's P-256 key
};
const TDXChain& TDX();
// A PCK issued by the forge's platform CA.
std::string MakePCK(const PCKSpec& spec);
// The DER of the SGX extension value (SEQUENCE OF SEQUENCE {OID, value}) of a spec.
Bytes SGXExtension(const PCKSpec& spec);
// The TCB member's DER as MakePCK writes it.
Bytes PCKTCBMember();

struct TDXQuote {
  uint16_t version = 4;
  uint16_t key_type = 2;
  uint32_t tee_type = 0x81;
  std::array<uint8_t, 16> tee_tcb_svn{};
  std::array<uint8_t, 48> mrseam{};
  std::array<uint8_t, 8> seam_attributes{};
  std::array<uint8_t, 8> td_attributes{};
  std::array<uint8_t, 48> mrtd{};
  std::array<std::array<uint8_t, 48>, 4> rtmr{};
  std::array<uint8_t, 64> report_data{};
  std::array<uint8_t, 16> qe_attributes{};
  Bytes qe_auth_data;          // 32 bytes by default
  std::string pck_chain;       // PCK then CA, PEM
  size_t trailing_zeros = 1;   // zero bytes after the chain, counted by the inner size
  KeyRef attestation_key;      // signs header and body
  KeyRef pck_key;              // signs the QE report
  // Lays the quote out, binds the attestation key in the QE report and signs both.
  Bytes Build() const;
};

// A quote of the forge's chain carrying report_data.
TDXQuote ValidTDXQuote(const std::array<uint8_t, 64>& report_data);
// Signs the QE report with pck_key and header and body with attestation_key again, in
// place, after a test changed bytes (the QE binding is left as it is).
void ResignTDX(Bytes& quote, EVP_PKEY* pck_key, EVP_PKEY* attestation_key);
// {"quote": base64}
std::string TDXBlob(const Bytes& quote);

}  // namespace attestforge
