/*
 * Creates split keys as share files, and issues the controller's CA from share files read back in.
 * The root and master key commands take one path: get the shares, queue them as CeremonyFile
 * entries, pass the set to CreateAllOrNone, then print a result. The intermediate command runs the
 * other way, from readShares through NewIntermediate to three files in the controller's directory.
 * Share texts sit in ordinary strings, so their holders wipe them: CeremonyFile for queued
 * contents, ShareWiper for vectors.
 */
#include "dravok/cli/ceremony.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "artifact/dek.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/secret.h"
#include "base/strings.h"
#include "base/time.h"
#include "dravok/cli/commands.h"
#include "pki/ca.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Share files named prefix-1.txt, prefix-2.txt, ... in share order.
void AddShareFiles(std::vector<CeremonyFile>& files, const fs::path& dir, std::string_view prefix,
                   const std::vector<std::string>& shares) {
  for (size_t i = 0; i < shares.size(); ++i) {
    std::string data;
    // Room for the line feed is reserved up front. Growing on push_back could free a first buffer
    // with the share still in it, out of reach of a later wipe.
    data.reserve(shares[i].size() + 1);
    data.append(shares[i]).push_back('\n');
    files.emplace_back(dir / base::StrCat(prefix, i + 1, ".txt"), std::move(data), base::kModePrivate);
  }
}

// Share counts outside int stay out of range after narrowing.
int Count(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -1, 256)); }

}  // namespace

CeremonyFile::CeremonyFile(fs::path p, std::string d, mode_t m)
    : path(std::move(p)), data(std::move(d)), mode(m) {}

CeremonyFile::~CeremonyFile() { base::WipeString(data); }

base::Status CreateAllOrNone(const fs::path& dir, const std::vector<CeremonyFile>& files) {
  for (const auto& f : files) {
    struct stat st;
    // Any result other than 0 counts as absent, so a missing directory or an overlong name passes
    // here and is left to the creation loop.
    if (::lstat(f.path.c_str(), &st) == 0) return base::Err(base::StrCat(f.path.string(), ": file exists"));
  }
  // Comes after the check, so a refused set does not leave a new directory behind.
  BASE_TRY(base::EnsureDir(dir));
  std::vector<const fs::path*> made;
  for (const auto& f : files) {
    if (auto st = base::CreateFileExclusive(f.path, f.data, f.mode); !st) {
      // The path that failed is not in made, so a file that someone else put there since the check
      // is not removed.
      for (const fs::path* p : made) ::unlink(p->c_str());
      return st;
    }
    made.push_back(&f.path);
  }
  return base::Ok();
}

ShareWiper::~ShareWiper() {
  for (auto& s : shares_) base::WipeString(s);
}

base::Result<std::vector<std::string>> readShares(std::string_view list) {
  std::vector<std::string> texts;
  // Armed before the first read: when a later file fails, BASE_TRY returns from inside the loop
  // and the shares read so far are wiped.
  ShareWiper wipe_on_error(texts);
  for (const auto& item : base::Split(list, ',')) {
    std::string_view name = base::TrimSpace(item);
    if (name.empty()) continue;
    std::string content = BASE_TRY(base::ReadFile(fs::path(name)));
    texts.emplace_back(base::TrimSpace(content));
    base::WipeString(content);
  }
  if (texts.empty()) return base::Err("no key shares given");
  // The return value is built before wipe_on_error is destroyed. The exchange leaves texts empty,
  // so the wiper finds nothing and the returned shares stay intact.
  return std::exchange(texts, {});
}

