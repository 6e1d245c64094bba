/*
 * Answers Anthropic-style message requests from an upstream that speaks the OpenAI chat format.
 * anthropicMessages checks the request, has anthropicToOpenAI translate it and sends it on; the
 * reply comes back whole or as chunks. Chunks go to an EventStream when the caller wants a stream,
 * or to gathered when a whole answer is wanted but stop sequences have to be watched for. Gathered
 * and unstreamed answers both end in wholeMessage. An EventStream needs start first, then the
 * chunks, then either end or fail.
 */
#include "client/local/anthropic.h"

#include <chrono>
#include <utility>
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

// Picks the error type that goes with an upstream status. Statuses without a case of their own
// split at 500: 503 gives "api_error", 422 gives "invalid_request_error".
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
  // Text is collected in two shapes, joined as one string and parts as a block list, because which
  // one is needed is known only after the last block.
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
      // Only inline base64 images are carried over, as a data URL such as
      // "data:image/png;base64,..."; an image with another kind of source is left out.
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
      // Tool results go out at once, while text and calls wait for the end of the loop. So a user
      // entry with the text "go on" and a tool_result gives the tool message first and "go on"
      // after it, in whichever order the blocks stood: the OpenAI format wants tool messages right
      // behind the assistant message that made the calls.
      out.push_back({{"role", "tool"},
                     {"tool_call_id", compat::value(b, "tool_use_id")},
                     {"content", textOf(compat::value(b, "content"))}});
    }
  }
  // An entry with tool calls becomes one assistant message holding both its text and its calls. An
  // entry of tool results alone has neither calls nor parts and adds nothing more here.
  if (!calls.empty()) {
    out.push_back({{"role", "assistant"}, {"content", joined}, {"tool_calls", std::move(calls)}});
  } else if (!parts.empty()) {
    // The block list is used only when there is an image; plain text goes as a single string, its
    // blocks joined without a separator.
    if (image) out.push_back({{"role", role}, {"content", std::move(parts)}});
    else out.push_back({{"role", role}, {"content", joined}});
  }
}

// Finds the caller's stop sequences in an answer's text as it arrives. The engine is not
// told them: an OpenAI-style answer says only "stop", not which word (if any) ended it,
// and Anthropic's answer names the word. Text that may be the start of a stop sequence is
// held back until the next piece decides.
class stopMatcher {
 public:
  // The sequences must not be empty: feed takes size() - 1 of each, which would wrap around for an
  // empty one. stopSequences filters those out.
  explicit stopMatcher(std::vector<std::string> stops) : stops_(std::move(stops)) {}
  // The text that may go out now.
  std::string feed(std::string_view t) {
    if (matched_) return {};
    held_ += t;
    size_t at = std::string::npos;
    // The match that starts earliest in the held text wins, not the first in the list; when two
    // start at the same place, the one listed first is kept.
    for (const std::string& s : stops_)
      if (size_t p = held_.find(s); p != std::string::npos && (at == std::string::npos || p < at)) {
        at = p;
        matched_ = s;
      }
    // Text before the match still goes out. The sequence and what follows it are dropped, and
    // every later feed returns nothing.
    if (matched_) {
      std::string out = held_.substr(0, at);
      held_.clear();
      return out;
    }
    // Keep the longest end of the text that begins some stop sequence.
    size_t keep = 0;
    // With the stop sequence "END", the text "the EN" lets "the " out and holds "EN". If "D" comes
    // next, the match is complete and nothing of it was shown; if "T" comes, "ENT" goes out. At
    // most one character less than the longest sequence is held.
    for (const std::string& s : stops_)
      for (size_t n = std::min(s.size() - 1, held_.size()); n > keep; --n)
        if (held_.compare(held_.size() - n, n, s, 0, n) == 0) {
          keep = n;
          break;
        }
    std::string out = held_.substr(0, held_.size() - keep);
    held_.erase(0, held_.size() - keep);
    return out;
  }
  // The answer ended without a stop sequence: what was held back.
  std::string rest() { return std::exchange(held_, {}); }
  const std::optional<std::string>& matched() const { return matched_; }

 private:
  std::vector<std::string> stops_;
  std::string held_;
  std::optional<std::string> matched_;
};

