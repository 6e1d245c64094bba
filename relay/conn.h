// Stream connections to relays: a TLS client connection over TCP whose deadlines run on an
// injectable clock, so refresh and handshake limits are testable without waiting.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "pki/cert.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace pki {
class Identity;
class TLSConfig;
}

namespace relay {

// Error texts of connection operations.
inline constexpr std::string_view kErrClosed = "use of closed network connection";
inline constexpr std::string_view kErrTimeout = "i/o timeout";
inline constexpr std::string_view kErrEOF = "EOF";

bool IsTimeout(const base::Error& e);

// A byte stream. Read and Write may run on two threads at once; Close may be called from
// any thread and makes operations that wait fail with kErrClosed.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to buf.size() bytes; 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data.
  virtual base::Status Write(std::string_view data) = 0;
  // Read and write deadline (nullopt clears it); an operation waiting past it fails
  // with kErrTimeout.
  virtual void SetDeadline(std::optional<base::Time> t) = 0;
  virtual void SetReadDeadline(std::optional<base::Time> t) = 0;
  // Whether a read or write deadline is set.
  virtual bool HasDeadline() const = 0;
  // Closes the stream (TLS close_notify when possible). Later calls do nothing.
  virtual void Close() = 0;
  // The peer's address as dialled ("127.0.0.1:4443").
  virtual std::string RemoteAddr() const = 0;
};

// Connects over TCP to addr ("host:port") and completes a TLS handshake with config, all
// within timeout on clock; stop closes the connection at once. The returned connection
// has no deadline and no longer watches stop.
base::Result<std::unique_ptr<Conn>> Dial(std::string_view addr, const pki::TLSConfig& config,
                                         base::Clock& clock, base::Duration timeout,
                                         std::stop_token stop);

// Connects over TCP to addr within timeout on clock, without TLS; the same rules as Dial.
base::Result<std::unique_ptr<Conn>> DialTCP(std::string_view addr, base::Clock& clock, base::Duration timeout,
                                            std::stop_token stop);

// A connection accepted with a TLS server handshake, and its peer as id reads it (nullopt
// for no certificate, or a revoked one).
struct Accepted {
  std::unique_ptr<Conn> conn;
  std::optional<pki::Peer> peer;
  std::optional<pki::Peer> seen;  // the certificate's role and ID, revoked or not (for logs)
};
// Runs the TLS server handshake of ctx on an accepted TCP socket (which it owns from now
// on) within timeout on clock. The returned connection has no deadline.
base::Result<Accepted> AcceptTLS(int fd, std::string remote, SSL_CTX* ctx, const pki::Identity& id,
                                 base::Clock& clock, base::Duration timeout);

// An accepted TCP socket (owned from now on) as a connection without TLS.
base::Result<std::unique_ptr<Conn>> AcceptTCP(int fd, std::string remote, base::Clock& clock = base::SystemClock());

// Reads byte by byte up to the first line feed and returns the bytes before it. After
// limit bytes without a line feed it fails with "line too long"; read errors are
// returned as they are (the end of the stream as kErrEOF).
base::Result<std::string> readLine(Conn& conn, size_t limit);

}  // namespace relay
