/*
 * Exercises the Messages translation on its own through translate(), and the whole route against
 * canned upstream answers. A route test loads an answer into a CompatWorld, calls
 * anthropicMessages with a recorder, then checks both the recorded reply and w.sent(), the request
 * that went upstream. The answer has to be loaded before the call. Canned streams are put together
 * from small chunk builders joined by sse(); the recorded reply is cut into events by events() and
 * condensed by outline() so that a case can list it as short strings. Table cases of the route
 * tests build a fresh CompatWorld each, so no state carries over.
 */
#include "client/local/anthropic.h"

#include <gtest/gtest.h>

#include "client/local/test_util.h"

namespace velmor {
namespace {

using namespace localtest;

// The flag defaults to false so that a table case needs nothing but a request; the members that
// streaming adds are checked by a separate call after the loop.
json translate(const json& req, bool stream = false) { return anthropicToOpenAI(req, stream); }

TEST(AnthropicTranslation, BuildsTheOpenAIRequest) {
  // The comparison is partial: members of the translation that are not listed in want go
  // unchecked, so whatever must not appear has to be named in absent.
  struct Case {
    std::string what;
    json req;
    json want;  // members of the translation that must match
    std::vector<std::string> absent = {};
  };
  // The media type and the data are to be joined into one data URL, here
  // data:image/jpeg;base64,QUJD.
  const json base64img = {{"type", "image"},
                          {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "QUJD"}}}};
  // Expected to vanish from the translation. Beside a text block it leaves the content a plain
  // string rather than a list of parts, and a message holding nothing else is dropped altogether,
  // so two input messages become one.
  const json urlimg = {{"type", "image"}, {"source", {{"type", "url"}, {"url", "https://x.test/a.png"}}}};
  // The second entry has no name and must be left out, so two tools go in and tool_fn below lists
  // one.
  const json tools = json::array({{{"name", "get_weather"},
                                   {"description", "weather"},
                                   {"input_schema", {{"type", "object"}}}},
                                  {{"description", "nameless, skipped"}}});
  // The same tool after translation: wrapped in a function object, with input_schema carried over
  // under the name parameters.
  const json tool_fn = json::array({{{"type", "function"},
                                     {"function",
                                      {{"name", "get_weather"},
                                       {"description", "weather"},
                                       {"parameters", {{"type", "object"}}}}}}});
  // Message counts can change either way. One user message with a tool_result and a text becomes
  // two, the tool message first and the user text after it, while an assistant's text and tool_use
  // stay together in one. A tool call's input object turns into a string of JSON, so
  // {"city":"Oslo","n":2} is compared as text and depends on the sorted key order of nlohmann's
  // default object. A tool_choice survives only if at least one named tool does.
  const std::vector<Case> cases = {
      {"system as blocks joined without separator",
       {{"model", "m"},
        {"system", json::array({{{"type", "text"}, {"text", "Be "}}, {{"type", "other"}, {"text", "x"}},
                                {{"type", "text"}, {"text", "brief."}}, "loose"})},
        {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}},
       {{"messages", json::array({{{"role", "system"}, {"content", "Be brief."}},
                                  {{"role", "user"}, {"content", "hi"}}})}}},
      {"tool_result then text",
       {{"model", "m"},
        {"messages", json::array({{{"role", "user"},
                                   {"content", json::array({{{"type", "tool_result"},
                                                             {"tool_use_id", "toolu_1"},
                                                             {"content", json::array({{{"type", "text"},
                                                                                       {"text", "21C"}}})}},
                                                            {{"type", "text"}, {"text", "and now?"}}})}}})}},
       {{"messages", json::array({{{"role", "tool"}, {"tool_call_id", "toolu_1"}, {"content", "21C"}},
                                  {{"role", "user"}, {"content", "and now?"}}})}}},
      {"text and tool_use become one assistant message",
       {{"model", "m"},
        {"messages", json::array({{{"role", "assistant"},
                                   {"content", json::array({{{"type", "text"}, {"text", "Let me look."}},
                                                            {{"type", "tool_use"},
                                                             {"id", "toolu_9"},
                                                             {"name", "get_weather"},
                                                             {"input", {{"city", "Oslo"}, {"n", 2}}}}})}}})}},
       {{"messages", json::array({{{"role", "assistant"},
                                   {"content", "Let me look."},
                                   {"tool_calls", json::array({{{"id", "toolu_9"},
                                                                {"type", "function"},
                                                                {"function",
                                                                 {{"name", "get_weather"},
                                                                  {"arguments", R"({"city":"Oslo","n":2})"}}}}})}}})}}},
      {"text and a base64 image give parts",
       {{"model", "m"},
        {"messages", json::array({{{"role", "user"},
                                   {"content", json::array({{{"type", "text"}, {"text", "what is it?"}}, base64img})}}})}},
       {{"messages", json::array({{{"role", "user"},
                                   {"content", json::array({{{"type", "text"}, {"text", "what is it?"}},
                                                            {{"type", "image_url"},
                                                             {"image_url", {{"url", "data:image/jpeg;base64,QUJD"}}}}})}}})}}},
      {"a URL image is dropped, the text stays a string",
       {{"model", "m"},
        {"messages", json::array({{{"role", "user"},
                                   {"content", json::array({{{"type", "text"}, {"text", "look"}}, urlimg})}},
                                  {{"role", "user"}, {"content", json::array({urlimg})}}})}},
       {{"messages", json::array({{{"role", "user"}, {"content", "look"}}})}}},
      {"tool_choice auto is left out",
       {{"model", "m"}, {"tools", tools}, {"tool_choice", {{"type", "auto"}}}},
       {{"tools", tool_fn}},
       {"tool_choice"}},
      {"tool_choice any is required",
       {{"model", "m"}, {"tools", tools}, {"tool_choice", {{"type", "any"}}}},
       {{"tool_choice", "required"}}},
      {"tool_choice tool names the function",
       {{"model", "m"}, {"tools", tools}, {"tool_choice", {{"type", "tool"}, {"name", "get_weather"}}}},
       {{"tool_choice", {{"type", "function"}, {"function", {{"name", "get_weather"}}}}}}},
      {"tool_choice none",
       {{"model", "m"}, {"tools", tools}, {"tool_choice", {{"type", "none"}}}},
       {{"tool_choice", "none"}}},
      {"tool_choice without tools is dropped",
       {{"model", "m"}, {"tools", json::array({{{"description", "no name"}}})}, {"tool_choice", {{"type", "any"}}}},
       {},
       {"tools", "tool_choice"}},
      {"stop_sequences become stop; sampling copied, null kept",
       {{"model", "m"}, {"max_tokens", nullptr}, {"temperature", 0.5}, {"stop_sequences", {"END"}}, {"metadata", 1}},
       {{"max_tokens", nullptr}, {"temperature", 0.5}, {"stop", {"END"}}, {"stream", false}},
       {"top_p", "metadata", "stream_options", "stop_sequences"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json got = translate(c.req);
    // got stays non-const for this lookup: operator[] on a missing key then yields null for the
    // comparison, whereas on a const json it is undefined behaviour.
    for (auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << k << " in " << got.dump();
    for (const std::string& k : c.absent) EXPECT_FALSE(got.contains(k)) << k << " in " << got.dump();
  }
  // Streaming must also ask for usage, since an OpenAI-style stream leaves the token counts out
  // unless include_usage is set. The last table case checks the reverse, that stream_options is
  // absent without streaming.
  json s = translate({{"model", "m"}}, true);
  EXPECT_EQ(s["stream"], true);
  EXPECT_EQ(s["stream_options"], json({{"include_usage", true}}));
}

TEST(AnthropicTranslation, TextOf) {
  // A bare string literal converts to a json string here; the number and the null below are
  // wrapped in json() to pick their type.
  EXPECT_EQ(textOf("plain"), "plain");
  // Of the four blocks two count: the text 5 is not a string and the image is not a text block, so
  // both are passed over without ending the walk, and "a" and "b" are joined with nothing between
  // them.
  EXPECT_EQ(textOf(json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", 5}},
                                {{"type", "image"}}, {{"type", "text"}, {"text", "b"}}})),
            "ab");
  EXPECT_EQ(textOf(json(42)), "");
  EXPECT_EQ(textOf(json(nullptr)), "");
  EXPECT_TRUE(msgID().starts_with("msg_"));
  // Four characters of prefix plus more than ten digits. A time in seconds has ten digits today
  // and would give exactly 14, so this tells nanoseconds, with their 19 digits, from seconds.
  EXPECT_GT(msgID().size(), 14u);
}

// One event of a recorded stream.
struct Event {
  std::string name;
  json data;
};

// Splits a recorded body at the blank lines that end server-sent events. A last event without its
// blank line is still taken, because end then falls back to the body's size and the next at lies
// past it, which ends the loop.
std::vector<Event> events(const std::string& body) {
  std::vector<Event> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    if (end == std::string::npos) end = body.size();
    std::string_view e(body.data() + at, end - at);
    // Moved on before the checks below, so that the continue for a malformed event goes to the
    // next one instead of looping on the same bytes.
    at = end + 2;
    size_t nl = e.find('\n');
    // An event must be exactly an event line followed by a data line. The npos test has to come
    // before the second substr, because npos + 1 wraps to 0 and would look at the event line
    // again.
    if (!e.starts_with("event: ") || nl == std::string_view::npos || !e.substr(nl + 1).starts_with("data: ")) {
      ADD_FAILURE() << "not an event: " << e;
      continue;
    }
    // "event: " is 7 characters, so the name runs from 7 up to the newline; the JSON starts 7
    // after the newline, one for the newline itself and six for "data: ".
    Event ev{std::string(e.substr(7, nl - 7)), json::parse(e.substr(nl + 7), nullptr, false)};
    // The Anthropic format gives the event's name twice, on the event line and as the type in the
    // data, and the two must agree.
    EXPECT_EQ(ev.data.value("type", ""), ev.name);
    out.push_back(std::move(ev));
  }
  return out;
}

