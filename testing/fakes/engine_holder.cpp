// engine_holder DIR: stands in for a node. Starts DIR/llama-server the way the node starts
// its engine, then waits to be killed; its tests kill it by force and look for the engine.
#include <unistd.h>

#include <cstdio>

#include "dravok/node/engine/engine.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  wire::Assignment a;
  a.Model = "held";
  auto p = node::startEngine(argv[1], "/none.gguf", false, {}, 1, a);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>((*p)->Pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
