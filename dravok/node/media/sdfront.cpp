/*
 * Puts an HTTP front end before stable-diffusion.cpp. For an image assignment the adapter checks
 * the request, posts a new one to a local sd-server and returns the scrubbed PNGs. For a video
 * assignment it waits for the render slot, runs sd-cli and then ffmpeg in a temporary folder, and
 * returns the MP4, writing spaces meanwhile to keep the reply alive. startSD picks the path by
 * mode; the resulting sdProc owns the front end and the engine process and shares the adapter with
 * the request handler.
 */
#include "dravok/node/media/sdfront.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/engine/described.h"
#include "dravok/node/media/comfy.h"
#include "dravok/node/media/jobs.h"
#include "dravok/node/media/sd.h"
#include "platform/process.h"

namespace media {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Request bodies are cut at 1 MiB before decoding, so JSON that runs past that point arrives
// incomplete.
constexpr size_t kBodyCap = 1 << 20;
// 256 MiB, the limit for both a reply from sd-server and a finished MP4.
constexpr size_t kReplyCap = size_t{256} << 20;

// Runs a program under stop: its whole tree is killed when stop fires.
base::Status runProgram(std::stop_token stop, std::vector<std::string> argv, const std::string& cwd,
                        std::string_view name) {
  platform::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = node::withEngineEnv({});
  if (!cwd.empty()) o.dir = cwd;
  o.stdout_sink = platform::Sink::Null();
  o.stderr_sink = platform::Sink::Null();
  o.die_with_parent = true;
  auto p = platform::Spawn(std::move(o));
  if (!p) return base::Err(base::StrCat(name, ": ", p.error().message()));
  for (;;) {
    // An empty result means the 50 ms passed with the program still running. Exit is tested before
    // stop, so a program that finished in time counts by its own status even if stop has fired
    // too.
    if (auto st = p->Wait(std::chrono::milliseconds(50))) {
      if (st->Success()) return base::Ok();
      return base::Err(base::StrCat(name, ": ", st->String()));
    }
    if (stop.stop_requested()) {
      p->KillTree();
      // Waits for the killed program to end before returning, since render deletes its working
      // folder next.
      p->Wait();
      return base::Err(base::StrCat(name, ": context canceled"));
    }
  }
}

std::string b64(std::string_view s) { return base::Base64Encode(base::AsBytes(s)); }

}  // namespace

// Works like a ticket queue: next_ hands out numbers, and serving_ is the number whose turn comes
// next. A true result must be matched by one release.
bool renderSlot::acquire(std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mu_);
  uint64_t ticket = next_++;
  // The wait returns the condition's last value, so a stop that comes when the slot is already
  // free for this ticket still takes it.
  bool ok = cv_.wait(lock, stop, [&] { return !busy_ && serving_ == ticket; });
  if (!ok) {
    // Give the turn on: later callers must not wait behind a ticket nobody holds.
    if (serving_ == ticket) {
      ++serving_;
      skipAbandoned();
    } else {
      // Not this ticket's turn yet, so the number is kept until serving_ reaches it. With tickets
      // 1 and 2 waiting, if 2 gives up, serving_ goes from 2 on to 3 as soon as 1 gets the slot.
      abandoned_.push_back(ticket);
    }
    cv_.notify_all();
    return false;
  }
  busy_ = true;
  // The turn moves on at acquire, not at release; until then busy_ alone holds the next caller
  // back.
  ++serving_;
  skipAbandoned();
  return true;
}

// Needs mu_ held. It searches again after each hit because tickets are listed in the order they
// were given up, not by number: with 3 and 2 listed and serving_ at 2, it ends at 4.
void renderSlot::skipAbandoned() {
  for (bool again = true; again;) {
    again = false;
    auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_);
    if (it != abandoned_.end()) {
      abandoned_.erase(it);
      ++serving_;
      again = true;
    }
  }
}

void renderSlot::release() {
  std::lock_guard<std::mutex> held(mu_);
  busy_ = false;
  skipAbandoned();
  // Wakes all waiters, since a single wake-up could reach one whose ticket is not next.
  cv_.notify_all();
}

