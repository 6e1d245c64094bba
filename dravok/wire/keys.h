// The fixed prefixes of the platform's key, code and token texts. Every part that makes
// or recognises them (the controller, the fake gateways of the tests, the desktop
// client's log redaction) uses these constants.
#pragma once

#include <string_view>

namespace wire {

// API keys: the prefix and 64 lower-case hex digits (71 characters); the desktop client
// also tells a trial key from an invite code by it.
inline constexpr std::string_view kAPIKeyPrefix = "dravok-";
// Invite codes: the prefix and 32 lower-case hex digits.
inline constexpr std::string_view kInviteCodePrefix = "inv-";
// Recovery codes: the prefix and 32 lower-case hex digits.
inline constexpr std::string_view kRecoveryCodePrefix = "rc-";
// Join tokens: the prefix and 48 lower-case hex digits.
inline constexpr std::string_view kJoinTokenPrefix = "jt1.";

}  // namespace wire
