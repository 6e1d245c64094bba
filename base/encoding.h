// Hex and base64 codecs, and views between text and bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

using Bytes = std::vector<uint8_t>;

// Lower-case hex.
std::string HexEncode(std::span<const uint8_t> data);
// Accepts either case; refuses odd length and non-hex characters.
Result<Bytes> HexDecode(std::string_view text);

// Standard alphabet with "=" padding; decoding is strict (padding required and
// exact, no whitespace, unused bits of the last character must be zero).
std::string Base64Encode(std::span<const uint8_t> data);
Result<Bytes> Base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding; decoding refuses padding.
std::string Base64URLEncode(std::span<const uint8_t> data);
Result<Bytes> Base64URLDecode(std::string_view text);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace base
