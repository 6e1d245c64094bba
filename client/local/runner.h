// The local llama.cpp runner: the model list (models.h) and one llama-server at a time,
// started on demand for one model in one mode (chat or embeddings), shared by every
// request for it and stopped after it has been idle. A request for another model or mode
// waits until the running engine's requests have ended (up to Busy, then it fails), so
// no reply is ever cut to make room. It also keeps the decode speed each chat reply
// reports.
//
//   LocalRunner r(dataDir);
//   auto m = r.Lookup("local/qwen");
//   auto resp = r.Do(stop, "/v1/chat/completions", body, *m, onHead, onBody);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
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
#include "client/local/models.h"
#include "client/local/proc.h"
#include "net/client.h"
#include "net/loop_client.h"

namespace velmor {

// The engine program: llama/<build>/llama-server for the builds cuda, vulkan, metal, cpu
// in that order.
base::Result<std::filesystem::path> findLlamaServer(const std::filesystem::path& dir);

// The decode speed in a reply's tail: the number of the last "predicted_per_second"
// member; 0 when none or unreadable.
double lastTPS(std::string_view tail);

// Watches a reply's bytes go by, keeping only the last 4 to 8 KiB, and finds the speed
// at the end.
class speedReader {
 public:
  void Write(std::string_view piece);
  // The speed found; only the first call looks (later ones give 0).
  double Finish();

 private:
  std::string tail_;
  bool finished_ = false;
};

class LocalRunner : public std::enable_shared_from_this<LocalRunner> {
 public:
  explicit LocalRunner(std::filesystem::path dir, base::Clock& clock = base::SystemClock());
  // Stops the engine and the background loops.
  ~LocalRunner();
  LocalRunner(const LocalRunner&) = delete;
  LocalRunner& operator=(const LocalRunner&) = delete;

  // Set before first use.
  std::filesystem::path Dir;        // the client's data folder
  std::filesystem::path OllamaDir;  // the Ollama store; empty: none
  std::function<std::vector<LocalModel>()> Scan;                   // replaces the scan
  std::function<base::Result<std::filesystem::path>()> Server;    // replaces findLlamaServer
  base::Duration Idle{0};                                          // <= 0: 5 minutes
  // How long a request for another model or mode waits for the running engine's
  // requests to end; <= 0: 2 minutes.
  base::Duration Busy{0};
  // The time limit of one call to the engine, its reply's end included: a hung engine
  // lets its callers go; <= 0: 30 minutes.
  base::Duration Call{0};
  int Threads = 0;                                                 // <= 0: engineThreads()
  HealthWait Health;

  // The model list (rescanned when older than 30 seconds), with the digests known so far.
  std::vector<LocalModel> Models();
  // The model named exactly name, "local/" in front or not.
  std::optional<LocalModel> Lookup(std::string_view name);

  // Forwards the body to the engine serving m in the mode path asks for (embeddings for
  // "/v1/embeddings", chat otherwise), starting one if need be. The reply's head goes to
  // on_head and its body piece by piece to on_body; returns when the reply has ended,
  // with its status, headers and trailers. The request's use of the engine ends then.
  base::Result<net::ClientResponse> Do(std::stop_token stop, std::string_view path, std::string body,
                                       const LocalModel& m, const net::HeadCallback& on_head,
                                       const net::BodyCallback& on_body);

  // Lookup from the list in memory alone, for a caller that must not block: the answer,
  // or nothing when finding it would read the disk (the list is stale or a digest is
  // still unknown).
  std::optional<std::optional<LocalModel>> LookupHeld(std::string_view name);
  // Whether an engine runs now (for any model, in either mode).
  bool EngineUp();
  // Do on the calling thread's event loop (net::ThisLoop()), for an engine that already
  // runs for m in that mode; false, and nothing started, when none does (or the runner
  // is not owned by a shared_ptr). The body stays where it is until cb.on_done has
  // returned (hold keeps its owner). The callbacks run on that loop; on_done last, once
  // the request's use of the engine has ended.
  bool StartOnLoop(std::stop_token stop, std::string_view path, std::string_view body,
                   std::shared_ptr<const void> hold, const LocalModel& m, net::LoopCallbacks cb);

  // The model of the running engine; empty when none runs.
  std::string Loaded();
  void Stop();
  // The last decode speed recorded for the model, tokens per second; 0 when none.
  double Speed(std::string_view model);

  // For tests: the hash cache (after the first Models call) and the engine's socket.
  hashCache* Hashes();
  std::string Socket();

 private:
  base::Result<std::shared_ptr<localProc>> ensure(std::stop_token stop, bool embed, const LocalModel& m);
  base::Result<std::shared_ptr<localProc>> launch(std::stop_token stop, bool embed, const std::string& model,
                                                  const std::string& file);
  void release(const std::shared_ptr<localProc>& p);
  void reap();
  void noteSpeed(const std::string& model, double tps);
  // noteSpeed without the file write, for the event loop: the write goes to a worker.
  void noteSpeedLater(const std::string& model, double tps);
  // The speed file's text after recording tps, and its generation; nothing when tps is none.
  std::optional<std::pair<std::string, uint64_t>> recordSpeed(const std::string& model, double tps);
  void loadSpeedsLocked(const std::unique_lock<std::mutex>& lock);
  base::Duration idle() const;
  base::Duration busy() const;
  std::chrono::milliseconds call() const;
  // Waits under lock until the current engine has no request (or has exited), while new
  // requests for it are held back; false after Busy or when stop is requested.
  bool waitUnusedLocked(std::unique_lock<std::mutex>& lock, std::stop_token stop);
  // Takes start_, giving up when stop is requested.
  bool lockStart(std::unique_lock<std::mutex>& start, std::stop_token stop);

  base::Clock& clock_;
  net::Client client_;
  net::LoopClient loop_client_;
  std::mutex start_;  // serialises engine starts and switches; taken before mu_
  std::mutex scan_;   // serialises model scans, which read the file system without mu_
  std::once_flag reaper_once_;
  std::mutex mu_;
  std::shared_ptr<localProc> cur_;
  bool switching_ = false;              // a request waits to replace cur_: no new uses
  std::condition_variable_any unused_;  // a use of cur_ ended
  std::map<std::string, double> speeds_;
  bool speeds_loaded_ = false;
  uint64_t speeds_gen_ = 0;  // counts the changes of speeds_
  // Writes of the speed file; a write of an older generation than one written is skipped.
  struct speedFile {
    std::mutex mu;
    uint64_t written = 0;
    void Write(const std::filesystem::path& path, const std::string& data, uint64_t gen);
  };
  std::shared_ptr<speedFile> speed_file_ = std::make_shared<speedFile>();
  std::optional<std::vector<LocalModel>> models_;
  base::Time scanned_;
  std::unique_ptr<hashCache> hashes_;
  std::jthread reaper_;
};

}  // namespace velmor
