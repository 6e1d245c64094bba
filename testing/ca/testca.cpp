/*
 * Sets up a certificate authority in a temporary folder, issues leaf and web certificates from it,
 * and runs TLS handshakes over loopback between two contexts. The constructor puts the CA's files
 * in place first. Issuing then goes through the CA object, or through the key read back from
 * ca.key when the caller picks the validity window or needs host names. Leaves become identities,
 * identities and web certificates become SSL contexts, and a server and a client context go into
 * Handshake. A setup failure aborts the process, while a failed handshake comes back in the result
 * for the caller to inspect.
 */
#include "testing/ca/testca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "net/ossl.h"
#include "pki/x509gen.h"

namespace testca {

using namespace std::chrono_literals;

namespace {

// The explicit precision is needed because a string_view need not end in a null byte.
[[noreturn]] void Die(std::string_view what, const base::Error& err) {
  std::fprintf(stderr, "testca: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.message().c_str());
  std::abort();
}

template <class T>
T Must(base::Result<T> r, std::string_view what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}

void Must(base::Status st, std::string_view what) {
  if (!st) Die(what, st.error());
}

// mkdtemp replaces the X characters in place, so the template must be a writable string. An empty
// TMPDIR counts as unset.
std::filesystem::path MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = base::StrCat(tmp && *tmp ? tmp : "/tmp", "/testca-XXXXXX");
  if (!mkdtemp(tmpl.data())) Die("temp folder", base::Error("mkdtemp failed"));
  return tmpl;
}

}  // namespace

// With two tiers the root and intermediate are written before LoadOrCreateCA runs, so it finds
// them in the folder. Otherwise it gets a path that has not been created here.
TestCA::TestCA(Tiers tiers) : folder_(MakeTempDir()) {
  std::filesystem::path dir = folder_ / "ca";
  if (tiers == Tiers::kTwo) {
    auto root = Must(pki::NewRoot(5, 3, 3650 * 24h), "new root");
    std::vector<std::string> three(root.shares.begin(), root.shares.begin() + 3);
    auto inter = Must(pki::NewIntermediate(three, root.pem, 30 * 24h), "new intermediate");
    Must(base::EnsureDir(dir), "ca folder");
    Must(base::WriteFileAtomic(dir / "root.pem", root.pem, 0600), "root.pem");
    Must(base::WriteFileAtomic(dir / "ca.pem", inter.pem, 0600), "ca.pem");
    // Only the intermediate's key goes to disk. The root's shares stay in memory, in root_shares_.
    Must(base::WriteFileAtomic(dir / "ca.key", base::AsString(inter.key.span()), 0600), "ca.key");
    root_pem_ = root.pem;
    root_shares_ = root.shares;
  }
  // From here folder_ is the "ca" subfolder, which is why the destructor removes its parent.
  folder_ = dir;
  ca_ = std::make_unique<pki::CA>(Must(pki::LoadOrCreateCA(dir), "load ca"));
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TestCA::~TestCA() {
  std::error_code ec;
  std::filesystem::remove_all(folder_.parent_path(), ec);
}

Leaf TestCA::Issue(std::string_view role, base::Duration lifetime) const {
  Leaf leaf;
  leaf.key = Must(pki::GenerateKey(), "key");
  leaf.cert_pem = Must(ca_->Issue(pki::PublicHalf(leaf.key), role, lifetime), "issue");
  leaf.role = std::string(role);
  leaf.id = pki::ID(pki::PublicHalf(leaf.key));
  return leaf;
}

// Takes both ends of the validity window, so a certificate can be already expired or not yet
// valid. Bypasses CA::Issue and builds the certificate from a spec.
Leaf TestCA::IssueWindow(std::string_view role, base::Time not_before, base::Time not_after) const {
  Leaf leaf;
  leaf.key = Must(pki::GenerateKey(), "key");
  leaf.role = std::string(role);
  leaf.id = pki::ID(pki::PublicHalf(leaf.key));
  auto pub = Must(pki::PublicPkey(pki::PublicHalf(leaf.key)), "public key");
  pki::CertSpec spec;
  // A raw pointer: pub must stay alive until MakeCert has run.
  spec.subject_key = pub.get();
  spec.common_name = base::StrCat(role, " ", leaf.id);
  spec.uris = {pki::IdentityURI(role, leaf.id)};
  spec.not_before = not_before;
  spec.not_after = not_after;
  spec.key_usage = "digitalSignature";
  spec.ext_key_usage = "serverAuth,clientAuth";
  // The CA's signing key is private to pki::CA; the kit reads it back from the folder.
  auto key_text = Must(base::ReadFile(folder_ / "ca.key"), "read ca.key");
  base::SecretBytes ca_key = base::SecretBytes::FromString(key_text);
  base::WipeString(key_text);
  auto cert = Must(pki::MakeCert(spec, ca_key, &ca_->Cert), "make certificate");
  // The leaf comes first, then the intermediate, so that a peer holding only the root can build
  // the path.
  std::string chain = ca_->TwoTier ? ca_->Cert.PEM() : "";
  leaf.cert_pem = cert.PEM() + chain;
  return leaf;
}

namespace {

// The subject alternative names: IP entries for addresses, DNS entries for the rest.
void AddHostNames(X509* cert, const std::vector<std::string>& hosts) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const auto& host : hosts) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    unsigned char ip[16];
    int ip_len = 0;
    if (inet_pton(AF_INET, host.c_str(), ip) == 1) ip_len = 4;
    else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) ip_len = 16;
    if (ip_len > 0) {
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(s, ip, ip_len);
      // set0 hands s to gn, and the push below hands gn to names, so freeing names at the end
      // releases them all.
      GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
    } else {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, host.data(), static_cast<int>(host.size()));
      GENERAL_NAME_set0_value(gn, GEN_DNS, s);
    }
    sk_GENERAL_NAME_push(names, gn);
  }
  // X509V3_ADD_DEFAULT fails if the certificate already has this extension, rather than adding a
  // second one.
  int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (ok != 1) Die("web certificate names", base::Error(ossl::LastError()));
}

}  // namespace

