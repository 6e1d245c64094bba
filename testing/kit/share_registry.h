// Test helpers of the sharing side: a registry double, archives built on the spot, and
// small file helpers.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "client/app/registry_store.h"

namespace velmor::testing {

namespace fs = std::filesystem;

// An in-memory registry that also notes what was asked of it. The mutex guards both the registry
// pointer and the list of lookups, so a test can swap or inspect them while other threads use the
// store.
class FakeRegistry : public RegistryStore {
 public:
  // The default is an empty registry, not a null one; null comes only from Set.
  explicit FakeRegistry(Registry r = {}) : reg_(std::make_shared<Registry>(std::move(r))) {}
  std::shared_ptr<const Registry> current() override {
    std::lock_guard lock(mu_);
    // The caller shares ownership, so its registry outlives a later Set.
    return reg_;
  }
  std::optional<RuntimeBuild> Lookup(std::string_view kind, std::string_view os,
                                     std::string_view accelerator) override {
    std::lock_guard lock(mu_);
    // Recorded before the search, so misses and lookups on a null registry show up as well. The
    // parts "a", "b" and "c" make "a/b/c", which is also the key searched for in runtimes.
    lookups_.push_back(std::string(kind) + "/" + std::string(os) + "/" + std::string(accelerator));
    if (!reg_) return std::nullopt;
    auto it = reg_->runtimes.find(lookups_.back());
    if (it == reg_->runtimes.end()) return std::nullopt;
    return it->second;
  }
  void Set(std::shared_ptr<Registry> r) {
    std::lock_guard lock(mu_);
    reg_ = std::move(r);
  }
  std::vector<std::string> Lookups() {
    std::lock_guard lock(mu_);
    return lookups_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Registry> reg_;
  std::vector<std::string> lookups_;
};

// The SHA-256 of data in hex: 32 digest bytes become 64 characters.
inline std::string Sha(std::string_view data) {
  uint8_t md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(md, len));
}

// Gives an empty string when the file cannot be opened, the same as for an empty file.
inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// name is the path inside the archive; perm is stored with it, so a program that must run after
// unpacking needs 0755.
struct ArchiveFile {
  std::string name;
  std::string data;
  mode_t perm = 0644;
};

// A tar.gz (or a zip when name ends in ".zip") of the files, as bytes.
inline std::string MakeArchive(const std::string& name, const std::vector<ArchiveFile>& files) {
  // The process ID and the counter keep temp files apart between processes and between calls. name
  // ends the file name, so it must hold no slash.
  static std::atomic<int> seq{0};
  fs::path tmp = fs::temp_directory_path() /
                 ("share_archive_" + std::to_string(::getpid()) + "_" + std::to_string(seq++) + "_" + name);
  struct archive* a = archive_write_new();
  if (name.ends_with(".zip")) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_open_filename(a, tmp.c_str());
  for (const ArchiveFile& f : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, f.perm);
    // The size is part of the entry's header, so it must be set before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(f.data.size()));
    archive_write_header(a, e);
    archive_write_data(a, f.data.data(), f.data.size());
    archive_entry_free(e);
  }
  // Closing writes out the compressed tail and the end of the archive, so the file is complete
  // only after this and must not be read earlier.
  archive_write_close(a);
  archive_write_free(a);
  std::string out = Slurp(tmp);
  fs::remove(tmp);
  return out;
}

// A fresh folder below the temp folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    static std::atomic<int> seq{0};
    path_ = fs::temp_directory_path() / (tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    // Clears what an earlier process with the same ID may have left under this name.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing, which in a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace velmor::testing
