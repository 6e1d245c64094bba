/*
 * Encrypts a model file under a new data key, wraps that key under a master key combined from
 * shares, and prints the result as JSON; a second command only digests a file and leaves it
 * unchanged. Both commands gather their output in one Fields map. With a root certificate given,
 * addRootManifest reads the name, digest and size back out of that map and adds a signed manifest
 * to it, so the map has to be filled before signing. The result is printed only after the steps
 * before it have succeeded.
 */
#include "dravok/cli/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "artifact/dek.h"
#include "artifact/hashing.h"
#include "artifact/manifest.h"
#include "artifact/sealed.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/json_dynamic.h"
#include "base/secret.h"
#include "base/strings.h"
#include "dravok/cli/ceremony.h"
#include "dravok/cli/commands.h"

namespace cli {
namespace {

using base::Fd;
using base::SysError;

// An absent key and a value of another type both give an empty string, so a caller has one case to
// test.
std::string TextField(const Fields& fields, const std::string& key) {
  auto it = fields.find(key);
  return it != fields.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

}  // namespace

// The shares are combined before either file is opened, so a failed quorum leaves no output file
// behind.
base::Result<Fields> sealModel(const std::string& in_path, const std::string& out_path, const std::string& model,
                               const std::vector<std::string>& kek_shares) {
  const base::SecretBytes kek = BASE_TRY(artifact::Combine(kek_shares));
  const base::SecretBytes dek = BASE_TRY(artifact::NewDEK());

  Fd in(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::Err(SysError("open", in_path, errno));
  // A folder opens but cannot be read: find that out before the output exists.
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return base::Err(SysError("stat", in_path, errno));
  if (S_ISDIR(st.st_mode)) return base::Err(SysError("read", in_path, EISDIR));

  // O_EXCL refuses a path that exists, so neither an earlier output nor the input, if named as the
  // output too, gets truncated.
  Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kModePublic));
  if (out.get() < 0) {
    if (errno == EEXIST) return base::Err(base::StrCat(out_path, ": file exists"));
    return base::Err(SysError("create", out_path, errno));
  }
  // The umask can remove bits from the mode given to open; fchmod sets the mode exactly.
  if (::fchmod(out.get(), base::kModePublic) != 0) return base::Err(SysError("chmod", out_path, errno));

  // The plaintext is digested in the pass that encrypts it, so plain_sha256 describes
  // the sealed bytes even if the input changes meanwhile.
  artifact::FdReader file_reader(in.get());
  artifact::HashingReader plain(file_reader);
  artifact::FdWriter writer(out.get());
  if (auto sealed = artifact::Encrypt(writer, plain, dek.span()); !sealed)
    return base::Err(sealed.error().Wrap(base::StrCat("encrypt ", in_path)));
  if (::fsync(out.get()) != 0) return base::Err(SysError("sync", out_path, errno));
  // release() gives up ownership first, so the destructor of out cannot close the descriptor again
  // and the result of close can be checked here.
  if (::close(out.release()) != 0) return base::Err(SysError("close", out_path, errno));
  // Sum covers what has passed through the hashing reader, so it has to come after Encrypt.
  const artifact::FileDigest plain_digest = BASE_TRY(plain.Sum());

  const base::Bytes wrapped = BASE_TRY(artifact::WrapDEK(kek.span(), dek.span(), model));
  // Taken from the closed output file: sha256 and size describe the encrypted bytes, while
  // plain_sha256 describes the input.
  const artifact::FileDigest sealed_digest = BASE_TRY(artifact::HashFile(out_path));

