// The resumable, verified downloader with mirror fallback and a slow-source watchdog,
// and the archive unpacker with its path guards.
//
//   velmor::Fetcher f{.Client = client, .MinRate = 32768, .Window = 20s};
//   BASE_TRY(f.GetAny(stop, dir / "model.gguf", url, sha256, size, mirrors));
//   BASE_TRY(velmor::Unpack(dir / "build.tar.gz", dir / "llama" / "cuda"));
//
// A download goes to "<destination>.part" first and is resumed from there by the next
// attempt (also after a restart); only a file whose size and SHA-256 match is moved to
// the destination, and a destination that already matches is not requested again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace net {
class Transport;
}

namespace velmor {

// One downloadable file.
struct asset {
  std::string URL;
  // Expected SHA-256 in hex, compared without regard to case; empty never matches.
  std::string SHA256;
  // Expected size in bytes; 0 or less is not compared.
  int64_t Size = 0;
  // Further addresses, tried in order after URL.
  std::vector<std::string> Mirrors;
};

// The byte counter one attempt's body reader adds to and its watchdog reads.
struct progressKey {
  std::atomic<int64_t> bytes{0};
};

// The kind tag of the error of an attempt the watchdog abandoned.
inline constexpr std::string_view kTooSlow = "too-slow";

struct Fetcher {
  // The web client, without an overall time limit (downloads are long).
  std::shared_ptr<net::Transport> Client;
  // Accept plain "http" addresses besides "https".
  bool AllowTCP = false;
  // Called while a download runs with (bytes so far, expected size), at most every 500 ms.
  std::function<void(int64_t, int64_t)> Progress;
  // The watchdog: an attempt that receives fewer than MinRate × Window bytes in one
  // Window is abandoned as too slow. Either at 0 switches it off.
  int64_t MinRate = 0;
  base::Duration Window{0};
  // The clock the watchdog's windows and the progress interval run on.
  base::Clock* Clock = &base::SystemClock();

  // Downloads to dest from url, then from each mirror in order; sources that were only
  // too slow are tried again afterwards without the watchdog, in the same order.
  base::Status GetAny(std::stop_token stop, const std::filesystem::path& dest, std::string_view url,
                      std::string_view sha256, int64_t size, const std::vector<std::string>& mirrors);

  // One attempt from one source (a.URL).
  base::Status get(std::stop_token stop, const std::filesystem::path& dest, bool watchdog, const asset& a);

 private:
  base::Status attempt(std::stop_token stop, const std::filesystem::path& dest, const asset& a,
                       progressKey& counter);
};

// Whether the file at path has the asset's size and digest; the reason when not
// ("missing", "<n> bytes, expected <m>", "sha256 <12 hex>…").
std::pair<bool, std::string> fileMatches(const std::filesystem::path& path, const asset& a);

// Unpacks a ".zip" archive, or else a gzip-compressed tar archive, into dest. Entry
// names that would leave dest are refused; a top folder named "llama-b…" is dropped.
base::Status Unpack(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Writes one archive entry below dest with the entry's permission bits (only the 0755
// bits count; owner read and write are added).
// The reader fills up to n bytes and returns how many it gave, 0 at the end.
using EntryReader = std::function<base::Result<size_t>(char* buf, size_t n)>;
base::Status writeUnpacked(const std::filesystem::path& dest, std::string_view name, const EntryReader& in,
                           mode_t perm);

}  // namespace velmor
