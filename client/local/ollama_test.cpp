/*
 * Exercises the Ollama-style interface at three depths: translation functions called directly, the
 * router driven in memory through call(), and real sockets for body limits and the port. Router
 * tests set a canned upstream answer on a CompatWorld, send an Ollama request, then compare the
 * translated reply and, where it matters, the body that went upstream. Port tests steer detection
 * through PortWorld: set() fixes what the next detection finds, and a switch, a synchronisation or
 * a watcher pass then acts on it. That order matters, since a detection reads the state as it
 * stands when it runs.
 */
#include "client/local/ollama.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "testing/kit/velmor_server.h"
#include "client/local/test_util.h"
#include "client/local/ollama_port.h"
#include "net/client.h"
#include "net/server.h"

namespace velmor {
namespace {

using namespace localtest;

// Each NDJSON line of a body, decoded.
std::vector<json> records(const std::string& body) {
  // Walks the body by line feed: for "{}\n{}\n" the feeds lie at 2 and 5, at goes 0, 3, 6, and two
  // records come out. A last record without a feed fails the expectation and ends the loop.
  // Parsing is told not to throw, so a malformed line becomes a discarded value that the caller's
  // comparison catches.
  std::vector<json> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t nl = body.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "record without a line feed";
    if (nl == std::string::npos) break;
    out.push_back(json::parse(body.substr(at, nl - at), nullptr, false));
    at = nl + 1;
  }
  return out;
}

TEST(OllamaTranslation, ChatBody) {
  struct Case {
    std::string what;
    json req;
    bool generate;
    json want;
    // Keys that must not appear in the translated body. The want object is compared key by key,
    // not as a whole, so an unwanted leftover is only noticed when it is named here.
    std::vector<std::string> absent = {};
  };
  // Points worth knowing when changing a case: in the images list {"QUJD", 7} the number is
  // skipped, so one image part comes out. Ollama messages carry no call ids, so the call to f gets
  // "call_f", and the later tool message naming f gets the same tool_call_id. Arguments go from an
  // object to JSON text, and entries that are not objects ("junk", "not an object") are dropped.
  const std::vector<Case> cases = {
      {"format json",
       {{"model", "m"}, {"messages", json::array()}, {"format", "json"}},
       false,
       {{"response_format", {{"type", "json_object"}}}}},
      {"format object",
       {{"model", "m"}, {"format", {{"type", "object"}}}},
       false,
       {{"response_format",
         {{"type", "json_schema"},
          {"json_schema", {{"name", "response"}, {"schema", {{"type", "object"}}}, {"strict", true}}}}}}},
      {"options: num_predict, kept and dropped ones",
       {{"model", "m"}, {"options", {{"num_predict", 42}, {"temperature", 0.1}, {"stop", {"x"}}, {"num_ctx", 4096}}}},
       false,
       {{"max_tokens", 42}, {"temperature", 0.1}, {"stop", {"x"}}},
       {"num_ctx", "num_predict", "options", "seed"}},
      {"images become a PNG data URL after the text",
       {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "what?"}, {"images", {"QUJD", 7}}}}}},
       false,
       {{"messages",
         {{{"role", "user"},
           {"content",
            {{{"type", "text"}, {"text", "what?"}},
             {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,QUJD"}}}}}}}}}}},
      {"tool ids pair by function name",
       {{"model", "m"},
        {"tools", {{{"type", "function"}, {"function", {{"name", "f"}}}}}},
        {"messages",
         {{{"role", "assistant"},
           {"content", ""},
           {"tool_calls", {{{"function", {{"name", "f"}, {"arguments", {{"a", 1}}}}}}, "junk"}}},
          {{"role", "tool"}, {"tool_name", "f"}, {"content", "done"}},
          "not an object"}}},
       false,
       {{"tools", {{{"type", "function"}, {"function", {{"name", "f"}}}}}},
        {"messages",
         {{{"role", "assistant"},
           {"content", ""},
           {"tool_calls",
            {{{"id", "call_f"}, {"index", 0}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{\"a\":1}"}}}}}}},
          {{"role", "tool"}, {"content", "done"}, {"tool_call_id", "call_f"}}}}}},
      {"generate: system, prompt and images; no tools",
       {{"model", "m"}, {"system", "Be short."}, {"prompt", "Why?"}, {"images", {"SU1H"}}, {"tools", json::array()}},
       true,
       {{"messages",
         {{{"role", "system"}, {"content", "Be short."}},
          {{"role", "user"},
           {"content",
            {{{"type", "text"}, {"text", "Why?"}},
             {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,SU1H"}}}}}}}}}},
       {"tools"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json got = chatBody(c.req, c.generate, false);
    EXPECT_EQ(got["model"], "m");
    EXPECT_EQ(got["stream"], false);
    EXPECT_FALSE(got.contains("stream_options"));
    // The lookup on a mutable json inserts null for a missing key, so a key the translation forgot
    // fails as a mismatch instead of throwing. Absence therefore has to be tested with contains,
    // as the next loop does.
    for (auto& [k, v] : c.want.items()) EXPECT_EQ(got[k], v) << k << " in " << got.dump();
    for (const std::string& k : c.absent) EXPECT_FALSE(got.contains(k)) << k << " in " << got.dump();
  }
  // OpenAI-style streams report token counts only when include_usage asks for them, and Ollama's
  // final record needs those counts. The streamed form must therefore carry the option, while the
  // whole-answer form checked in the loop must not.
  json s = chatBody({{"model", "m"}}, false, true);
  EXPECT_EQ(s["stream_options"], json({{"include_usage", true}}));
  // toolAcc holds a function name and the argument text gathered so far, and call() turns the text
  // into an object. Empty text and broken text such as "{bad" both give {}, so the arguments of
  // these calls keep the object shape Ollama's format uses.
  EXPECT_EQ((toolAcc{"f", ""}.call()), json({{"function", {{"name", "f"}, {"arguments", json::object()}}}}));
  EXPECT_EQ((toolAcc{"f", "{bad"}.call()["function"]["arguments"]), json::object());
  EXPECT_EQ((toolAcc{"f", "{\"x\":[1]}"}.call()["function"]["arguments"]), json({{"x", {1}}}));
}

TEST(OllamaTranslation, TimesAndPaths) {
  // The fraction is optional but may not end in zero: ".5Z" and ".105Z" match, ".50Z" and a bare
  // ".Z" do not.
  const std::regex rfc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)");
  // The fraction depends on the moment of the call, so several readings give differing digits a
  // chance to show up.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::regex_match(nowRFC(), rfc)) << nowRFC();
  for (std::string p : {"/api/chat", "/api/generate", "/api/tags", "/api/show", "/api/ps", "/api/version", "/api/embed"})
    EXPECT_TRUE(ollamaPath(p)) << p;
  // Paths are matched exactly: a trailing slash, the bare prefix, an Ollama route the client does
  // not serve and the empty path all fall outside.
  for (std::string p : {"/api/chat/", "/api/pull", "/api", "/v1/messages", ""}) EXPECT_FALSE(ollamaPath(p)) << p;
}

// Builds one streamed chunk with a single choice. With no finish given, finish_reason is left out
// entirely rather than sent as null.
json delta(json d, const std::string& finish = "") {
  json c = {{"delta", std::move(d)}};
  if (!finish.empty()) c["finish_reason"] = finish;
  return {{"choices", {c}}};
}
// One fragment of a streamed tool call. Only the first fragment of a call carries the name; later
// ones pass "" and are tied to it by index. For example (1, "second", "{\"b\"") followed by (1,
// "", ":2}") joins to a call of second with {"b":2}.
json toolPiece(int index, const std::string& name, const std::string& args) {
  json fn = {{"arguments", args}};
  if (!name.empty()) fn["name"] = name;
  return delta({{"tool_calls", {{{"index", index}, {"function", fn}}}}});
}

struct Served {
  int status;
  std::string type;
  std::string body;
};

// Serves one request in memory through a newly built router, so no socket, port guard or peer
// check takes part. What lasts between calls, such as presets, canned answers and the count of
// upstream requests, lives in w.
Served call(CompatWorld& w, const std::string& method, const std::string& path, const std::string& body = "") {
  net::Router mux;
  ollamaMux(mux, *w.router, "9.9.9");
  net::ResponseRecorder rec;
  net::Request r{.method = method, .path = path, .body = body};
  mux.Serve(r, rec);
  return {rec.status(), rec.headers().Get("Content-Type"), rec.body};
}

TEST(OllamaChat, LoadRepliesAndStreamingDefault) {
  CompatWorld w;
  // Four requests with nothing to generate: a prompt that is missing or null, and messages that
  // are empty or not an array. Each is answered as a model load with one plain JSON document, even
  // where stream is true.
  for (auto [path, body] : std::vector<std::pair<std::string, json>>{
           {"/api/generate", {{"model", "m"}, {"stream", true}}},
           {"/api/generate", {{"model", "m"}, {"prompt", nullptr}}},
           {"/api/chat", {{"model", "m"}, {"messages", json::array()}}},
           {"/api/chat", {{"model", "m"}, {"messages", "hi"}, {"stream", true}}}}) {
    SCOPED_TRACE(path + " " + body.dump());
    auto got = call(w, "POST", path, body.dump());
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.type, "application/json");
    json j = json::parse(got.body);
    EXPECT_EQ(j["done_reason"], "load");
    EXPECT_EQ(j["done"], true);
    EXPECT_EQ(j["model"], "m");
  }
  // The zero shows that load replies are made by the client itself, without asking the upstream.
  EXPECT_EQ(w.gw.Count("/v1/chat/completions"), 0u);

  // A single chunk holding both text and a finish reason yields two records: the text with done
  // false, then the final one. The request names no stream field, so this also pins streaming as
  // the default, both towards the caller and upstream.
  w.answer(sse({delta({{"content", "hi"}}, "stop")}));
  json chat = {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "x"}}}}};
  auto streamed = call(w, "POST", "/api/chat", chat.dump());
  EXPECT_EQ(streamed.type, "application/x-ndjson");
  EXPECT_EQ(records(streamed.body).size(), 2u);
  EXPECT_EQ(w.sent()["stream"], true);
  // An empty prompt is a prompt.
  call(w, "POST", "/api/generate", json({{"model", "m"}, {"prompt", ""}}).dump());
  // Two requests reached the upstream: the streamed chat and the generate with the empty prompt.
  // Had "" been treated like null, the count would have stayed at 1.
  EXPECT_EQ(w.gw.Count("/v1/chat/completions"), 2u);
}

TEST(OllamaChat, RecordsFromCannedStreams) {
  struct Case {
    std::string what;
    bool generate;
    std::string upstream;
    std::vector<json> want;  // each record without created_at and total_duration
    bool cut = false;        // the upstream connection breaks off after these bytes
  };
  const json broke = {{"error", "broke off"}};  // an error record, its message replaced
  const json done_chat = {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", ""}}}, {"done", true}};
  // Ollama's final record carries every count and duration (its strict clients refuse one
  // without them): the durations from the engine's timings, 0 when it gave none.
  auto finalChat = [&](const std::string& reason, int p, int e, int64_t p_ns = 0, int64_t e_ns = 0) {
    // Works on a copy of done_chat, so each case gets its own final record. Counts are plain token
    // numbers, and durations are in nanoseconds as in Ollama's format.
    json r = done_chat;
    r["done_reason"] = reason;
    r["prompt_eval_count"] = p;
    r["prompt_eval_duration"] = p_ns;
    r["eval_count"] = e;
    r["eval_duration"] = e_ns;
    return r;
  };
  auto text = [](const std::string& t, const std::string& thinking = "") {
    json m = {{"role", "assistant"}, {"content", t}};
    if (!thinking.empty()) m["thinking"] = thinking;
    return json{{"model", "m"}, {"message", m}, {"done", false}};
  };
  // Both calls are expected in one record, with "second" ahead of "first": its fragment arrived
  // first, although its index is 1. Order follows arrival, not index.
  json tools_record = text("");
  tools_record["message"]["tool_calls"] = {
      {{"function", {{"name", "second"}, {"arguments", {{"b", 2}}}}}},
      {{"function", {{"name", "first"}, {"arguments", {{"a", "x"}}}}}}};
  // The fragments of two calls are interleaved, so they must be gathered per index until the
  // stream ends. Usage comes in a chunk of its own after finish_reason, with no choices. A final
  // record written as soon as the finish reason was seen would lack the counts 11 and 6.
  const std::string tool_stream =
      sse({toolPiece(1, "second", "{\"b\""), toolPiece(0, "first", "{\"a\":"), toolPiece(1, "", ":2}"),
           toolPiece(0, "", "\"x\"}"), delta(json::object(), "tool_calls"),
           {{"choices", json::array()}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 6}}}}});
  // An empty content delta makes no record, and "tool_calls" becomes "stop" while "length" is
  // kept. A stream that ends properly without [DONE] still gets its final record, but a broken
  // connection gets an error record instead. Timings turn from milliseconds into nanoseconds:
  // 14.483 gives 14483000 and 0.5 gives 500000, while 1e300 would not fit a 64-bit integer and
  // gives 0. Where both are present, usage decides the counts: 30, not the timings' 1.
  const std::vector<Case> cases = {
      {"broken off after a record: an error record, never done", false, sse({delta({{"content", "Hi"}})}, false),
       {text("Hi"), broke}, true},
      {"generate broken off before any chunk", true, "", {broke}, true},
      {"text and thinking",
       false,
       sse({delta({{"reasoning_content", "hmm"}}), delta({{"content", "Hi"}}), delta({{"content", ""}}),
            delta({{"content", "!"}}, "stop")}),
       {text("", "hmm"), text("Hi"), text("!"), finalChat("stop", 0, 0)}},
      {"tool fragments: one record before the final, first-seen order",
       false,
       tool_stream,
       {tools_record, finalChat("stop", 11, 6)}},
      {"generate drops tool calls",
       true,
       tool_stream,
       {{{"model", "m"}, {"response", ""}, {"thinking", ""}, {"done", true}, {"done_reason", "stop"},
         {"prompt_eval_count", 11}, {"prompt_eval_duration", 0}, {"eval_count", 6}, {"eval_duration", 0}}}},
      {"length, no [DONE]",
       true,
       sse({delta({{"content", "ab"}}, "length")}, false),
       {{{"model", "m"}, {"response", "ab"}, {"thinking", ""}, {"done", false}},
        {{"model", "m"}, {"response", ""}, {"thinking", ""}, {"done", true}, {"done_reason", "length"},
         {"prompt_eval_count", 0}, {"prompt_eval_duration", 0}, {"eval_count", 0}, {"eval_duration", 0}}}},
      {"the engine's timings: durations, and counts where usage is missing",
       false,
       sse({delta({{"content", "Hi"}}), {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}},
                                          {"timings", {{"prompt_n", 29}, {"prompt_ms", 14.483}, {"predicted_n", 3},
                                                       {"predicted_ms", 0.5}, {"predicted_per_second", 6000.0}}}}}),
       {text("Hi"), finalChat("stop", 29, 3, 14483000, 500000)}},
      {"timings beside usage: usage counts",
       false,
       sse({{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}},
             {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 4}}},
             {"timings", {{"prompt_n", 1}, {"prompt_ms", 2}, {"predicted_n", 4}, {"predicted_ms", 1e300}}}}}),
       {finalChat("stop", 30, 4, 2000000, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case keeps the canned answer of one case from serving the next.
    CompatWorld w;
    if (c.cut) w.answerCut(c.upstream);
    else w.answer(c.upstream);
    json req = c.generate ? json{{"model", "m"}, {"prompt", "p"}}
                          : json{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "x"}}}}};
    auto got = call(w, "POST", c.generate ? "/api/generate" : "/api/chat", req.dump());
    // The status is 200 for broken streams too. The failure is told by a record inside the stream,
    // so a client has to read the records to notice it.
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.type, "application/x-ndjson");
    auto recs = records(got.body);
    ASSERT_FALSE(recs.empty());
    // Removes what differs between runs so that the rest can be compared exactly: error texts are
    // replaced by the fixed record, and created_at is checked for its type and then erased.
    for (json& r : recs) {
      if (r.contains("error")) {
        EXPECT_TRUE(r["error"].is_string());
        r = broke;
        continue;
      }
      EXPECT_TRUE(r["created_at"].is_string());
      r.erase("created_at");
    }
    // Total and load durations are measured, so they are only held to type and range (0 <= load <=
    // total) before being erased. Only the last record is stripped: a duration in an earlier
    // record would make the exact comparison below fail. A cut stream has no final record and
    // skips this.
    if (!c.cut) {
      json& last = recs.back();
      ASSERT_TRUE(last["total_duration"].is_number_integer());
      ASSERT_TRUE(last["load_duration"].is_number_integer());
      EXPECT_GE(last["load_duration"].get<int64_t>(), 0);
      EXPECT_LE(last["load_duration"].get<int64_t>(), last["total_duration"].get<int64_t>());
      last.erase("total_duration");
      last.erase("load_duration");
    }
    EXPECT_EQ(json(recs), json(c.want));
  }
}

