// The client's own exchange for plain HTTP/1.1 to a loopback address (engines, local
// services): blocking sockets, one sendmsg per request and one recv per arriving piece,
// where curl's loop polls the socket several times per exchange. Internal to net::Client,
// which sends everything else through curl.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/client.h"

namespace net::plain {

// Where a request goes: the parsed loopback address and the request line's target.
struct Target {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  std::string key;          // "127.0.0.1:8080", the pool's key and the Host header
  std::string_view target;  // path and query of the URL ("/" when it has none)
  // The Host header when it is not the key (a Unix socket, keyed "unix:<path>": the
  // URL's authority).
  std::string host;
  std::string_view Host() const { return host.empty() ? std::string_view(key) : std::string_view(host); }
};

// The target when the request can take the plain path: an "http" URL naming a loopback
// IP address (127.0.0.0/8 or [::1]) with no user part, and options that need nothing of
// curl (no proxy, no fixed name entries, no low-speed limit) and no Expect header.
std::optional<Target> Eligible(const ClientOptions& opts, const ClientRequest& req);
// The two halves of Eligible: the URL's part (the target's view points into url) and the
// request's (a method that is a plain token, no Expect header).
// With unix_socket set, the URL's authority may be any host name: the connection goes to
// that socket (a path that fits a socket address).
std::optional<Target> EligibleURL(const ClientOptions& opts, std::string_view url,
                                  std::string_view unix_socket = {});
bool EligibleRequest(std::string_view method, const Headers& headers);

// ---- What the blocking exchange and the event loop's (net/loop_client.h) share ----

// How an exchange ended short of a reply.
enum class Fail {
  kNone,
  kConnect,   // no connection (detail says why)
  kTimeout,   // the time limit ran out
  kCanceled,  // the stop token fired
  kTooLarge,  // a captured body past its cap
  kStopped,   // a callback said stop
  kBroken,    // the connection failed or the reply was malformed
  kRetry,     // a kept connection died before any reply byte: try a new one
};

// The error a caller gets for an exchange that ended with f (not kNone), with the kinds
// net::Client gives for curl's; sent_any: some of the request went out.
base::Error Describe(Fail f, std::string_view detail, bool sent_any, std::string_view method, std::string_view url);

// Writes the request head into h (replacing its content): the request line, the fields
// (Content-Length and Transfer-Encoding left out, line breaks in values blanked), Host
// when absent, a Range for a request without a body, and the body's length. Returns
// whether the request carries a body; *close_asked: the fields ask to close after it.
bool BuildHead(std::string& h, std::string_view method, std::string_view target, const Headers& headers,
               std::string_view host_key, std::string_view range, size_t body_size, bool* close_asked);

inline constexpr size_t kHeadLimit = 256 * 1024;  // a reply's head, and its trailers
inline constexpr size_t kChunkLineLimit = 4096;

enum class Framing { kNone, kLength, kChunked, kClose };
struct ReplyHead {
  Framing framing = Framing::kNone;
  uint64_t length = 0;  // for kLength
  bool keep_alive = false;
};
// Parses a reply head (status line to the empty line) into resp's status and headers and
// out's framing; the error text on failure, empty on success. method: the request's.
std::string ParseHead(std::string_view head, std::string_view method, bool close_asked, ClientResponse& resp,
                      ReplyHead& out);
// The size of a chunk's size line (extensions allowed); nothing when malformed.
std::optional<uint64_t> ChunkSize(std::string_view line);

// Bytes read from a connection and not yet taken: [beg, end) of buf.
struct ReadBuffer {
  std::unique_ptr<char[]> buf;
  size_t cap = 0, beg = 0, end = 0;
  size_t avail() const { return end - beg; }
  const char* data() const { return buf.get() + beg; }
  // Room for `n` more bytes at `end`.
  void Reserve(size_t n);
  // The index (from data()) of the '\n' ending the line that starts at `from`, or npos
  // when it has not arrived; and that line without its line end.
  size_t LineEnd(size_t from) const;
  std::string_view Line(size_t from, size_t nl) const;
  // Passes over line ends before a reply's status line, then looks for the whole head
  // (lines up to an empty one). len: its size once it has all arrived, 0 while more must
  // be read; error: why the reply is broken (a head past kHeadLimit, first bytes that
  // cannot begin a status line), empty otherwise.
  struct HeadScan {
    size_t len = 0;
    std::string_view error;
  };
  HeadScan ScanHead();
};

// Kept connections per address.
class Pool {
 public:
  Pool();
  ~Pool();
  struct Conn;
  std::unique_ptr<Conn> Take(const std::string& key);
  void Give(const std::string& key, std::unique_ptr<Conn> c, size_t cap);

 private:
  struct Idle;
  std::unique_ptr<Idle> idle_;
};

// What the caller wants of the body: captured up to `cap` (Do), or streamed.
struct Sink {
  const HeadCallback* on_head = nullptr;
  const BodyCallback* on_body = nullptr;
  bool capture = false;
  size_t cap = 0;
};

// One exchange, with the errors and kinds net::Client gives for curl's.
base::Result<ClientResponse> Run(Pool& pool, const ClientOptions& opts, const ClientRequest& req, const Target& to,
                                 const Sink& sink);

// Exchanges whose bodies are captured (as Client::Do's): each request is sent on a
// connection of its own before any reply is read, so they are all in flight at once. A
// kept connection found dead is replaced as Run does. Results in the order of the
// requests; tos[i] is reqs[i]'s target. on_head (when set) is called with i and the head
// of reply i once it is read, before its body.
std::vector<base::Result<ClientResponse>> RunAll(Pool& pool, const ClientOptions& opts,
                                                 std::span<const ClientRequest* const> reqs, std::span<const Target> tos,
                                                 const std::function<void(size_t, const ClientResponse&)>& on_head);

}  // namespace net::plain
