// The attestation registry: nonces, token admission, lapse and revocation, the
// measurement allow-list and the two lookups.
#include "dravok/controller/attest/registry.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "e2e/kem.h"
#include "pki/identity.h"

namespace controller {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTokenCap = 64 << 10;
constexpr size_t kSmallCap = 4096;
// Counted from the moment the nonce is issued; a token arriving exactly at the expiry still
// passes.
constexpr Duration kNonceLife = 120s;
// How far a token's issue time may run ahead of the controller's clock.
constexpr Duration kClockSkew = 60s;
// Counted from a record's Until, so an ended token can still be fetched by its ref for 30 days.
constexpr Duration kKeepEnded = std::chrono::hours(24 * 30);
constexpr size_t kMaxPendingNonces = 10000;

// The first cap bytes of the body: a longer body is decoded cut, and so fails.
std::string_view Capped(const net::Request& req, size_t cap) {
  // The result points into req.body and must not outlive the request.
  std::string_view body = req.body;
  return body.size() > cap ? body.substr(0, cap) : body;
}

// Empty when the request carries no peer identity; the name goes into log lines and decides
// nothing here.
std::string Caller(const net::Request& req) {
  auto peer = pki::PeerFromState(req);
  return peer ? peer->ID : std::string();
}

struct NonceReply {
  std::string nonce;
  base::Time expires;
  BASE_JSON_FIELDS(Field("nonce", &NonceReply::nonce), Field("expires", &NonceReply::expires));
};

struct SubmitReply {
  std::string ref;
  std::string data_class;
  base::Time until;
  BASE_JSON_FIELDS(Field("ref", &SubmitReply::ref), Field("class", &SubmitReply::data_class),
                   Field("until", &SubmitReply::until));
};

struct NameBody {
  std::string name;
  BASE_JSON_FIELDS(Field("name", &NameBody::name));
};

struct ReasonBody {
  std::string reason;
  BASE_JSON_FIELDS(Field("reason", &ReasonBody::reason));
};

struct EndedReply {
  int tokens_ended = 0;
  BASE_JSON_FIELDS(Field("tokens_ended", &EndedReply::tokens_ended));
};

struct TokenReply {
  attestation::Token token;
  base::Time until;
  std::string revoked;
  BASE_JSON_FIELDS(Field("token", &TokenReply::token), Field("until", &TokenReply::until),
                   Field("revoked", &TokenReply::revoked));
};

struct row {
  std::string Node;
  std::string Ref;
  std::string Class;
  base::Time Until;
  // Worked out when the list is built, not stored, and false when the ref has no record.
  bool Valid = false;
  std::string Why;
  BASE_JSON_FIELDS(Field("node", &row::Node), Field("ref", &row::Ref), Field("class", &row::Class),
                   Field("until", &row::Until), Field("valid", &row::Valid), Field("revoked", &row::Why, OmitEmpty));
};

struct ListReply {
  bool enabled = false;
  int quorum = 0;
  std::vector<row> tokens;  // [] when there are none
  std::map<std::string, Measurement> measurements;
  BASE_JSON_FIELDS(Field("enabled", &ListReply::enabled), Field("quorum", &ListReply::quorum),
                   Field("tokens", &ListReply::tokens), Field("measurements", &ListReply::measurements));
};

// The refusal of an admission check: its status and reply text.
struct Refusal {
  int status = 0;
  std::string text;
};

}  // namespace

// Both parts are needed: with a quorum of 0 the signature count in attestSubmit could never fall
// short, and an unsigned token would pass it.
bool Controller::attestEnabled() const { return AttestQuorum > 0 && !AttestVerifiers.empty(); }

Duration Controller::attestTTL() const { return AttestMaxTTL > Duration::zero() ? AttestMaxTTL : Duration(1h); }

// Null when the node has no current ref, the ref has no record, or the record does not hold at t.
// attestCur keeps pointing at ended records until they are dropped, so finding a node there proves
// nothing. The pointer leads into attestRefs: use it under the lock and before that record is
// erased.
const AttestRecord* Attestations::attestOfLocked(const Lock& held, const std::string& node, base::Time t) const {
  assertHeld(held);
  auto cur = attestCur.find(node);
  if (cur == attestCur.end()) return nullptr;
  auto rec = attestRefs.find(cur->second);
  if (rec == attestRefs.end() || !rec->second.validAt(t)) return nullptr;
  return &rec->second;
}

