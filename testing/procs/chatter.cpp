// proc_chatter N: writes N bytes, alternating between standard output and standard
// error in chunks of 1000. The byte at offset i is ChatterByte(i), so a reader can
// check exactly which stretch of the output it kept.
#include <unistd.h>

#include <cstdlib>
#include <string>

static char ChatterByte(size_t i) { return static_cast<char>('!' + (i % 251) % 94); }

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  size_t total = std::strtoull(argv[1], nullptr, 10);
  std::string chunk;
  for (size_t off = 0, n = 0; off < total; off += chunk.size(), ++n) {
    chunk.clear();
    for (size_t i = off; i < total && i < off + 1000; ++i) chunk.push_back(ChatterByte(i));
    int fd = n % 2 == 0 ? 1 : 2;
    for (size_t done = 0; done < chunk.size();) {
      ssize_t w = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (w <= 0) return 1;
      done += static_cast<size_t>(w);
    }
  }
  return 0;
}