WebCert TestCA::IssueWeb(const std::vector<std::string>& hosts, base::Duration lifetime) const {
  // Checked first because hosts.front() below is undefined on an empty list.
  if (hosts.empty()) Die("web certificate", base::Error("no host names"));
  ossl::PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Die("web key", base::Error(ossl::LastError()));
  base::Time now = pki::Now();
  pki::CertSpec spec;
  spec.subject_key = key.get();
  spec.common_name = hosts.front();
  // Tolerates a peer clock up to five minutes slow. A lifetime of 60 minutes thus gives a
  // 65-minute window.
  spec.not_before = now - std::chrono::minutes(5);
  spec.not_after = now + lifetime;
  spec.key_usage = "digitalSignature";
  spec.ext_key_usage = "serverAuth";
  auto key_text = Must(base::ReadFile(folder_ / "ca.key"), "read ca.key");
  base::SecretBytes ca_key = base::SecretBytes::FromString(key_text);
  base::WipeString(key_text);
  auto cert = Must(pki::MakeCert(spec, ca_key, &ca_->Cert), "make web certificate");
  // MakeCert writes URI names only: add the host names and sign again.
  AddHostNames(cert.get(), hosts);
  auto signer = Must(pki::PrivatePkey(ca_key), "ca key");
  // The signature covers the extensions, so adding names invalidated the earlier one. The null
  // digest leaves the choice to the key type.
  if (X509_sign(cert.get(), signer.get(), nullptr) <= 0)
    Die("sign web certificate", base::Error(ossl::LastError()));

  WebCert out;
  out.hosts = hosts;
  out.cert_pem = cert.PEM() + (ca_->TwoTier ? ca_->Cert.PEM() : "");
  out.key_pem = ossl::KeyToPEM(key.get());
  return out;
}

std::shared_ptr<pki::Identity> TestCA::IdentityFor(const Leaf& leaf) const {
  return Must(pki::NewIdentity(leaf.key, leaf.cert_pem, AnchorPEM()), "new identity");
}

std::shared_ptr<pki::Identity> TestCA::NewIdentity(std::string_view role,
                                                   base::Duration lifetime) const {
  return IdentityFor(Issue(role, lifetime));
}

std::shared_ptr<SSL_CTX> ServerContext(const pki::Identity& id, pki::ClientCerts mode) {
  return Must(id.ServerConfig(mode).NewContext(), "server context");
}

std::shared_ptr<SSL_CTX> ClientContext(const pki::Identity& id,
                                       std::optional<pki::Expectation> expect) {
  return Must(id.ClientConfig(std::move(expect)).NewContext(), "client context");
}

