/*
 * Checks the CA against real files in temporary folders: creating and reloading a one-tier CA,
 * loading an intermediate under a root, and the ceremonies that rebuild the root key from shares.
 * Constraints are decoded from the certificates through OpenSSL, so the tests see what was really
 * encoded. Many checks compare whole error texts, so rewording a message breaks them. The clock is
 * process-wide: a test that moves it puts the old one back before it asserts.
 */
#include "pki/ca.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/time.h"
#include "pki/shamir.h"
#include "pki/x509gen.h"

namespace pki {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pki-ca-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Critical flag and value of basic constraints and key usage.
struct Constraints {
  bool bc_critical = false, ca = false;
  // -2 remains when there is no basic constraints extension at all, which keeps that case apart
  // from an extension without a path length.
  long pathlen = -2;  // -1: absent
  bool ku_critical = false;
  uint32_t ku = 0;
};

Constraints ConstraintsOf(const Certificate& c) {
  Constraints out;
  int crit = -1;
  // OpenSSL stores 1 in crit for a critical extension, 0 for a non-critical one and a negative
  // number when it is absent or repeated, hence the comparison with 1. The decoded object belongs
  // to the caller and is freed below.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(c.get(), NID_basic_constraints, &crit, nullptr));
  if (bc) {
    out.bc_critical = crit == 1;
    out.ca = bc->ca;
    out.pathlen = bc->pathlen ? ASN1_INTEGER_get(bc->pathlen) : -1;
    BASIC_CONSTRAINTS_free(bc);
  }
  auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(c.get(), NID_key_usage, &crit, nullptr));
  if (ku) {
    out.ku_critical = crit == 1;
    ASN1_BIT_STRING_free(ku);
  }
  // Without a key usage extension this gives all 32 bits set, so a certificate that lacks it
  // cannot equal one of the expected masks.
  out.ku = X509_get_key_usage(c.get());
  return out;
}

TEST(FileCATest, CreatesOnceThenLoadsTheSameCA) {
  TempDir tmp;
  fs::path dir = tmp.path() / "tls";
  auto ca = LoadOrCreateCA(dir);
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_FALSE(ca->TwoTier);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "ca.key"), 0600u);
  EXPECT_EQ(ModeOf(dir / "ca.pem"), 0644u);
  EXPECT_EQ(fs::file_size(dir / "ca.key"), 64u);
  auto pem = base::ReadFile(dir / "ca.pem");
  EXPECT_EQ(ca->PEM, *pem);

  const Certificate& cert = ca->Cert;
  EXPECT_EQ(cert.CommonName(), "gpu-ondrel CA " + ID(cert.PublicKey()));
  EXPECT_EQ(cert.NotAfter() - cert.NotBefore(), base::Duration(3650 * 24h + 1h));
  Constraints c = ConstraintsOf(cert);
  EXPECT_TRUE(c.bc_critical);
  EXPECT_TRUE(c.ca);
  // Path length 0 lets this CA sign leaves but no further CA beneath it.
  EXPECT_EQ(c.pathlen, 0);
  EXPECT_TRUE(c.ku_critical);
  EXPECT_EQ(c.ku, static_cast<uint32_t>(KU_KEY_CERT_SIGN));

  auto again = LoadOrCreateCA(dir);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->PEM, ca->PEM);
  auto msg = base::ToBytes("m");
  // Ed25519 signatures are deterministic, so equal signatures show that the reloaded key is the
  // one created first.
  EXPECT_EQ(*again->Sign(msg), *ca->Sign(msg));
}

