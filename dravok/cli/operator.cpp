#include "dravok/cli/operator.h"

#include <filesystem>
#include <memory>

#include "base/files.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/strings.h"
#include "dravok/wire/envelope.h"
#include "net/client.h"
#include "net/url.h"
#include "net/writer.h"
#include "pki/enroll.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "pki/renew.h"

namespace cli {
namespace {

constexpr size_t kMaxReply = size_t{64} << 20;
constexpr size_t kMaxRefusal = 512;

// Enrolment always goes over TLS: a join token must never travel in clear, so an
// address that is not https is refused before the CA is read or a key file is made.
base::Status CheckHTTPS(std::string_view controller) {
  auto url = net::ParseURL(controller);
  if (url && url->scheme == "https") return base::Ok();
  if (!url && base::ToLower(controller.substr(0, 8)) == "https://") return base::Err(url.error().message());
  return base::Err("-controller must be an https URL: enrolment always uses TLS");
}

// The certificate PEM of an identity, leaf first.
std::string CertPEM(const pki::Identity& id) {
  std::string pem;
  for (const auto& c : id.Cert()->Certs()) pem += c.PEM();
  return pem;
}

// The certificate kept beside the key, when it is for this key, of role operator and
// valid under the given anchor now; nullopt otherwise (missing, for another key, expired,
// from another platform), and the command then enrols afresh.
std::shared_ptr<pki::Identity> KeptIdentity(const base::SecretBytes& key, const std::string& cert_path,
                                            const std::string& ca_pem) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(cert_path, ec)) return nullptr;
  auto pem = base::ReadFile(cert_path);
  if (!pem) return nullptr;
  auto id = pki::NewIdentity(key, *pem, ca_pem);
  if (!id) return nullptr;
  auto peer = (*id)->CheckPeer((*id)->Cert()->Certs(), pki::Usage::kAny);
  if (!peer || peer->Role != "operator") return nullptr;
  return *id;
}

base::Result<std::shared_ptr<pki::Identity>> EnrollOperator(std::stop_token stop, const OperatorFlags& op) {
  BASE_TRY(CheckHTTPS(*op.controller));
  const std::string ca_pem = BASE_TRY(base::ReadFile(*op.ca));
  const base::SecretBytes key = BASE_TRY(wire::loadOrCreateKey(*op.key));
  const std::string cert_path = OperatorCertPath(*op.key);
  if (auto kept = KeptIdentity(key, cert_path, ca_pem)) {
    if (!pki::NeedsRenewal(*kept, pki::Now())) return kept;
    // Near its end: renewed over mutual TLS with the certificate itself. A refused
    // renewal falls back to enrolling, which the certificate's expiry would force anyway.
    auto renewed = pki::Renew(*kept, stop, *op.controller);
    if (renewed) {
      BASE_TRY(base::WriteFileAtomic(cert_path, CertPEM(*kept), base::kModePrivate));
      return kept;
    }
    base::log::Warn("operator certificate not renewed; enrolling again", {{"err", renewed.error()}});
  }
  auto id = BASE_TRY(pki::Enroll(stop, *op.controller, ca_pem, "operator", key, *op.join_token));
  BASE_TRY(base::WriteFileAtomic(cert_path, CertPEM(*id), base::kModePrivate));
  return id;
}

bool Success(int status, bool read) { return read ? status == 200 : status >= 200 && status <= 299; }

// Sends the request, keeping at most kMaxReply bytes of a successful body and
// kMaxRefusal of any other; the refusal becomes the error.
base::Status Send(pki::Identity& id, net::ClientRequest req, bool read, std::string* reply) {
  auto client = id.HTTPClient(pki::ExpectRole("controller"));
  int status = 0;
  std::string body;
  bool too_large = false, cut = false;
  auto resp = client->Stream(
      req,
      [&](const net::ClientResponse& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view piece) {
        if (!Success(status, read)) {
          body.append(piece.substr(0, kMaxRefusal - body.size()));
          // Enough of a refusal has arrived; the rest is not read.
          cut = body.size() >= kMaxRefusal;
          return !cut;
        }
        if (reply == nullptr) return true;
        if (body.size() + piece.size() > kMaxReply) {
          too_large = true;
          return false;
        }
        body.append(piece);
        return true;
      });
  if (too_large) return base::Err(base::StrCat(req.method, " ", req.url, ": response body too large"));
  if (!resp && !cut) return base::Err(resp.error().message());
  if (!Success(status, read))
    return base::Err(base::StrCat(status, " ", net::StatusText(status), ": ", base::TrimSpace(body)));
  if (reply != nullptr) *reply = std::move(body);
  return base::Ok();
}

}  // namespace

std::string OperatorCertPath(const std::string& key_path) { return key_path + ".cert.pem"; }

void DefineOperatorFlags(base::FlagSet& flags, OperatorFlags& op, JoinHelp join_help) {
  op.controller = flags.String("controller", "https://127.0.0.1:18000", "controller URL");
  op.ca = flags.String("ca", "",
                       "the controller's trust anchor (PEM): root.pem under a two-tier CA, the folder's ca.pem under "
                       "one tier");
  op.key = flags.String("key", "operator.key",
                        "operator private key file (created if missing); its certificate is kept beside it as "
                        "<key>.cert.pem and renewed near its end");
  op.join_token = base::SecretVar(flags, "join-token",
                                  join_help == JoinHelp::kRevoke
                                      ? "operator join token"
                                      : "operator join token (not needed once this key has enrolled)");
}

base::Status operatorDo(std::stop_token stop, std::string_view method, const OperatorFlags& op,
                        std::string_view path, const std::optional<std::string>& body, std::string* reply) {
  auto id = BASE_TRY(EnrollOperator(stop, op));
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = pki::JoinURL(*op.controller, path);
  req.headers.Set("Content-Type", "application/json");
  req.body = body ? *body : std::string("null");
  req.stop = stop;
  return Send(*id, std::move(req), false, reply);
}

base::Status operatorCall(std::stop_token stop, const OperatorFlags& op, std::string_view path,
                          const std::optional<std::string>& body, std::string* reply) {
  return operatorDo(std::move(stop), "POST", op, path, body, reply);
}

base::Status operatorGet(std::stop_token stop, const OperatorFlags& op, std::string_view path, std::string* reply) {
  auto id = BASE_TRY(EnrollOperator(stop, op));
  net::ClientRequest req;
  req.method = "GET";
  req.url = pki::JoinURL(*op.controller, path);
  req.stop = stop;
  return Send(*id, std::move(req), true, reply);
}

std::string PathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace cli
