/*
 * Encodes a statement as JSON, posts it with a bearer token and decodes the entry's index from a
 * 200 reply. Append returns the error of the first step that fails, so an encoding failure or a
 * refused URL means that no request is made.
 */
#include "tlog/tlog.h"


#include <cstring>
#include <utility>

#include "base/strings.h"
#include "net/client.h"
#include "net/http.h"
#include "net/url.h"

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

}  // namespace

base::Result<int64_t> Append(std::stop_token stop, net::Client* client, std::string_view base_url,
                             std::string_view token, const Statement& statement,
                             std::chrono::milliseconds timeout) {
  std::string body = BASE_TRY(base::json::Encode(statement));
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  net::ClientRequest req;
  req.method = "POST";
  req.url = base::StrCat(base_url, "/append");
  // Checked on the final URL before the token enters a header. An empty token passes, since there
  // is nothing to disclose.
  if (!token.empty() && net::PlainToRemote(req.url))
    return base::Err("tlog: append: refusing to send the bearer token over plain http to a non-loopback host");
  req.headers.Set("Authorization", base::StrCat("Bearer ", token));
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  req.stop = std::move(stop);
  // Zero or a negative value leaves the request's own default in place.
  if (timeout.count() > 0) req.timeout = timeout;
  auto resp = BASE_TRY((client ? *client : DefaultClient()).Do(req));
  if (resp.status != 200) {
    // The body is cut first and trimmed afterwards, so surrounding spaces count towards the 256
    // bytes.
    std::string_view excerpt = std::string_view(resp.body).substr(0, kRefusalExcerpt);
    return base::Err(base::StrCat("tlog: append: ", resp.status, " ", net::StatusText(resp.status),
                                  " ", base::TrimSpace(excerpt)));
  }
  // An undecodable reply is an error even though the server answered 200, so this failure does not
  // prove that nothing was appended.
  auto reply = BASE_TRY(base::json::Decode<AppendReply>(resp.body));
  return reply.index;
}

}  // namespace tlog
