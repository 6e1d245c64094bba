// Enrolment: a component that holds only its key, the CA's trust anchor and maybe
// a one-time join token obtains its first certificate from the controller.
//
//   auto id = pki::Enroll(stop, "https://ctl:18000", ca_pem, "node", key, token);
//
// The request is signed with the key; the controller checks the signature and the
// signing time (Check) before it admits the caller and issues a certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "net/client.h"
#include "pki/identity.h"

namespace pki {

// The signed enrolment request.
struct EnrollRequest {
  std::string role;
  std::string token;     // the one-time join token, or "" (always sent)
  base::Bytes public_key;  // 32-byte Ed25519 public key
  base::Time time;       // signing time, UTC
  base::Bytes signature;   // Ed25519 over EnrollText(*this)

  BASE_JSON_FIELDS(Field("role", &EnrollRequest::role), Field("token", &EnrollRequest::token),
                   Field("public_key", &EnrollRequest::public_key),
                   Field("time", &EnrollRequest::time),
                   Field("signature", &EnrollRequest::signature));

  // Fails with "enrollment signature invalid" unless the key is 32 bytes and the
  // signature verifies, and with "enrollment request too old" unless now minus the
  // signing time lies within [-max_skew, +max_skew].
  base::Status Check(base::Time now, base::Duration max_skew) const;
};

// The answer to an enrolment or a renewal.
struct EnrollResponse {
  base::Bytes cert_pem;  // the new leaf followed by the CA chain
  base::Bytes ca_pem;    // the CA's trust anchor (the client keeps its own)

  BASE_JSON_FIELDS(Field("cert_pem", &EnrollResponse::cert_pem),
                   Field("ca_pem", &EnrollResponse::ca_pem));
};

// The answer to a revocation poll: the whole current list.
struct RevocationList {
  std::vector<std::string> revoked;
  int64_t count = 0;  // sent back as the next poll's "after"

  BASE_JSON_FIELDS(Field("revoked", &RevocationList::revoked, NullIfEmpty),
                   Field("count", &RevocationList::count));
};

// What is signed: "enroll\n<role>\n<token>\n<hex public key>\n<UTC time, RFC 3339
// with the fraction's trailing zeros dropped>".
std::string EnrollText(const EnrollRequest& req);

// A request for the key's public half, signed at t (converted to UTC).
base::Result<EnrollRequest> NewEnrollRequest(const base::SecretBytes& key, std::string_view role,
                                             std::string_view token, base::Time t);

// The HTTP client for enrolment: TLS 1.3, ALPN "vm-ctl/1" then "http/1.1", no
// client certificate; the server's chain must verify against the CA PEM now with
// server authentication and its role must be "controller" ("server is a <role>,
// want controller"). No revocation test, no expiry grace. 10 seconds per request.
class EnrollClient {
 public:
  // A connection the peer check refused fails with the check's reason.
  base::Result<net::ClientResponse> Do(const net::ClientRequest& req);

  struct Check;  // the peer check's state, defined in enroll.cpp
  EnrollClient(std::shared_ptr<const Check> check, net::ClientOptions opts);

 private:
  std::shared_ptr<const Check> check_;
  net::Client client_;
};

// "bad CA PEM" when the PEM holds no usable certificate.
base::Result<std::unique_ptr<EnrollClient>> BootstrapClient(std::string_view ca_pem);

// Enrols the key for role at base_url + "/v1/enroll". A refused attempt with a
// token is tried once more without it (the controller may still know the key);
// when that fails too, the first error is returned. Transport failures are never
// retried. The new identity trusts ca_pem and has the controller contact recorded.
// A token is never sent over plain http to anything but a loopback address.
base::Result<std::shared_ptr<Identity>> Enroll(std::stop_token stop, std::string_view base_url,
                                               std::string_view ca_pem, std::string_view role,
                                               const base::SecretBytes& key,
                                               std::string_view token);

// base_url without trailing "/" characters, followed by route.
std::string JoinURL(std::string_view base_url, std::string_view route);

// True for a URL that curl would fetch in clear text ("http:" with any number of
// slashes, or no scheme at all) from a host that is not a loopback address
// (127.0.0.0/8, ::1, "localhost").
bool PlainToRemote(std::string_view url);

}  // namespace pki
