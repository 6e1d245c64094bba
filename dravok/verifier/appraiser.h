// Evidence, appraisals, the appraiser interface and the binding functions node and
// verifier share: the GPU digest, the GPU nonce, the CPU binding text and its report data.
#pragma once

#include <array>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace verifier {

// Evidence kinds.
inline constexpr std::string_view kKindNVIDIA = "nvidia-gpu";
inline constexpr std::string_view kKindSNP = "sev-snp-report";
inline constexpr std::string_view kKindTDX = "tdx-quote";

struct Evidence {
  std::string Kind;
  base::Bytes Blob;
};

// One evidence item as requests carry it (the blob in padded standard base64).
struct wireEvidence {
  std::string kind;
  base::Bytes blob;
  BASE_JSON_FIELDS(Field("kind", &wireEvidence::kind), Field("blob", &wireEvidence::blob));
};

// Copies kind and bytes item by item, keeping the order.
std::vector<Evidence> toEvidence(const std::vector<wireEvidence>& wire);

// What an appraiser vouches for after accepting one item.
struct Appraisal {
  std::string GPU;  // the GPU TEE proved, empty when none
  std::string CPU;  // the CPU TEE proved, empty when none
  std::vector<std::string> Devices;
  std::string Measurement;
  base::Time NotAfter;  // zero: no limit
  std::string Reference;
};

// One implementation per evidence kind; safe for concurrent calls.
class Appraiser {
 public:
  virtual ~Appraiser() = default;
  // Appraises one item against the binding text at the verifier's time `now`. An error
  // refuses the item.
  virtual base::Result<Appraisal> Appraise(std::stop_token ctx, const Evidence& evidence,
                                           std::string_view binding, base::Time now) const = 0;
  virtual std::string Kind() const = 0;
};

// SHA-256 over "<payload length>:<payload>" of every item in order, lower-case hex.
std::string GPUDigest(const std::vector<Evidence>& gpu_items);
// Lower-case hex SHA-256 of the GPU-nonce label and the controller's nonce.
std::string GPUNonceFor(std::string_view nonce);
// "<nonce>:<gpu digest>:<e2e key hash>"; both colons are always there.
std::string BoundNonce(std::string_view nonce, std::string_view gpu_digest, std::string_view e2e_key);
// SHA-512 of the report-data label and the binding text: what a CPU report must carry.
std::array<uint8_t, 64> ReportDataFor(std::string_view binding);

// The validity an appraiser grants: its setting when positive, else one hour.
base::Duration ValidForOrDefault(base::Duration valid_for);

}  // namespace verifier
