// Folder models: the bundle index (every file of the folder with its size, SHA-256 and
// addresses), its parsing rules, the marker files that record a folder completed against
// one index, and the size check before an engine starts. The folder download itself is
// modelFetcher::runBundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace node {

struct BundleFile {
  std::string path;  // inside the folder, "/" as separator
  int64_t size = 0;
  std::string sha256;
  std::vector<std::string> urls;

  BASE_JSON_FIELDS(Field("path", &BundleFile::path), Field("size", &BundleFile::size),
                   Field("sha256", &BundleFile::sha256), Field("urls", &BundleFile::urls));
};

struct BundleIndex {
  std::string name;
  std::vector<BundleFile> files;

  BASE_JSON_FIELDS(Field("name", &BundleIndex::name), Field("files", &BundleIndex::files));
};

// Files the node keeps in a bundle folder besides the listed ones.
inline constexpr std::string_view kBundleIndexFile = ".bundle-index.json";
inline constexpr std::string_view kBundleCompleteFile = ".bundle-complete";
inline constexpr std::string_view kIndexPartFile = ".index.json.part";

// Parses and checks an index; allow_http also accepts "http://" addresses.
base::Result<BundleIndex> ParseBundleIndex(std::string_view data, bool allow_http);

// True when the digest is not empty and the folder's completion marker holds it (white
// space trimmed, any case).
bool bundleComplete(const std::filesystem::path& folder, std::string_view sha256);

// Fails unless the folder was completed against the index with this digest and every
// listed file has exactly its listed size (contents are not read).
base::Status checkBundleFolder(const std::filesystem::path& folder, std::string_view sha256);

}  // namespace node
