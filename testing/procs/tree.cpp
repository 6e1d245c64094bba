// proc_tree: starts a grandchild in a session of its own (so it leaves the process
// group), prints "<grandchild pid>\n" and sleeps; the grandchild sleeps too.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main() {
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::setsid();
    for (;;) ::pause();
  }
  std::printf("%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  for (;;) ::pause();
}
