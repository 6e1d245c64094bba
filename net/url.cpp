#include "net/url.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/strings.h"

namespace net {

bool PlainToRemote(std::string_view url) {
  // curl takes "https:" with any number of slashes as TLS; everything else it
  // accepts is clear text: "http:" with one to three slashes, or no scheme at
  // all (it guesses http).
  auto has_prefix = [&](std::string_view p) {
    return url.size() >= p.size() && base::EqualFold(url.substr(0, p.size()), p);
  };
  if (has_prefix("https:")) return false;
  std::string_view rest = url;
  if (has_prefix("http:")) rest.remove_prefix(5);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return true;
    std::string host(rest.substr(1, close - 1));
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) != 1 ||
           std::memcmp(&a6, &in6addr_loopback, sizeof a6) != 0;
  }
  std::string host(rest.substr(0, rest.find(':')));
  if (base::EqualFold(host, "localhost")) return false;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return true;
  return (ntohl(a4.s_addr) >> 24) != 127;
}

}  // namespace net
