// Reading the Cookie header and writing Set-Cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/request.h"
#include "net/writer.h"

namespace net {

// The name=value pairs of every Cookie header, in order. Blanks around pairs are dropped,
// pairs without "=" are skipped, and a value in double quotes loses them.
std::vector<std::pair<std::string, std::string>> ParseCookies(const Headers& h);
// The value of the first cookie of that name (names compare exactly), or nullopt.
std::optional<std::string> CookieValue(const Request& req, std::string_view name);

enum class SameSite { kNone, kLax, kStrict };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;           // empty: no Path attribute
  std::string domain;         // empty: no Domain attribute
  long long max_age = 0;      // 0: none (a session cookie); negative: delete now
  bool http_only = false;
  bool secure = false;
  std::optional<SameSite> same_site;
};

// The Set-Cookie value, or an error when name or value hold bytes a cookie cannot carry.
base::Result<std::string> FormatSetCookie(const Cookie& c);
// Adds a Set-Cookie header to the response; a cookie that does not format is not sent
// and its error returned.
base::Status SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace net
