// The command table of dravok and the dispatcher.
//
// A command gets the arguments after its name. Most commands are written as a
// body that returns base::Status and are wrapped with StandardCommand, which
// turns an error into the one ERROR record (message = the command's name,
// attribute err) and exit status 1. Commands with their own exit conventions
// return the status directly. Wiring a command in is one line in the table in
// commands.cpp:
//
//   {"id", true, StandardCommand("id", node::IdCommand)},
//
// A command defines its flags on a base::FlagSet named after itself with
// base::ErrorHandling::kExitOnError, parses the arguments, and calls Usage() when
// a required flag is empty.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {
class FlagSet;
}

namespace cli {

// Runs a command on the arguments after its name; returns the exit status.
using CommandFn = std::function<int(std::span<const std::string> args)>;
// A command body in the common shape: nothing on success, the error on failure.
using CommandBody = std::function<base::Status(std::span<const std::string> args)>;

struct Command {
  std::string_view name;
  CommandFn run;  // empty while the command is not built; its name then counts as unknown
};

// The 26 command names, in table order.
std::span<const Command> Commands();
// The command with exactly this name (case matters), or nullptr.
const Command* FindCommand(std::string_view name);

// Runs the command named by args[0] with the rest of args. No argument, an
// unknown name or a command not built yet calls Usage().
int Dispatch(std::span<const std::string> args);

// Wraps a body: success is status 0; an error goes through CommandFailed.
CommandFn StandardCommand(std::string_view name, CommandBody body);
// Logs the ERROR record for a failed command and returns status 1.
int CommandFailed(std::string_view name, const base::Error& err);

// Writes a command's result to standard output and flushes it; a failed write is an
// error, so a result that never arrived is not reported as success.
base::Status PrintResult(std::string_view text);

// The general usage text, without the final line feed.
std::string_view UsageText();
// Writes the usage text and a line feed to standard error and exits with status 2.
[[noreturn]] void Usage();
// For a command whose required flag is missing: writes "<command>: <problem>", then the
// command's own flag list, to standard error and exits with status 2, so the operator
// reads which flag to give instead of a refusal from the server.
[[noreturn]] void UsageOf(base::FlagSet& flags, std::string_view problem);

}  // namespace cli
