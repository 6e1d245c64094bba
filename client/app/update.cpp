/*
 * Fetches a signed manifest, verifies it, and installs the release it offers by renaming files
 * into place. check() turns a manifest into the offer held in latest_ and files_, stage()
 * downloads that offer, and Apply() swaps the downloaded files into Dir. Install() joins the last
 * two and needs an earlier successful check; Run() and the page handlers drive it all under time
 * limits. mu_ guards the offer, the last error and the staged version and is not held during
 * downloads or swaps, while apply_mu_ lets one Install() run at a time.
 */
#include "client/app/update.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"
#include "client/app/endpoints.h"
#include "client/app/pageapi.h"
#include "net/client.h"
#include "net/transport.h"
#include "pki/x509gen.h"

namespace velmor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Empty pieces are skipped, so "K1, ,K2," gives two keys, but one malformed piece drops the whole
// list.
std::vector<base::Bytes> ParsePubKeys(std::string_view text) {
  std::vector<base::Bytes> keys;
  for (const std::string& piece : base::Split(text, ',')) {
    std::string_view p = base::TrimSpace(piece);
    if (p.empty()) continue;
    auto key = base::Base64Decode(p);
    if (!key || key->size() != 32) return {};
    keys.push_back(std::move(*key));
  }
  return keys;
}

// The signature is checked over the decoded bytes before they are parsed, so the JSON decoder only
// sees a body that this key signed.
base::Result<Release> VerifyRelease(std::span<const uint8_t> key, std::string_view release,
                                    std::string_view signature) {
  auto body = base::Base64Decode(release);
  if (!body) return base::Err("release manifest: unreadable");
  auto sig = base::Base64Decode(signature);
  if (!sig || sig->size() != 64) return base::Err("release manifest: unreadable signature");
  if (!pki::VerifyEd25519(key, *body, *sig)) return base::Err("release manifest: the signature is not the release key's");
  return base::json::Decode<Release>(base::AsString(*body));
}

base::Result<Release> VerifyReleaseAny(const std::vector<base::Bytes>& keys, std::string_view release,
                                       std::string_view signature) {
  if (keys.empty()) return base::Err("no release key");
  base::Result<Release> last = base::Err("no release key");
  for (const base::Bytes& k : keys) {
    // A body that verifies but does not decode also moves on to the next key, so the error
    // returned can come from a later key.
    last = VerifyRelease(k, release, signature);
    if (last) return last;
  }
  return last;
}

bool safeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

StopAfter::StopAfter(base::Clock& clock, std::stop_token parent, base::Duration limit) {
  // Both callbacks hold a copy of the stop source, which shares one stop state with src_, so they
  // never refer to this object's memory. If the parent has already stopped, its callback runs
  // inside emplace and the token starts out stopped.
  std::stop_source src = src_;
  parent_.emplace(std::move(parent), std::function<void()>([src]() mutable { src.request_stop(); }));
  timer_ = clock.AfterFunc(limit, [src]() mutable { src.request_stop(); });
}

StopAfter::~StopAfter() { timer_.Stop(); }

namespace {

base::Status RenameFile(const fs::path& from, const fs::path& to) {
  // rename replaces an existing target in one step but cannot cross file systems, so with this
  // default the staging and program folders must share one.
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::Err(base::StrCat("rename ", from.string(), " ", to.string(), ": ", std::strerror(errno)));
  return base::Ok();
}

bool IsProgram(std::string_view name) {
  return std::find(std::begin(kPrograms), std::end(kPrograms), name) != std::end(kPrograms);
}

}  // namespace

std::string StatusLine(int status) { return base::StrCat(status, " ", net::StatusText(status)); }

base::Result<net::CappedReply> getCapped(net::Transport& t, std::stop_token stop, const std::string& url,
                                         base::Duration timeout, size_t limit) {
  net::ClientRequest req{.method = "GET", .url = url};
  req.stop = std::move(stop);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  return net::ReadCapped(t, req, limit);
}

Updater::Updater() : Rename(RenameFile) {}

// Passes st through unchanged and stores only a failure's message. It locks mu_, which is not
// recursive, so the caller must not hold that lock.
base::Status Updater::note(base::Status st) {
  if (!st) {
    std::lock_guard l(mu_);
    err_ = st.error().message();
  }
  return st;
}