// Expects the order IssueWeb writes: the leaf first, then any chain certificates.
std::shared_ptr<SSL_CTX> WebServerContext(const WebCert& cert) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    Die("web server context", base::Error(ossl::LastError()));
  auto certs = Must(ossl::ParseCertsPEM(cert.cert_pem), "web certificate PEM");
  if (certs.empty() || SSL_CTX_use_certificate(ctx.get(), certs[0].get()) != 1)
    Die("web server certificate", base::Error(ossl::LastError()));
  // add1 takes its own reference, so certs can be freed on return.
  for (size_t i = 1; i < certs.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx.get(), certs[i].get()) != 1)
      Die("web server chain", base::Error(ossl::LastError()));
  auto key = Must(ossl::ParseKeyPEM(cert.key_pem), "web key PEM");
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    Die("web server key", base::Error(ossl::LastError()));
  return ctx;
}

std::filesystem::path WriteAnchorFile(const TestCA& ca) {
  std::filesystem::path path = ca.Folder() / "anchor.pem";
  Must(base::WriteFileAtomic(path, ca.AnchorPEM(), 0644), "anchor file");
  return path;
}

// ---- loopback handshake ----

namespace {

// The offer is a run of length-prefixed names: bytes 02 68 32 give n = 2 and append "h2". NOACK
// lets the handshake go on with no protocol selected.
int RecordALPN(SSL*, const unsigned char**, unsigned char*, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* out = static_cast<std::vector<std::string>*>(arg);
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i++];
    if (i + n > inlen) break;
    out->emplace_back(reinterpret_cast<const char*>(in + i), n);
    i += n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// Each blocking read or write gives up after 10 seconds, so a silent peer cannot hang a test.
void SetTimeouts(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Call this on the thread that ran the handshake, since OpenSSL's error queue is per thread.
std::string ErrorText(SSL* ssl) {
  std::string reason = pki::HandshakeError(ssl);
  std::string lib = ossl::LastError();
  return reason.empty() ? lib : reason;
}

std::shared_ptr<SSL> NewSsl(SSL_CTX* ctx) { return std::shared_ptr<SSL>(SSL_new(ctx), SSL_free); }

}  // namespace

// The server runs on its own thread and the client on the caller's. They write separate fields of
// res, and the join makes the server's fields safe to read.
HandshakeResult Handshake(SSL_CTX* server, SSL_CTX* client) {
  HandshakeResult res;
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick a free port, which getsockname writes back into addr for the
  // client. Listening before the thread starts lets connect succeed even ahead of accept.
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    Die("loopback listener", base::Error("socket failed"));

  SSL_CTX_set_alpn_select_cb(server, RecordALPN, &res.offered_alpn);
  res.server_ssl = NewSsl(server);
  res.client_ssl = NewSsl(client);

  std::thread srv([&] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      res.server_error = "accept failed";
      return;
    }
    SetTimeouts(fd);
    SSL* ssl = res.server_ssl.get();
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      res.server_ok = true;
      // In TLS 1.3 SSL_connect can return before the server has checked the client's certificate.
      // Reading this byte shows the client that the server accepted it.
      SSL_write(ssl, "k", 1);
      SSL_shutdown(ssl);
    } else {
      res.server_error = ErrorText(ssl);
    }
    ERR_clear_error();
    close(fd);
  });

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  SetTimeouts(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    res.client_error = "connect failed";
    shutdown(lfd, SHUT_RDWR);  // wakes the server's accept
  } else {
    SSL* ssl = res.client_ssl.get();
    SSL_set_fd(ssl, fd);
    char byte = 0;
    if (SSL_connect(ssl) == 1 && SSL_read(ssl, &byte, 1) == 1 && byte == 'k')
      res.client_ok = true;
    else
      res.client_error = ErrorText(ssl);
    ERR_clear_error();
  }
  // Closed before the join, so a server still waiting on this connection wakes up. The listener is
  // closed after it, because the thread uses lfd.
  close(fd);
  srv.join();
  close(lfd);
  // The callback's argument points into res, so it must not stay on a context that outlives this
  // call.
  SSL_CTX_set_alpn_select_cb(server, nullptr, nullptr);
  return res;
}

}  // namespace testca