  Fields fields;
  fields["name"] = model;
  fields["file"] = out_path;
  fields["sha256"] = sealed_digest.sha256;
  fields["size"] = sealed_digest.size;
  fields["encrypted"] = true;
  fields["plain_sha256"] = plain_digest.sha256;
  fields["wrapped_dek"] = base::Base64Encode(wrapped);
  return fields;
}

// Works on the map in place and adds "manifest" only once signing has succeeded; on an error the
// map is as it was.
base::Status addRootManifest(Fields& fields, const std::string& root_path, std::string_view root_shares) {
  const std::string root_pem = BASE_TRY(base::ReadFile(root_path));
  std::vector<std::string> shares = BASE_TRY(readShares(root_shares));
  ShareWiper wipe(shares);

  artifact::Manifest m;
  m.model = TextField(fields, "name");
  m.sha256 = TextField(fields, "sha256");
  // A missing or non-integer size leaves m.size at its initial value.
  if (auto it = fields.find("size"); it != fields.end() && it->second.is_number_integer())
    m.size = it->second.get<int64_t>();
  if (m.model.empty()) return base::Err("a root-signed manifest needs the model name (-model)");
  // ManifestCommand sets no "encrypted" entry, so its manifests skip this block.
  if (auto it = fields.find("encrypted"); it != fields.end() && it->second.is_boolean() && it->second.get<bool>()) {
    m.encrypted = true;
    m.plain_sha256 = TextField(fields, "plain_sha256");
  }
  const artifact::Signed signed_manifest = BASE_TRY(artifact::SignWithRoot(m, shares, root_pem));
  // The body is carried as Base64 of the signed bytes themselves, because encoding the JSON anew
  // could change them and the signature would no longer match.
  fields["manifest"] = nlohmann::json{{"body", base::Base64Encode(signed_manifest.body)},
                                      {"signature", base::Base64Encode(signed_manifest.signature)}};
  return base::Ok();
}

base::Status SealCommand(std::span<const std::string> args) {
  base::FlagSet flags("seal", base::ErrorHandling::kExitOnError);
  std::string* in = flags.String("in", "", "plaintext GGUF");
  std::string* out = flags.String("out", "", "encrypted output file");
  std::string* model = flags.String("model", "", "catalog name of the model (the wrapped key is bound to it)");
  std::string* kek_shares =
      flags.String("kek-shares", "", "comma-separated files holding a quorum of master-key shares");
  std::string* root = flags.String("root", "", "root.pem, to have the root sign the manifest (two-tier CA)");
  std::string* root_shares =
      flags.String("root-shares", "", "comma-separated files holding a quorum of root-key shares");
  BASE_TRY(flags.Parse(args));

  std::vector<std::string> shares = BASE_TRY(readShares(*kek_shares));
  ShareWiper wipe(shares);
  Fields fields = BASE_TRY(sealModel(*in, *out, *model, shares));
  // Signing follows sealing because the manifest takes its digests from the map that sealModel
  // returns. Without -root, -root-shares is not read.
  if (!root->empty()) BASE_TRY(addRootManifest(fields, *root, *root_shares));
  std::string text = BASE_TRY(base::json::EncodeIndent(fields, "", "  "));
  text.push_back('\n');
  return PrintResult(text);
}

base::Status ManifestCommand(std::span<const std::string> args) {
  base::FlagSet flags("manifest", base::ErrorHandling::kExitOnError);
  std::string* in = flags.String("in", "", "model file");
  std::string* model = flags.String("model", "", "catalog name (needed with -root)");
  std::string* root = flags.String("root", "", "root.pem, to have the root sign the manifest (two-tier CA)");
  std::string* root_shares =
      flags.String("root-shares", "", "comma-separated files holding a quorum of root-key shares");
  BASE_TRY(flags.Parse(args));

  const artifact::FileDigest digest = BASE_TRY(artifact::HashFile(*in));
  Fields fields;
  fields["sha256"] = digest.sha256;
  fields["size"] = digest.size;
  if (!root->empty()) {
    // Present only for addRootManifest to read, and erased afterwards: the output holds sha256 and
    // size, plus manifest when -root is given.
    fields["name"] = *model;
    BASE_TRY(addRootManifest(fields, *root, *root_shares));
    fields.erase("name");
  }
  std::string text = BASE_TRY(base::json::Encode(fields));
  text.push_back('\n');
  return PrintResult(text);
}

}  // namespace cli
