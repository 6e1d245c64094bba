#include "pki/cert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "base/strings.h"
#include "net/ossl.h"
#include "pki/ca.h"
#include "pki/x509gen.h"
#include "testing/ca/testca.h"

namespace pki {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(IDTest, IsLowerHexOfTheFirstSixteenBytesOfSHA256) {
  // RFC 8032 test 1 public key; digest computed independently.
  auto pub = base::HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  ASSERT_TRUE(pub);
  EXPECT_EQ(ID(*pub), "21fe31dfa154a261626bf854046fd227");
  EXPECT_EQ(IdentityURI("node", ID(*pub)), "ondrel://node/21fe31dfa154a261626bf854046fd227");
}

// A certificate with chosen names, for PeerOf.
Certificate MakeWithURIs(EVP_PKEY* subject, std::vector<std::string> uris) {
  auto signer = GenerateKey();
  CertSpec spec;
  spec.subject_key = subject;
  spec.common_name = "test";
  spec.uris = std::move(uris);
  spec.not_before = base::Time::Now() - 1h;
  spec.not_after = base::Time::Now() + 1h;
  auto cert = MakeCert(spec, *signer, nullptr);
  EXPECT_TRUE(cert) << cert.error().message();
  return *cert;
}

TEST(PeerOfTest, Table) {
  auto key = GenerateKey();
  ASSERT_TRUE(key);
  auto pub = PublicPkey(PublicHalf(*key));
  ASSERT_TRUE(pub);
  std::string id = ID(PublicHalf(*key));
  auto other = GenerateKey();
  std::string other_id = ID(PublicHalf(*other));
  ossl::PkeyPtr ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, id);

  const std::string kExactlyOne = "certificate must carry exactly one ondrel identity";
  const std::string kMismatch = "certificate identity does not match its key";
  struct Case {
    const char* name;
    EVP_PKEY* key;
    std::vector<std::string> uris;
    std::string want_err;  // empty: success
    Peer want;
  } cases[] = {
      {"one identity", pub->get(), {"ondrel://node/" + id}, "", {"node", id}},
      {"any role text", pub->get(), {"ondrel://whatever/" + id}, "", {"whatever", id}},
      {"foreign scheme beside", pub->get(), {"https://example.test/x", "ondrel://relay/" + id}, "", {"relay", id}},
      {"no uri", pub->get(), {}, kExactlyOne, {}},
      {"only a foreign scheme", pub->get(), {"spiffe://node/" + id}, kExactlyOne, {}},
      {"two identities", pub->get(), {"ondrel://node/" + id, "ondrel://relay/" + id}, kExactlyOne, {}},
      {"capitalised id", pub->get(), {"ondrel://node/" + upper}, kMismatch, {}},
      {"another key's id", pub->get(), {"ondrel://node/" + other_id}, kMismatch, {}},
      {"not ed25519", ec.get(), {"ondrel://node/" + id}, "certificate key is not ed25519", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = PeerOf(MakeWithURIs(c.key, c.uris));
    if (c.want_err.empty()) {
      ASSERT_TRUE(peer) << peer.error().message();
      EXPECT_EQ(*peer, c.want);
    } else {
      ASSERT_FALSE(peer);
      EXPECT_EQ(peer.error().message(), c.want_err);
    }
  }
}

TEST(PEMTest, ParseCertsSkipsOtherBlocksAndFailsOnABadCertificate) {
  testca::TestCA ca;
  auto leaf = ca.Issue("node");
  std::string key_block = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::string text = "junk before\n" + key_block + leaf.cert_pem + ca.AnchorPEM();
  auto certs = ParseCertsPEM(text);
  ASSERT_TRUE(certs) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(certs->at(1).DER(), ca.CA().Cert.DER());

  std::string bad = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(ParseCertsPEM(leaf.cert_pem + bad));

  auto none = ParseCertsPEM(key_block);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no certificate PEM block");

  // ParseCertPEM reads only the first block.
  auto first = ParseCertPEM(key_block + leaf.cert_pem);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "no certificate PEM block");
  auto ok = ParseCertPEM(leaf.cert_pem + key_block);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->CommonName(), "node " + leaf.id);
}