// Limits that are missing or not positive leave the defaults of 1024 pixels and 4 seconds.
sdVideo::sdVideo(std::string d, wire::Assignment asg) : dir(std::move(d)), a(std::move(asg)) {
  if (a.SD && a.SD->MaxSide > 0) maxSide = a.SD->MaxSide;
  if (a.SD && a.SD->MaxSeconds > 0) maxSecs = a.SD->MaxSeconds;
  // The two functions capture this copy and not the object, so they do not depend on its address.
  const std::string folder = dir;
  runCLI = [folder](std::stop_token stop, const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv = {(fs::path(folder) / "sd-cli").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(std::move(stop), std::move(argv), cwd, "sd-cli");
  };
  runFFmpeg = [folder](std::stop_token stop, const std::vector<std::string>& args, const std::string&) -> base::Status {
    // Looked up at each run, so an ffmpeg added after the start is found. The working folder
    // argument is not used here.
    std::string ffmpeg = node::findFFmpeg(folder);
    if (ffmpeg.empty()) return base::Err("ffmpeg is not installed next to sd-cli");
    std::vector<std::string> argv = {ffmpeg};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(std::move(stop), std::move(argv), "", "ffmpeg");
  };
}

base::Result<std::string> sdVideo::render(std::stop_token stop, const std::string& prompt, int64_t width,
                                          int64_t height, int64_t frames, int64_t seed, int64_t steps) {
  if (!sem_.acquire(stop)) return base::Err("context canceled");
  // Declared before the folder's cleanup, so on return the folder is removed first and the slot
  // freed after it, on error paths too.
  struct slot {
    renderSlot& s;
    ~slot() { s.release(); }
  } held{sem_};
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return base::Err(base::StrCat("render folder: ", ec.message()));
  std::string tmpl = (tmp / "velmor-vid-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (!::mkdtemp(tmpl.data())) return base::Err(base::StrCat("render folder: ", std::strerror(errno)));
  const fs::path work = tmpl;
  struct cleanup {
    fs::path p;
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } gone{work};
  const fs::path prompt_file = work / "prompt.txt";
  // The prompt travels in a file readable by the owner alone, which keeps it off sd-cli's command
  // line.
  BASE_TRY(base::WriteFileAtomic(prompt_file, prompt, 0600));
  BASE_TRY(runCLI(stop, sdVideoArgs(prompt_file.string(), (work / "clip").string(), width, height, frames, seed, steps, a),
                  work.string()));
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return base::Err(base::StrCat("render folder: ", ec.message()));
  // Directory order is unspecified; sorting makes the choice repeatable when several names start
  // with "clip". The output was named without an extension, so it is found by that prefix.
  std::sort(entries.begin(), entries.end());
  fs::path clip;
  for (const auto& e : entries) {
    std::error_code ec;
    if (!fs::is_directory(e, ec) && e.filename().string().starts_with("clip")) {
      clip = e;
      break;
    }
  }
  if (clip.empty()) return base::Err("the engine wrote no video");
  const fs::path out = work / "out.mp4";
  BASE_TRY(runFFmpeg(stop, ffmpegArgs(clip.string(), out.string(), width, height), work.string()));
  auto mp4 = base::ReadFile(out, kReplyCap);
  if (!mp4 || mp4->empty() || mp4->size() > kReplyCap) return base::Err("the video is empty or too large");
  return std::move(*mp4);
}

void sdAdapter::serve(const net::Request& req, net::ResponseWriter& w) {
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "GET" && p == "/health") {
    if (video) {
      // A video assignment has no server to ask, so health means that the needed programs are in
      // the folder.
      if (node::sdVideoReady(dir).ready) {
        w.WriteHeader(200);
        return;
      }
      return plainError(w, 503, "engine down");
    }
    // Image health is sd-server's own answer: its status is passed on, and no answer within 10
    // seconds counts as down.
    auto r = client->Do({.url = upstream + "/v1/models", .timeout = std::chrono::seconds(10)});
    if (!r) return plainError(w, 503, "engine down");
    w.WriteHeader(r->status);
    return;
  }
  if (m == "GET" && p == "/v1/models") {
    return jsonReply(w, 200, json{{"data", {{{"id", model}, {"object", "model"}, {"owned_by", "sdcpp"}}}},
                                  {"object", "list"}}
                                 .dump());
  }
  // Each path answers for its own kind; an image request to a video assignment, or the reverse,
  // ends in the 404 below.
  if (m == "POST" && p == "/v1/images/generations" && !video) return imageJob(req, w);
  if (m == "POST" && p == "/v1/videos/generations" && video) return generateVideo(req, w);
  plainError(w, 404, "404 page not found");
}

namespace {
struct sdImageRequest {
  std::string Prompt;
  int64_t N = 0;
  std::string Size;
  BASE_JSON_FIELDS(Field("prompt", &sdImageRequest::Prompt), Field("n", &sdImageRequest::N),
                   Field("size", &sdImageRequest::Size));
};
struct sdImageItem {
  std::string B64;
  BASE_JSON_FIELDS(Field("b64_json", &sdImageItem::B64));
};
struct sdImageReply {
  int64_t Created = 0;
  std::vector<sdImageItem> Data;
  BASE_JSON_FIELDS(Field("created", &sdImageReply::Created), Field("data", &sdImageReply::Data));
};
}  // namespace

void sdAdapter::imageJob(const net::Request& req, net::ResponseWriter& w) {
  sdImageRequest r;
  std::string_view body = std::string_view(req.body).substr(0, std::min(req.body.size(), kBodyCap));
  if (!base::json::DecodeInto(body, r) || base::TrimSpace(r.Prompt).empty()) return plainError(w, 400, "need a prompt");
  int64_t wd = 0, ht = 0;
  std::string size = "768x768";
  // A size that does not fit is replaced by 768x768 and not refused: "500x500" fails because 500 %
  // 8 is 4.
  if (parseSize(r.Size, wd, ht) && wd >= 64 && ht >= 64 && wd <= maxSide && ht <= maxSide && wd % 8 == 0 && ht % 8 == 0)
    size = r.Size;
  // A missing count is 0 and becomes 1; 9 becomes 4.
  int64_t n = std::clamp<int64_t>(r.N, 1, 4);
  net::ClientRequest up{.method = "POST", .url = upstream + "/v1/images/generations",
                        .body = json{{"n", n}, {"prompt", r.Prompt}, {"response_format", "b64_json"}, {"size", size}}.dump(),
                        .stop = req.stop};
  up.headers.Set("Content-Type", "application/json");
  auto reply = fetchCapped(*client, up, kReplyCap);
  if (!reply) return plainError(w, 502, "engine error");
  sdImageReply parsed;
  if (reply->status != 200 || !base::json::DecodeInto(reply->body, parsed) || parsed.Data.empty())
    return plainError(w, 502, "engine error");
  json data = json::array();
  for (const auto& item : parsed.Data) {
    auto raw = base::Base64Decode(item.B64);
    base::Result<std::string> clean = raw ? scrubPNG(base::AsString(*raw)) : std::unexpected(raw.error());
    // One picture that cannot be decoded or scrubbed fails the whole reply, so no partial set is
    // sent.
    if (!clean) {
      base::log::Warn("sdcpp: unusable image from the engine", {{"err", clean.error().message()}});
      return plainError(w, 502, "engine error");
    }
    data.push_back({{"b64_json", b64(*clean)}});
  }
  auto count = static_cast<int64_t>(data.size());
  // The usage counts pictures, so the receipt of an sd.cpp image says how many were made.
  jsonReply(w, 200,
            json{{"created", parsed.Created},
                 {"data", data},
                 {"usage", {{"completion_tokens", count}, {"prompt_tokens", 0}, {"total_tokens", count}}}}
                .dump());
}

void sdAdapter::generateVideo(const net::Request& req, net::ResponseWriter& w) {
  VideoRequest r;
  std::string_view body = std::string_view(req.body).substr(0, std::min(req.body.size(), kBodyCap));
  if (!base::json::DecodeInto(body, r)) return openAIErr(w, 400, "invalid JSON");
  if (r.Model != model) return openAIErr(w, 404, "model " + r.Model + " is not served here");
  if (base::TrimSpace(r.Prompt).empty()) return openAIErr(w, 400, "prompt is required");
  const double maxSecs = video->maxSecs;
  double seconds = r.Seconds == 0 ? std::min(2.0, maxSecs) : r.Seconds;
  // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
  if (!(seconds >= 0.25 && seconds <= maxSecs))
    return openAIErr(w, 400, "seconds must be between 0.25 and " + shortestDecimal(maxSecs));
  std::string size = r.Size;
  // The request's size comes first, then the assignment's, then 864x480.
  if (size.empty() && video->a.Video) size = video->a.Video->Size;
  if (size.empty()) size = "864x480";
  int64_t wd = 0, ht = 0;
  const int64_t side = video->maxSide;
  if (!parseSize(size, wd, ht) || wd < 128 || ht < 128 || wd > side || ht > side)
    return openAIErr(w, 400, base::StrCat("size must be WxH, each between 128 and ", side));
  // Rounding up could pass the limit: with a side of 1000, a width of 1000 becomes 1024 and is
  // brought back to 992.
  const int64_t cap = side / 32 * 32;
  wd = std::min(alignUp(wd, 32), cap);
  ht = std::min(alignUp(ht, 32), cap);
  // A step count outside 1 to 50 falls back to the assignment's; if that is 0 as well, sd-cli gets
  // no step flag.
  int64_t steps = r.Steps >= 1 && r.Steps <= 50 ? r.Steps : (video->a.SD ? video->a.SD->Steps : 0);
  int64_t seed = randomSeed(r.Seed);
  int64_t frames = sdFramesFor(seconds, video->a.SD ? video->a.SD->Frames : "");

  w.header().Set("Content-Type", "application/json");
  // The status is sent before the render begins, so a later failure can be told in the body alone.
  // The headers must be complete by here.
  w.WriteHeader(200);
  w.Flush();
  // The lambda refers to locals of this function. That holds because the future from std::async
  // waits for the thread when destroyed, even on an early exit.
  auto job = std::async(std::launch::async, [&] { return video->render(req.stop, r.Prompt, wd, ht, frames, seed, steps); });
  const auto tick = keepAlive > base::Duration(0) ? keepAlive : std::chrono::seconds(15);
  while (job.wait_for(tick) != std::future_status::ready) {
    // Spaces before a JSON value are legal, so the client can still parse the whole body.
    w.Write(" ");
    w.Flush();
  }
  base::Result<std::string> mp4 = base::Err("unknown failure");
  try {
    // get rethrows what the render thread threw; caught here, it takes the same path as an
    // ordinary error.
    mp4 = job.get();
  } catch (const std::exception& e) {
    mp4 = base::Err(e.what());
  }
  if (!mp4) {
    base::log::Warn("sdcpp: video failed", {{"err", mp4.error().message()}});
    // The cause goes to the log; the client gets a fixed text.
    w.Write(R"({"error":{"message":"generation failed","type":"server_error"}})" "\n");
    return;
  }
  // Billed by the frames rendered, not the seconds asked for: 49 frames are about 2.04 seconds and
  // count as 2 tokens.
  double secs = static_cast<double>(frames) / 24;
  auto tokens = static_cast<int64_t>(secs + 0.5);
  w.Write(json{{"created", static_cast<int64_t>(std::time(nullptr))},
               {"data", {{{"b64_json", b64(*mp4)}, {"mime_type", "video/mp4"}}}},
               {"seconds", secs},
               {"usage", {{"completion_tokens", tokens}, {"prompt_tokens", 0}, {"total_tokens", tokens}}}}
              .dump() +
          "\n");
}

void sdProc::Kill() {
  std::lock_guard<std::mutex> held(mu_);
  // The front end closes first, so it stops taking requests before the engine behind it is killed.
  if (front_) front_->Shutdown(std::chrono::milliseconds(0));
  server_->Kill();
  // Needed for video, where the idle process keeps reporting that it has not exited.
  done_ = true;
}

base::Result<std::unique_ptr<sdProc>> startSD(const std::string& dir, int port, const wire::Assignment& a) {
  if (a.SD && a.SD->Mode == "video") return startSDVideo(dir, port, a);
  auto ad = std::make_shared<sdAdapter>();
  ad->model = a.Model;
  ad->dir = dir;
  // With port 9000 the front end listens on 9000 and sd-server on 10000; sdArgs below must get the
  // same sum.
  ad->upstream = base::StrCat("http://127.0.0.1:", port + 1000);
  ad->maxSide = a.SD && a.SD->MaxSide > 0 ? a.SD->MaxSide : 1024;
  ad->client = std::make_unique<net::Client>(net::ClientOptions{.timeout = std::chrono::minutes(15)});
  // The handler holds its own reference to the adapter, which keeps it alive as long as the server
  // can call it.
  auto front = std::make_unique<net::Server>(frontEndOptions(), net::Service{.handler = [ad](const net::Request& req, net::ResponseWriter& w) {
    ad->serve(req, w);
  }});
  // Listening comes before the launch, so a port already in use ends the start without leaving an
  // sd-server behind.
  BASE_TRY(front->ListenTCP(base::StrCat("127.0.0.1:", port)));
  std::vector<std::string> argv = {(fs::path(dir) / "sd-server").string()};
  auto args = sdArgs(port + 1000, a);
  argv.insert(argv.end(), args.begin(), args.end());
  auto server = node::execStart(std::move(argv), {}, dir);
  if (!server) {
    front->Shutdown(std::chrono::milliseconds(0));
    return std::unexpected(server.error());
  }
  return std::make_unique<sdProc>(std::move(*server), std::move(front), ad);
}

base::Result<std::unique_ptr<sdProc>> startSDVideo(const std::string& dir, int port, const wire::Assignment& a) {
  // The programs run per request, so a missing one is reported at start and not by the first
  // render.
  auto ready = node::sdVideoReady(dir);
  if (!ready.ready) return base::Err(base::StrCat(ready.missing, " is not in ", dir));
  auto ad = std::make_shared<sdAdapter>();
  ad->model = a.Model;
  ad->dir = dir;
  ad->video = std::make_shared<sdVideo>(dir, a);
  ad->maxSide = ad->video->maxSide;
  auto front = std::make_unique<net::Server>(frontEndOptions(), net::Service{.handler = [ad](const net::Request& req, net::ResponseWriter& w) {
    ad->serve(req, w);
  }});
  BASE_TRY(front->ListenTCP(base::StrCat("127.0.0.1:", port)));
  // There is no lasting process to watch, so the idle one fills that place.
  return std::make_unique<sdProc>(std::make_unique<idleProc>(), std::move(front), ad);
}

}  // namespace media
