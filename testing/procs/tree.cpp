// proc_tree: starts a grandchild in a session of its own (so it leaves the process
// group), prints "<grandchild pid>\n" once the grandchild has left, and sleeps; the
// grandchild sleeps too.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main() {
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::setsid();
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 1;
    for (;;) ::pause();
  }
  // Print only after the grandchild is in its own session, so a reader sees it gone
  // from our group.
  char c;
  if (::read(ready[0], &c, 1) != 1) return 1;
  std::printf("%d\n", static_cast<int>(pid));
  std::fflush(stdout);
  for (;;) ::pause();
}
