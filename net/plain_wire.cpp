/*
 * Decides whether a request can go over plain HTTP/1.1 to a loopback address or a Unix socket,
 * writes its head and interprets the bytes that come back. Eligible yields the Target with the
 * address, key and path to use, or nothing, which leaves the request to curl. BuildHead writes the
 * head from such parts. ReadBuffer holds the reply as it arrives, and the length ScanHead reports
 * marks off the text ParseHead takes. ParseHead chooses how the body is delimited, ChunkSize reads
 * the size lines of a chunked one, and Describe turns a failed exchange into an error. No state is
 * shared beyond the arguments and the ReadBuffer.
 */
#include "net/plain_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/strings.h"
#include "net/plain_client.h"
#include "net/transport.h"

namespace net::plain {

namespace {

// Looks for a whole item of a comma-separated list, ignoring case and surrounding space: "close"
// is found in "Foo, Close" but not in "closed".
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (base::EqualFold(base::TrimSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// The target is copied in as it stands, so it must already be free of spaces and line breaks;
// EligibleURL refuses those.
bool BuildHead(std::string& h, std::string_view method, std::string_view target, const Headers& headers,
               std::string_view host_key, std::string_view range, size_t body_size, bool* close_asked) {
  // POST, PUT and PATCH count as having a body even when it is empty, so they send
  // "Content-Length: 0". HEAD drops the body and its length, yet has_body stays true for it when
  // bytes were given, which also keeps the Range out.
  const bool has_body = body_size > 0 || method == "POST" || method == "PUT" || method == "PATCH";
  const bool with_body = has_body && method != "HEAD";
  h.clear();
  h.append(method).append(" ");
  // EligibleURL leaves the target empty or starting with '?' when the URL has no path: "?x=1" goes
  // out as "/?x=1".
  if (target.empty() || target[0] != '/') h += '/';
  h.append(target).append(" HTTP/1.1\r\n");
  bool host = false, has_range = false;
  *close_asked = false;
  for (const auto& [name, value] : headers.fields()) {
    // The length is written below from body_size; a caller's copy could contradict it and make the
    // server misjudge where the request ends.
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding")) continue;
    if (base::EqualFold(name, "Host")) host = true;
    if (base::EqualFold(name, "Range")) has_range = true;
    if (base::EqualFold(name, "Connection") && HasToken(value, "close")) *close_asked = true;
    // Blanking starts at the field's name and runs before the real line end is added, so neither
    // name nor value can start a new line: "a\r\nX: b" becomes "a  X: b".
    const size_t from = h.size();
    h.append(name).append(": ").append(value);
    for (size_t i = from; i < h.size(); ++i)
      if (h[i] == '\r' || h[i] == '\n') h[i] = ' ';
    h.append("\r\n");
  }
  if (!host) h.append("Host: ").append(host_key).append("\r\n");
  // As curl: a range goes with requests without a body only.
  if (!range.empty() && !has_body && !has_range) h.append("Range: bytes=").append(range).append("\r\n");
  if (with_body) h.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
  h.append("\r\n");
  return with_body;
}

// Needs a head holding at least the status line's '\n', as ScanHead measures it. resp is
// overwritten once the status line is accepted, so a later error leaves its status and headers
// filled in.
std::string ParseHead(std::string_view head, std::string_view method, bool close_asked, ClientResponse& resp,
                      ReplyHead& out) {
  size_t nl = head.find('\n');
  std::string_view status = head.substr(0, nl);
  // The checks below read fixed positions: version digits at 5 and 7, the code at 9 to 11.
  // "HTTP/1.1 200", 12 characters with no reason text, is enough.
  if (!status.empty() && status.back() == '\r') status.remove_suffix(1);
  // "HTTP/1.1 200 OK"
  if (status.size() < 12 || !status.starts_with("HTTP/") || status[5] < '0' || status[5] > '9' || status[6] != '.' ||
      status[7] < '0' || status[7] > '9' || status[8] != ' ')
    return "malformed reply: bad status line";
  int code = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (status[i] < '0' || status[i] > '9') return "malformed reply: bad status code";
    code = code * 10 + (status[i] - '0');
  }
  // Below 100 there is no class of reply to frame a body by.
  if (code < 100 || (status.size() > 12 && status[12] != ' ')) return "malformed reply: bad status code";
  resp.status = code;
  resp.headers.clear();
  // HTTP/1.0 closes after a reply unless told otherwise; other versions are treated as keeping the
  // connection open.
  const bool http10 = status[5] == '1' && status[7] == '0';
  std::string connection, te;
  bool have_length = false, bad_length = false;
  uint64_t length = 0;
  for (size_t at = nl + 1; at < head.size();) {
    size_t e = head.find('\n', at);
    std::string_view l = head.substr(at, e - at);
    at = e + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) break;
    // A folded line continues the field before it; it is dropped, and that field keeps its first
    // line only.
    if ((l[0] == ' ' || l[0] == '\t') && !resp.headers.empty()) continue;  // an obsolete folded line
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = base::TrimSpace(l.substr(0, colon));
    const std::string_view value = base::TrimSpace(l.substr(colon + 1));
    resp.headers.Add(name, value);
    if (base::EqualFold(name, "Connection")) {
      // Repeated fields are joined into one list, so a "close" in the second Connection field
      // counts too, and the last transfer coding is found across fields.
      if (!connection.empty()) connection += ',';
      connection.append(value);
    } else if (base::EqualFold(name, "Transfer-Encoding")) {
      if (!te.empty()) te += ',';
      te.append(value);
    } else if (base::EqualFold(name, "Content-Length")) {
      uint64_t v = 0;
      // Eighteen digits stay below 10^18 and fit in 64 bits. A longer value may wrap v, but ok is
      // already false by then.
      bool ok = !value.empty() && value.size() <= 18;
      for (char ch : value) {
        if (ch < '0' || ch > '9') ok = false;
        else v = v * 10 + static_cast<uint64_t>(ch - '0');
      }
      // Repeats of the same length are accepted, 5 and 5 for instance, while 5 and 6 are not. The
      // error is only noted here, because a reply whose framing ignores the length may still pass.
      if (!ok || (have_length && v != length)) bad_length = true;
      have_length = true;
      length = v;
    }
  }
  out = ReplyHead{};
  // A request that asked to close settles it, whatever the server answers.
  out.keep_alive = !close_asked && (http10 ? HasToken(connection, "keep-alive") : !HasToken(connection, "close"));
  // These replies have no body even when they state a length: a HEAD reply with "Content-Length:
  // 500" is followed by no body bytes, and waiting for them would hang.
  if (code < 200 || code == 204 || code == 304 || method == "HEAD") {
    out.framing = Framing::kNone;
  } else if (!te.empty()) {
    // Transfer-Encoding wins over Content-Length. Only a final "chunked" marks the body's end:
    // "gzip, chunked" is read by chunks, "chunked, gzip" until the connection closes.
    std::string_view last = te;
    if (size_t comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
    out.framing = base::EqualFold(base::TrimSpace(last), "chunked") ? Framing::kChunked : Framing::kClose;
  } else if (have_length) {
    if (bad_length) return "malformed reply: invalid Content-Length";
    out.framing = Framing::kLength;
    out.length = length;
  } else {
    out.framing = Framing::kClose;
  }
  // A body that ends with the connection leaves nothing to reuse.
  if (out.framing == Framing::kClose) out.keep_alive = false;
  // After 101 the connection speaks another protocol, so it cannot carry a further HTTP exchange.
  if (code == 101) out.keep_alive = false;
  return {};
}

// Reads leading hex digits up to a blank, a ';' or the line's end: "1a;x=1" gives 26. No digits,
// or another character after them, is malformed.
std::optional<uint64_t> ChunkSize(std::string_view l) {
  uint64_t size = 0;
  size_t i = 0;
  // The loop stops after 16 digits, so size cannot overflow, and 16 digits are then refused; the
  // largest size accepted has 15.
  for (; i < l.size() && i < 16; ++i) {
    const char ch = l[i];
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (d < 0) break;
    size = size * 16 + static_cast<uint64_t>(d);
  }
  if (i == 0 || i > 15 || (i < l.size() && l[i] != ';' && l[i] != ' ' && l[i] != '\t')) return std::nullopt;
  return size;
}

// The kind depends on whether the request may have reached the server: a timeout before anything
// was sent is reported as a connect failure, and a broken connection gets the "sent" kind only
// after some of it went out.
base::Error Describe(Fail f, std::string_view detail, bool sent_any, std::string_view method, std::string_view url) {
  const std::string step = base::StrCat(method, " ", url);
  auto kinded = [&](std::string_view kind) { return base::KindErr(std::string(kind), base::StrCat(step, ": ", detail)).error(); };
  switch (f) {
    case Fail::kNone:
      break;
    case Fail::kCanceled:
      return base::KindErr(std::string(fail::kCanceled), step + ": canceled").error();
    case Fail::kTooLarge:
      return base::Err(step + ": response body too large").error();
    case Fail::kStopped:
      return base::Err(step + ": stopped by callback").error();
    case Fail::kConnect:
      return kinded(fail::kConnect);
    case Fail::kTimeout:
      return sent_any ? kinded(fail::kTimeout) : kinded(fail::kConnect);
    case Fail::kRetry:  // a second kept connection cannot come: the retry is on a new one
    case Fail::kBroken:
      if (detail.empty()) return base::Err(step + ": connection lost").error();
      return sent_any ? kinded(fail::kSent) : base::Err(base::StrCat(step, ": ", detail)).error();
  }
  return base::Err(step + ": connection lost").error();
}

// Tries the cheapest way first: reset when empty, then move unread bytes to the front, then grow.
// With cap 8, beg 2, end 7 and n 4, moving leaves 3 free, so the buffer grows to 16. Views and
// pointers into the buffer taken earlier do not survive a call.
void ReadBuffer::Reserve(size_t n) {
  if (beg == end) beg = end = 0;
  if (cap - end >= n) return;
  if (beg > 0) {
    std::memmove(buf.get(), buf.get() + beg, end - beg);
    end -= beg;
    beg = 0;
    if (cap - end >= n) return;
  }
  size_t next = std::max(cap * 2, end + n);
  auto grown = std::make_unique_for_overwrite<char[]>(next);
  if (end > 0) std::memcpy(grown.get(), buf.get(), end);
  buf = std::move(grown);
  cap = next;
}

// from must not exceed avail(). The result counts from data(), not from the start of buf, so it
// goes stale when beg moves.
size_t ReadBuffer::LineEnd(size_t from) const {
  const void* nl = std::memchr(data() + from, '\n', avail() - from);
  return nl ? static_cast<size_t>(static_cast<const char*>(nl) - data()) : std::string_view::npos;
}

std::string_view ReadBuffer::Line(size_t from, size_t nl) const {
  std::string_view l(data() + from, nl - from);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

// Each call scans again from the first unread byte and keeps no position, so it can simply be
// repeated after every read. Apart from skipped line ends it consumes nothing: the caller must
// advance beg by len.
ReadBuffer::HeadScan ReadBuffer::ScanHead() {
  while (avail() > 0 && (data()[0] == '\r' || data()[0] == '\n')) ++beg;
  size_t at = 0, nl;
  bool complete = false;
  while (avail() > 0 && (nl = LineEnd(at)) != std::string_view::npos) {
    const bool empty = Line(at, nl).empty();
    at = nl + 1;
    if (empty) {
      complete = true;
      break;
    }
  }
  // One read may bring in a whole head past the limit: its size counts, not only what is
  // buffered while it is still incomplete.
  if ((complete ? at : avail()) > kHeadLimit) return {0, "reply head too large"};
  if (complete) return {at, {}};
  // Bytes that cannot begin a status line (a service that is not HTTP) end it now, not
  // when the time limit runs out.
  const size_t have = std::min<size_t>(avail(), 5);
  // Compares only the bytes that have arrived: "HT" waits for more, while "SSH-2" fails at once.
  if (have > 0 && std::memcmp(data(), "HTTP/", have) != 0) return {0, "malformed reply: bad status line"};
  return {0, {}};
}

std::optional<Target> EligibleURL(const ClientOptions& opts, std::string_view url, std::string_view unix_socket) {

  // Proxies, name overrides and a low-speed limit are not handled on this path, so options with
  // them make it give way.
  if (!opts.proxy.empty() || !opts.resolve.empty() || (opts.low_speed_bytes > 0 && opts.low_speed_time.count() > 0))
    return std::nullopt;
  if (url.size() < 7 || !base::EqualFold(url.substr(0, 7), "http://")) return std::nullopt;
  url.remove_prefix(7);
  const size_t end = url.find_first_of("/?#");
  const std::string_view auth = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // An '@' means the URL carries credentials, which nothing here would turn into a header.
  if (auth.empty() || auth.find('@') != std::string_view::npos) return std::nullopt;
  // The fragment stays here; a target with spaces, controls or raw non-ASCII bytes is
  // left to curl, which knows what to do with them.
  auto with_target = [&rest](Target& t) -> bool {
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    for (char c : rest)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    t.target = rest;
    return true;
  };
  if (!unix_socket.empty()) {
    Target t;
    auto* sa = reinterpret_cast<sockaddr_un*>(&t.addr);
    // The path needs room for a terminating zero, which addr_len counts below. A zero inside the
    // path would cut it short.
    if (unix_socket.size() >= sizeof sa->sun_path || unix_socket.find('\0') != std::string_view::npos)
      return std::nullopt;
    sa->sun_family = AF_UNIX;
    std::memcpy(sa->sun_path, unix_socket.data(), unix_socket.size());
    t.addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + unix_socket.size() + 1);
    t.key = base::StrCat("unix:", unix_socket);
    t.host = std::string(auth);
    if (!with_target(t)) return std::nullopt;
    return t;
  }
  std::string_view host, port;
  const bool v6 = auth[0] == '[';
  if (v6) {
    const size_t rb = auth.find(']');
    if (rb == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, rb - 1);
    std::string_view after = auth.substr(rb + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  int p = 80;
  if (!port.empty()) {
    // Five digits keep p at 99999 or less, so it cannot overflow before the range check.
    if (port.size() > 5) return std::nullopt;
    p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN + 1];
  if (host.empty() || host.size() >= sizeof text) return std::nullopt;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = 0;
  Target t;
  char canon[INET6_ADDRSTRLEN];
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&t.addr);
    // inet_pton takes numeric addresses only, so names such as "localhost" are refused along with
    // anything but ::1.
    if (::inet_pton(AF_INET6, text, &sa->sin6_addr) != 1 || !IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr)) return std::nullopt;
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(p));
    t.addr_len = sizeof(sockaddr_in6);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, canon, sizeof canon);
    t.key = base::StrCat("[", canon, "]");
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&t.addr);
    if (::inet_pton(AF_INET, text, &sa->sin_addr) != 1 || (ntohl(sa->sin_addr.s_addr) >> 24) != 127)
      return std::nullopt;
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(p));
    t.addr_len = sizeof(sockaddr_in);
    ::inet_ntop(AF_INET, &sa->sin_addr, canon, sizeof canon);
    t.key = canon;
  }
  // The key uses the canonical address and omits port 80, so "[0:0:0:0:0:0:0:1]:80" and "[::1]"
  // share the key "[::1]"; port 8080 gives "[::1]:8080".
  if (p != 80) t.key += base::StrCat(":", p);
  if (!with_target(t)) return std::nullopt;
  return t;
}

// Expect has a sender wait for an interim reply before its body, so its presence alone rules the
// request out. The method check also keeps blanks and line breaks out of the request line.
bool EligibleRequest(std::string_view method, const Headers& headers) {
  for (const auto& [name, value] : headers.fields())
    if (base::EqualFold(name, "Expect")) return false;
  // A method that is not a plain token is curl's to refuse or send.
  if (method.empty()) return false;
  for (char c : method)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::optional<Target> Eligible(const ClientOptions& opts, const ClientRequest& req) {
  if (!EligibleRequest(req.method, req.headers)) return std::nullopt;
  return EligibleURL(opts, req.url, req.unix_socket);
}

}  // namespace net::plain
