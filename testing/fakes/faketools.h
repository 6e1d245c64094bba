// Puts scripted stand-ins for outside tools (llama-cli, llama-bench, nvidia-smi, ...) into a
// folder for a test; see faketool.cpp for what the stand-in does.
//
//   faketools::Install(dir, "llama-cli", {{.args = {{"--list-devices"}}, .out = "..."}});
//   ... run the code under test with dir as the engine folder ...
//   auto calls = faketools::Calls(dir, "llama-cli");
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace faketools {

struct Case {
  std::optional<std::vector<std::string>> args;  // nullopt: any arguments
  std::string out;                               // written to standard output
  std::string err;                               // written to standard error
  int exit = 0;
  int delay_ms = 0;     // waited after writing, before exiting
  bool linger = false;  // a child holds the output streams open for delay_ms too
};

// Links the fake tool into dir under name (replacing what was there) and writes its
// script. The fake program is found through DV_TESTS_DIR. Aborts the test program when
// that fails, since no test could go on.
void Install(const std::filesystem::path& dir, std::string_view name, const std::vector<Case>& cases);

// The argument lists of every call made so far, oldest first.
std::vector<std::vector<std::string>> Calls(const std::filesystem::path& dir, std::string_view name);

// The process IDs of every call's fake and lingering child.
std::vector<pid_t> Pids(const std::filesystem::path& dir, std::string_view name);

}  // namespace faketools
