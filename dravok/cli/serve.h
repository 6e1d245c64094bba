// dravok serve: the node's flags, the checks made before the node starts, and the hand-over
// to the node runtime.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/flags.h"
#include "base/result.h"
#include "dravok/node/serve.h"

namespace cli {

// The error kind of a command line that gets the usage text (status 2).
inline constexpr std::string_view kUsageKind = "usage";

// What the serve flags give: the node's settings and the settings applied before it starts.
struct ServeSetup {
  node::serveConfig cfg;
  std::string devices;
  int64_t cpu_threads = 0;
  std::string specs_path;
};

// Parses the 26 serve flags. Errors: flag errors as the flag set reports them (under
// kContinueOnError); kind kUsageKind for no -engine, for a llama.cpp folder without
// -ref-model, and for a -port outside 1..63535 (the node also uses port + 2000).
base::Result<ServeSetup> ParseServe(std::span<const std::string> args, base::ErrorHandling handling);

// Whether the ports the node will listen on are free: its own -port (unless it serves
// through a relay) and its engine's, -port + 1000; the error names the port taken.
base::Status PortsFree(const node::serveConfig& cfg);

// The command: exit status 2 for usage, -devices and engine-specs errors, 1 when the node
// stops with an error, 0 after an interrupt.
int ServeCommand(std::span<const std::string> args);

}  // namespace cli
