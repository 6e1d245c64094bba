/*
 * Runs one UDP socket on a thread of its own and shares it between QUIC and plain program
 * datagrams. Open binds the socket and starts Loop, which polls it next to an eventfd; ReadPackets
 * sorts what arrives, queueing datagrams that start with 0x00 for ReadDatagram and passing the
 * others to the attached sink. Other threads reach the loop by leaving work in posted_ and calling
 * Wake. mu_ guards the queues and flags, while fd_mu_ keeps both descriptors open during a send or
 * a wake.
 */
#include "relay/direct_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/strings.h"
#include "net/resolve.h"
#include "net/server.h"

namespace relay {
namespace {

// Program datagrams kept unread at most; older ones are dropped first.
constexpr size_t kMaxQueued = 64;

// Formats errno as it stands at the call, so it has to run before a close() that may change it.
std::string Errno(std::string_view step) { return base::StrCat(step, ": ", std::strerror(errno)); }

// Splits "host:port", "[v6]:port" or ":port".
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (s.starts_with("[")) {
    auto end = s.find(']');
    // For "[::1]:5" the bracket is at 4, the host is the 3 characters from 1 and the port starts
    // at 6. The size test comes first so that "[::1]" is not read past its end.
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':')
      return base::Err(base::StrCat("address ", s, ": missing port in address"));
    return std::pair{std::string(s.substr(1, end - 1)), std::string(s.substr(end + 2))};
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos)
    return base::Err(base::StrCat("address ", s, ": missing port in address"));
  // A bare IPv6 address is ambiguous: in "::1" the last colon is at 1 with another before it, so
  // it is refused rather than read as host ":" and port "1".
  if (s.substr(0, colon).find(':') != std::string_view::npos)
    return base::Err(base::StrCat("address ", s, ": too many colons in address"));
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

}  // namespace

std::string UDPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return base::StrCat(buf, ":", ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // A mapped address is ten zero bytes, two 0xff bytes, then the IPv4 address, hence the
      // offset of 12.
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, buf, sizeof buf);
      return base::StrCat(buf, ":", ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return base::StrCat("[", buf, "]:", ntohs(a->sin6_port));
  }
  return "";
}

int UDPAddr::Port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

base::Result<UDPAddr> ResolveUDPAddr(std::string_view host_port, base::Clock& clock, base::Time deadline,
                                     std::stop_token stop) {
  auto hp = BASE_TRY(SplitHostPort(host_port));
  auto port = BASE_TRY(net::SplitHostPort(host_port));
  auto addrs = net::Resolve(hp.first, port.second, SOCK_DGRAM, clock, deadline, std::move(stop));
  if (!addrs) return base::Err(base::StrCat("lookup ", host_port, ": ", addrs.error().message()));
  UDPAddr out;
  std::memcpy(&out.ss, &addrs->front().addr, addrs->front().len);
  out.len = addrs->front().len;
  return out;
}

base::Result<UDPAddr> ResolveUDPAddr(std::string_view host_port) {
  auto& clock = base::SystemClock();
  return ResolveUDPAddr(host_port, clock, clock.Now() + kResolveTimeout, {});
}

base::Result<std::unique_ptr<UDPTransport>> UDPTransport::Open(int port) {
  if (port < 0 || port > 65535) return base::Err("udp: bad port");
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return base::Err(Errno("udp: eventfd"));
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int err = errno;
      close(fd);
      fd = -1;
      // A port in use is reported at once; other bind errors, such as a host without IPv6, fall
      // through to the IPv4 socket. close() may change errno, so the saved value is put back for
      // Errno.
      if (err == EADDRINUSE) {
        close(wake);
        errno = err;
        return base::Err(Errno("udp: bind"));
      }
    }
  }
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      close(wake);
      return base::Err(Errno("udp: socket"));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      auto err = base::Err(Errno("udp: bind"));
      close(fd);
      close(wake);
      return err;
    }
  }
  UDPAddr local;
  local.len = sizeof local.ss;
  // With port 0 the kernel picks the port, and here it becomes known. SendTo also relies on the
  // family stored here.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0) {
    auto err = base::Err(Errno("udp: getsockname"));
    close(fd);
    close(wake);
    return err;
  }
  return std::unique_ptr<UDPTransport>(new UDPTransport(fd, wake, local));
}