// The caller's stop sequences: the non-empty texts of stop_sequences.
std::vector<std::string> stopSequences(const json& req) {
  std::vector<std::string> out;
  if (const json* list = field(req, "stop_sequences"); list && list->is_array())
    for (const json& s : *list)
      if (s.is_string() && !s.get<std::string>().empty()) out.push_back(s.get<std::string>());
  return out;
}

// The event writer and block bookkeeping of one streamed answer.
class EventStream {
 public:
  EventStream(net::ResponseWriter& w, std::string model, std::vector<std::string> stops = {})
      : w_(w), model_(std::move(model)), stops_(std::move(stops)) {}
  // A stop sequence has ended the answer: nothing more is read.
  bool stopped() const { return stops_.matched().has_value(); }

  // Sends the 200 status and the opening event. From here on the status can't change, so a later
  // failure can only be told through fail. The token counts are zero because they are not known
  // yet; end sends the final ones.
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
    if (stopped()) return;
    // Usage is read before the choice is looked for, since with include_usage the counts come in a
    // last chunk whose choices list is empty.
    if (const json* u = field(c, "usage"); u && u->is_object()) {
      in_ = compat::integer(*u, "prompt_tokens");
      out_ = compat::integer(*u, "completion_tokens");
    }
    const json* choice = compat::firstChoice(c);
    if (!choice) return;
    json delta = compat::value(*choice, "delta");
    if (std::string raw = compat::text(delta, "content"); !raw.empty()) {
      ++pieces_;
      text(stops_.feed(raw));
    }
    // The piece just fed may have completed a stop sequence; tool calls in the same chunk then
    // come after the end of the answer and are dropped.
    if (stopped()) return;
    if (const json* calls = field(delta, "tool_calls"); calls && calls->is_array()) {
      // A tool call settles that the held text was no stop sequence. It has to go out before the
      // tool block opens, or it would appear behind the call.
      text(stops_.rest());
      toolCalls(*calls);
    }
    if (std::string f = compat::text(*choice, "finish_reason"); !f.empty()) finish_ = f;
  }

  // Opens a text block on the first non-empty piece and adds later pieces to it. Empty pieces,
  // common while the matcher holds text back, open no block and send no event.
  void text(const std::string& t) {
    if (!t.empty()) {
      if (!text_) {
        text_ = n_++;
        event("content_block_start", {{"index", *text_}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      }
      event("content_block_delta", {{"index", *text_}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
    }
  }

  // Upstream numbers the tool calls by themselves, while the caller's blocks share one count with
  // text. After text in block 0, upstream call 0 becomes block 1 and call 1 block 2; tools_ keeps
  // that mapping for the later argument pieces.
  void toolCalls(const json& calls) {
    {
      for (const json& tc : calls) {
        const int64_t up = compat::integer(tc, "index");
        auto it = tools_.find(up);
        if (it == tools_.end()) {
          // The open text block is closed before a tool block begins; text that comes later gets a
          // new block with a new index.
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
        // This runs for new and known calls alike, because the first piece of a call may already
        // carry arguments. The pieces are passed on unparsed: one alone need not be valid JSON.
        if (std::string a = compat::text(compat::value(tc, "function"), "arguments"); !a.empty())
          event("content_block_delta",
                {{"index", it->second}, {"delta", {{"type", "input_json_delta"}, {"partial_json", a}}}});
      }
    }
  }

  // Closes the answer in the order the protocol expects: held text, open blocks, message_delta
  // with stop reason and counts, message_stop. After a match the held text is already empty, so
  // rest is asked for only without one.
  void end() {
    if (!stopped()) text(stops_.rest());
    closeText();
    for (int64_t i : order_) event("content_block_stop", {{"index", i}});
    // Stopped by a stop sequence, the engine's usage never came: each text piece of a
    // local engine is one token.
    const json word = stopped() ? json(*stops_.matched()) : json(nullptr);
    event("message_delta", {{"delta", {{"stop_reason", stopped() ? "stop_sequence" : stopReason(finish_)},
                                       {"stop_sequence", word}}},
                            {"usage", {{"input_tokens", in_}, {"output_tokens", stopped() && out_ == 0 ? pieces_ : out_}}}});
    event("message_stop", json::object());
  }
  // The answer broke off: an error event, so that the caller cannot take it for a whole one.
  void fail(std::string_view message) {
    event("error", {{"error", {{"type", "api_error"}, {"message", message}}}});
  }

 private:
  // Does nothing when no text block is open, so callers need not check. Resetting text_ makes the
  // next text start a fresh block.
  void closeText() {
    if (!text_) return;
    event("content_block_stop", {{"index", *text_}});
    text_.reset();
  }
  // Writes one server-sent event. The name goes both on the event line and into the data as
  // "type", and the empty line ends the event. Flushing each one lets the caller see text as it
  // arrives.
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
  // The next free block index, shared by text and tool blocks and never reused.
  int64_t n_ = 0;
  // Index of the open text block; empty while none is open.
  std::optional<int64_t> text_;
  std::map<int64_t, int64_t> tools_;  // upstream index -> block
  std::vector<int64_t> order_;        // tool blocks in the order they began
  int64_t in_ = 0, out_ = 0;
  std::string finish_;
  stopMatcher stops_;
  // Content pieces received, used as the output token count when a stop sequence ended the answer
  // before usage came.
  int64_t pieces_ = 0;
};

// One message gathered from an upstream stream (asked for when stop sequences are looked
// for here), as the whole OpenAI-style answer it stands for.
class gathered {
 public:
  explicit gathered(std::vector<std::string> stops) : stops_(std::move(stops)) {}
  bool stopped() const { return stops_.matched().has_value(); }
  const std::optional<std::string>& word() const { return stops_.matched(); }
  void chunk(const json& c) {
    if (stopped()) return;
    if (const json* u = field(c, "usage"); u && u->is_object()) usage_ = *u;
    const json* choice = compat::firstChoice(c);
    if (!choice) return;
    json delta = compat::value(*choice, "delta");
    if (std::string raw = compat::text(delta, "content"); !raw.empty()) {
      ++pieces_;
      text_ += stops_.feed(raw);
    }
    if (stopped()) return;
    if (const json* calls = field(delta, "tool_calls"); calls && calls->is_array())
      for (const json& tc : *calls) {
        const int64_t i = compat::integer(tc, "index");
        // The first piece of a call creates an empty entry under its index, and later ones fill
        // it. Id and name are replaced when a piece brings them, arguments are appended: '{"a"'
        // and then ':1}' give '{"a":1}'.
        auto [it, fresh] = calls_.try_emplace(i, json{{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}});
        if (fresh) order_.push_back(i);
        json fn = compat::value(tc, "function");
        if (std::string id = compat::text(tc, "id"); !id.empty()) it->second["id"] = id;
        if (std::string n = compat::text(fn, "name"); !n.empty()) it->second["function"]["name"] = n;
        it->second["function"]["arguments"] =
            it->second["function"]["arguments"].get<std::string>() + compat::text(fn, "arguments");
      }
    if (std::string f = compat::text(*choice, "finish_reason"); !f.empty()) finish_ = f;
  }
  // Builds the answer in the shape an unstreamed upstream reply has, so that wholeMessage can read
  // either. Calls are listed in the order they first appeared, not by index.
  json answer() {
    if (!stopped()) text_ += stops_.rest();
    json msg = {{"role", "assistant"}, {"content", text_}};
    if (!order_.empty()) {
      json calls = json::array();
      for (int64_t i : order_) calls.push_back(calls_[i]);
      msg["tool_calls"] = std::move(calls);
    }
    json usage = usage_;
    if (stopped() && compat::integer(usage, "completion_tokens") == 0) usage["completion_tokens"] = pieces_;
    return {{"choices", json::array({{{"index", 0}, {"message", std::move(msg)}, {"finish_reason", finish_}}})},
            {"usage", std::move(usage)}};
  }

 private:
  stopMatcher stops_;
  std::string text_;
  std::map<int64_t, json> calls_;
  std::vector<int64_t> order_;
  // Stands when no chunk names a reason; stopReason turns it into "end_turn".
  std::string finish_ = "stop";
  json usage_ = json::object();
  int64_t pieces_ = 0;
};

// Turns a whole OpenAI-style answer into an Anthropic message. The model is the one the caller
// asked for, not what upstream reports. A given word overrides the finish reason with
// "stop_sequence".
json wholeMessage(const json& answer, const json& choice, const json& model,
                  const std::optional<std::string>& word = std::nullopt) {
  json msg = compat::value(choice, "message");
  const std::string content = compat::text(msg, "content");
  json calls = json::array();
  if (const json* tc = field(msg, "tool_calls"); tc && tc->is_array()) calls = *tc;
  json blocks = json::array();
  // An answer with neither text nor calls still gets one empty text block, so content is never an
  // empty list. With calls present, empty text is left out.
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
          {"stop_reason", word ? std::string("stop_sequence") : stopReason(compat::text(choice, "finish_reason"))},
          {"stop_sequence", word ? json(*word) : json(nullptr)},
          {"usage",
           {{"input_tokens", compat::integer(usage, "prompt_tokens")},
            {"output_tokens", compat::integer(usage, "completion_tokens")}}}};
}

}  // namespace

// Takes content that may be a plain string or a list of blocks. Text blocks are joined without a
// separator and other blocks skipped; null or another kind of value gives an empty string.
std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array())
    for (const json& b : v)
      if (b.is_object() && compat::text(b, "type") == "text") out += compat::text(b, "text");
  return out;
}

