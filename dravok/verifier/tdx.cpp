/*
 * Appraises a TDX quote by following trust from the configured roots to the PCK certificate, from
 * there to the QE report, then to the attestation key and last to the quote's header and body.
 * parseTDXQuote first checks the lengths and cuts the quote into views, which stay valid only
 * while the decoded evidence lives. The body's fields are judged only after its signature holds.
 * The platform identifiers come from the PCK certificate through pckFields, and the first failed
 * check ends the appraisal with an error.
 */
#include "dravok/verifier/tdx.h"

#include <openssl/x509.h>

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"
#include "dravok/verifier/crypto.h"
#include "dravok/verifier/der.h"

namespace verifier {

namespace {

using base::Err;

// Header, body and the 4-byte signature length: 48 + 584 + 4 = 636. The offsets down to kAuthData
// count from the start of the quote and follow on from each other, such as 636 + 64 = 700 and 770
// + 384 = 1154.
constexpr size_t kMinQuote = 636;
constexpr size_t kHeaderSize = 48;
constexpr size_t kBodySize = 584;
constexpr size_t kSigDataLen = 632;
constexpr size_t kSignature = 636;
constexpr size_t kAttestKey = 700;
constexpr size_t kCertType = 764;
constexpr size_t kCertSize = 766;
constexpr size_t kQEReport = 770;
constexpr size_t kQEReportSize = 384;
constexpr size_t kQESignature = 1154;
constexpr size_t kAuthSize = 1218;
constexpr size_t kAuthData = 1220;

// Offsets within the TD quote body.
constexpr size_t kTeeTcbSvn = 0;
constexpr size_t kMRSEAM = 16;
constexpr size_t kSEAMAttributes = 112;
constexpr size_t kTDAttributes = 120;
constexpr size_t kMRTD = 136;
constexpr size_t kRTMRs = 328;
constexpr size_t kBodyReportData = 520;
// Offsets within the QE report.
constexpr size_t kQEAttributes = 48;
constexpr size_t kQEReportData = 320;

constexpr std::string_view kSGXExtension = "1.2.840.113741.1.13.1";

struct TDXEvidence {
  base::Bytes quote;
  BASE_JSON_FIELDS(Field("quote", &TDXEvidence::quote));
};

}  // namespace

base::Result<TDXQuote> parseTDXQuote(std::span<const uint8_t> q) {
  const size_t n = q.size();
  if (n < kMinQuote) return Err("tdx: quote too short");
  if (uint16_t v = LE16(q, 0); v != 4) return Err(base::StrCat("tdx: quote version ", v, " not supported"));
  if (LE16(q, 2) != 2) return Err("tdx: attestation key is not ECDSA P-256");
  if (LE32(q, 4) != 129) return Err("tdx: not a TDX quote");
  uint32_t sig_len = LE32(q, kSigDataLen);
  // The minimum 134 is 64 + 64 + 2 + 4, so n is at least 770 and the type and size read next are
  // in range.
  if (sig_len != n - kMinQuote || sig_len < 134) return Err("tdx: signature data length is wrong");
  if (LE16(q, kCertType) != 6) return Err("tdx: unexpected certification data type");
  uint32_t cert_len = LE32(q, kCertSize);
  // The minimum 450 is 384 + 64 + 2, so n is at least 1220. That keeps the read at kAuthSize in
  // range and n - kAuthData from wrapping.
  if (cert_len != n - kQEReport || cert_len < 450) return Err("tdx: certification data length is wrong");
  const size_t g = LE16(q, kAuthSize);
  // The 6 bytes are the inner type (2) and size (4) that follow the g bytes of authentication
  // data.
  if (n - kAuthData < g + 6) return Err("tdx: QE authentication data is truncated");
  if (LE16(q, kAuthData + g) != 5) return Err("tdx: certificate chain is not PCK PEM");
  if (LE32(q, kAuthData + g + 2) != n - kAuthData - 6 - g) return Err("tdx: certificate data length is wrong");

  TDXQuote out;
  out.header = q.subspan(0, kHeaderSize);
  out.body = q.subspan(kHeaderSize, kBodySize);
  out.signature = q.subspan(kSignature, 64);
  out.attestation_key = q.subspan(kAttestKey, 64);
  out.qe_report = q.subspan(kQEReport, kQEReportSize);
  out.qe_report_signature = q.subspan(kQESignature, 64);
  out.qe_auth_data = q.subspan(kAuthData, g);
  std::span<const uint8_t> chain = q.subspan(kAuthData + g + 6);
  // Zero bytes after the PEM text are dropped; a chain of nothing but zeros becomes empty and is
  // refused by the caller.
  size_t len = chain.size();
  while (len > 0 && chain[len - 1] == 0) len--;
  out.pck_chain = base::AsString(chain.subspan(0, len));
  return out;
}

// The first block that does not parse fails the whole call. Text without blocks gives an empty
// vector, not an error, so callers must check for that.
base::Result<std::vector<pki::Certificate>> parsePEMs(std::string_view text) {
  std::vector<pki::Certificate> out;
  for (const auto& block : PemBlocks(text)) out.push_back(BASE_TRY(pki::ParseCertDER(block.data)));
  return out;
}

// Fills a separate result and returns it only once the whole extension has parsed; malformed DER
// gives empty fields with present false. Unknown members are skipped, and a repeated one replaces
// the earlier value.
PCKFields pckFields(const pki::Certificate& cert) {
  PCKFields out;
  auto value = ExtensionValue(cert, kSGXExtension);
  if (!value) return out;
  static const base::Bytes kPPID = der::EncodeOID("1.2.840.113741.1.13.1.1");
  static const base::Bytes kTCB = der::EncodeOID("1.2.840.113741.1.13.1.2");
  static const base::Bytes kFMSPC = der::EncodeOID("1.2.840.113741.1.13.1.4");
  der::Reader top(*value);
  auto seq = top.Next();
  if (!seq || seq->tag != der::kSequence || !top.Empty()) return out;
  PCKFields found;
  der::Reader members(seq->content);
  while (!members.Empty()) {
    auto pair = members.Next();
    if (!pair || pair->tag != der::kSequence) return out;
    der::Reader inner(pair->content);
    auto oid = inner.Next();
    auto val = inner.Next();
    if (!oid || oid->tag != der::kOID || !val || !inner.Empty()) return out;
    auto same = [&](const base::Bytes& want) { return std::ranges::equal(oid->content, want); };
    if (same(kPPID))
      found.ppid.assign(val->content.begin(), val->content.end());
    else if (same(kFMSPC))
      found.fmspc.assign(val->content.begin(), val->content.end());
    else if (same(kTCB))
      found.tcb.assign(val->whole.begin(), val->whole.end());
  }
  // A missing TCB member does not clear this; the collateral hook then gets an empty span.
  found.present = !found.ppid.empty() && !found.fmspc.empty();
  return found;
}

base::Result<Appraisal> TDXAppraiser::Appraise(std::stop_token, const Evidence& evidence,
                                               std::string_view binding, base::Time now) const {
  auto ev = base::json::Decode<TDXEvidence>(base::AsString(evidence.Blob));
  if (!ev) return Err("tdx: bad evidence");
  TDXQuote q = BASE_TRY(parseTDXQuote(ev->quote));
  if (Roots.Size() == 0) return Err("tdx: no root certificate configured");
  auto certs = parsePEMs(q.pck_chain);
  if (!certs || certs->empty()) return Err("tdx: bad PCK certificate chain");
  // The PCK certificate must come first in the chain; the others only serve as intermediates.
  const pki::Certificate pck = certs->front();
  std::vector<pki::Certificate> intermediates(certs->begin() + 1, certs->end());
  // Partial chains let a pool certificate that is not self-signed, such as the platform CA, end
  // the chain.
  if (auto st = pki::VerifyCert(Roots.WithPartialChains(), pck, intermediates, now, pki::Usage::kAny); !st)
    return Err(st.error().Wrap("tdx: PCK chain"));
  if (auto it = RevokedPCK.find(SerialDecimal(pck)); it != RevokedPCK.end() && it->second)
    return Err("tdx: PCK certificate is revoked");
  // Borrowed from pck, which must outlive it; it is not freed here.
  EVP_PKEY* pck_key = X509_get0_pubkey(pck.get());
  if (CurveOf(pck_key) != "prime256v1") return Err("tdx: PCK is not a P-256 key");
  if (!verifyRS(pck_key, q.qe_report, q.qe_report_signature)) return Err("tdx: QE report signature is not valid");

  Hasher bind(Hasher::kSHA256);
  bind.Update(q.attestation_key);
  bind.Update(q.qe_auth_data);
  base::Bytes key_hash = bind.Final();
  auto qe_data = q.qe_report.subspan(kQEReportData, 64);
  // The QE report data must be the 32-byte SHA-256 followed by 32 zero bytes. This ties the key,
  // which the PCK does not sign directly, to the signed QE report.
  if (!std::equal(key_hash.begin(), key_hash.end(), qe_data.begin()) ||
      !std::all_of(qe_data.begin() + 32, qe_data.end(), [](uint8_t b) { return b == 0; }))
    return Err("tdx: attestation key is not bound by the QE report");
  if (q.qe_report[kQEAttributes] & 0x02) return Err("tdx: quoting enclave is a debug enclave");
  auto att_key = p256Pub(q.attestation_key);
  if (!att_key) return Err(att_key.error().Wrap("tdx: attestation key"));
  // One span over both parts works because the body directly follows the header in the quote: 48 +
  // 584 = 632 bytes.
  std::span<const uint8_t> signed_part(q.header.data(), kHeaderSize + kBodySize);
  if (!verifyRS(att_key->get(), signed_part, q.signature)) return Err("tdx: quote signature is not valid");

  std::string mrseam = base::HexEncode(q.body.subspan(kMRSEAM, 48));
  if (!AllowedMRSEAM.empty()) {
    auto it = AllowedMRSEAM.find(mrseam);
    // An entry set to false refuses the module just as a missing one does.
    if (it == AllowedMRSEAM.end() || !it->second) return Err("tdx: TDX module is not on the allowlist");
  }
  auto seam_attr = q.body.subspan(kSEAMAttributes, 8);
  if (!std::all_of(seam_attr.begin(), seam_attr.end(), [](uint8_t b) { return b == 0; }))
    return Err("tdx: SEAM attributes are not clear");
  // Only bit 0 counts: a first byte of 0xfe passes, 0x01 does not.
  if (q.body[kTDAttributes] & 0x01) return Err("tdx: trust domain allows debugging");
  auto want = ReportDataFor(binding);
  if (!std::equal(want.begin(), want.end(), q.body.begin() + kBodyReportData))
    return Err("tdx: report data does not match the nonce");

  PCKFields ids = pckFields(pck);
  if (!ids.present) return Err("tdx: PCK certificate lacks platform identifiers");
  // A configured hook is called even when AllowNoCollateral is set; the flag matters only without
  // one.
  if (Collateral) {
    if (auto st = Collateral(base::HexEncode(ids.fmspc), ids.tcb, q.body.subspan(kTeeTcbSvn, 16)); !st)
      return Err(st.error().Wrap("tdx: TCB status"));
  } else if (!AllowNoCollateral) {
    return Err("tdx: no TCB collateral check configured");
  }

  // Hashes MRTD and then the RTMRs, 48 + 192 bytes. The order is part of the measurement, so
  // changing it changes every expected value.
  Hasher m(Hasher::kSHA384);
  m.Update(q.body.subspan(kMRTD, 48));
  m.Update(q.body.subspan(kRTMRs, 192));
  Appraisal out;
  out.CPU = "tdx";
  out.Devices.push_back("tdx:" + base::HexEncode(ids.ppid));
  out.Measurement = base::HexEncode(m.Final());
  out.NotAfter = now + validFor();
  // The appraisal must not outlive the PCK certificate.
  if (pck.NotAfter() < out.NotAfter) out.NotAfter = pck.NotAfter();
  out.Reference = Reference;
  return out;
}

}  // namespace verifier
