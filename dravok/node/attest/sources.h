// The node's evidence sources: the CPU report from the kernel's configfs-tsm report
// interface (an SEV-SNP report with the host's certificates, or a TDX quote), and GPU
// evidence printed by an operator-supplied shell command.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/time.h"
#include "dravok/verifier/appraiser.h"

namespace node_attest {

// CPU evidence carrying 64 bytes of report data.
using CPUEvidence = std::function<base::Result<verifier::Evidence>(const std::array<uint8_t, 64>& report_data)>;
// GPU evidence for a GPU nonce (64 lower-case hex digits); ends early when ctx stops.
using GPUEvidence = std::function<base::Result<verifier::Evidence>(std::stop_token ctx, std::string_view gpu_nonce)>;

inline constexpr std::string_view kDefaultTSMFolder = "/sys/kernel/config/tsm/report";

// Payload of a "sev-snp-report" item.
struct SNPEvidence {
  base::Bytes report;
  std::string vcek;
  std::string ask;
  BASE_JSON_FIELDS(Field("report", &SNPEvidence::report), Field("vcek", &SNPEvidence::vcek),
                   Field("ask", &SNPEvidence::ask, OmitEmpty));
};

// Payload of a "tdx-quote" item.
struct TDXEvidence {
  base::Bytes quote;
  BASE_JSON_FIELDS(Field("quote", &TDXEvidence::quote));
};

// One report per call: a fresh entry "velmor-<12 hex digits>" in the report folder,
// the report data written to its inblob, the report read from its outblob, the kind
// chosen by its provider. The entry is removed when the call ends, whatever happens.
struct TSMEvidence {
  std::string Folder;  // empty: kDefaultTSMFolder
  // Called right after the entry folder is made (tests play the kernel with it).
  std::function<void(const std::filesystem::path& entry)> OnEntry;

  base::Result<verifier::Evidence> operator()(const std::array<uint8_t, 64>& report_data) const;
};

// Runs `sh -c Command` with VELMOR_GPU_NONCE set to the GPU nonce and takes what it
// prints, which must be one JSON text, as "nvidia-gpu" evidence.
struct CommandGPUEvidence {
  std::string Command;
  base::Duration Limit = std::chrono::seconds(60);  // the command is killed after this

  base::Result<verifier::Evidence> operator()(std::stop_token ctx, std::string_view gpu_nonce) const;
};

// The 16 GUID bytes of a certificate-table entry in text order: 3 2 1 0, 5 4, 7 6, 8..15.
std::array<uint8_t, 16> guidBytes(std::span<const uint8_t, 16> raw);

// The VCEK and ASK certificates (PEM; the ASK empty when absent) of the host's SEV-SNP
// certificate table: 24-byte entries of GUID, offset and length (little-endian), up to
// an all-zero GUID or the last whole entry.
base::Result<std::pair<std::string, std::string>> snpCertsFromTable(std::span<const uint8_t> table);

}  // namespace node_attest
