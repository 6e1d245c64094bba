// URL checks shared by the clients that carry secrets.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace net {

// An absolute http or https address split into its parts (curl's URL parser underneath).
struct URL {
  std::string scheme;    // "https", lower case
  std::string user;      // decoded; empty when absent
  std::string password;  // decoded; empty when absent
  std::string host;      // lower case; an IPv6 address keeps its brackets: "[::1]"
  int port = 0;          // as written; 0 when absent
  std::string path;      // as written (still percent-encoded), "/" when absent
  std::string query;     // without "?"; empty when absent
  std::string fragment;  // without "#"; empty when absent

  // The port written or the scheme's default (80, 443).
  int EffectivePort() const;
  // "host" or "host:port" as written, for a Host header.
  std::string HostPort() const;
  // scheme://[user[:password]@]host[:port]path[?query][#fragment]
  std::string String() const;
};

// Parses an absolute http or https address. Errors: "parse url: " and the reason.
base::Result<URL> ParseURL(std::string_view text);

// True for a URL that curl would fetch in clear text ("http:" with any number of
// slashes, or no scheme at all) from a host that is not a loopback address
// (127.0.0.0/8, ::1, "localhost"): a token sent there could be read on the way.
bool PlainToRemote(std::string_view url);

// Escapes text as one URL query component, as HTML forms do: A-Z, a-z, 0-9, "-", "_", "."
// and "~" kept, a blank as "+", every other byte as %XX.
std::string QueryEscape(std::string_view text);

}  // namespace net
