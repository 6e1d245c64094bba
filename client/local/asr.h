// Local speech recognition: the velmor-asr program, started on demand on a free loopback
// port, given each upload unchanged and unloaded after it has been idle; and the
// OpenAI-style route POST /v1/audio/transcriptions in front of it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "client/app/slots.h"
#include "client/local/proc.h"
#include "net/client.h"
#include "net/request.h"
#include "net/writer.h"

namespace velmor {

// The model folder's name below <data>/asr.
inline constexpr std::string_view kASRModel = "qwen3-asr-0.6b-int8";
// The variable velmor-asr reads the per-launch key from; it then refuses any request but
// /health without "Authorization: Bearer <key>".
inline constexpr std::string_view kASRKeyEnv = "VELMOR_ASR_API_KEY";

struct asrFiles {
  std::filesystem::path program;    // <data>/asr/velmor-asr
  std::filesystem::path model_dir;  // <data>/asr/qwen3-asr-0.6b-int8
};
// The program and its model, or why they cannot be used.
base::Result<asrFiles> asrHelperFiles(const std::filesystem::path& dir);

// Half the logical processors, at least 2 and at most 8.
int asrThreads(int cpus);

// Starts the speech program for the data folder and waits until it is ready.
base::Result<std::shared_ptr<localProc>> launchASR(std::stop_token stop, const std::filesystem::path& dir,
                                                   int cpus, const HealthWait& wait, base::Clock& clock);

class LocalASR {
 public:
  explicit LocalASR(std::filesystem::path dir, base::Clock& clock = base::SystemClock());
  // Stops the program.
  ~LocalASR();
  LocalASR(const LocalASR&) = delete;
  LocalASR& operator=(const LocalASR&) = delete;

  // Set before first use.
  std::filesystem::path Dir;
  base::Duration Idle{0};  // <= 0: 5 minutes
  // Replaces launchASR.
  std::function<base::Result<std::shared_ptr<localProc>>(std::stop_token)> Launch;
  HealthWait Health;
  int CPUs = 0;  // logical processors; 0: this computer's
  // The time limit of one transcription call, its reply included: the program listens on
  // a loopback port (it takes no socket), so a caller is never held longer than this by
  // a program that stalls; <= 0: 10 minutes.
  base::Duration Call{0};

  // Sends the upload to the program (starting it if need be); the reply's head goes to
  // on_head and its body to on_body. Returns when the reply has ended; the use ends then.
  base::Result<net::ClientResponse> Transcribe(std::stop_token stop, std::string_view content_type,
                                               std::string body, const net::HeadCallback& on_head,
                                               const net::BodyCallback& on_body);
  void Stop();
  // Whether the program runs now.
  bool Loaded();

 private:
  struct State;
  // The running program, started if need be, with this use counted.
  base::Result<std::shared_ptr<localProc>> ensure(std::stop_token stop);
  void holdLocked(const std::unique_lock<std::mutex>& lock);
  void release();
  static void unloadIfIdle(const std::shared_ptr<State>& st, const std::shared_ptr<localProc>& p,
                           base::Duration idle);

  base::Clock& clock_;
  net::Client client_;
  std::mutex start_;  // serialises starts; taken before the state's lock
  std::shared_ptr<State> st_;
};

// POST /v1/audio/transcriptions: the upload (at most 100 MiB) to the speech program, its
// reply back with its status, Content-Type, X-Audio-Seconds and X-Engine-Seconds.
void v1Audio(LocalASR* asr, const net::Request& req, net::ResponseWriter& w);

}  // namespace velmor
