#include "pki/ca.h"

#include <openssl/crypto.h>

#include <chrono>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "pki/shamir.h"
#include "pki/x509gen.h"

namespace pki {

using base::Err;
using namespace std::chrono_literals;

namespace {
constexpr base::Duration kDay = 24h;
}

CA::CA(Certificate cert, base::SecretBytes key, std::string pem, std::string chain, bool two_tier)
    : Cert(std::move(cert)), PEM(std::move(pem)), TwoTier(two_tier), key_(std::move(key)),
      chain_(std::move(chain)) {}

base::Result<std::string> CA::Issue(std::span<const uint8_t> public_key, std::string_view role,
                                    base::Duration lifetime) const {
  if (!IsRole(role)) return Err(base::StrCat("unknown role ", base::GoQuote(role)));
  auto subject = BASE_TRY(PublicPkey(public_key));
  std::string id = ID(public_key);
  base::Time now = Now();
  // An expired CA would hand out a certificate that ends before it begins.
  if (!(Cert.NotAfter() > now))
    return Err(base::StrCat("ca: the CA certificate expired at ", base::FormatRFC3339(Cert.NotAfter()),
                            "; renew the CA before issuing"));
  base::Time not_after = now + lifetime;
  if (not_after > Cert.NotAfter()) not_after = Cert.NotAfter();
  CertSpec spec;
  spec.subject_key = subject.get();
  spec.common_name = base::StrCat(role, " ", id);
  spec.uris = {IdentityURI(role, id)};
  spec.not_before = now - 5min;
  spec.not_after = not_after;
  spec.key_usage = "digitalSignature";
  spec.ext_key_usage = "serverAuth,clientAuth";
  auto leaf = BASE_TRY(MakeCert(spec, key_, &Cert));
  return leaf.PEM() + chain_;
}

base::Result<base::Bytes> CA::Sign(std::span<const uint8_t> message) const {
  return SignEd25519(key_, message);
}

base::Result<CA::Chained> CA::SignChained(std::span<const uint8_t> message) const {
  return Chained{BASE_TRY(Sign(message)), chain_};
}

namespace {

// A new one-tier CA written to a folder that holds none.
base::Result<CA> CreateCA(const std::filesystem::path& folder) {
  auto key = BASE_TRY(GenerateKey());
  auto pub = BASE_TRY(PublicPkey(PublicHalf(key)));
  base::Time now = Now();
  CertSpec spec;
  spec.subject_key = pub.get();
  spec.common_name = "gpu-ondrel CA " + ID(PublicHalf(key));
  spec.not_before = now - 1h;
  spec.not_after = now + 3650 * kDay;
  spec.basic_constraints = "CA:TRUE,pathlen:0";
  spec.key_usage = "keyCertSign";
  auto cert = BASE_TRY(MakeCert(spec, key, nullptr));
  std::string pem = cert.PEM();
  BASE_TRY(base::EnsureDir(folder, base::kModeDir));
  // Exclusive creation: never over a key or certificate that appeared meanwhile.
  BASE_TRY(base::CreateFileExclusive(folder / "ca.key", base::AsString(key.span()),
                                     base::kModePrivate));
  if (auto st = base::CreateFileExclusive(folder / "ca.pem", pem, base::kModePublic); !st) {
    // The key is ours (created just now); alone it would only block every later load.
    std::error_code ec;
    std::filesystem::remove(folder / "ca.key", ec);
    return std::unexpected(st.error());
  }
  return CA(std::move(cert), std::move(key), pem, "", false);
}

// True when key is the 64-byte private key of cert.
bool KeyMatches(const base::SecretBytes& key, const Certificate& cert) {
  if (key.size() != 64 || !cert.IsEd25519()) return false;
  base::Bytes pub = cert.PublicKey();
  if (CRYPTO_memcmp(PublicHalf(key).data(), pub.data(), 32) != 0) return false;
  return KeyConsistent(key);
}

base::Result<CA> LoadTwoTier(const std::filesystem::path& folder, std::string root_pem) {
  auto key_text = base::ReadFile(folder / "ca.key");
  if (!key_text)
    return Err(key_text.error().Wrap("two-tier CA").message() +
               " (create it with: dravok intermediate)");
  base::SecretBytes key = base::SecretBytes::FromString(*key_text);
  base::WipeString(*key_text);
  std::string ca_pem = BASE_TRY(base::ReadFile(folder / "ca.pem"));
  auto intermediate = BASE_TRY(ParseCertPEM(ca_pem));
  CertPool pool = CertPool::FromPEM(root_pem);
  if (pool.Size() == 0) return Err("bad root.pem");
  if (auto st = VerifyCert(pool, intermediate, {}, Now(), Usage::kAny); !st)
    return Err(st.error().Wrap("intermediate CA does not chain to root.pem (or has expired)"));
  if (!KeyMatches(key, intermediate)) return Err("ca.key does not match ca.pem");
  return CA(std::move(intermediate), std::move(key), std::move(root_pem), std::move(ca_pem), true);
}

}  // namespace

base::Result<CA> LoadOrCreateCA(const std::filesystem::path& folder) {
  auto root = BASE_TRY(base::ReadFileIfExists(folder / "root.pem"));
  if (root) return LoadTwoTier(folder, std::move(*root));

  auto key_text = BASE_TRY(base::ReadFileIfExists(folder / "ca.key"));
  if (!key_text) {
    auto pem = BASE_TRY(base::ReadFileIfExists(folder / "ca.pem"));
    if (pem) return Err("ca.pem exists without ca.key");
    return CreateCA(folder);
  }
  base::SecretBytes key = base::SecretBytes::FromString(*key_text);
  base::WipeString(*key_text);
  std::string pem = BASE_TRY(base::ReadFile(folder / "ca.pem"));
  auto cert = BASE_TRY(ParseCertPEM(pem));
  if (!KeyMatches(key, cert)) return Err("ca.key does not match ca.pem");
  return CA(std::move(cert), std::move(key), std::move(pem), "", false);
}

// ---- offline root ----

base::Result<NewRootResult> NewRoot(int shares, int threshold, base::Duration lifetime) {
  auto key = BASE_TRY(GenerateKey());  // wiped when it goes out of scope
  auto pub = BASE_TRY(PublicPkey(PublicHalf(key)));
  base::Time now = Now();
  CertSpec spec;
  spec.subject_key = pub.get();
  spec.common_name = "gpu-ondrel root " + ID(PublicHalf(key));
  spec.not_before = now - 1h;
  spec.not_after = now + lifetime;
  spec.basic_constraints = "CA:TRUE,pathlen:1";
  spec.key_usage = "digitalSignature,keyCertSign";
  auto cert = BASE_TRY(MakeCert(spec, key, nullptr));
  auto texts = BASE_TRY(Split(key.span().first(32), shares, threshold));
  return NewRootResult{cert.PEM(), std::move(texts)};
}

namespace {

struct RootKey {
  Certificate cert;
  base::SecretBytes key;  // wiped by its destructor
};

base::Result<RootKey> RebuildRoot(const std::vector<std::string>& shares, std::string_view root_pem) {
  auto cert = BASE_TRY(ParseCertPEM(root_pem));
  auto secret = BASE_TRY(Combine(shares));  // SecretBytes: wiped on every way out
  if (secret.size() != 32) return Err("shares do not hold a root key");
  auto key = BASE_TRY(KeyFromSeed(secret.span()));
  base::Bytes want = cert.PublicKey();
  if (want.size() != 32 || CRYPTO_memcmp(PublicHalf(key).data(), want.data(), 32) != 0)
    return Err(base::StrCat("the ", shares.size(), " shares given do not rebuild this root's key"));
  return RootKey{std::move(cert), std::move(key)};
}

}  // namespace

base::Result<IntermediateResult> NewIntermediate(const std::vector<std::string>& root_shares,
                                                 std::string_view root_pem,
                                                 base::Duration lifetime) {
  auto root = BASE_TRY(RebuildRoot(root_shares, root_pem));
  base::Time now = Now();
  if (now + lifetime > root.cert.NotAfter()) return Err("intermediate would outlive the root");
  auto key = BASE_TRY(GenerateKey());
  auto pub = BASE_TRY(PublicPkey(PublicHalf(key)));
  CertSpec spec;
  spec.subject_key = pub.get();
  spec.common_name = "gpu-ondrel intermediate " + ID(PublicHalf(key));
  spec.not_before = now - 5min;
  spec.not_after = now + lifetime;
  spec.basic_constraints = "CA:TRUE,pathlen:0";
  spec.key_usage = "digitalSignature,keyCertSign";
  auto cert = BASE_TRY(MakeCert(spec, root.key, &root.cert));
  return IntermediateResult{std::move(key), cert.PEM()};
}

base::Result<base::Bytes> RootSign(const std::vector<std::string>& root_shares,
                                   std::string_view root_pem, std::span<const uint8_t> message) {
  auto root = BASE_TRY(RebuildRoot(root_shares, root_pem));
  return SignEd25519(root.key, message);
}

}  // namespace pki
