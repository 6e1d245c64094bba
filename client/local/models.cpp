/*
 * Finds model files in two local folders and an Ollama store, and fills in their SHA-256 digests
 * without making the caller wait for hashing. In a scan the earlier source wins a name; Ollama
 * entries arrive with their manifest's digest, the others without. hashCache then matches files to
 * remembered digests by path, size and modification time, and hands the rest to a background
 * thread whose results show at a later call. One mutex guards the map, the flags and the count,
 * while hashing and writing the cache file run outside it.
 */
#include "client/local/models.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "platform/system.h"

namespace velmor {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxManifest = 1 << 20;
constexpr std::string_view kModelLayer = "application/vnd.ollama.image.model";
constexpr std::string_view kHashFile = "local-hashes.json";

bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

int64_t fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// Entries of dir whose names end in ".gguf" (exactly that case), paths in byte order.
std::vector<std::string> ggufEntries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder sets ec and the loop never starts, so the result is empty. An error midway
  // keeps the entries found so far.
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(".gguf")) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every entry exactly depth levels below dir, in byte order of their paths.
void entriesAt(const fs::path& dir, int depth, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (depth == 1) {
      out.push_back(it->path().string());
    } else {
      // Its own error code, so that one unreadable entry does not end the walk over its siblings.
      std::error_code dec;
      if (it->is_directory(dec)) entriesAt(it->path(), depth - 1, out);
    }
  }
}

// The text of a regular file of at most max bytes, or none. Opened without blocking and
// checked on the open descriptor: a named pipe or a device under the store is skipped, never
// waited on.
std::optional<std::string> readRegular(const fs::path& p, size_t max) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max) {
    std::string text;
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    bool ok = true;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file shrank after fstat, and the shorter text is kept. A read error drops
      // the text.
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    if (ok) out = std::move(text);
  }
  ::close(fd);
  return out;
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

std::string localModelName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last extension goes: "a.b.c.gguf" gives "a.b.c", and ".gguf" gives an empty name,
  // which the scan skips.
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  return base::ToLower(base);
}

std::vector<LocalModel> scanLocalModels(const fs::path& dir, const fs::path& ollama_dir) {
  std::vector<LocalModel> out;
  std::set<std::string> taken;
  for (const auto& [folder, source] : {std::pair{"models", "velmor"}, std::pair{"ref", "benchmark"}}) {
    for (const std::string& path : ggufEntries(dir / folder)) {
      if (base::ToLower(fs::path(path).filename().string()).find("mmproj") != std::string::npos) continue;
      // Checked before the name is taken: a folder or dead link called x.gguf must not hide a real
      // x further on.
      if (!regularFile(path)) continue;
      std::string name = localModelName(path);
      if (name.empty() || !taken.insert(name).second) continue;
      out.push_back({.Name = name, .File = path, .Size = fileSize(path), .Source = source});
    }
  }
  for (LocalModel& m : ollamaModels(ollama_dir)) {
    if (m.Name.empty() || !taken.insert(m.Name).second) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<LocalModel> ollamaModels(const fs::path& store) {
  std::vector<LocalModel> out;
  if (store.empty()) return out;
  std::vector<std::string> paths;
  // The four levels are registry, namespace, model and tag.
  entriesAt(store / "manifests", 4, paths);
  // The walk follows the file system's order; sorting makes the winner among equal names the same
  // on every run.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    auto text = readRegular(path, kMaxManifest);
    if (!text) continue;  // unreadable, not a regular file, or larger than 1 MiB
    // The false makes a parse error a discarded value instead of an exception.
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("layers") || !doc["layers"].is_array()) continue;
    std::vector<std::string> parts = base::Split(path, '/');
    if (parts.size() < 3) continue;
    const std::string& ns = parts[parts.size() - 3];
    const std::string& model = parts[parts.size() - 2];
    const std::string& tag = parts[parts.size() - 1];
    // ".../library/llama3.2/3b" becomes "llama3.2:3b", and ".../acme/llama3.2/3b" becomes
    // "acme/llama3.2:3b".
    std::string name = base::ToLower(ns == "library" ? model + ":" + tag : ns + "/" + model + ":" + tag);
    for (const auto& layer : doc["layers"]) {
      if (!layer.is_object()) continue;
      auto mt = layer.find("mediaType");
      auto dg = layer.find("digest");
      if (mt == layer.end() || dg == layer.end() || !mt->is_string() || !dg->is_string()) continue;
      if (mt->get<std::string>() != kModelLayer) continue;
      std::string digest = dg->get<std::string>();
      if (!digest.starts_with("sha256:")) continue;
      std::string hex = digest.substr(7);
      // The digest becomes part of a file name below, so nothing but 64 hex digits may pass.
      if (!hex64(hex)) continue;
      // The blob is looked up in the manifest's own letter case; only the reported digest is
      // lower-cased.
      fs::path blob = store / "blobs" / ("sha256-" + hex);
      if (!regularFile(blob)) continue;
      out.push_back({.Name = name,
                     .File = blob.string(),
                     .Size = fileSize(blob),
                     .Source = "ollama",
                     .SHA256 = base::ToLower(hex)});
    }
  }
  return out;
}