// A compact line per event: "start 0 text", "delta 0 hi", "stop 0", ...
std::vector<std::string> outline(const std::vector<Event>& evs) {
  std::vector<std::string> out;
  // A block with an id is a tool call and shows its id and name too, as in "start 1 tool_use
  // toolu_3 find". A delta shows its text or else its partial_json. The message_delta line holds
  // the stop reason and the input/output tokens, as in "delta end_turn 5/2". Other events, errors
  // included, are reduced to their name.
  for (const Event& e : evs) {
    const json& d = e.data;
    if (e.name == "content_block_start")
      out.push_back("start " + std::to_string(d["index"].get<int>()) + " " +
                    d["content_block"]["type"].get<std::string>() +
                    (d["content_block"].contains("id") ? " " + d["content_block"]["id"].get<std::string>() + " " +
                                                             d["content_block"]["name"].get<std::string>()
                                                       : ""));
    else if (e.name == "content_block_delta")
      out.push_back("delta " + std::to_string(d["index"].get<int>()) + " " +
                    d["delta"].value("text", d["delta"].value("partial_json", "")));
    else if (e.name == "content_block_stop")
      out.push_back("stop " + std::to_string(d["index"].get<int>()));
    else if (e.name == "message_delta")
      out.push_back("delta " + d["delta"]["stop_reason"].get<std::string>() + " " +
                    std::to_string(d["usage"]["input_tokens"].get<int>()) + "/" +
                    std::to_string(d["usage"]["output_tokens"].get<int>()));
    else
      out.push_back(e.name);
  }
  return out;
}

