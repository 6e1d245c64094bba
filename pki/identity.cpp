/*
 * Binds a certificate to a private key, keeps the pair replaceable while connections run, and
 * decides at each handshake whether the other side is acceptable. A configuration is an immutable
 * state that shares ownership of its identity; applying it stores that state in the OpenSSL
 * context and installs two callbacks. One callback loads the current certificate, the other runs
 * the chain, grace and revocation checks and then the expectation. A refusal is recorded on the
 * connection and in a per-thread slot, since a caller may never get hold of the connection. The
 * certificate, revoked set and contact time are atomics, so they can change while handshakes read
 * them.
 */
#include "pki/identity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "net/ossl.h"
#include "pki/verify.h"
#include "pki/x509gen.h"

namespace pki {

using base::Err;
using namespace std::chrono_literals;

namespace {
constexpr base::Duration kGrace = 14 * 24h;
// Its count() is compared with a difference of UnixNano values, so the duration has to tick in
// nanoseconds: 10 minutes is 600,000,000,000.
constexpr base::Duration kControllerLostAfter = 10min;
}  // namespace

// ---- expectations ----

Expectation ExpectRole(std::string role) {
  return [role = std::move(role)](const std::string& peer_role, const std::string&) -> base::Status {
    if (peer_role != role) return Err(base::StrCat("server is a ", peer_role, ", want ", role));
    return base::Ok();
  };
}

Expectation ExpectID(std::string role, std::string id) {
  return [role = std::move(role), id = std::move(id)](const std::string& peer_role,
                                                      const std::string& peer_id) -> base::Status {
    if (peer_role != role || peer_id != id)
      return Err(base::StrCat("server is ", peer_role, "/", peer_id, ", want ", role, "/", id));
    return base::Ok();
  };
}

// ---- binding a certificate to a key ----

TLSCertificate::~TLSCertificate() = default;

// A friend of TLSCertificate, so it can fill the private fields. NewIdentity and SetCert both go
// through it, which holds a first certificate and a renewal to the same key check.
struct Binder {
  struct Bound {
    std::shared_ptr<TLSCertificate> cert;
    pki::Peer peer;
  };
  static base::Result<Bound> Bind(const base::SecretBytes& key, std::string_view cert_pem) {
    auto certs = BASE_TRY(ParseCertsPEM(cert_pem));
    // The leaf has to come first in the PEM: it names the peer, and its public key is the one
    // compared below.
    auto peer = BASE_TRY(PeerOf(certs[0]));
    base::Bytes pub = certs[0].PublicKey();
    // The sizes are tested first, and || stops at the first failure, so the 32-byte comparison
    // runs only on a 64-byte key and a 32-byte public key.
    if (key.size() != 64 || pub.size() != 32 ||
        CRYPTO_memcmp(PublicHalf(key).data(), pub.data(), 32) != 0 || !KeyConsistent(key))
      return Err("certificate is for a different key");
    auto pkey = BASE_TRY(PrivatePkey(key));
    auto out = std::make_shared<TLSCertificate>();
    for (const auto& c : certs) out->chain_.push_back(c.DER());
    // Copied before certs is moved from on the next line; the other order would read an emptied
    // vector.
    out->leaf_ = certs[0];
    out->certs_ = std::move(certs);
    out->key_ = std::shared_ptr<EVP_PKEY>(pkey.release(), EVP_PKEY_free);
    return Bound{std::move(out), std::move(peer)};
  }
};

// ---- Identity ----

Identity::Identity(PassKey, base::SecretBytes key, CertPool pool, pki::Peer self,
                   std::shared_ptr<const TLSCertificate> cert)
    : key_(std::move(key)), pool_(std::move(pool)), self_(std::move(self)), cert_(std::move(cert)) {}

// Checks that the certificate fits the key and that the CA PEM holds at least one certificate. It
// does not verify the chain against the pool, which SetCert does for a renewal.
base::Result<std::shared_ptr<Identity>> NewIdentity(const base::SecretBytes& key,
                                                    std::string_view cert_pem,
                                                    std::string_view ca_pem) {
  auto bound = BASE_TRY(Binder::Bind(key, cert_pem));
  CertPool pool = CertPool::FromPEM(ca_pem);
  if (pool.Size() == 0) return Err("bad CA PEM");
  return std::make_shared<Identity>(Identity::PassKey(), key.Clone(), std::move(pool), std::move(bound.peer),
                                    std::move(bound.cert));
}

base::Status Identity::SetCert(std::string_view cert_pem) {
  auto bound = BASE_TRY(Binder::Bind(key_, cert_pem));
  // Role and ID are fixed for the life of the object, so a certificate for the same key but
  // another role is turned down.
  if (bound.peer != self_)
    return Err(base::StrCat("renewed certificate is for ", bound.peer.Role, "/", bound.peer.ID,
                            ", want ", self_.Role, "/", self_.ID));
  std::vector<Certificate> rest(bound.cert->certs_.begin() + 1, bound.cert->certs_.end());
  BASE_TRY(VerifyCert(pool_, bound.cert->leaf_, rest, Now(), Usage::kAny));
  // Stored after every check has passed, so a failure leaves the old certificate serving. A
  // handshake that already loaded the old one keeps it alive through its own shared_ptr.
  cert_.store(std::move(bound.cert));
  return base::Ok();
}

void Identity::SetRevoked(const std::vector<std::string>& ids) {
  // Replaces the whole set rather than adding to it: an ID missing from ids is no longer revoked.
  // Readers see either the old set or the new one, never a mixture.
  revoked_.store(std::make_shared<const std::set<std::string, std::less<>>>(ids.begin(), ids.end()));
}

bool Identity::Revoked(std::string_view id) const {
  auto set = revoked_.load();
  // The pointer is null until the first SetRevoked, which counts as nothing revoked.
  return set && set->contains(id);
}

void Identity::Contacted() { contact_.store(Now().UnixNano()); }

bool Identity::ControllerLost() const {
  // Loaded once, so both tests below use the same value even if Contacted runs in between. Zero
  // stands for no contact yet and is never reported as lost.
  int64_t c = contact_.load();
  return c != 0 && Now().UnixNano() - c > kControllerLostAfter.count();
}

// Verifies at the current time first, falls back to the expiry grace, and checks revocation last,
// so a peer let in by the grace can still be refused as revoked.
base::Result<pki::Peer> Identity::CheckPeer(const std::vector<Certificate>& chain,
                                            Usage usage) const {
  if (chain.empty() || chain[0].empty()) return Err("no certificate presented");
  const Certificate& leaf = chain[0];
  ossl::X509StackPtr untrusted(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); i++)
    sk_X509_push(untrusted.get(), ossl::Ref(chain[i].get()).release());
  base::Time now = Now();
  int code = 0;
  auto st = VerifyChain(pool_, leaf.get(), untrusted.get(), now, usage, &code);
  if (!st) {
    // Grace: while the controller that renews certificates is unreachable, an
    // expired peer stays acceptable for up to 14 days past its not-after.
    if (!IsValidityError(code) || !ControllerLost() || now - leaf.NotAfter() > kGrace)
      return std::unexpected(st.error());
    // A certificate that is not yet valid can also give a validity error, and its now - NotAfter
    // is negative, which passes the 14-day limit. This line keeps the grace from covering it.
    if (now < leaf.NotBefore()) return std::unexpected(st.error());
    // The first run reported a time problem, which does not prove the rest of the chain good.
    // Verifying again as of one second before not-after, when the leaf was still valid, makes
    // signatures, issuer and usage pass on their own.
    BASE_TRY(VerifyChain(pool_, leaf.get(), untrusted.get(), leaf.NotAfter() - 1s, usage, nullptr));
  }
  auto peer = BASE_TRY(PeerOf(leaf));
  if (Revoked(peer.ID)) return Err(base::StrCat(peer.Role, " ", peer.ID, " is revoked"));
  return peer;
}

