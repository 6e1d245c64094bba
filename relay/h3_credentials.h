// The HTTP/3 server's TLS credentials and its peer check. Internal to the server.
#pragma once

#include <gnutls/gnutls.h>

#include "base/result.h"

namespace pki {
class Identity;
}

namespace relay::h3 {

// Credentials with the identity's live certificate, made for each connection so a
// renewed certificate serves the next handshake.
base::Result<gnutls_certificate_credentials_t> Credentials(const pki::Identity& id);

}  // namespace relay::h3
