#include "client/app/store.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"
#include "base/secret.h"
#include "base/strings.h"
#include "client/app/filestamp.h"

namespace velmor {

namespace {
constexpr const char* kConfigFile = "config.json";
constexpr const char* kKeyFile = "api.key";
constexpr const char* kTokenFile = "local-api.token";
constexpr size_t kSmallFile = 1 << 20;

// A small file's content trimmed of white space, or "" when it cannot be read.
std::string ReadTrimmed(const std::filesystem::path& path) {
  auto r = base::ReadFile(path, kSmallFile);
  if (!r) return {};
  return std::string(base::TrimSpace(*r));
}
}  // namespace

Consent DefaultConsent() {
  Consent c;
  c.version = kConsentVersion;
  c.share = true;
  c.share_vram_gib = 0;
  c.idle_only = true;
  c.idle_minutes = 5;
  c.max_disk_gib = 20;
  return c;
}

base::Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return base::WriteFileAtomic(path, data, mode);
}

Store::Store(std::filesystem::path dir, Config config, Defaults defaults)
    : dir_(std::move(dir)), defaults_(std::move(defaults)), config_(std::move(config)) {}

base::Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dir, std::string_view default_gateway,
                                               const Defaults& defaults) {
  BASE_TRY(base::EnsureDir(dir, base::kModeDir));
  Config config;
  auto text = BASE_TRY(base::ReadFileIfExists(dir / kConfigFile, kSmallFile * 16));
  if (text) {
    if (auto st = base::json::DecodeInto(*text, config); !st)
      return base::Err("config.json is damaged: " + st.error().message());
  }
  if (config.gateway.empty()) config.gateway = std::string(default_gateway);
  while (config.gateway.ends_with('/')) config.gateway.pop_back();
  return std::make_unique<Store>(dir, std::move(config), defaults);
}

Config Store::Get() const {
  std::lock_guard l(mu_);
  return config_;  // Consent is held by value: the copy owns its own
}

base::Status Store::Update(const std::function<void(Config&)>& change) {
  std::lock_guard l(mu_);
  // Another process (the command line beside a running client) may have written the file
  // since: the change applies to what is on disk, so that its values are not lost.
  if (auto text = base::ReadFileIfExists(dir_ / kConfigFile, kSmallFile * 16); text && *text) {
    Config disk;
    if (base::json::DecodeInto(**text, disk)) {
      if (disk.gateway.empty()) disk.gateway = config_.gateway;
      while (disk.gateway.ends_with('/')) disk.gateway.pop_back();
      config_ = std::move(disk);
    }
  }
  change(config_);
  auto text = base::json::EncodeIndent(config_, "", "  ");
  if (!text) return std::unexpected(text.error());
  return writeFileAtomic(dir_ / kConfigFile, *text, base::kModePrivate);
}

std::string Store::Key() const {
  // Asked on every platform call, often twice: read again only when a stat shows the file
  // changed, as the local token is.
  const auto path = dir_ / kKeyFile;
  const auto stamp = StatFile(path);
  if (!stamp) return ReadTrimmed(path);
  std::lock_guard l(key_mu_);
  if (key_stamp_ != *stamp) {
    std::string key = ReadTrimmed(path);
    key_ = base::SecretBytes::FromString(key);
    key_stamp_ = Settled(*stamp) ? *stamp : FileStamp{};
    return key;
  }
  return std::string(reinterpret_cast<const char*>(key_.data()), key_.size());
}

base::Status Store::SetKey(std::string_view key) const {
  const auto path = dir_ / kKeyFile;
  if (key.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return base::Err(base::StrCat("remove ", path.string(), ": ", std::strerror(errno)));
    return base::Ok();
  }
  return writeFileAtomic(path, base::StrCat(key, "\n"), base::kModePrivate);
}

std::string Store::LocalToken() const {
  // Asked on every local API request: the file is read again only when a stat shows it
  // changed (the token is replaced by renaming a new file over it, which gives it a new
  // inode; an edit in place changes its times).
  const auto path = dir_ / kTokenFile;
  const auto stamp = StatFile(path);
  if (!stamp) return ReadTrimmed(path);
  std::lock_guard l(token_mu_);
  if (token_stamp_ != *stamp) {
    token_ = ReadTrimmed(path);
    // A file written a moment ago could be written again without its times moving, so it
    // is read again until it has settled.
    token_stamp_ = Settled(*stamp) ? *stamp : FileStamp{};
  }
  return token_;
}

bool Store::LocalAPIOn() const {
  std::lock_guard l(mu_);
  return config_.local_api;
}

std::pair<std::string, base::Status> Store::NewLocalToken() const {
  uint8_t raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return {"", base::Err("random source failed")};
  std::string token = defaults_.local_token_prefix + base::HexEncode(raw);
  return {token, writeFileAtomic(dir_ / kTokenFile, token + "\n", base::kModePrivate)};
}

}  // namespace velmor
