/*
 * Signs node messages, checks them on arrival, and carries them over a request function the caller
 * supplies. sealBody and openEnvelope both build the signed text through signedBytes, so a change
 * to its layout must reach both ends together. The envelope names no node: openEnvelope derives
 * the ID from the key that verified the signature. fetchAssignment turns two specific refusals
 * into shared error values, so callers can test for them without matching text.
 */
#include "dravok/wire/envelope.h"

#include <cstdlib>
#include <utility>

#include "base/files.h"
#include "base/strings.h"
#include "net/http.h"
#include "pki/cert.h"
#include "pki/x509gen.h"

namespace wire {
namespace {

constexpr size_t kKeySize = 64;
constexpr size_t kPublicKeySize = 32;

// Go's Duration.Round(time.Second): halves away from zero.
base::Duration RoundToSecond(base::Duration d) {
  constexpr int64_t kSec = 1'000'000'000;
  int64_t ns = d.count();
  int64_t q = ns / kSec;
  int64_t rem = ns % kSec;
  if (rem < 0) rem = -rem;
  // Division truncates toward zero, so q is stepped away from zero once the remainder reaches half
  // a second: 120.5 s becomes 121 s, and -1.5 s becomes -2 s.
  if (rem * 2 >= kSec) q += ns < 0 ? -1 : 1;
  return base::Duration(q * kSec);
}

std::string StatusLine(int status) { return base::StrCat(status, " ", net::StatusText(status)); }

}  // namespace

base::Result<base::SecretBytes> loadOrCreateKey(const std::filesystem::path& path) {
  auto read = base::ReadFileIfExists(path);
  if (!read) return base::Err(read.error());
  if (read->has_value()) {
    std::string& data = **read;
    if (data.size() != kKeySize) {
      // The contents may still be key material, so they are wiped on this failure path too.
      base::WipeString(data);
      return base::Err(base::StrCat(path.string(), ": not an ed25519 private key"));
    }
    base::SecretBytes key = base::SecretBytes::FromString(data);
    base::WipeString(data);
    return key;
  }
  base::SecretBytes key = BASE_TRY(pki::GenerateKey());
  // Exclusive creation means that if another process writes the file after the read above, this
  // call fails instead of replacing that key. The new key is returned only once it is stored.
  BASE_TRY(base::CreateFileExclusive(path, base::AsString(key.span()), base::kModePrivate));
  return key;
}

std::string NodeID(std::span<const uint8_t> public_key) { return pki::ID(public_key); }

std::string signedBytes(std::string_view body, const base::Time& t) {
  return base::StrCat(base::FormatRFC3339Nano(t.UTC()), "\n", body);
}

base::Result<Envelope> sealBody(const base::SecretBytes& key, std::string body, const base::Time& t) {
  if (key.size() != kKeySize) return base::Err("seal: the key is not a 64-byte ed25519 private key");
  Envelope env;
  env.Signed = t.UTC();
  // Must come before body is moved into the envelope below, or the signature would not cover the
  // message.
  std::string msg = signedBytes(body, env.Signed);
  env.Signature = BASE_TRY(pki::SignEd25519(key, base::AsBytes(msg)));
  auto pub = pki::PublicHalf(key);
  env.PublicKey.assign(pub.begin(), pub.end());
  env.Body.bytes = std::move(body);
  return env;
}

base::Result<std::string> openEnvelope(const base::Time& now, base::Duration window, const Envelope& env) {
  // The length test runs first, so verification only ever gets a 32-byte key.
  if (env.PublicKey.size() != kPublicKeySize ||
      !pki::VerifyEd25519(env.PublicKey, base::AsBytes(signedBytes(env.Body.bytes, env.Signed)), env.Signature)) {
    return base::Err("envelope signature invalid");
  }
  base::Duration age = now - env.Signed;
  // Signed can be relied on here because the signature covers it. A negative age means the
  // signer's clock is ahead; with a two-minute window, exactly 120 s either way still passes.
  if (age > window || age < -window) {
    return base::Err(base::StrCat("envelope signed ", base::FormatDuration(RoundToSecond(age)), " ago, outside the ",
                                  base::FormatDuration(window), " window"));
  }
  return NodeID(env.PublicKey);
}

const base::Error& ErrIdentityRevoked() {
  static const base::Error err("this node's identity has been revoked");
  return err;
}

bool IsIdentityRevoked(const base::Error& err) { return err == ErrIdentityRevoked(); }

const base::Error& ErrUnknownNode() {
  static const base::Error err("the controller does not know this node");
  return err;
}

bool IsUnknownNode(const base::Error& err) { return err == ErrUnknownNode(); }

base::Status postEnvelope(std::stop_token stop, const RequestFunc& send, const std::string& url,
                          const Envelope& env) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = BASE_TRY(base::json::Encode(env));
  req.stop = std::move(stop);
  net::ClientResponse resp = BASE_TRY(send(req));
  if (resp.status < 300) return base::Ok();
  return base::Err(base::StrCat(url, ": ", StatusLine(resp.status)));
}

base::Result<std::optional<Assignment>> fetchAssignment(std::stop_token stop, const RequestFunc& send,
                                                        const std::string& controller, const std::string& node) {
  net::ClientRequest req;
  req.method = "GET";
  req.url = base::StrCat(controller, "/v1/nodes/", node, "/assignment");
  req.stop = std::move(stop);
  net::ClientResponse resp = BASE_TRY(send(req));
  // An empty optional is a success, which keeps "nothing to run" distinct from a failed call.
  if (resp.status == 204) return std::optional<Assignment>();
  if (resp.status == 403) {
    // Only the first 512 bytes are compared. A 403 with any other text falls through to the
    // general error at the end, so it is not taken for a revocation.
    std::string_view head = std::string_view(resp.body).substr(0, 512);
    if (base::TrimSpace(head) == "identity revoked") return base::Err(ErrIdentityRevoked());
  }
  if (resp.status == 404) {
    std::string_view head = std::string_view(resp.body).substr(0, 512);
    if (base::TrimSpace(head) == "unknown node") return base::Err(ErrUnknownNode());
  }
  // Other success codes, such as 201, carry no assignment here and end as errors.
  if (resp.status == 200) {
    Assignment a = BASE_TRY(base::json::Decode<Assignment>(resp.body));
    return std::optional<Assignment>(std::move(a));
  }
  return base::Err(base::StrCat("assignment: ", StatusLine(resp.status)));
}

}  // namespace wire
