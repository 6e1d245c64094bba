// velmor's start-up.
#pragma once

#include <filesystem>
#include <iosfwd>

#include "base/result.h"
#include "client/common/defaults.h"

namespace velmor {

// The client's data folder: the per-user configuration folder followed by the folder name.
base::Result<std::filesystem::path> DataFolder(const Defaults& defaults);

// Runs the program with its arguments (without the program name); returns the exit status.
int Main(int argc, char** argv, const Defaults& defaults, std::ostream& out, std::ostream& err);

}  // namespace velmor
