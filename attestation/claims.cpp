/*
 * Turns claims into the bytes that get signed and counts the trusted verifiers whose signatures
 * match them. Canonical feeds both Ref and Signers, so a change to its output changes every
 * reference and voids existing signatures. An empty result means encoding failed, and Signers then
 * counts nobody.
 */
#include "attestation/claims.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <set>

#include "receipt/receipt.h"

namespace attestation {
namespace {

bool VerifyEd25519(const base::Bytes& key, std::span<const uint8_t> msg, const base::Bytes& sig) {
  if (key.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes the message itself.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

}  // namespace

base::Bytes Claims::Canonical() const {
  Claims copy = *this;
  if (copy.devices) std::sort(copy.devices->begin(), copy.devices->end());
  auto text = base::json::Encode(copy);
  if (!text) return {};
  return base::ToBytes(*text);
}

std::string Claims::Ref() const { return receipt::Hash(Canonical()).substr(0, 32); }

int Token::Signers(const std::map<std::string, base::Bytes>& trusted) const {
  const base::Bytes msg = claims.Canonical();
  if (msg.empty()) return 0;
  std::set<std::string> counted;
  for (const Sig& s : sigs) {
    auto it = trusted.find(s.verifier);
    if (it == trusted.end() || counted.count(s.verifier)) continue;
    // An ID is recorded only after success, so a bad signature does not block a later valid one.
    if (VerifyEd25519(it->second, msg, s.signature)) counted.insert(s.verifier);
  }
  return static_cast<int>(counted.size());
}

}  // namespace attestation
