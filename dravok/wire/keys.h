// The fixed prefixes of the platform's key and code texts. Every part that makes or
// recognises them (the controller, the desktop client's trial-key test and its log
// redaction) uses these constants.
#pragma once

#include <string_view>

namespace wire {

// API keys: the prefix and 64 lower-case hex digits.
inline constexpr std::string_view kAPIKeyPrefix = "ondr-k-";
// Invite codes: the prefix and 32 lower-case hex digits.
inline constexpr std::string_view kInviteCodePrefix = "inv-";
// Recovery codes: the prefix and 32 lower-case hex digits.
inline constexpr std::string_view kRecoveryCodePrefix = "rc-";
// Join tokens: the prefix and 48 lower-case hex digits.
inline constexpr std::string_view kJoinTokenPrefix = "jt1.";

}  // namespace wire
