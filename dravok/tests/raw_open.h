// Opens a sealed model file with OpenSSL's EVP AES-256-GCM alone, from the published
// layout, as an outside reader would: none of the project's sealing code is used.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rawopen {

// Unwraps the 60-byte wrapped data key (nonce, encrypted key, tag; associated data
// "dek:" + model) under the 32-byte master key, then opens every chunk. On failure
// returns false and says why.
bool Open(std::string_view sealed, std::span<const uint8_t> master_key, std::span<const uint8_t> wrapped,
          std::string_view model, std::string* plain, std::string* why);

}  // namespace rawopen