// ---- connection state ----

namespace {

// OpenSSL calls this when the SSL is freed, so the stored message lives as long as the connection.
void FreeString(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int SslErrorIndex() {
  // The static is initialised once, even with several threads; a new index per call would make
  // stored messages impossible to find again.
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeString);
  return idx;
}

thread_local std::string t_last_refusal;

void SetHandshakeError(SSL* ssl, const std::string& msg) {
  // Set before the null test, so the thread's slot has the reason even without a connection to
  // attach it to.
  t_last_refusal = msg;
  if (!ssl) return;
  int idx = SslErrorIndex();
  // SSL_set_ex_data does not free the value it replaces, so an earlier message is deleted first.
  // Deleting null does nothing.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, idx));
  SSL_set_ex_data(ssl, idx, new std::string(msg));
}

}  // namespace

void ClearLastRefusal() { t_last_refusal.clear(); }
// Reading also empties the slot, so one refusal is reported once.
std::string TakeLastRefusal() { return std::exchange(t_last_refusal, std::string()); }

std::string HandshakeError(const SSL* ssl) {
  if (!ssl) return "";
  auto* s = static_cast<std::string*>(SSL_get_ex_data(ssl, SslErrorIndex()));
  return s ? *s : "";
}

std::optional<Peer> PeerFromState(const SSL* ssl) {
  if (!ssl) return std::nullopt;
  // The get0 call lends the certificate without adding a reference, so Ref takes one for the
  // Certificate built below.
  X509* c = SSL_get0_peer_certificate(ssl);
  if (!c) return std::nullopt;
  auto peer = PeerOf(Certificate(ossl::Ref(c).release()));
  if (!peer) return std::nullopt;
  return *peer;
}

