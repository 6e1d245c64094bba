/*
 * Tests the SEV-SNP appraiser against forged reports and certificates, at a fixed time and for a
 * fixed binding. An Item starts out valid; a test changes its fields or the appraiser's settings,
 * and Make then builds, signs and wraps the report as evidence. Two tables drive the bulk of the
 * checks: variations that must still pass, and faults with the refusal each must give. Make reads
 * the fields when it is called, so changes have to come before it.
 */
#include "dravok/verifier/snp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "dravok/verifier/crypto.h"
#include "testing/attest/forge.h"

namespace verifier {
namespace {

using namespace std::chrono_literals;
using attestforge::Bytes;

// Appraise takes the time as an argument, so the validity cases are offsets from this value rather
// than from the machine's clock.
const base::Time kNow = base::Time::FromUnix(1893456000);  // 2030-01-01
// Nonce "n-1", an empty GPU digest and no end-to-end key. The two "bound to another" refusals each
// change one of these arguments.
const std::string kBinding = BoundNonce("n-1", GPUDigest({}), "");

// Has only the ARK as root, so the ASK must arrive with the evidence for a chain to form. The TCB
// minimums and ValidFor stay zero and nothing is revoked, so a case sets only what it is about.
SNPAppraiser Appraiser() {
  SNPAppraiser a;
  a.Roots = pki::CertPool::FromPEM(attestforge::SNP().ark_pem);
  a.Reference = "ref-snp";
  return a;
}

// A forged item: the report's fields, the certificates and the signing key; the report
// is built and signed, then `tamper` runs, then it is signed again when asked.
struct Item {
  // Bound to kBinding, so a case that leaves report_data alone passes the nonce check.
  attestforge::SNPReport spec = attestforge::ValidSNPReport(ReportDataFor(kBinding));
  std::string vcek = attestforge::SNP().vcek_pem;
  std::string ask = attestforge::SNP().ask_pem;
  // Matches the public key in the default VCEK; any other key here gives a signature which that
  // certificate cannot verify.
  attestforge::KeyRef signer = attestforge::SNP().vcek_key;
  // May also change the report's length. The cases that do so leave resign false, so a report of
  // the wrong size is not signed again.
  std::function<void(Bytes&)> tamper;
  bool resign = false;
  std::string blob;  // replaces the whole blob when set