TEST(OllamaChat, WholeAnswersAndErrors) {
  CompatWorld w;
  // The preset "writer" stands on the model "gpt-base". The test later expects the base name in
  // the upstream request and the preset's name in the reply, so callers see the name they asked
  // for.
  ASSERT_TRUE(w.presets->Set("writer", "gpt-base", "Write.", {}, {}, 0));
  w.answerJSON({{"choices",
                 {{{"message",
                    {{"content", "hello"},
                     {"reasoning_content", "think"},
                     {"tool_calls", {{{"function", {{"name", "f"}, {"arguments", "{\"q\":1}"}}}}}}}},
                   {"finish_reason", "tool_calls"}}}},
                {"usage", {{"prompt_tokens", 4}, {"completion_tokens", 2}}},
                {"timings", {{"prompt_n", 4}, {"prompt_ms", 1.5}, {"predicted_n", 2}, {"predicted_ms", 20.25}}}});
  auto chat = call(w, "POST", "/api/chat",
                   json({{"model", "writer"}, {"stream", false}, {"messages", {{{"role", "user"}, {"content", "x"}}}}})
                       .dump());
  ASSERT_EQ(chat.status, 200) << chat.body;
  json c = json::parse(chat.body);
  EXPECT_EQ(c["model"], "writer");
  EXPECT_EQ(w.sent()["model"], "gpt-base");
  // The reply differs from the upstream message in two ways: reasoning_content is called thinking,
  // and the arguments text "{\"q\":1}" is decoded into an object.
  EXPECT_EQ(c["message"], json({{"role", "assistant"},
                                {"content", "hello"},
                                {"thinking", "think"},
                                {"tool_calls", {{{"function", {{"name", "f"}, {"arguments", {{"q", 1}}}}}}}}}));
  EXPECT_EQ(c["done_reason"], "stop");
  EXPECT_EQ(c["prompt_eval_count"], 4);
  EXPECT_EQ(c["eval_count"], 2);
  // Milliseconds times 1,000,000: 1.5 gives 1500000 here, and 20.25 gives 20250000 for the answer.
  EXPECT_EQ(c["prompt_eval_duration"], 1500000);
  EXPECT_EQ(c["eval_duration"], 20250000);
  EXPECT_TRUE(c["load_duration"].is_number_integer());
  // The same upstream answer serves both interfaces. Generate puts the text and thinking at the
  // top level, where chat nests them in message.
  auto gen = call(w, "POST", "/api/generate", json({{"model", "m"}, {"stream", false}, {"prompt", "x"}}).dump());
  json g = json::parse(gen.body);
  EXPECT_EQ(g["response"], "hello");
  EXPECT_EQ(g["thinking"], "think");
  EXPECT_FALSE(g.contains("message"));

  struct Case {
    std::string what;
    std::string body;
    // 0 marks a request that is refused before the upstream is asked, so the loop sets no answer
    // for it.
    int upstream_status;
    std::string upstream;
    int status;
    std::string error;
  };
  const std::string ok = json({{"model", "m"}, {"stream", false}, {"prompt", "x"}}).dump();
  // An upstream refusal keeps its status, and its message is lifted out of the nested error object
  // into Ollama's plain string. An upstream 200 that cannot be parsed or holds no choice becomes
  // 502, since the fault then lies behind the client and not with the caller.
  const std::vector<Case> cases = {
      {"not JSON", "nope", 0, "", 400, "unreadable request"},
      {"no model", R"({"prompt":"x"})", 0, "", 400, "model is required"},
      {"refused upstream", ok, 402, R"({"error":{"message":"no credit"}})", 402, "no credit"},
      {"not decodable", ok, 200, "{", 502, "unreadable answer"},
      {"no choice", ok, 200, R"({"choices":[]})", 502, "unreadable answer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.upstream_status) w.answer(k.upstream, k.upstream_status, "application/json");
    auto got = call(w, "POST", "/api/generate", k.body);
    EXPECT_EQ(got.status, k.status);
    EXPECT_EQ(json::parse(got.body, nullptr, false), json({{"error", k.error}}));
  }
  // Signed out, a name that is no local model's: the caller's to fix, as on the OpenAI route.
  CompatWorld out(false);
  for (const std::string path : {"/api/generate", "/api/chat", "/api/embed"}) {
    const std::string body = path == "/api/embed" ? R"({"model":"m","input":"x"})"
                             : path == "/api/chat" ? R"({"model":"m","stream":false,"messages":[{"role":"user","content":"x"}]})"
                                                   : ok;
    auto signed_out = call(out, "POST", path, body);
    EXPECT_EQ(signed_out.status, 401) << path;
    EXPECT_EQ(json::parse(signed_out.body)["error"], "sign in first") << path;
  }
}

TEST(OllamaLists, TagsShowPsWithThePlatformDown) {
  CompatWorld w;
  w.local("qwen", 4096);
  ASSERT_TRUE(w.presets->Set("helper", "qwen", "", {}, {}, 0));
  // Closed before anything is listed, so the answers below can rest only on the local model and
  // the presets.
  w.gw.Close();
  auto tags = call(w, "GET", "/api/tags");
  ASSERT_EQ(tags.status, 200) << tags.body;
  json models = json::parse(tags.body)["models"];
  // The local model comes first and the preset built on it second. The size 4096 is the one given
  // to w.local above; a preset reports 0.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["name"], "qwen");
  EXPECT_EQ(models[0]["model"], "qwen");
  EXPECT_EQ(models[0]["size"], 4096);
  EXPECT_EQ(models[0]["digest"], "");
  EXPECT_EQ(models[0]["details"]["format"], "gguf");
  EXPECT_TRUE(models[0]["details"]["families"].is_null());
  EXPECT_EQ(models[1]["name"], "helper");
  EXPECT_EQ(models[1]["size"], 0);
  EXPECT_EQ(models[0]["modified_at"], models[1]["modified_at"]);

  // The model may be given as "name" as well as "model"; the next request uses the other spelling.
  auto show = call(w, "POST", "/api/show", R"({"name":"helper"})");
  EXPECT_EQ(show.status, 200);
  EXPECT_EQ(json::parse(show.body)["capabilities"], json({"completion"}));
  auto missing = call(w, "POST", "/api/show", R"({"model":"nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body), json({{"error", "model 'nope' not found"}}));
  auto bad = call(w, "POST", "/api/show", "[");
  EXPECT_EQ(bad.status, 400);
  // An unreadable body gets an error object with a message here, while an unknown model gets a
  // plain string. The two shapes differ on purpose in these checks, so a shared error helper would
  // break one of them.
  EXPECT_EQ(json::parse(bad.body)["error"]["message"], "unreadable request");

  auto ps = call(w, "GET", "/api/ps");
  EXPECT_EQ(json::parse(ps.body), json({{"models", json::array()}}));
  EXPECT_EQ(json::parse(call(w, "GET", "/api/version").body), json({{"version", "9.9.9"}}));
  EXPECT_EQ(call(w, "POST", "/api/tags").status, 405);

  // Nothing local and no platform: the failure itself.
  CompatWorld empty;
  // With a local model the closed platform went unnoticed. With nothing local to list, the failure
  // has to surface as 502 rather than as an empty list.
  empty.gw.Close();
  auto none = call(empty, "GET", "/api/tags");
  EXPECT_EQ(none.status, 502);
  EXPECT_TRUE(json::parse(none.body)["error"].is_string());
}

