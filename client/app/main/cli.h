// velmor's command line: models, run, presets, connect, login, key, share and service.
// The commands read the data folder directly; share and login's notice reach a running
// client through its loopback page port, as the page does.
//
//   std::vector<std::string> args = {"-data", "/tmp/v", "models"};
//   int code = velmor::RunCLI(args, std::cin, std::cout, std::cerr);   // 0, 1, 2 or 130
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "client/app/store.h"
#include "client/common/defaults.h"
#include "client/share/machine.h"

namespace net {
class Client;
}

namespace velmor {

// What a run of the command line uses besides its arguments and streams. Every member
// has the real program's behaviour; tests replace some.
struct CLIEnv {
  Defaults defaults = BuiltInDefaults();
  // Where the data folder is when no "-data" is given; empty: the user's configuration
  // folder joined with the folder name.
  std::function<base::Result<std::filesystem::path>()> config_dir;
  // The stop token that Ctrl+C and the termination signal fire (asked for by run only).
  std::function<std::stop_token()> signals;
  // Whether standard input is a console (a terminal) rather than a file or pipe.
  std::function<bool()> input_is_console;
  // The Ollama model store the local runner reads; unset: the default one.
  std::optional<std::filesystem::path> ollama_dir;
  // A fresh machine profile for share status.
  std::function<MachineProfile()> machine;
  // How many node agents sharing would run on the profile with the settings (the per-GPU
  // grouping rule); unset: the GPU line only counts the profile's GPUs.
  std::function<int(const MachineProfile&, const Config&)> agents;
  // service install: the autostart folder (empty: the user's) and the program the entry
  // runs (empty: this one).
  std::filesystem::path autostart_dir;
  std::string program;
};

// Runs the command line with the program's arguments (without the program name).
int RunCLI(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
           const CLIEnv& env = {});

// The entry from start-up: attaches to the console it was started from (nothing to do on
// Linux), then runs RunCLI.
int RunCommandLine(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                   const CLIEnv& env);

// The data folder named by the arguments and the arguments left: every "-data" followed
// by another argument names the folder (the last pair wins) and both are removed; a
// trailing "-data" stays. Without one the folder comes from env.config_dir. The folder is
// made absolute here, once: engines start in their own folders, and paths under the data
// folder must still name the same files there.
struct CLIArgs {
  std::filesystem::path dir;
  std::vector<std::string> rest;
};
base::Result<CLIArgs> cliDataDir(const std::vector<std::string>& args, const CLIEnv& env);

// Whether the program arguments ask for the command line: skipping "-data" with the
// argument after it, the first other argument is a command name.
bool WantsCommandLine(const std::vector<std::string>& args);

// The usage text help prints.
extern const std::string_view kCLIUsage;

// Every cookie a running client set, in arrival order; all go back with every request.
class cookieBag {
 public:
  // Keeps the name=value pair of each Set-Cookie value.
  void Take(const std::vector<std::string>& set_cookie_values);
  // The Cookie header's value ("a=1; b=2"); empty when the bag is empty.
  std::string Header() const;
  size_t size() const { return pairs_.size(); }

 private:
  std::vector<std::string> pairs_;
};

// A velmor found on one of the page's ports.
struct RunningClient {
  std::string base;  // "http://127.0.0.1:18650"
  std::shared_ptr<net::Client> client;
  cookieBag cookies;
};

// The first candidate port (the usual one, then its fallbacks, as defaults name them) at
// which a velmor answers GET / with its header and at least one cookie.
std::optional<RunningClient> runningClient(const Defaults& defaults);

// Calls the running client as the page would: the body (JSON text) with its content type,
// "X-Ondrel: 1" and the cookies; at most 1 MiB of the reply is read. A 2xx reply's body is
// returned; another status fails with the page API's error message, or the status and the
// trimmed reply.
base::Result<std::string> callClient(const RunningClient& rc, std::string_view method, std::string_view path,
                                     const std::optional<std::string>& body);

}  // namespace velmor