// Waits until the new thread has stored loop_id_, so OnLoopThread answers correctly from the
// moment Open returns. loop_ is the last member, so the others exist before the thread starts.
UDPTransport::UDPTransport(int fd, int wake_fd, UDPAddr local)
    : fd_(fd), wake_fd_(wake_fd), local_(local) {
  std::mutex started_mu;
  std::condition_variable started;
  bool ready = false;
  loop_ = std::jthread([this, &started_mu, &started, &ready](std::stop_token stop) {
    {
      std::lock_guard<std::mutex> l(started_mu);
      loop_id_ = std::this_thread::get_id();
      ready = true;
      started.notify_all();  // under the lock: the constructor's locals end once it sees ready
    }
    Loop(stop);
  });
  std::unique_lock<std::mutex> l(started_mu);
  started.wait(l, [&] { return ready; });
}

UDPTransport::~UDPTransport() { Close(); }

// The first caller does the work in a fixed order: refuse new work and wake the reader, stop the
// loop, wake it out of poll while the eventfd is still open, join, then close the descriptors.
// Joining is skipped on the loop thread, which would wait for itself.
void UDPTransport::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    posted_.clear();
    if (reader_wake_) reader_wake_->request_stop();
  }
  posted_done_.notify_all();
  loop_.request_stop();
  Wake();
  if (loop_.joinable() && !OnLoopThread()) loop_.join();
  // Taking the lock exclusively waits out sends and wakes in progress; later ones see fds_closed_.
  std::unique_lock<std::shared_mutex> fds(fd_mu_);
  fds_closed_ = true;
  close(fd_);
  close(wake_fd_);
}

bool UDPTransport::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

base::Status UDPTransport::SendTo(std::span<const uint8_t> data, const UDPAddr& to) {
  UDPAddr dst = to;
  // An IPv6 socket reaches IPv4 peers through their mapped form.
  if (local_.ss.ss_family == AF_INET6 && to.ss.ss_family == AF_INET) {
    auto* a4 = reinterpret_cast<const sockaddr_in*>(&to.ss);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = a4->sin_port;
    uint8_t* b = reinterpret_cast<uint8_t*>(&a6.sin6_addr);
    b[10] = 0xff;
    b[11] = 0xff;
    std::memcpy(b + 12, &a4->sin_addr, 4);
    std::memset(&dst.ss, 0, sizeof dst.ss);
    std::memcpy(&dst.ss, &a6, sizeof a6);
    dst.len = sizeof a6;
  } else if (local_.ss.ss_family == AF_INET && to.ss.ss_family == AF_INET6) {
    return base::Err("udp: ipv6 destination on an ipv4 socket");
  }
  std::shared_lock<std::shared_mutex> fds(fd_mu_);
  if (fds_closed_)
    return base::Err(base::StrCat("write udp ", dst.String(), ": use of closed network connection"));
  for (;;) {
    ssize_t n = sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&dst.ss),
                       dst.len);
    if (n >= 0) return base::Ok();
    if (errno == EINTR) continue;
    // A full send buffer drops the datagram, as the network may.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Ok();
    return base::Err(Errno(base::StrCat("write udp ", dst.String())));
  }
}

// Looks at the queue before closed_, stop and the deadline, so datagrams already queued are still
// handed out after a close, and a past deadline makes this a plain poll.
std::optional<UDPTransport::Datagram> UDPTransport::ReadDatagram(base::Clock& clock,
                                                                 base::Time deadline,
                                                                 std::stop_token stop) {
  for (;;) {
    std::stop_source wake;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!datagrams_.empty()) {
        Datagram d = std::move(datagrams_.front());
        datagrams_.pop_front();
        taken_++;
        return d;
      }
      if (closed_ || stop.stop_requested()) return std::nullopt;
      if (clock.Now() >= deadline) return std::nullopt;
      // Published under the same lock as the empty check: a datagram or a Close arriving before
      // the sleep begins finds the pointer and leaves the token already stopped. There is one
      // slot, hence one reader.
      reader_wake_ = &wake;
    }
    {
      std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
      clock.SleepFor(deadline - clock.Now(), wake.get_token());
    }
    std::lock_guard<std::mutex> l(mu_);
    // Cleared under mu_ before wake goes out of scope, since ReadPackets and Close use the pointer
    // under mu_.
    reader_wake_ = nullptr;
  }
}

