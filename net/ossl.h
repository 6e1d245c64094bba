// RAII holders for OpenSSL objects and PEM loading, shared by pki, net and the relay code.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ossl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

inline void FreeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeX509Stack>>;
using X509CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Returns the oldest queued OpenSSL error as text and clears the queue.
std::string LastError();

// Certificates from PEM text (every CERTIFICATE block, in order, read by base::NextPemBlock);
// an error when none or when one does not parse.
base::Result<std::vector<X509Ptr>> ParseCertsPEM(std::string_view pem);
// The first certificate of a PEM text.
base::Result<X509Ptr> ParseCertPEM(std::string_view pem);
base::Result<X509Ptr> ParseCertDER(std::span<const uint8_t> der);
// A private key from PEM text (PKCS#8 or traditional).
base::Result<PkeyPtr> ParseKeyPEM(std::string_view pem);

std::string CertToPEM(X509* cert);
std::vector<uint8_t> CertToDER(X509* cert);
// PKCS#8 PEM of a private key.
std::string KeyToPEM(EVP_PKEY* key);

// Reference-counted copy of a certificate.
X509Ptr Ref(X509* cert);

}  // namespace ossl