// TLS set-up (ossl) and certificate checks (pki) read PEM text alike: the same blocks,
// the same refusals.
TEST(PEMTest, TLSAndCertificateReadingAgree) {
  testca::TestCA ca;
  auto leaf = ca.Issue("node");
  const std::string a = leaf.cert_pem, b = ca.AnchorPEM();
  auto with_header = [](std::string pem) {
    return pem.insert(pem.find('\n') + 1, "Comment: from the operator\n");
  };
  auto crlf = [](const std::string& pem) {
    std::string out;
    for (char c : pem) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    int want;  // certificates read; -1: refused
  } cases[] = {
      {"two", a + b, 2},
      {"header line in a block", with_header(a) + b, 2},
      {"CR LF line ends", crlf(a), 1},
      {"body that does not decode, skipped", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n" + a, 1},
      {"other blocks between", a + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + b, 2},
      {"a block that is no certificate", a + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", -1},
      {"none", "nothing here\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = ParseCertsPEM(c.text);
    auto tls = ossl::ParseCertsPEM(c.text);
    EXPECT_EQ(ours ? static_cast<int>(ours->size()) : -1, c.want) << (ours ? "" : ours.error().message());
    EXPECT_EQ(tls ? static_cast<int>(tls->size()) : -1, c.want) << (tls ? "" : tls.error().message());
  }
}

TEST(IssueTest, LeafProfile) {
  testca::TestCA ca;
  base::Time before = base::Time::Now();
  auto leaf = ca.Issue("gateway", 24h);
  auto cert = ParseCertPEM(leaf.cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->CommonName(), "gateway " + leaf.id);
  auto peer = PeerOf(*cert);
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, (Peer{"gateway", leaf.id}));
  EXPECT_LE(cert->NotBefore(), before - 5min + 1s);
  EXPECT_GE(cert->NotBefore(), before - 5min - 2s);
  EXPECT_EQ(cert->NotAfter() - cert->NotBefore(), base::Duration(24h + 5min));
  EXPECT_FALSE(cert->IsCA());

  X509* x = cert->get();
  int crit = -1;
  auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &crit, nullptr));
  ASSERT_TRUE(ku);
  EXPECT_EQ(crit, 1);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  ASN1_BIT_STRING_free(ku);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_TRUE(eku);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  EXTENDED_KEY_USAGE_free(eku);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  EXPECT_EQ(sk_GENERAL_NAME_num(names), 1);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, GEN_URI);
  GENERAL_NAMES_free(names);
  // The serial is below 2^127.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  EXPECT_LE(ASN1_STRING_length(serial), 16);
}

TEST(IssueTest, UnknownRolesAndClampedLifetime) {
  testca::TestCA ca;
  auto key = GenerateKey();
  for (std::string role : {"Node", "NODE", "admin", ""}) {
    auto r = ca.CA().Issue(PublicHalf(*key), role, 1h);
    ASSERT_FALSE(r) << role;
    EXPECT_EQ(r.error().message(), "unknown role \"" + role + "\"");
  }
  for (auto role : kRoles) EXPECT_TRUE(ca.CA().Issue(PublicHalf(*key), role, 1h)) << role;

  auto pem = ca.CA().Issue(PublicHalf(*key), "node", 20 * 365 * 24h);
  ASSERT_TRUE(pem);
  auto cert = ParseCertPEM(*pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->NotAfter(), ca.CA().Cert.NotAfter());
}

