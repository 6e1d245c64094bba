// Per-model data keys and their wrapping under the controller's master key:
// a fresh 12-byte nonce, then AES-256-GCM of the data key with "dek:" + model name as
// associated data, so a wrapped key opens only under the name it was wrapped for.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"

namespace artifact {

// A new 32-byte data key from the secure random source.
base::Result<base::SecretBytes> NewDEK();
// Both keys must be 32 bytes long.
base::Result<base::Bytes> WrapDEK(std::span<const uint8_t> master_key, std::span<const uint8_t> data_key,
                                  std::string_view model);
base::Result<base::SecretBytes> UnwrapDEK(std::span<const uint8_t> master_key, std::span<const uint8_t> wrapped,
                                          std::string_view model);
// Overwrites the buffer with zeros.
void Wipe(std::span<uint8_t> buffer);

// Shamir shares of the master key ("kek-share" files).
base::Result<std::vector<std::string>> Split(std::span<const uint8_t> secret, int shares, int threshold);
base::Result<base::SecretBytes> Combine(const std::vector<std::string>& shares);

namespace detail {
// WrapDEK with the given 12-byte nonce instead of a fresh one (known-answer tests).
base::Result<base::Bytes> WrapDEKWithNonce(std::span<const uint8_t> master_key, std::span<const uint8_t> data_key,
                                           std::string_view model, std::span<const uint8_t, 12> nonce);
}  // namespace detail

}  // namespace artifact