base::Status Updater::check(std::stop_token stop, const std::string& url) {
  if (!Client) return note(base::Err("update manifest: no web client"));
  // A manifest longer than the limit reaches the decoder cut short and is then reported as
  // unreadable.
  auto got = getCapped(*Client, stop, url, ClientTimeout, kMaxManifestBytes);
  if (!got) return note(base::Err(got.error()));
  if (got->status != 200) return note(base::Err("update manifest: " + StatusLine(got->status)));
  auto signed_release = base::json::Decode<SignedRelease>(got->body);
  if (!signed_release) return note(base::Err("update manifest: unreadable"));
  auto rel = VerifyReleaseAny(Pubs, signed_release->release, signed_release->signature);
  if (!rel) return note(base::Err(rel.error()));
  // The address list is learned from each verified manifest, before the version is compared, so a
  // release that is not newer still updates it.
  if (Endpoints) Endpoints->Learn(rel->version, rel->endpoints);
  std::lock_guard l(mu_);
  err_.clear();
  auto it = rel->files.find(std::string(kPlatform));
  if (versionNewer(rel->version, Current) && it != rel->files.end() && !it->second.empty()) {
    // The iterator points into rel, so the file list must be copied before rel is moved from.
    files_ = it->second;
    latest_ = std::move(*rel);
  } else {
    // A verified manifest with nothing to install withdraws an earlier offer; a failed check
    // returns before this point and leaves the offer standing.
    latest_.reset();
    files_.clear();
  }
  return base::Ok();
}

base::Status Updater::Check(std::stop_token stop) {
  base::Status last = check(stop, URL);
  for (const std::string& m : Mirrors) {
    // Each failed attempt overwrites err_, so when all fail the view shows the last address's
    // error.
    if (last) break;
    last = check(stop, m);
  }
  return last;
}

UpdateView Updater::View() const {
  std::lock_guard l(mu_);
  UpdateView v;
  // An install does not clear latest_, so available and staged can name the same version.
  if (latest_) {
    v.available = latest_->version;
    v.notes = latest_->notes;
  }
  v.staged = staged_;
  v.error = err_;
  return v;
}

base::Result<std::pair<fs::path, std::string>> Updater::stage(std::stop_token stop) {
  std::string version;
  std::vector<ReleaseFile> files;
  {
    // The offer is copied so that the downloads run without mu_, and View() or a new check need
    // not wait for them.
    std::lock_guard l(mu_);
    if (!latest_) return base::Err("no newer release");
    version = latest_->version;
    files = files_;
  }
  // The version names the staging folder: it must be one plain name.
  if (!safeName(version)) return base::Err("release version " + base::GoQuote(version) + " is not allowed");
  fs::path dir = BASE_TRY(base::SafeJoin(Stage, version));
  std::error_code ec;
  // Leftovers of an interrupted download must go, because Apply() swaps in whatever plain files it
  // finds in the folder.
  fs::remove_all(dir, ec);
  BASE_TRY(base::EnsureDir(dir, 0700));
  for (const ReleaseFile& f : files) {
    // Joined to dir, a name such as "../x" would leave the folder, and an absolute one would
    // replace dir altogether.
    if (!safeName(f.name)) return base::Err("release file name " + base::GoQuote(f.name) + " is not allowed");
    if (auto st = fetch.GetAny(stop, dir / f.name, f.url, f.sha256, f.size, f.mirrors); !st) {
      fs::remove_all(dir, ec);
      return base::Err(st.error());
    }
  }
  return std::pair{dir, version};
}

base::Result<fs::path> Updater::Stage1(std::stop_token stop) {
  auto r = BASE_TRY(stage(std::move(stop)));
  return r.first;
}

