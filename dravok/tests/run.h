// Runs programs for the tests in this folder: the built dravok and the openssl tool,
// each in a scratch folder, with both output streams kept apart.
#pragma once

#include <filesystem>
#include <memory>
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

// Whether something accepts TCP connections on the loopback port.
bool Accepts(int port);

// A `dravok controller` started in dir with the arguments after the command name and
// the extra environment entries; it serves until the object goes (killed then).
// Standard output and error go to dir/<tag>.out and dir/<tag>.err.
class ControllerProcess {
 public:
  ControllerProcess(const std::vector<std::string>& args, const std::filesystem::path& dir, int port,
                    std::vector<std::string> env = {});
  ~ControllerProcess();
  ControllerProcess(const ControllerProcess&) = delete;
  ControllerProcess& operator=(const ControllerProcess&) = delete;
  // Kills it and waits for it to end.
  void Stop();
  // True once the port accepted a connection while the process ran.
  bool ready() const { return ready_; }
  // Its process ID (0 when it did not start), and whether it still runs.
  int pid() const;
  bool alive() const;
  std::string Out() const;
  std::string Err() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
  bool ready_ = false;
};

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
