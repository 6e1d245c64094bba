// A stand-in for llama.cpp's RPC server (rpc-server, or ggml-rpc-server under that name):
// listens at -H host -p port and echoes what each connection sends. Its arguments go to
// "<program path>.fake.calls" as one line, separated by spaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string host = "127.0.0.1";
  int port = 50052;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-H") host = args[i + 1];
    if (args[i] == "-p") port = std::atoi(args[i + 1].c_str());
  }
  {
    std::ofstream calls(std::string(argv[0]) + ".fake.calls", std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) calls << (i ? " " : "") << args[i];
    calls << "\n";
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    std::perror("fake rpc-server: listen");
    return 1;
  }
  std::fprintf(stderr, "fake rpc-server: listening on %s:%d\n", host.c_str(), port);
  std::fflush(stderr);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        if (::write(c, buf, static_cast<size_t>(n)) != n) break;
      }
      ::close(c);
    }).detach();
  }
}
