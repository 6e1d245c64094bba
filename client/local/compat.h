// Helpers shared by the Anthropic- and Ollama-style translations: reading members of
// free-form JSON, and one upstream call whose answer is either streamed or gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json_dynamic.h"
#include "client/local/routing.h"

namespace velmor {

// The largest request body the compatible chat routes take, and the most of a whole
// upstream answer read.
inline constexpr size_t kMaxCompatBody = size_t{32} << 20;
inline constexpr size_t kMaxCompatAnswer = size_t{64} << 20;

}  // namespace velmor

namespace velmor::compat {

using nlohmann::json;

// The member k of o, or null when o is not an object or lacks it.
const json* field(const json& o, std::string_view k);
// The member's text when it is a string, else "".
std::string text(const json& o, std::string_view k);
// The member as an integer when it is a number, else 0.
int64_t integer(const json& o, std::string_view k);
// The member when present, else null.
json value(const json& o, std::string_view k);
// Compact JSON text of a value.
std::string compact(const json& v);
// Tool-call arguments: the text parsed as JSON, or an empty object when it is empty or
// not valid JSON.
json arguments(std::string_view text);
// The first choice of an answer or chunk, or null.
const json* firstChoice(const json& v);
// A decoded free-form JSON object, or none.
std::optional<json> object(std::string_view text);

// The outcome of one upstream call.
struct Upstream {
  bool sent = false;     // an answer's head arrived
  std::string error;     // when not sent: why
  bool signed_out = false;  // not sent because no key is saved
  int status = 0;
  bool streamed = false; // a 200 answer whose pieces went to on_piece
  std::string cut;       // a streamed answer that broke off (not stopped by on_piece): why
  std::string body;      // the gathered body of any other answer (capped)
};

// POSTs body to path with platformDo. A 200 answer with stream set goes to on_start once
// and then piece by piece to on_piece (false stops the reading); any other answer is
// gathered, up to kMaxCompatAnswer for 200 and 64 KiB otherwise. A streamed answer whose
// reading fails (the engine died, the connection was reset) sets cut, so that the caller
// reports an error rather than a finished answer.
Upstream callUpstream(ModelRouter& router, std::stop_token stop, std::string_view path, std::string body,
                      bool stream, const std::function<void()>& on_start,
                      const std::function<bool(std::string_view)>& on_piece);

}  // namespace velmor::compat
