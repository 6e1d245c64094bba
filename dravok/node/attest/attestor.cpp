/*
 * Runs an attestation pass from nonce to accepted token and repeats it on a timer. In Once each
 * step feeds the next: the nonce fixes the GPU evidence, and the digest of that evidence, the
 * nonce and the key hash together fix the CPU report data, so the steps cannot be reordered. The
 * verifiers are then asked one after another and their signatures collected into one token for the
 * controller. Loop carries nothing from pass to pass; a success only sets the next wait.
 */
#include "dravok/node/attest/attestor.h"

#include <algorithm>

#include "attestation/claims.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/verifier/service.h"
#include "net/writer.h"

namespace node_attest {

namespace {

struct NonceReply {
  std::string nonce;
  BASE_JSON_FIELDS(Field("nonce", &NonceReply::nonce));
};

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

base::Result<std::string> attestDo(const RequestFunc& client, net::ClientRequest req) {
  if (!client) return base::Err("no HTTP client");
  // Replaces a limit the caller may have set, so the bound holds for each exchange made through
  // here.
  req.max_body = kMaxReplyBody;
  net::ClientResponse resp = BASE_TRY(client(req));
  if (resp.status < 300) return std::move(resp.body);
  std::string_view text(resp.body);
  // Cut first, trimmed second: leading blanks use up part of the 512 bytes.
  text = base::TrimSpace(text.substr(0, kMaxRefusalText));
  return base::Err(base::StrCat(resp.status, " ", net::StatusText(resp.status), ": ", text));
}

base::Result<Attested> NodeAttestor::Once(std::stop_token ctx) const {
  const std::string node_base = base::StrCat(Controller, "/v1/nodes/", NodeID, "/attest");

  NonceReply nonce;
  if (auto st = attestGet(ctx, Client, node_base + "/nonce", nonce); !st) return base::Err(st.error().Wrap("nonce"));
  if (nonce.nonce.empty()) return base::Err("nonce: the controller gave no nonce");

  const std::string gpu_nonce = verifier::GPUNonceFor(nonce.nonce);
  if (!GPU) return base::Err("gpu evidence: no GPU evidence source");
  verifier::Evidence gpu = BASE_TRY_WRAP("gpu evidence", GPU(ctx, gpu_nonce));

  std::optional<e2e::KeyPair> key;
  std::string key_hash;
  // Without a key the hash stays empty and enters the bound nonce that way.
  if (E2EKEM != 0) {
    key = BASE_TRY(e2e::GenerateKey(E2EKEM));
    key_hash = key->public_key.Hash();
  }

  const std::string digest = verifier::GPUDigest({gpu});
  const auto report_data = verifier::ReportDataFor(verifier::BoundNonce(nonce.nonce, digest, key_hash));
  if (!CPU) return base::Err("cpu evidence: no CPU evidence source");
  verifier::Evidence cpu = BASE_TRY_WRAP("cpu evidence", CPU(report_data));

  verifier::AttestRequest req;
  req.node_id = NodeID;
  req.nonce = nonce.nonce;
  req.evidence = {{gpu.Kind, gpu.Blob}, {cpu.Kind, cpu.Blob}};
  const base::Duration ttl = TTL > base::Duration::zero() ? TTL : kDefaultTTL;
  req.ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  req.e2e_key = key_hash;

  attestation::Token token;
  if (key) token.e2e_pub = key->public_key;
  std::optional<base::Error> last_err;
  for (const std::string& v : Verifiers) {
    req.proposed.reset();
    // Signatures in one token must cover the same claims, so later verifiers get the first
    // signer's claims to co-sign.
    if (!token.sigs.empty()) req.proposed = token.claims;
    verifier::AttestResponse reply;
    auto st = attestPost(ctx, Plain, TrimTrailingSlashes(v) + "/v1/attest", req, reply);
    if (!st) {
      base::log::Warn("verifier did not sign", {{"verifier", v}, {"err", st.error()}});
      last_err = st.error();
      // One signature is enough to go on; whether there are enough of them is the controller's
      // decision.
      continue;
    }
    if (token.sigs.empty()) token.claims = reply.claims;
    token.sigs.push_back(std::move(reply.sig));
  }
  if (token.sigs.empty())
    return base::Err(base::StrCat("no verifier signed: ", last_err ? last_err->message() : "no verifiers"));

  Attested done;
  if (auto st = attestPost(ctx, Client, node_base, token, done); !st) return base::Err(st.error().Wrap("controller"));
  // Runs after acceptance only; an earlier return drops the pass's key.
  if (key && OnKey) OnKey(key->private_key, key->public_key, done.ref, done.until);
  return done;
}

void NodeAttestor::Loop(std::stop_token ctx) const {
  base::Clock& c = clock ? *clock : base::SystemClock();
  while (!ctx.stop_requested()) {
    base::Duration wait = kRetryAfter;
    auto got = Once(ctx);
    if (!got) {
      base::log::Warn("attestation failed", {{"err", got.error()}});
    } else {
      base::log::Info("attested", {{"ref", got->ref}, {"until", base::FormatRFC3339Nano(got->until)}});
      // Three hours left give one hour. Two minutes give 40 s, raised to 60 s, and the floor also
      // covers an end time already past.
      wait = std::max(kRetryAfter, (got->until - c.Now()) / 3);
    }
    if (!c.SleepFor(wait, ctx)) return;
  }
}

}  // namespace node_attest
