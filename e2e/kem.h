// KEM identifiers of the end-to-end suite (RFC 9180 registry values) and their text.
#pragma once

#include <cstdint>
#include <string>

namespace e2e {

inline constexpr uint16_t kKemX25519 = 0x0020;  // DHKEM(X25519, HKDF-SHA256)
inline constexpr uint16_t kKemXWing = 0x647A;   // X-Wing: ML-KEM-768 with X25519

// "0x20", "0x647a": lower-case hex without leading zeros, as Go's %#x writes it.
inline std::string KemHex(uint16_t kem) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    int d = (kem >> shift) & 0xF;
    if (!started && d == 0 && shift > 0) continue;
    started = true;
    out.push_back(kHex[d]);
  }
  return out;
}

}  // namespace e2e
