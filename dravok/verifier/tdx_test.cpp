/*
 * Tests the TDX appraiser and its PCK extension parser with forged quotes, at a fixed time and for
 * a fixed binding. An Item describes a valid quote; a case changes its fields before the quote is
 * built, or patches the finished bytes through tamper and may have them signed again. That choice
 * decides which check a case reaches: a patch without new signatures stops at a signature, one
 * with them gets past it. One table lists variations that must pass, another lists faults with
 * their expected refusals, and separate tests cover the appraisal's contents and repeated
 * extension members.
 */
#include "dravok/verifier/tdx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "dravok/verifier/crypto.h"
#include "testing/attest/forge.h"

namespace verifier {
namespace {

using namespace std::chrono_literals;
using attestforge::Bytes;
namespace off = attestforge::tdx;

const base::Time kNow = base::Time::FromUnix(1893456000);  // 2030-01-01
// Includes an end-to-end key of 64 characters, so the binding covers the nonce, an empty GPU
// digest and a key.
const std::string kBinding = BoundNonce("n-1", GPUDigest({}), std::string(64, 'e'));

// Allows a missing collateral hook, so only the cases about TCB status have to deal with one. The
// allowlist and the revocation map start empty, which accepts every TDX module and every PCK
// serial number.
TDXAppraiser Appraiser() {
  TDXAppraiser a;
  a.Roots = pki::CertPool::FromPEM(attestforge::TDX().root_pem);
  a.AllowNoCollateral = true;
  a.Reference = "ref-tdx";
  return a;
}

// Writes the low n bytes of v, lowest first: 0x0102 with n = 2 gives 02 01. Higher bytes are
// dropped without notice. The vector is not grown, so at + n must lie within it, and n may be at
// most 8 because of the shift.
void PutLE(Bytes& b, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A forged quote: its fields, then `tamper` on the built bytes, then signed again when
// asked (the QE report with the PCK key, header and body with the attestation key).
struct Item {
  // Fields changed here go into the quote before it is signed, so the signatures cover them.
  // Changes made through tamper come after signing.
  attestforge::TDXQuote spec = attestforge::ValidTDXQuote(ReportDataFor(kBinding));
  std::function<void(Bytes&)> tamper;
  bool resign = false;
  std::string blob;

  Evidence Make() const {
    if (!blob.empty()) return Evidence{"tdx-quote", base::ToBytes(blob)};
    Bytes q = spec.Build();
    if (tamper) tamper(q);
    // Signs both levels with the keys from the spec. It does not refresh the hash of the
    // attestation key in the QE report, so a case that changes what the hash covers has to do that
    // itself.
    if (resign) attestforge::ResignTDX(q, spec.pck_key.get(), spec.attestation_key.get());
    return Evidence{"tdx-quote", base::ToBytes(attestforge::TDXBlob(q))};
  }
};

// Gives the changed PCK first and the platform CA after it, the order the appraiser needs because
// it takes the first certificate as the PCK. The spec is copied, so the forge's own one is not
// touched.
std::string PCKWith(const std::function<void(attestforge::PCKSpec&)>& change) {
  attestforge::PCKSpec spec = attestforge::TDX().pck_spec;
  change(spec);
  return attestforge::MakePCK(spec) + attestforge::TDX().ca_pem;
}

// Computes the expected value from the spec's registers instead of the quote's bytes, so a wrong
// offset in the appraiser shows up as a difference. MRTD goes in first, then the RTMRs in index
// order.
std::string Measurement(const attestforge::TDXQuote& q) {
  Bytes in(q.mrtd.begin(), q.mrtd.end());
  for (const auto& r : q.rtmr) in.insert(in.end(), r.begin(), r.end());
  return base::HexEncode(Digest(Hasher::kSHA384, in));
}

TEST(TDXAppraiserTest, ValidQuote) {
  TDXAppraiser a = Appraiser();
  Item item;
  std::string fmspc;
  Bytes tcb, svn;
  // With the flag off the quote passes only if the appraiser really uses the hook.
  a.AllowNoCollateral = false;
  a.Collateral = [&](std::string_view f, std::span<const uint8_t> t, std::span<const uint8_t> s) -> base::Status {
    fmspc = std::string(f);
    // The spans point to data that lives only during Appraise, so their contents are copied for
    // the comparisons further down.
    tcb.assign(t.begin(), t.end());
    svn.assign(s.begin(), s.end());
    return base::Ok();
  };
  auto got = a.Appraise({}, item.Make(), kBinding, kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->CPU, "tdx");
  EXPECT_EQ(got->GPU, "");
  EXPECT_EQ(got->Devices, (std::vector<std::string>{"tdx:" + base::HexEncode(attestforge::TDX().pck_spec.ppid)}));
  EXPECT_EQ(got->Measurement, Measurement(item.spec));
  // A SHA-384 digest is 48 bytes, which gives 96 hex digits.
  EXPECT_EQ(got->Measurement.size(), 96u);
  EXPECT_EQ(got->NotAfter, kNow + 1h);
  EXPECT_EQ(got->Reference, "ref-tdx");
  EXPECT_EQ(fmspc, "00806f050000");
  // The hook must get the TCB member with its tag and length, not just the content.
  EXPECT_EQ(tcb, attestforge::PCKTCBMember());
  EXPECT_EQ(svn, Bytes(item.spec.tee_tcb_svn.begin(), item.spec.tee_tcb_svn.end()));

  Item short_lived;
  // Ten minutes is shorter than the default hour, so the certificate's end must become the end of
  // the appraisal.
  short_lived.spec.pck_chain = PCKWith([](auto& s) { s.not_after = kNow + 10min; });
  auto soon = Appraiser().Appraise({}, short_lived.Make(), kBinding, kNow);
  ASSERT_TRUE(soon) << soon.error().message();
  EXPECT_EQ(soon->NotAfter, kNow + 10min);
}

// Each case differs from the valid setup in one respect that must not matter. The attributes case
// sets every bit of the first byte except bit 0 (0xfe) and some in other bytes, which shows that
// only the debug bit refuses.
TEST(TDXAppraiserTest, AcceptedEdges) {
  struct Case {
    const char* name;
    std::function<void(Item&, TDXAppraiser&)> mutate;
  } cases[] = {
      {"several zero bytes after the chain", [](Item& i, TDXAppraiser&) { i.spec.trailing_zeros = 5; }},
      {"no zero byte after the chain", [](Item& i, TDXAppraiser&) { i.spec.trailing_zeros = 0; }},
      {"no QE authentication data", [](Item& i, TDXAppraiser&) { i.spec.qe_auth_data.clear(); }},
      {"blocks of any type",
       [](Item& i, TDXAppraiser&) {
         std::string c = i.spec.pck_chain;
         for (auto [from, to] : {std::pair<std::string, std::string>{"BEGIN CERTIFICATE", "BEGIN PCK"},
                                 {"END CERTIFICATE", "END PCK"}})
           for (size_t p; (p = c.find(from)) != std::string::npos;) c.replace(p, from.size(), to);
         // Text ahead of the first block must be skipped as well.
         i.spec.pck_chain = "text before\n" + c;
       }},
      {"MRSEAM on the allowlist",
       [](Item& i, TDXAppraiser& a) { a.AllowedMRSEAM[base::HexEncode(i.spec.mrseam)] = true; }},
      {"TD attributes other than debug", [](Item& i, TDXAppraiser&) { i.spec.td_attributes = {0xfe, 0, 0, 0x10, 0, 0, 0, 0x80}; }},
      {"revocation flag false", [](Item&, TDXAppraiser& a) { a.RevokedPCK["11"] = false; }},
      {"the platform CA as root", [](Item&, TDXAppraiser& a) { a.Roots = pki::CertPool::FromPEM(attestforge::TDX().ca_pem); }},
  };
  for (const auto& c : cases) {
    TDXAppraiser a = Appraiser();
    Item item;
    // The mutation comes before Make, which reads the item's fields to build the quote.
    c.mutate(item, a);
    auto got = a.Appraise({}, item.Make(), kBinding, kNow);
    EXPECT_TRUE(got) << c.name << ": " << got.error().message();
  }
}

TEST(TDXAppraiserTest, Refusals) {
  // Sets the quote's signature-data length to the rest of the quote after a resize.
  auto resize = [](size_t n) {
    // Returns a tamper function with its own copy of n, as it runs after this call has ended. Both
    // outer lengths are rewritten to fit the new size, so the minimum decides and not a mismatch.
    // With 133 bytes of signature data, for example, the length field also says 133 and only the
    // lower limit of 134 refuses it.
    return [n](Bytes& q) {
      q.resize(n);
      PutLE(q, off::kSigDataLen, n - off::kSignature, 4);
      // Below this size the certification length field is not wholly inside the quote, so it is
      // left alone.
      if (n >= off::kQEReport) PutLE(q, off::kCertSize, n - off::kQEReport, 4);
    };
  };
  // Must equal the size of the forge's default authentication data: the inner type is patched at
  // kAuthData + 32 and the inner size 2 bytes after it.
  const size_t g = 32;  // the forge's QE authentication data
  struct Case {
    const char* name;
    std::function<void(Item&, TDXAppraiser&)> mutate;
    std::string want;
    bool prefix = false;
  } cases[] = {
      {"blob not JSON", [](Item& i, TDXAppraiser&) { i.blob = "["; }, "tdx: bad evidence"},
      {"quote not base64", [](Item& i, TDXAppraiser&) { i.blob = R"({"quote":"%"})"; }, "tdx: bad evidence"},
      {"635 bytes", [](Item& i, TDXAppraiser&) { i.tamper = [](Bytes& q) { q.resize(635); }; }, "tdx: quote too short"},
      {"version 3", [](Item& i, TDXAppraiser&) { i.spec.version = 3; }, "tdx: quote version 3 not supported"},
      {"key type 3", [](Item& i, TDXAppraiser&) { i.spec.key_type = 3; }, "tdx: attestation key is not ECDSA P-256"},
      {"SGX quote", [](Item& i, TDXAppraiser&) { i.spec.tee_type = 0; }, "tdx: not a TDX quote"},
      {"signature data below 134 bytes",
       [=](Item& i, TDXAppraiser&) { i.tamper = resize(off::kSignature + 133); }, "tdx: signature data length is wrong"},
      {"signature data length one more",
       [](Item& i, TDXAppraiser&) { i.tamper = [](Bytes& q) { q[off::kSigDataLen] += 1; }; },
       "tdx: signature data length is wrong"},
      {"bytes after the signature data",
       [](Item& i, TDXAppraiser&) { i.tamper = [](Bytes& q) { q.push_back(0); }; }, "tdx: signature data length is wrong"},
      {"certification data type 7",
       [](Item& i, TDXAppraiser&) { i.tamper = [](Bytes& q) { q[off::kCertType] = 7; }; },
       "tdx: unexpected certification data type"},
      {"certification data size one less",
       [](Item& i, TDXAppraiser&) { i.tamper = [](Bytes& q) { q[off::kCertSize] -= 1; }; },
       "tdx: certification data length is wrong"},
      {"certification data below 450 bytes",
       [=](Item& i, TDXAppraiser&) { i.tamper = resize(off::kQEReport + 449); }, "tdx: certification data length is wrong"},
      {"QE authentication data truncated",
       [](Item& i, TDXAppraiser&) {
         // Claims all but 5 of the remaining bytes as authentication data, one less than the 6
         // that the inner type and size need. The value has to fit the 2-byte field.
         i.tamper = [](Bytes& q) { PutLE(q, off::kAuthSize, q.size() - off::kAuthData - 5, 2); };
       },
       "tdx: QE authentication data is truncated"},
      {"inner certification data type 4",
       [=](Item& i, TDXAppraiser&) { i.tamper = [=](Bytes& q) { q[off::kAuthData + g] = 4; }; },
       "tdx: certificate chain is not PCK PEM"},
      {"inner certification data size one more",
       [=](Item& i, TDXAppraiser&) { i.tamper = [=](Bytes& q) { q[off::kAuthData + g + 2] += 1; }; },
       "tdx: certificate data length is wrong"},
      {"length checks before the roots", [](Item& i, TDXAppraiser& a) {
         // Two faults at once: the version message must win, so the quote is parsed before the
         // root pool is looked at.
         a.Roots = {};
         i.spec.version = 5;
       },
       "tdx: quote version 5 not supported"},
      {"no roots", [](Item&, TDXAppraiser& a) { a.Roots = {}; }, "tdx: no root certificate configured"},
      {"chain without PEM", [](Item& i, TDXAppraiser&) { i.spec.pck_chain = "no pem here"; }, "tdx: bad PCK certificate chain"},
      {"empty chain", [](Item& i, TDXAppraiser&) { i.spec.pck_chain.clear(); }, "tdx: bad PCK certificate chain"},
      {"a block that is not a certificate",
       [](Item& i, TDXAppraiser&) {
         // Blocks are parsed as certificates whatever their label, so a public key after a good
         // chain spoils the whole chain.
         i.spec.pck_chain += attestforge::PublicPEM(attestforge::NewP256().get());
       },
       "tdx: bad PCK certificate chain"},
      {"platform CA missing", [](Item& i, TDXAppraiser&) { i.spec.pck_chain = attestforge::TDX().pck_pem; },
       "tdx: PCK chain: x509: ", true},
      {"foreign roots", [](Item&, TDXAppraiser& a) { a.Roots = pki::CertPool::FromPEM(attestforge::SNP().ark_pem); },
       "tdx: PCK chain: x509: ", true},
      {"PCK expired", [](Item& i, TDXAppraiser&) { i.spec.pck_chain = PCKWith([](auto& s) { s.not_after = kNow - 1s; }); },
       "tdx: PCK chain: x509: certificate has expired"},
      {"PCK revoked", [](Item&, TDXAppraiser& a) { a.RevokedPCK["11"] = true; }, "tdx: PCK certificate is revoked"},
      {"PCK a P-384 key",
       [](Item& i, TDXAppraiser&) { i.spec.pck_chain = PCKWith([](auto& s) { s.key = attestforge::NewP384(); }); },
       "tdx: PCK is not a P-256 key"},
      {"QE report changed after signing",
       [](Item& i, TDXAppraiser&) { i.tamper = [](Bytes& q) { q[off::kQEReport + 100] ^= 1; }; },
       "tdx: QE report signature is not valid"},
      {"QE report signed by another key", [](Item& i, TDXAppraiser&) { i.spec.pck_key = attestforge::NewP256(); },
       "tdx: QE report signature is not valid"},
      {"QE report data second half not zero",
       [](Item& i, TDXAppraiser&) {
         // Byte 40 lies in the second half (32 to 63) of the report data, which must be zero. The
         // hash in the first half still matches, so only the zero check can refuse.
         i.tamper = [](Bytes& q) { q[off::kQEReport + off::kQEReportData + 40] = 1; };
         i.resign = true;
       },
       "tdx: attestation key is not bound by the QE report"},
      {"QE authentication data changed",
       [](Item& i, TDXAppraiser&) {
         // Neither signature covers the authentication data. Only the hash in the QE report does,
         // so signing again cannot hide the change.
         i.tamper = [](Bytes& q) { q[off::kAuthData] ^= 1; };
         i.resign = true;
       },
       "tdx: attestation key is not bound by the QE report"},
      {"attestation key changed",
       [](Item& i, TDXAppraiser&) {
         // The hash in the QE report still belongs to the old key, so the refusal comes before the
         // changed point is decoded.
         i.tamper = [](Bytes& q) { q[off::kAttestKey + 5] ^= 1; };
         i.resign = true;
       },
       "tdx: attestation key is not bound by the QE report"},
      {"debug quoting enclave", [](Item& i, TDXAppraiser&) { i.spec.qe_attributes[0] |= 0x02; },
       "tdx: quoting enclave is a debug enclave"},
      {"attestation key not on the curve",
       [](Item& i, TDXAppraiser&) {
         // Replaces the key with bytes that are no point on P-256 and then repairs the binding:
         // the hash over the new key and the 32 bytes of authentication data goes into the QE
         // report. This lets the quote get as far as the decoding of the key.
         i.tamper = [](Bytes& q) {
           std::fill(q.begin() + off::kAttestKey, q.begin() + off::kAttestKey + 64, 0x01);
           Bytes in(q.begin() + off::kAttestKey, q.begin() + off::kAttestKey + 64);
           in.insert(in.end(), q.begin() + off::kAuthData, q.begin() + off::kAuthData + 32);
           Bytes h = Digest(Hasher::kSHA256, in);
           std::copy(h.begin(), h.end(), q.begin() + off::kQEReport + off::kQEReportData);
         };
         // The QE report was changed too, so without a new PCK signature the case would stop at
         // that signature.
         i.resign = true;
       },
       "tdx: attestation key: key is not on the curve"},
      {"body changed after signing",
       [](Item& i, TDXAppraiser&) { i.tamper = [](Bytes& q) { q[off::kBody + off::kMRTD] ^= 1; }; },
       "tdx: quote signature is not valid"},
      {"quote signed by another key",
       [](Item& i, TDXAppraiser&) {
         // Signs the QE report with the right PCK key but the header and body with a fresh one.
         // The attestation key in the quote stays as it was, so only the last signature is wrong.
         i.tamper = [pck = i.spec.pck_key](Bytes& q) {
           attestforge::ResignTDX(q, pck.get(), attestforge::NewP256().get());
         };
       },
       "tdx: quote signature is not valid"},
      {"MRSEAM not on the allowlist", [](Item&, TDXAppraiser& a) { a.AllowedMRSEAM[std::string(96, '0')] = true; },
       "tdx: TDX module is not on the allowlist"},
      {"MRSEAM listed as not allowed",
       [](Item& i, TDXAppraiser& a) { a.AllowedMRSEAM[base::HexEncode(i.spec.mrseam)] = false; },
       "tdx: TDX module is not on the allowlist"},
      {"SEAM attributes set", [](Item& i, TDXAppraiser&) { i.spec.seam_attributes[7] = 1; },
       "tdx: SEAM attributes are not clear"},
      {"TD debug bit only", [](Item& i, TDXAppraiser&) { i.spec.td_attributes = {1, 0, 0, 0, 0, 0, 0, 0}; },
       "tdx: trust domain allows debugging"},
      {"bound to another nonce",
       [](Item& i, TDXAppraiser&) { i.spec.report_data = ReportDataFor(BoundNonce("n-2", GPUDigest({}), "")); },
       "tdx: report data does not match the nonce"},
      {"PCK without FMSPC", [](Item& i, TDXAppraiser&) { i.spec.pck_chain = PCKWith([](auto& s) { s.fmspc.clear(); }); },
       "tdx: PCK certificate lacks platform identifiers"},
      {"PCK without PPID", [](Item& i, TDXAppraiser&) { i.spec.pck_chain = PCKWith([](auto& s) { s.ppid.clear(); }); },
       "tdx: PCK certificate lacks platform identifiers"},
      {"SGX extension with a trailing byte",
       [](Item& i, TDXAppraiser&) {
         // The certificate is issued with the odd extension inside, so its chain still verifies.
         // The extra byte after the outer SEQUENCE then makes pckFields return nothing.
         i.spec.pck_chain = PCKWith([](auto& s) {
           Bytes ext = attestforge::SGXExtension(s);
           ext.push_back(0);
           s.sgx_extension = ext;
         });
       },
       "tdx: PCK certificate lacks platform identifiers"},
      {"SGX extension truncated",
       [](Item& i, TDXAppraiser&) {
         // One byte short, so the outer SEQUENCE claims more content than there is and cannot be
         // read.
         i.spec.pck_chain = PCKWith([](auto& s) {
           Bytes ext = attestforge::SGXExtension(s);
           ext.pop_back();
           s.sgx_extension = ext;
         });
       },
       "tdx: PCK certificate lacks platform identifiers"},
      {"no collateral check", [](Item&, TDXAppraiser& a) { a.AllowNoCollateral = false; },
       "tdx: no TCB collateral check configured"},
      {"collateral check fails",
       [](Item&, TDXAppraiser& a) {
         // Appraiser() sets AllowNoCollateral, so this also shows that the flag does not override
         // a hook that fails. The hook's text must follow the "tdx: TCB status" prefix.
         a.Collateral = [](std::string_view, std::span<const uint8_t>, std::span<const uint8_t>) -> base::Status {
           return base::Err("out of date");
         };
       },
       "tdx: TCB status: out of date"},
  };
  for (const auto& c : cases) {
    TDXAppraiser a = Appraiser();
    Item item;
    c.mutate(item, a);
    auto got = a.Appraise({}, item.Make(), kBinding, kNow);
    // Ends the test at the first quote accepted by mistake, since a success has no error to read
    // below.
    ASSERT_FALSE(got) << c.name;
    if (c.prefix)
      EXPECT_THAT(got.error().message(), testing::StartsWith(c.want)) << c.name;
    else
      EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(TDXAppraiserTest, PCKFieldsLaterMembersReplaceEarlierOnes) {
  // SEQUENCE { {PPID, 01}, {FMSPC, 02}, {PPID, 03} }
  const Bytes ppid_oid = {0x2a, 0x86, 0x48, 0x86, 0xf8, 0x4d, 0x01, 0x0d, 0x01, 0x01};
  const Bytes fmspc_oid = {0x2a, 0x86, 0x48, 0x86, 0xf8, 0x4d, 0x01, 0x0d, 0x01, 0x04};
  auto pair = [](const Bytes& oid, uint8_t v) {
    // The pair's content is 15 bytes (0x0f): 2 + 10 for the OID and 3 for the one-byte value added
    // below.
    Bytes p = {0x30, 0x0f, 0x06, 0x0a};
    p.insert(p.end(), oid.begin(), oid.end());
    p.insert(p.end(), {0x04, 0x01, v});
    return p;
  };
  // Three pairs of 17 bytes each make 51, which is 0x33. The length is fixed here, so it must
  // change if pairs are added or removed.
  Bytes ext = {0x30, 0x33};
  for (const Bytes& p : {pair(ppid_oid, 1), pair(fmspc_oid, 2), pair(ppid_oid, 3)}) ext.insert(ext.end(), p.begin(), p.end());
  attestforge::PCKSpec spec = attestforge::TDX().pck_spec;
  spec.sgx_extension = ext;
  auto cert = pki::ParseCertPEM(attestforge::MakePCK(spec));
  ASSERT_TRUE(cert);
  PCKFields f = pckFields(*cert);
  EXPECT_TRUE(f.present);
  // The second PPID replaces the first instead of being appended to it or ignored.
  EXPECT_EQ(f.ppid, Bytes{3});
  EXPECT_EQ(f.fmspc, Bytes{2});
  // There is no TCB member here, yet present is true, because it depends only on PPID and FMSPC.
  EXPECT_TRUE(f.tcb.empty());
}

}  // namespace
}  // namespace verifier