std::optional<pki::Peer> Identity::Peer(const SSL* ssl) const {
  auto peer = PeerFromState(ssl);
  if (!peer || Revoked(peer->ID)) return std::nullopt;
  return peer;
}

// ---- TLS configurations ----

struct TLSConfig::State {
  // Keeps the identity alive while a context holds this state, because the callbacks reach it
  // through a raw pointer.
  std::shared_ptr<const Identity> id;
  bool server = false;
  ClientCerts mode = ClientCerts::kRequired;
  std::optional<Expectation> expect;
  std::vector<std::string> alpn;
};

namespace {

using StatePtr = std::shared_ptr<const TLSConfig::State>;

void FreeState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<StatePtr*>(ptr);
}

int CtxStateIndex() {
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeState);
  return idx;
}

// Serves the live certificate at every handshake.
int CertCallback(SSL* ssl, void* arg) {
  const auto* state = static_cast<const TLSConfig::State*>(arg);
  // This local shared_ptr holds the certificate for the whole callback, even if SetCert swaps in
  // another meanwhile. Returning 0 below ends the handshake with an error.
  auto cert = state->id->Cert();
  if (!cert) return 0;
  ossl::X509StackPtr chain(sk_X509_new_null());
  // Starts at 1 because the leaf is passed separately.
  for (size_t i = 1; i < cert->Certs().size(); i++)
    sk_X509_push(chain.get(), ossl::Ref(cert->Certs()[i].get()).release());
  // The final 1 lets the call override a certificate and key already set on this connection.
  return SSL_use_cert_and_key(ssl, cert->Leaf().get(), cert->Key(), chain.get(), 1) == 1 ? 1 : 0;
}

// Replaces OpenSSL's own chain check (and any host-name check) with the peer check.
int VerifyCallback(X509_STORE_CTX* sctx, void* arg) {
  const auto* state = static_cast<const TLSConfig::State*>(arg);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  std::vector<Certificate> chain = PresentedChain(sctx);
  // The usage is that of the other side: a server wants a client certificate and a client wants a
  // server certificate.
  auto peer = state->id->CheckPeer(chain, state->server ? Usage::kClientAuth : Usage::kServerAuth);
  base::Status st = peer ? base::Ok() : base::Status(std::unexpected(peer.error()));
  // Runs only once the chain is accepted, so peer holds a value here and the expectation never
  // sees an unverified role or ID.
  if (st && state->expect) st = (*state->expect)(peer->Role, peer->ID);
  if (st) return 1;
  SetHandshakeError(ssl, st.error().message());
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  // The message goes in as an argument to "%s", so a percent sign in it is not taken as a format.
  ERR_raise_data(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, "%s", st.error().message().c_str());
  return 0;
}