base::Status Updater::Apply(const fs::path& staged) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(staged, ec);
  if (ec) return base::Err(base::StrCat("open ", staged.string(), ": ", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Err(base::StrCat("read ", staged.string(), ": ", ec.message()));
    std::string name = it->path().filename().string();
    if (!it->is_directory(ec) && safeName(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting fixes the order of the swaps.
  std::sort(names.begin(), names.end());

  // Every swap done so far, so that a failure can put the folder back as it was: a
  // release is either in whole or not at all.
  struct Swapped {
    fs::path target;
    bool had_old;
  };
  std::vector<Swapped> done;
  // Goes through the finished swaps from last to first: a file that had a predecessor gets its
  // ".old" copy renamed over it, and a file that was new is removed.
  auto undo = [&] {
    for (auto s = done.rbegin(); s != done.rend(); ++s) {
      std::error_code ignored;
      if (s->had_old) (void)Rename(fs::path(s->target.string() + ".old"), s->target);
      else fs::remove(s->target, ignored);
    }
  };

  for (const std::string& name : names) {
    const fs::path src = staged / name;
    const fs::path target = Dir / name;
    const fs::path old = target.string() + ".old";
    fs::remove(old, ec);
    struct stat st{};
    // lstat looks at the entry itself, so a link whose target is gone still counts as existing and
    // is moved aside.
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    // Downloads are 0644: programs must be able to start, other files keep the mode of
    // the file they replace.
    mode_t mode = IsProgram(name) ? base::kModeExec : exists ? (st.st_mode & 07777) : base::kModePublic;
    if (::chmod(src.c_str(), mode) != 0) {
      // The message is built before undo(), whose own file calls can change errno.
      base::Error e(base::StrCat("chmod ", src.string(), ": ", std::strerror(errno)));
      undo();
      return base::Err(e);
    }
    if (exists) {
      // Moving the old file aside, not writing over it, leaves the file of a running program
      // intact.
      if (auto r = Rename(target, old); !r) {
        undo();
        return r;
      }
    }
    if (auto r = Rename(src, target); !r) {
      // This file is not in done yet, so undo() would miss it and its old copy is put back here.
      if (exists) (void)Rename(old, target);
      undo();
      return r;
    }
    done.push_back({target, exists});
  }
  return base::Ok();
}

base::Status Updater::Install(std::stop_token stop) {
  // Held for the whole install, so a second caller waits and then finds the version already staged
  // below. The order is apply_mu_ first, then mu_.
  std::lock_guard apply(apply_mu_);
  {
    std::lock_guard l(mu_);
    if (!latest_) return base::Err("no newer release");
    if (staged_ == latest_->version) return base::Ok();
  }
  auto [dir, version] = BASE_TRY(stage(std::move(stop)));
  BASE_TRY(Apply(dir));
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::lock_guard l(mu_);
  // The version comes from stage() and not from latest_, which a check may have replaced during
  // the download.
  staged_ = version;
  return base::Ok();
}

base::Status Updater::AutoInstall(std::stop_token stop) {
  if (!Auto || !Auto()) return base::Ok();
  {
    std::lock_guard l(mu_);
    // Having no offer is normal on the schedule; returning here keeps "no newer release" out of
    // the view's error.
    if (!latest_) return base::Ok();
  }
  return note(Install(std::move(stop)));
}

void Updater::CleanOld() {
  std::error_code ec;
  fs::directory_iterator it(Dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (it->path().filename().string().ends_with(".old")) {
      std::error_code ignored;
      // remove does not delete a folder that still has entries, so such an ".old" folder stays.
      fs::remove(it->path(), ignored);
    }
  }
}

void Updater::Run(std::stop_token stop, base::Duration period) {
  CleanOld();
  base::Duration wait = 10s;
  while (Clock->SleepFor(wait, stop)) {
    base::Status checked;
    {
      // The limit covers the primary address and its mirrors together, and ends with this block so
      // that the install gets its own.
      StopAfter limit(*Clock, stop, 30s);
      checked = Check(limit.token());
    }
    if (checked) {
      StopAfter limit(*Clock, stop, 20min);
      (void)AutoInstall(limit.token());
    }
    wait = period;
  }
}

std::unique_ptr<Updater> NewUpdater(std::string_view url, std::string_view keys, std::string current,
                                    fs::path dir, fs::path stage, const Defaults& defaults) {
  auto pubs = ParsePubKeys(keys);
  // Without a key no manifest could be verified, so callers must handle a null updater.
  if (pubs.empty()) return nullptr;
  auto u = std::make_unique<Updater>();
  if (url.empty()) {
    // Trailing slashes are dropped so that the joined address has a single one before "client".
    std::string g = defaults.gateway;
    while (!g.empty() && g.back() == '/') g.pop_back();
    u->URL = g + "/client/manifest.json";
  } else {
    u->URL = std::string(url);
  }
  if (!defaults.manifest_mirror.empty()) u->Mirrors = {defaults.manifest_mirror};
  u->Pubs = std::move(pubs);
  u->Current = std::move(current);
  u->Dir = std::move(dir);
  u->Stage = std::move(stage);
  u->Client = std::make_shared<net::Client>(net::ClientOptions{.timeout = 30s});
  // Unlike the manifest client, this one is given no timeout, since a large download may rightly
  // take long.
  u->fetch.Client = std::make_shared<net::Client>();
  u->fetch.MinRate = 32768;
  u->fetch.Window = 20s;
  return u;
}

void HandleUpdateCheck(Updater& up, const net::Request& req, net::ResponseWriter& w) {
  {
    StopAfter limit(*up.Clock, req.stop, 30s);
    (void)up.Check(limit.token());
  }
  writeJSON(w, 200, up.View());
}

void HandleUpdateApply(Updater& up, const net::Request& req, net::ResponseWriter& w) {
  base::Status st;
  {
    StopAfter limit(*up.Clock, req.stop, 20min);
    st = up.Install(limit.token());
  }
  if (!st) return writeError(w, 502, st.error().message());
  writeJSON(w, 200, up.View());
}

namespace {
struct AutoUpdateBody {
  bool on = false;
  BASE_JSON_FIELDS(Field("on", &AutoUpdateBody::on));
};
struct AutoUpdateReply {
  bool auto_update = false;
  BASE_JSON_FIELDS(Field("auto_update", &AutoUpdateReply::auto_update));
};
}  // namespace

void HandleAutoUpdate(Store& store, const net::Request& req, net::ResponseWriter& w) {
  AutoUpdateBody body;
  if (!readJSON(w, req, body)) return;
  // The setting is stored inverted: {"on":true} saves auto_update_off as false.
  if (auto st = store.Update([&](Config& c) { c.auto_update_off = !body.on; }); !st)
    return writeError(w, 500, "could not save the setting: " + st.error().message());
  writeJSON(w, 200, AutoUpdateReply{body.on});
}

}  // namespace velmor
