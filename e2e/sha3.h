// SHA-3 hashes and SHAKE extendable-output functions over OpenSSL, for ML-KEM and
// X-Wing. Each call hashes the concatenation of its input pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace e2e::internal {

using Pieces = std::initializer_list<std::span<const uint8_t>>;

void Sha3_256(Pieces in, uint8_t out[32]);
void Sha3_512(Pieces in, uint8_t out[64]);
void Shake128(Pieces in, uint8_t* out, size_t out_len);
void Shake256(Pieces in, uint8_t* out, size_t out_len);

}  // namespace e2e::internal
