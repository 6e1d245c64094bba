// Signed model manifests: a model file's name, size and digest, signed by the CA key
// (or the offline root under a two-tier CA) and checked against the holder's trust anchor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"

namespace pki {
class CA;
}

namespace artifact {

struct Manifest {
  std::string model;
  std::string sha256;  // lower-case hex of the file as stored (the sealed file when sealed)
  int64_t size = 0;
  bool encrypted = false;
  std::string plain_sha256;  // lower-case hex of a sealed file's plaintext

  BASE_JSON_FIELDS(Field("model", &Manifest::model), Field("sha256", &Manifest::sha256),
                   Field("size", &Manifest::size), Field("encrypted", &Manifest::encrypted, OmitEmpty),
                   Field("plain_sha256", &Manifest::plain_sha256, OmitEmpty));

  // Succeeds when the file's length and SHA-256 are the manifest's.
  base::Status CheckFile(const std::filesystem::path& path) const;
};

// A manifest's JSON exactly as signed, and the Ed25519 signature over those bytes.
struct Signed {
  base::Bytes body;
  base::Bytes signature;

  BASE_JSON_FIELDS(Field("body", &Signed::body), Field("signature", &Signed::signature));

  // Checks the signature with the first certificate of trust_pem (the one-tier CA, or the
  // root under two tiers), then decodes the body as it was carried.
  base::Result<Manifest> Verify(std::string_view trust_pem) const;
};

base::Result<Signed> Sign(const Manifest& manifest, const pki::CA& ca);
// Signs with the root key rebuilt from the share texts.
base::Result<Signed> SignWithRoot(const Manifest& manifest, const std::vector<std::string>& root_shares,
                                  std::string_view root_pem);

struct FileDigest {
  std::string sha256;  // lower-case hex
  int64_t size = 0;
};
// Streams the file through SHA-256.
base::Result<FileDigest> HashFile(const std::filesystem::path& path);

}  // namespace artifact
