// The real llama.cpp build that tests may use: the folder named by DV_LLAMA_DIR, with its
// programs in bin/ (or in the folder itself) and the tiny model in models/.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

namespace testkit {

struct RealLlama {
  std::filesystem::path bin;    // the folder holding the programs
  std::filesystem::path model;  // models/tiny-random-llama.gguf
};

// The build, or nullopt when DV_LLAMA_DIR is unset. `program` names the program whose
// place decides between bin/ and the folder itself. The environment is left alone: the
// programs the code under test starts get their thread settings from that code, as users'
// do.
inline std::optional<RealLlama> FindRealLlama(std::string_view program) {
  const char* dir = std::getenv("DV_LLAMA_DIR");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  const std::filesystem::path root(dir);
  return RealLlama{std::filesystem::exists(root / "bin" / program) ? root / "bin" : root,
                   root / "models" / "tiny-random-llama.gguf"};
}

}  // namespace testkit