// The extra pair of braces makes choices a list with one object in it; with one pair fewer,
// nlohmann would build an object.
json text(const std::string& t) { return {{"choices", {{{"delta", {{"content", t}}}}}}}; }
// One fragment of a tool call. Upstream gives the id and the name in the first fragment and just
// the index with more argument text afterwards, so empty ones are left out rather than sent as
// empty strings.
json tool(int index, const std::string& id, const std::string& name, const std::string& args) {
  json fn = {{"arguments", args}};
  if (!name.empty()) fn["name"] = name;
  json call = {{"index", index}, {"function", fn}};
  if (!id.empty()) call["id"] = id;
  return {{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}};
}
// The delta is spelled json::object() because empty braces would make it null.
json finish(const std::string& f) { return {{"choices", {{{"delta", json::object()}, {"finish_reason", f}}}}}; }
// Usage arrives in a chunk of its own with an empty choices list, so a reader that insists on a
// first choice would miss the token counts.
json usage(int in, int out) {
  return {{"choices", json::array()}, {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}}}};
}

// A valid request by default: the route turns down one without a model or max_tokens. The default
// name belongs to no local model, so it goes to the gateway.
std::string request(bool stream, const std::string& model = "claude-x") {
  return json{{"model", model},
              {"max_tokens", 64},
              {"stream", stream},
              {"messages", {{{"role", "user"}, {"content", "hi"}}}}}
      .dump();
}

