/*
 * Builds synthetic attestation evidence for tests: GPU token sets, SEV-SNP reports and TDX quotes,
 * together with the keys and certificate chains that sign them. The Valid functions return a
 * structure with consistent values; a test may change fields, and Compact, Build and the signing
 * functions turn it into bytes. Each chain is generated once per process on first use and then
 * shared, so evidence made at different moments verifies against the same root. Signing has to
 * come after the last change to the signed bytes. Checked OpenSSL failures abort the process, as a
 * test cannot go on without its evidence.
 */
#include "testing/attest/forge.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/json_dynamic.h"

namespace attestforge {

namespace {

// Prints OpenSSL's queued errors before aborting. It does not return, so callers need no path for
// the failed case.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "attestforge: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Takes ownership of the key, which is released with EVP_PKEY_free; a null key aborts.
KeyRef Wrap(EVP_PKEY* k) {
  if (!k) Die("key generation");
  return KeyRef(k, EVP_PKEY_free);
}

Bytes Sha(const EVP_MD* md, std::span<const uint8_t> data) {
  // Sized for the largest digest and then cut to the real length, for example 48 bytes for
  // SHA-384.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) Die("digest");
  out.resize(n);
  return out;
}

// ECDSA over digest; r and s as big-endian numbers of `width` bytes each.
Bytes SignRaw(EVP_PKEY* key, std::span<const uint8_t> digest, size_t width) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The first call, without an output buffer, yields the largest possible DER length; the second
  // sets len to the actual one, which may be smaller. Decoding therefore uses len and not
  // der.size().
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) != 1)
    Die("sign");
  Bytes der(len);
  if (EVP_PKEY_sign(ctx, der.data(), &len, digest.data(), digest.size()) != 1) Die("sign");
  EVP_PKEY_CTX_free(ctx);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (!sig) Die("signature decoding");
  Bytes out(2 * width);
  // DER numbers vary in length, so each is left-padded with zeros to width: for width 48, r fills
  // bytes 0 to 47 and s bytes 48 to 95. A number that does not fit gives a negative result.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(width)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + width, static_cast<int>(width)) < 0)
    Die("signature encoding");
  ECDSA_SIG_free(sig);
  return out;
}

// Public point of an EC key as x || y, big-endian, width bytes each.
Bytes PublicXY(EVP_PKEY* key, size_t width) {
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", nullptr, 0, &len) != 1) Die("public key");
  Bytes pt(len);
  if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", pt.data(), pt.size(), &len) != 1) Die("public key");
  // The encoded point must be the byte 0x04 followed by x and y: 65 bytes for width 32, of which
  // the last 64 are returned. A compressed point stops here.
  if (len != 1 + 2 * width || pt[0] != 0x04) Die("uncompressed public key");
  return Bytes(pt.begin() + 1, pt.end());
}

// Writes the low n bytes of v, least significant first, and drops the rest: v = 0x0102 with n = 4
// gives 02 01 00 00. There is no bounds check, so off + n must lie within the buffer.
void PutLE(Bytes& b, size_t off, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies the array unchanged, without reversing bytes; the buffer must already hold N bytes from
// off onwards.
template <size_t N>
void Put(Bytes& b, size_t off, const std::array<uint8_t, N>& a) {
  std::copy(a.begin(), a.end(), b.begin() + static_cast<ptrdiff_t>(off));
}

// ---- certificates ----

struct CertBuild {
  std::string cn;
  // The pointers in this structure are borrowed; BuildCert frees none of them.
  EVP_PKEY* subject_key = nullptr;
  X509* issuer = nullptr;       // null: self-signed
  // For a self-signed certificate this is the same key as subject_key.
  EVP_PKEY* signer_key = nullptr;
  bool ca = false;
  bool pss = false;             // RSA-PSS with SHA-384, salt 48
  // With pss set, BuildCert fixes the mask digest to SHA-384, so md has to stay at this default
  // for the two to match.
  const EVP_MD* md = EVP_sha384();
  base::Time not_before, not_after;
  int64_t serial = 1;
  std::vector<std::pair<std::string, Bytes>> raw_extensions;  // dotted OID, value
};

void SetTime(ASN1_TIME* field, base::Time t) {
  if (!ASN1_TIME_set(field, static_cast<time_t>(t.Unix()))) Die("certificate time");
}

void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates from which "hash" and "keyid:always" are computed. A
  // self-signed certificate stands as its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || X509_add_ext(x, ext, -1) != 1) Die("certificate extension");
  // X509_add_ext stored a copy, so this one is released.
  X509_EXTENSION_free(ext);
}

