// A stand-in for an outside command-line tool (llama-cli, llama-bench, nvidia-smi), scripted
// by the test that installs it. The script is the JSON file "<program path>.fake.json" beside
// the program as it was started (argv[0], or the PATH entry that holds it):
//
//   {"cases": [
//     {"args": ["-L"], "stdout": "GPU 0: ...\n", "exit": 0},
//     {"args": ["--query-gpu=...", "--format=csv,noheader,nounits"], "exit": 9},
//     {"stdout": "anything else\n", "stderr": "...", "exit": 1, "delay_ms": 50, "linger": true}
//   ]}
//
// The first case whose "args" equals the arguments exactly answers; a case without "args"
// answers any arguments. A case writes "stdout" and "stderr", waits "delay_ms" (after writing
// them) and exits with "exit". With "linger" it first starts a child that holds both output
// streams open and sleeps as long, so a caller that waits for the streams to close would hang.
// Every call appends its arguments as one JSON array line to "<program path>.fake.calls", and
// the process IDs of the fake and of its lingering child to "<program path>.fake.pids".
// Without a script, or without a matching case, it says so on standard error and exits 97.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The path the program was started under.
std::string InvokedPath(const char* argv0) {
  std::string a = argv0;
  if (a.find('/') != std::string::npos) return a;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + a;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return a;
}

void Append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = InvokedPath(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  Append(self + ".fake.calls", nlohmann::json(args).dump());

  std::ifstream in(self + ".fake.json");
  if (!in) {
    std::fprintf(stderr, "fake tool: no script %s.fake.json\n", self.c_str());
    return 97;
  }
  nlohmann::json script = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
  if (script.is_discarded() || !script.contains("cases") || !script["cases"].is_array()) {
    std::fprintf(stderr, "fake tool: bad script %s.fake.json\n", self.c_str());
    return 97;
  }
  for (const auto& c : script["cases"]) {
    if (c.contains("args") && c["args"].get<std::vector<std::string>>() != args) continue;
    const long delay_ms = c.value("delay_ms", 0L);
    std::string pids = std::to_string(::getpid());
    if (c.value("linger", false)) {
      pid_t child = ::fork();
      if (child == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        std::_Exit(0);
      }
      pids += " " + std::to_string(child);
    }
    Append(self + ".fake.pids", pids);
    WriteAll(1, c.value("stdout", std::string()));
    WriteAll(2, c.value("stderr", std::string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return c.value("exit", 0);
  }
  std::fprintf(stderr, "fake tool: no case for these arguments\n");
  return 97;
}
