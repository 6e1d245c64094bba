/*
 * Runs a SOCKS5 proxy on a loopback port, with one accepting thread and one more thread per
 * connection. A connection thread reads the greeting and the CONNECT request, records them,
 * answers from its own copy of the script and then relays bytes to a loopback target. The script,
 * name map, exchanges, open descriptors and thread list are shared under mu_, while closing_ is an
 * atomic flag that the accept and relay loops keep checking. A script must be set before the
 * client connects, and a name must be mapped before its request arrives.
 */
#include "testing/socks/fakesocks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fakesocks {

namespace {

// TCP may deliver a message in pieces, so this loops until exactly n bytes are in. The 10-second
// limit applies to each wait, not to the whole read; a timeout, an end of stream and an error all
// give false.
bool ReadN(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// send may take only part of the data, so the rest is retried. MSG_NOSIGNAL turns a write to a
// departed peer into an error instead of a SIGPIPE that would kill the test process.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Connects to a loopback "a.b.c.d:port" or "[::1]:port"; -1 on failure or when the
// address is not loopback.
int DialLoopback(const std::string& target) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080" despite the
  // colons in the address.
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = target.substr(0, colon);
  int port = std::atoi(target.c_str() + colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_storage ss{};
  socklen_t len = 0;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return -1;
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr = v4;
    len = sizeof *a;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return -1;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = v6;
    len = sizeof *a;
  } else {
    return -1;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways on the calling thread. An end of stream or an error on either side ends
// both directions, and the 200 ms poll limit bounds how long a set closing flag goes unnoticed
// while the line is idle.
void Relay(int a, int b, const std::atomic<bool>& closing) {
  char buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!closing) {
    if (::poll(p, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

FakeSocks::FakeSocks() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is zero, so the system picks a free one and getsockname reads it back for Addr.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "fakesocks: cannot listen: %s\n", std::strerror(errno));
    std::abort();
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeSocks::~FakeSocks() { Close(); }

std::string FakeSocks::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeSocks::SetScript(Script s) {
  std::lock_guard l(mu_);
  script_ = std::move(s);
}

void FakeSocks::Map(const std::string& name, const std::string& target) {
  std::lock_guard l(mu_);
  map_[name] = target;
}

std::vector<Exchange> FakeSocks::Exchanges() const {
  std::lock_guard l(mu_);
  return exchanges_;
}

void FakeSocks::ClearExchanges() {
  std::lock_guard l(mu_);
  exchanges_.clear();
}

void FakeSocks::Close() {
  // Only the first call does the work, so the destructor may follow an explicit Close.
  if (closing_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before threads_ is taken, so no connection thread can be added
  // afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    // Shutdown wakes threads waiting on their client; each thread still closes its own descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they are joined without mu_, which each of them needs to
    // finish; joining under the lock would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeSocks::AcceptLoop() {
  while (!closing_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard l(mu_);
    if (closing_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    // The new thread first takes mu_ in Serve, so it waits until both its descriptor and its
    // thread object are listed.
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

size_t FakeSocks::Record(Exchange e) {
  std::lock_guard l(mu_);
  exchanges_.push_back(std::move(e));
  return exchanges_.size() - 1;
}

void FakeSocks::Update(size_t index, const Exchange& e) {
  std::lock_guard l(mu_);
  // ClearExchanges may have emptied the list since Record gave out this index; an index past the
  // end is dropped.
  if (index < exchanges_.size()) exchanges_[index] = e;
}

void FakeSocks::Serve(int fd) {
  Script script;
  {
    std::lock_guard l(mu_);
    script = script_;
  }
  // Unlisting and closing happen under one lock, so Close can't shut down a descriptor number that
  // the system has already reused.
  auto done = [&] {
    std::lock_guard l(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  Exchange ex;
  char head[2];
  if (!ReadN(fd, head, 2)) return done();
  // The second greeting byte counts the method bytes that follow. The cast through unsigned char
  // keeps 0x80 at 128 instead of a negative size.
  std::string methods(static_cast<size_t>(static_cast<unsigned char>(head[1])), '\0');
  if (!methods.empty() && !ReadN(fd, methods.data(), methods.size())) return done();
  ex.greeting = std::string(head, 2) + methods;
  // Recorded before the reply, so a test sees the greeting even when the script refuses the
  // client.
  const size_t index = Record(ex);
  // Any scripted reply other than the two bytes 05 00 is still sent, but then ends the connection.
  if (!SendAll(fd, script.greeting_reply) || script.greeting_reply != std::string("\x05\x00", 2)) return done();

  char req[4];
  if (!ReadN(fd, req, 4)) return done();
  ex.connect = true;
  ex.address_type = static_cast<unsigned char>(req[3]);
  if (ex.address_type == 1) {
    char a[4];
    if (!ReadN(fd, a, 4)) return done();
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, a, text, sizeof text);
    ex.host = text;
  } else if (ex.address_type == 4) {
    char a[16];
    if (!ReadN(fd, a, 16)) return done();
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, a, text, sizeof text);
    ex.host = text;
  } else if (ex.address_type == 3) {
    char n;
    if (!ReadN(fd, &n, 1)) return done();
    ex.host.resize(static_cast<unsigned char>(n));
    if (!ex.host.empty() && !ReadN(fd, ex.host.data(), ex.host.size())) return done();
  } else {
    // Without a known type the address length is unknown, so the port can't be located; the
    // exchange is kept and no answer is sent.
    Update(index, ex);
    return done();
  }
  char pb[2];
  if (!ReadN(fd, pb, 2)) return done();
  // The port arrives high byte first: 0x1f 0x90 gives 0x1f90, which is 8080.
  ex.port = (static_cast<unsigned char>(pb[0]) << 8) | static_cast<unsigned char>(pb[1]);

  int code = script.reply_code;
  int up = -1;
  // A scripted failure code skips the lookup and the dial, leaving target empty.
  if (code == 0) {
    {
      std::lock_guard l(mu_);
      auto it = map_.find(ex.host);
      if (it != map_.end()) ex.target = it->second;
    }
    // An unmapped numeric address is its own target, with IPv6 bracketed for DialLoopback: ::1 and
    // port 80 give "[::1]:80".
    if (ex.target.empty() && ex.address_type != 3)
      ex.target = (ex.address_type == 4 ? "[" + ex.host + "]" : ex.host) + ":" + std::to_string(ex.port);
    if (ex.target.empty() || (up = DialLoopback(ex.target)) < 0) {
      code = ex.target.empty() ? 4 : 5;
      ex.target.clear();
    }
  }
  // Updated before the answer goes out, so a client that has its answer can already find the
  // target in Exchanges.
  Update(index, ex);

  std::string answer;
  answer.push_back(static_cast<char>(script.reply_version));
  answer.push_back(static_cast<char>(code));
  answer.push_back('\0');
  answer.push_back(static_cast<char>(script.bound_type));
  // Each form ends in a two-byte port: 4 + 2 bytes for IPv4, 16 + 2 for IPv6, and 1 length byte +
  // 9 + 2 for "localhost".
  if (script.bound_type == 1) answer.append(std::string("\x7f\x00\x00\x01\x00\x00", 6));
  else if (script.bound_type == 4) answer.append(std::string(18, '\0'));
  else if (script.bound_type == 3) answer.append(std::string("\x09localhost\x00\x00", 12));
  else answer.append(std::string(6, '\0'));  // some bytes of an address no client can read
  if (script.short_reply) answer.resize(2);
  const bool known_type = script.bound_type == 1 || script.bound_type == 3 || script.bound_type == 4;
  // SendAll stands first so that failure answers are sent too; relaying needs a complete,
  // successful answer.
  const bool ok = SendAll(fd, answer) && code == 0 && !script.short_reply && known_type && up >= 0;
  if (ok) Relay(fd, up, closing_);
  if (up >= 0) ::close(up);
  done();
}

}  // namespace fakesocks