TEST(OllamaEmbed, ForwardsAndRefusesLargeBodies) {
  CompatWorld w;
  // Two data entries become two rows of embeddings, {0.5, 1} and {2}, in the same order, and
  // prompt_tokens becomes prompt_eval_count. The request's truncate field is not passed on, as the
  // exact comparison of the sent body shows.
  w.answerJSON({{"model", "e5"}, {"data", {{{"embedding", {0.5, 1}}}, {{"embedding", {2}}}}}, {"usage", {{"prompt_tokens", 3}}}},
               200, "/v1/embeddings");
  auto got = call(w, "POST", "/api/embed", R"({"model":"e5","input":["a","b"],"truncate":true})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body), json({{"model", "e5"}, {"embeddings", {{0.5, 1}, {2}}}, {"prompt_eval_count", 3}}));
  EXPECT_EQ(w.sent("/v1/embeddings"), json({{"model", "e5"}, {"input", {"a", "b"}}}));

  std::string big = R"({"model":"e5","input":")";
  // Fills the body to one byte over 64 KiB: the opening takes 23 bytes and the closing quote and
  // brace 2, so 65537 - 23 - 2 = 65512 letters are added. The JSON stays valid, so only its size
  // can be the reason for the refusal.
  big += std::string(64 * 1024 + 1 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 64u * 1024 + 1);
  auto refused = call(w, "POST", "/api/embed", big);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body), json({{"error", {{"message", "unreadable request"}}}}));

  // Here the upstream error is a plain string instead of an object with a message. Both forms must
  // be understood, and the 404 is kept.
  w.answer(R"({"error":"no such model"})", 404, "application/json", "/v1/embeddings");
  auto missing = call(w, "POST", "/api/embed", R"({"model":"x","input":"a"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body), json({{"error", "no such model"}}));
}

