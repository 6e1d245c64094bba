#include "tlog/tlog.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "base/strings.h"
#include "net/client.h"
#include "net/http.h"

namespace tlog {

namespace {

constexpr size_t kRefusalExcerpt = 256;

struct AppendReply {
  int64_t index = 0;
  BASE_JSON_FIELDS(Field("index", &AppendReply::index));
};

net::Client& DefaultClient() {
  // Never destroyed: callers on other threads may still use it at exit.
  static net::Client* client = new net::Client();
  return *client;
}

// A URL curl fetches in clear text whose host is not a loopback address
// (127.0.0.0/8, ::1, "localhost"): a bearer token sent there could be read on the way.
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

}  // namespace

base::Result<int64_t> Append(std::stop_token stop, net::Client* client, std::string_view base_url,
                             std::string_view token, const Statement& statement,
                             std::chrono::milliseconds timeout) {
  std::string body = BASE_TRY(base::json::Encode(statement));
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  net::ClientRequest req;
  req.method = "POST";
  req.url = base::StrCat(base_url, "/append");
  if (!token.empty() && PlainToRemote(req.url))
    return base::Err("tlog: append: refusing to send the bearer token over plain http to a non-loopback host");
  req.headers.Set("Authorization", base::StrCat("Bearer ", token));
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  req.stop = std::move(stop);
  if (timeout.count() > 0) req.timeout = timeout;
  auto resp = BASE_TRY((client ? *client : DefaultClient()).Do(req));
  if (resp.status != 200) {
    std::string_view excerpt = std::string_view(resp.body).substr(0, kRefusalExcerpt);
    return base::Err(base::StrCat("tlog: append: ", resp.status, " ", net::StatusText(resp.status),
                                  " ", base::TrimSpace(excerpt)));
  }
  auto reply = BASE_TRY(base::json::Decode<AppendReply>(resp.body));
  return reply.index;
}

}  // namespace tlog
