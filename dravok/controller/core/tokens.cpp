// Join tokens: their text and hash, the operator's issue route, pruning, and the
// admission of an enrolling identity.
#include "dravok/controller/accounts/common.h"
#include "dravok/controller/core/tokens.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/strings.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/wire/keys.h"
#include "dravok/wire/tables.h"
#include "pki/enroll.h"
#include "pki/http.h"

namespace controller {

namespace {

// An issued token can carry only these levels. "tee" is left out because it needs attestation, so
// issueToken refuses it.
constexpr std::string_view kTrustLevels[] = {"volunteer", "partner", "owned"};

}  // namespace

bool IsTokenRole(std::string_view role) {
  return std::find(std::begin(kTokenRoles), std::end(kTokenRoles), role) != std::end(kTokenRoles);
}

// The result is 64 hex digits. issueToken stores under this key and admitLocked looks up by it, so
// the two must go on hashing the same way or stored tokens stop matching.
std::string tokenHash(std::string_view text) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sum);
  return base::HexEncode(sum);
}

base::Result<std::string> newTokenText() {
  uint8_t raw[24];
  // A failed draw has to stop here: going on would turn an unfilled buffer into a token.
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Err("join token: random source failed");
  std::string text = base::StrCat(wire::kJoinTokenPrefix, base::HexEncode(raw));
  OPENSSL_cleanse(raw, sizeof raw);
  return text;
}

std::map<std::string, std::string> parseJoinTokens(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& part : base::Split(text, ',')) {
    std::string_view piece = base::TrimSpace(part);
    size_t eq = piece.find('=');
    // "node=" ends at its first "=" and is dropped here without a warning. "=x" gets past this
    // line with an empty role and is refused by the role check below.
    if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;
    std::string role(piece.substr(0, eq));
    if (!IsTokenRole(role)) {
      base::log::Warn("join token ignored: no token may admit this role", {{"role", role}});
      continue;
    }
    out[role] = std::string(piece.substr(eq + 1));
  }
  return out;
}

bool tokensEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must be turned away first or
  // it would read past the shorter one.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Controller::issueToken(const net::Request& req, net::ResponseWriter& w) {
  TokenRequest body;
  // A JSON value that runs past the cap is cut short, fails to decode and is answered with 400.
  std::string_view raw = std::string_view(req.body).substr(0, kSmallBodyCap);
  if (!base::json::DecodeFirstInto(raw, body)) return net::WriteError(w, 400, "bad request");
  if (!IsTokenRole(body.Role)) return net::WriteError(w, 400, "unknown role");
  const base::Duration ttl{body.TTL};
  // Zero is refused and exactly 7 days is accepted: 604800000000000 ns passes, one nanosecond more
  // does not.
  if (ttl <= base::Duration::zero() || ttl > kMaxTokenTTL) {
    return net::WriteError(w, 400, "ttl must be between 0 and 7 days");
  }
  if (!body.BindID.empty() && body.BindID.size() != 32) {
    return net::WriteError(w, 400, "bind_id must be a 32-hex-digit identity ID");
  }
  // The default is filled in before the check, so every token issued here carries one of the three
  // levels.
  if (body.Trust.empty()) body.Trust = "volunteer";
  if (std::find(std::begin(kTrustLevels), std::end(kTrustLevels), body.Trust) == std::end(kTrustLevels)) {
    return net::WriteError(w, 400, "trust must be volunteer, partner or owned (tee needs attestation)");
  }
  auto text = newTokenText();
  if (!text) return net::WriteError(w, 500, text.error().message());
  if (!body.Owner.empty() && (body.Role != "node" || !RE2::FullMatch(body.Owner, wire::AccountNamePattern()))) {
    return net::WriteError(w, 400, "owner: an account name, for node tokens");
  }
  const std::string by = CallerID(req);
  joinToken tok{.Role = body.Role,
                .Expires = Now() + ttl,
                .BindID = body.BindID,
                .Note = body.Note,
                .Issuer = by,
                .Trust = body.Trust,
                .Owner = body.Owner};
  {
    // Insert, prune and save happen under one lock, which is released before the log line and the
    // reply. Only the hash enters the map.
    Lock held(mu);
    oneTime.tokens[tokenHash(*text)] = tok;
    pruneTokensLocked(held);
    if (auto st = saveLocked(held); !st) {
      base::log::Error("saving controller state failed", {{"err", st.error()}});
      return net::WriteError(w, 500, "could not persist token");
    }
  }
  // The token text is left out of the log. The expiry is cut to whole seconds here, while the
  // reply carries it in full.
  base::log::Info("join token issued", {{"role", tok.Role},
                                        {"trust", tok.Trust},
                                        {"expires", base::FormatRFC3339(tok.Expires.UTC().Truncate(std::chrono::seconds(1)))},
                                        {"bind_id", tok.BindID},
                                        {"note", tok.Note},
                                        {"by", by}});
  writeJSONResp(w, TokenResponse{.Token = *text, .Expires = tok.Expires});
  // The reply above still reads the text, so the wipe can only come after it.
  base::WipeString(*text);
}

