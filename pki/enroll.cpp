#include "pki/enroll.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "base/strings.h"
#include "net/http.h"
#include "net/ossl.h"
#include "net/url.h"
#include "pki/x509gen.h"

namespace pki {

using base::Err;
using namespace std::chrono_literals;

namespace {

constexpr size_t kRefusalExcerpt = 512;

// The peer check's reason for refusing the last handshake on this thread (curl
// drives the handshake on the thread that calls Do).
thread_local std::string t_refusal;

}  // namespace

// ---- the signed request ----

std::string EnrollText(const EnrollRequest& req) {
  return base::StrCat("enroll\n", req.role, "\n", req.token, "\n", base::HexEncode(req.public_key),
                      "\n", base::FormatRFC3339Nano(req.time.UTC()));
}

base::Result<EnrollRequest> NewEnrollRequest(const base::SecretBytes& key, std::string_view role,
                                             std::string_view token, base::Time t) {
  if (key.size() != 64) return Err("enroll: private key must be 64 bytes");
  EnrollRequest req;
  req.role = std::string(role);
  req.token = std::string(token);
  auto pub = PublicHalf(key);
  req.public_key.assign(pub.begin(), pub.end());
  req.time = t.UTC();
  req.signature = BASE_TRY(SignEd25519(key, base::AsBytes(EnrollText(req))));
  return req;
}

base::Status EnrollRequest::Check(base::Time now, base::Duration max_skew) const {
  if (public_key.size() != 32 ||
      !VerifyEd25519(public_key, base::AsBytes(EnrollText(*this)), signature))
    return Err("enrollment signature invalid");
  base::Duration age = now - time;
  if (age < -max_skew || age > max_skew) return Err("enrollment request too old");
  return base::Ok();
}

// ---- URLs ----

std::string JoinURL(std::string_view base_url, std::string_view route) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return base::StrCat(base_url, route);
}

bool PlainToRemote(std::string_view url) { return net::PlainToRemote(url); }

// ---- the bootstrap client ----

struct EnrollClient::Check {
  CertPool pool;
};

namespace {

// Replaces OpenSSL's chain check (and curl's host-name check) with: the chain
// verifies against the CA now, for server authentication, and names a controller.
int VerifyController(X509_STORE_CTX* sctx, void* arg) {
  const auto* check = static_cast<const EnrollClient::Check*>(arg);
  base::Status st = base::Ok();
  std::vector<Certificate> chain = PresentedChain(sctx);
  if (chain.empty()) {
    st = Err("no certificate presented");
  } else {
    const Certificate& cert = chain.front();
    st = VerifyCert(check->pool, cert, std::vector<Certificate>(chain.begin() + 1, chain.end()), Now(),
                    Usage::kServerAuth);
    if (st) {
      auto peer = PeerOf(cert);
      if (!peer) st = std::unexpected(peer.error());
      else if (peer->Role != "controller")
        st = Err(base::StrCat("server is a ", peer->Role, ", want controller"));
    }
  }
  if (st) return 1;
  t_refusal = st.error().message();
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

base::Status Configure(SSL_CTX* ctx, const EnrollClient::Check* check) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return Err("tls: " + ossl::LastError());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyController, const_cast<EnrollClient::Check*>(check));
  static constexpr unsigned char kALPN[] = "\x08vm-ctl/1\x08http/1.1";
  if (SSL_CTX_set_alpn_protos(ctx, kALPN, sizeof kALPN - 1) != 0)
    return Err("tls alpn: " + ossl::LastError());
  return base::Ok();
}

}  // namespace

EnrollClient::EnrollClient(std::shared_ptr<const Check> check, net::ClientOptions opts)
    : check_(std::move(check)), client_(std::move(opts)) {}

base::Result<net::ClientResponse> EnrollClient::Do(const net::ClientRequest& req) {
  t_refusal.clear();
  auto r = client_.Do(req);
  std::string why = std::exchange(t_refusal, std::string());
  if (!r && !why.empty()) return Err(why);
  return r;
}

base::Result<std::unique_ptr<EnrollClient>> BootstrapClient(std::string_view ca_pem) {
  auto check = std::make_shared<EnrollClient::Check>();
  check->pool = CertPool::FromPEM(ca_pem);
  if (check->pool.Size() == 0) return Err("bad CA PEM");
  net::ClientOptions opts;
  opts.timeout = 10s;
  opts.tls.configure = [check](SSL_CTX* ctx) { return Configure(ctx, check.get()); };
  opts.tls.own_peer_check = true;
  return std::make_unique<EnrollClient>(check, std::move(opts));
}

// ---- enrolment ----

namespace {

// One attempt; refused marks an answer other than 200 from the controller.
struct Attempt {
  base::Result<std::shared_ptr<Identity>> identity;
  bool refused = false;
};

Attempt EnrollOnce(std::stop_token stop, std::string_view base_url, std::string_view ca_pem,
                   std::string_view role, const base::SecretBytes& key, std::string_view token) {
  auto client = BootstrapClient(ca_pem);
  if (!client) return {std::unexpected(client.error())};
  std::string url = JoinURL(base_url, "/v1/enroll");
  if (!token.empty() && PlainToRemote(url))
    return {Err("enroll: refusing to send a join token over plain http to a non-loopback host")};
  auto req = NewEnrollRequest(key, role, token, Now());
  if (!req) return {std::unexpected(req.error())};
  auto body = base::json::Encode(*req);
  if (!body) return {std::unexpected(body.error())};

  net::ClientRequest creq;
  creq.method = "POST";
  creq.url = std::move(url);
  creq.headers.Set("Content-Type", "application/json");
  creq.body = std::move(*body);
  creq.stop = std::move(stop);
  auto resp = (*client)->Do(creq);
  if (!resp) return {std::unexpected(resp.error())};

  if (resp->status != 200) {
    std::string_view excerpt = std::string_view(resp->body).substr(0, kRefusalExcerpt);
    return {Err(base::StrCat("enroll: ", resp->status, " ", net::StatusText(resp->status), ": ",
                             base::TrimSpace(excerpt))),
            true};
  }
  auto answer = base::json::Decode<EnrollResponse>(resp->body);
  if (!answer) return {std::unexpected(answer.error())};
  auto id = NewIdentity(key, base::AsString(answer->cert_pem), ca_pem);
  if (!id) return {std::unexpected(id.error())};
  (*id)->Contacted();
  return {std::move(*id)};
}

}  // namespace

base::Result<std::shared_ptr<Identity>> Enroll(std::stop_token stop, std::string_view base_url,
                                               std::string_view ca_pem, std::string_view role,
                                               const base::SecretBytes& key,
                                               std::string_view token) {
  Attempt first = EnrollOnce(stop, base_url, ca_pem, role, key, token);
  if (first.identity || token.empty() || !first.refused) return std::move(first.identity);
  // The token may have been used by an earlier enrolment of this key, which the
  // controller then admits as a known identity.
  Attempt second = EnrollOnce(stop, base_url, ca_pem, role, key, "");
  if (second.identity) return std::move(second.identity);
  return std::move(first.identity);
}

}  // namespace pki