TEST(SignatureTest, CASignedAndChainSigned) {
  testca::TestCA one;
  testca::TestCA two(testca::Tiers::kTwo);
  testca::TestCA foreign;
  base::Bytes msg = base::ToBytes("relay list");

  auto sig = one.CA().SignChained(msg);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->chain, "");
  EXPECT_TRUE(VerifyCASigned(one.AnchorPEM(), msg, sig->signature));
  EXPECT_TRUE(VerifyChainSigned(one.AnchorPEM(), sig->chain, msg, sig->signature));
  auto wrong = VerifyCASigned(one.AnchorPEM(), base::ToBytes("other"), sig->signature);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "not signed by this CA");
  EXPECT_FALSE(VerifyCASigned(foreign.AnchorPEM(), msg, sig->signature));

  auto sig2 = two.CA().SignChained(msg);
  ASSERT_TRUE(sig2);
  EXPECT_EQ(sig2->chain, two.CA().Cert.PEM());
  EXPECT_TRUE(VerifyChainSigned(two.AnchorPEM(), sig2->chain, msg, sig2->signature));
  // The anchor alone does not hold the intermediate's key.
  EXPECT_FALSE(VerifyCASigned(two.AnchorPEM(), msg, sig2->signature));

  auto foreign_chain = VerifyChainSigned(foreign.AnchorPEM(), sig2->chain, msg, sig2->signature);
  ASSERT_FALSE(foreign_chain);
  EXPECT_THAT(foreign_chain.error().message(), testing::StartsWith("signer does not chain to the trust anchor: "));

  // A leaf that signs: it chains, but it is not a CA.
  auto leaf = two.Issue("relay");
  auto leaf_sig = SignEd25519(leaf.key, msg);
  ASSERT_TRUE(leaf_sig);
  auto not_ca = VerifyChainSigned(two.AnchorPEM(), leaf.cert_pem, msg, *leaf_sig);
  // A leaf of a two-tier CA needs the intermediate, which the check does not take.
  ASSERT_FALSE(not_ca);
  auto one_leaf = one.Issue("relay");
  auto one_sig = SignEd25519(one_leaf.key, msg);
  auto not_ca1 = VerifyChainSigned(one.AnchorPEM(), one_leaf.cert_pem, msg, *one_sig);
  ASSERT_FALSE(not_ca1);
  EXPECT_EQ(not_ca1.error().message(), "signer is not a CA");

  auto bad_anchor = VerifyChainSigned("nothing", sig2->chain, msg, sig2->signature);
  ASSERT_FALSE(bad_anchor);
  EXPECT_EQ(bad_anchor.error().message(), "bad trust anchor");
}

TEST(VerifyCertTest, PartialChainsEndAtAnyPoolCertificate) {
  testca::TestCA two(testca::Tiers::kTwo);
  auto leaf = two.Issue("relay");
  auto cert = ParseCertPEM(leaf.cert_pem);
  ASSERT_TRUE(cert);
  const Certificate& intermediate = two.CA().Cert;

  CertPool only_intermediate = CertPool::FromPEM(intermediate.PEM());
  ASSERT_EQ(only_intermediate.Size(), 1u);
  CertPool partial = only_intermediate.WithPartialChains();
  CertPool root = CertPool::FromPEM(two.AnchorPEM());
  struct Case {
    const char* name;
    const CertPool* pool;
    std::vector<Certificate> intermediates;
    bool ok;
  } cases[] = {
      {"full chain to the root", &root, {intermediate}, true},
      {"intermediate missing", &root, {}, false},
      {"intermediate as anchor of a full-chain pool", &only_intermediate, {}, false},
      {"intermediate as anchor of a partial pool", &partial, {}, true},
  };
  for (const auto& c : cases) {
    auto st = VerifyCert(*c.pool, *cert, c.intermediates, Now(), Usage::kAny);
    EXPECT_EQ(st.has_value(), c.ok) << c.name << (st ? "" : ": " + st.error().message());
  }
  // The copy leaves the original pool as it was.
  EXPECT_FALSE(only_intermediate.PartialChains());
  // A foreign leaf does not end at the intermediate.
  testca::TestCA foreign;
  auto other = ParseCertPEM(foreign.Issue("relay").cert_pem);
  ASSERT_TRUE(other);
  EXPECT_FALSE(VerifyCert(partial, *other, {}, Now(), Usage::kAny));
}

}  // namespace
}  // namespace pki
