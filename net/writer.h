// The response writer handlers write to, the parked (deferred) response, the service a
// server runs, and the small reply helpers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "net/request.h"

namespace net {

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
  // Ends the response and calls done once its last bytes have gone out to the connection
  // (true) or can no longer (false: the connection broke, the client went away, or the
  // response had ended already): at once, or later on the connection's own thread. For a
  // writer that cannot tell (the default), true unless the client has gone away.
  virtual void FinishThen(std::function<void(bool delivered)> done) {
    const bool gone = stop_token().stop_requested() || Done();
    Finish();
    done(!gone);
  }
  // Whether the response has ended (Finish, Abort, or a lost connection).
  virtual bool Done() const = 0;
  // Fires when the client goes away or the server gives up on the request.
  virtual std::stop_token stop_token() const = 0;
  // Calls fn once on a server worker after d, unless the response has ended before;
  // holds no thread while waiting. Meant for the longest wait of a long poll.
  virtual void AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
  // Calls fn once what was written so far has gone out to the connection (or the
  // response has ended or the connection is lost): at once when nothing waits, else
  // later on the connection's own thread. For a writer that takes its bytes at once (the
  // default), at once. Meant for a producer that must not queue without end; one fn
  // waits at a time (a second replaces the first).
  virtual void WhenSent(std::function<void()> fn) { fn(); }
  // Counts this response as a long poll the server may end early. The server bounds the
  // polls parked at once, per caller and in all; a poll beyond a bound, or one whose slot
  // the connection cap gives to someone else, has its connection closed at once without
  // an answer (its stop token fires), so that it holds no descriptor and a client that
  // backs off after an error does not come straight back. When the server shuts down it
  // calls `early` once on a worker, which must answer the poll at once with its route's
  // answer for "nothing new". `caller` names who the poll counts against (an identity);
  // "" counts it by the client's address. A writer of a server that bounds nothing
  // ignores it.
  virtual void HoldAsWait(std::string caller, std::function<void()> early) {
    (void)caller;
    (void)early;
  }
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// What a server runs: the handler and, optionally, the largest request body it accepts for
// a given request head (0 = the server's default). Bodies above it are answered 413.
struct Service {
  Handler handler;
  std::function<size_t(const Request& head)> body_limit;
  // Optionally, whether the request's handler may run on the event loop (it never
  // blocks); servers without an event loop of their own ignore it.
  std::function<bool(const Request& head)> run_inline;
  // Optionally, whether the handler answers the request from its head alone (a refusal),
  // asked before any of the body is read; and asked again with Request::too_large set when
  // the body is over the limit: true lets the handler answer that instead of the plain 413.
  // Either way the body is not read (Request::body stays empty), and a connection with
  // body bytes left unread closes after the answer.
  std::function<bool(const Request& head)> head_only;
  // Optionally, asked as a connection is accepted from a listener, before anything is read
  // from it, with its local and remote addresses ("127.0.0.1:18650"): false closes it at
  // once. What it keeps in `connection` is the requests' Request::connection slot.
  std::function<bool(const std::string& local, const std::string& remote, std::any& connection)> accept;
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

}  // namespace net
