// Engine kinds and started engines. The serve loop treats every kind alike through
// engineKind and every started engine alike through engineProc; the llama.cpp server
// kind is here in full (command line, environment, output capture, health probe).
//
//   auto proc = node::startEngine(dir, "/models/m.gguf", false, {}, 9080, assignment);
//   if (proc && node::healthy(stop, "http://127.0.0.1:9080")) ...
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dravok/wire/catalog.h"
#include "fit/engine_spec.h"
#include "platform/process.h"

namespace node {

// The model fetcher lives in the models library; the engine library only passes it on.
class modelFetcher;

// Capacity of the kept output of a started engine.
inline constexpr size_t kEngineTailBytes = 2048;

// Keeps the last max bytes written to it; safe to use from several threads.
class tailBuffer {
 public:
  explicit tailBuffer(size_t max = kEngineTailBytes) : buf_(max) {}
  // Always takes the whole input.
  size_t Write(std::string_view data) {
    buf_.Write(data);
    return data.size();
  }
  // The kept text trimmed (lastLines).
  std::string String() const;

 private:
  platform::TailBuffer buf_;
};

// The rule of tailBuffer::String applied to any kept output: trimmed, and past
// kEngineTailBytes only the whole lines within the last kEngineTailBytes.
std::string lastLines(std::string_view kept);

// How a process ended: "exit status 1", "signal: killed".
std::string exitText(const platform::ExitStatus& st);

// A started engine.
class engineProc {
 public:
  virtual ~engineProc() = default;
  // True once the engine has ended.
  virtual bool Exited() const = 0;
  // Ends it now; harmless when it has already ended.
  virtual void Kill() = 0;
  // Its recent output, for processes that keep it (nullopt otherwise).
  virtual std::optional<std::string> Output() const { return std::nullopt; }
  // How it ended, once it has ("exit status 1", "signal: segmentation fault"); empty
  // while it runs or when the kind cannot tell.
  virtual std::string Status() const { return ""; }
};

// A started child process: its whole process tree is killed by Kill, and it dies with
// this process even when this one is killed by force.
class execProc : public engineProc {
 public:
  explicit execProc(platform::Process cmd);
  bool Exited() const override;
  void Kill() override;
  std::optional<std::string> Output() const override;
  std::string Status() const override;
  pid_t Pid() const { return cmd_.Pid(); }

 private:
  // The child is reaped in the background; Poll reads the result under its own lock.
  mutable platform::Process cmd_;
};

// env with what every program the node starts gets: OpenMP's passive wait
// (OMP_WAIT_POLICY=PASSIVE), unless env or this process's environment already sets a policy.
// Spinning worker threads of llama.cpp's OpenMP builds slow a loaded machine's probe and
// replies by minutes.
std::vector<std::string> withEngineEnv(std::vector<std::string> env);

// Starts a program for an engine: argument vector, this process's environment plus
// withEngineEnv(env) (a later duplicate wins), working folder dir, both streams into one
// 2048-byte tail, killed with this process.
base::Result<std::unique_ptr<execProc>> execStart(std::vector<std::string> argv, std::vector<std::string> env,
                                                  const std::filesystem::path& dir);

// Input of engineKind::prepare.
struct prep {
  wire::Assignment a;
  std::string dir;
  modelFetcher* fetcher = nullptr;  // none when null
  std::string installDir;           // may be empty
  std::string engineRoot;           // may be empty
  base::Time* since = nullptr;      // the serve loop's give-up clock
  base::Time now;
};

struct prepResult {
  bool ready = false;
  std::string wait;      // logged while not ready
  std::string progress;  // logged with wait
  std::string fail;      // non-empty: the assignment cannot run, for this reason
};

// Input of engineKind::start.
struct launch {
  std::string dir;
  wire::Assignment a;
  std::string file;  // model file to load, possibly a decrypted copy
  bool noMmap = false;
  std::vector<std::string> rpc;  // local tunnel addresses, head only
  int port = 0;                  // node API port + 1000
  bool comfyKeep = false;
  std::string engineRoot;
  std::optional<fit::EngineSpec> spec;
};

class engineKind {
 public:
  virtual ~engineKind() = default;
  // Where this kind's program lives, given the engine path of the node's engine table.
  virtual std::string dir(const std::string& path) const = 0;
  // Called on every tick until ready; never blocks for long.
  virtual prepResult prepare(std::stop_token stop, const prep& p) = 0;
  // Whether the engine loads the assigned model file.
  virtual bool needsFile() const = 0;
  virtual base::Result<std::unique_ptr<engineProc>> start(const launch& l) = 0;
  // Whether the engine at base ("http://127.0.0.1:" + port) answers now.
  virtual bool healthy(std::stop_token stop, const std::string& base) = 0;
};

// The llama.cpp server kind: always ready, loads the file.
class llamaKind : public engineKind {
 public:
  std::string dir(const std::string& path) const override { return path; }
  prepResult prepare(std::stop_token, const prep&) override { return {.ready = true}; }
  bool needsFile() const override { return true; }
  base::Result<std::unique_ptr<engineProc>> start(const launch& l) override;
  bool healthy(std::stop_token stop, const std::string& base) override;
};

// The described engine named runtime; an empty name is never found.
std::optional<fit::EngineSpec> specFor(const std::map<std::string, fit::EngineSpec>& specs,
                                       std::string_view runtime);

// Sets the process-wide "cpu-threads" value (0 or less: not set).
void setCPUThreads(int n);
// The "cpu-threads" value when above 0, else half of logical (at least 1). logical 0
// asks the machine.
int cpuThreadCount(int logical = 0);

// The argument list of llama-server (without the program). logical is the processor
// count used for the CPU thread default (0: the machine's).
std::vector<std::string> engineArgs(const std::string& file, const std::vector<std::string>& rpc, int port,
                                    const wire::Assignment& a, int logical = 0);

// Starts "llama-server" from dir.
base::Result<std::unique_ptr<execProc>> startEngine(const std::string& dir, const std::string& file, bool no_mmap,
                                                    const std::vector<std::string>& rpc, int port,
                                                    const wire::Assignment& a);

// True when GET base + path answers 200 within 2 s (one shared client; the body is unread).
bool healthy(std::stop_token stop, const std::string& base, const std::string& path = "/health");

}  // namespace node
