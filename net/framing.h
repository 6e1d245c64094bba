// The pieces of response framing shared by the server's connections and writers. Internal
// to the server.
#pragma once

#include <string>
#include <string_view>

#include "net/request.h"

namespace net {

// "Tue, 15 Dec 2026 21:03:15 GMT", computed once per second per thread.
const std::string& DateHeader();
bool ValidHeaderName(std::string_view n);
// Appends "name: value\r\n", line breaks in the value turned into spaces; a bad name
// appends nothing.
void AppendField(std::string& out, std::string_view name, std::string_view value);
// The answer to a request's Transfer-Encoding fields: 0 for the one coding served (a single
// "chunked"), 501 for a well-formed list that ends with "chunked" after codings the server
// does not decode, 400 when chunked is missing, repeated or not last (the body's length is
// unknown).
int RefuseCodings(const Headers& h);
// A complete plain-text reply that closes the connection.
std::string SimpleResponse(int status, std::string_view message);

}  // namespace net
