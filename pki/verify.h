// Path validation on OpenSSL objects, for the TLS peer checks. Internal to pki.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "base/result.h"
#include "base/time.h"
#include "pki/cert.h"

namespace pki {

// Verifies leaf with the untrusted certificates (may be null) against pool at t.
// On failure *code (when given) holds the X509_V_ERR_* code.
base::Status VerifyChain(const CertPool& pool, X509* leaf, STACK_OF(X509) * untrusted,
                         base::Time t, Usage usage, int* code);

// The code reports a certificate as expired or not yet valid.
bool IsValidityError(int code);

// The peer check's last refusal on this thread (the handshake runs on the thread
// that drives the connection), for clients whose TLS layer reports only a code.
void ClearLastRefusal();
std::string TakeLastRefusal();

}  // namespace pki
