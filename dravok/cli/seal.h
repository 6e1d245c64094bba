// Model sealing and root-signed manifests: `seal` encrypts a model file under a fresh
// data key wrapped by the master key and prints its catalog fields; `manifest` prints a
// file's digest and size. With -root both add a manifest signed by the offline root.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cli {

// Catalog fields by member name; printed through the base codec, so members come out
// sorted by name.
using Fields = std::map<std::string, nlohmann::json>;

// Seals in_path into a new out_path (refused when it exists) under a fresh data key,
// wraps that key for model under the master key rebuilt from kek_shares, and returns the
// catalog fields name, file, sha256, size, encrypted, plain_sha256 and wrapped_dek.
// plain_sha256 digests the very bytes that were encrypted.
base::Result<Fields> sealModel(const std::string& in_path, const std::string& out_path, const std::string& model,
                               const std::vector<std::string>& kek_shares);

// Adds member "manifest": the manifest of fields' name, sha256, size (and, when
// encrypted is true, plain_sha256) signed by the root key rebuilt from the share files
// listed in root_shares and checked against the certificate at root_path.
base::Status addRootManifest(Fields& fields, const std::string& root_path, std::string_view root_shares);

// dravok seal -in m.gguf -out m.owe -model NAME -kek-shares a,b,c [-root root.pem -root-shares d,e,f]
base::Status SealCommand(std::span<const std::string> args);
// dravok manifest -in FILE [-model NAME -root root.pem -root-shares a,b,c]
base::Status ManifestCommand(std::span<const std::string> args);

}  // namespace cli
