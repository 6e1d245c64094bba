// The command line's commands (models, run, presets, connect, login, service, share, key)
// over an open store; RunCLI parses the data folder and hands the rest here.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "client/app/main/cli.h"
#include "client/app/store.h"

namespace velmor {

// Runs the command cmd with its words args; the exit code (0, 1, 2 or 130).
int RunCommand(Store& store, const std::filesystem::path& dir, std::istream& in, std::ostream& out,
               std::ostream& err, const CLIEnv& env, const std::string& cmd, const std::vector<std::string>& args);

}  // namespace velmor