// A body over the compatible interfaces' limit gets each one's own 400 through the real
// server, decided from the head: the client sends none of it.
TEST(CompatOverTheServer, BodiesOverTheLimitGetEachInterfacesOwn400) {
  CompatWorld w;
  testkit::ServerFixture f;
  BindModelRoutes(f.srv->routes, *w.router);
  BindCompatRoutes(f.srv->routes, *w.router, "9.9.9");
  f.Start();
  // The requests below carry a local token and no page headers, so the local interface is switched
  // on before they are sent.
  ASSERT_TRUE(f.store->Update([](Config& c) { c.local_api = true; }));
  const std::string token = f.store->NewLocalToken().first;
  struct Case {
    std::string path;
    json want;
  };
  const json anthropic = {{"type", "error"},
                          {"error", {{"type", "invalid_request_error"}, {"message", "unreadable request"}}}};
  const std::vector<Case> cases = {
      {"/v1/messages", anthropic},
      {"/api/chat", {{"error", "unreadable request"}}},
      {"/api/generate", {{"error", "unreadable request"}}},
      {"/v1/chat/completions", {{"error", {{"message", "unreadable request"}}}}},
  };
  // 32 MiB plus 2, which is 33554434 bytes. This is only the length announced in the head.
  const size_t over = (size_t{32} << 20) + 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = testkit::RawHeadOnly(f.port, "POST", c.path, {{"Host", f.host}, {"Authorization", "Bearer " + token}},
                                  over);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false), c.want) << r.body;
  }
  // Other routes keep the plain 413.
  auto page = testkit::RawHeadOnly(f.port, "POST", "/api/share", f.PageHeaders(), over);
  EXPECT_EQ(page.status, 413);
  // Nothing may have gone upstream: each refusal was made before forwarding.
  EXPECT_EQ(w.gw.Count(), 0u);
}

