// HTTP requests, response writers, the router and the small reply helpers shared by every
// server of the system. Handlers are plain synchronous functions, as in Go:
//
//   net::Router r;
//   r.Handle("GET", "/v1/nodes/{id}", [](const net::Request& req, net::ResponseWriter& w) {
//     net::WriteText(w, 200, req.PathValue("id"));
//   });
//
// The server (net/server.h) runs connections asynchronously and calls handlers on a worker
// pool; a handler that has to wait long (a long poll) parks its response instead of
// holding its thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace net {

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in order of arrival; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// One received request. The handler may read it until it returns (a parked response keeps
// only what it copied).
struct Request {
  std::string method;             // "GET"
  std::string target;             // the request target as sent: "/v1/x%20y?a=1"
  std::string path;               // percent-decoded path: "/v1/x y"
  std::string raw_query;          // "a=1" (without "?")
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  int version = 11;               // 10 or 11
  Headers headers;
  std::string body;               // the whole body, within the route's cap
  std::string remote_addr;        // "127.0.0.1:51234", "[::1]:51234" or the stream's label
  bool tls = false;
  // The certificates the TLS peer presented, leaf first, as DER; empty without TLS or
  // without a client certificate.
  std::vector<std::vector<uint8_t>> peer_certificates;
  // Fires when the client goes away (or the server gives up on the request at shutdown).
  std::stop_token stop;

  // Filled by the router: the values of the pattern's {name} segments.
  mutable std::vector<std::pair<std::string, std::string>> path_params;
  // A slot for an outer layer to keep what it derived about the caller (for example the
  // role and identity ID read from the certificate); the server leaves it empty.
  mutable std::any peer;

  // The value of {name}, or "" when the pattern has none.
  std::string PathValue(std::string_view name) const;
  // The first query value of that name, or "".
  std::string QueryValue(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

class Deferred;

// Writes the response of one request. Headers may be changed until the status is sent;
// the status is sent at the first Flush, when the buffered body grows past a few tens of
// KiB, or when the handler returns. A response that was never flushed goes out with a
// Content-Length; a flushed one uses chunked encoding (unless the handler set
// Content-Length itself), which also carries trailers.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response header fields.
  virtual Headers& header() = 0;
  // Sets the status (200 when never called). Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Returns false once the connection is gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends the status, the headers and everything written so far. In a handler it waits
  // until the bytes are handed to the connection; returns false once it is gone.
  virtual bool Flush() = 0;
  // Trailer fields, sent after a chunked body; may be filled until the response ends.
  virtual Headers& trailers() = 0;
  // Ends the response as broken: the connection is closed without a proper end of the
  // body, so the client sees a cut-off reply rather than a complete one.
  virtual void Abort() = 0;
  // Detaches the response from the handler call so no thread waits with it. After Park
  // the handler returns and no longer uses this writer; the returned Deferred completes
  // the response later from any thread. See Deferred.
  virtual std::shared_ptr<Deferred> Park() = 0;
};

// A parked response. Its writes never block (they are queued to the connection); it may
// be used from any thread. The response ends with Finish, or when the last reference is
// dropped.
class Deferred : public ResponseWriter {
 public:
  // Ends the response; later calls do nothing.
  virtual void Finish() = 0;
  // Whether the response has ended (Finish, Abort, or a lost connection).
  virtual bool Done() const = 0;
  // Fires when the client goes away or the server gives up on the request.
  virtual std::stop_token stop_token() const = 0;
  // Calls fn once on a server worker after d, unless the response has ended before;
  // holds no thread while waiting. Meant for the longest wait of a long poll.
  virtual void AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// What a server runs: the handler and, optionally, the largest request body it accepts for
// a given request head (0 = the server's default). Bodies above it are answered 413.
struct Service {
  Handler handler;
  std::function<size_t(const Request& head)> body_limit;
};

// ---------------------------------------------------------------------------
// Reply helpers.

// The standard error reply: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", body the message followed by one line feed.
void WriteError(ResponseWriter& w, int status, std::string_view message);
// Status 204 without a body.
void WriteNoContent(ResponseWriter& w);
// "Content-Type: application/json", the given JSON text and one line feed; status 200
// unless the handler set another one before.
void WriteJSONText(ResponseWriter& w, std::string_view json);
// The same for any value the JSON codec encodes. An encoding error writes nothing and
// is returned.
template <class T>
base::Status WriteJSON(ResponseWriter& w, const T& value) {
  auto text = base::json::Encode(value);
  if (!text) return std::unexpected(text.error());
  WriteJSONText(w, *text);
  return base::Ok();
}
// Plain text with the given status and no extra line feed.
void WriteText(ResponseWriter& w, int status, std::string_view text);

// The standard reason phrase for a status ("Not Found"); "Status" when unknown.
std::string_view StatusText(int status);

// ---------------------------------------------------------------------------
// Router.

struct RouteOptions {
  // Largest request body (0 = the server's default).
  size_t max_body = 0;
};

// Matches method and path. Patterns are split at "/"; a segment "{name}" matches exactly
// one non-empty segment and a literal segment beats a wildcard at the first place where
// two patterns differ. A path that matches only under other methods is answered 405 with
// "Allow"; a path that matches nothing 404 (both as plain-text errors).
class Router {
 public:
  // Serves HEAD requests with the GET route of the path (the body is not sent).
  void EnableHeadForGet(bool on = true) { head_for_get_ = on; }
  void Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {});

  void Serve(const Request& req, ResponseWriter& w) const;
  // The route's body cap for the request head; 0 when unknown or unset.
  size_t BodyLimit(const Request& head) const;
  // The router as a server's service. The router must outlive the server and must not
  // change after serving starts.
  Service AsService() const;
  Handler AsHandler() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" kept as is
    Handler handler;
    RouteOptions opts;
  };
  const Route* Match(const Request& req, std::vector<std::string>* segs, std::string* allow) const;

  std::vector<Route> routes_;
  bool head_for_get_ = false;
};

// ---------------------------------------------------------------------------
// For tests of handlers without a server: keeps the response in memory.

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  Headers& trailers() override { return trailers_; }
  void Abort() override { aborted = true; }
  // Parking is not supported by the recorder: returns nullptr.
  std::shared_ptr<Deferred> Park() override { return nullptr; }

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return header_; }
  std::string body;
  bool flushed = false;
  bool aborted = false;

 private:
  Headers header_, trailers_;
  int status_ = 0;
};

// Percent-decoding of a path or query part ('+' is a space only in queries).
base::Result<std::string> PercentDecode(std::string_view s, bool query);
// Splits "a=1&b=x%20y" into decoded pairs; malformed escapes are kept as sent.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace net
