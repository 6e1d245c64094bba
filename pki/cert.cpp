/*
 * Wraps OpenSSL's X.509 objects in shared values and turns its failures into results. Both PEM
 * parsers and the pool builder hand certificate blocks to ParseCertDER, so malformed input is
 * judged in one place; path checks end in VerifyChain, and VerifyChainSigned adds the package
 * clock and a signature check. PeerOf ties an identity to the key in a certificate but not to a
 * trusted root, so it complements path validation and does not replace it. The one global variable
 * is the clock pointer behind Now.
 */
#include "pki/cert.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "base/pem.h"
#include "base/strings.h"
#include "pki/x509gen.h"
#include "pki/verify.h"

namespace pki {

using base::Err;

bool IsRole(std::string_view role) {
  for (auto r : kRoles)
    if (r == role) return true;
  return false;
}

// The 32-byte digest is cut to 16 bytes, which gives 32 hex characters. An empty key would hash to
// a well-formed ID too, so PeerOf checks the key kind first.
std::string ID(std::span<const uint8_t> public_key) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(public_key.data(), public_key.size(), digest);
  return base::HexEncode(std::span<const uint8_t>(digest, 16));
}

std::string IdentityURI(std::string_view role, std::string_view id) {
  return base::StrCat("ondrel://", role, "/", id);
}

namespace {
// Null stands for the system clock. The pointer is not owned, so an installed clock must outlive
// its use.
std::atomic<base::Clock*> g_clock{nullptr};
}

base::Clock* SetClock(base::Clock* clock) {
  base::Clock* old = g_clock.exchange(clock);
  return old ? old : &base::SystemClock();
}

base::Time Now() {
  // One load into a local keeps the null test and the call on the same pointer if SetClock runs in
  // between.
  base::Clock* c = g_clock.load();
  return c ? c->Now() : base::SystemClock().Now();
}

// ---- Certificate ----

Certificate::Certificate(X509* cert) : x_(cert, X509_free) {}

// A missing or unreadable time becomes a default base::Time, not an error. timegm takes the fields
// as UTC, where mktime would apply the local time zone.
static base::Time FromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  return base::Time::FromUnix(timegm(&tm));
}

base::Time Certificate::NotBefore() const { return x_ ? FromASN1(X509_get0_notBefore(get())) : base::Time(); }
base::Time Certificate::NotAfter() const { return x_ ? FromASN1(X509_get0_notAfter(get())) : base::Time(); }

bool Certificate::IsEd25519() const {
  if (!x_) return false;
  EVP_PKEY* k = X509_get0_pubkey(get());
  return k && EVP_PKEY_get_id(k) == EVP_PKEY_ED25519;
}

base::Bytes Certificate::PublicKey() const {
  if (!IsEd25519()) return {};
  base::Bytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(X509_get0_pubkey(get()), out.data(), &len) != 1 || len != 32)
    return {};
  return out;
}

bool Certificate::IsCA() const {
  if (!x_) return false;
  // A missing extension decodes to null and counts as not a CA; BASIC_CONSTRAINTS_free accepts
  // null.
  BASIC_CONSTRAINTS* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(get(), NID_basic_constraints, nullptr, nullptr));
  bool ca = bc && bc->ca;
  BASIC_CONSTRAINTS_free(bc);
  return ca;
}

std::string Certificate::CommonName() const {
  if (!x_) return "";
  char buf[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(get()), NID_commonName, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

base::Bytes Certificate::DER() const { return x_ ? ossl::CertToDER(get()) : base::Bytes(); }
std::string Certificate::PEM() const { return x_ ? ossl::CertToPEM(get()) : ""; }


base::Result<Certificate> ParseCertDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return Err("x509: malformed certificate: " + ossl::LastError());
  Certificate cert(c);
  // d2i_X509 moves p past what it read. Of 503 bytes holding a 500-byte certificate, p stops at
  // 500 and the input is refused.
  if (p != der.data() + der.size()) return Err("x509: trailing data after certificate");
  return cert;
}

base::Result<std::vector<Certificate>> ParseCertsPEM(std::string_view pem) {
  std::vector<Certificate> out;
  size_t pos = 0;
  base::PemBlock block;
  while (base::NextPemBlock(pem, pos, block)) {
    if (block.type != "CERTIFICATE") continue;
    out.push_back(BASE_TRY(ParseCertDER(block.data)));
  }
  if (out.empty()) return Err("no certificate PEM block");
  return out;
}

base::Result<Certificate> ParseCertPEM(std::string_view pem) {
  size_t pos = 0;
  base::PemBlock block;
  if (!base::NextPemBlock(pem, pos, block) || block.type != "CERTIFICATE")
    return Err("no certificate PEM block");
  return ParseCertDER(block.data);
}

// ---- pools and path validation ----

CertPool CertPool::FromPEM(std::string_view pem) {
  CertPool pool;
  pool.store_ = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
  size_t pos = 0;
  base::PemBlock block;
  while (base::NextPemBlock(pem, pos, block)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseCertDER(block.data);
    if (!cert) continue;
    if (X509_STORE_add_cert(pool.store_.get(), cert->get()) == 1) pool.size_++;
  }
  // Blocks that failed to parse leave entries in the thread's OpenSSL error queue, which a later
  // call could report as its own failure.
  ERR_clear_error();
  return pool;
}

std::vector<Certificate> PresentedChain(X509_STORE_CTX* ctx) {
  std::vector<Certificate> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!leaf) return chain;
  // OpenSSL lends these pointers for the life of ctx; the extra reference lets the results outlive
  // it.
  chain.emplace_back(ossl::Ref(leaf).release());
  STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; rest && i < sk_X509_num(rest); i++) {
    X509* c = sk_X509_value(rest, i);
    if (i == 0 && X509_cmp(c, leaf) == 0) continue;
    chain.emplace_back(ossl::Ref(c).release());
  }
  return chain;
}

