/*
 * Converts certificates and private keys between PEM or DER and OpenSSL objects, handing results
 * out in owning pointers. Certificate PEM is split into blocks by the base library and each block
 * is decoded as DER, while keys go through OpenSSL's own PEM reader. Output is written to a memory
 * BIO and copied out. Parse failures come back as error results, with OpenSSL's queued error text
 * where it has one.
 */
#include "net/ossl.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/pem.h"

namespace ossl {

std::string LastError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown openssl error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

static BioPtr MemBio(std::string_view data) {
  // The BIO reads `data` in place without copying, so the text must outlive it.
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

base::Result<std::vector<X509Ptr>> ParseCertsPEM(std::string_view pem) {
  std::vector<X509Ptr> out;
  size_t pos = 0;
  base::PemBlock block;
  // Blocks of other types, such as a key in the same text, are skipped.
  while (base::NextPemBlock(pem, pos, block))
    if (block.type == "CERTIFICATE") out.push_back(BASE_TRY(ParseCertDER(block.data)));
  if (out.empty()) return base::Err("no certificate found in pem data");
  return out;
}

base::Result<X509Ptr> ParseCertPEM(std::string_view pem) {
  auto certs = BASE_TRY(ParseCertsPEM(pem));
  // There is a first element, as ParseCertsPEM fails on an empty list; a malformed later
  // certificate fails this call too.
  return std::move(certs.front());
}

base::Result<X509Ptr> ParseCertDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!c) return base::Err("parse certificate: " + LastError());
  // d2i_X509 moves `p` past what it decoded, so any bytes left over show up here.
  if (p != der.data() + der.size()) {
    X509_free(c);
    return base::Err("parse certificate: trailing data");
  }
  return X509Ptr(c);
}

base::Result<PkeyPtr> ParseKeyPEM(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  if (!bio) return base::Err("out of memory");
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) return base::Err("parse private key: " + LastError());
  return PkeyPtr(k);
}

static std::string BioString(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and have no terminating zero, hence the copy by length.
  return std::string(data, static_cast<size_t>(n));
}

std::string CertToPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioString(bio.get());
}

std::vector<uint8_t> CertToDER(X509* cert) {
  // The first call only measures; the second writes and advances `p`, not the vector's own
  // pointer.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

std::string KeyToPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioString(bio.get());
}

X509Ptr Ref(X509* cert) {
  X509_up_ref(cert);
  return X509Ptr(cert);
}

}  // namespace ossl