// The caller owns the result. Order matters: names, dates and public key are set first, extensions
// next, and the signature last, because it covers all of them.
X509* BuildCert(const CertBuild& b) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  if (!x || X509_set_version(x, 2) != 1) Die("certificate");
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), b.serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Forge"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(b.cn.c_str()), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, b.issuer ? X509_get_subject_name(b.issuer) : name);
  // Both setters above copied the name.
  X509_NAME_free(name);
  SetTime(X509_getm_notBefore(x), b.not_before);
  SetTime(X509_getm_notAfter(x), b.not_after);
  // Must come before the extensions: the subject key identifier added below is a hash of this key.
  X509_set_pubkey(x, b.subject_key);
  if (b.ca) {
    AddExt(x, b.issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, b.issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, b.issuer, NID_key_usage, "critical,digitalSignature");
  }
  AddExt(x, b.issuer, NID_subject_key_identifier, "hash");
  // Takes the issuer's subject key identifier, so the issuer must have been built with one, as
  // BuildCert does.
  if (b.issuer) AddExt(x, b.issuer, NID_authority_key_identifier, "keyid:always");
  for (const auto& [oid, value] : b.raw_extensions) {
    // The 1 accepts just dotted numbers, not OpenSSL's names for OIDs.
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(data, value.data(), static_cast<int>(value.size()));
    // Added as non-critical. The value becomes the content of the extension as it stands, so it
    // must already have the encoding a reader expects.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, data);
    if (!obj || !ext || X509_add_ext(x, ext, -1) != 1) Die("raw extension");
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(obj);
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and is released with it, so it is not freed separately.
  if (!md || EVP_DigestSignInit(md, &pctx, b.md, nullptr, b.signer_key) != 1) Die("certificate signing");
  if (b.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 48) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha384()) != 1))
    Die("PSS parameters");
  // Returns the signature length, so zero or less is the failure. It also writes the algorithm and
  // any PSS parameters into the certificate.
  if (X509_sign_ctx(x, md) <= 0) Die("certificate signing");
  EVP_MD_CTX_free(md);
  return x;
}