std::string Attestations::deviceHolderLocked(const Lock& held, const std::string& device, base::Time t) const {
  assertHeld(held);
  for (const auto& [node, ref] : attestCur) {
    auto rec = attestRefs.find(ref);
    if (rec == attestRefs.end() || !rec->second.validAt(t)) continue;
    const auto& devices = rec->second.Claims.devices;
    if (devices && std::find(devices->begin(), devices->end(), device) != devices->end()) return node;
  }
  return "";
}

// A node has one pending nonce: asking again overwrites the earlier one, and a token built on that
// is then refused.
void Controller::attestNonce(const net::Request& req, net::ResponseWriter& w) {
  if (!attestEnabled()) return net::WriteError(w, 404, "attestation is not enabled");
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return net::WriteError(w, 500, "no random source");
  NonceReply reply{base::HexEncode(raw), Now() + kNonceLife};
  {
    Lock held(mu);
    // Bounds the map without a sweep of expired nonces. The test runs before the insert, so the
    // map can reach 10001 entries; the next request then empties it, and nodes still waiting to
    // submit must ask again.
    if (attest.nonces.size() > kMaxPendingNonces) attest.nonces.clear();
    attest.nonces[req.PathValue("id")] = nonceRec{reply.nonce, reply.expires};
  }
  writeJSONResp(w, reply);
}

