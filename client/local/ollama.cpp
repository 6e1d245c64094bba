/*
 * Answers Ollama's HTTP interface by translating chat, generate and embed requests into
 * OpenAI-style ones, passing them upstream through compat::callUpstream and turning the replies
 * back into Ollama's shape. ollamaMux routes paths to handlers; ollamaChat serves both chat and
 * generate, with chatBody building the outgoing request and Records shaping the answer. A streamed
 * reply passes through UpstreamEvents into a callback that sends text at once and gathers tool
 * calls, usage and timings for the closing records. A reply that is not streamed is parsed whole
 * and answered as one JSON object. The handlers share the ModelRouter.
 */
#include "client/local/ollama.h"

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "base/time.h"
#include "client/app/pageapi.h"
#include "client/local/anthropic.h"
#include "client/local/compat.h"
#include "client/local/events.h"

namespace velmor {

namespace {

using nlohmann::json;
using compat::field;

// POST /v1/messages is routed by ollamaMux as well but is not listed here, because
// BindCompatRoutes gives it a slot of its own.
constexpr std::array<std::string_view, 7> kPaths = {"/api/chat", "/api/generate", "/api/tags", "/api/show",
                                                    "/api/ps",   "/api/version",  "/api/embed"};

// Returns void so that a handler can write "return fail(...)" and be sure it answers only once.
void fail(net::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, json{{"error", message}});
}

// Shared by the tags and show answers so that both carry the same keys. Apart from the format the
// values are blank, with families null.
json details() {
  return {{"parent_model", ""}, {"format", "gguf"},         {"family", ""},
          {"families", nullptr}, {"parameter_size", ""}, {"quantization_level", ""}};
}

// Only "length" is passed on; other finish reasons, such as "tool_calls" or an empty one, become
// "stop".
std::string doneReason(std::string_view finish) { return finish == "length" ? "length" : "stop"; }

// A free-form JSON body of at most 64 KiB, or the page API's 400 answer.
std::optional<json> smallBody(const net::Request& req, net::ResponseWriter& w) {
  // v stays empty both for an oversized body and for one that does not yield an object, so the two
  // share one answer. As that answer is written here, a caller that gets nullopt must return
  // without writing.
  std::optional<json> v;
  if (!req.too_large && req.body.size() <= kMaxJSONBody) v = compat::object(req.body);
  if (!v) writeError(w, 400, "unreadable request");
  return v;
}

// The records of one chat or generate reply.
class Records {
 public:
  // The writer is held by reference, so a Records must not outlive the response it writes to.
  Records(net::ResponseWriter& w, std::string model, bool generate)
      : w_(w), model_(std::move(model)), generate_(generate) {}

  // Builds a record without sending it, so the caller can still add tool calls, counts or a done
  // reason. The time is taken anew for each record.
  json content(const std::string& text, const std::string& thinking, bool done) const {
    json r = {{"model", model_}, {"created_at", nowRFC()}};
    // Generate records are flat and carry thinking even when it is empty; chat records nest the
    // text in a message and leave empty thinking out.
    if (generate_) {
      r["response"] = text;
      r["thinking"] = thinking;
    } else {
      json m = {{"role", "assistant"}, {"content", text}};
      if (!thinking.empty()) m["thinking"] = thinking;
      r["message"] = std::move(m);
    }
    r["done"] = done;
    return r;
  }
  // Must run before the first send(), since the status and content type have to leave ahead of the
  // records. The flush lets the client see the answer begin before there is any text.
  void start() {
    w_.header().Set("Content-Type", "application/x-ndjson");
    w_.WriteHeader(200);
    w_.Flush();
  }
  // One JSON object per line is the NDJSON framing clients split on; the flush keeps a small piece
  // from waiting in a buffer for the next one.
  void send(const json& r) {
    w_.Write(compat::compact(r) + "\n");
    w_.Flush();
  }

 private:
  net::ResponseWriter& w_;
  std::string model_;
  bool generate_;
};

// The steady clock keeps the measured time right even if the wall clock is changed during an
// answer.
int64_t nanosSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count();
}

