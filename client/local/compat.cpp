/*
 * Reads members of free-form JSON and makes one upstream call whose answer is streamed or
 * gathered. The readers go through field, so a missing key and a value that is not an object give
 * the same fallback. In callUpstream the head callback fixes the mode and the cap, the body
 * callback then forwards or gathers, and both fill one Upstream, which the call's final result
 * completes.
 */
#include "client/local/compat.h"

#include "base/json_dynamic.h"

namespace velmor::compat {

// The pointer is into o, so it is good only while o lives unchanged.
const json* field(const json& o, std::string_view k) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(k);
  return it == o.end() ? nullptr : &*it;
}

std::string text(const json& o, std::string_view k) {
  const json* v = field(o, k);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t integer(const json& o, std::string_view k) {
  const json* v = field(o, k);
  if (!v || !v->is_number()) return 0;
  return v->is_number_float() ? static_cast<int64_t>(v->get<double>()) : v->get<int64_t>();
}

json value(const json& o, std::string_view k) {
  const json* v = field(o, k);
  return v ? *v : json(nullptr);
}

// Invalid UTF-8 is written as U+FFFD; the library's default handler would throw instead.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

json arguments(std::string_view text) {
  if (text.empty()) return json::object();
  auto v = base::json::Decode<json>(text);
  if (!v) return json::object();
  return std::move(*v);
}

const json* firstChoice(const json& v) {
  const json* c = field(v, "choices");
  if (!c || !c->is_array() || c->empty()) return nullptr;
  return &(*c)[0];
}

std::optional<json> object(std::string_view text) {
  auto v = base::json::Decode<json>(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

Upstream callUpstream(ModelRouter& router, std::stop_token stop, std::string_view path, std::string body,
                      bool stream, const std::function<void()>& on_start,
                      const std::function<bool(std::string_view)>& on_piece) {
  Upstream up;
  size_t cap = 0;
  bool stopped = false;  // on_piece ended the reading
  auto resp = router.platformDo(
      std::move(stop), "POST", path, std::move(body),
      [&](const net::ClientResponse& head) {
        up.sent = true;
        up.status = head.status;
        up.streamed = stream && head.status == 200;
        cap = head.status == 200 ? kMaxCompatAnswer : 64 * 1024;
        if (up.streamed && on_start) on_start();
        return true;
      },
      [&](std::string_view piece) {
        if (up.streamed) {
          if (on_piece(piece)) return true;
          stopped = true;
          return false;
        }
        // The min keeps the subtraction from wrapping. With a cap of 65536 and 65000 bytes held, a
        // piece of 1000 adds 536.
        size_t room = cap - std::min(cap, up.body.size());
        up.body.append(piece.substr(0, room));
        // One byte past the cap marks an answer too long to decode.
        if (piece.size() > room) {
          up.body.push_back('\0');
          return false;
        }
        return true;
      });
  if (!resp && !up.sent) {
    up.error = resp.error().message();
    up.signed_out = resp.error().Is(kSignedOut);
  }
  // A reading that on_piece ended is not a break, whatever the call returns, so stopped keeps it
  // out of cut.
  if (!resp && up.streamed && !stopped) {
    up.cut = resp.error().message();
    if (up.cut.empty()) up.cut = "the answer broke off";
  }
  return up;
}

}  // namespace velmor::compat
