// velmor's start-up: flags, data folder and log, settings, the single-instance port, the
// wiring of the client's parts around the local server, serving and shutdown.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

#include "base/result.h"
#include "client/common/defaults.h"

namespace velmor {

// The client's data folder: the per-user configuration folder followed by the folder name.
base::Result<std::filesystem::path> DataFolder(const Defaults& defaults);

// The folder as an absolute path (relative ones against the working folder); unchanged
// when the working folder is unknown.
std::filesystem::path AbsoluteFolder(const std::filesystem::path& dir);

// Whether the word names a command of the command line.
bool IsCommandName(std::string_view word);

// Runs the program with its arguments (without the program name); returns the exit status.
int Main(int argc, char** argv, const Defaults& defaults, std::ostream& out, std::ostream& err);

}  // namespace velmor
