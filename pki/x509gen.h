// Ed25519 keys and certificate building on OpenSSL, shared by the CA code and the
// test CA kit. Includes OpenSSL headers: keep it out of widely included headers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "net/ossl.h"
#include "pki/cert.h"

namespace pki {

// A fresh 64-byte Ed25519 private key: 32-byte seed, then the 32-byte public key.
base::Result<base::SecretBytes> GenerateKey();
// The 64-byte key for a 32-byte seed.
base::Result<base::SecretBytes> KeyFromSeed(std::span<const uint8_t> seed);
// The public half (last 32 bytes) of a 64-byte key.
std::span<const uint8_t> PublicHalf(const base::SecretBytes& key);
// True when key is 64 bytes and its public half is the one its seed derives.
bool KeyConsistent(const base::SecretBytes& key);
// OpenSSL key objects for a 64-byte private key and a 32-byte public key.
base::Result<ossl::PkeyPtr> PrivatePkey(const base::SecretBytes& key);
base::Result<ossl::PkeyPtr> PublicPkey(std::span<const uint8_t> public_key);

// Plain Ed25519 signature of message under a 64-byte key.
base::Result<base::Bytes> SignEd25519(const base::SecretBytes& key,
                                      std::span<const uint8_t> message);
bool VerifyEd25519(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

// What a certificate says. Key usage and basic constraints are written critical.
struct CertSpec {
  EVP_PKEY* subject_key = nullptr;  // public key of the holder
  std::string common_name;
  std::vector<std::string> uris;  // subject alternative names
  base::Time not_before;
  base::Time not_after;
  std::string basic_constraints;  // e.g. "CA:TRUE,pathlen:0"; empty: none
  std::string key_usage;          // e.g. "digitalSignature,keyCertSign"; empty: none
  std::string ext_key_usage;      // e.g. "serverAuth,clientAuth"; empty: none
};

// Builds and signs a certificate. issuer == nullptr makes it self-signed (the
// signer key must then be the subject's). Serials are uniform in [0, 2^127).
base::Result<Certificate> MakeCert(const CertSpec& spec, const base::SecretBytes& signer_key,
                                   const Certificate* issuer);

}  // namespace pki
