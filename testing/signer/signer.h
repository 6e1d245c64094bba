// Signed documents of the client made on the spot: a body wrapped with an Ed25519
// signature as {"release": ..., "signature": ...} or {"registry": ..., "signature": ...}.
//
//   auto pair = releasesign::NewPair();           // key and its public half in base64
//   std::string doc = releasesign::Release(pair->key, R"({"version":"9.9.9","files":{}})");
//   ... up->Pubs = velmor::ParsePubKeys(pair->pub) ...
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace releasesign {

struct Pair {
  base::SecretBytes key;  // 64 bytes: seed, then public key
  std::string pub;        // the public key in standard base64
};

base::Result<Pair> NewPair();

// The document {"<member>": base64(body), "signature": base64(sig)}.
std::string Wrap(std::string_view member, std::string_view body_b64, std::string_view sig_b64);
// body signed by key as a release manifest or a registry document.
std::string Release(const base::SecretBytes& key, std::string_view body);
std::string Registry(const base::SecretBytes& key, std::string_view body);

// A private key from a file holding either the 64-byte key in standard base64 or an
// Ed25519 key in PKCS#8 PEM.
base::Result<base::SecretBytes> ReadKey(const std::filesystem::path& path);
// The public half of a key in standard base64.
std::string PublicBase64(const base::SecretBytes& key);

}  // namespace releasesign
