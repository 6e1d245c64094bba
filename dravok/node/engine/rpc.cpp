/*
 * Runs the RPC server process of a pipeline worker and tells whether its port accepts connections.
 * startRPCServer picks the program, builds its arguments with rpcServerArgs and stamps the start
 * time; tcpUp then probes the address from outside, as a started process may not be listening yet.
 * assignmentKey stands apart and turns an assignment into a string to compare.
 */
#include "dravok/node/engine/rpc.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace node {

std::vector<std::string> rpcServerArgs(int port, const std::string& device, bool cache) {
  std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(port)};
  if (!device.empty()) args.insert(args.end(), {"-d", device});
  if (cache) args.push_back("-c");
  return args;
}

base::Result<std::unique_ptr<execProc>> startRPCServer(const std::string& dir, int port, const std::string& device,
                                                       bool cache, std::atomic<int64_t>& started,
                                                       base::Clock& clock) {
  namespace fs = std::filesystem;
  fs::path program = fs::path(dir) / "ggml-rpc-server";
  std::error_code ec;
  // When neither program exists, this name goes to execStart, whose error is returned.
  if (!fs::exists(program, ec)) program = fs::path(dir) / "rpc-server";
  std::vector<std::string> argv = {program.string()};
  for (auto& s : rpcServerArgs(port, device, cache)) argv.push_back(std::move(s));
  auto p = execStart(std::move(argv), {}, {});
  if (!p) return std::unexpected(p.error().Wrap("rpc server"));
  // Stored after a successful start, so a failed one leaves the old value.
  started.store(clock.Now().UnixNano());
  return p;
}

bool tcpUp(const std::string& addr) {
  // The last colon splits "[::1]:5000" into "[::1]" and "5000"; the brackets are removed below for
  // the lookup.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool up = false;
  for (addrinfo* ai = res; ai != nullptr && !up; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      up = true;
    } else if (errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, 1000) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection also ends the poll, so SO_ERROR has to tell success from failure.
        up = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return up;
}

std::string assignmentKey(const wire::Assignment* a) {
  if (a == nullptr) return "";
  std::string k = a->Model + "|" + a->Engine + "|" + a->Role + "|" + a->Head;
  // Order and epoch count; context and slots are left out, so changing them keeps the key.
  for (const auto& p : a->RPC) k += "|" + p.NodeID + "@" + p.Addr + "#" + std::to_string(p.Epoch);
  return k;
}

}  // namespace node
