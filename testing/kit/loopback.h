// Helpers for the net tests: a raw loopback connection and a one-shot latch with a bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <string>
#include <string_view>

namespace net::testing {

inline int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A blocking TCP connection to 127.0.0.1 for writing requests by hand.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  explicit RawConn(int fd, bool) : fd_(fd) {}
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn(RawConn&& o) noexcept : fd_(o.fd_), in_(std::move(o.in_)) { o.fd_ = -1; }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `needle` has been received (or the peer closes, or 10 s pass without data);
  // returns everything received so far.
  std::string ReadUntil(std::string_view needle) {
    while (in_.find(needle) == std::string::npos) {
      if (!ReadSome()) break;
    }
    return in_;
  }
  // Reads until the peer closes.
  std::string ReadAll() {
    while (ReadSome()) {
    }
    return in_;
  }
  // True when the peer closed the connection (waits up to 10 s).
  bool WaitClosed() {
    while (ReadSome()) {
    }
    return eof_;
  }
  const std::string& received() const { return in_; }
  void Consume() { in_.clear(); }

 private:
  bool ReadSome() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// A flag one thread sets and another waits for, with a 10 s bound so a broken test fails
// instead of hanging.
class Latch {
 public:
  void Set() {
    std::lock_guard l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return set_; });
  }
  void Reset() {
    std::lock_guard l(mu_);
    set_ = false;
  }
  bool IsSet() {
    std::lock_guard l(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

inline int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

inline void RaiseOpenFiles(rlim_t want) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < want) {
    r.rlim_cur = std::min(want, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace net::testing