// The counts and durations of Ollama's final record, from the engine's usage and timings
// ("prompt_ms" and "predicted_ms"; llama-server sends them at the end of every answer).
// Ollama's clients read every duration as a number: the ones the engine gave none of are
// 0, and load_duration is the part of the whole not spent evaluating (the model's load,
// the wait for a free engine).
void finalCounts(json& last, const json& usage, const json& timings, int64_t total) {
  auto millis = [&](std::string_view k) -> int64_t {
    const json* v = field(timings, k);
    if (!v || !v->is_number()) return 0;
    const double ms = v->get<double>();
    // The bound keeps the conversion within int64_t: just under 1e12 ms is just under 1e18 ns, and
    // the type holds about 9.2e18. So 12.5 ms gives 12500000, while a negative, infinite or NaN
    // value gives 0.
    return std::isfinite(ms) && ms > 0 && ms < 1e12 ? static_cast<int64_t>(ms * 1e6) : 0;
  };
  // A number in usage wins, even a 0; timings is consulted only when usage has no number under its
  // key.
  auto count = [&](std::string_view usage_key, std::string_view timings_key) {
    const json* u = field(usage, usage_key);
    return u && u->is_number() ? compat::integer(usage, usage_key) : compat::integer(timings, timings_key);
  };
  const int64_t prompt = millis("prompt_ms"), eval = millis("predicted_ms");
  last["total_duration"] = total;
  // With a total of 2000 ms, 300 ms of prompt and 1200 ms of generation, 500 ms remain. The
  // engine's figures and ours come from different clocks, so a sum above the total is held at 0.
  last["load_duration"] = std::max<int64_t>(0, total - prompt - eval);
  last["prompt_eval_count"] = count("prompt_tokens", "prompt_n");
  last["prompt_eval_duration"] = prompt;
  last["eval_count"] = count("completion_tokens", "predicted_n");
  last["eval_duration"] = eval;
}

}  // namespace

bool ollamaPath(std::string_view path) {
  for (std::string_view p : kPaths)
    if (path == p) return true;
  return false;
}

std::string nowRFC() { return base::FormatRFC3339Nano(base::Time::Now().UTC()); }

// Upstream sends arguments as JSON text while Ollama carries the parsed value. Parsing must wait
// until the fragments have been joined, as half an object would not parse.
json toolAcc::call() const { return {{"function", {{"name", name}, {"arguments", compat::arguments(args)}}}}; }

json toOpenAIMessages(const json& list) {
  json out = json::array();
  if (!list.is_array()) return out;
  for (const json& e : list) {
    if (!e.is_object()) continue;
    json m = {{"role", compat::text(e, "role")}, {"content", compat::text(e, "content")}};
    // With images present the content changes from a string to a list of parts, the text first and
    // then one part per image. Without them it stays a plain string.
    if (const json* imgs = field(e, "images"); imgs && imgs->is_array() && !imgs->empty()) {
      json parts = json::array({{{"type", "text"}, {"text", m["content"]}}});
      // Entries that are not strings are dropped; the strings are taken as base64 and wrapped in
      // data URLs.
      for (const json& i : *imgs)
        if (i.is_string())
          parts.push_back({{"type", "image_url"},
                           {"image_url", {{"url", "data:image/png;base64," + i.get<std::string>()}}}});
      m["content"] = std::move(parts);
    }
    // Ties a tool's result to its call: the id is built from the tool name just as it is for the
    // calls below, so a result for "add" and the call of "add" both carry "call_add". The two
    // forms must change together.
    if (m["role"] == "tool") m["tool_call_id"] = "call_" + compat::text(e, "tool_name");
    if (const json* calls = field(e, "tool_calls"); calls && calls->is_array() && !calls->empty()) {
      json tc = json::array();
      size_t j = 0;
      for (const json& c : *calls) {
        // An entry that is not an object names no function: it is left out, and the
        // calls keep counting from 0 among themselves.
        if (!c.is_object()) continue;
        json fn = compat::value(c, "function");
        const std::string name = compat::text(fn, "name");
        // OpenAI-style arguments are a string holding JSON, so Ollama's object {"a":1} is written
        // out as text here. The index advances only for calls that are kept.
        tc.push_back({{"id", "call_" + name},
                      {"index", j++},
                      {"type", "function"},
                      {"function", {{"name", name}, {"arguments", compat::compact(compat::value(fn, "arguments"))}}}});
      }
      // If no entry was usable, the key is left out rather than sent as an empty list.
      if (!tc.empty()) m["tool_calls"] = std::move(tc);
    }
    out.push_back(std::move(m));
  }
  return out;
}

