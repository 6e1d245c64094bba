// The fixed prefixes of the platform's code and token texts (the API-key prefix is in
// tables.h). Every part that makes or recognises them (the controller, the desktop
// client's log redaction) uses these constants.
#pragma once

#include <string_view>

namespace wire {

// Invite codes: the prefix and 32 lower-case hex digits.
inline constexpr std::string_view kInviteCodePrefix = "inv-";
// Recovery codes: the prefix and 32 lower-case hex digits.
inline constexpr std::string_view kRecoveryCodePrefix = "rc-";
// Join tokens: the prefix and 48 lower-case hex digits.
inline constexpr std::string_view kJoinTokenPrefix = "jt1.";

}  // namespace wire
