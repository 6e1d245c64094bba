// Shamir secret sharing over GF(2^8) (the AES field), shares as "<index>-<hex>".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace pki {

// n share texts of secret, any k of which rebuild it (2 <= k <= n <= 255).
base::Result<std::vector<std::string>> Split(std::span<const uint8_t> secret, int n, int k);

// Rebuilds a secret from share texts (surrounding white space ignored). Shares
// carry no threshold: too few shares give a wrong secret, not an error, so the
// caller checks the result against something it trusts.
base::Result<base::SecretBytes> Combine(const std::vector<std::string>& shares);

// Overwrites a buffer with zeros in place (not elided by the compiler).
void Wipe(std::span<uint8_t> buffer);

}  // namespace pki
