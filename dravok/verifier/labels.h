// The fixed labels node, verifiers and appraisers share to bind evidence to a nonce.
// They are part of what a node and a verifier must agree on: changing one breaks every
// attestation, so they never change.
#pragma once

#include <string_view>

namespace verifier {

// Prefix of the nonce handed to the GPU evidence: ten characters and a zero byte.
inline constexpr std::string_view kGPUNonceLabel{"dravok-gpu\0", 11};
// Prefix of the CPU report data: thirteen characters and a zero byte.
inline constexpr std::string_view kReportDataLabel{"dravok-report\0", 14};

static_assert(kGPUNonceLabel.size() == 11 && kGPUNonceLabel.back() == '\0');
static_assert(kReportDataLabel.size() == 14 && kReportDataLabel.back() == '\0');

}  // namespace verifier
