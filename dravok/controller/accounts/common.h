// Small pieces the accounts handlers share.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "net/http.h"

namespace controller {

// Largest body of the accounts routes other than usage batches.
inline constexpr size_t kAccountsBodyCap = 4096;

// The body cut at cap bytes: a longer JSON value then fails to decode.
inline std::string_view CappedBody(const net::Request& req, size_t cap = kAccountsBodyCap) {
  std::string_view body = req.body;
  return body.size() > cap ? body.substr(0, cap) : body;
}

// The caller's identity ID from its client certificate; empty without one.
std::string CallerID(const net::Request& req);

// The text with an apostrophe in front when its first byte would make a spreadsheet
// read it as a formula (=, +, -, @, tab, carriage return).
std::string csvSafe(std::string_view text);

struct Usage;
// The usage entry's note: "%d in, %d out tokens", "%d images", "%.1fs video", as apply.
std::string usageNote(const Usage& u);

// The tenant-name rule: 1 to 63 of [a-z0-9._-], the first a letter or digit.
bool ValidTenant(std::string_view name);
// Names the system keeps for itself: the spot-check accounts ("audit...") and the web
// chat's shared pool ("webchat-pool"). Signup and claims never hand them out.
bool SystemTenant(std::string_view name);
inline constexpr std::string_view kPoolTenant = "webchat-pool";
// The refusal of the pool's name at signup and claims: a valid name, but taken.
inline constexpr std::string_view kPoolReserved = "account: the name webchat-pool is reserved";

// Lower-case hex SHA-256 of the text: how API keys and recovery codes are known.
std::string HashAPIKey(std::string_view text);

// The prefix followed by n bytes of the secure random source in lower-case hex.
base::Result<std::string> randomCode(std::string_view prefix, size_t n);

// The text's Unicode code points; a byte outside valid UTF-8 counts as one.
size_t codePoints(std::string_view text);

// The note trimmed of white space; an error when it is then longer than 100 code points.
base::Result<std::string> cleanNote(std::string_view note);

// The reply of every route that makes a key and shows it.
struct SignupResponse {
  std::string Account;
  std::string KeyID;
  std::string APIKey;
  double Credits = 0;
  std::string KeyHash;
  std::string Class;
  int RPM = 0;
  std::string RecoveryCode;
  BASE_JSON_FIELDS(Field("account", &SignupResponse::Account), Field("key_id", &SignupResponse::KeyID),
                   Field("api_key", &SignupResponse::APIKey), Field("credits", &SignupResponse::Credits),
                   Field("key_hash", &SignupResponse::KeyHash), Field("class", &SignupResponse::Class),
                   Field("rpm", &SignupResponse::RPM),
                   Field("recovery_code", &SignupResponse::RecoveryCode, OmitEmpty));
};

}  // namespace controller