// Issuing is refused once the CA certificate has expired; just before, leaves end with it.
TEST(FileCATest, ExpiredCAIssuesNothing) {
  TempDir tmp;
  auto ca = LoadOrCreateCA(tmp.path() / "tls");
  ASSERT_TRUE(ca) << ca.error().message();
  const base::Time end = ca->Cert.NotAfter();
  auto key = GenerateKey();
  ASSERT_TRUE(key) << key.error().message();
  // Each request is for 24 hours. The end itself already counts as expired, so the middle case
  // fixes which side of the boundary refuses.
  struct Case {
    const char* name;
    base::Time at;
    bool ok;
  } cases[] = {
      {"an hour before the end", end - 1h, true},
      {"at the end", end, false},
      {"a day after", end + 24h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(c.at);
    base::Clock* old = SetClock(&clock);
    auto leaf = ca->Issue(PublicHalf(*key), "node", 24h);
    // The fake clock lives only for this pass of the loop, so it is taken out before an assertion
    // can return.
    SetClock(old);
    if (!c.ok) {
      ASSERT_FALSE(leaf.has_value());
      EXPECT_EQ(leaf.error().message(), "ca: the CA certificate expired at " + base::FormatRFC3339(end) +
                                            "; renew the CA before issuing");
      continue;
    }
    ASSERT_TRUE(leaf.has_value()) << leaf.error().message();
    auto cert = ParseCertPEM(*leaf);
    ASSERT_TRUE(cert.has_value());
    // In the passing case the clock stands at end - 1h: the leaf starts 5 minutes earlier and is
    // cut from 24 hours to end with the CA, a span of 65 minutes.
    EXPECT_EQ(cert->NotAfter(), end);
    EXPECT_LT(cert->NotBefore(), cert->NotAfter());
  }
}

TEST(FileCATest, NeverReplacesWhatTheFolderHolds) {
  TempDir tmp;
  fs::path dir = tmp.path();
  ASSERT_TRUE(LoadOrCreateCA(dir));
  auto pem_before = base::ReadFile(dir / "ca.pem");

  // A key that cannot be read (here: a folder in its place) is an error, not a reason to create.
  fs::rename(dir / "ca.key", dir / "ca.key.saved");
  fs::create_directory(dir / "ca.key");
  auto unreadable = LoadOrCreateCA(dir);
  EXPECT_FALSE(unreadable);
  fs::remove(dir / "ca.key");

  // A certificate without its key is an error too.
  auto missing = LoadOrCreateCA(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ca.pem exists without ca.key");
  EXPECT_EQ(*base::ReadFile(dir / "ca.pem"), *pem_before);

  // A key of another CA, or of the wrong length, does not match.
  auto other = GenerateKey();
  ASSERT_TRUE(base::WriteFileAtomic(dir / "ca.key", base::AsString(other->span())));
  auto mismatch = LoadOrCreateCA(dir);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "ca.key does not match ca.pem");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "ca.key", "short"));
  auto short_key = LoadOrCreateCA(dir);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "ca.key does not match ca.pem");

  fs::rename(dir / "ca.key.saved", dir / "ca.key");
  EXPECT_TRUE(LoadOrCreateCA(dir));
}

TEST(FileCATest, AFailedCreationLeavesNoKeyBehind) {
  TempDir tmp;
  // A dangling link reads as absent, but the certificate cannot be created there.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "ca.pem");
  auto r = LoadOrCreateCA(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("ca.pem"));
  // A key left here would block the retry below, since a new CA is created only when neither file
  // exists.
  EXPECT_FALSE(fs::exists(tmp.path() / "ca.key"));
  // The link's target lies in a folder that can be written, so a file here would mean that the
  // certificate was written through the link.
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  fs::remove(tmp.path() / "ca.pem");
  EXPECT_TRUE(LoadOrCreateCA(tmp.path()));
}

// A root, three of its shares, and an intermediate written as the ceremony does.
struct TwoTierFolder {
  TempDir tmp;
  NewRootResult root;
  std::vector<std::string> three;
  IntermediateResult inter;

  explicit TwoTierFolder(base::Duration inter_life = 30 * 24h) {
    root = *NewRoot(5, 3, 365 * 24h);
    // Three of the five shares, out of order: the threshold is met and the order must not matter.
    three = {root.shares[4], root.shares[0], root.shares[2]};
    auto r = NewIntermediate(three, root.pem, inter_life);
    EXPECT_TRUE(r) << r.error().message();
    inter = std::move(*r);
    Write(inter);
    EXPECT_TRUE(base::WriteFileAtomic(dir() / "root.pem", root.pem));
  }
  // Replaces the certificate and key but leaves root.pem alone, so a test can put a pair from
  // elsewhere under this root.
  void Write(const IntermediateResult& i) {
    EXPECT_TRUE(base::WriteFileAtomic(dir() / "ca.pem", i.pem));
    EXPECT_TRUE(base::WriteFileAtomic(dir() / "ca.key", base::AsString(i.key.span())));
  }
  fs::path dir() const { return tmp.path(); }
};

