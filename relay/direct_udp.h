// The direct path's UDP socket and the one thread that reads it. Datagrams whose first
// byte is 0x00 (address probes, punches) are kept for the program; every other datagram
// is a QUIC packet and goes to the packet sink (the HTTP/3 server) when one is attached.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace relay {

// A UDP address.
struct UDPAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  // "1.2.3.4:5" (also for an IPv4-mapped IPv6 address) or "[::1]:5".
  std::string String() const;
  int Port() const;
};

// Resolves "host:port" / "[v6]:port" for UDP; the first address found wins. A name gets
// until deadline (stop cuts it short); without one, kResolveTimeout.
base::Result<UDPAddr> ResolveUDPAddr(std::string_view host_port, base::Clock& clock, base::Time deadline,
                                     std::stop_token stop);
inline constexpr std::chrono::seconds kResolveTimeout{5};
base::Result<UDPAddr> ResolveUDPAddr(std::string_view host_port);

// The QUIC side of the socket. Every call runs on the transport's thread.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void OnPacket(std::span<const uint8_t> pkt, const UDPAddr& from) = 0;
  // Runs after every round of the loop (packets read, posted work done, a deadline
  // passed): handle timers and send what is due.
  virtual void OnTick() = 0;
  // When OnTick must run at the latest.
  virtual std::chrono::steady_clock::time_point NextDeadline() = 0;
};

class UDPTransport {
 public:
  // A datagram kept for the program.
  struct Datagram {
    std::string data;
    UDPAddr from;
  };

  // Binds on every interface (IPv6 with IPv4 mapped, else IPv4) at port (0 = any free one)
  // and starts the reading thread at once.
  static base::Result<std::unique_ptr<UDPTransport>> Open(int port);
  ~UDPTransport();
  UDPTransport(const UDPTransport&) = delete;
  UDPTransport& operator=(const UDPTransport&) = delete;

  // Stops the thread and closes the socket; waiting reads return. Later calls do nothing.
  void Close();
  bool Closed() const;

  int LocalPort() const { return local_.Port(); }
  const UDPAddr& LocalAddr() const { return local_; }

  // Fails once the transport is closed.
  base::Status SendTo(std::span<const uint8_t> data, const UDPAddr& to);

  // The next program datagram, waiting on clock until deadline; nullopt when the deadline
  // passes, stop fires or the transport closes. One reader at a time.
  std::optional<Datagram> ReadDatagram(base::Clock& clock, base::Time deadline,
                                       std::stop_token stop);

  // Attaches the packet sink (nullptr detaches). Returns once the thread uses the new one,
  // so a detached sink may be destroyed right after.
  void SetSink(PacketSink* sink);
  // Runs fn on the transport's thread (dropped once the transport is closed).
  void Post(std::function<void()> fn);
  bool OnLoopThread() const { return std::this_thread::get_id() == loop_id_; }
  // The thread has ended (after Close): nothing runs on it any more.
  bool LoopDone() const { return loop_done_.load(); }

  // Program datagrams received so far and taken by ReadDatagram so far.
  uint64_t DatagramsReceived() const;
  uint64_t DatagramsTaken() const;

 private:
  UDPTransport(int fd, int wake_fd, UDPAddr local);
  void Loop(std::stop_token stop);
  void Wake();
  void ReadPackets();

  int fd_;
  int wake_fd_;
  // Senders hold it shared while they use the descriptors; Close closes them under it, so
  // a send racing a close never reaches a descriptor number the process has reused.
  mutable std::shared_mutex fd_mu_;
  bool fds_closed_ = false;
  UDPAddr local_;
  PacketSink* sink_ = nullptr;  // loop thread only

  mutable std::mutex mu_;
  std::condition_variable posted_done_;
  std::vector<std::function<void()>> posted_;
  std::deque<Datagram> datagrams_;
  std::stop_source* reader_wake_ = nullptr;
  uint64_t received_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;

  std::atomic<bool> loop_done_{false};
  std::thread::id loop_id_;
  std::jthread loop_;
};

}  // namespace relay
