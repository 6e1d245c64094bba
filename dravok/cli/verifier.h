// dravok verifier: one attestation verifier with its own signing key and the hardware
// vendors' trust anchors, serving the verifier API over plain HTTP until interrupted.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "dravok/verifier/nvidia.h"
#include "pki/cert.h"

namespace cli {

// The issuer NVIDIA's attestation service writes into its tokens.
inline constexpr std::string_view kDefaultNRASIssuer = "https://nras.attestation.nvidia.com";

// Runs the command on the arguments after its name; returns after an interrupt.
base::Status verifierCmd(std::span<const std::string> args);

// Every certificate of a PEM file; "<path>: no certificate found" when there is none.
base::Result<pki::CertPool> loadCertPool(const std::string& path);

// A JSON object {kid: PEM public key} of ECDSA keys.
base::Result<std::map<std::string, verifier::PublicKey>> loadNRASKeys(const std::string& path);

// The dispatcher's entry: prints "verifier: <error>" and returns 1 on failure.
int VerifierCommand(std::span<const std::string> args);

}  // namespace cli