// Tokens stay for a day after expiry, used or not, so a late caller is told "expired" or "already
// used". Once pruned, the same text gets "invalid join token for this role".
void Controller::pruneTokensLocked(const Lock& held) {
  assertHeld(held);
  const base::Time cutoff = Now() - std::chrono::hours(24);
  std::erase_if(oneTime.tokens, [&](const auto& kv) { return kv.second.Expires < cutoff; });
}

// Returns the ground of admission, or the reason for refusal. Every check comes before the first
// change, so a refusal spends no token and alters no record. undo may be null; otherwise it
// collects what undoAdmitLocked needs.
base::Result<std::string> Controller::admitLocked(const Lock& held, const std::string& id,
                                                  const pki::EnrollRequest& req, admitUndo* undo) {
  assertHeld(held);
  if (revocation.revoked.contains(id)) return base::Err("identity revoked");
  const base::Time now = Now();
  // Must run before noteIssuedLocked, which overwrites the enrolment. For a new identity, before
  // stays empty.
  auto remember = [&] {
    if (!undo) return;
    if (auto e = idents.enrolled.find(id); e != idents.enrolled.end()) undo->before = e->second;
  };

  if (!req.token.empty()) {
    const std::string hash = tokenHash(req.token);
    auto it = oneTime.tokens.find(hash);
    // Static tokens are tried only when no stored token has this hash. A text that is both is
    // judged as the one-time token, and is refused once that is used.
    if (it == oneTime.tokens.end()) {
      auto st = JoinTokens.find(req.role);
      if (st != JoinTokens.end() && tokensEqual(st->second, req.token)) {
        remember();
        noteIssuedLocked(held, id, req.role);
        return std::string("static token");
      }
      return base::Err("invalid join token for this role");
    }
    joinToken& tok = it->second;
    if (!tok.UsedBy.empty()) return base::Err("join token already used");
    if (now > tok.Expires) return base::Err("join token expired");
    if (tok.Role != req.role) return base::Err("join token is for another role");
    if (!tok.BindID.empty() && tok.BindID != id) return base::Err("join token is bound to another identity");

    remember();
    if (undo) undo->token = hash;
    tok.UsedBy = id;
    tok.UsedAt = now;
    // A token fills in trust or owner only where the identity has none, and undo records only what
    // was set here, so older values survive an undo.
    if (!idents.trust.contains(id) && !tok.Trust.empty()) {
      idents.trust[id] = tok.Trust;
      if (undo) undo->set_trust = true;
    }
    if (!books.owners.contains(id) && !tok.Owner.empty()) {
      books.owners[id] = books.canonicalLocked(held, tok.Owner);
      if (undo) undo->set_owner = true;
    }
    // This call saves the state, so the spent token, trust and owner must already be set to go
    // into the same save.
    noteIssuedLocked(held, id, req.role);
    return std::string("one-time token");
  }

  if (auto e = idents.enrolled.find(id); e != idents.enrolled.end() && e->second.Role == req.role) {
    // A gap of exactly ReenrollWindow still passes. Each admission renews Last, so the window runs
    // from the latest one.
    if (now - e->second.Last > ReenrollWindow) {
      return base::Err("identity unseen for too long; a new join token is required");
    }
    remember();
    noteIssuedLocked(held, id, req.role);
    return std::string("known identity");
  }
  return base::Err("a join token is required");
}

// Expects the record filled by a successful admitLocked for the same id. With an empty record it
// would simply erase the enrolment.
void Controller::undoAdmitLocked(const Lock& held, const std::string& id, const admitUndo& undo) {
  assertHeld(held);
  if (!undo.token.empty()) {
    if (auto it = oneTime.tokens.find(undo.token); it != oneTime.tokens.end()) {
      it->second.UsedBy.clear();
      it->second.UsedAt.reset();
    }
  }
  if (undo.set_trust) idents.trust.erase(id);
  if (undo.set_owner) books.owners.erase(id);
  if (undo.before) {
    idents.enrolled[id] = *undo.before;
  } else {
    idents.enrolled.erase(id);
  }
  saveLogged(held);
}

// An identity has one enrolment, so admission under another role replaces the earlier role, and
// coming back without a token then works only for the new one.
void Controller::noteIssuedLocked(const Lock& held, const std::string& id, const std::string& role) {
  assertHeld(held);
  idents.enrolled[id] = enrollment{.Role = role, .Last = Now()};
  saveLogged(held);
}

}  // namespace controller
