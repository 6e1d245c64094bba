// The local model files: the client's model and reference-model folders and an Ollama
// store read in place, each file named as requests name it, and the SHA-256 digests of
// the files, computed by one background worker and remembered in local-hashes.json.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velmor {

// One model file.
struct LocalModel {
  std::string Name;    // lower case, never empty
  std::string File;    // full path
  int64_t Size = 0;    // bytes
  std::string Source;  // "velmor", "benchmark" or "ollama"
  std::string SHA256;  // lower-case hex; empty until known
  BASE_JSON_FIELDS(Field("name", &LocalModel::Name), Field("file", &LocalModel::File),
                   Field("size", &LocalModel::Size), Field("source", &LocalModel::Source),
                   Field("sha256", &LocalModel::SHA256));
};

// The file's last element without its extension, lower-cased:
// ".../Qwen2.5-7B-Instruct-Q4_K_M.gguf" -> "qwen2.5-7b-instruct-q4_k_m".
std::string localModelName(std::string_view path);

// "*.gguf" files of <dir>/models, then of <dir>/ref, then the Ollama store's models;
// the first file of a name wins.
std::vector<LocalModel> scanLocalModels(const std::filesystem::path& dir, const std::filesystem::path& ollama_dir);

// The model weights listed by the manifests of an Ollama store (nothing when store is
// empty), with the digests the manifests give.
std::vector<LocalModel> ollamaModels(const std::filesystem::path& store);

// $OLLAMA_MODELS when set, else ~/.ollama/models; empty without a home folder.
std::filesystem::path defaultOllamaDir();

// What a file's digest is remembered by.
struct FileFacts {
  int64_t size = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970
};
base::Result<FileFacts> fileFacts(const std::filesystem::path& path);
// "<path>|<size>|<mtime ns>".
std::string hashKey(std::string_view path, const FileFacts& facts);
// The file's SHA-256 in lower-case hex, read as a stream; stops early (an error) when
// stop is requested.
base::Result<std::string> fileSHA256(const std::filesystem::path& path, std::stop_token stop = {});

// The digests of model files, kept in <dir>/local-hashes.json. Thread-safe.
class hashCache {
 public:
  explicit hashCache(std::filesystem::path dir);
  // Stops a running worker (the file being hashed is left for the next run).
  ~hashCache();
  hashCache(const hashCache&) = delete;
  hashCache& operator=(const hashCache&) = delete;

  // Writes known digests into models and starts the worker on the files still missing
  // one, unless a worker already runs (those files are asked for again at the next call).
  void fill(std::vector<LocalModel>& models);

  // For tests: blocks until no worker runs; the number of files hashed so far.
  void WaitIdle();
  int Hashed();

 private:
  void loadLocked(const std::unique_lock<std::mutex>& lock);
  void work(std::stop_token stop, std::vector<std::string> paths);

  std::filesystem::path dir_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::string> m_;
  bool loaded_ = false;
  bool busy_ = false;
  int hashed_ = 0;
  std::jthread worker_;
};

}  // namespace velmor
