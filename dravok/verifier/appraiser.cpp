/*
 * Turns a nonce and evidence into the hashes and text that tie them together. GPUDigest feeds
 * BoundNonce, and ReportDataFor hashes the resulting binding for the CPU report, so any changed
 * byte on the way gives different report data.
 */
#include "dravok/verifier/appraiser.h"

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "dravok/verifier/crypto.h"
#include "dravok/verifier/labels.h"

namespace verifier {

std::vector<Evidence> toEvidence(const std::vector<wireEvidence>& wire) {
  std::vector<Evidence> out;
  out.reserve(wire.size());
  for (const auto& w : wire) out.push_back(Evidence{w.kind, w.blob});
  return out;
}

std::string GPUDigest(const std::vector<Evidence>& gpu_items) {
  Hasher h(Hasher::kSHA256);
  for (const auto& e : gpu_items) {
    // The length prefix keeps item borders in the hash: "ab","c" enters as 2:ab1:c but "a","bc" as
    // 1:a2:bc.
    h.Update(base::AsBytes(std::to_string(e.Blob.size())));
    h.Update(base::AsBytes(":"));
    h.Update(e.Blob);
  }
  return base::HexEncode(h.Final());
}

std::string GPUNonceFor(std::string_view nonce) {
  Hasher h(Hasher::kSHA256);
  h.Update(base::AsBytes(kGPUNonceLabel));
  h.Update(base::AsBytes(nonce));
  return base::HexEncode(h.Final());
}

std::string BoundNonce(std::string_view nonce, std::string_view gpu_digest, std::string_view e2e_key) {
  return base::StrCat(nonce, ":", gpu_digest, ":", e2e_key);
}

std::array<uint8_t, 64> ReportDataFor(std::string_view binding) {
  Hasher h(Hasher::kSHA512);
  h.Update(base::AsBytes(kReportDataLabel));
  h.Update(base::AsBytes(binding));
  base::Bytes digest = h.Final();
  std::array<uint8_t, 64> out;
  // SHA-512 yields exactly 64 bytes, so the copy fills the whole array.
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

base::Duration ValidForOrDefault(base::Duration valid_for) {
  return valid_for > base::Duration::zero() ? valid_for : std::chrono::hours(1);
}

}  // namespace verifier