// A failure before the verification starts, such as a pool without a store, leaves code at
// X509_V_OK, so callers must look at the status first.
base::Status VerifyChain(const CertPool& pool, X509* leaf, STACK_OF(X509) * untrusted,
                         base::Time t, Usage usage, int* code) {
  if (code) *code = X509_V_OK;
  if (!pool.get()) return Err("x509: no trusted roots");
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), pool.get(), leaf, untrusted) != 1)
    return Err("x509: " + ossl::LastError());
  // Judges validity dates at t instead of OpenSSL's reading of the system time.
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(t.Unix()));
  if (pool.PartialChains()) X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  switch (usage) {
    case Usage::kAny:
      break;
    case Usage::kServerAuth:
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
      break;
    case Usage::kClientAuth:
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
      break;
  }
  int ok = X509_verify_cert(ctx.get());
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok == 1) return base::Ok();
  // A failed run that recorded no reason must not report X509_V_OK, so it becomes unspecified.
  if (code) *code = err == X509_V_OK ? X509_V_ERR_UNSPECIFIED : err;
  return Err(base::StrCat("x509: ", X509_verify_cert_error_string(err)));
}

bool IsValidityError(int code) {
  return code == X509_V_ERR_CERT_HAS_EXPIRED || code == X509_V_ERR_CERT_NOT_YET_VALID;
}

base::Status VerifyCert(const CertPool& pool, const Certificate& leaf,
                        const std::vector<Certificate>& intermediates, base::Time t, Usage usage) {
  if (leaf.empty()) return Err("no certificate presented");
  ossl::X509StackPtr stack(sk_X509_new_null());
  for (const auto& c : intermediates) sk_X509_push(stack.get(), ossl::Ref(c.get()).release());
  return VerifyChain(pool, leaf.get(), stack.get(), t, usage, nullptr);
}

// ---- peers ----

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ParsedURI {
  std::string scheme, host, path;
};

// Splits a URI into scheme, host and (percent-decoded) path.
bool ParseURI(std::string_view uri, ParsedURI& out) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  out.scheme = std::string(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (base::HasPrefix(rest, "//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    out.host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (!base::HasPrefix(rest, "/")) {
    rest = {};  // opaque form: no host, no path
  }
  out.path.clear();
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] != '%') {
      out.path.push_back(rest[i]);
      continue;
    }
    // Both digits must lie inside the text: %41 alone has size 3 and passes since 0 + 2 is below
    // 3, while a final %4 is refused.
    if (i + 2 >= rest.size()) return false;
    int hi = HexVal(rest[i + 1]), lo = HexVal(rest[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

base::Result<Peer> PeerOf(const Certificate& cert) {
  if (!cert.IsEd25519()) return Err("certificate key is not ed25519");
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  std::vector<Peer> found;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_URI) continue;
    const ASN1_IA5STRING* s = gn->d.uniformResourceIdentifier;
    // The explicit length keeps an embedded zero byte in the text, so it cannot cut the identity
    // short.
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<size_t>(ASN1_STRING_length(s)));
    ParsedURI u;
    if (!ParseURI(text, u) || u.scheme != "ondrel") continue;
    std::string id = u.path;
    if (base::HasPrefix(id, "/")) id.erase(0, 1);
    found.push_back(Peer{u.host, id});
  }
  GENERAL_NAMES_free(names);
  // None and several are both refused; two equal entries still count as two.
  if (found.size() != 1) return Err("certificate must carry exactly one ondrel identity");
  // Recomputing the ID from the key stops a certificate from naming another key's identity.
  if (found[0].ID != ID(cert.PublicKey())) return Err("certificate identity does not match its key");
  return found[0];
}

// ---- signatures ----

base::Status VerifyCASigned(std::string_view ca_pem, std::span<const uint8_t> message,
                            std::span<const uint8_t> signature) {
  auto ca = BASE_TRY(ParseCertPEM(ca_pem));
  if (ca.IsEd25519() && VerifyEd25519(ca.PublicKey(), message, signature)) return base::Ok();
  return Err("not signed by this CA");
}

base::Status VerifyChainSigned(std::string_view anchor_pem, std::string_view signer_pem,
                               std::span<const uint8_t> message,
                               std::span<const uint8_t> signature) {
  // A one-tier CA sends an empty chain, as its own certificate is the anchor.
  if (signer_pem.empty()) return VerifyCASigned(anchor_pem, message, signature);
  auto signer = BASE_TRY(ParseCertPEM(signer_pem));
  CertPool pool = CertPool::FromPEM(anchor_pem);
  if (pool.Size() == 0) return Err("bad trust anchor");
  // No intermediates are passed, so no further certificate may stand between the signer and the
  // anchor.
  if (auto st = VerifyCert(pool, signer, {}, Now(), Usage::kAny); !st)
    return Err(st.error().Wrap("signer does not chain to the trust anchor"));
  // A leaf issued directly by the anchor passes the path check as well; this keeps its key from
  // signing in the CA's name.
  if (!signer.IsCA()) return Err("signer is not a CA");
  if (!signer.IsEd25519() || !VerifyEd25519(signer.PublicKey(), message, signature))
    return Err("not signed by this CA");
  return base::Ok();
}

}  // namespace pki
