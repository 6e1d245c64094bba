// The model catalog's checks and file: the rules one entry and a whole catalog must
// pass, the start-up reader, the manifest check under a certificate authority, and the
// digest list's row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "artifact/manifest.h"
#include "base/json.h"
#include "base/result.h"
#include "dravok/wire/catalog.h"

namespace pki {
class CA;
}

namespace controller {

// One row of GET /v1/catalog/digests.
struct ModelDigest {
  std::string Model;
  std::string SHA256;  // lower case
  int64_t Size = 0;

  BASE_JSON_FIELDS(Field("model", &ModelDigest::Model), Field("sha256", &ModelDigest::SHA256),
                   Field("size", &ModelDigest::Size, OmitEmpty));
};

// The first rule the single entry breaks, or none.
base::Status checkCatalogEntry(const wire::CatalogModel& m);
// The rules of a folder model (an entry with bundle set).
base::Status checkBundleEntry(const wire::CatalogModel& m);

// Every entry's stored file, digest and size must be vouched for: under a two-tier CA by
// a root-signed manifest that verifies against the root and matches the entry field for
// field. ComfyUI entries have no file and are exempt.
base::Status checkCatalogManifests(const std::vector<wire::CatalogModel>& catalog, const pki::CA& ca);

// The manifest an entry's fields describe.
artifact::Manifest manifestOf(const wire::CatalogModel& m);
// A manifest with its field names: {Model:m SHA256:h Size:n Encrypted:false PlainSHA256:}.
std::string describeManifest(const artifact::Manifest& m);

// Decodes a catalog file's text (a JSON array of entries; unknown keys ignored) and
// checks it as the start-up does: every entry by checkCatalogEntry, names unique, image
// models, territories and scaling fields. The manifest check comes later, once the
// certificate authority is known.
base::Result<std::vector<wire::CatalogModel>> ParseCatalog(std::string_view text);
// Reads and checks the catalog file at path (ParseCatalog).
base::Result<std::vector<wire::CatalogModel>> LoadCatalog(const std::filesystem::path& path);

}  // namespace controller