// The id is the clock's reading in nanoseconds, so it differs between answers only as far as the
// clock does.
std::string msgID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "msg_" + std::to_string(ns.count());
}

// Reasons without a counterpart here, an empty one included, count as a normal end.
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
  // Anthropic keeps the system prompt outside the messages; here it has to become the first of
  // them.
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
  // tool_choice is translated only when at least one named tool is left, since a choice without
  // tools has nothing to refer to. "any" becomes "required"; "auto" sets nothing and leaves the
  // upstream default.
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
  // A body that is too large is not parsed at all and gets the same 400 as one that can't be read.
  if (!req.too_large && req.body.size() <= kMaxCompatBody) in = compat::object(req.body);
  if (!in) return writeAnthropicError(w, 400, "invalid_request_error", "unreadable request");
  const json* max_tokens = field(*in, "max_tokens");
  if (compat::text(*in, "model").empty() || !max_tokens || max_tokens->is_null())
    return writeAnthropicError(w, 400, "invalid_request_error", "model and max_tokens are required");
  const json model = (*in)["model"];
  const json* s = field(*in, "stream");
  const bool stream = s && s->is_boolean() && s->get<bool>();

  // Stop sequences are looked for here, in a streamed answer (see stopMatcher), so that
  // the answer can name the one that ended it.
  const std::vector<std::string> stops = stopSequences(*in);
  // The caller wants a whole answer but gave stop sequences: upstream is asked for a stream
  // anyway, and the chunks are gathered here.
  const bool gather = !stops.empty() && !stream;
  json up = anthropicToOpenAI(*in, stream || gather);
  if (!stops.empty()) up.erase("stop");
  if (router.presets) router.presets->Apply(up);

  // Both receivers exist, but only one gets chunks. The other never reports stopped, which is why
  // the callback below can ask both.
  EventStream events(w, model.get<std::string>(), stops);
  gathered whole(stops);
  UpstreamEvents reader([&](const json& c) { gather ? whole.chunk(c) : events.chunk(c); });
  auto res = compat::callUpstream(
      router, req.stop, "/v1/chat/completions", compat::compact(up), stream || gather,
      [&] {
        // While gathering nothing is written yet, so a failure can still be answered with a proper
        // error status.
        if (!gather) events.start();
      },
      [&](std::string_view piece) { return reader.Feed(piece) && !events.stopped() && !whole.stopped(); });
  // Signed out, a name that is no local model's is the caller's to fix, as on the OpenAI route.
  if (!res.sent && res.signed_out) return writeAnthropicError(w, 401, "authentication_error", "sign in first");
  if (!res.sent) return writeAnthropicError(w, 502, "api_error", res.error);
  if (res.status != 200) return writeAnthropicError(w, res.status, errorType(res.status), platformError(res.body));
  if (res.streamed && gather) {
    reader.End();
    // Nothing has gone to the caller in this mode, so a broken answer becomes a plain 502. In the
    // streamed case below the 200 is already out, and the break is told as an error event.
    if (!res.cut.empty()) return writeAnthropicError(w, 502, "api_error", "the answer broke off: " + res.cut);
    json answer = whole.answer();
    return writeJSON(w, 200, wholeMessage(answer, answer["choices"][0], model, whole.word()));
  }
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
