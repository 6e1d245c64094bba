// One local child program serving requests on loopback (the llama.cpp engine, the speech
// program): starting it with its log, waiting until it answers /health, stopping it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "platform/process.h"

namespace velmor {

struct localProc {
  std::string model;  // the model served (the speech program: its model folder name)
  bool embed = false;
  std::string base;   // "http://127.0.0.1:<port>", or "http://localhost" on a socket
  int port = 0;
  // The Unix socket it listens on (in the user's own 0700 folder), empty: TCP at port.
  std::string socket;
  std::string key;    // the bearer key the program asks of every request but /health
  // The Authorization value that goes with every request to it.
  std::string Bearer() const { return "Bearer " + key; }
  std::shared_ptr<platform::Process> cmd;
  std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();  // closed when the process has exited
  int active = 0;     // requests using it now (the chat engine's count)
  base::Time used;    // when a request last began or ended on it

  bool Exited() const { return done->Closed(); }
};

// How long a start may take to answer /health, and how often it is asked.
struct HealthWait {
  base::Duration limit = std::chrono::minutes(5);
  base::Duration every = std::chrono::milliseconds(300);
  base::Duration probe = std::chrono::seconds(2);  // time limit of one probe
};

// Probes <base>/health until it answers 200. Fails with the stop token's error, with
// "local engine exited while loading the model; see <log_name>" when the process ends,
// or with "local engine did not load the model in time".
base::Status waitHealthy(std::stop_token stop, const localProc& p, std::string_view log_name,
                         const HealthWait& wait = {});

// Ends the process tree and waits up to 5 seconds for the exit; nothing when the process
// never started or has already ended. Its socket file goes.
void stopProc(const localProc& p);

// The folder holding the engines' sockets: "<data>/sockets" when a socket path in it fits
// a socket address, else a fresh folder in the system's temporary folder. Made 0700 when
// missing; refused unless it is a real folder of this user that nobody else may enter.
base::Result<std::filesystem::path> engineSocketDir(const std::filesystem::path& data);

// A child to start: the program, its arguments, and where its output goes.
struct LaunchSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added to this process's environment; OpenMP's passive wait comes on top (see
  // withEngineEnv).
  std::vector<std::string> env;
  // The variable the program reads its key from: a fresh random key goes there (never on
  // the command line, which any user of the computer can read) and into the localProc.
  std::string key_env;
  std::string model;
  bool embed = false;
  int port = 0;
  // The Unix socket the program listens on (passed by the caller in args), instead of
  // port; removed before the start and after the stop.
  std::filesystem::path socket;
  std::filesystem::path log;      // appended to, after a header line naming log_title
  std::string log_title;
  std::string start_error;        // prefix of a start failure: "start local engine"
  HealthWait wait;
};

// Starts the program hidden in its own process group (it dies with the client), its
// working folder the program's own, output appended to the log after the header
// "\n=== <RFC 3339 time> start <title> on port <port>\n"; then waits until healthy. A
// failed start leaves no process behind.
base::Result<std::shared_ptr<localProc>> startLocalProc(std::stop_token stop, const LaunchSpec& spec,
                                                        base::Clock& clock);

// env with OMP_WAIT_POLICY=PASSIVE added, unless env or this process's environment sets a
// policy already: spinning OpenMP workers of an engine slow a busy computer's every reply.
std::vector<std::string> withEngineEnv(std::vector<std::string> env);

// A fresh random key for one launch of a program: 32 bytes as lower-case hex.
std::string newEngineKey();

// The number of CPU threads an engine computes with: half the logical CPUs (at least 1),
// as the node runs its engines, so the rest of the computer stays responsive.
int engineThreads(int logical = 0);

// e with the program's address taken out: a failed request to it reads
// "local engine: <why>", and no other text shows its port to whoever sees the error.
base::Error withoutAddress(const base::Error& e, const localProc& p);

// The stop token's error.
base::Error canceledError();

}  // namespace velmor