// Tries the expectation on three role names without an ID, and the first one accepted decides.
// ExpectRole("controller") fails the relay probe, passes the second and offers "vm-ctl/1" and
// "http/1.1". An expectation may therefore be called outside any handshake and should have no side
// effects.
std::vector<std::string> OfferedALPN(const std::optional<Expectation>& expect) {
  if (!expect) return {};
  if ((*expect)("relay", "")) return {"vm-relay/1"};
  if ((*expect)("controller", "")) return {"vm-ctl/1", "http/1.1"};
  if ((*expect)("ledger", "")) return {"vm-ledger/1", "http/1.1"};
  return {};
}

}  // namespace

bool TLSConfig::IsServer() const { return state_->server; }
const std::vector<std::string>& TLSConfig::ALPN() const { return state_->alpn; }

base::Status TLSConfig::Apply(SSL_CTX* ctx) const {
  if (!ctx) return Err("tls: no context");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return Err("tls: " + ossl::LastError());
  int idx = CtxStateIndex();
  // Applying to the same context again frees the earlier state first; SSL_CTX_set_ex_data would
  // just overwrite the pointer.
  delete static_cast<StatePtr*>(SSL_CTX_get_ex_data(ctx, idx));
  auto* held = new StatePtr(state_);
  SSL_CTX_set_ex_data(ctx, idx, held);
  // The callbacks get a raw pointer, which stays valid because the context owns held until it is
  // freed. The const_cast serves OpenSSL's void* parameter; both callbacks cast back to const.
  void* arg = const_cast<State*>(held->get());
  SSL_CTX_set_cert_cb(ctx, CertCallback, arg);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCallback, arg);
  if (state_->server) {
    int mode = SSL_VERIFY_PEER;
    // Without this flag a client that sends no certificate is let in, and the verify callback does
    // not run for it.
    if (state_->mode == ClientCerts::kRequired) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
    // No session resumption: every connection runs the peer check (revocation
    // and expiry included) on a fresh handshake.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  } else {
    // Without SSL_VERIFY_PEER an OpenSSL client would carry on after a failed check.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    std::string wire;
    for (const auto& p : state_->alpn) {
      // Each id is preceded by its length in one byte, so an id must have 1 to 255 characters:
      // "vm-relay/1" becomes 10 followed by its ten characters.
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    // SSL_CTX_set_alpn_protos returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return Err("tls alpn: " + ossl::LastError());
  }
  return base::Ok();
}

base::Result<std::shared_ptr<SSL_CTX>> TLSConfig::NewContext() const {
  SSL_CTX* raw = SSL_CTX_new(state_->server ? TLS_server_method() : TLS_client_method());
  if (!raw) return Err("tls: " + ossl::LastError());
  // Owned before Apply runs, so an error there still frees the context.
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  BASE_TRY(Apply(ctx.get()));
  return ctx;
}

TLSConfig Identity::ClientConfig(std::optional<Expectation> expect) const {
  auto s = std::make_shared<TLSConfig::State>();
  s->id = shared_from_this();
  s->server = false;
  // Has to come before the move on the next line, which leaves expect without its function.
  s->alpn = OfferedALPN(expect);
  s->expect = std::move(expect);
  return TLSConfig(std::move(s));
}

TLSConfig Identity::RelayConfig(std::string_view relay_id) const {
  auto s = std::make_shared<TLSConfig::State>();
  s->id = shared_from_this();
  s->server = false;
  s->expect = ExpectID("relay", std::string(relay_id));
  s->alpn = {"vm-relay/1"};
  return TLSConfig(std::move(s));
}

TLSConfig Identity::ServerConfig(ClientCerts mode) const {
  auto s = std::make_shared<TLSConfig::State>();
  s->id = shared_from_this();
  // No expectation is set for a server, so a verified and unrevoked client of any role passes the
  // handshake; code behind it must look at the role itself.
  s->server = true;
  s->mode = mode;
  return TLSConfig(std::move(s));
}

}  // namespace pki