void UDPTransport::SetSink(PacketSink* sink) {
  // Waiting for the loop from its own thread would hang, so the change is made directly.
  if (OnLoopThread()) {
    sink_ = sink;
    return;
  }
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return;
  bool done = false;
  posted_.push_back([this, sink, &done] {
    sink_ = sink;
    std::lock_guard<std::mutex> g(mu_);
    done = true;
  });
  l.unlock();
  Wake();
  l.lock();
  // Not merely until closed: a loop that already took the work still runs it and writes
  // `done`, so wait until it has, or until the loop has ended without it.
  posted_done_.wait(l, [&] { return done || loop_done_.load(); });
}

void UDPTransport::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    posted_.push_back(std::move(fn));
  }
  Wake();
}

uint64_t UDPTransport::DatagramsReceived() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

uint64_t UDPTransport::DatagramsTaken() const {
  std::lock_guard<std::mutex> l(mu_);
  return taken_;
}

void UDPTransport::Wake() {
  std::shared_lock<std::shared_mutex> fds(fd_mu_);
  if (fds_closed_) return;
  uint64_t one = 1;
  // Writes add up in the eventfd's counter, so several wakes before the loop reads it cost one
  // round.
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;
}

// Runs f; an exception it throws is logged and dropped, so the loop (and the process) goes
// on with the next packet or task.
template <class F>
static void Contained(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    base::log::Error("direct path: caught exception", {{"err", e.what()}});
  } catch (...) {
    base::log::Error("direct path: caught exception");
  }
}

void UDPTransport::ReadPackets() {
  uint8_t buf[65536];
  // The cap gives posted work, ticks and a stop request their turn under steady traffic; poll
  // reports at once whatever is left.
  for (int i = 0; i < 256; i++) {
    UDPAddr from;
    from.len = sizeof from.ss;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from.ss), &from.len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN, or an ICMP error reported on the socket
    }
    // An empty datagram has no first byte; buf[0] would be left from an earlier one.
    if (n == 0) continue;
    if (buf[0] == 0x00) {
      std::lock_guard<std::mutex> l(mu_);
      if (datagrams_.size() >= kMaxQueued) datagrams_.pop_front();
      datagrams_.push_back(Datagram{std::string(reinterpret_cast<char*>(buf), n), from});
      // Counts arrivals, including datagrams dropped later: 65 arriving unread give 65 here and 64
      // in the queue.
      received_++;
      if (reader_wake_) reader_wake_->request_stop();
      continue;
    }
    if (sink_) Contained([&] { sink_->OnPacket(std::span<const uint8_t>(buf, n), from); });
  }
}

void UDPTransport::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int timeout_ms = -1;
    if (sink_) {
      auto next = sink_->NextDeadline();
      auto now = std::chrono::steady_clock::now();
      if (next != std::chrono::steady_clock::time_point::max()) {
        // Rounded up so that poll does not return just before the deadline and spin: 1.2 ms gives
        // 2. A past deadline gives 0, and the wait is capped at a minute.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeout_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
      }
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = poll(fds, 2, timeout_ms);
    if (rc < 0 && errno != EINTR) break;
    if (stop.stop_requested()) break;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      ssize_t n = read(wake_fd_, &v, sizeof v);
      (void)n;
    }
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Taken out under the lock but run without it, because a task may lock mu_ itself, as
      // SetSink's does, or call Post.
      work.swap(posted_);
    }
    for (auto& fn : work) Contained(fn);
    if (!work.empty()) posted_done_.notify_all();
    // A pending socket error keeps raising POLLERR until it is fetched, which recvfrom does.
    if (fds[0].revents & (POLLIN | POLLERR)) ReadPackets();
    if (sink_) Contained([&] { sink_->OnTick(); });
  }
  {
    // Set under mu_ although atomic, so a SetSink caller between testing its condition and
    // sleeping cannot miss the notify.
    std::lock_guard<std::mutex> l(mu_);
    loop_done_.store(true);
  }
  posted_done_.notify_all();
}

}  // namespace relay
