// The fixed labels both ends of the end-to-end format share. They are part of the wire
// format: changing one breaks every sealed request and response, so they never change.
// labels.json holds the same bytes for the browser page and the JS tests; a test checks
// that the two agree.
#pragma once

#include <string_view>

namespace e2e {

// HPKE info prefix: 13 printable characters and a zero byte.
inline constexpr std::string_view kInfoLabel{"dravok-e2e-v1\0", 14};
// Exporter contexts of the response key (AES-128) and the response base nonce.
inline constexpr std::string_view kResponseKeyLabel{"dravok-e2e response key v1"};
inline constexpr std::string_view kResponseNonceLabel{"dravok-e2e response nonce v1"};
// Prefix of the key fingerprint: 14 characters and a zero byte.
inline constexpr std::string_view kKeyHashLabel{"dravok-e2e key\0", 15};

static_assert(kInfoLabel.size() == 14 && kInfoLabel.back() == '\0');
static_assert(kResponseKeyLabel.size() == 26);
static_assert(kResponseNonceLabel.size() == 28);
static_assert(kKeyHashLabel.size() == 15 && kKeyHashLabel.back() == '\0');

}  // namespace e2e