// Admits a node's token: decode it, check it alone, count signatures, check it against the state
// under mu, then store, save and answer. A refusal at any step leaves the registry as it was.
void Controller::attestSubmit(const net::Request& req, net::ResponseWriter& w) {
  if (!attestEnabled()) return net::WriteError(w, 404, "attestation is not enabled");
  attestation::Token token;
  if (!base::json::DecodeFirstInto(Capped(req, kTokenCap), token)) return net::WriteError(w, 400, "bad token");
  const std::string node = req.PathValue("id");
  // Read once and used for the token's lifetime, the nonce and the device holders alike, so time
  // spent on signatures or waiting for mu does not count against the node.
  const base::Time now = Now();
  // Refers into token, which must stay in place: the claims are read again for the log line and
  // the reply after the record has been moved away.
  const attestation::Claims& c = token.claims;

  // The checks of the token alone (its fields and the verifiers' signatures) run
  // before mu is taken; the refusals keep their order: the token's fields, the nonce,
  // the signatures, then what the state says.
  auto check_token = [&]() -> std::optional<Refusal> {
    if (c.node_id != node) return Refusal{403, "token is for another node"};
    if (c.data_class != "confidential" && c.data_class != "secret") {
      return Refusal{400, "class must be confidential or secret"};
    }
    // The claims carry only a hash of the key and the token brings the key itself, so the two are
    // matched here before the key is stored for users to encrypt to.
    if (c.data_class == "secret") {
      if (c.e2e_key.empty()) return Refusal{400, "secret needs the key users encrypt to"};
      const auto& pub = token.e2e_pub;
      if (!pub || (pub->kem != e2e::kKemX25519 && pub->kem != e2e::kKemXWing) || pub->Hash() != c.e2e_key) {
        return Refusal{400, "the public key is not the one the token commits to"};
      }
    }
    if (c.gpu.empty() || c.cpu.empty() || !c.devices || c.devices->empty()) {
      return Refusal{400, "evidence must name the gpu, the cpu tee and the devices"};
    }
    const Duration ttl = attestTTL();
    // With a TTL of 1 h at 12:00:00, the issue time may be at most 12:01:00, the expiry must be
    // after 12:00:00 and at most 13:01:00, and the span between them at most 1 h. A token issued
    // at 12:01:00 that expires at 13:01:00 just passes.
    if (c.issued > now + kClockSkew || !(c.expires > now) || c.expires - c.issued > ttl ||
        c.expires - now > ttl + kClockSkew) {
      return Refusal{400, "token lifetime is not acceptable"};
    }
    return std::nullopt;
  };
  std::optional<Refusal> refused = check_token();
  // Signature work is skipped for a token already refused. The count is only compared later, after
  // the nonce, which keeps the order of refusals.
  const int signers = refused ? 0 : token.Signers(AttestVerifiers);
  std::optional<AttestRecord> rec;
  if (!refused) {
    rec = AttestRecord{.Ref = c.Ref(), .Claims = c, .Since = c.issued, .Until = c.expires, .Sigs = token.sigs};
    // A key sent along with a confidential token is not kept.
    if (c.data_class == "secret") rec->E2E = token.e2e_pub;
  }

  Lock held(mu);
  auto check_state = [&]() -> std::optional<Refusal> {
    // A refusal does not use up the nonce; it is erased only on admission, so a node can correct
    // its token and submit again until the nonce expires.
    auto pending = attest.nonces.find(node);
    if (pending == attest.nonces.end() || c.nonce != pending->second.Nonce || now > pending->second.Exp) {
      return Refusal{403, "nonce is not fresh"};
    }
    if (signers < AttestQuorum) return Refusal{403, Sprintf("%d of %d verifier signatures", signers, AttestQuorum)};
    // Unknown and revoked measurements get the same answer. The keys are lowercase, as
    // putMeasurement stores them, and the claim is compared as sent.
    auto m = attest.measurements.find(c.measurement);
    if (m == attest.measurements.end() || !m->second.Revoked.empty()) {
      return Refusal{403, "software measurement is not allowed"};
    }
    // Each device's holder is the first node, in node order, whose valid current record
    // lists it (as deviceHolderLocked finds it): one walk finds them all.
    std::map<std::string_view, std::string_view> holder;  // device -> node
    // The views point at strings in the token and in attestCur, neither of which changes during
    // the walk. Repeated devices collapse: g1, g2, g1 leaves two to find, and the walk stops once
    // both have a holder.
    for (const auto& device : *c.devices) holder.emplace(device, std::string_view());
    size_t unknown = holder.size();
    for (auto cur = attest.attestCur.begin(); cur != attest.attestCur.end() && unknown > 0; ++cur) {
      auto r = attest.attestRefs.find(cur->second);
      if (r == attest.attestRefs.end() || !r->second.validAt(now) || !r->second.Claims.devices) continue;
      for (const auto& device : *r->second.Claims.devices) {
        auto h = holder.find(device);
        // A device that already has a holder keeps it, so the earlier node wins and unknown drops
        // once per device.
        if (h == holder.end() || !h->second.empty()) continue;
        h->second = cur->first;
        --unknown;
      }
    }
    for (const auto& [device, by] : holder) {
      // A device held by the submitting node itself is fine; otherwise no node could renew its
      // token before the old one ends.
      if (!by.empty() && by != node) return Refusal{409, "a hardware device in this token is already held by another node"};
    }
    // A node without an owner, or whose owner has no account, counts as having too small a
    // deposit. A minimum of 0 turns the check off.
    if (MinTEEDeposit > 0) {
      auto owner = books.owners.find(node);
      auto acct = owner == books.owners.end() ? books.accounts.end() : books.accounts.find(owner->second);
      if (acct == books.accounts.end() || acct->second.Deposit.Total() < MinTEEDeposit) {
        return Refusal{402, Sprintf("confidential nodes need a deposit of at least %.0f credits", MinTEEDeposit)};
      }
    }
    return std::nullopt;
  };
  if (!refused) refused = check_state();
  if (refused) {
    held.unlock();
    base::log::Warn("attestation refused", {{"node", node}, {"why", refused->text}});
    return net::WriteError(w, refused->status, refused->text);
  }

  // Spends the nonce, so the same token cannot be submitted twice.
  attest.nonces.erase(node);
  const std::string ref = rec->Ref;
  attest.attestRefs[ref] = std::move(*rec);
  // The node's previous record stays in attestRefs under its own ref, but no longer counts for its
  // clearance or its devices.
  attest.attestCur[node] = ref;
  saveLogged(held);
  held.unlock();
  base::log::Info("node attested", {{"node", node},
                                    {"class", c.data_class},
                                    {"until", base::FormatRFC3339Nano(c.expires)},
                                    {"ref", ref}});
  writeJSONResp(w, SubmitReply{ref, c.data_class, c.expires});
}

