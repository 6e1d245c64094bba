// The transparency-log client: appends one statement to an append-only log run
// outside the system, so that anyone can audit which software images were trusted.
//
//   auto index = tlog::Append({}, nullptr, "https://log.example", token,
//                             {.type = "measurement-allow", .data = measurement});
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace net {
class Client;
}

namespace tlog {

// One log entry.
struct Statement {
  std::string type;  // "measurement-allow", "measurement-revoke", ...
  std::string name;  // what the statement is about
  std::string data;  // its value (for measurements, the measurement)
  std::string note;  // free text
  std::string time;  // set by the caller; may be empty

  BASE_JSON_FIELDS(Field("type", &Statement::type), Field("name", &Statement::name, OmitEmpty),
                   Field("data", &Statement::data, OmitEmpty),
                   Field("note", &Statement::note, OmitEmpty), Field("time", &Statement::time));
};

// Posts the statement to base_url + "/append" with "Authorization: Bearer <token>"
// and returns the new entry's index. client == nullptr uses the process-wide
// default client; timeout > 0 limits the whole exchange. A refusal is
// "tlog: append: <status> <first 256 bytes of the body, trimmed>". The token is
// never sent over plain http to anything but a loopback address.
base::Result<int64_t> Append(std::stop_token stop, net::Client* client, std::string_view base_url,
                             std::string_view token, const Statement& statement,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace tlog
