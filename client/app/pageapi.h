// JSON replies and requests of the local page API.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "net/request.h"
#include "net/writer.h"

namespace velmor {

// The largest JSON request body the page API reads.
inline constexpr size_t kMaxJSONBody = 64 * 1024;

// Content-Type "application/json", the status, then the value as JSON and a line feed.
// A value that does not encode is answered 500 with the error object.
template <class T>
void writeJSON(net::ResponseWriter& w, int status, const T& value);

// The page API's error reply: {"error":{"message":"..."}} with the status.
void writeError(net::ResponseWriter& w, int status, std::string_view message);

// Decodes the body (at most 64 KiB) into dest: unknown members are ignored, absent ones
// keep their values. On any failure answers 400 "unreadable request" and returns false.
template <class T>
bool readJSON(net::ResponseWriter& w, const net::Request& req, T& dest);

// ---------------------------------------------------------------------------

namespace pageapi_detail {
void WriteJSONBytes(net::ResponseWriter& w, int status, std::string_view json);
}  // namespace pageapi_detail

template <class T>
void writeJSON(net::ResponseWriter& w, int status, const T& value) {
  auto text = base::json::Encode(value);
  if (!text) {
    writeError(w, 500, text.error().message());
    return;
  }
  pageapi_detail::WriteJSONBytes(w, status, *text);
}

template <class T>
bool readJSON(net::ResponseWriter& w, const net::Request& req, T& dest) {
  if (req.body.size() > kMaxJSONBody || !base::json::DecodeInto(req.body, dest)) {
    writeError(w, 400, "unreadable request");
    return false;
  }
  return true;
}

}  // namespace velmor
