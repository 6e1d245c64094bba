/*
 * Builds the GnuTLS credentials a server connection presents and checks the certificate chain its
 * client sends. Credentials loads the identity's key and chain and installs VerifyPeer, which
 * GnuTLS calls during the handshake. CheckPeer then finds the Conn through the session pointer and
 * leaves the outcome there, in peer and peer_der or in peer_error, so that pointer must be set
 * before the handshake starts.
 */
#include "relay/h3_credentials.h"

#include <gnutls/abstract.h>

#include <span>
#include <vector>

#include "base/strings.h"
#include "relay/h3_internal.h"

namespace relay::h3 {

namespace {

// The peer check of every mutual-TLS connection, here on the chain GnuTLS received.
int CheckPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<Conn*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::vector<pki::Certificate> chain;
  std::vector<std::vector<uint8_t>> der;
  // With no certificates the loop is skipped and the identity's check decides on an empty chain.
  for (unsigned i = 0; certs && i < n; i++) {
    auto cert = pki::ParseCertDER(std::span<const uint8_t>(certs[i].data, certs[i].size));
    if (!cert) {
      c->peer_error = cert.error().message();
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    chain.push_back(*cert);
    der.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  auto peer = c->srv->id->CheckPeer(chain, pki::Usage::kClientAuth);
  if (!peer) {
    c->peer_error = peer.error().message();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Both are stored only after the check has passed; the error paths leave them as they were.
  c->peer = *peer;
  c->peer_der = std::move(der);
  return 0;
}

// GnuTLS calls this; nothing may unwind through its frames.
int VerifyPeer(gnutls_session_t session) {
  try {
    return CheckPeer(session);
  } catch (...) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

}  // namespace

base::Result<gnutls_certificate_credentials_t> Credentials(const pki::Identity& id) {
  auto cert = id.Cert();
  if (!cert || cert->Chain().empty()) return base::Err("no certificate");
  const auto& key = id.Key();
  if (key.size() != 64) return base::Err("identity key is not ed25519");
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return base::Err("tls: credentials");
  gnutls_privkey_t pk = nullptr;
  gnutls_privkey_init(&pk);
  // The 64-byte key holds the private half in bytes 0 to 31 and the public half in bytes 32 to 63.
  gnutls_datum_t x{const_cast<uint8_t*>(key.data() + 32), 32};
  gnutls_datum_t k{const_cast<uint8_t*>(key.data()), 32};
  int rv = gnutls_privkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  std::vector<gnutls_pcert_st> pcerts(cert->Chain().size());
  size_t imported = 0;
  // imported counts the entries that hold a certificate: if the third of three fails it stays at
  // 2, and the cleanup releases entries 0 and 1.
  for (; rv == 0 && imported < pcerts.size(); imported++) {
    const auto& d = cert->Chain()[imported];
    gnutls_datum_t datum{const_cast<uint8_t*>(d.data()), static_cast<unsigned>(d.size())};
    rv = gnutls_pcert_import_x509_raw(&pcerts[imported], &datum, GNUTLS_X509_FMT_DER, 0);
    if (rv != 0) break;
  }
  if (rv == 0)
    rv = gnutls_certificate_set_key(cred, nullptr, 0, pcerts.data(), static_cast<int>(pcerts.size()), pk);
  if (rv != 0) {
    for (size_t i = 0; i < imported; i++) gnutls_pcert_deinit(&pcerts[i]);
    gnutls_privkey_deinit(pk);
    gnutls_certificate_free_credentials(cred);
    return base::Err(base::StrCat("tls: ", gnutls_strerror(rv)));
  }
  gnutls_certificate_set_verify_function(cred, VerifyPeer);
  return cred;
}

}  // namespace relay::h3
