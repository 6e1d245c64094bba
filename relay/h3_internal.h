// What the HTTP/3 server's connections, streams and response writers share. Internal to
// the server.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "net/worker_pool.h"
#include "pki/cert.h"
#include "pki/identity.h"
#include "relay/h3_server.h"

namespace relay {

namespace h3 {

// Body bytes buffered before a write sends the head, and before it waits for the peer.
constexpr size_t kAutoFlush = 32 * 1024;
constexpr size_t kWriteBacklog = 256 * 1024;

struct Conn;
struct Stream;

// The libraries' clock: steady time in nanoseconds.
inline ngtcp2_tstamp Timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Calls F and turns an exception into Fail: no exception may unwind through the C
// libraries' frames that call back into this code.
template <auto F, auto Fail>
struct Guard;
template <class R, class... A, R (*F)(A...), auto Fail>
struct Guard<F, Fail> {
  static R Call(A... a) noexcept {
    try {
      return F(a...);
    } catch (...) {
      return static_cast<R>(Fail);
    }
  }
};

// nghttp3's reader of a response body: hands over the stream's pending chunks, marks
// the end once the handler has finished (leaving room for trailers).
nghttp3_ssize ReadData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void*,
                       void* stream_user_data);

}  // namespace h3

// Where writers send their wake-ups; cut off when serving ends, so a parked answer that
// outlives the server wakes nothing.
struct KickTarget {
  std::mutex mu;
  H3Server::Impl* srv = nullptr;
};


struct H3Server::Impl : PacketSink {
  Impl(std::shared_ptr<pki::Identity> id, UDPTransport& tr, net::Service svc, H3Settings st);
  ~Impl() override;

  // PacketSink
  void OnPacket(std::span<const uint8_t> pkt, const UDPAddr& from) override;
  void OnTick() override;
  std::chrono::steady_clock::time_point NextDeadline() override;

  base::Status Serve(std::stop_token stop);
  // Runs fn on the transport's thread and waits for it (runs it here once that thread has
  // ended).
  void RunOnLoop(std::function<void()> fn);

  h3::Conn* Accept(std::span<const uint8_t> pkt, const UDPAddr& from);
  void Remove(h3::Conn* c);
  // Sends a Retry for an Initial whose client has not proven its address.
  void SendRetry(const ngtcp2_pkt_hd& hd, const UDPAddr& from);
  // The connection finished its handshake (or went before it did).
  void HandshakeEnded(h3::Conn* c);
  void Dispatch(std::shared_ptr<h3::Stream> s, net::Handler h);
  void Kick(const std::shared_ptr<h3::Stream>& s);
  void OnKick(const std::shared_ptr<h3::Stream>& s);

  std::shared_ptr<pki::Identity> id;
  UDPTransport& tr;
  std::shared_ptr<KickTarget> kicks = std::make_shared<KickTarget>();
  net::Service svc;
  H3Settings st;
  uint8_t reset_secret[32];
  uint8_t token_secret[32];

  // Loop thread only.
  std::map<std::string, h3::Conn*> by_cid;
  std::list<std::unique_ptr<h3::Conn>> conns;
  bool accepting = true;
  // Connections in their handshake, in all and per source IP address.
  size_t handshaking = 0;
  std::map<std::string, size_t> handshakes_by_source;

  // Requests dispatched whose stream has not closed.
  std::mutex mu;
  std::condition_variable cv;
  int open_requests = 0;
  // Handlers dispatched that have not returned (running or waiting for a worker).
  std::atomic<int> busy{0};
  // Last, so its threads are joined before anything they use goes.
  std::unique_ptr<net::WorkerPool> pool;
};

namespace h3 {

// One request stream. The loop thread owns the request side and the bytes handed to
// nghttp3; the handler's thread and the loop share the response state under mu.
struct Stream : std::enable_shared_from_this<Stream> {
  int64_t id = 0;
  H3Server::Impl* srv = nullptr;  // loop only
  std::shared_ptr<KickTarget> kicks;
  Conn* conn = nullptr;  // loop only; null once the stream or connection closed

  // Request (loop only until dispatched).
  net::Request req;
  size_t limit = 0;
  bool too_big = false;
  size_t header_bytes = 0;  // field section size as HTTP/3 counts it
  bool header_too_big = false;
  bool dispatched = false;
  bool bad = false;

  // Response, under mu.
  std::mutex mu;
  std::condition_variable cv;
  net::Headers header, trailers;
  int status = 0;
  bool head_out = false;  // the head may be sent
  bool flushed = false;   // sent before the handler finished
  bool finished = false;
  bool aborted = false;
  bool gone = false;
  bool parked = false;
  bool kick_pending = false;
  std::deque<std::string> pending;
  size_t pending_bytes = 0;
  std::stop_source stop;

  // Loop only.
  bool submitted = false;
  bool trailers_sent = false;
  bool eof = false;
  std::deque<std::string> sent;  // handed to nghttp3, not yet acknowledged
  size_t next_unsent = 0;        // first entry of sent not yet given out as a vector
  size_t front_acked = 0;

  void MarkGone() {
    {
      std::lock_guard<std::mutex> l(mu);
      gone = true;
    }
    cv.notify_all();
    stop.request_stop();
  }
};

struct Conn {
  H3Server::Impl* srv = nullptr;
  ngtcp2_conn* q = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  UDPAddr local;
  ngtcp2_connection_close_error last_error{};
  std::vector<std::string> cids;
  std::map<int64_t, std::shared_ptr<Stream>> streams;
  std::optional<pki::Peer> peer;
  std::vector<std::vector<uint8_t>> peer_der;
  std::string peer_error;
  bool dead = false;
  bool handshaking = false;  // counted in the server's handshakes
  std::string source;        // the client's IP address
  // This connection's handlers that have not returned; shared with the workers, which may
  // finish after the connection is gone.
  std::shared_ptr<std::atomic<int>> busy = std::make_shared<std::atomic<int>>(0);

  ~Conn() {
    if (h3) nghttp3_conn_del(h3);
    if (q) ngtcp2_conn_del(q);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  void Read(std::span<const uint8_t> pkt, const UDPAddr& from);
  void Write();
  void SendClose();
  void HandleExpiry();
  int SetupHTTP3();
  void Fail(int liberr) {
    if (last_error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
        last_error.error_code == 0)
      ngtcp2_connection_close_error_set_transport_error_liberr(&last_error, liberr, nullptr, 0);
    SendClose();
    dead = true;
  }
};

}  // namespace h3

}  // namespace relay