// Feeds raw upstream bytes through the route and compares the sequence of events. A stream that
// merely ends, even without [DONE], still gets its closing events; one whose connection breaks
// gets an error event in their place, with no block stop before it.
TEST(AnthropicMessages, StreamsEventsFromCannedStreams) {
  struct Case {
    std::string what;
    std::string upstream;
    std::vector<std::string> want;
    bool cut = false;  // the upstream connection breaks off after these bytes
  };
  // In the text, tool, text case the blocks are numbered in order of appearance, whatever the
  // upstream index: tool index 3 becomes block 1 and shows up just in the made-up id toolu_3. Text
  // block 0 is closed when the tool starts, but the tool's block stays open until the end, since
  // more fragments of it could follow. Hence the second text, block 2, is stopped before block 1.
  // The upstream reasons stop, length and tool_calls come out as end_turn, max_tokens and
  // tool_use; without one it is end_turn.
  const std::vector<Case> cases = {
      {"broken off after a delta: an api_error event and no closing events",
       sse({text("cu")}, false),
       {"message_start", "start 0 text", "delta 0 cu", "error"},
       true},
      {"broken off before any chunk",
       "",
       {"message_start", "error"},
       true},
      {"text only",
       sse({text("Hel"), text("lo"), finish("stop"), usage(5, 2)}),
       {"message_start", "start 0 text", "delta 0 Hel", "delta 0 lo", "stop 0", "delta end_turn 5/2",
        "message_stop"}},
      {"one tool call over fragments, id from upstream",
       sse({tool(0, "call_a", "get_weather", "{\"ci"), tool(0, "", "", "ty\":\"Oslo\"}"), finish("tool_calls")}),
       {"message_start", "start 0 tool_use call_a get_weather", "delta 0 {\"ci", "delta 0 ty\":\"Oslo\"}", "stop 0",
        "delta tool_use 0/0", "message_stop"}},
      {"text, tool, text: blocks 0, 1, 2; 2 stops before 1",
       sse({text("Looking."), tool(3, "", "find", "{}"), text("Done."), finish("length"), usage(9, 4)}),
       {"message_start", "start 0 text", "delta 0 Looking.", "stop 0", "start 1 tool_use toolu_3 find", "delta 1 {}",
        "start 2 text", "delta 2 Done.", "stop 2", "stop 1", "delta max_tokens 9/4", "message_stop"}},
      {"no [DONE], no usage: closing events all the same",
       sse({text("cut")}, false),
       {"message_start", "start 0 text", "delta 0 cut", "stop 0", "delta end_turn 0/0", "message_stop"}},
      {"nothing after [DONE] counts; bad chunks and comments skipped",
       ": ping\ndata: {broken\nevent: x\ndata: " + text("a").dump() + "\ndata: [DONE]\ndata: " + text("b").dump() +
           "\n",
       {"message_start", "start 0 text", "delta 0 a", "stop 0", "delta end_turn 0/0", "message_stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompatWorld w;
    if (c.cut) w.answerCut(c.upstream);
    else w.answer(c.upstream);
    net::ResponseRecorder rec;
    anthropicMessages(*w.router, post("/v1/messages", request(true)), rec);
    // Holds for the broken streams as well: the failure is reported inside the event stream, not
    // by the status.
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.headers().Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(rec.headers().Get("Cache-Control"), "no-cache");
    auto evs = events(rec.body);
    EXPECT_EQ(outline(evs), c.want);
    // Has to stop the test here, because back() and evs[0] below are undefined on an empty vector.
    ASSERT_FALSE(evs.empty());
    if (c.cut) {
      EXPECT_EQ(evs.back().data["error"]["type"], "api_error");
      EXPECT_TRUE(evs.back().data["error"]["message"].is_string());
    }
    EXPECT_EQ(evs[0].data["message"]["model"], "claude-x");
    EXPECT_TRUE(evs[0].data["message"]["id"].get<std::string>().starts_with("msg_"));
    // What the route sent upstream, as opposed to what it answered.
    json up = w.sent();
    EXPECT_EQ(up["stream"], true);
    EXPECT_EQ(up["stream_options"]["include_usage"], true);
  }
}

// stop_sequences: the answer ends at the first one found (split over pieces or not), its
// text stops before it, and the answer says which ("stop_sequence" and the word); the
// engine is not sent them, so that it is known which ended the answer. Asked for a whole
// message, the answer is read as a stream all the same.
TEST(AnthropicMessages, StopSequencesNameTheWord) {
  struct Case {
    std::string what;
    std::vector<json> chunks;
    std::string text;  // the answer's text
    json word;         // stop_sequence; null: none found
    // When a word is found, this is the number of text pieces read up to the one that completes
    // it, as the upstream usage comes too late to count: the first case expects 1 although
    // usage(5, 3) follows. The split case counts "Hel", "lo E" and "ND", giving 3, and not "more".
    // When none is found, it is the upstream's own figure.
    int output_tokens;
  };
  // In the split case the E of "lo E" may begin END and so cannot be passed on until the next
  // piece decides; "ND" completes the word and the text ends at "Hello ". In the false start "EN"
  // is followed by "d", so the held letters must come out again, giving "ENd EX". Of two words the
  // one earlier in the text wins, not the one listed first: STOP beats END.
  const std::vector<Case> cases = {
      {"in one piece", {text("Hello END there"), finish("stop"), usage(5, 3)}, "Hello ", "END", 1},
      {"split over pieces", {text("Hel"), text("lo E"), text("ND"), text("more"), finish("stop")}, "Hello ", "END", 3},
      {"the earlier of two", {text("a STOP b END"), finish("stop")}, "a ", "STOP", 1},
      {"a false start is passed on", {text("EN"), text("d EX"), finish("stop"), usage(4, 2)}, "ENd EX", nullptr, 2},
      {"none", {text("plain"), finish("length"), usage(4, 9)}, "plain", nullptr, 9},
  };
  // The same chunks must give the same text, reason, word and token count whether the caller asked
  // for a stream or a whole message.
  for (const bool stream : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (stream ? " streamed" : " whole"));
      CompatWorld w;
      w.answer(sse(c.chunks));
      json req = json::parse(request(stream));
      req["stop_sequences"] = {"END", "STOP", ""};
      net::ResponseRecorder rec;
      anthropicMessages(*w.router, post("/v1/messages", req.dump()), rec);
      ASSERT_EQ(rec.status(), 200) << rec.body;
      json up = w.sent();
      EXPECT_FALSE(up.contains("stop")) << up;
      EXPECT_EQ(up["stream"], true);
      // Depends on the case's title: "none" is the one whose upstream finishes with length, hence
      // max_tokens. Renaming that case changes the expected reason.
      const std::string reason = c.word.is_null() ? (c.what == "none" ? "max_tokens" : "end_turn") : "stop_sequence";
      if (!stream) {
        json got = json::parse(rec.body);
        EXPECT_EQ(got["content"], json::array({{{"type", "text"}, {"text", c.text}}}));
        EXPECT_EQ(got["stop_reason"], reason);
        EXPECT_EQ(got["stop_sequence"], c.word);
        EXPECT_EQ(got["usage"]["output_tokens"], c.output_tokens);
        continue;
      }
      // The pieces are joined before comparing, because text held back for a possible stop word
      // may be divided differently from the upstream chunks.
      std::string streamed;
      json last;
      for (const Event& e : events(rec.body)) {
        if (e.name == "content_block_delta") streamed += e.data["delta"].value("text", "");
        if (e.name == "message_delta") last = e.data;
      }
      EXPECT_EQ(streamed, c.text);
      EXPECT_EQ(last["delta"]["stop_reason"], reason);
      EXPECT_EQ(last["delta"]["stop_sequence"], c.word);
      EXPECT_EQ(last["usage"]["output_tokens"], c.output_tokens);
      // Ending early on a stop word must still close the message properly.
      EXPECT_EQ(events(rec.body).back().name, "message_stop");
    }
  }
}

