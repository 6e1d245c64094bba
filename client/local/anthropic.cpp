#include "client/local/anthropic.h"

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "client/app/pageapi.h"
#include "client/local/compat.h"
#include "client/local/events.h"

namespace velmor {

namespace {

using nlohmann::json;
using compat::field;

void writeAnthropicError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message) {
  writeJSON(w, status, json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}});
}

std::string_view errorType(int status) {
  switch (status) {
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 429: return "rate_limit_error";
    default: return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

// Translates the blocks of one message entry, appending its messages to out.
void blocksToMessages(const json& blocks, const std::string& role, json& out) {
  std::string joined;
  json parts = json::array();
  json calls = json::array();
  bool image = false;
  for (const json& b : blocks) {
    if (!b.is_object()) continue;
    const std::string type = compat::text(b, "type");
    if (type == "text") {
      std::string t = compat::text(b, "text");
      joined += t;
      parts.push_back({{"type", "text"}, {"text", std::move(t)}});
    } else if (type == "image") {
      json src = compat::value(b, "source");
      if (compat::text(src, "type") != "base64") continue;
      parts.push_back({{"type", "image_url"},
                       {"image_url",
                        {{"url", "data:" + compat::text(src, "media_type") + ";base64," + compat::text(src, "data")}}}});
      image = true;
    } else if (type == "tool_use") {
      calls.push_back({{"id", compat::value(b, "id")},
                       {"type", "function"},
                       {"function", {{"name", compat::value(b, "name")},
                                     {"arguments", compat::compact(compat::value(b, "input"))}}}});
    } else if (type == "tool_result") {
      out.push_back({{"role", "tool"},
                     {"tool_call_id", compat::value(b, "tool_use_id")},
                     {"content", textOf(compat::value(b, "content"))}});
    }
  }
  if (!calls.empty()) {
    out.push_back({{"role", "assistant"}, {"content", joined}, {"tool_calls", std::move(calls)}});
  } else if (!parts.empty()) {
    if (image) out.push_back({{"role", role}, {"content", std::move(parts)}});
    else out.push_back({{"role", role}, {"content", joined}});
  }
}

// The event writer and block bookkeeping of one streamed answer.
class EventStream {
 public:
  EventStream(net::ResponseWriter& w, std::string model) : w_(w), model_(std::move(model)) {}

  void start() {
    w_.header().Set("Content-Type", "text/event-stream");
    w_.header().Set("Cache-Control", "no-cache");
    w_.WriteHeader(200);
    event("message_start", {{"message",
                             {{"id", msgID()},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", model_},
                              {"content", json::array()},
                              {"stop_reason", nullptr},
                              {"stop_sequence", nullptr},
                              {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}}});
  }

  void chunk(const json& c) {
    if (const json* u = field(c, "usage"); u && u->is_object()) {
      in_ = compat::integer(*u, "prompt_tokens");
      out_ = compat::integer(*u, "completion_tokens");
    }
    const json* choice = compat::firstChoice(c);
    if (!choice) return;
    json delta = compat::value(*choice, "delta");
    if (std::string t = compat::text(delta, "content"); !t.empty()) {
      if (!text_) {
        text_ = n_++;
        event("content_block_start", {{"index", *text_}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      }
      event("content_block_delta", {{"index", *text_}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
    }
    if (const json* calls = field(delta, "tool_calls"); calls && calls->is_array()) {
      for (const json& tc : *calls) {
        const int64_t up = compat::integer(tc, "index");
        auto it = tools_.find(up);
        if (it == tools_.end()) {
          closeText();
          it = tools_.emplace(up, n_++).first;
          order_.push_back(it->second);
          std::string id = compat::text(tc, "id");
          if (id.empty()) id = "toolu_" + std::to_string(up);
          json fn = compat::value(tc, "function");
          event("content_block_start",
                {{"index", it->second},
                 {"content_block",
                  {{"type", "tool_use"}, {"id", id}, {"name", compat::text(fn, "name")}, {"input", json::object()}}}});
        }
        if (std::string a = compat::text(compat::value(tc, "function"), "arguments"); !a.empty())
          event("content_block_delta",
                {{"index", it->second}, {"delta", {{"type", "input_json_delta"}, {"partial_json", a}}}});
      }
    }
    if (std::string f = compat::text(*choice, "finish_reason"); !f.empty()) finish_ = f;
  }

  void end() {
    closeText();
    for (int64_t i : order_) event("content_block_stop", {{"index", i}});
    event("message_delta", {{"delta", {{"stop_reason", stopReason(finish_)}, {"stop_sequence", nullptr}}},
                            {"usage", {{"input_tokens", in_}, {"output_tokens", out_}}}});
    event("message_stop", json::object());
  }
  // The answer broke off: an error event, so that the caller cannot take it for a whole one.
  void fail(std::string_view message) {
    event("error", {{"error", {{"type", "api_error"}, {"message", message}}}});
  }

 private:
  void closeText() {
    if (!text_) return;
    event("content_block_stop", {{"index", *text_}});
    text_.reset();
  }
  void event(std::string_view name, json obj) {
    obj["type"] = name;
    std::string out = "event: ";
    out += name;
    out += "\ndata: ";
    out += compat::compact(obj);
    out += "\n\n";
    w_.Write(out);
    w_.Flush();
  }

  net::ResponseWriter& w_;
  std::string model_;
  int64_t n_ = 0;
  std::optional<int64_t> text_;
  std::map<int64_t, int64_t> tools_;  // upstream index -> block
  std::vector<int64_t> order_;        // tool blocks in the order they began
  int64_t in_ = 0, out_ = 0;
  std::string finish_;
};

json wholeMessage(const json& answer, const json& choice, const json& model) {
  json msg = compat::value(choice, "message");
  const std::string content = compat::text(msg, "content");
  json calls = json::array();
  if (const json* tc = field(msg, "tool_calls"); tc && tc->is_array()) calls = *tc;
  json blocks = json::array();
  if (!content.empty() || calls.empty()) blocks.push_back({{"type", "text"}, {"text", content}});
  for (size_t i = 0; i < calls.size(); ++i) {
    const json& c = calls[i];
    std::string id = compat::text(c, "id");
    if (id.empty()) id = "toolu_" + std::to_string(i);
    json fn = compat::value(c, "function");
    blocks.push_back({{"type", "tool_use"},
                      {"id", id},
                      {"name", compat::text(fn, "name")},
                      {"input", compat::arguments(compat::text(fn, "arguments"))}});
  }
  json usage = compat::value(answer, "usage");
  return {{"id", msgID()},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model},
          {"content", std::move(blocks)},
          {"stop_reason", stopReason(compat::text(choice, "finish_reason"))},
          {"stop_sequence", nullptr},
          {"usage",
           {{"input_tokens", compat::integer(usage, "prompt_tokens")},
            {"output_tokens", compat::integer(usage, "completion_tokens")}}}};
}

}  // namespace

std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array())
    for (const json& b : v)
      if (b.is_object() && compat::text(b, "type") == "text") out += compat::text(b, "text");
  return out;
}

std::string msgID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "msg_" + std::to_string(ns.count());
}

std::string stopReason(std::string_view finish) {
  if (finish == "length") return "max_tokens";
  if (finish == "tool_calls") return "tool_use";
  return "end_turn";
}

json anthropicToOpenAI(const json& req, bool stream) {
  json out = json::object();
  out["model"] = compat::value(req, "model");
  out["stream"] = stream;
  json msgs = json::array();
  if (std::string sys = textOf(compat::value(req, "system")); !sys.empty())
    msgs.push_back({{"role", "system"}, {"content", sys}});
  if (const json* list = field(req, "messages"); list && list->is_array()) {
    for (const json& e : *list) {
      const std::string role = compat::text(e, "role");
      json content = compat::value(e, "content");
      if (content.is_array()) blocksToMessages(content, role, msgs);
      else msgs.push_back({{"role", role}, {"content", textOf(content)}});
    }
  }
  out["messages"] = std::move(msgs);
  json tools = json::array();
  if (const json* list = field(req, "tools"); list && list->is_array()) {
    for (const json& t : *list) {
      const json* name = field(t, "name");
      if (!name || name->is_null()) continue;
      tools.push_back({{"type", "function"},
                       {"function",
                        {{"name", *name},
                         {"description", compat::value(t, "description")},
                         {"parameters", compat::value(t, "input_schema")}}}});
    }
  }
  if (!tools.empty()) {
    out["tools"] = std::move(tools);
    if (const json* tc = field(req, "tool_choice"); tc && tc->is_object()) {
      const std::string type = compat::text(*tc, "type");
      if (type == "any") out["tool_choice"] = "required";
      else if (type == "tool")
        out["tool_choice"] = {{"type", "function"}, {"function", {{"name", compat::value(*tc, "name")}}}};
      else if (type == "none") out["tool_choice"] = "none";
    }
  }
  for (const char* k : {"max_tokens", "temperature", "top_p"})
    if (const json* v = field(req, k)) out[k] = *v;
  if (const json* v = field(req, "stop_sequences")) out["stop"] = *v;
  if (stream) out["stream_options"] = {{"include_usage", true}};
  return out;
}

void anthropicMessages(ModelRouter& router, const net::Request& req, net::ResponseWriter& w) {
  std::optional<json> in;
  if (!req.too_large && req.body.size() <= kMaxCompatBody) in = compat::object(req.body);
  if (!in) return writeAnthropicError(w, 400, "invalid_request_error", "unreadable request");
  const json* max_tokens = field(*in, "max_tokens");
  if (compat::text(*in, "model").empty() || !max_tokens || max_tokens->is_null())
    return writeAnthropicError(w, 400, "invalid_request_error", "model and max_tokens are required");
  const json model = (*in)["model"];
  const json* s = field(*in, "stream");
  const bool stream = s && s->is_boolean() && s->get<bool>();

  json up = anthropicToOpenAI(*in, stream);
  if (router.presets) router.presets->Apply(up);

  EventStream events(w, model.get<std::string>());
  UpstreamEvents reader([&](const json& c) { events.chunk(c); });
  auto res = compat::callUpstream(
      router, req.stop, "/v1/chat/completions", compat::compact(up), stream, [&] { events.start(); },
      [&](std::string_view piece) { return reader.Feed(piece); });
  // Signed out, a name that is no local model's is the caller's to fix, as on the OpenAI route.
  if (!res.sent && res.signed_out) return writeAnthropicError(w, 401, "authentication_error", "sign in first");
  if (!res.sent) return writeAnthropicError(w, 502, "api_error", res.error);
  if (res.status != 200) return writeAnthropicError(w, res.status, errorType(res.status), platformError(res.body));
  if (res.streamed) {
    reader.End();
    if (!res.cut.empty()) return events.fail("the answer broke off: " + res.cut);
    // An upstream stream that ended cleanly without its last event still gets a whole one.
    events.end();
    return;
  }
  auto answer = compat::object(res.body);
  const json* choice = answer ? compat::firstChoice(*answer) : nullptr;
  if (!choice) return writeAnthropicError(w, 502, "api_error", "unreadable answer");
  writeJSON(w, 200, wholeMessage(*answer, *choice, model));
}

}  // namespace velmor
