// Runs programs for the tests in this folder: the built dravok and the openssl tool,
// each in a scratch folder, with both output streams kept apart.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace runtest {

struct Run {
  int status = -1;
  std::string out, err;
};

// Runs argv[0] (looked up on PATH unless it has a slash) with dir as working folder.
Run Program(const std::vector<std::string>& argv, const std::filesystem::path& dir);
// Runs the dravok program under test (from DV_BIN_DIR) in dir.
Run Dravok(const std::vector<std::string>& args, const std::filesystem::path& dir);

// A scratch folder removed when the object goes.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The file's content, or "" when it cannot be read.
std::string Read(const std::filesystem::path& p);
// Permission bits of the file or folder.
unsigned Mode(const std::filesystem::path& p);

}  // namespace runtest
