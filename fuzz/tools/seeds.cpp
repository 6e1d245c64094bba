// Writes the fuzz seeds that must be signed: forged attestation evidence with the keys and
// roots it is made under (fuzz/data/), so the verifier's targets reach past the signature
// and chain checks, and a node envelope under the wire target's fixed key:
//   fuzz_seeds <source dir>
// The forge makes new keys on every run, so the seeds and fuzz/data/ are written together.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "dravok/verifier/appraiser.h"
#include "dravok/wire/descriptor.h"
#include "dravok/wire/envelope.h"
#include "testing/attest/forge.h"

namespace {

const base::Time kNow = base::Time::FromUnix(1893456000);  // 2030-01-01, as the targets use
constexpr std::string_view kNonce = "n-1";

std::filesystem::path root;

void Put(const std::string& rel, std::string_view bytes) {
  auto p = root / rel;
  std::filesystem::create_directories(p.parent_path());
  auto st = base::WriteFileAtomic(p, bytes, 0644);
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", p.c_str(), st.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <source dir>\n");
    return 2;
  }
  root = std::filesystem::path(argv[1]) / "fuzz";
  const std::string binding = verifier::BoundNonce(kNonce, verifier::GPUDigest({}), "");

  // NVIDIA: the token key, whole sets and single tokens ("T" before a token).
  Put("data/nvidia-key.pem", attestforge::PublicPEM(attestforge::NVIDIAKey().get()));
  auto one = attestforge::ValidNVIDIA(verifier::GPUNonceFor(kNonce), kNow, 1);
  auto two = attestforge::ValidNVIDIA(verifier::GPUNonceFor(kNonce), kNow, 2);
  Put("corpus/verifier_nvidia/set-1", one.Blob());
  Put("corpus/verifier_nvidia/set-2", two.Blob());
  auto debug = two;
  debug.devices[1].payload["dbgstat"] = "enabled";
  Put("corpus/verifier_nvidia/set-debug", debug.Blob());
  Put("corpus/verifier_nvidia/token-overall", "T" + one.overall.Compact());
  Put("corpus/verifier_nvidia/token-device", "T" + one.devices[0].Compact());

  // SEV-SNP: the forged ARK and reports signed by the forged VCEK.
  const auto& snp = attestforge::SNP();
  Put("data/snp-forged-ark.pem", snp.ark_pem);
  auto report = attestforge::ValidSNPReport(verifier::ReportDataFor(binding)).Build();
  attestforge::SignSNP(report, snp.vcek_key.get());
  Put("corpus/verifier_snp/forged", attestforge::SNPBlob(report, snp.vcek_pem, snp.ask_pem));
  Put("corpus/verifier_snp/forged-no-ask", attestforge::SNPBlob(report, snp.vcek_pem, ""));
  auto debug_report = attestforge::ValidSNPReport(verifier::ReportDataFor(binding));
  debug_report.policy |= attestforge::snp::kPolicyDebugBit;
  auto debug_bytes = debug_report.Build();
  attestforge::SignSNP(debug_bytes, snp.vcek_key.get());
  Put("corpus/verifier_snp/forged-debug", attestforge::SNPBlob(debug_bytes, snp.vcek_pem, snp.ask_pem));

  // TDX: the forged root and a quote of its chain (raw, and as an evidence blob).
  const auto& tdx = attestforge::TDX();
  Put("data/tdx-forged-root.pem", tdx.root_pem);
  auto quote = attestforge::ValidTDXQuote(verifier::ReportDataFor(binding)).Build();
  Put("corpus/verifier_tdx/forged.bin", base::AsString(quote));
  Put("corpus/verifier_tdx/forged.json", attestforge::TDXBlob(quote));

  // DER: the SGX extension of the forged PCK and the TCB member.
  Put("corpus/verifier_der/sgx-extension", base::AsString(attestforge::SGXExtension(tdx.pck_spec)));
  Put("corpus/verifier_der/pck-tcb", base::AsString(attestforge::PCKTCBMember()));
  // A node's signed descriptor, under the key fuzz/wire_envelope.cpp uses, 30s before its now.
  auto seed = *base::HexDecode(
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  base::SecretBytes key{std::span<const uint8_t>(seed)};
  wire::Descriptor d;
  d.Node = "n1";
  d.OS = "linux";
  d.Arch = "amd64";
  d.Probed = kNow;
  d.Facts.push_back(fit::HWFacts{.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 4090", .TotalB = 24LL << 30});
  auto env = wire::seal(key, d, kNow - std::chrono::seconds(30));
  if (!env) return 1;
  Put("corpus/wire_envelope/signed", *base::json::Encode(*env));
  return 0;
}