fs::path defaultOllamaDir() {
  if (const char* env = std::getenv("OLLAMA_MODELS"); env != nullptr && *env != '\0') return env;
  auto home = platform::HomeDir();
  if (!home || home->empty()) return {};
  return *home / ".ollama" / "models";
}

base::Result<FileFacts> fileFacts(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Err("stat " + path.string() + ": failed");
  return FileFacts{.size = static_cast<int64_t>(st.st_size),
                   .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string hashKey(std::string_view path, const FileFacts& facts) {
  return base::StrCat(path, "|", facts.size, "|", facts.mtime_ns);
}

base::Result<std::string> fileSHA256(const fs::path& path, std::stop_token stop) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err("open " + path.string() + ": failed");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  // One buffer of 1 MiB keeps memory use flat however large the model is, and stop is looked at
  // before each piece.
  std::vector<char> buf(1 << 20);
  while (ok) {
    if (stop.stop_requested()) {
      ::close(fd);
      return base::Err("hash " + path.string() + ": stopped");
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // An error must clear ok before the break, because the end of the file leaves by the same
    // break with ok still true.
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // ok is tested first because ctx is null when it could not be allocated.
  if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return base::Err("hash " + path.string() + ": read failed");
  return base::HexEncode(std::span<const uint8_t>(md, len));
}

// --- hashCache ---------------------------------------------------------------

hashCache::hashCache(fs::path dir) : dir_(std::move(dir)) {}

hashCache::~hashCache() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
}

// The lock parameter shows that the caller holds mu_. loaded_ is set before the read, so a missing
// or damaged file is tried once and counts as an empty map.
void hashCache::loadLocked(const std::unique_lock<std::mutex>&) {
  if (loaded_) return;
  loaded_ = true;
  auto text = base::ReadFile(dir_ / kHashFile);
  if (!text) return;
  auto m = base::json::Decode<std::map<std::string, std::string>>(*text);
  if (m) m_ = std::move(*m);
}

void hashCache::fill(std::vector<LocalModel>& models) {
  std::unique_lock lock(mu_);
  loadLocked(lock);
  std::vector<std::string> queue;
  for (LocalModel& m : models) {
    if (!m.SHA256.empty()) continue;
    auto facts = fileFacts(m.File);
    if (!facts) continue;
    if (auto it = m_.find(hashKey(m.File, *facts)); it != m_.end()) m.SHA256 = it->second;
    else queue.push_back(m.File);
  }
  // While a worker runs the queue is dropped, not saved: the next call builds it afresh from what
  // is still missing.
  if (queue.empty() || busy_) return;
  // Set under the lock before the thread starts, so neither a second fill nor WaitIdle can see the
  // cache idle in between.
  busy_ = true;
  // The previous worker has cleared busy_ and touches nothing after that, so this join
  // under the lock returns at once.
  if (worker_.joinable()) worker_.join();
  worker_ = std::jthread([this, q = std::move(queue)](std::stop_token stop) { work(stop, q); });
}

void hashCache::work(std::stop_token stop, std::vector<std::string> paths) {
  for (const std::string& path : paths) {
    if (stop.stop_requested()) break;
    // The facts are read before hashing. If the file changes meanwhile, the digest is filed under
    // the old facts, and the next fill finds nothing under the new ones and queues the file again.
    auto facts = fileFacts(path);
    if (!facts) continue;
    auto digest = fileSHA256(path, stop);
    if (!digest) continue;
    std::string data;
    {
      std::unique_lock lock(mu_);
      m_[hashKey(path, *facts)] = *digest;
      ++hashed_;
      // The text is made under the lock but written outside it, so a slow disk does not hold up
      // fill. Saving after each file means a stop loses only the one in progress.
      data = base::json::EncodeIndent(m_, "", "  ").value_or("");
    }
    // A file that cannot be written is written again after the next file is hashed.
    if (!data.empty()) (void)base::WriteFileAtomic(dir_ / kHashFile, data, base::kModePublic);
  }
  // A stop leads here too, so waiters are released either way.
  std::unique_lock lock(mu_);
  busy_ = false;
  idle_.notify_all();
}

void hashCache::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !busy_; });
}

int hashCache::Hashed() {
  std::unique_lock lock(mu_);
  return hashed_;
}

}  // namespace velmor