// Takes models away from nodes whose attestation no longer covers them, then drops records that
// ended long ago. Returns whether it did either; the revoke handlers ignore that because they save
// anyway.
bool Controller::lapseAttestationsLocked(const Lock& held, base::Time now) {
  assertHeld(held);
  bool changed = false;
  // Gathered first and released after the walk, so that nothing a release does can disturb the
  // iteration over attestCur.
  std::vector<std::pair<std::string, std::string>> release;  // node, reason
  for (const auto& [node, ref] : attest.attestCur) {
    if (attest.attestOfLocked(held, node, now)) continue;
    auto a = placement.assigned.find(node);
    if (a == placement.assigned.end()) continue;
    auto model = std::find_if(Catalog.begin(), Catalog.end(), [&](const auto& m) { return m.Name == a->second.Model; });
    if (model == Catalog.end()) continue;
    // Losing the attestation alone is no reason to release. A partner node falls back to internal:
    // it keeps an internal model, but loses a secret one with "attestation lapsed; not cleared for
    // secret".
    if (std::string why = whyNotLocked(held, node, *model); !why.empty()) {
      release.emplace_back(node, "attestation lapsed; " + why);
    }
  }
  for (const auto& [node, reason] : release) {
    releaseLocked(held, node, reason, Release::kPolicy);
    changed = true;
  }
  for (auto it = attest.attestRefs.begin(); it != attest.attestRefs.end();) {
    if (now - it->second.Until <= kKeepEnded) {
      ++it;
      continue;
    }
    const std::string& node = it->second.Claims.node_id;
    // The node may have renewed since, so its current ref goes only if it still names this record.
    // This has to come before the erase below, as node refers into the record.
    if (auto cur = attest.attestCur.find(node); cur != attest.attestCur.end() && cur->second == it->first) attest.attestCur.erase(cur);
    it = attest.attestRefs.erase(it);
    changed = true;
  }
  return changed;
}

// Marks the node's current record as revoked; false if there is none or it was revoked before. The
// reason must not be empty, since an empty Revoked means not revoked. A record that has merely
// expired still takes the mark and returns true.
bool Controller::revokeAttestLocked(const Lock& held, const std::string& node, const std::string& reason,
                                    base::Time now) {
  assertHeld(held);
  auto cur = attest.attestCur.find(node);
  if (cur == attest.attestCur.end()) return false;
  auto rec = attest.attestRefs.find(cur->second);
  if (rec == attest.attestRefs.end() || !rec->second.Revoked.empty()) return false;
  rec->second.Revoked = reason;
  // Only ever moves the end earlier, so an expired record keeps its true end and its 30 days are
  // not stretched.
  if (rec->second.Until > now) rec->second.Until = now;
  return true;
}

void Controller::putMeasurement(const net::Request& req, net::ResponseWriter& w) {
  const std::string hash = base::ToLower(req.PathValue("hash"));
  NameBody body;
  // 32 to 128 hex digits, that is 16 to 64 bytes.
  const bool hex_ok = hash.size() >= 32 && hash.size() <= 128 && base::HexDecode(hash).has_value();
  if (!hex_ok || !base::json::DecodeFirstInto(Capped(req, kSmallCap), body) || body.name.empty()) {
    return net::WriteError(w, 400, "need a hex hash and a name");
  }
  // Held across both the log append and the change to the map, so that an allow and a revoke of
  // one hash reach the log in the order they take effect. It is separate from mu so that a slow
  // append does not block the rest of the controller; take it before mu.
  std::lock_guard order(measureMu);
  // The log comes first: if the append fails, nothing is allowed. Without a hook the change is
  // made unlogged.
  if (Publish) {
    if (auto st = Publish("measurement-allow", body.name, hash); !st) {
      return net::WriteError(w, 502, "the transparency log did not take it: " + st.error().message());
    }
  }
  Lock held(mu);
  // Replaces any earlier entry, its revocation included, so a revoked hash becomes allowed again.
  // Tokens ended by that revocation stay ended.
  attest.measurements[hash] = Measurement{.Name = body.name, .Added = Now()};
  saveLogged(held);
  base::log::Info("measurement allowed", {{"hash", hash}, {"name", body.name}, {"by", Caller(req)}});
  net::WriteNoContent(w);
}

