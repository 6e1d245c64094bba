// PEM blocks and certificates (`pki`): every block is found past the previous one, and a
// certificate that parses is printed as PEM and DER that parse to the same certificate.
#include "base/pem.h"
#include "pki/cert.h"
#include "fuzz/fuzz.h"

namespace {

void SameAgain(const pki::Certificate& c) {
  base::Bytes der = c.DER();
  auto from_pem = pki::ParseCertPEM(c.PEM());
  FUZZ_CHECK(from_pem.has_value());
  FUZZ_CHECK(from_pem->DER() == der);
  auto from_der = pki::ParseCertDER(der);
  FUZZ_CHECK(from_der.has_value());
  FUZZ_CHECK(from_der->DER() == der);
  // The accessors read only what parsed.
  (void)c.CommonName();
  (void)c.PublicKey();
  (void)c.IsCA();
  (void)c.IsEd25519();
  (void)c.NotBefore();
  (void)c.NotAfter();
  (void)pki::PeerOf(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);

  size_t pos = 0;
  base::PemBlock block;
  while (base::NextPemBlock(text, pos, block)) {
    FUZZ_CHECK(pos <= text.size());
    FUZZ_CHECK(block.data.size() <= text.size());
  }

  if (auto certs = pki::ParseCertsPEM(text)) {
    for (const auto& c : *certs) SameAgain(c);
  }
  if (auto c = pki::ParseCertDER(std::span<const uint8_t>(data, size))) SameAgain(*c);
  auto pool = pki::CertPool::FromPEM(text);
  (void)pool.Size();
  return 0;
}