json chatBody(const json& req, bool generate, bool stream) {
  json out = {{"model", compat::value(req, "model")}, {"stream", stream}};
  // Without this option an OpenAI-style stream carries no usage, and the token counts of the final
  // record would have to come from the timings alone.
  if (stream) out["stream_options"] = {{"include_usage", true}};
  if (generate) {
    json msgs = json::array();
    // Generate has no message list, so one is made: the system text first, if there is any, then
    // the prompt as a single user message.
    if (std::string sys = compat::text(req, "system"); !sys.empty())
      msgs.push_back({{"role", "system"}, {"content", sys}});
    json user = {{"role", "user"}, {"content", compat::value(req, "prompt")}};
    if (const json* imgs = field(req, "images")) user["images"] = *imgs;
    // The user message takes the same route as chat messages, so images in a generate request
    // become content parts by the same code.
    for (json& m : toOpenAIMessages(json::array({user}))) msgs.push_back(std::move(m));
    out["messages"] = std::move(msgs);
  } else {
    out["messages"] = toOpenAIMessages(compat::value(req, "messages"));
    if (const json* tools = field(req, "tools")) out["tools"] = *tools;
  }
  // A schema object asks for output following that schema and the string "json" for any JSON
  // object; other values set no response format.
  if (const json* f = field(req, "format")) {
    if (f->is_object())
      out["response_format"] = {{"type", "json_schema"},
                                {"json_schema", {{"name", "response"}, {"schema", *f}, {"strict", true}}}};
    else if (*f == "json")
      out["response_format"] = {{"type", "json_object"}};
  }
  if (const json* o = field(req, "options"); o && o->is_object()) {
    // Pairs of Ollama's option name and the outgoing one; the names differ only for num_predict,
    // which becomes max_tokens. Options not in this table are not forwarded, and values are copied
    // as they are, so {"num_predict": 64} turns into "max_tokens": 64.
    static const std::array<std::pair<const char*, const char*>, 7> kOptions = {{{"temperature", "temperature"},
                                                                                {"top_p", "top_p"},
                                                                                {"seed", "seed"},
                                                                                {"stop", "stop"},
                                                                                {"num_predict", "max_tokens"},
                                                                                {"presence_penalty", "presence_penalty"},
                                                                                {"frequency_penalty", "frequency_penalty"}}};
    for (const auto& [from, to] : kOptions)
      if (const json* v = field(*o, from)) out[to] = *v;
  }
  return out;
}

void ollamaTags(ModelRouter& router, const net::Request& req, net::ResponseWriter& w) {
  auto names = router.platformModels(req.stop);
  // A failure to list the platform's models fails the whole request; the presets are not offered
  // alone.
  if (names.status != 0) return fail(w, names.status, names.message);
  if (router.presets)
    for (const Preset& p : router.presets->List()) names.names.push_back(p.Name);
  // Taken once, so that all entries of one answer show the same time. It is the time of the
  // request, not of a change to the model.
  const std::string modified = base::FormatRFC3339(base::Time::Now().UTC());
  json models = json::array();
  for (const std::string& n : names.names) {
    // Stays 0 for a model the local runner does not find, or when there is no runner.
    int64_t size = 0;
    if (router.runner)
      if (auto m = router.runner->Lookup(n)) size = m->Size;
    models.push_back(
        {{"name", n}, {"model", n}, {"modified_at", modified}, {"size", size}, {"digest", ""}, {"details", details()}});
  }
  writeJSON(w, 200, json{{"models", std::move(models)}});
}

void ollamaShow(ModelRouter& router, const net::Request& req, net::ResponseWriter& w) {
  auto in = smallBody(req, w);
  if (!in) return;
  std::string model = compat::text(*in, "model");
  // The model may be given under "name" instead; "model" wins when both are filled.
  if (model.empty()) model = compat::text(*in, "name");
  auto names = router.platformModels(req.stop);
  if (names.status != 0) return fail(w, names.status, names.message);
  bool found = std::find(names.names.begin(), names.names.end(), model) != names.names.end();
  // A preset's name counts as a model here just as it does in ollamaTags, so what is listed can
  // also be shown.
  if (!found && router.presets)
    for (const Preset& p : router.presets->List()) found = found || p.Name == model;
  if (!found) return fail(w, 404, "model '" + model + "' not found");
  writeJSON(w, 200,
            json{{"modelfile", ""},
                 {"parameters", ""},
                 {"template", ""},
                 {"details", details()},
                 {"model_info", json::object()},
                 {"capabilities", {"completion"}}});
}

