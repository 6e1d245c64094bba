/*
 * Puts an OpenAI-style HTTP front end before a ComfyUI server. serve routes each request; the
 * image and video handlers decode it, fill the workflow and call run, which submits the prompt,
 * polls the history until the job ends and downloads the resulting files. Around each job the
 * handlers stop the pending unload timer, raise active, then lower it and set the timer again.
 * When that timer fires with nothing active and an empty queue, ComfyUI is asked to unload its
 * models. startComfy hosts all this on a loopback server inside the process.
 */
#include "dravok/node/media/comfy.h"

#include <ctime>
#include <future>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/media/jobs.h"
#include "dravok/node/media/sd.h"
#include "dravok/node/probe/backends.h"
#include "net/url.h"

namespace media {

namespace {

using nlohmann::json;

// 1 MiB, used for request bodies and for ComfyUI's answer to a submission.
constexpr size_t kBodyCap = 1 << 20;
constexpr size_t kFileCap = size_t{256} << 20;

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

net::ServerOptions frontEndOptions() {
  net::ServerOptions o;
  o.header_timeout = std::chrono::seconds(10);
  // The handlers cut bodies at 1 MiB themselves, so a longer body reads as bad JSON.
  o.max_body_bytes = 2 * kBodyCap;
  return o;
}

// Reads the reply to its end but keeps only the first cap bytes; a longer body is cut without an
// error. With cap 10 and 8 bytes held, a 5-byte piece adds 2.
base::Result<cappedReply> fetchCapped(net::Client& client, const net::ClientRequest& req, size_t cap) {
  cappedReply out;
  auto r = client.Stream(
      req, [](const net::ClientResponse&) { return true; },
      [&](std::string_view piece) {
        if (out.body.size() < cap) out.body.append(piece.substr(0, std::min(piece.size(), cap - out.body.size())));
        return true;
      });
  if (!r) return std::unexpected(r.error());
  out.status = r->status;
  return out;
}

std::string statusLine(int status) { return base::StrCat(status, " ", net::StatusText(status)); }

// The header is set before WriteHeader because that call commits the headers.
void plainError(net::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(base::StrCat(message, "\n"));
}

void jsonReply(net::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body + "\n");
}

comfyAdapter::comfyAdapter(std::string base, std::string model, std::string workflow,
                           std::optional<wire::VideoDefaults> video, bool keep_models)
    : base_(trimSlashes(std::move(base))),
      model_(std::move(model)),
      workflow_(std::move(workflow)),
      video_(std::move(video)),
      keepModels_(keep_models),
      client_(net::ClientOptions{.timeout = std::chrono::seconds(30)}) {}

// Stops a waiting unload; the timer's callback holds only a weak reference, so it never keeps the
// adapter alive.
comfyAdapter::~comfyAdapter() { cancelFree(); }

void comfyAdapter::serve(const net::Request& req, net::ResponseWriter& w) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  // Healthy means ComfyUI answers: the reply is fetched into a raw value and its contents are not
  // looked at.
  if (m == "GET" && p == "/health") {
    base::json::Raw any;
    if (auto st = node::getJSON(req.stop, client_, base_ + "/system_stats", any); !st)
      return plainError(w, 503, "comfyui unreachable");
    w.WriteHeader(200);
    return;
  }
  if (m == "GET" && p == "/v1/models") {
    return jsonReply(w, 200, json{{"data", {{{"id", model_}, {"object", "model"}, {"owned_by", "comfyui"}}}},
                                  {"object", "list"}}
                                 .dump());
  }
  // Processing counts this adapter's own jobs, while deferred counts everything pending in
  // ComfyUI. If the queue can't be read, deferred is reported as 0 and the request still succeeds.
  if (m == "GET" && p == "/metrics") {
    comfyQueue q;
    size_t deferred = 0;
    if (node::getJSON(req.stop, client_, base_ + "/queue", q)) deferred = q.Pending.size();
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(base::StrCat("llamacpp:requests_processing ", active.load(), "\nllamacpp:requests_deferred ", deferred,
                         "\n"));
    return;
  }
  if (m == "POST" && p == "/v1/images/generations") return imageJob(req, w);
  if (m == "POST" && p == "/v1/videos/generations") return videoJob(req, w);
  plainError(w, 404, "not found");
}

void comfyAdapter::imageJob(const net::Request& req, net::ResponseWriter& w) {
  ImageRequest r;
  std::string_view body = std::string_view(req.body).substr(0, std::min(req.body.size(), kBodyCap));
  if (!base::json::DecodeInto(body, r)) return openAIErr(w, 400, "invalid JSON");
  if (r.Model != model_) return openAIErr(w, 404, "model " + r.Model + " is not served here");
  auto filled = fill(r, workflow_);
  if (!filled) return openAIErr(w, 400, filled.error().message());
  // The timer is stopped before the job is counted and set again only after the count falls, so an
  // idle period starts at the end of a job.
  cancelFree();
  ++active;
  auto files = run(req.stop, filled->workflow);
  --active;
  scheduleFree();
  // Nothing has been sent yet, so a failure can still have its own status, unlike in videoJob.
  if (!files) return openAIErr(w, 502, "generation failed: " + files.error().message());
  json data = json::array();
  for (const std::string& f : *files)
    data.push_back({{"b64_json", base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(f.data()), f.size()))}});
  // Usage counts files as completion tokens: two images give 2 completion and 2 total.
  auto n = static_cast<int64_t>(files->size());
  jsonReply(w, 200,
            json{{"created", nowSeconds()},
                 {"data", data},
                 {"seed", filled->seed},
                 {"usage", {{"completion_tokens", n}, {"prompt_tokens", 0}, {"total_tokens", n}}}}
                .dump());
}