base::Status RootInitCommand(std::span<const std::string> args) {
  base::FlagSet flags("root-init", base::ErrorHandling::kExitOnError);
  int64_t* shares = flags.Int("shares", 5, "number of shares");
  int64_t* threshold = flags.Int("threshold", 3, "shares needed to use the root key");
  std::string* out = flags.String(
      "out", "root", "directory for root.pem and root-share-<i>.txt (hand each share to a different keeper)");
  base::Duration* ttl = flags.Duration("ttl", 87600h, "root lifetime");
  BASE_TRY(flags.Parse(args));

  // Count clamps instead of truncating: -shares 4294967301 cut to 32 bits would read as 5, but it
  // reaches NewRoot as 256.
  pki::NewRootResult root = BASE_TRY(pki::NewRoot(Count(*shares), Count(*threshold), *ttl));
  ShareWiper wipe(root.shares);
  const fs::path dir(*out);
  std::vector<CeremonyFile> files;
  // The certificate joins the same set as the shares, so a root.pem already in the directory stops
  // the new shares too, and two roots do not mix there.
  files.emplace_back(dir / "root.pem", root.pem, base::kModePublic);
  AddShareFiles(files, dir, "root-share-", root.shares);
  BASE_TRY(CreateAllOrNone(dir, files));
  return PrintResult(base::StrCat("root CA created; its key was split into ", *shares, " shares (any ", *threshold,
                                  " use it) and never stored. Give root.pem to every component as its -ca.\n"));
}

base::Status IntermediateCommand(std::span<const std::string> args) {
  base::FlagSet flags("intermediate", base::ErrorHandling::kExitOnError);
  std::string* root_path = flags.String("root", "root.pem", "root certificate");
  std::string* root_shares =
      flags.String("root-shares", "", "comma-separated files holding a quorum of root-key shares");
  std::string* out = flags.String("out", "", "the controller's -tls-dir: receives root.pem, ca.key, ca.pem");
  base::Duration* ttl =
      flags.Duration("ttl", 720h, "intermediate lifetime: a stolen controller's CA lasts at most this long");
  BASE_TRY(flags.Parse(args));

  const std::string root_pem = BASE_TRY(base::ReadFile(fs::path(*root_path)));
  std::vector<std::string> shares = BASE_TRY(readShares(*root_shares));
  ShareWiper wipe(shares);
  pki::IntermediateResult ca = BASE_TRY(pki::NewIntermediate(shares, root_pem, *ttl));
  const fs::path dir(*out);
  BASE_TRY(base::EnsureDir(dir));
  // WriteFileAtomic replaces a file that exists, unlike CreateAllOrNone, so the next intermediate
  // can be issued into the same directory.
  BASE_TRY(base::WriteFileAtomic(dir / "root.pem", root_pem, base::kModePrivate));
  BASE_TRY(base::WriteFileAtomic(dir / "ca.pem", ca.pem, base::kModePrivate));
  BASE_TRY(base::WriteFileAtomic(dir / "ca.key", base::AsString(ca.key.span()), base::kModePrivate));
  return PrintResult(base::StrCat("intermediate CA for the controller written to ", *out, ", valid ",
                                  base::FormatDuration(*ttl), "; issue the next one before then.\n"));
}

base::Status KekInitCommand(std::span<const std::string> args) {
  base::FlagSet flags("kek-init", base::ErrorHandling::kExitOnError);
  int64_t* shares = flags.Int("shares", 5, "number of shares");
  int64_t* threshold = flags.Int("threshold", 3, "shares needed to rebuild the master key");
  std::string* out =
      flags.String("out", "kek-shares", "directory for kek-share-<i>.txt (hand each to a different keeper)");
  BASE_TRY(flags.Parse(args));

  base::Result<std::vector<std::string>> split;
  {
    base::SecretBytes key = BASE_TRY(artifact::NewDEK());
    // Kept as a Result, not unwrapped with BASE_TRY, which on a failed split would return before
    // the wipe below.
    split = artifact::Split(key.span(), Count(*shares), Count(*threshold));
    key.Wipe();  // before anything is written, whether the split worked or not
  }
  if (!split) return base::Err(split.error());
  ShareWiper wipe(*split);
  const fs::path dir(*out);
  std::vector<CeremonyFile> files;
  AddShareFiles(files, dir, "kek-share-", *split);
  BASE_TRY(CreateAllOrNone(dir, files));
  return PrintResult(base::StrCat("master key split into ", *shares, " shares, any ", *threshold,
                                  " rebuild it; written to ", *out, ". The key itself was never stored.\n"));
}

}  // namespace cli
