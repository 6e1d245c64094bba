// Join tokens, the static tokens of the TLS set-up, and the request and reply records
// of the enrolment, token, revocation and relay routes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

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