void comfyAdapter::videoJob(const net::Request& req, net::ResponseWriter& w) {
  VideoRequest r;
  std::string_view body = std::string_view(req.body).substr(0, std::min(req.body.size(), kBodyCap));
  if (!base::json::DecodeInto(body, r)) return openAIErr(w, 400, "invalid JSON");
  if (r.Model != model_) return openAIErr(w, 404, "model " + r.Model + " is not served here");
  auto filled = fill(r, video_, workflow_);
  if (!filled) return openAIErr(w, 400, filled.error().message());
  cancelFree();
  ++active;
  // Lowers the count and sets the timer on every way out. It is declared before job, so it is
  // destroyed after it, and the destructor of a std::async future waits for run to finish.
  struct done {
    comfyAdapter* a;
    ~done() {
      --a->active;
      a->scheduleFree();
    }
  } on_return{this};
  // The 200 goes out before the job starts, so a later failure can only be told by an error object
  // in the body.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Flush();
  // Runs on another thread so that this one is free to write while it waits.
  auto job = std::async(std::launch::async, [&] { return run(req.stop, filled->workflow); });
  const auto tick = keepAlive > base::Duration(0) ? keepAlive : std::chrono::seconds(15);
  // Each tick sends one space, which JSON permits before a value, so the whole body still parses.
  // With the default 15 s, a 40 s job sends spaces at about 15 and 30 s.
  while (job.wait_for(tick) != std::future_status::ready) {
    w.Write(" ");
    w.Flush();
  }
  auto files = job.get();
  if (!files) {
    w.Write(json{{"error", {{"message", "generation failed: " + files.error().message()}, {"type", "server_error"}}}}
                .dump() +
            "\n");
    return;
  }
  // front is valid because run fails rather than return an empty list. Any further files are left
  // out of the reply.
  const std::string& first = files->front();
  // Usage is the length in whole seconds, rounded to nearest: 4.4 gives 4 and 4.5 gives 5.
  auto tokens = static_cast<int64_t>(filled->seconds + 0.5);
  w.Write(json{{"created", nowSeconds()},
               {"data",
                {{{"b64_json", base::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size()))},
                  {"mime_type", "video/mp4"}}}},
               {"seconds", filled->seconds},
               {"usage", {{"completion_tokens", tokens}, {"prompt_tokens", 0}, {"total_tokens", tokens}}}}
              .dump() +
          "\n");
}

base::Result<std::vector<std::string>> comfyAdapter::run(std::stop_token stop, const std::string& filled) {
  // The workflow is inserted as it stands, so it must already be valid JSON.
  std::string body = R"({"client_id":"ondrel-node","prompt":)" + filled + "}";
  net::ClientRequest submit{.method = "POST", .url = base_ + "/prompt", .body = std::move(body), .stop = stop};
  submit.headers.Set("Content-Type", "application/json");
  auto reply = fetchCapped(client_, submit, kBodyCap);
  if (!reply) return std::unexpected(reply.error());
  comfySubmitted sub;
  // A 200 that doesn't decode or carries no prompt ID counts as a refusal too, as there would be
  // nothing to poll.
  if (reply->status != 200 || !base::json::DecodeInto(reply->body, sub) || sub.PromptID.empty())
    return base::Err(base::StrCat("comfyui refused the workflow: ", statusLine(reply->status), " ",
                                  base::FirstChars(reply->body, 300)));
  // Must be declared before the guard below, which keeps a reference to it and uses it in its
  // destructor.
  const std::string id = sub.PromptID;
  // Whenever the job ends because its caller left, withdraw it from the queue once.
  struct withdraw {
    comfyAdapter* a;
    const std::string& id;
    std::stop_token stop;
    ~withdraw() {
      // Does nothing after a normal end or a failure while the caller is still there.
      if (!stop.stop_requested()) return;
      std::string body = R"({"delete":[)";
      base::json::AppendQuoted(body, id);
      body += "]}";
      // Sent without the stop token, which has already fired by now and would cancel this request
      // as well.
      net::ClientRequest del{.method = "POST", .url = a->base_ + "/queue", .body = std::move(body)};
      del.headers.Set("Content-Type", "application/json");
      (void)a->client_.Do(del);
    }
  } on_return{this, id, stop};

  const base::Duration every = poll > base::Duration(0) ? poll : std::chrono::milliseconds(300);
  comfyHistoryEntry entry;
  for (;;) {
    // Sleeps before each lookup, the first included, and wakes early when the caller leaves.
    if (!base::SystemClock().SleepFor(every, stop)) return base::Err("context canceled");
    comfyHistory h;
    BASE_TRY(node::getJSON(stop, client_, base_ + "/history/" + node::PathSegmentEscape(id), h));
    auto it = h.find(id);
    // No entry yet means the job is still queued or running, so polling goes on.
    if (it == h.end()) continue;
    // An error ends the wait even if the entry isn't marked completed. A completed entry still has
    // to say "success" below.
    if (it->second.Status.StatusStr == "error" || it->second.Status.Completed) {
      entry = std::move(it->second);
      break;
    }
  }
  if (entry.Status.StatusStr != "success")
    return base::Err(base::StrCat("comfyui: ", entry.Status.StatusStr, " ", base::FirstChars(entry.Status.Messages.bytes, 300)));
  std::vector<std::string> out;
  for (const auto& [node_id, o] : entry.Outputs) {
    // Gathers every file of every output node, within a node images first, then videos, then gifs.
    // One failed download fails the whole job.
    for (const auto* list : {&o.Images, &o.Videos, &o.Gifs}) {
      for (const comfyFile& f : *list) {
        std::string url = base::StrCat(base_, "/view?filename=", net::QueryEscape(f.Filename),
                                       "&subfolder=", net::QueryEscape(f.Subfolder), "&type=", net::QueryEscape(f.Type));
        out.push_back(BASE_TRY(fetch(stop, url)));
      }
    }
  }
  if (out.empty()) return base::Err("comfyui returned no images");
  return out;
}