void ollamaEmbed(ModelRouter& router, const net::Request& req, net::ResponseWriter& w) {
  auto in = smallBody(req, w);
  if (!in) return;
  // Only the model and the input go upstream; input is handed on in the form it came, and other
  // fields of the request are dropped.
  json up = {{"model", compat::value(*in, "model")}, {"input", compat::value(*in, "input")}};
  auto res = compat::callUpstream(router, req.stop, "/v1/embeddings", compat::compact(up), false, {}, {});
  // When nothing was sent there is no upstream status to pass on: being signed out gives 401, any
  // other cause 502.
  if (!res.sent) return res.signed_out ? fail(w, 401, "sign in first") : fail(w, 502, res.error);
  if (res.status != 200) return fail(w, res.status, platformError(res.body));
  auto answer = compat::object(res.body);
  if (!answer) return fail(w, 502, "unreadable answer");
  json embeddings = json::array();
  // Vectors are collected in the order of the data array. If there is no such array, the answer is
  // still a 200 with an empty list.
  if (const json* d = field(*answer, "data"); d && d->is_array())
    for (const json& e : *d) embeddings.push_back(compat::value(e, "embedding"));
  writeJSON(w, 200,
            json{{"model", compat::value(*answer, "model")},
                 {"embeddings", std::move(embeddings)},
                 {"prompt_eval_count", compat::integer(compat::value(*answer, "usage"), "prompt_tokens")}});
}

void ollamaChat(ModelRouter& router, bool generate, const net::Request& req, net::ResponseWriter& w) {
  std::optional<json> in;
  if (!req.too_large && req.body.size() <= kMaxCompatBody) in = compat::object(req.body);
  if (!in) return fail(w, 400, "unreadable request");
  const std::string model = compat::text(*in, "model");
  if (model.empty()) return fail(w, 400, "model is required");
  const json* s = field(*in, "stream");
  // Streaming is the default: a missing stream field, or one that is not a boolean, counts as
  // true.
  const bool stream = s && s->is_boolean() ? s->get<bool>() : true;
  Records rec(w, model, generate);

  // A request without a prompt or messages asks only for the model to be loaded. It is answered at
  // once, as a single object even when stream is true, and nothing goes upstream. An empty prompt
  // string is not such a request; an empty messages array is.
  bool load;
  if (generate) {
    const json* p = field(*in, "prompt");
    load = !p || p->is_null();
  } else {
    const json* m = field(*in, "messages");
    load = !m || !m->is_array() || m->empty();
  }
  if (load)
    return writeJSON(w, 200, json{{"model", model}, {"created_at", nowRFC()}, {"done", true}, {"done_reason", "load"}});

  json up = chatBody(*in, generate, stream);
  // Presets act on the finished outgoing body, so they see the translated field names. The
  // answer's records still show the model name the client sent.
  if (router.presets) router.presets->Apply(up);
  // Started before the upstream call, so that waiting for an engine is part of total_duration.
  const auto started = std::chrono::steady_clock::now();

  json usage = json::object(), timings = json::object();
  std::string finish = "stop";
  // Calls being assembled, by stream index; order keeps the sequence in which the indexes first
  // appeared, which the map, sorted by key, would lose.
  std::map<int64_t, toolAcc> tools;
  std::vector<int64_t> order;
  UpstreamEvents reader([&](const json& c) {
    // Usage and timings are read before the choice is looked for, because the chunk that brings
    // the usage may have an empty choices list and would otherwise be skipped. The last ones seen
    // are kept.
    if (const json* u = field(c, "usage"); u && u->is_object()) usage = *u;
    if (const json* t = field(c, "timings"); t && t->is_object()) timings = *t;
    const json* choice = compat::firstChoice(c);
    if (!choice) return;
    json delta = compat::value(*choice, "delta");
    if (const json* calls = field(delta, "tool_calls"); calls && calls->is_array()) {
      for (const json& tc : *calls) {
        const int64_t i = compat::integer(tc, "index");
        // Fragments with the same index belong to one call: a non-empty name replaces the earlier
        // one, while arguments are appended. So {"a": followed by 1} under index 0 gives one call
        // with {"a":1}.
        auto [it, fresh] = tools.try_emplace(i);
        if (fresh) order.push_back(i);
        json fn = compat::value(tc, "function");
        if (std::string n = compat::text(fn, "name"); !n.empty()) it->second.name = n;
        it->second.args += compat::text(fn, "arguments");
      }
    }
    const std::string text = compat::text(delta, "content"), thinking = compat::text(delta, "reasoning_content");
    // Chunks with neither text nor thinking, such as those carrying only tool calls, send no
    // record.
    if (!text.empty() || !thinking.empty()) rec.send(rec.content(text, thinking, false));
    if (std::string f = compat::text(*choice, "finish_reason"); !f.empty()) finish = f;
  });
  auto res = compat::callUpstream(
      router, req.stop, "/v1/chat/completions", compat::compact(up), stream, [&] { rec.start(); },
      [&](std::string_view piece) { return reader.Feed(piece); });
  // Both checks come before anything is read from the reply; an upstream status other than 200 is
  // passed to the client as it is.
  if (!res.sent) return res.signed_out ? fail(w, 401, "sign in first") : fail(w, 502, res.error);
  if (res.status != 200) return fail(w, res.status, platformError(res.body));

  if (res.streamed) {
    // The reader is ended first, because its callback fills the finish reason, usage and tool
    // calls that the records below use.
    reader.End();
    // A broken-off answer ends with an error record, never with "done": true.
    if (!res.cut.empty()) return rec.send(json{{"error", "the answer broke off: " + res.cut}});
    // Tool calls go out in one record with done false, ahead of the closing one. A generate record
    // has no message to hold them.
    if (!generate && !order.empty()) {
      json calls = json::array();
      for (int64_t i : order) calls.push_back(tools[i].call());
      json r = rec.content("", "", false);
      r["message"]["tool_calls"] = std::move(calls);
      rec.send(r);
    }
    json last = rec.content("", "", true);
    last["done_reason"] = doneReason(finish);
    finalCounts(last, usage, timings, nanosSince(started));
    rec.send(last);
    return;
  }

  // This path depends on how upstream answered, not on what was asked: even a request with stream
  // true lands here if the reply was not streamed.
  auto answer = compat::object(res.body);
  const json* choice = answer ? compat::firstChoice(*answer) : nullptr;
  if (!choice) return fail(w, 502, "unreadable answer");
  json msg = compat::value(*choice, "message");
  json calls = json::array();
  if (const json* tc = field(msg, "tool_calls"); tc && tc->is_array())
    for (const json& c : *tc) {
      json fn = compat::value(c, "function");
      // Whole replies also carry arguments as JSON text, so they go through toolAcc to get the
      // same shape as streamed calls.
      calls.push_back(toolAcc{compat::text(fn, "name"), compat::text(fn, "arguments")}.call());
    }
  json out = rec.content(compat::text(msg, "content"), compat::text(msg, "reasoning_content"), true);
  // Guarded by generate because writing to "message" would add that key to a flat record.
  if (!generate && !calls.empty()) out["message"]["tool_calls"] = std::move(calls);
  out["done_reason"] = doneReason(compat::text(*choice, "finish_reason"));
  finalCounts(out, compat::value(*answer, "usage"), compat::value(*answer, "timings"), nanosSince(started));
  writeJSON(w, 200, out);
}

