// The engine option of the node and the small process runner every probe step uses.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/result.h"
#include "base/time.h"

namespace node {

// The repeatable -engine option: engine name to location. A location is a llama.cpp build
// folder, "sdcpp:" and a stable-diffusion.cpp folder, or the http:// or https:// address of
// a running ComfyUI. A name that starts with "cpu" marks a CPU-only llama.cpp build.
class engineFlag : public base::FlagValue {
 public:
  // Cuts "name=location" at the first "="; both sides must be non-empty. A repeated name
  // replaces the earlier location.
  base::Status Set(std::string_view text) override;
  // "map[a:dir b:sdcpp:x]", pairs sorted by name.
  std::string String() const override;
  std::string ZeroString() const override { return "map[]"; }
  // True when some location is a llama.cpp folder, so a reference model is needed.
  bool needsRef() const;

  std::map<std::string, std::string> engines;
};

// The location forms of the engine option.
bool IsComfyLocation(std::string_view location);
inline constexpr std::string_view kSDPrefix = "sdcpp:";

// The program file of an engine folder: the folder joined with the name and the
// platform's executable suffix.
std::filesystem::path exe(const std::filesystem::path& folder, std::string_view program);

// Time limit of one tool run, and of "nvidia-smi -L".
inline constexpr base::Duration kToolLimit = std::chrono::seconds(300);
inline constexpr base::Duration kListGPUsLimit = std::chrono::seconds(20);
// The most output a run keeps; more is an error.
inline constexpr size_t kToolOutputCap = 4 << 20;

// Runs program with args (no shell) and returns its standard output, or standard output
// and standard error interleaved when combined. A program that cannot start, ends with a
// non-zero status, writes more than kToolOutputCap or outlives the limit gives an error; on
// the limit or a stop request the program is killed with its whole process tree, so a
// child it started cannot keep the output open.
base::Result<std::string> run(std::stop_token stop, bool combined, const std::string& program,
                              const std::vector<std::string>& args, base::Duration limit = kToolLimit);

}  // namespace node
