#include "dravok/tests/run.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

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
    run.err = "spawn: " + proc.error().message();
    return run;
  }
  run.status = proc->Wait().code;
  run.out = Read(out);
  run.err = Read(err);
  return run;
}

Run Dravok(const std::vector<std::string>& args, const fs::path& dir) {
  const char* bin_dir = std::getenv("DV_BIN_DIR");
  std::vector<std::string> argv = {fs::absolute(fs::path(bin_dir ? bin_dir : "bin") / "dravok").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Program(argv, dir);
}

Scratch::Scratch() {
  std::string tmpl = (fs::temp_directory_path() / "dravok-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

Scratch::~Scratch() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string Read(const fs::path& p) { return base::ReadFile(p).value_or(""); }

unsigned Mode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace runtest