TEST(TwoTierTest, LoadsAnIntermediateUnderTheRoot) {
  TwoTierFolder f;
  auto ca = LoadOrCreateCA(f.dir());
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_TRUE(ca->TwoTier);
  EXPECT_EQ(ca->PEM, f.root.pem);
  auto sc = ca->SignChained(base::ToBytes("x"));
  EXPECT_EQ(sc->chain, f.inter.pem);

  // A leaf is followed by the intermediate.
  auto key = GenerateKey();
  auto pem = ca->Issue(PublicHalf(*key), "node", 24h);
  ASSERT_TRUE(pem);
  auto certs = ParseCertsPEM(*pem);
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(certs->at(1).DER(), ca->Cert.DER());
  CertPool pool = CertPool::FromPEM(ca->PEM);
  EXPECT_TRUE(VerifyCert(pool, certs->at(0), {certs->at(1)}, base::Time::Now(), Usage::kServerAuth));
  // The pool holds just the root and asks for a full chain, so the leaf fails without the
  // intermediate. kAny rules out the usage as the cause.
  EXPECT_FALSE(VerifyCert(pool, certs->at(0), {}, base::Time::Now(), Usage::kAny));
  // Leaves never outlive the intermediate.
  auto long_pem = ca->Issue(PublicHalf(*key), "node", 365 * 24h);
  EXPECT_EQ(ParseCertPEM(*long_pem)->NotAfter(), ca->Cert.NotAfter());

  Constraints root = ConstraintsOf(*ParseCertPEM(f.root.pem));
  EXPECT_TRUE(root.bc_critical && root.ca && root.ku_critical);
  // Path length 1 leaves room for one CA under the root; the intermediate's 0 leaves room for
  // none.
  EXPECT_EQ(root.pathlen, 1);
  EXPECT_EQ(root.ku, static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  Constraints inter = ConstraintsOf(ca->Cert);
  EXPECT_TRUE(inter.bc_critical && inter.ca && inter.ku_critical);
  EXPECT_EQ(inter.pathlen, 0);
  EXPECT_EQ(inter.ku, static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_THAT(ca->Cert.CommonName(), StartsWith("gpu-ondrel intermediate "));
  EXPECT_THAT(ParseCertPEM(f.root.pem)->CommonName(), StartsWith("gpu-ondrel root "));
}

TEST(TwoTierTest, FolderFaults) {
  {
    TwoTierFolder f;
    fs::remove(f.dir() / "ca.key");
    auto r = LoadOrCreateCA(f.dir());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("two-tier CA: "));
    EXPECT_THAT(r.error().message(), testing::EndsWith(" (create it with: dravok intermediate)"));
    EXPECT_FALSE(fs::exists(f.dir() / "ca.key"));  // nothing created
  }
  {
    TwoTierFolder f;
    // A second intermediate from the same root has a key of its own, so certificate and key are
    // both genuine yet do not belong together.
    auto other = NewIntermediate(f.three, f.root.pem, 24h);
    ASSERT_TRUE(other);
    ASSERT_TRUE(base::WriteFileAtomic(f.dir() / "ca.key", base::AsString(other->key.span())));
    auto r = LoadOrCreateCA(f.dir());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ca.key does not match ca.pem");
  }
  {
    TwoTierFolder f;
    TwoTierFolder foreign;
    // The foreign certificate and key match each other, so the check against root.pem is what has
    // to refuse them.
    f.Write(foreign.inter);
    auto r = LoadOrCreateCA(f.dir());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("intermediate CA does not chain to root.pem (or has expired): "));
  }
  {
    TwoTierFolder f(24h);
    // One hour past the intermediate's 24, while the root is still valid for about a year, so only
    // the intermediate has expired.
    base::FakeClock clock(base::Time::Now() + 25h);
    base::Clock* old = SetClock(&clock);
    auto r = LoadOrCreateCA(f.dir());
    // SetClock reports the system clock when none was installed; nullptr puts back that unset
    // state.
    SetClock(old == &base::SystemClock() ? nullptr : old);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("intermediate CA does not chain to root.pem (or has expired): "));
  }
  {
    TwoTierFolder f;
    ASSERT_TRUE(base::WriteFileAtomic(f.dir() / "root.pem", "not a certificate"));
    auto r = LoadOrCreateCA(f.dir());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad root.pem");
  }
}

TEST(RootTest, CeremoniesNeedTheRootKey) {
  auto root = NewRoot(5, 3, 365 * 24h);
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_EQ(root->shares.size(), 5u);
  for (const auto& s : root->shares) EXPECT_EQ(s.size(), 2u + 64u);
  auto cert = ParseCertPEM(root->pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->NotAfter() - cert->NotBefore(), base::Duration(365 * 24h + 1h));

  base::Bytes msg = base::ToBytes("manifest");
  auto sig = RootSign({root->shares[1], root->shares[3], root->shares[4]}, root->pem, msg);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_TRUE(VerifyCASigned(root->pem, msg, *sig));

  auto two = RootSign({root->shares[0], root->shares[1]}, root->pem, msg);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "the 2 shares given do not rebuild this root's key");

  auto other = NewRoot(3, 2, 365 * 24h);
  // These three shares do rebuild a key, but not the one in the other root's certificate.
  auto foreign = NewIntermediate({root->shares[0], root->shares[1], root->shares[2]}, other->pem, 24h);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "the 3 shares given do not rebuild this root's key");

  // One day more than the root's 365 is refused outright, whereas Issue shortens a leaf that asks
  // for too long.
  auto outlive = NewIntermediate({root->shares[0], root->shares[1], root->shares[2]}, root->pem, 366 * 24h);
  ASSERT_FALSE(outlive);
  EXPECT_EQ(outlive.error().message(), "intermediate would outlive the root");

  // A secret of another length is not a root key.
  auto split16 = Split(base::Bytes(16, 7), 3, 2);
  auto wrong_len = RootSign({(*split16)[0], (*split16)[1]}, root->pem, msg);
  ASSERT_FALSE(wrong_len);
  EXPECT_EQ(wrong_len.error().message(), "shares do not hold a root key");

  auto refused = NewRoot(5, 6, 24h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "need 2 <= threshold <= shares <= 255");
}

}  // namespace
}  // namespace pki
