// dravok simulate: replays a request trace under several scaling policies, or makes a
// synthetic trace with -gen.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "base/result.h"

namespace cli {

// Runs the command on the arguments after its name, writing the results to out and
// the flag set's messages (help, flag errors) to err. Help (-h) is returned as the
// flag set's help error.
base::Status simulateCmd(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The dispatcher's entry: standard output; on an error "simulate: <error>" on
// standard error (nothing more after help) and status 2.
int SimulateCommand(std::span<const std::string> args);

}  // namespace cli