// --- the port ---------------------------------------------------------------

TEST(OllamaPortGuard, RefusesOtherHostsPagesAndUsers) {
  struct Case {
    std::string what;
    std::string host;
    std::string origin;
    uid_t peer;
    int status;
    std::string body;
  };
  const uid_t me = 1000;
  const std::string addr_msg = "this address is for programs on this computer\n";
  // The Host must be one of two names and carry the port's own number, so a foreign name that
  // merely resolves to this computer is refused. Any Origin marks a web page, even one equal to
  // the port's own address. The peer's user is checked besides these, so correct headers do not
  // help another user.
  const std::vector<Case> cases = {
      {"loopback address", "127.0.0.1:11434", "", me, 200, "served"},
      {"localhost", "localhost:11434", "", me, 200, "served"},
      {"IPv6 loopback", "[::1]:11434", "", me, 403, addr_msg},
      {"no port", "127.0.0.1", "", me, 403, addr_msg},
      {"other port", "127.0.0.1:8080", "", me, 403, addr_msg},
      {"other name", "ollama.test:11434", "", me, 403, addr_msg},
      {"other address", "192.168.1.5:11434", "", me, 403, addr_msg},
      {"a web page", "127.0.0.1:11434", "http://127.0.0.1:11434", me, 403, "web pages may not use this address\n"},
      {"another user of this computer", "127.0.0.1:11434", "", 1001, 403, addr_msg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The guard is called directly, with the port number, the inner handler and the peer lookup
    // all supplied here. Each case can thus choose its peer without needing a second account.
    auto h = guardOllamaPort(
        [] { return std::string("11434"); },
        [](const net::Request&, net::ResponseWriter& w) { net::WriteText(w, 200, "served"); },
        [&](std::string_view, std::string_view) { return base::Result<uid_t>(c.peer); }, me);
    net::Request r{.method = "GET", .path = "/api/tags"};
    r.headers.Set("Host", c.host);
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    net::ResponseRecorder rec;
    h(r, rec);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body, c.body);
    // Both headers are expected on refusals as well as on served answers. X-Velmor is what lets a
    // probe tell the client from a real Ollama.
    EXPECT_EQ(rec.headers().Get("X-Velmor"), "1");
    EXPECT_EQ(rec.headers().Get("Cache-Control"), "no-store");
  }
}