void ollamaMux(net::Router& r, ModelRouter& router, std::string version) {
  using Req = const net::Request&;
  using W = net::ResponseWriter&;
  ModelRouter* m = &router;
  // One byte above the handlers' own limit, so a body that is just too long still reaches the
  // handler and gets its 400.
  const net::RouteOptions big{.max_body = kMaxCompatBody + 1};
  // The version is copied into the handler, while the other handlers keep a pointer to the router,
  // which therefore has to stay alive as long as the routes do.
  r.Handle("GET", "/api/version", [version](Req, W w) { writeJSON(w, 200, json{{"version", version}}); });
  r.Handle("GET", "/api/tags", [m](Req q, W w) { ollamaTags(*m, q, w); });
  r.Handle("GET", "/api/ps", [m](Req, W w) { writeJSON(w, 200, json{{"models", m->localLoaded()}}); });
  r.Handle("POST", "/api/show", [m](Req q, W w) { ollamaShow(*m, q, w); }, {.max_body = kMaxJSONBody + 1});
  r.Handle("POST", "/api/chat", [m](Req q, W w) { ollamaChat(*m, false, q, w); }, big);
  r.Handle("POST", "/api/generate", [m](Req q, W w) { ollamaChat(*m, true, q, w); }, big);
  r.Handle("POST", "/api/embed", [m](Req q, W w) { ollamaEmbed(*m, q, w); }, {.max_body = kMaxJSONBody + 1});
  r.Handle("POST", "/v1/messages", [m](Req q, W w) { anthropicMessages(*m, q, w); }, big);
}

void BindCompatRoutes(RouteSlots& slots, ModelRouter& router, std::string version) {
  // The handler stored in the slot shares ownership of the mux, which keeps it alive after this
  // function returns. The router is only referenced.
  auto mux = std::make_shared<net::Router>();
  ollamaMux(*mux, router, std::move(version));
  slots.ollama_compat = [mux](const net::Request& req, net::ResponseWriter& w) { mux->Serve(req, w); };
  slots.messages = [&router](const net::Request& req, net::ResponseWriter& w) { anthropicMessages(router, req, w); };
}

}  // namespace velmor