// Upstream answers given as one JSON object. Content blocks, stop reason and usage are rebuilt
// from it, and the fields shared by all cases are checked in the loop.
TEST(AnthropicMessages, WholeAnswers) {
  struct Case {
    std::string what;
    json answer;
    json want_content;
    std::string want_stop;
    int in = 0, out = 0;
  };
  auto msg = [](json m, const std::string& finish) {
    return json{{"choices", {{{"message", m}, {"finish_reason", finish}}}}};
  };
  // Null content beside tool calls adds no text block, yet empty content with no calls gives one
  // empty block, so the content list is not left empty. Arguments arrive as a string and leave as
  // an object, with {} for text that does not parse. The second call has no id and sits at
  // position 1, which makes it toolu_1. The reasoning_content member must not reach the caller.
  const std::vector<Case> cases = {
      {"empty content and no tool calls: one empty text block",
       msg({{"content", ""}}, "stop"),
       json::array({{{"type", "text"}, {"text", ""}}}),
       "end_turn"},
      {"text with usage",
       [&] {
         json a = msg({{"content", "hi there"}, {"reasoning_content", "hidden"}}, "length");
         a["usage"] = {{"prompt_tokens", 7}, {"completion_tokens", 3}};
         return a;
       }(),
       json::array({{{"type", "text"}, {"text", "hi there"}}}),
       "max_tokens", 7, 3},
      {"tool calls: bad arguments give an empty input; a missing id counts by position",
       msg({{"content", nullptr},
            {"tool_calls", json::array({{{"id", "call_1"}, {"function", {{"name", "a"}, {"arguments", "{\"x\":1}"}}}},
                                        {{"function", {{"name", "b"}, {"arguments", "{not json"}}}}})}},
           "tool_calls"),
       json::array({{{"type", "tool_use"}, {"id", "call_1"}, {"name", "a"}, {"input", {{"x", 1}}}},
                    {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "b"}, {"input", json::object()}}}),
       "tool_use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompatWorld w;
    w.answerJSON(c.answer);
    net::ResponseRecorder rec;
    anthropicMessages(*w.router, post("/v1/messages", request(false)), rec);
    ASSERT_EQ(rec.status(), 200) << rec.body;
    json got = json::parse(rec.body);
    EXPECT_EQ(got["type"], "message");
    EXPECT_EQ(got["role"], "assistant");
    EXPECT_EQ(got["model"], "claude-x");
    EXPECT_EQ(got["content"], c.want_content);
    EXPECT_EQ(got["stop_reason"], c.want_stop);
    EXPECT_TRUE(got["stop_sequence"].is_null());
    // Cases that set no counts expect 0/0, as their upstream answer carries no usage.
    EXPECT_EQ(got["usage"], json({{"input_tokens", c.in}, {"output_tokens", c.out}}));
    // Without stop sequences a whole message is also fetched whole, unlike in the stop sequence
    // test, where the upstream request streams either way.
    EXPECT_EQ(w.sent()["stream"], false);
  }
}