// A small server on a free loopback port answering / and /api/version as told.
struct TinyServer {
  net::Router r;
  // Declared after the router, so it is destroyed first and the server is gone before the routes
  // it was built from.
  std::unique_ptr<net::Server> srv;
  std::string addr;
  TinyServer(std::string root, std::string version, bool velmor) {
    auto add = [velmor](std::string body) {
      return [velmor, body](const net::Request&, net::ResponseWriter& w) {
        if (velmor) w.header().Set("X-Velmor", "1");
        // An empty text stands for a route this server does not know, which lets a case answer on
        // only one of the two paths.
        if (body.empty()) return net::WriteError(w, 404, "404 page not found");
        net::WriteText(w, 200, body);
      };
    };
    r.Handle("GET", "/", add(root));
    r.Handle("GET", "/api/version", add(version));
    srv = std::make_unique<net::Server>(net::ServerOptions{}, r.AsService());
    // Port 0 lets the system pick a free one; the returned address holds the number actually
    // bound.
    addr = srv->ListenTCP("127.0.0.1:0").value();
  }
};

TEST(OllamaPortDetection, ProbesAndInstallPaths) {
  struct Case {
    std::string what;
    std::string root, version;
    bool velmor;
    bool busy, running;
  };
  // Busy means that something listens; running needs either the root text or a version that is not
  // empty. X-Velmor overrides both, so another copy of the client counts as busy but not as an
  // Ollama.
  const std::vector<Case> cases = {
      {"root text", "Ollama is running", "", false, true, true},
      {"version JSON", "", R"({"version":"0.5.1"})", false, true, true},
      {"version JSON with X-Velmor: another copy of the client", "Velmor is running (Ollama-compatible API)",
       R"({"version":"0.5.1"})", true, true, false},
      {"empty version", "", R"({"version":""})", false, true, false},
      {"something else", "hello", "[]", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TinyServer t(c.root, c.version, c.velmor);
    EXPECT_EQ(probeAddr({}, t.addr), std::make_pair(c.busy, c.running));
  }
  EXPECT_EQ(probeAddr({}, "127.0.0.1:" + std::to_string(::testkit::freePort())), std::make_pair(false, false));

  Scratch home;
  const char* old = std::getenv("HOME");
  // Copied before HOME is changed, because the pointer from getenv may no longer hold the old
  // value after setenv.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto none = DetectOllama({}, [](std::stop_token) { return std::make_pair(false, false); });
  fs::create_directories(home.path() / ".ollama");
  auto found = DetectOllama({}, [](std::stop_token) { return std::make_pair(true, false); });
  ::setenv("HOME", saved.c_str(), 1);
  // The packaged service's directory lies outside the scratch home, so on a computer that has it
  // the first detection rightly finds an installation and these checks do not apply.
  if (!fs::exists("/usr/share/ollama/.ollama")) {
    EXPECT_FALSE(none.installed) << none.where;
    EXPECT_EQ(none.Blocked(), "");
  }
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(found.where, (home.path() / ".ollama").string());
  EXPECT_TRUE(found.port_busy);
  EXPECT_NE(found.Blocked().find("（" + found.where + "）"), std::string::npos) << found.Blocked();
  EXPECT_EQ((OllamaState{.port_busy = true}.Blocked()), "11434 端口已被别的程序占用。");
  // When several reasons hold, a running Ollama is named ahead of a mere installation.
  EXPECT_EQ((OllamaState{.installed = true, .running = true}.Blocked()), "这台电脑上的 Ollama 正在运行，11434 端口是它的。");
}

// A port on a free loopback address, with a detection the test steers.
struct PortWorld {
  CompatWorld world;
  base::FakeClock clock;
  std::mutex mu;
  OllamaState found;
  // Declared last and so destroyed first: the port refers to the store, router and clock, and the
  // detection uses mu and found, so all of them must outlive it.
  std::unique_ptr<OllamaPort> port;
  PortWorld() {
    port = std::make_unique<OllamaPort>(*world.store, *world.router, "9.9.9", clock);
    // A free port instead of the fixed one keeps the tests clear of an Ollama on the computer that
    // runs them.
    port->ollamaListen = "127.0.0.1:" + std::to_string(::testkit::freePort());
    port->peer_uid = [](std::string_view, std::string_view) { return base::Result<uid_t>(::geteuid()); };
    // Like the real probe, the detection finds the port busy while the client holds it.
    port->ollamaDetect = [this](std::stop_token) {
      // The watcher detects on its own thread while the test calls set(), so both take mu. The
      // state is copied before port_busy is added; otherwise a busy mark caused by the client
      // itself would stay in found after the port was closed.
      std::lock_guard l(mu);
      OllamaState st = found;
      st.port_busy = st.port_busy || port->open();
      return st;
    };
  }
  void set(OllamaState st) {
    std::lock_guard l(mu);
    found = st;
  }
  std::pair<int, json> api(const std::string& method, const std::string& body = "") {
    net::ResponseRecorder rec;
    net::Request r{.method = method, .path = "/api/ollama", .body = body};
    port->ollamaAPI(r, rec);
    return {rec.status(), json::parse(rec.body, nullptr, false)};
  }
  base::Result<net::ClientResponse> get(const std::string& path, const std::string& host = "") {
    net::Client c;
    net::ClientRequest r{.method = "GET", .url = "http://" + port->ollamaListen + path};
    if (!host.empty()) r.headers.Set("Host", host);
    return c.Do(r);
  }
};

TEST(OllamaPortSwitch, OnOffAndRefusals) {
  PortWorld p;
  auto [st, on] = p.api("POST", R"({"on":true})");
  EXPECT_EQ(st, 200) << on.dump();
  EXPECT_EQ(on["on"], true);
  EXPECT_EQ(on["open"], true);
  EXPECT_EQ(on["why_off"], "");
  EXPECT_EQ(on["blocked"], "11434 端口已被别的程序占用。");  // the client holds it itself
  auto root = p.get("/");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, "Velmor is running (Ollama-compatible API)");
  EXPECT_EQ(root->headers.Get("X-Velmor"), "1");
  auto version = p.get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(json::parse(version->body), json({{"version", "9.9.9"}}));
  EXPECT_EQ(version->headers.Get("X-Velmor"), "1");
  auto other = p.get("/api/pull");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->headers.Get("X-Velmor"), "1");
  // The connection still goes to the IPv4 address; only the Host header differs. The 403 therefore
  // comes from the header check.
  auto ipv6 = p.get("/", "[::1]:11434");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->status, 403);

  // Switching on again while open keeps it open.
  EXPECT_EQ(p.api("POST", R"({"on":true})").second["open"], true);
  auto [st_off, off] = p.api("POST", R"({"on":false})");
  EXPECT_EQ(st_off, 200);
  EXPECT_EQ(off["on"], false);
  EXPECT_EQ(off["open"], false);
  EXPECT_FALSE(p.get("/"));
  // With the port closed the detection no longer reports it busy, which shows that the earlier
  // blocked text came from the client's own listener. The empty where is left out of the JSON.
  EXPECT_EQ(p.api("GET").second["detected"], json({{"installed", false}, {"running", false}, {"port_busy", false}}));

  struct Refusal {
    std::string what;
    OllamaState st;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"another program holds the port", {.port_busy = true}, "11434 端口已被别的程序占用。"},
      {"Ollama runs", {.running = true, .port_busy = true}, "这台电脑上的 Ollama 正在运行，11434 端口是它的。"},
      {"Ollama installed", {.installed = true, .where = "/home/u/.ollama"}, OllamaState{.installed = true, .where = "/home/u/.ollama"}.Blocked()},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    // Set before the switch, because switching on runs a new detection. A refusal must leave both
    // the setting and the port off, or the watcher would go on trying for a switch that was
    // reported as failed.
    p.set(r.st);
    auto [status, body] = p.api("POST", R"({"on":true})");
    EXPECT_EQ(status, 409);
    EXPECT_EQ(body, json({{"error", {{"message", r.message}}}}));
    EXPECT_FALSE(p.world.store->Get().ollama_port);
    EXPECT_FALSE(p.port->open());
  }

  // A listen that fails because the address is taken.
  p.set({});
  // Detection reports the port as free here, so only the bind can fail. The caller must get the
  // same 409 and text as for a detected program, and the setting must end up off.
  TinyServer squatter("x", "", false);
  p.port->ollamaListen = squatter.addr;
  auto [busy_status, busy] = p.api("POST", R"({"on":true})");
  EXPECT_EQ(busy_status, 409);
  EXPECT_EQ(busy["error"]["message"], "11434 端口已被别的程序占用。");
  EXPECT_FALSE(p.world.store->Get().ollama_port);
  EXPECT_EQ(p.api("POST", "{bad").first, 400);
}

