/*
 * Appraises an AMD SEV-SNP attestation report sent as JSON together with its VCEK certificate and
 * an optional ASK. Appraise checks size, version and algorithm, has chain() verify the certificate
 * up to a configured root, and uses that certificate's key to verify the report's signature. Only
 * then does it match chip and TCB with the certificate and check policy, VMPL and report data. The
 * first mismatch ends it with an error, so an Appraisal is built only from a report that passed
 * every check.
 */
#include "dravok/verifier/snp.h"

#include <openssl/x509.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "dravok/verifier/crypto.h"
#include "dravok/verifier/der.h"

namespace verifier {

namespace {

using base::Err;

// Byte offsets into the report; its integers are read as little-endian.
constexpr size_t kReportSize = 1184;
constexpr size_t kVersion = 0;
constexpr size_t kPolicy = 8;
constexpr size_t kVMPL = 48;
constexpr size_t kSigAlgo = 52;
constexpr size_t kReportData = 80;
constexpr size_t kMeasurement = 144;
constexpr size_t kReportedTCB = 384;
constexpr size_t kChipID = 416;
// The signature starts where the signed part ends, at 672: R takes 72 bytes, so S starts at 744.
constexpr size_t kSignedSize = 672;
constexpr size_t kSigR = 672;
constexpr size_t kSigS = 744;
constexpr size_t kSigComponent = 72;

constexpr uint64_t kPolicyReserved = uint64_t{1} << 17;
constexpr uint64_t kPolicyDebug = uint64_t{1} << 19;

constexpr std::string_view kHwID = "1.3.6.1.4.1.3704.1.4";
// The VCEK's TCB extensions and the REPORTED_TCB byte each is compared with. This is
// the layout of report versions 2 to 5 on the chips that produce them; a chip whose
// TCB is laid out otherwise fails the comparison (closed).
struct TCBComponent {
  std::string_view oid;
  size_t byte;
};
// The position in this table is also the index into MinReportedTCB, so the two must keep the same
// order.
constexpr TCBComponent kTCB[4] = {{"1.3.6.1.4.1.3704.1.3.1", 0},
                                  {"1.3.6.1.4.1.3704.1.3.2", 1},
                                  {"1.3.6.1.4.1.3704.1.3.3", 6},
                                  {"1.3.6.1.4.1.3704.1.3.8", 7}};

struct SNPEvidence {
  base::Bytes report;
  std::string vcek;
  std::string ask;
  BASE_JSON_FIELDS(Field("report", &SNPEvidence::report), Field("vcek", &SNPEvidence::vcek),
                   Field("ask", &SNPEvidence::ask, OmitEmpty));
};

}  // namespace

// Only the first PEM block is looked at, and it must be a certificate.
base::Result<pki::Certificate> parseOnePEM(std::string_view text) {
  auto blocks = PemBlocks(text, 1);
  if (blocks.empty() || blocks[0].type != "CERTIFICATE") return Err("not a PEM certificate");
  return pki::ParseCertDER(blocks[0].data);
}

// An absent extension gives no value, which Appraise treats as a TCB mismatch.
std::optional<int64_t> extInt(const pki::Certificate& cert, std::string_view oid) {
  auto value = ExtensionValue(cert, oid);
  if (!value) return std::nullopt;
  return der::ParseInt64(*value);
}

// The size check (744 + 72 = 816 bytes) keeps the subspans in range for any caller. R and S are
// stored little-endian and turned round for the ECDSA check.
base::Status snpVerifySig(EVP_PKEY* key, std::span<const uint8_t> report) {
  if (report.size() < kSigS + kSigComponent) return Err("snp: report signature is not valid");
  base::Bytes digest = Digest(Hasher::kSHA384, report.subspan(0, kSignedSize));
  base::Bytes r = leBig(report.subspan(kSigR, kSigComponent));
  base::Bytes s = leBig(report.subspan(kSigS, kSigComponent));
  if (!VerifyECDSA(key, digest, r, s)) return Err("snp: report signature is not valid");
  return base::Ok();
}

// Without an ASK in the evidence, the VCEK has to chain directly to an entry in Roots.
base::Result<pki::Certificate> SNPAppraiser::chain(std::string_view vcek_text, std::string_view ask_text,
                                                   base::Time now) const {
  auto vcek = parseOnePEM(vcek_text);
  if (!vcek) return Err(vcek.error().Wrap("snp: vcek"));
  std::vector<pki::Certificate> intermediates;
  if (!ask_text.empty()) {
    auto ask = parseOnePEM(ask_text);
    if (!ask) return Err(ask.error().Wrap("snp: ask"));
    intermediates.push_back(std::move(*ask));
  }
  if (Roots.Size() == 0) return Err("snp: no root certificate configured");
  auto st = pki::VerifyCert(Roots.WithPartialChains(), *vcek, intermediates, now, pki::Usage::kAny);
  if (!st) return Err(st.error().Wrap("snp: certificate chain"));
  return vcek;
}

base::Result<Appraisal> SNPAppraiser::Appraise(std::stop_token, const Evidence& evidence,
                                               std::string_view binding, base::Time now) const {
  auto ev = base::json::Decode<SNPEvidence>(base::AsString(evidence.Blob));
  if (!ev) return Err("snp: bad evidence");
  const base::Bytes& report = ev->report;
  // The exact size keeps every fixed offset used below within the report.
  if (report.size() != kReportSize)
    return Err(base::StrCat("snp: report is ", report.size(), " bytes, want ", kReportSize));
  uint32_t version = LE32(report, kVersion);
  if (version < 2 || version > 5) return Err(base::StrCat("snp: report version ", version, " not supported"));
  if (LE32(report, kSigAlgo) != 1) return Err("snp: signature algorithm is not ECDSA P-384");

  pki::Certificate vcek = BASE_TRY(chain(ev->vcek, ev->ask, now));
  if (auto it = Revoked.find(SerialDecimal(vcek)); it != Revoked.end() && it->second)
    return Err("snp: VCEK is revoked");
  // Borrowed from vcek, which must stay alive while the key is in use.
  EVP_PKEY* key = X509_get0_pubkey(vcek.get());
  if (CurveOf(key) != "secp384r1") return Err("snp: VCEK is not a P-384 key");
  BASE_TRY(snpVerifySig(key, report));

  // Ties the report to its certificate: a VCEK issued for another chip is refused even if its
  // chain is valid.
  std::span<const uint8_t> chip_id(report.data() + kChipID, 64);
  auto hwid = ExtensionValue(vcek, kHwID);
  if (!hwid || hwid->size() != 64 || !std::equal(hwid->begin(), hwid->end(), chip_id.begin()))
    return Err("snp: VCEK is for another chip than the report's");
  for (size_t i = 0; i < 4; i++) {
    // For i = 2 this reads byte 384 + 6 = 390. The certificate must hold exactly this value, and
    // the minimum is checked separately.
    uint8_t reported = report[kReportedTCB + kTCB[i].byte];
    auto cert_value = extInt(vcek, kTCB[i].oid);
    if (!cert_value || *cert_value != reported) return Err("snp: VCEK TCB differs from the report's");
    if (reported < MinReportedTCB[i])
      return Err(base::StrCat("snp: reported TCB component ", i, " is ", int{reported}, ", below the minimum ",
                              int{MinReportedTCB[i]}));
  }
  uint64_t policy = LE64(report, kPolicy);
  if (policy & kPolicyDebug) return Err("snp: guest allows debugging");
  if (!(policy & kPolicyReserved)) return Err("snp: policy reserved bit is not set");
  if (LE32(report, kVMPL) != 0) return Err("snp: report is not from VMPL 0");
  // Compares all bytes of the expected report data, so a report made for another nonce, GPU digest
  // or end-to-end key fails here.
  auto want = ReportDataFor(binding);
  if (!std::equal(want.begin(), want.end(), report.begin() + kReportData))
    return Err("snp: report data does not match the nonce");

  Appraisal out;
  out.CPU = "sev-snp";
  out.Devices.push_back("snp:" + base::HexEncode(chip_id));
  out.Measurement = base::HexEncode(std::span(report.data() + kMeasurement, 48));
  // The appraisal ends with its validity period or with the VCEK, whichever comes first.
  out.NotAfter = now + validFor();
  if (vcek.NotAfter() < out.NotAfter) out.NotAfter = vcek.NotAfter();
  out.Reference = Reference;
  return out;
}

}  // namespace verifier
