// SHA-256 through an algorithm fetched once for the process and a context kept per
// thread. OpenSSL's one-shot SHA256() and EVP_sha256() look the algorithm up again on
// every call, under a lock that every thread shares, which costs several times the hash
// of a short message when many threads hash at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_st;  // OpenSSL's EVP_MD

namespace base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);
inline Sha256Digest Sha256(std::string_view data) {
  return Sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The fetched algorithm, as an EVP_MD pointer for callers that keep their own context
// (EVP_DigestInit_ex accepts it in place of EVP_sha256()).
const evp_md_st* Sha256Algorithm();

}  // namespace base