// Another user's connection is closed as it is accepted, as the page port does: no answer
// at all, and nothing held open for it. One whose user cannot be told at accept still gets
// the request's 403.
TEST(OllamaPortSwitch, PeerOfAnotherUserIsRefused) {
  PortWorld p;
  // Replaced before the port is switched on, as peer_uid has to be set before use. One above the
  // effective user is sure to be somebody else.
  p.port->peer_uid = [](std::string_view, std::string_view) { return base::Result<uid_t>(::geteuid() + 1); };
  ASSERT_EQ(p.api("POST", R"({"on":true})").first, 200);
  auto got = p.get("/api/tags");
  EXPECT_FALSE(got);
  const int port = std::stoi(p.port->ollamaListen.substr(p.port->ollamaListen.rfind(':') + 1));
  auto upload = testkit::RawHeadOnly(port, "POST", "/api/chat", {{"Host", p.port->ollamaListen}}, 32u << 20);
  // 0 means that no response arrived, in contrast to a 403, which would be an answer.
  EXPECT_EQ(upload.status, 0) << upload.body;
  EXPECT_EQ(p.world.gw.Count(), 0u);

  // Unknown at accept (the lookup failed), refused by the request's own check.
  PortWorld q;
  // Counts the lookups: the first, at accept, fails and lets the connection through; the second,
  // made for the request, names another user. It is shared so that copies of the function count
  // together, and atomic because the server does its lookups on threads other than the test's.
  auto calls = std::make_shared<std::atomic<int>>(0);
  q.port->peer_uid = [calls](std::string_view, std::string_view) -> base::Result<uid_t> {
    if ((*calls)++ == 0) return base::Err("not found yet");
    return ::geteuid() + 1;
  };
  ASSERT_EQ(q.api("POST", R"({"on":true})").first, 200);
  auto late = q.get("/api/tags");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 403);
  EXPECT_EQ(late->body, "this address is for programs on this computer\n");
}

