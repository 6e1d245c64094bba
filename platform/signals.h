// Interrupts and terminals.
#pragma once

#include <stop_token>
#include <string>

namespace platform {

// Turns the first SIGINT or SIGTERM into a stop request on the returned token; every call
// returns a token of the same source. After that first signal the default handling comes
// back, so a second interrupt ends a program that hangs while stopping.
std::stop_token StopOnSignals();
// The signal that requested the stop, or 0.
int StopSignal();
// A signal's short name: "SIGTERM", "SIGINT"; "signal N" for one without a name.
std::string SignalName(int sig);

// Whether fd is a terminal.
bool IsTerminal(int fd);

}  // namespace platform
