// Published SEV-SNP and TDX evidence from real hardware, with the vendors' root
// certificates: the chain and signature steps must accept it, a later step refuses it.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "dravok/verifier/crypto.h"
#include "dravok/verifier/snp.h"
#include "dravok/verifier/tdx.h"
#include "testing/attest/forge.h"

namespace verifier {
namespace {

using attestforge::Bytes;

// Inside every certificate's validity, so the samples never expire.
const base::Time kAt = base::Time::FromUnix(1704067200);  // 2024-01-01
const std::string kBinding = BoundNonce("n-1", GPUDigest({}), "");

Bytes ReadData(const char* name) {
  const char* src = std::getenv("DV_SOURCE_DIR");
  std::filesystem::path dir = src ? std::filesystem::path(src) / "dravok/verifier/testdata"
                                  : std::filesystem::path("dravok/verifier/testdata");
  auto got = base::ReadFile(dir / name);
  if (!got) ADD_FAILURE() << name << ": " << got.error().message();
  return got ? base::ToBytes(*got) : Bytes{};
}

struct SNPSample {
  Bytes report = ReadData("snp-report-milan.bin");
  pki::Certificate vcek;
  std::string ark_pem, ask_pem;
  SNPSample() {
    vcek = *pki::ParseCertDER(ReadData("snp-vcek-milan.der"));
    auto certs = *pki::ParseCertsPEM(base::AsString(ReadData("snp-ask-ark-milan.pem")));
    for (const auto& c : certs) (c.CommonName() == "ARK-Milan" ? ark_pem : ask_pem) = c.PEM();
  }
  Evidence Item(bool with_ask = true) const {
    return Evidence{"sev-snp-report", base::ToBytes(attestforge::SNPBlob(report, vcek.PEM(), with_ask ? ask_pem : ""))};
  }
};

TEST(GenuineSNPTest, MilanReportPassesChainSignatureChipAndTCB) {
  SNPSample s;
  ASSERT_FALSE(s.ark_pem.empty());
  ASSERT_FALSE(s.ask_pem.empty());
  SNPAppraiser a;
  a.Roots = pki::CertPool::FromPEM(s.ark_pem);
  auto got = a.Appraise({}, s.Item(), kBinding, kAt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "snp: guest allows debugging");

  // The steps before the policy, one by one.
  auto vcek = a.chain(s.vcek.PEM(), s.ask_pem, kAt);
  ASSERT_TRUE(vcek) << vcek.error().message();
  EXPECT_TRUE(snpVerifySig(X509_get0_pubkey(vcek->get()), s.report));
  Bytes tampered = s.report;
  tampered[attestforge::snp::kMeasurement] ^= 1;
  EXPECT_FALSE(snpVerifySig(X509_get0_pubkey(vcek->get()), tampered));
  // Without the ASK the chain does not reach the ARK.
  auto no_ask = a.Appraise({}, s.Item(false), kBinding, kAt);
  ASSERT_FALSE(no_ask);
  EXPECT_EQ(no_ask.error().message().rfind("snp: certificate chain: ", 0), 0u) << no_ask.error().message();
  // Past the VCEK's end (2029-09-24) the chain fails.
  auto late = a.Appraise({}, s.Item(), kBinding, base::Time::FromUnix(1893456000));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "snp: certificate chain: x509: certificate has expired");
}

TEST(GenuineSNPTest, ForgeOffsetsMatchTheReport) {
  namespace off = attestforge::snp;
  SNPSample s;
  const Bytes& r = s.report;
  ASSERT_EQ(r.size(), off::kReportSize);
  auto le32 = [&](size_t at) { return r[at] | r[at + 1] << 8 | r[at + 2] << 16 | r[at + 3] << 24; };
  EXPECT_EQ(le32(off::kVersion), 2);
  EXPECT_EQ(le32(off::kSignatureAlgo), 1);
  EXPECT_EQ(le32(off::kVMPL), 0);
  EXPECT_EQ(le32(off::kPolicy), 0x0b0000);
  EXPECT_TRUE(le32(off::kPolicy) & off::kPolicyDebugBit);
  EXPECT_TRUE(le32(off::kPolicy) & off::kPolicyReservedBit);
  // The chip ID and TCB bytes where the forge writes them agree with the VCEK.
  auto hwid = ExtensionValue(s.vcek, "1.3.6.1.4.1.3704.1.4");
  ASSERT_TRUE(hwid);
  EXPECT_EQ(*hwid, Bytes(r.begin() + off::kChipID, r.begin() + off::kChipID + 64));
  const std::pair<const char*, size_t> tcb[] = {{"1.3.6.1.4.1.3704.1.3.1", 0},
                                                {"1.3.6.1.4.1.3704.1.3.2", 1},
                                                {"1.3.6.1.4.1.3704.1.3.3", 6},
                                                {"1.3.6.1.4.1.3704.1.3.8", 7}};
  for (auto [oid, byte] : tcb) EXPECT_EQ(extInt(s.vcek, oid), r[off::kReportedTCB + byte]) << oid;
  // The signature where the forge writes it verifies over the forge's signed bytes.
  Bytes digest = Digest(Hasher::kSHA384, std::span(r.data(), off::kSignedBytes));
  EXPECT_TRUE(VerifyECDSA(X509_get0_pubkey(s.vcek.get()), digest, leBig(std::span(r.data() + off::kSigR, 72)),
                          leBig(std::span(r.data() + off::kSigS, 72))));
}

struct TDXSample {
  Bytes uncut = ReadData("tdx-quote-v4-spr.bin");
  Bytes quote;  // cut after the signature data
  TDXSample() {
    if (uncut.size() < 636) return;
    size_t sig_len = uncut[632] | uncut[633] << 8 | uncut[634] << 16 | size_t{uncut[635]} << 24;
    quote.assign(uncut.begin(), uncut.begin() + static_cast<ptrdiff_t>(std::min(uncut.size(), 636 + sig_len)));
  }
};

TEST(GenuineTDXTest, SapphireRapidsQuotePassesChainAndSignatures) {
  TDXSample s;
  ASSERT_EQ(s.uncut.size(), s.quote.size() + 39);
  TDXAppraiser a;
  a.Roots = pki::CertPool::FromPEM(base::AsString(ReadData("tdx-sgx-root-ca.pem")));
  ASSERT_EQ(a.Roots.Size(), 1u);
  auto got = a.Appraise({}, Evidence{"tdx-quote", base::ToBytes(attestforge::TDXBlob(s.quote))}, kBinding, kAt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "tdx: report data does not match the nonce");

  auto uncut = a.Appraise({}, Evidence{"tdx-quote", base::ToBytes(attestforge::TDXBlob(s.uncut))}, kBinding, kAt);
  ASSERT_FALSE(uncut);
  EXPECT_EQ(uncut.error().message(), "tdx: signature data length is wrong");

  // A flipped body byte breaks the quote signature, which comes before the binding.
  Bytes tampered = s.quote;
  tampered[48 + 136] ^= 1;
  auto bad = a.Appraise({}, Evidence{"tdx-quote", base::ToBytes(attestforge::TDXBlob(tampered))}, kBinding, kAt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tdx: quote signature is not valid");

  // The PCK carries platform identifiers.
  auto parsed = parseTDXQuote(s.quote);
  ASSERT_TRUE(parsed) << parsed.error().message();
  auto certs = parsePEMs(parsed->pck_chain);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 3u);
  PCKFields ids = pckFields(certs->front());
  EXPECT_TRUE(ids.present);
  EXPECT_EQ(ids.ppid.size(), 16u);
  EXPECT_EQ(ids.fmspc.size(), 6u);
  EXPECT_EQ(ids.tcb.empty(), false);
}

TEST(GenuineTDXTest, ForgeOffsetsMatchTheQuote) {
  namespace off = attestforge::tdx;
  TDXSample s;
  const Bytes& q = s.quote;
  ASSERT_GT(q.size(), off::kAuthData);
  auto le16 = [&](size_t at) { return q[at] | q[at + 1] << 8; };
  auto le32 = [&](size_t at) { return uint32_t(q[at] | q[at + 1] << 8 | q[at + 2] << 16 | q[at + 3] << 24); };
  EXPECT_EQ(le16(off::kVersion), 4);
  EXPECT_EQ(le16(off::kKeyType), 2);
  EXPECT_EQ(le32(off::kTEEType), 0x81u);
  EXPECT_EQ(le32(off::kSigDataLen), q.size() - off::kSignature);
  EXPECT_EQ(le16(off::kCertType), 6);
  EXPECT_EQ(le32(off::kCertSize), q.size() - off::kQEReport);
  const size_t g = le16(off::kAuthSize);
  EXPECT_EQ(le16(off::kAuthData + g), 5);
  EXPECT_EQ(le32(off::kAuthData + g + 2), q.size() - off::kAuthData - 6 - g);

  // The attestation key where the forge writes it signed header and body.
  auto key = p256Pub(std::span(q.data() + off::kAttestKey, 64));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(verifyRS(key->get(), std::span(q.data(), off::kHeaderSize + off::kBodySize),
                       std::span(q.data() + off::kSignature, 64)));
  // The QE report is signed by the PCK and binds the key and the authentication data.
  std::string chain(q.begin() + static_cast<ptrdiff_t>(off::kAuthData + g + 6), q.end());
  auto pck = pki::ParseCertPEM(chain);
  ASSERT_TRUE(pck);
  EXPECT_TRUE(verifyRS(X509_get0_pubkey(pck->get()), std::span(q.data() + off::kQEReport, 384),
                       std::span(q.data() + off::kQESignature, 64)));
  Bytes bound(q.begin() + off::kAttestKey, q.begin() + off::kAttestKey + 64);
  bound.insert(bound.end(), q.begin() + off::kAuthData, q.begin() + static_cast<ptrdiff_t>(off::kAuthData + g));
  Bytes h = Digest(Hasher::kSHA256, bound);
  const size_t rd = off::kQEReport + off::kQEReportData;
  EXPECT_EQ(Bytes(q.begin() + rd, q.begin() + rd + 32), h);
  EXPECT_EQ(Bytes(q.begin() + rd + 32, q.begin() + rd + 64), Bytes(32, 0));
  // Debug bits clear where the forge writes them.
  EXPECT_EQ(q[off::kQEReport + off::kQEAttributes] & 0x02, 0);
  EXPECT_EQ(q[off::kBody + off::kTDAttributes] & 0x01, 0);
}

}  // namespace
}  // namespace verifier
