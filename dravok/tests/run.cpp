/*
 * Starts child processes for the tests and gives back their exit status and output. One-shot runs
 * go through Program, which sends both streams to files in a throwaway Scratch folder, waits, and
 * reads them back; Dravok only puts the binary's path in front. ControllerProcess instead keeps
 * the child running, polls its port through Accepts until it answers, and leaves its stream files
 * in the caller's folder so they can be read at any moment, even after Stop.
 */
#include "dravok/tests/run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fstream>

#include "base/files.h"
#include "platform/process.h"

namespace runtest {

namespace fs = std::filesystem;

Run Program(const std::vector<std::string>& argv, const fs::path& dir) {
  static std::atomic<int> counter{0};
  const int n = counter++;
  Scratch streams;
  const fs::path out = streams / ("out" + std::to_string(n)), err = streams / ("err" + std::to_string(n));
  platform::SpawnOptions opts;
  opts.argv = argv;
  opts.dir = dir;
  opts.stdout_sink = platform::Sink::File(out);
  opts.stderr_sink = platform::Sink::File(err);
  opts.die_with_parent = true;
  Run run;
  auto proc = platform::Spawn(std::move(opts));
  if (!proc) {
    // A failed spawn leaves status at -1 and puts the reason in err, so callers that print err on
    // a mismatch show it.
    run.err = "spawn: " + proc.error().message();
    return run;
  }
  // Wait comes before the reads, so the files hold what the program wrote up to its end; they go
  // with streams on return.
  run.status = proc->Wait().code;
  run.out = Read(out);
  run.err = Read(err);
  return run;
}

Run Dravok(const std::vector<std::string>& args, const fs::path& dir) {
  const char* bin_dir = std::getenv("DV_BIN_DIR");
  // Made absolute against the test's own working folder, because the child runs in dir, where a
  // relative "bin/dravok" would point elsewhere.
  std::vector<std::string> argv = {fs::absolute(fs::path(bin_dir ? bin_dir : "bin") / "dravok").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Program(argv, dir);
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct ControllerProcess::State {
  std::optional<platform::Process> proc;
  fs::path out, err;
};

ControllerProcess::ControllerProcess(const std::vector<std::string>& args, const fs::path& dir, int port,
                                     std::vector<std::string> env)
    : st_(std::make_unique<State>()) {
  static std::atomic<int> counter{0};
  // The number grows across the whole test process, so two controllers started in one folder write
  // to different files.
  const std::string tag = "controller" + std::to_string(counter++);
  st_->out = dir / (tag + ".out");
  st_->err = dir / (tag + ".err");
  const char* bin_dir = std::getenv("DV_BIN_DIR");
  platform::SpawnOptions o;
  o.argv = {fs::absolute(fs::path(bin_dir ? bin_dir : "bin") / "dravok").string(), "controller"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  o.env = std::move(env);
  o.stdout_sink = platform::Sink::File(st_->out);
  o.stderr_sink = platform::Sink::File(st_->err);
  o.die_with_parent = true;
  auto proc = platform::Spawn(std::move(o));
  if (!proc) {
    // Written to the error file so that Err() reports it; proc stays empty, hence pid() is 0 and
    // alive() false.
    std::ofstream(st_->err, std::ios::app) << "spawn: " << proc.error().message() << "\n";
    return;
  }
  st_->proc.emplace(std::move(*proc));
  // Bounded only so that a broken start cannot hang the test.
  for (int i = 0; i < 2000 && !ready_; ++i) {
    // A controller that has already ended cannot become ready, so the wait stops early and ready_
    // stays false.
    if (st_->proc->Poll()) return;
    ready_ = Accepts(port);
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ControllerProcess::~ControllerProcess() { Stop(); }

void ControllerProcess::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop.
  if (!st_->proc) return;
  st_->proc->KillTree();
  st_->proc->Wait();
  st_->proc.reset();
}

int ControllerProcess::pid() const { return st_->proc ? st_->proc->Pid() : 0; }

bool ControllerProcess::alive() const { return st_->proc && !st_->proc->Poll(); }

std::string ControllerProcess::Out() const { return Read(st_->out); }
std::string ControllerProcess::Err() const { return Read(st_->err); }

Scratch::Scratch() {
  std::string tmpl = (fs::temp_directory_path() / "dravok-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

Scratch::~Scratch() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string Read(const fs::path& p) { return base::ReadFile(p).value_or(""); }

unsigned Mode(const fs::path& p) {
  struct stat st;
  // The mask keeps the set-ID and sticky bits too; 0 also stands for a file that cannot be
  // examined.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace runtest
