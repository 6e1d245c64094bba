#include "net/framing.h"

#include <time.h>

#include "base/strings.h"
#include "net/writer.h"

namespace net {

// "Tue, 15 Dec 2026 21:03:15 GMT", computed once per second per thread.
const std::string& DateHeader() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
  }
  return text;
}

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '<' || c == '>' || c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' ||
        c == '/' || c == '?' || c == '=' || c == '{' || c == '}')
      return false;
  }
  return true;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name)) return;
  out.append(name).append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

// The answer to a request's Transfer-Encoding fields: 0 for the one coding served (a single
// "chunked"), 501 for a well-formed list that ends with "chunked" after codings the server
// does not decode, 400 when chunked is missing, repeated or not last (the body's length is
// unknown).
int RefuseCodings(const Headers& h) {
  std::vector<std::string> codings;
  for (const std::string& v : h.Values("Transfer-Encoding"))
    for (const std::string& item : base::Split(v, ',')) codings.emplace_back(base::TrimSpace(item));
  if (codings.size() == 1 && base::EqualFold(codings[0], "chunked")) return 0;
  int chunked = 0;
  for (const std::string& c : codings) {
    if (c.empty()) return 400;
    if (base::EqualFold(c, "chunked")) ++chunked;
  }
  return chunked == 1 && base::EqualFold(codings.back(), "chunked") ? 501 : 400;
}

std::string SimpleResponse(int status, std::string_view message) {
  std::string body = base::StrCat(message, "\n");
  return base::StrCat("HTTP/1.1 ", status, " ", StatusText(status),
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                      "Date: ",
                      DateHeader(), "\r\nContent-Length: ", body.size(), "\r\nConnection: close\r\n\r\n", body);
}

}  // namespace net
