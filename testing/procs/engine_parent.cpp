// proc_engine_parent: starts /bin/sleep as a local engine (velmor::spawnEngine and
// attachEngine), prints "<engine pid>\n" and sleeps, so a test can kill it by force and
// watch the engine end with it.
#include <unistd.h>

#include <cstdio>

#include "client/share/procs/procs.h"

int main() {
  platform::SpawnOptions opts;
  opts.argv = {"/bin/sleep", "1000"};
  auto child = velmor::spawnEngine(std::move(opts));
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return 1;
  }
  if (auto st = velmor::attachEngine(&*child); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->Pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
