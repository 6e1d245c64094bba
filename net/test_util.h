// TLS helpers for the net tests: a throwaway self-signed certificate, a server context
// with it, and a blocking client session over a raw loopback connection.
#pragma once

#include <fcntl.h>
#include <poll.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string_view>
#include <vector>

#include "net/ossl.h"

namespace net::testing {

struct KeyCert {
  ossl::PkeyPtr key;
  ossl::X509Ptr cert;
  std::vector<uint8_t> der;
};

inline KeyCert MakeSelfSigned(const char* cn) {
  KeyCert kc;
  kc.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  kc.cert.reset(X509_new());
  X509* x = kc.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, kc.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, kc.key.get(), nullptr);
  kc.der = ossl::CertToDER(x);
  return kc;
}

// A TLS 1.3 server context with a fresh self-signed certificate.
inline ossl::SslCtxPtr ServerContext() {
  KeyCert kc = MakeSelfSigned("server");
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_use_certificate(ctx.get(), kc.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), kc.key.get());
  return ctx;
}

// A blocking TLS client session on a connected socket it does not own (no peer check).
class TlsClient {
 public:
  explicit TlsClient(int fd) : ctx_(SSL_CTX_new(TLS_client_method())) {
    ssl_ = SSL_new(ctx_.get());
    SSL_set_fd(ssl_, fd);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsClient() { SSL_free(ssl_); }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  bool ok() const { return ok_; }
  bool Send(std::string_view s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size()); }
  // Reads until `needle` has come (or the peer closes, or 10 s pass without data); returns
  // everything read so far. The socket does not block meanwhile: records that carry no
  // data (session tickets) must not leave the read waiting for ever.
  std::string ReadUntil(std::string_view needle) {
    const int fd = SSL_get_fd(ssl_);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (in_.find(needle) == std::string::npos) {
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
      }
      char buf[8192];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) continue;
      if (n <= 0) break;
      in_.append(buf, static_cast<size_t>(n));
    }
    ::fcntl(fd, F_SETFL, flags);
    return in_;
  }

 private:
  std::string in_;
  ossl::SslCtxPtr ctx_;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

}  // namespace net::testing