// Upstream statuses are passed on with a matching Anthropic error type, except that a 200 whose
// body is of no use becomes a 502.
TEST(AnthropicMessages, ErrorsByStatus) {
  struct Case {
    std::string what;
    std::string body;
    int upstream_status;  // 0: upstream not reached
    std::string upstream_body;
    int status;
    std::string type;
    std::string message;
    bool signed_in = true;
  };
  const std::string ok = request(false);
  const std::string err = R"({"error":{"message":"upstream says no"}})";
  // The message is found in three shapes: error.message, error as a plain string (the 402 case),
  // and a body that is not JSON, used as it is with the outer spaces trimmed (the 503 case). A
  // null max_tokens counts as missing here, although the translation itself would keep it.
  const std::vector<Case> cases = {
      {"not JSON", "{", 0, "", 400, "invalid_request_error", "unreadable request"},
      {"not an object", "[1]", 0, "", 400, "invalid_request_error", "unreadable request"},
      {"null max_tokens", R"({"model":"m","max_tokens":null,"messages":[]})", 0, "", 400, "invalid_request_error",
       "model and max_tokens are required"},
      {"no max_tokens", R"({"model":"m","messages":[]})", 0, "", 400, "invalid_request_error",
       "model and max_tokens are required"},
      {"empty model", R"({"model":"","max_tokens":1})", 0, "", 400, "invalid_request_error",
       "model and max_tokens are required"},
      // Signed out, a name that is no local model's: the caller's to fix, as on the OpenAI route.
      {"signed out", ok, 0, "", 401, "authentication_error", "sign in first", false},
      {"401", ok, 401, err, 401, "authentication_error", "upstream says no"},
      {"403", ok, 403, err, 403, "permission_error", "upstream says no"},
      {"404", ok, 404, err, 404, "not_found_error", "upstream says no"},
      {"429", ok, 429, err, 429, "rate_limit_error", "upstream says no"},
      {"402 is a request error", ok, 402, R"({"error":"no credit"})", 402, "invalid_request_error", "no credit"},
      {"503", ok, 503, "  overloaded  ", 503, "api_error", "overloaded"},
      {"200 not decodable", ok, 200, "{oops", 502, "api_error", "unreadable answer"},
      {"200 without a choice", ok, 200, R"({"choices":[]})", 502, "api_error", "unreadable answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompatWorld w(c.signed_in);
    if (c.upstream_status) w.answer(c.upstream_body, c.upstream_status, "application/json");
    net::ResponseRecorder rec;
    anthropicMessages(*w.router, post("/v1/messages", c.body), rec);
    EXPECT_EQ(rec.status(), c.status);
    // Parsed without exceptions, so a reply that is not JSON fails the comparison and the
    // remaining cases still run.
    json got = json::parse(rec.body, nullptr, false);
    EXPECT_EQ(got, json({{"type", "error"}, {"error", {{"type", c.type}, {"message", c.message}}}}));
    // A request turned down for its form must not have cost a call to the gateway.
    if (!c.upstream_status && c.signed_in) {
      EXPECT_EQ(w.gw.Count("/v1/chat/completions"), 0u);
    }
  }
}

// The string "true" is not the boolean, so the request counts as not streaming. The preset swaps
// in its base model, system prompt and temperature for the upstream request, while the answer
// names the model the caller asked for.
TEST(AnthropicMessages, StreamAsStringIsNotStreamingAndPresetKeepsTheCallersModel) {
  CompatWorld w;
  ASSERT_TRUE(w.presets->Set("helper", "gpt-base", "Be kind.", 0.3, {}, 0));
  w.answerJSON({{"choices", {{{"message", {{"content", "ok"}}}, {"finish_reason", "stop"}}}}});
  json req = {{"model", "helper"}, {"max_tokens", 10}, {"stream", "true"}, {"messages", {{{"role", "user"}, {"content", "x"}}}}};
  net::ResponseRecorder rec;
  anthropicMessages(*w.router, post("/v1/messages", req.dump()), rec);
  ASSERT_EQ(rec.status(), 200) << rec.body;
  json got = json::parse(rec.body);
  EXPECT_EQ(got["model"], "helper");
  json up = w.sent();
  EXPECT_EQ(up["model"], "gpt-base");
  EXPECT_EQ(up["stream"], false);
  EXPECT_EQ(up["messages"][0], json({{"role", "system"}, {"content", "Be kind."}}));
  EXPECT_EQ(up["temperature"], 0.3);
}

// Signed out on purpose: a local model needs no account, so the failure has to be the engine's 502
// and not the 401 that a gateway model gets.
TEST(AnthropicMessages, LocalModelWithoutAnEngineIsAnAPIError) {
  CompatWorld w(false);
  w.local("tiny");
  // Replaces the engine lookup with one that fails, so the outcome does not depend on what is
  // installed on the machine running the test.
  w.runner->Server = [] { return base::Result<fs::path>(base::Err("no engine installed")); };
  net::ResponseRecorder rec;
  anthropicMessages(*w.router, post("/v1/messages", request(false, "local/tiny")), rec);
  EXPECT_EQ(rec.status(), 502);
  json got = json::parse(rec.body, nullptr, false);
  EXPECT_EQ(got["error"]["type"], "api_error");
  EXPECT_FALSE(got["error"]["message"].get<std::string>().empty());
}

}  // namespace
}  // namespace velmor
