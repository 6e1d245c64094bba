// dravok conformance: the command that runs the engine conformance suite
// (dravok/conformance/) on one described engine and prints its rows.
#pragma once

#include <span>
#include <string>

namespace cli {

// The dispatcher's entry: 0 when nothing failed, 1 when a row failed, 2 on bad input.
int ConformanceCommand(std::span<const std::string> args);

}  // namespace cli
