// Helpers of the local-inference tests: the fake llama-server and velmor-asr put into a
// scratch data folder where the runners look for them, and what the fakes recorded.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/kit/scratch.h"

namespace velmor::localtest {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testkit::eventually;
using ::testkit::Scratch;

inline fs::path testsDir() {
  const char* dir = std::getenv("DV_TESTS_DIR");
  return dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe").parent_path();
}

// Links the fake program into place and writes its script.
inline void linkFake(const std::string& fake, const fs::path& at, const json& script) {
  fs::create_directories(at.parent_path());
  std::error_code ec;
  fs::remove(at, ec);
  fs::create_symlink(testsDir() / fake, at);
  std::ofstream(at.string() + ".fake.json") << script.dump();
}

// The JSON lines of a file the fakes append to, oldest first.
inline std::vector<json> lines(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

inline bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace velmor::localtest