// On the port too, a body over the limit gets the interface's 400, a web page its 403,
// both from the head.
TEST(OllamaPortSwitch, HeadAloneDecidesRefusalsAndOversizedBodies) {
  PortWorld p;
  ASSERT_EQ(p.api("POST", R"({"on":true})").first, 200);
  const int port = std::stoi(p.port->ollamaListen.substr(p.port->ollamaListen.rfind(':') + 1));
  const std::string host = p.port->ollamaListen;
  auto big = testkit::RawHeadOnly(port, "POST", "/api/chat", {{"Host", host}}, (size_t{32} << 20) + 2);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(json::parse(big.body, nullptr, false), json({{"error", "unreadable request"}})) << big.body;
  auto page = testkit::RawHeadOnly(port, "POST", "/api/chat", {{"Host", host}, {"Origin", "https://evil.example"}},
                                   32u << 20);
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "web pages may not use this address\n");
  // An empty Origin with the page's own after it is a web page too.
  auto two = testkit::RawHeadOnly(port, "POST", "/api/chat",
                                  {{"Host", host}, {"Origin", ""}, {"Origin", "https://evil.example"}}, 32u << 20);
  EXPECT_EQ(two.status, 403);
  EXPECT_EQ(two.body, "web pages may not use this address\n");
  EXPECT_EQ(p.world.gw.Count(), 0u);
}

TEST(OllamaPortSwitch, OverlappingSynchronisationsKeepThePort) {
  PortWorld p;
  ASSERT_TRUE(p.world.store->Update([](Config& c) { c.ollama_port = true; }));
  std::vector<std::string> msgs(4);
  {
    // The inner scope ends by destroying the threads, which joins them, so msgs is complete before
    // it is read. The vector has its full size from the start, and the references held by the
    // threads stay valid.
    std::vector<std::jthread> ts;
    for (auto& m : msgs) ts.emplace_back([&p, &m] { m = p.port->syncOllamaPort({}); });
  }
  // Whichever synchronisation comes after the first finds the port busy because the client holds
  // it. It must recognise its own port: an empty message and an open port show that it neither
  // complained nor gave the port back.
  for (const auto& m : msgs) EXPECT_EQ(m, "");
  EXPECT_TRUE(p.port->open());
  EXPECT_TRUE(p.world.store->Get().ollama_port);
}

TEST(OllamaPortWatcher, OpensAtOnceAndGivesThePortBack) {
  PortWorld p;
  ASSERT_TRUE(p.world.store->Update([](Config& c) { c.ollama_port = true; }));
  std::stop_source stop;
  // The watcher listens to the separate stop source, not to the thread's own token, so the test
  // has to request the stop itself before joining.
  std::jthread watch([&] { p.port->WatchOllama(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return p.port->open(); }));
  // The clock may only be advanced once the watcher sleeps on it; an earlier advance would pass
  // before the sleep began and wake nothing.
  p.clock.WaitForSleepers(1);
  // A running Ollama alone does not close an open port.
  p.set({.running = true, .port_busy = true});
  p.clock.Advance(kOllamaWatchEvery);
  // The watcher sleeping again means that its pass is over, so the two checks below see the result
  // of that pass and not the state before it.
  p.clock.WaitForSleepers(1);
  EXPECT_TRUE(p.port->open());
  EXPECT_TRUE(p.world.store->Get().ollama_port);
  // An installed one does, on the next pass.
  p.set({.installed = true, .where = "/opt/ollama"});
  p.clock.Advance(kOllamaWatchEvery);
  // The port is closed on the watcher's thread some time after the clock moves, hence the polling.
  ASSERT_TRUE(eventually([&] { return !p.port->open(); }));
  EXPECT_FALSE(p.world.store->Get().ollama_port);
  // Switched on again with nothing in the way, the watcher's end closes the port.
  p.set({});
  ASSERT_TRUE(p.world.store->Update([](Config& c) { c.ollama_port = true; }));
  p.clock.WaitForSleepers(1);
  p.clock.Advance(kOllamaWatchEvery);
  ASSERT_TRUE(eventually([&] { return p.port->open(); }));
  // The clock is not advanced here: the stop request alone must wake the sleeping watcher. Joining
  // before the check matters, since the port is closed as the last act of WatchOllama.
  stop.request_stop();
  watch.join();
  EXPECT_FALSE(p.port->open());
}

}  // namespace
}  // namespace velmor