std::string PEMOf(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_X509(bio, x) != 1) Die("PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// DER of a small INTEGER.
Bytes DERInt(int64_t v) {
  ASN1_INTEGER* i = ASN1_INTEGER_new();
  ASN1_INTEGER_set_int64(i, v);
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, hence OPENSSL_free below.
  // Example: 115 becomes 02 01 73, while 200 becomes 02 02 00 C8, as the extra zero byte keeps it
  // positive.
  int n = i2d_ASN1_INTEGER(i, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ASN1_INTEGER_free(i);
  return out;
}

// One DER element: tag, length, content. Lengths below 0x80 take one byte; longer ones take a
// count byte and then the length, big-endian, so 300 bytes of content give 82 01 2C.
Bytes TLV(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    // Inserting at the front puts the most significant byte first, although the loop peels off the
    // lowest byte first.
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes OIDDer(const char* dotted) {
  ASN1_OBJECT* obj = OBJ_txt2obj(dotted, 1);
  unsigned char* der = nullptr;
  int n = i2d_ASN1_OBJECT(obj, &der);
  if (n <= 0) Die("OID");
  // The bytes include the OBJECT IDENTIFIER's own tag and length, so they can go straight into a
  // sequence.
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ASN1_OBJECT_free(obj);
  return out;
}

// A SEQUENCE of an OID and a value. value_der must be a complete DER element, such as the output
// of DERInt or TLV.
Bytes Pair(const char* oid, const Bytes& value_der) {
  Bytes content = OIDDer(oid);
  content.insert(content.end(), value_der.begin(), value_der.end());
  return TLV(0x30, content);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct SNPState;
struct TDXState;
// Declared early because the two Internal functions below issue their default leaf certificate
// while they build their state.
std::string IssueVCEK(const SNPState& st, const VCEKSpec& spec);
std::string IssuePCK(const TDXState& st, const PCKSpec& spec);

struct SNPState {
  KeyRef ark_key, ask_key;
  // Kept for the life of the process as the issuer of each VCEK. The root certificate is not kept,
  // just its PEM and key.
  X509* ask = nullptr;
  SNPChain chain;
};

SNPState& SNPInternal() {
  // Initialised once, on the first call, even if several threads arrive together. The state is
  // never deleted, so references to it stay valid until the process ends.
  static SNPState* s = [] {
    auto* st = new SNPState;
    st->ark_key = NewRSA();
    st->ask_key = NewRSA();
    CertBuild ark{.cn = "ARK-Forge", .subject_key = st->ark_key.get(), .signer_key = st->ark_key.get(),
                  .ca = true, .pss = true, .not_before = ChainStart(), .not_after = ChainEnd(), .serial = 1};
    X509* ark_x = BuildCert(ark);
    CertBuild ask{.cn = "SEV-Forge", .subject_key = st->ask_key.get(), .issuer = ark_x,
                  .signer_key = st->ark_key.get(), .ca = true, .pss = true, .not_before = ChainStart(),
                  .not_after = ChainEnd(), .serial = 2};
    st->ask = BuildCert(ask);
    st->chain.ark_pem = PEMOf(ark_x);
    st->chain.ask_pem = PEMOf(st->ask);
    X509_free(ark_x);
    st->chain.vcek_key = NewP384();
    // Gives c0 to ff, 64 distinct bytes, so a shifted or reversed copy is noticed.
    for (size_t i = 0; i < 64; i++) st->chain.chip_id[i] = static_cast<uint8_t>(0xc0 + i);
    // Bytes 0, 1, 6 and 7 are the four numbers of v.tcb below. Change both together, or the
    // default report and certificate no longer agree.
    st->chain.reported_tcb = {3, 0, 0, 0, 0, 0, 8, 115};
    VCEKSpec& v = st->chain.vcek_spec;
    v.hwid = Bytes(st->chain.chip_id.begin(), st->chain.chip_id.end());
    v.tcb = {3, 0, 8, 115};
    v.key = st->chain.vcek_key;
    // Passes the state directly. MakeVCEK would call SNPInternal again while its static is still
    // being initialised.
    st->chain.vcek_pem = IssueVCEK(*st, v);
    return st;
  }();
  return *s;
}

struct TDXState {
  KeyRef root_key, ca_key;
  // Kept as the issuer of each PCK certificate, like ask in SNPState.
  X509* ca = nullptr;
  TDXChain chain;
};

TDXState& TDXInternal() {
  // Same pattern as SNPInternal: built once, never deleted. This chain uses P-256 keys with
  // SHA-256 in place of RSA-PSS.
  static TDXState* s = [] {
    auto* st = new TDXState;
    st->root_key = NewP256();
    st->ca_key = NewP256();
    CertBuild root{.cn = "SGX Root Forge", .subject_key = st->root_key.get(), .signer_key = st->root_key.get(),
                   .ca = true, .md = EVP_sha256(), .not_before = ChainStart(), .not_after = ChainEnd(), .serial = 1};
    X509* root_x = BuildCert(root);
    CertBuild ca{.cn = "SGX Platform CA Forge", .subject_key = st->ca_key.get(), .issuer = root_x,
                 .signer_key = st->root_key.get(), .ca = true, .md = EVP_sha256(), .not_before = ChainStart(),
                 .not_after = ChainEnd(), .serial = 2};
    st->ca = BuildCert(ca);
    st->chain.root_pem = PEMOf(root_x);
    st->chain.ca_pem = PEMOf(st->ca);
    X509_free(root_x);
    st->chain.pck_key = NewP256();
    // A key of its own, apart from the PCK key: it signs the quote, while the PCK key signs the
    // report that vouches for it.
    st->chain.attestation_key = NewP256();
    PCKSpec& p = st->chain.pck_spec;
    p.ppid = Bytes(16);
    for (size_t i = 0; i < 16; i++) p.ppid[i] = static_cast<uint8_t>(0xa0 + i);
    p.fmspc = {0x00, 0x80, 0x6f, 0x05, 0x00, 0x00};
    p.key = st->chain.pck_key;
    // Takes the state as an argument for the same reason as IssueVCEK: TDXInternal must not be
    // entered again here.
    st->chain.pck_pem = IssuePCK(*st, p);
    return st;
  }();
  return *s;
}

}  // namespace

KeyRef NewP384() { return Wrap(EVP_EC_gen("secp384r1")); }
KeyRef NewP256() { return Wrap(EVP_EC_gen("prime256v1")); }
KeyRef NewRSA() { return Wrap(EVP_RSA_gen(2048)); }

std::string PublicPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PUBKEY(bio, key) != 1) Die("public PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PrivatePEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) Die("private PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Unlike the other helpers, returns null for text that cannot be parsed instead of aborting. The
// BIO reads the caller's buffer in place, without a copy.
KeyRef ParsePrivatePEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key ? KeyRef(key, EVP_PKEY_free) : nullptr;
}

// Start and end of the default validity window, twenty years apart. They are fixed and not
// relative to the present, so a test that supplies its own time should pick one inside the window.
base::Time ChainStart() { return base::Time::FromUnix(1577836800); }
base::Time ChainEnd() { return base::Time::FromUnix(2208988800); }

// ---- NVIDIA ----

KeyRef NVIDIAKey() {
  // One key per process, used by SignCompact whenever the caller passes no key.
  static KeyRef* k = new KeyRef(NewP384());
  return *k;
}

std::string SignCompact(std::string_view header_json, std::string_view payload_json, EVP_PKEY* key) {
  std::string signing = base::Base64URLEncode(base::AsBytes(header_json)) + "." +
                        base::Base64URLEncode(base::AsBytes(payload_json));
  // The digest covers the encoded text including the dot between the parts, not the JSON itself.
  Bytes digest = Sha(EVP_sha384(), base::AsBytes(signing));
  // ES384 wants r and s as 48 bytes each, 96 in all, and not the DER form that OpenSSL produces.
  Bytes sig = SignRaw(key ? key : NVIDIAKey().get(), digest, 48);
  return signing + "." + base::Base64URLEncode(sig);
}

std::string JWT::Compact() const {
  // A non-empty raw replaces the whole token, so a test can supply malformed text; header, payload
  // and key are then unused.
  if (!raw.empty()) return raw;
  return SignCompact(*base::json::Encode(header), *base::json::Encode(payload), key.get());
}

std::string NVIDIASet::Blob() const {
  nlohmann::json j;
  j["overall"] = overall.Compact();
  j["devices"] = nlohmann::json::array();
  for (const auto& d : devices) j["devices"].push_back(d.Compact());
  return *base::json::Encode(j);
}

NVIDIASet ValidNVIDIA(std::string_view gpu_nonce, base::Time now, int devices) {
  NVIDIASet set;
  nlohmann::json header = {{"alg", "ES384"}, {"kid", std::string(kNVIDIAKid)}};
  // Builds a fresh set of common claims for each token, issued one minute before now and expiring
  // two hours after it. All tokens carry the same nonce.
  auto base_claims = [&] {
    return nlohmann::json{{"iss", std::string(kNVIDIAIssuer)},
                          {"iat", now.Unix() - 60},
                          {"exp", now.Unix() + 7200},
                          {"eat_nonce", std::string(gpu_nonce)}};
  };
  set.overall.header = header;
  set.overall.payload = base_claims();
  set.overall.payload["x-nvidia-overall-att-result"] = true;
  nlohmann::json submods = nlohmann::json::object();
  for (int i = 0; i < devices; i++) {
    JWT d;
    d.header = header;
    d.payload = base_claims();
    d.payload["ueid"] = "gpu-" + std::to_string(i);
    d.payload["measres"] = "success";
    d.payload["dbgstat"] = "disabled";
    d.payload["secboot"] = true;
    set.devices.push_back(d);
    // The digest entry is the fixed text x and is not computed from the device's token.
    submods["GPU-" + std::to_string(i)] = nlohmann::json::array({"DIGEST", "x"});
  }
  // Set after the loop so that it lists each device; with zero devices it is an empty object.
  set.overall.payload["submods"] = submods;
  return set;
}

// ---- SEV-SNP ----

Bytes SNPReport::Build() const {
  // The buffer starts zeroed, so fields not written here stay zero. That includes the signature,
  // which SignSNP fills in afterwards.
  Bytes r(snp::kReportSize);
  PutLE(r, snp::kVersion, version, 4);
  PutLE(r, snp::kPolicy, policy, 8);
  PutLE(r, snp::kVMPL, vmpl, 4);
  PutLE(r, snp::kSignatureAlgo, signature_algo, 4);
  Put(r, snp::kReportData, report_data);
  Put(r, snp::kMeasurement, measurement);
  Put(r, snp::kReportedTCB, reported_tcb);
  Put(r, snp::kChipID, chip_id);
  return r;
}

const SNPChain& SNP() { return SNPInternal().chain; }

std::string MakeVCEK(const VCEKSpec& spec) { return IssueVCEK(SNPInternal(), spec); }

namespace {
std::string IssueVCEK(const SNPState& st, const VCEKSpec& spec) {
  // A missing key or a zero time in the spec falls back to the shared VCEK key and the default
  // validity window. The issuing key is RSA and signs with PSS, although the certified key is
  // P-384.
  CertBuild b{.cn = "SEV-VCEK", .subject_key = spec.key ? spec.key.get() : st.chain.vcek_key.get(),
              .issuer = st.ask, .signer_key = st.ask_key.get(), .pss = true,
              .not_before = spec.not_before.IsZero() ? ChainStart() : spec.not_before,
              .not_after = spec.not_after.IsZero() ? ChainEnd() : spec.not_after, .serial = spec.serial};
  static const char* kTCBOIDs[4] = {"1.3.6.1.4.1.3704.1.3.1", "1.3.6.1.4.1.3704.1.3.2", "1.3.6.1.4.1.3704.1.3.3",
                                    "1.3.6.1.4.1.3704.1.3.8"};
  // The OIDs stand in the same order as spec.tcb. An unset value leaves its extension out
  // altogether, which differs from a value of 0: that one is written as an INTEGER.
  for (size_t i = 0; i < 4; i++)
    if (spec.tcb[i]) b.raw_extensions.emplace_back(kTCBOIDs[i], DERInt(*spec.tcb[i]));
  // The ID goes in as bare bytes, without a DER tag or length around it.
  if (spec.hwid) b.raw_extensions.emplace_back("1.3.6.1.4.1.3704.1.4", *spec.hwid);
  X509* x = BuildCert(b);
  std::string pem = PEMOf(x);
  X509_free(x);
  return pem;
}
}  // namespace

// The TCB and chip ID are taken from the shared chain, so the report matches the default VCEK. The
// result is not yet signed: call Build, then SignSNP on the bytes.
SNPReport ValidSNPReport(const std::array<uint8_t, 64>& report_data) {
  SNPReport r;
  r.report_data = report_data;
  for (size_t i = 0; i < 48; i++) r.measurement[i] = static_cast<uint8_t>(0x30 + i);
  r.reported_tcb = SNP().reported_tcb;
  r.chip_id = SNP().chip_id;
  return r;
}

void SignSNP(Bytes& report, EVP_PKEY* key) {
  // Covers just the leading signed part, so the signature field itself does not affect the digest.
  Bytes digest = Sha(EVP_sha384(), std::span(report.data(), snp::kSignedBytes));
  Bytes sig = SignRaw(key, digest, 48);
  // Clears up to the end of S's 72-byte field, so signing again leaves no old bytes behind the 48
  // that are written.
  std::fill(report.begin() + snp::kSigR, report.begin() + snp::kSigS + 72, 0);
  for (size_t i = 0; i < 48; i++) {
    // The report stores the numbers little-endian, so each half is reversed: sig[47], the lowest
    // byte of r, comes first, and sig[95] does the same for s.
    report[snp::kSigR + i] = sig[47 - i];
    report[snp::kSigS + i] = sig[95 - i];
  }
}

std::string SNPBlob(const Bytes& report, std::string_view vcek_pem, std::string_view ask_pem) {
  nlohmann::json j;
  j["report"] = base::Base64Encode(report);
  j["vcek"] = std::string(vcek_pem);
  // Without an ASK the member is left out, not written as an empty string.
  if (!ask_pem.empty()) j["ask"] = std::string(ask_pem);
  return *base::json::Encode(j);
}

Bytes CertTable(const std::vector<std::pair<std::string, Bytes>>& entries, bool terminate) {
  // Each header takes 24 bytes: 16 for the GUID, 4 for the offset, 4 for the length. Two entries
  // with a terminator make 72, so the first blob starts at 72 and, if it is 10 bytes long, the
  // second at 82. The terminator is a header left all zero.
  const size_t head = 24 * (entries.size() + (terminate ? 1 : 0));
  Bytes out(head);
  size_t offset = head;
  for (size_t i = 0; i < entries.size(); i++) {
    std::string hex;
    for (char c : entries[i].first)
      if (c != '-') hex.push_back(c);
    auto text = *base::HexDecode(hex);  // text order
    // The first three GUID groups are stored little-endian and the rest in text order:
    // 00112233-4455-6677 becomes 33 22 11 00 55 44 77 66. The text must therefore hold 32 hex
    // digits besides the dashes.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t k = 0; k < 16; k++) out[24 * i + k] = text[static_cast<size_t>(kOrder[k])];
    PutLE(out, 24 * i + 16, offset, 4);
    PutLE(out, 24 * i + 20, entries[i].second.size(), 4);
    offset += entries[i].second.size();
  }
  // Same order as the offsets above, which already assume it.
  for (const auto& e : entries) out.insert(out.end(), e.second.begin(), e.second.end());
  return out;
}

// ---- TDX ----

const TDXChain& TDX() { return TDXInternal().chain; }

Bytes PCKTCBMember() {
  // A TCB sequence shaped like Intel's: component SVNs, the PCE SVN and the CPU SVN.
  Bytes members;
  for (int i = 1; i <= 16; i++) {
    std::string oid = "1.2.840.113741.1.13.1.2." + std::to_string(i);
    // The values repeat 1, 2, 3, 4, 0, so neighbouring components differ and a reader that is off
    // by one is noticed.
    members = Cat({members, Pair(oid.c_str(), DERInt(i % 5))});
  }
  members = Cat({members, Pair("1.2.840.113741.1.13.1.2.17", DERInt(13))});
  members = Cat({members, Pair("1.2.840.113741.1.13.1.2.18", TLV(0x04, Bytes(16, 0x05)))});
  return TLV(0x30, members);
}

Bytes SGXExtension(const PCKSpec& spec) {
  // Lets a test put arbitrary bytes, including malformed ones, in place of the whole extension.
  if (spec.sgx_extension) return *spec.sgx_extension;
  Bytes members;
  // An empty ppid omits the member, as an empty fmspc does below, so a test can build a
  // certificate that lacks either.
  if (!spec.ppid.empty()) members = Cat({members, Pair("1.2.840.113741.1.13.1.1", TLV(0x04, spec.ppid))});
  members = Cat({members, Pair("1.2.840.113741.1.13.1.2", PCKTCBMember())});
  members = Cat({members, Pair("1.2.840.113741.1.13.1.3", TLV(0x04, Bytes{0x00, 0x00}))});
  if (!spec.fmspc.empty()) members = Cat({members, Pair("1.2.840.113741.1.13.1.4", TLV(0x04, spec.fmspc))});
  members = Cat({members, Pair("1.2.840.113741.1.13.1.5", TLV(0x0a, Bytes{0x01}))});
  return TLV(0x30, members);
}

std::string MakePCK(const PCKSpec& spec) { return IssuePCK(TDXInternal(), spec); }

namespace {
std::string IssuePCK(const TDXState& st, const PCKSpec& spec) {
  // Falls back to the shared PCK key and the default validity window in the same way as IssueVCEK.
  CertBuild b{.cn = "SGX PCK Certificate", .subject_key = spec.key ? spec.key.get() : st.chain.pck_key.get(),
              .issuer = st.ca, .signer_key = st.ca_key.get(), .md = EVP_sha256(),
              .not_before = spec.not_before.IsZero() ? ChainStart() : spec.not_before,
              .not_after = spec.not_after.IsZero() ? ChainEnd() : spec.not_after, .serial = spec.serial};
  b.raw_extensions.emplace_back("1.2.840.113741.1.13.1", SGXExtension(spec));
  X509* x = BuildCert(b);
  std::string pem = PEMOf(x);
  X509_free(x);
  return pem;
}
}  // namespace

Bytes TDXQuote::Build() const {
  const Bytes auth = qe_auth_data;
  const size_t g = auth.size();
  Bytes chain(pck_chain.begin(), pck_chain.end());
  // Zeros after the PEM text count as part of the chain and are included in its recorded size.
  chain.insert(chain.end(), trailing_zeros, 0);
  // The 6 bytes are the header of the inner certificate block: a 2-byte type and a 4-byte size.
  // The total is fixed first because two length fields below are derived from it.
  const size_t total = tdx::kAuthData + g + 6 + chain.size();
  Bytes q(total);
  PutLE(q, tdx::kVersion, version, 2);
  PutLE(q, tdx::kKeyType, key_type, 2);
  PutLE(q, tdx::kTEEType, tee_type, 4);
  const size_t b = tdx::kBody;
  Put(q, b + tdx::kTeeTcbSvn, tee_tcb_svn);
  Put(q, b + tdx::kMRSEAM, mrseam);
  Put(q, b + tdx::kSEAMAttributes, seam_attributes);
  Put(q, b + tdx::kTDAttributes, td_attributes);
  Put(q, b + tdx::kMRTD, mrtd);
  for (size_t i = 0; i < 4; i++) Put(q, b + tdx::kRTMR0 + 48 * i, rtmr[i]);
  Put(q, b + tdx::kBodyReportData, report_data);
  // Counts from the start of the signature to the end of the quote.
  PutLE(q, tdx::kSigDataLen, total - tdx::kSignature, 4);
  EVP_PKEY* ak = attestation_key ? attestation_key.get() : TDX().attestation_key.get();
  EVP_PKEY* pk = pck_key ? pck_key.get() : TDX().pck_key.get();
  Bytes xy = PublicXY(ak, 32);
  std::copy(xy.begin(), xy.end(), q.begin() + tdx::kAttestKey);
  PutLE(q, tdx::kCertType, 6, 2);
  // The outer certificate data starts at the QE report and runs to the end, so it encloses the
  // inner block.
  PutLE(q, tdx::kCertSize, total - tdx::kQEReport, 4);
  Put(q, tdx::kQEReport + tdx::kQEAttributes, qe_attributes);
  // Ties the attestation key to the QE report, which the PCK key signs: the report data begins
  // with SHA-256 over the public point and the auth data. The hash fills 32 bytes, and what
  // follows stays zero.
  Bytes bind = Sha(EVP_sha256(), Cat({xy, auth}));
  std::copy(bind.begin(), bind.end(), q.begin() + tdx::kQEReport + tdx::kQEReportData);
  PutLE(q, tdx::kAuthSize, g, 2);
  std::copy(auth.begin(), auth.end(), q.begin() + tdx::kAuthData);
  PutLE(q, tdx::kAuthData + g, 5, 2);
  PutLE(q, tdx::kAuthData + g + 2, chain.size(), 4);
  std::copy(chain.begin(), chain.end(), q.begin() + static_cast<ptrdiff_t>(tdx::kAuthData + g + 6));
  // Comes last, since both signatures cover bytes written above. Mind the order of the arguments:
  // PCK key first, then attestation key.
  ResignTDX(q, pk, ak);
  return q;
}

TDXQuote ValidTDXQuote(const std::array<uint8_t, 64>& report_data) {
  TDXQuote q;
  q.report_data = report_data;
  for (size_t i = 0; i < 16; i++) q.tee_tcb_svn[i] = static_cast<uint8_t>(i % 4);
  for (size_t i = 0; i < 48; i++) {
    q.mrseam[i] = static_cast<uint8_t>(0x50 + i);
    q.mrtd[i] = static_cast<uint8_t>(0x10 + i);
    // Register r repeats the 16 values from 0x80 + 16 * r, so r = 1 and i = 17 gives 0x91. The
    // four registers share no value, so swapping two of them shows.
    for (size_t r = 0; r < 4; r++) q.rtmr[r][i] = static_cast<uint8_t>(0x80 + 16 * r + i % 16);
  }
  q.td_attributes = {0, 0, 0, 0x10, 0, 0, 0, 0};  // SEPT_VE_DISABLE only
  q.qe_attributes = {0x15, 0, 0, 0, 0, 0, 0, 0, 0xe7, 0, 0, 0, 0, 0, 0, 0};  // INIT, MODE64BIT, PROVISIONKEY; no DEBUG
  q.qe_auth_data = Bytes(32);
  for (size_t i = 0; i < 32; i++) q.qe_auth_data[i] = static_cast<uint8_t>(i);
  // Leaf first, then its issuer; the root is not part of the chain.
  q.pck_chain = TDX().pck_pem + TDX().ca_pem;
  q.attestation_key = TDX().attestation_key;
  q.pck_key = TDX().pck_key;
  return q;
}

// Signs a quote again after its bytes were edited. Neither signature covers the other, so their
// order is free. The key hash in the QE report and the embedded attestation key are not
// recomputed; a different attestation key therefore needs a new Build.
void ResignTDX(Bytes& q, EVP_PKEY* pck_key, EVP_PKEY* attestation_key) {
  Bytes qe_digest = Sha(EVP_sha256(), std::span(q.data() + tdx::kQEReport, 384));
  Bytes qe_sig = SignRaw(pck_key, qe_digest, 32);
  std::copy(qe_sig.begin(), qe_sig.end(), q.begin() + tdx::kQESignature);
  // The attestation key signs the header and body alone, so changes after them do not affect this
  // signature.
  Bytes digest = Sha(EVP_sha256(), std::span(q.data(), tdx::kHeaderSize + tdx::kBodySize));
  Bytes sig = SignRaw(attestation_key, digest, 32);
  std::copy(sig.begin(), sig.end(), q.begin() + tdx::kSignature);
}

std::string TDXBlob(const Bytes& quote) {
  nlohmann::json j;
  j["quote"] = base::Base64Encode(quote);
  return *base::json::Encode(j);
}

}  // namespace attestforge
