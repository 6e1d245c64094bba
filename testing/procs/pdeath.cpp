// proc_pdeath yes|no: starts /bin/sleep through platform::Spawn, with die_with_parent
// set when the argument is "yes", prints "<child pid>\n" and sleeps.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::SpawnOptions opts;
  opts.argv = {"/bin/sleep", "1000"};
  opts.die_with_parent = std::strcmp(argv[1], "yes") == 0;
  auto child = platform::Spawn(std::move(opts));
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->Pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