// Accepts only status 200, so an error page is never returned as a file's contents.
base::Result<std::string> comfyAdapter::fetch(std::stop_token stop, const std::string& url) {
  auto r = fetchCapped(client_, net::ClientRequest{.url = url, .stop = std::move(stop)}, kFileCap);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return base::Err("image: " + statusLine(r->status));
  return std::move(r->body);
}

void comfyAdapter::cancelFree() {
  std::lock_guard<std::mutex> held(mu_);
  if (freeTimer_) freeTimer_->Stop();
  freeTimer_.reset();
}

// Replaces any earlier timer, so the wait counts from the latest job end. The adapter must be
// owned by a shared_ptr; otherwise the weak reference is empty and the callback does nothing.
void comfyAdapter::scheduleFree() {
  if (keepModels_) return;
  std::weak_ptr<comfyAdapter> self = weak_from_this();
  std::lock_guard<std::mutex> held(mu_);
  if (freeTimer_) freeTimer_->Stop();
  const base::Duration after = freeAfter > base::Duration(0) ? freeAfter : std::chrono::minutes(5);
  freeTimer_ = base::SystemClock().AfterFunc(after, [self] {
    auto a = self.lock();
    // Another job may have been running when the timer was set. If it still is, this unload is
    // skipped, and that job sets a new timer when it ends.
    if (a && a->active.load() == 0) a->freeIfIdle();
  });
}

// active knows only this adapter's jobs, so ComfyUI's queue is asked about work from other
// clients. If the queue can't be read, the models stay loaded.
void comfyAdapter::freeIfIdle() {
  comfyQueue q;
  net::ClientRequest get{.url = base_ + "/queue", .timeout = std::chrono::seconds(10)};
  auto body = fetchCapped(client_, get, node::kJSONReplyCap);
  if (!body || body->status != 200 || !base::json::DecodeInto(body->body, q)) return;
  if (!q.Running.empty() || !q.Pending.empty()) return;
  // The result is ignored; after a failure the next attempt comes with the timer of a later job.
  net::ClientRequest free{.method = "POST", .url = base_ + "/free",
                          .body = R"({"unload_models":true,"free_memory":true})",
                          .timeout = std::chrono::seconds(10)};
  free.headers.Set("Content-Type", "application/json");
  (void)client_.Do(free);
}

// Shuts down with no grace period and marks the process done, even if there is no server.
void inprocProc::Kill() {
  std::lock_guard<std::mutex> held(mu_);
  if (srv_) srv_->Shutdown(std::chrono::milliseconds(0));
  done_ = true;
}

base::Result<std::unique_ptr<inprocProc>> startComfy(const std::string& base, int port, bool keep_models,
                                                     const wire::Assignment& a,
                                                     std::shared_ptr<comfyAdapter>* adapter) {
  // Shared ownership is required by the unload timer, and the handler's copy keeps the adapter
  // alive as long as the service.
  auto ad = std::make_shared<comfyAdapter>(base, a.Model, a.Workflow.bytes, a.Video, keep_models);
  net::Service svc{.handler = [ad](const net::Request& req, net::ResponseWriter& w) { ad->serve(req, w); }};
  auto srv = std::make_unique<net::Server>(frontEndOptions(), std::move(svc));
  auto addr = srv->ListenTCP(base::StrCat("127.0.0.1:", port));
  if (!addr) return std::unexpected(addr.error());
  // Set only once the port is bound, so on failure the caller's pointer is left untouched.
  if (adapter) *adapter = ad;
  return std::make_unique<inprocProc>(std::move(srv), ad);
}

}  // namespace media
