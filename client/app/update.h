// The self-updater: reads the signed release manifest from the gateway (or its mirror),
// checks it against the release keys, and when it names a newer version with files for
// this platform downloads them into a staging folder and swaps them into the program
// folder. The new version runs from the next start.
//
//   auto up = velmor::NewUpdater(flag_url, defaults.release_keys, defaults.version,
//                                exe_dir, data / "update", defaults);
//   if (up) { up->Client = chain; up->fetch.Client = chain; up->Auto = [&]{ ... }; }
//   std::jthread t([&](std::stop_token s) { up->Run(s, std::chrono::hours(6)); });
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "client/app/fetch.h"
#include "client/app/store.h"
#include "client/common/defaults.h"
#include "net/request.h"
#include "net/transport.h"
#include "net/writer.h"

namespace net {
class Transport;
}

namespace velmor {

class Endpoints;

// The largest signed release manifest read.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// The platform key of this build's files in a release.
inline constexpr std::string_view kPlatform = "linux/amd64";

// The files that are programs: made executable before they are swapped in.
inline constexpr std::string_view kPrograms[] = {"velmor", "dravok", "velmor-setup"};

struct ReleaseFile {
  std::string name;
  std::string url;
  std::string sha256;
  int64_t size = 0;
  std::vector<std::string> mirrors;
  BASE_JSON_FIELDS(Field("name", &ReleaseFile::name), Field("url", &ReleaseFile::url),
                   Field("sha256", &ReleaseFile::sha256), Field("size", &ReleaseFile::size),
                   Field("mirrors", &ReleaseFile::mirrors, OmitEmpty));
};

struct Release {
  std::string version;
  std::string notes;
  // Key: system and processor ("linux/amd64").
  std::map<std::string, std::vector<ReleaseFile>> files;
  std::vector<std::string> endpoints;
  BASE_JSON_FIELDS(Field("version", &Release::version), Field("notes", &Release::notes, OmitEmpty),
                   Field("files", &Release::files), Field("endpoints", &Release::endpoints, OmitEmpty));
};

// The signed manifest: the release body's JSON bytes and an Ed25519 signature over
// exactly those bytes, both in standard base64.
struct SignedRelease {
  std::string release;
  std::string signature;
  BASE_JSON_FIELDS(Field("release", &SignedRelease::release), Field("signature", &SignedRelease::signature));
};

// What the page shows of the updater.
struct UpdateView {
  std::string available;
  std::string notes;
  std::string staged;
  std::string error;
  BASE_JSON_FIELDS(Field("available", &UpdateView::available, OmitEmpty),
                   Field("notes", &UpdateView::notes, OmitEmpty), Field("staged", &UpdateView::staged, OmitEmpty),
                   Field("error", &UpdateView::error, OmitEmpty));
};

// The keys of a comma-separated list of base64 Ed25519 public keys; none at all when any
// piece is not 32 bytes of standard base64.
std::vector<base::Bytes> ParsePubKeys(std::string_view text);

base::Result<Release> VerifyRelease(std::span<const uint8_t> key, std::string_view release,
                                    std::string_view signature);
// The first key that verifies wins; with no keys "no release key", else the last error.
base::Result<Release> VerifyReleaseAny(const std::vector<base::Bytes>& keys, std::string_view release,
                                       std::string_view signature);

// Whether name is one plain file name: not empty, no "/", "\" or ":", not "." or "..".
bool safeName(std::string_view name);

// The reply of a GET that keeps at most limit bytes of the body (net::ReadCapped).
base::Result<net::CappedReply> getCapped(net::Transport& t, std::stop_token stop, const std::string& url,
                                         base::Duration timeout, size_t limit);
// "404 Not Found".
std::string StatusLine(int status);

// A stop token that also fires after limit on clock; the timer ends with the object.
class StopAfter {
 public:
  StopAfter(base::Clock& clock, std::stop_token parent, base::Duration limit);
  ~StopAfter();
  StopAfter(const StopAfter&) = delete;
  StopAfter& operator=(const StopAfter&) = delete;
  std::stop_token token() const { return src_.get_token(); }

 private:
  std::stop_source src_;
  std::optional<std::stop_callback<std::function<void()>>> parent_;
  base::Timer timer_;
};

class Updater {
 public:
  // Primary manifest address and the mirror tried after it.
  std::string URL;
  std::vector<std::string> Mirrors;
  std::vector<base::Bytes> Pubs;
  std::string Current;
  // The folder of the running program, and the staging folder ("update" in the data folder).
  std::filesystem::path Dir;
  std::filesystem::path Stage;
  // The manifest client; each request is limited to ClientTimeout.
  std::shared_ptr<net::Transport> Client;
  base::Duration ClientTimeout = std::chrono::seconds(30);
  // The gateway address list that learns each verified manifest's list; may be null.
  std::shared_ptr<velmor::Endpoints> Endpoints;
  // Whether automatic install is allowed; read at each automatic attempt.
  std::function<bool()> Auto;
  // The downloader (its client has no overall limit).
  Fetcher fetch;
  // The clock of the schedule and of the time limits.
  base::Clock* Clock = &base::SystemClock();
  // Moves a file; tests replace it to make a swap fail.
  std::function<base::Status(const std::filesystem::path&, const std::filesystem::path&)> Rename;

  Updater();

  // Checks the primary address, then each mirror while the previous one failed.
  base::Status Check(std::stop_token stop);
  UpdateView View() const;
  // Downloads the offered release's files into Stage/<version>; returns that folder.
  base::Result<std::filesystem::path> Stage1(std::stop_token stop);
  // Swaps the staged files into Dir; on failure every swap of this call is undone.
  base::Status Apply(const std::filesystem::path& staged);
  base::Status Install(std::stop_token stop);
  base::Status AutoInstall(std::stop_token stop);
  // Removes every "*.old" entry of Dir.
  void CleanOld();
  // CleanOld, then a check 10 s later and every period after that, each followed by an
  // automatic install when it succeeded; ends when stop fires.
  void Run(std::stop_token stop, base::Duration period);

 private:
  base::Status check(std::stop_token stop, const std::string& url);
  base::Status note(base::Status st);
  base::Result<std::pair<std::filesystem::path, std::string>> stage(std::stop_token stop);

  mutable std::mutex mu_;
  std::mutex apply_mu_;
  std::optional<Release> latest_;
  std::vector<ReleaseFile> files_;
  std::string err_;
  std::string staged_;
};

// The updater, or null when the key text gives no key. An empty url means the default
// gateway address followed by "/client/manifest.json"; the mirror comes from defaults.
std::unique_ptr<Updater> NewUpdater(std::string_view url, std::string_view keys, std::string current,
                                    std::filesystem::path dir, std::filesystem::path stage,
                                    const Defaults& defaults = BuiltInDefaults());

// POST /api/update/check (up present), POST /api/update/apply (up present) and
// POST /api/autoupdate {"on": bool}.
void HandleUpdateCheck(Updater& up, const net::Request& req, net::ResponseWriter& w);
void HandleUpdateApply(Updater& up, const net::Request& req, net::ResponseWriter& w);
void HandleAutoUpdate(Store& store, const net::Request& req, net::ResponseWriter& w);

}  // namespace velmor
