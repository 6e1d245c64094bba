/*
 * Picks the archives for a runtime and installs them, and fetches a reference model. A build
 * choice comes from the registry if it has one, otherwise from a built-in table, and carries a
 * version plus assets with address, digest, size and mirrors. The install step downloads and
 * unpacks these into one folder and writes a version marker last, which lets later calls return at
 * once. Both download paths set the progress callback on the caller's fetcher before using it, so
 * one fetcher should not serve two of them at the same time.
 */
#include "client/share/builds.h"

#include <system_error>

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"

namespace velmor {

namespace {

// Starts and ends with a slash because it is joined directly between the trimmed host and the file
// name.
constexpr std::string_view kLlamaReleasePath = "/ggml-org/llama.cpp/releases/download/b11439/";
constexpr std::string_view kRefModelPath =
    "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf";

struct Row {
  std::string_view key;
  std::vector<BuiltInFile> files;
};

// The digests are fixed by the release that pins the table; until then they are empty
// and the download fails closed (an empty digest never matches).
const std::vector<Row>& Table() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Row> rows = {
      {"windows/cuda",
       {{"llama-b11439-bin-win-cuda-12.4-x64.zip", 264475545, ""},
        {"cudart-llama-bin-win-cuda-12.4-x64.zip", 391443627, ""}}},
      {"windows/vulkan", {{"llama-b11439-bin-win-vulkan-x64.zip", 33337552, ""}}},
      {"windows/cpu", {{"llama-b11439-bin-win-cpu-x64.zip", 19399210, ""}}},
      {"linux/cuda",
       {{"llama-b11439-bin-ubuntu-cuda-12.8-x64.tar.gz", 171643853, ""},
        {"cudart-llama-b11439-bin-ubuntu-cuda-12.8-x64.tar.gz", 594377418, ""}}},
      {"linux/vulkan", {{"llama-b11439-bin-ubuntu-vulkan-x64.tar.gz", 31636264, ""}}},
      {"linux/cpu", {{"llama-b11439-bin-ubuntu-x64.tar.gz", 17693567, ""}}},
      {"darwin/metal", {{"llama-b11439-bin-macos-arm64.tar.gz", 11970376, ""}}},
  };
  return rows;
}

// Removes every trailing slash, so a configured host works with or without one before a path that
// begins with a slash.
std::string TrimSlash(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// The kind's folder below the data folder.
std::string_view KindFolder(std::string_view kind) { return kind == "llamacpp" ? "llama" : "sdcpp"; }

// Multiplies in 64 bits before dividing, since a file of several hundred million bytes times 100
// would overflow 32 bits. The result rounds down, 50 of 300 giving 16, and want must not be zero.
int Percent(int64_t got, int64_t want) { return static_cast<int>(got * 100 / want); }

}  // namespace

std::vector<BuiltInFile> BuiltInLlamaFiles(std::string_view key) {
  for (const Row& r : Table()) {
    if (r.key == key) return r.files;
  }
  return {};
}

std::string_view RefModelSHA256() { return ""; }

// A registry entry wins even where the table has a build. The table serves only llamacpp, so any
// other kind without a registry entry ends in the error, as does an accelerator with no row for
// this system.
base::Result<BuildChoice> runtimeBuild(RegistryStore* registry, std::string_view kind, std::string_view accelerator,
                                       const Defaults& defaults) {
  if (registry != nullptr) {
    if (auto b = registry->Lookup(kind, kBuildOS, accelerator)) {
      BuildChoice out{b->version, {}};
      for (const RuntimeAsset& a : b->assets) {
        out.assets.push_back({.URL = a.url, .SHA256 = a.sha256, .Size = a.size, .Mirrors = a.mirrors});
      }
      return out;
    }
  }
  if (kind == "llamacpp") {
    auto files = BuiltInLlamaFiles(base::StrCat(kBuildOS, "/", accelerator));
    if (!files.empty()) {
      BuildChoice out{std::string(kBuiltInLlamaVersion), {}};
      for (const BuiltInFile& f : files) {
        std::string url = base::StrCat(TrimSlash(defaults.llama_release_host), kLlamaReleasePath, f.name);
        // The proxy is put in front of the complete address as it stands, without trimming, so its
        // setting must already end with whatever separator it needs.
        std::string mirror = base::StrCat(defaults.download_proxy, url);
        out.assets.push_back({.URL = url, .SHA256 = std::string(f.sha256), .Size = f.size, .Mirrors = {mirror}});
      }
      return out;
    }
  }
  return base::Err(base::StrCat("no ", kind, " build for ", accelerator, " on ", kBuildOS));
}

base::Result<std::filesystem::path> ensureRuntime(std::stop_token stop, Fetcher& fetcher, RegistryStore* registry,
                                                  const std::filesystem::path& data, std::string_view kind,
                                                  const ProgressText& progress, std::string_view accelerator,
                                                  const Defaults& defaults) {
  // Checked first because KindFolder maps everything other than llamacpp to the sdcpp folder,
  // where an unknown kind would otherwise land.
  if (kind != "llamacpp" && kind != "sdcpp") return base::Err(base::StrCat("unknown runtime ", base::GoQuote(kind)));
  BuildChoice b = BASE_TRY(runtimeBuild(registry, kind, accelerator, defaults));
  return installBuild(std::move(stop), fetcher, data, data / KindFolder(kind) / accelerator, b.version, b.assets,
                      progress);
}

base::Result<std::filesystem::path> installBuild(std::stop_token stop, Fetcher& fetcher,
                                                 const std::filesystem::path& data, const std::filesystem::path& dest,
                                                 std::string_view version, const std::vector<asset>& assets,
                                                 const ProgressText& progress) {
  auto report = [&](const std::string& text) {
    if (progress) progress(text);
  };
  // The version is part of the marker's name, so a different version does not find it and the
  // folder is replaced. A folder left by an interrupted install has no marker either and is
  // treated the same way.
  const std::filesystem::path marker = dest / base::StrCat(".unpacked-", version);
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) return dest;
  // exists follows links and reports a dangling one as absent, hence the second test. remove_all
  // deletes a link itself, not its target.
  if (std::filesystem::exists(dest, ec) || std::filesystem::is_symlink(dest, ec)) {
    std::filesystem::remove_all(dest, ec);
    if (ec) return base::Err(base::StrCat("removing the old build: ", ec.message()));
  }
  const std::filesystem::path downloads = data / "downloads";
  std::vector<std::filesystem::path> archives;
  const size_t n = assets.size();
  for (size_t j = 1; j <= n; ++j) {
    const asset& a = assets[j - 1];
    // The archive is saved under the last element of its address, which must be a plain name.
    std::string_view url = a.URL;
    // Without a slash rfind returns npos, and adding 1 wraps to 0, so the whole address becomes
    // the name. An address ending in a slash gives an empty name, which is refused below.
    std::string_view name = url.substr(url.rfind('/') + 1);
    auto file = base::SafeJoin(downloads, name);
    if (name.empty() || name == "." || name == ".." || !file) {
      return base::Err(base::StrCat("download address ", base::GoQuote(a.URL), " has no plain file name"));
    }
    report(base::StrCat("下载 GPU 引擎（", j, "/", n, "）"));
    // Captures by value because the callback stays in the fetcher after this function returns,
    // when references to its locals would dangle.
    fetcher.Progress = [progress, j, n](int64_t got, int64_t want) {
      if (progress && want > 0) progress(base::StrCat("下载 GPU 引擎（", j, "/", n, "）", Percent(got, want), "%"));
    };
    BASE_TRY(fetcher.GetAny(stop, *file, a.URL, a.SHA256, a.Size, a.Mirrors));
    report("解压 GPU 引擎");
    // All archives of a build go into the same folder, so the two of a cuda build end up side by
    // side.
    BASE_TRY(Unpack(*file, dest));
    archives.push_back(*file);
  }
  // Must follow the last unpack: written earlier, it would make a half-filled folder pass as
  // installed on the next call.
  BASE_TRY(base::WriteFileAtomic(marker, version, base::kModePublic));
  // Errors are ignored because the build is already complete, and a leftover archive only takes up
  // space.
  for (const auto& f : archives) std::filesystem::remove(f, ec);
  return dest;
}

base::Result<std::filesystem::path> ensureRefModel(std::stop_token stop, Fetcher& fetcher,
                                                   const std::filesystem::path& data, const ProgressText& progress,
                                                   const Defaults& defaults) {
  // A zero or negative setting falls back to the built-in size. The same value is the divisor for
  // the progress text, which ignores the total the fetcher reports.
  const int64_t size = defaults.ref_model_size > 0 ? defaults.ref_model_size : kRefModelSize;
  const std::string digest =
      defaults.ref_model_sha256.empty() ? std::string(RefModelSHA256()) : defaults.ref_model_sha256;
  fetcher.Progress = [progress, size](int64_t got, int64_t) {
    if (progress) progress(base::StrCat("下载测速模型 ", Percent(got, size), "%"));
  };
  const std::filesystem::path path = data / "ref" / kRefModelName;
  const std::string url = base::StrCat(TrimSlash(defaults.model_hub), kRefModelPath);
  const std::string mirror = base::StrCat(TrimSlash(defaults.model_hub_mirror), kRefModelPath);
  BASE_TRY(fetcher.GetAny(std::move(stop), path, url, digest, size, {mirror}));
  return path;
}

}  // namespace velmor
