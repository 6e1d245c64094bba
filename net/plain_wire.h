// What the plain path's two exchanges share, the blocking one (net/plain_client.cpp) and
// the event loop's (net/loop_client.cpp): the request head they write, the reply head and
// chunk lines they read, their read buffer and the errors they end with. Internal to net/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/client.h"

namespace net::plain {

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

}  // namespace net::plain