void Controller::revokeMeasurement(const net::Request& req, net::ResponseWriter& w) {
  const std::string hash = base::ToLower(req.PathValue("hash"));
  std::lock_guard order(measureMu);
  if (Publish) {
    if (auto st = Publish("measurement-revoke", "", hash); !st) {
      return net::WriteError(w, 502, "the transparency log did not take it: " + st.error().message());
    }
  }
  Lock held(mu);
  auto m = attest.measurements.find(hash);
  if (m == attest.measurements.end()) return net::WriteError(w, 404, "unknown measurement");
  const base::Time now = Now();
  // Any text here bars new tokens with this measurement in attestSubmit; the time is for readers.
  m->second.Revoked = "revoked " + base::FormatRFC3339(now.UTC().Truncate(1s));
  std::vector<std::string> naming;
  for (const auto& [node, ref] : attest.attestCur) {
    auto rec = attest.attestRefs.find(ref);
    if (rec != attest.attestRefs.end() && rec->second.Claims.measurement == hash) naming.push_back(node);
  }
  int ended = 0;
  // Records already revoked are not counted: if three nodes name the hash and one was revoked
  // earlier, ended is 2.
  for (const auto& node : naming) ended += revokeAttestLocked(held, node, "measurement revoked", now) ? 1 : 0;
  // Run after the revocations, so that nodes which lost their clearance give up their models now
  // and the save below covers both.
  lapseAttestationsLocked(held, now);
  saveLogged(held);
  base::log::Warn("measurement revoked", {{"hash", hash}, {"tokens_ended", ended}, {"by", Caller(req)}});
  writeJSONResp(w, EndedReply{ended});
}

void Controller::revokeNodeAttest(const net::Request& req, net::ResponseWriter& w) {
  ReasonBody body;
  // The body is optional: if it is absent, malformed or has no reason, the default stands in,
  // which also keeps the revocation mark from being empty.
  if (!base::json::DecodeFirstInto(Capped(req, kSmallCap), body) || body.reason.empty()) {
    body.reason = "revoked by operator";
  }
  const std::string node = req.PathValue("id");
  Lock held(mu);
  const base::Time now = Now();
  if (!revokeAttestLocked(held, node, body.reason, now)) return net::WriteError(w, 404, "no valid token");
  lapseAttestationsLocked(held, now);
  saveLogged(held);
  base::log::Warn("attestation revoked", {{"node", node}, {"why", body.reason}, {"by", Caller(req)}});
  net::WriteNoContent(w);
}

// Serves a token by its ref, ended ones included, until lapseAttestationsLocked drops the record.
void Controller::attestToken(const net::Request& req, net::ResponseWriter& w) {
  std::optional<AttestRecord> rec;
  {
    Lock held(mu);
    // Copied out so that the reply is built and written without holding mu.
    if (auto it = attest.attestRefs.find(req.PathValue("ref")); it != attest.attestRefs.end()) rec = it->second;
  }
  if (!rec) return net::WriteError(w, 404, "unknown token");
  // until is the record's own end: a token that claims 13:00 but was revoked at 12:20 shows 13:00
  // in its claims and 12:20 here.
  TokenReply reply{attestation::Token{rec->Claims, rec->Sigs, rec->E2E}, rec->Until, rec->Revoked};
  writeJSONResp(w, reply);
}

// Answers even when attestation is off, with enabled false. Each node in attestCur gets one row
// for its current ref, so ended tokens show as not valid until they are dropped, and replaced ones
// do not appear.
void Controller::attestList(const net::Request& req, net::ResponseWriter& w) {
  (void)req;
  Lock held(mu);
  const base::Time now = Now();
  ListReply reply{.enabled = attestEnabled(), .quorum = AttestQuorum, .measurements = attest.measurements};
  for (const auto& [node, ref] : attest.attestCur) {  // the map keeps node IDs in byte order
    row r{.Node = node, .Ref = ref};
    if (auto it = attest.attestRefs.find(ref); it != attest.attestRefs.end()) {
      r.Class = it->second.Claims.data_class;
      r.Until = it->second.Until;
      r.Valid = it->second.validAt(now);
      r.Why = it->second.Revoked;
    }
    reply.tokens.push_back(std::move(r));
  }
  writeJSONResp(w, reply);
}

}  // namespace controller