  Evidence Make() const {
    // Lets a case send text that is not JSON or not base64, with no report built at all.
    if (!blob.empty()) return Evidence{"sev-snp-report", base::ToBytes(blob)};
    Bytes report = spec.Build();
    attestforge::SignSNP(report, signer.get());
    // Without a second signing the signature still covers the bytes from before the change, which
    // is how a case reaches the signature refusal. With it the changed report is validly signed,
    // so a different check has to refuse it.
    if (tamper) tamper(report);
    if (resign) attestforge::SignSNP(report, signer.get());
    return Evidence{"sev-snp-report", base::ToBytes(attestforge::SNPBlob(report, vcek, ask))};
  }
};

// A VCEK like the forge's default with one change.
std::string VCEKWith(const std::function<void(attestforge::VCEKSpec&)>& change) {
  // Works on a copy, so the forge's shared spec stays as it was for other tests. The key is kept
  // unless the change replaces it, so Item's default signer still fits the new certificate.
  attestforge::VCEKSpec spec = attestforge::SNP().vcek_spec;
  change(spec);
  return attestforge::MakeVCEK(spec);
}

TEST(SNPAppraiserTest, ValidReport) {
  SNPAppraiser a = Appraiser();
  Item item;
  auto got = a.Appraise({}, item.Make(), kBinding, kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->CPU, "sev-snp");
  EXPECT_EQ(got->GPU, "");
  ASSERT_EQ(got->Devices.size(), 1u);
  EXPECT_EQ(got->Devices[0], "snp:" + base::HexEncode(attestforge::SNP().chip_id));
  // "snp:" is 4 characters and the 64-byte chip identifier takes 128 hex digits.
  EXPECT_EQ(got->Devices[0].size(), 4u + 128u);
  EXPECT_EQ(got->Measurement, base::HexEncode(item.spec.measurement));
  // ValidFor is zero here, so the default lifetime of one hour applies; the default VCEK must
  // outlast it for this to hold.
  EXPECT_EQ(got->NotAfter, kNow + 1h);
  EXPECT_EQ(got->Reference, "ref-snp");

  // A VCEK that ends in ten minutes ends the appraisal.
  Item short_lived;
  // Ten minutes is less than the default hour, so the certificate's end has to win over now plus
  // the lifetime.
  short_lived.vcek = VCEKWith([](auto& s) { s.not_after = kNow + 10min; });
  auto soon = a.Appraise({}, short_lived.Make(), kBinding, kNow);
  ASSERT_TRUE(soon) << soon.error().message();
  EXPECT_EQ(soon->NotAfter, kNow + 10min);
}

// Each case moves one thing to the edge of what is accepted. The forged TCB has components 3, 0, 8
// and 115, so a minimum equal to them must pass. They sit in bytes 0, 1, 6 and 7 of the reported
// TCB: with 9 in bytes 2 to 5 the components still read 3, 0, 8 and 115.
TEST(SNPAppraiserTest, AcceptedEdges) {
  struct Case {
    const char* name;
    std::function<void(Item&, SNPAppraiser&)> mutate;
  } cases[] = {
      {"version 3", [](Item& i, SNPAppraiser&) { i.spec.version = 3; }},
      {"version 4", [](Item& i, SNPAppraiser&) { i.spec.version = 4; }},
      {"version 5", [](Item& i, SNPAppraiser&) { i.spec.version = 5; }},
      {"no ask with the ASK among the roots",
       [](Item& i, SNPAppraiser& a) {
         // Without the ASK in the evidence, the VCEK can only chain if its issuer is itself in the
         // pool.
         i.ask.clear();
         a.Roots = pki::CertPool::FromPEM(attestforge::SNP().ark_pem + attestforge::SNP().ask_pem);
       }},
      {"the ASK alone as root", [](Item&, SNPAppraiser& a) { a.Roots = pki::CertPool::FromPEM(attestforge::SNP().ask_pem); }},
      {"revocation flag false", [](Item&, SNPAppraiser& a) { a.Revoked["7"] = false; }},
      {"TCB at the minimum", [](Item&, SNPAppraiser& a) { a.MinReportedTCB = {3, 0, 8, 115}; }},
      {"TCB bytes 2 to 5 are not compared", [](Item& i, SNPAppraiser&) { i.spec.reported_tcb = {3, 0, 9, 9, 9, 9, 8, 115}; }},
      {"text after the vcek block", [](Item& i, SNPAppraiser&) { i.vcek += "junk\n-----BEGIN X-----\n"; }},
  };
  for (const auto& c : cases) {
    // A fresh appraiser and item for each case keep one mutation from leaking into the next.
    SNPAppraiser a = Appraiser();
    Item item;
    c.mutate(item, a);
    auto got = a.Appraise({}, item.Make(), kBinding, kNow);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(got) << c.name << ": " << got.error().message();
  }
}

// Pins the refusal for each fault; cases with several faults also pin which check comes first. A
// policy with only the debug bit, for example, lacks the reserved bit too, yet must be refused for
// debugging. The negative TEE value is -256, whose low byte is 0 like the report's TEE byte, so a
// comparison cut down to one byte would wrongly match.
TEST(SNPAppraiserTest, Refusals) {
  // A well-formed PEM block that is not a certificate. The cases that use it capture it by value.
  const std::string public_pem = attestforge::PublicPEM(attestforge::NewP384().get());
  struct Case {
    const char* name;
    std::function<void(Item&, SNPAppraiser&)> mutate;
    // The whole error message, unless prefix is set; then only its beginning is compared.
    std::string want;
    bool prefix = false;  // the rest is the certificate verifier's own reason
  } cases[] = {
      {"blob not JSON", [](Item& i, SNPAppraiser&) { i.blob = "{"; }, "snp: bad evidence"},
      {"report not base64", [](Item& i, SNPAppraiser&) { i.blob = R"({"report":"!!","vcek":""})"; }, "snp: bad evidence"},
      {"1183 bytes", [](Item& i, SNPAppraiser&) { i.tamper = [](Bytes& r) { r.pop_back(); }; },
       "snp: report is 1183 bytes, want 1184"},
      {"1185 bytes", [](Item& i, SNPAppraiser&) { i.tamper = [](Bytes& r) { r.push_back(0); }; },
       "snp: report is 1185 bytes, want 1184"},
      {"empty report before any certificate", [](Item& i, SNPAppraiser& a) {
         // Three faults at once: no report bytes, an unreadable VCEK and no roots. The length
         // message must win, so the size is checked before any certificate is looked at.
         i.tamper = [](Bytes& r) { r.clear(); };
         i.vcek = "junk";
         a.Roots = {};
       },
       "snp: report is 0 bytes, want 1184"},
      {"version 1", [](Item& i, SNPAppraiser&) { i.spec.version = 1; }, "snp: report version 1 not supported"},
      {"version 6", [](Item& i, SNPAppraiser&) { i.spec.version = 6; }, "snp: report version 6 not supported"},
      {"signature algorithm 2", [](Item& i, SNPAppraiser&) { i.spec.signature_algo = 2; },
       "snp: signature algorithm is not ECDSA P-384"},
      {"vcek no PEM", [](Item& i, SNPAppraiser&) { i.vcek = "junk"; }, "snp: vcek: not a PEM certificate"},
      {"vcek a key block", [=](Item& i, SNPAppraiser&) { i.vcek = public_pem; }, "snp: vcek: not a PEM certificate"},
      {"vcek a certificate after a key block",
       [=](Item& i, SNPAppraiser&) { i.vcek = public_pem + attestforge::SNP().vcek_pem; },
       "snp: vcek: not a PEM certificate"},
      {"vcek block not a certificate",
       [](Item& i, SNPAppraiser&) { i.vcek = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n"; },
       "snp: vcek: x509: malformed certificate", true},
      {"ask no PEM", [](Item& i, SNPAppraiser&) { i.ask = "junk"; }, "snp: ask: not a PEM certificate"},
      {"no roots", [](Item&, SNPAppraiser& a) { a.Roots = {}; }, "snp: no root certificate configured"},
      {"no roots, bad vcek first", [](Item& i, SNPAppraiser& a) {
         // Together with the next case this fixes the order: both certificates are parsed before
         // the empty root pool is noticed.
         a.Roots = {};
         i.vcek = "junk";
       },
       "snp: vcek: not a PEM certificate"},
      {"no roots, bad ask first", [](Item& i, SNPAppraiser& a) {
         a.Roots = {};
         i.ask = "junk";
       },
       "snp: ask: not a PEM certificate"},
      {"no ask with only the ARK", [](Item& i, SNPAppraiser&) { i.ask.clear(); }, "snp: certificate chain: x509: ", true},
      {"foreign roots",
       [](Item&, SNPAppraiser& a) { a.Roots = pki::CertPool::FromPEM(attestforge::TDX().root_pem); },
       "snp: certificate chain: x509: ", true},
      {"vcek expired", [](Item& i, SNPAppraiser&) { i.vcek = VCEKWith([](auto& s) { s.not_after = kNow - 1s; }); },
       "snp: certificate chain: x509: certificate has expired"},
      {"vcek not yet valid", [](Item& i, SNPAppraiser&) { i.vcek = VCEKWith([](auto& s) { s.not_before = kNow + 1h; }); },
       "snp: certificate chain: x509: certificate is not yet valid"},
      {"vcek revoked", [](Item&, SNPAppraiser& a) { a.Revoked["7"] = true; }, "snp: VCEK is revoked"},
      {"vcek a P-256 key", [](Item& i, SNPAppraiser&) { i.vcek = VCEKWith([](auto& s) { s.key = attestforge::NewP256(); }); },
       "snp: VCEK is not a P-384 key"},
      {"report changed after signing", [](Item& i, SNPAppraiser&) { i.tamper = [](Bytes& r) { r[150] ^= 1; }; },
       "snp: report signature is not valid"},
      {"signature changed", [](Item& i, SNPAppraiser&) { i.tamper = [](Bytes& r) { r[attestforge::snp::kSigS] ^= 1; }; },
       "snp: report signature is not valid"},
      {"signed by another key", [](Item& i, SNPAppraiser&) { i.signer = attestforge::NewP384(); },
       "snp: report signature is not valid"},
      {"no hwID", [](Item& i, SNPAppraiser&) { i.vcek = VCEKWith([](auto& s) { s.hwid.reset(); }); },
       "snp: VCEK is for another chip than the report's"},
      {"hwID of 63 bytes", [](Item& i, SNPAppraiser&) { i.vcek = VCEKWith([](auto& s) { s.hwid->pop_back(); }); },
       "snp: VCEK is for another chip than the report's"},
      {"another chip", [](Item& i, SNPAppraiser&) { i.spec.chip_id[63] ^= 1; },
       "snp: VCEK is for another chip than the report's"},
      {"no microcode extension", [](Item& i, SNPAppraiser&) { i.vcek = VCEKWith([](auto& s) { s.tcb[3].reset(); }); },
       "snp: VCEK TCB differs from the report's"},
      {"SNP firmware differs by one", [](Item& i, SNPAppraiser&) { i.spec.reported_tcb[6] += 1; },
       "snp: VCEK TCB differs from the report's"},
      {"boot loader differs", [](Item& i, SNPAppraiser&) { i.vcek = VCEKWith([](auto& s) { s.tcb[0] = 2; }); },
       "snp: VCEK TCB differs from the report's"},
      {"TEE differs (negative)", [](Item& i, SNPAppraiser&) { i.vcek = VCEKWith([](auto& s) { s.tcb[1] = -256; }); },
       "snp: VCEK TCB differs from the report's"},
      {"SNP firmware below the minimum",
       [](Item& i, SNPAppraiser& a) {
         // The VCEK and the report must agree on 7, or the TCB comparison between them would fail
         // as well. Component 2 is byte 6 of the reported TCB, and 7 is below the minimum 8. In
         // the next case components 0 and 2 are both too low (3 below 4, 8 below 200) and the
         // lower index is the one reported.
         i.vcek = VCEKWith([](auto& s) { s.tcb[2] = 7; });
         i.spec.reported_tcb[6] = 7;
         a.MinReportedTCB = {0, 0, 8, 0};
       },
       "snp: reported TCB component 2 is 7, below the minimum 8"},
      {"boot loader below the minimum", [](Item&, SNPAppraiser& a) { a.MinReportedTCB = {4, 0, 200, 0}; },
       "snp: reported TCB component 0 is 3, below the minimum 4"},
      {"debugging allowed", [](Item& i, SNPAppraiser&) { i.spec.policy |= attestforge::snp::kPolicyDebugBit; },
       "snp: guest allows debugging"},
      {"debugging allowed without the reserved bit",
       [](Item& i, SNPAppraiser&) { i.spec.policy = attestforge::snp::kPolicyDebugBit; }, "snp: guest allows debugging"},
      {"reserved bit clear", [](Item& i, SNPAppraiser&) { i.spec.policy = 0x30000ull & ~attestforge::snp::kPolicyReservedBit; },
       "snp: policy reserved bit is not set"},
      {"VMPL 1", [](Item& i, SNPAppraiser&) { i.spec.vmpl = 1; }, "snp: report is not from VMPL 0"},
      {"bound to another nonce",
       [](Item& i, SNPAppraiser&) { i.spec.report_data = ReportDataFor(BoundNonce("n-2", GPUDigest({}), "")); },
       "snp: report data does not match the nonce"},
      {"bound to another end-to-end key",
       [](Item& i, SNPAppraiser&) { i.spec.report_data = ReportDataFor(BoundNonce("n-1", GPUDigest({}), "k")); },
       "snp: report data does not match the nonce"},
      {"report data of the bare binding text",
       [](Item& i, SNPAppraiser&) {
         i.tamper = [](Bytes& r) {
           std::fill(r.begin() + attestforge::snp::kReportData, r.begin() + attestforge::snp::kReportData + 64, 0);
           // Puts the text itself where the value derived from it by ReportDataFor belongs.
           // kBinding must have at least 64 characters for this copy.
           std::copy(kBinding.begin(), kBinding.begin() + 64, r.begin() + attestforge::snp::kReportData);
         };
         // Signs the changed report again; with a stale signature the case would not isolate the
         // nonce check.
         i.resign = true;
       },
       "snp: report data does not match the nonce"},
  };
  for (const auto& c : cases) {
    SNPAppraiser a = Appraiser();
    Item item;
    c.mutate(item, a);
    auto got = a.Appraise({}, item.Make(), kBinding, kNow);
    // Stops the whole test at the first case that is accepted, because the lines below read the
    // error, which a success does not have.
    ASSERT_FALSE(got) << c.name;
    if (c.prefix)
      EXPECT_THAT(got.error().message(), testing::StartsWith(c.want)) << c.name;
    else
      EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(SNPAppraiserTest, ExtIntAndParseOnePEM) {
  auto vcek = parseOnePEM(attestforge::SNP().vcek_pem);
  ASSERT_TRUE(vcek) << vcek.error().message();
  EXPECT_EQ(extInt(*vcek, "1.3.6.1.4.1.3704.1.3.8"), 115);
  EXPECT_EQ(extInt(*vcek, "1.3.6.1.4.1.3704.1.3.1"), 3);
  // This OID starts with the text of the one ending in 3.8, so a match by prefix would return 115
  // instead of nothing.
  EXPECT_EQ(extInt(*vcek, "1.3.6.1.4.1.3704.1.3.80"), std::nullopt);  // no such extension
  EXPECT_EQ(extInt(*vcek, "1.3.6.1.4.1.3704.1.4"), std::nullopt);     // raw bytes, not an INTEGER
  // The report stores r and s little-endian, so the bytes have to be reversed to give the
  // big-endian form.
  EXPECT_EQ(leBig(Bytes{1, 2, 3}), (Bytes{3, 2, 1}));
}

}  // namespace
}  // namespace verifier
