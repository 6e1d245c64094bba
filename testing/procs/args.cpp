// proc_args: writes each argument after the program name, each followed by a NUL.
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (::write(1, argv[i], std::strlen(argv[i]) + 1) < 0) return 1;
  }
  return 0;
}
