// Join tokens, the static tokens of the TLS set-up, and the request and reply records
// of the enrolment, token, revocation and relay routes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "dravok/controller/core/lock.h"
#include "dravok/controller/core/records.h"

namespace controller {

// The roles a join token (one-time or static) can admit: every component role except
// the controller's own.
inline constexpr std::string_view kTokenRoles[] = {"node", "relay", "ledger", "gateway", "operator"};
bool IsTokenRole(std::string_view role);

// Lower-case hex SHA-256 of the text: the key a join token is stored under.
std::string tokenHash(std::string_view text);

// A fresh token: the prefix and 48 hex digits of 24 random bytes.
base::Result<std::string> newTokenText();

// The static tokens of "role=token,role=token": pieces trimmed, each cut at its first
// "=", a later pair for a role replacing an earlier one. Pieces without "=" or with an
// empty token are skipped; a pair for a role no token may admit is skipped with a
// warning that names the role (never the token).
std::map<std::string, std::string> parseJoinTokens(std::string_view text);

// Whether the two tokens are equal, in time that depends only on their length.
bool tokensEqual(std::string_view a, std::string_view b);

// Largest body the token, enrolment and revocation routes read.
inline constexpr size_t kSmallBodyCap = 64 * 1024;
// Largest body of a relay announcement.
inline constexpr size_t kRelayBodyCap = 4 * 1024;
// Longest lifetime of a one-time token.
inline constexpr base::Duration kMaxTokenTTL = std::chrono::hours(24 * 7);

// The one-time join tokens, each kept under the hash of its text.
//
// One member of the Controller (`oneTime`), guarded by its one mutex. Pruning reads the
// Controller's clock, so it stays on the Controller (pruneTokensLocked); so does
// admission, which reads the identities and the static tokens too.
struct OneTimeTokens {
  explicit OneTimeTokens(const std::mutex& mu) : mu_(&mu) {}
  OneTimeTokens(const OneTimeTokens&) = delete;
  OneTimeTokens& operator=(const OneTimeTokens&) = delete;

  std::map<std::string, joinToken> tokens;  // token hash -> token; saved

  void assertHeld(const Lock& held) const { AssertHeld(held, *mu_); }

 private:
  const std::mutex* mu_;
};

// The body of POST /v1/tokens.
struct TokenRequest {
  std::string Role;
  int64_t TTL = 0;  // nanoseconds
  std::string BindID;
  std::string Note;
  std::string Trust;
  std::string Owner;

  BASE_JSON_FIELDS(Field("role", &TokenRequest::Role), Field("ttl", &TokenRequest::TTL),
                   Field("bind_id", &TokenRequest::BindID, OmitEmpty), Field("note", &TokenRequest::Note, OmitEmpty),
                   Field("trust", &TokenRequest::Trust, OmitEmpty), Field("owner", &TokenRequest::Owner, OmitEmpty));
};

// The answer to POST /v1/tokens: the only place the token text is ever shown.
struct TokenResponse {
  std::string Token;
  base::Time Expires;

  BASE_JSON_FIELDS(Field("token", &TokenResponse::Token), Field("expires", &TokenResponse::Expires));
};

// The body of POST /v1/revoke.
struct RevokeRequest {
  std::string ID;
  std::string Reason;

  BASE_JSON_FIELDS(Field("id", &RevokeRequest::ID), Field("reason", &RevokeRequest::Reason));
};

// The body of POST /v1/relays.
struct RelayAnnouncement {
  std::string Addr;

  BASE_JSON_FIELDS(Field("addr", &RelayAnnouncement::Addr));
};

}  // namespace controller
