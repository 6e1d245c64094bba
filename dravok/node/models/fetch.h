// Model downloads: the node's model folder, resumable downloads into ".part" files, a
// mirror of the public model hub, the disk budget and the size and SHA-256 check against
// the model's signed manifest. Folder models (bundle indexes) are in bundle.h.
//
//   auto f = node::newModelFetcher({.dir = "/var/models", .max_disk_gib = 200});
//   auto sums = node::verifiedSums(ca_pem, a);
//   auto r = f->Ensure(stop, sums.sha256, sums.size, a, sums.why);   // every tick until ready or an error
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dravok/wire/catalog.h"
#include "net/client.h"

namespace node {

// The running or finished download of one file.
struct fetchState {
  bool done = false;
  std::optional<base::Error> err;
  int64_t got = 0;
  int64_t total = 0;
};

// The public model hub's host and the base address of its mirror.
const std::map<std::string, std::string>& DefaultMirrors();

struct FetcherOptions {
  std::filesystem::path dir;   // the model folder; downloads go only into it
  double max_disk_gib = 0;     // the disk budget; 0 or less: no cap
  std::map<std::string, std::string> mirrors = DefaultMirrors();
  bool allowTCP = false;       // tests only: accept plain http addresses too
  // Options of the download client. Its overall time-out is always 0; a transfer slower
  // than low_speed_bytes per second for low_speed_time fails as "download stalled".
  net::ClientOptions client = DefaultClientOptions();
  base::Clock* clock = nullptr;  // progress logging and the bundle ticker; null: the system clock

  static net::ClientOptions DefaultClientOptions();
};

// Ensure's answer: ready, or not yet with a progress text ("42%" or empty).
struct EnsureStatus {
  bool ready = false;
  std::string progress;
};

class modelFetcher {
 public:
  explicit modelFetcher(FetcherOptions opts);
  // Stops the running downloads and waits for their tasks.
  ~modelFetcher();
  modelFetcher(const modelFetcher&) = delete;
  modelFetcher& operator=(const modelFetcher&) = delete;

  // Starts, follows and collects the download of the assignment's file (or folder for a
  // bundle). An error is the ended job's, answered once; the next call starts anew.
  // Without a digest nothing is downloaded: the job fails with unverifiable (why there is
  // none) followed by ": not downloading an unverifiable file".
  base::Result<EnsureStatus> Ensure(std::stop_token stop, const std::string& sha256, int64_t size,
                                    const wire::Assignment& a, std::string_view unverifiable = {});

  // A model file (or folder) in the model folder that does not match its signed digest is
  // moved aside to "<file>.mismatch" (a folder loses its completion mark instead, so each
  // file is checked and the wrong ones fetched again), so the next Ensure fetches it.
  // True when something was set aside; false when it matches or cannot be fetched again.
  base::Result<bool> setAsideIfWrong(const std::string& sha256, int64_t size, const wire::Assignment& a);

  // The address itself, then the mirror's base (one trailing "/" removed) with the
  // address's path and query when the host has a mirror.
  std::vector<std::string> sources(const std::string& address) const;

  // Downloads address into partial, resuming from its length; size 0 = unknown.
  base::Status download(std::stop_token stop, fetchState& state, const std::string& address,
                        const std::filesystem::path& partial, int64_t size);

  // The task of one file, and of one folder model (bundle.cpp).
  void run(std::stop_token stop, const std::shared_ptr<fetchState>& state, const std::string& sha256, int64_t size,
           const std::string& model, const std::filesystem::path& path, const std::string& address,
           const std::string& unverifiable);
  void runBundle(std::stop_token stop, const std::shared_ptr<fetchState>& state, const std::string& sha256,
                 int64_t size, const std::string& model, const std::filesystem::path& folder,
                 const std::string& address, const std::string& unverifiable);

  void setProgress(fetchState& state, int64_t got, int64_t total);
  void finish(fetchState& state, base::Status result);

  const std::filesystem::path& dir() const { return dir_; }
  int64_t budget() const { return budget_; }
  // Jobs currently kept (running or not yet collected).
  size_t jobCount() const;

 private:
  bool addressAllowed(const std::string& address) const;
  base::Status downloadOnce(std::stop_token stop, fetchState& state, const std::string& address,
                            const std::filesystem::path& partial, int64_t size);
  base::Clock& clock() const;

  std::filesystem::path dir_;
  int64_t budget_ = 0;
  net::Client client_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<fetchState>> jobs_;
  bool allowTCP_ = false;
  std::map<std::string, std::string> mirrors_;
  base::Clock* clock_ = nullptr;
  std::stop_source stop_;
  std::mutex tasks_mu_;
  // Each task with the state it ends (done under mu_ once it is about to return).
  std::vector<std::pair<std::shared_ptr<fetchState>, std::jthread>> tasks_;
};

std::unique_ptr<modelFetcher> newModelFetcher(FetcherOptions opts);

// The manifest's sha256 and size when the assignment carries a manifest that verifies
// against the authority; otherwise an empty digest and 0.
std::pair<std::string, int64_t> catalogSums(std::string_view ca_pem, const wire::Assignment& a);

// catalogSums, and when there is no digest, why: no authority to check a manifest with
// (plain mode), no manifest in the assignment, or a manifest that does not verify.
struct verifiedSum {
  std::string sha256;
  int64_t size = 0;
  std::string why;
};
verifiedSum verifiedSums(std::string_view ca_pem, const wire::Assignment& a);

// The reason Ensure gives when it is told none.
inline constexpr std::string_view kNoDigestReason = "the catalog gives no sha256 for this model";

// Where a checked file came from, as its mismatch message names it.
inline constexpr std::string_view kDownloaded = "downloaded file";
// The suffix of a wrong model file set aside for the operator (one per file).
inline constexpr std::string_view kSetAsideSuffix = ".mismatch";

// Hashes the whole file and checks it against the digest (any case) and, when above 0,
// the size. A mismatch is told of the file as `origin`.
base::Status verifyFile(const std::filesystem::path& path, std::string_view sha256, int64_t size,
                        std::string_view origin = kDownloaded);

// verifyFile of a finished partial file, deleting it on a mismatch, then its rename to target.
base::Status acceptPartial(const std::filesystem::path& partial, const std::filesystem::path& target,
                           std::string_view sha256, int64_t size);

// The model folder's record of what was downloaded into it: one name a line (a file, or
// a bundle's folder), relative to the folder, written before the first byte arrives. The
// folder may also hold the user's own models (velmor's models/): a clean-up removes only
// what this record names (and its ".part" files).
inline constexpr std::string_view kDownloadsRecord = ".downloads";
// Adds the first name of target below dir to dir's record, once; nothing when target is
// not below dir. Errors are the record's write errors.
base::Status noteDownload(const std::filesystem::path& dir, const std::filesystem::path& target);

// The sizes of all files under dir, partial files included; files set aside (kSetAsideSuffix),
// the downloads record and unreadable entries skipped.
int64_t usedBytes(const std::filesystem::path& dir);

// a + b held at the int64 limits instead of overflowing (sizes come from signed records and
// from the disk, so their sums are bounded before they are compared with the budget).
int64_t saturatingAdd(int64_t a, int64_t b);

// "model %s (<size>) does not fit in this node's <budget> model budget", each in MiB below
// a GiB, else in GiB ("12.5 MiB", "4.0 GiB").
std::string budgetError(const std::string& model, int64_t size, int64_t budget);

}  // namespace node
