/*
 * Runs a speech recognition program on demand and relays audio requests to it over HTTP.
 * Transcribe gets a running program from ensure, streams its answer to the callbacks and then
 * calls release, which arms a timer that unloads the program once it has been idle long enough.
 * The program, the count of running uses and the time of the last one sit in one State under its
 * mutex. v1Audio is the HTTP route on top of this.
 */
#include "client/local/asr.h"

#include <algorithm>
#include <thread>

#include "base/strings.h"
#include "client/app/pageapi.h"
#include "client/local/held_reply.h"
#include "client/share/procs/procs.h"
#include "platform/system.h"

namespace velmor {

namespace fs = std::filesystem;

// Held by shared_ptr apart from LocalASR, because an idle timer can fire after that object is
// gone; the timer keeps a weak reference and does nothing if the State went with it.
struct LocalASR::State {
  std::mutex mu;
  std::shared_ptr<localProc> cur;
  int active = 0;
  base::Time used;
  base::Clock* clock = nullptr;
};

base::Result<asrFiles> asrHelperFiles(const fs::path& dir) {
  asrFiles f{.program = dir / "asr" / base::StrCat("velmor-asr", platform::kExeSuffix),
             .model_dir = dir / "asr" / kASRModel};
  std::error_code ec;
  if (!fs::is_regular_file(f.program, ec)) return base::Err("speech recognition is not installed on this computer");
  if (!fs::exists(f.model_dir / "encoder.int8.onnx", ec))
    return base::Err("the speech model is not installed on this computer");
  return f;
}

// Half the processors, kept within 2 to 8: 2 give 2, 12 give 6 and 32 give 8.
int asrThreads(int cpus) { return std::clamp(cpus / 2, 2, 8); }

base::Result<std::shared_ptr<localProc>> launchASR(std::stop_token stop, const fs::path& dir, int cpus,
                                                   const HealthWait& wait, base::Clock& clock) {
  asrFiles f = BASE_TRY(asrHelperFiles(dir));
  int port = freePort();
  // hardware_concurrency may return 0 when it cannot tell; asrThreads turns that into 2.
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  LaunchSpec spec{.program = f.program,
                  .args = {"--model-dir", f.model_dir.string(), "--port", std::to_string(port), "--threads",
                           std::to_string(asrThreads(cpus))},
                  .key_env = std::string(kASRKeyEnv),
                  .model = std::string(kASRModel),
                  .port = port,
                  .log = dir / "asr-engine.log",
                  .log_title = std::string(kASRModel),
                  .start_error = "start speech recognition",
                  .wait = wait};
  return startLocalProc(stop, spec, clock);
}

LocalASR::LocalASR(fs::path dir, base::Clock& clock)
    : Dir(std::move(dir)),
      clock_(clock),
      client_(net::ClientOptions{.timeout = std::chrono::milliseconds(0)}),
      st_(std::make_shared<State>()) {
  st_->clock = &clock_;
}

LocalASR::~LocalASR() { Stop(); }

base::Result<std::shared_ptr<localProc>> LocalASR::ensure(std::stop_token stop) {
  // Held through the launch, so callers arriving together wait and share one program instead of
  // starting several. The State's mutex is not held meanwhile, which leaves Loaded and Stop free
  // to run.
  std::unique_lock start(start_);
  {
    std::unique_lock lock(st_->mu);
    if (st_->cur && !st_->cur->Exited()) {
      holdLocked(lock);
      return st_->cur;
    }
  }
  auto p = BASE_TRY(Launch ? Launch(stop) : launchASR(stop, Dir, CPUs, Health, clock_));
  std::unique_lock lock(st_->mu);
  st_->cur = p;
  holdLocked(lock);
  return p;
}

// Counted under the same lock that found the program, so an idle timer firing between
// the two cannot unload it under the new use.
void LocalASR::holdLocked(const std::unique_lock<std::mutex>&) {
  ++st_->active;
  st_->used = clock_.Now();
}

void LocalASR::release() {
  // An Idle of zero or less means the default of five minutes, not an immediate unload.
  base::Duration idle = Idle.count() > 0 ? Idle : base::Duration(std::chrono::minutes(5));
  std::shared_ptr<localProc> cur;
  {
    std::unique_lock lock(st_->mu);
    --st_->active;
    st_->used = clock_.Now();
    cur = st_->cur;
  }
  if (!cur) return;
  // Each use arms its own timer; a timer that finds a later use simply does nothing.
  std::weak_ptr<State> weak = st_;
  clock_.AfterFunc(idle, [weak, cur, idle] {
    if (auto st = weak.lock()) unloadIfIdle(st, cur, idle);
  });
}

void LocalASR::unloadIfIdle(const std::shared_ptr<State>& st, const std::shared_ptr<localProc>& p,
                            base::Duration idle) {
  {
    std::unique_lock lock(st->mu);
    // With five idle minutes and uses ending at 0:00 and 0:03, the timer at 0:05 sees two minutes
    // and leaves; the one at 0:08 unloads. A timer armed for an earlier program fails the first
    // test.
    if (st->cur != p || st->active > 0 || st->clock->Now() - st->used < idle) return;
    st->cur.reset();
  }
  // Done after the lock is gone, so other callers need not wait for the program to end.
  stopProc(*p);
}

base::Result<net::ClientResponse> LocalASR::Transcribe(std::stop_token stop, std::string_view content_type,
                                                       std::string body, const net::HeadCallback& on_head,
                                                       const net::BodyCallback& on_body) {
  // A failure here returns before a use was counted, so no release is owed.
  auto p = BASE_TRY(ensure(stop));
  net::ClientRequest req{
      .method = "POST", .url = p->base + "/v1/audio/transcriptions", .body = std::move(body), .stop = stop};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      Call.count() > 0 ? Call : base::Duration(std::chrono::minutes(10)));
  req.headers.Set("Content-Type", content_type);
  req.headers.Set("Authorization", p->Bearer());
  // A missing callback counts as agreement to go on.
  auto resp = client_.Stream(
      req, [&](const net::ClientResponse& head) { return !on_head || on_head(head); },
      [&](std::string_view piece) { return !on_body || on_body(piece); });
  // Must come before the error return below: a failed call has to give back its use too, or active
  // would stay above zero and the program would not be unloaded for idleness.
  release();
  if (!resp) return base::Err(withoutAddress(resp.error(), *p));
  return resp;
}

void LocalASR::Stop() {
  std::shared_ptr<localProc> gone;
  {
    std::unique_lock lock(st_->mu);
    // Taken whatever the active count; a call still running keeps its own reference to the object.
    gone = std::move(st_->cur);
  }
  if (gone) stopProc(*gone);
}

bool LocalASR::Loaded() {
  std::unique_lock lock(st_->mu);
  return st_->cur && !st_->cur->Exited();
}

void v1Audio(LocalASR* asr, const net::Request& req, net::ResponseWriter& w) {
  if (asr == nullptr) return writeError(w, 503, "speech recognition is off");
  if (req.body.size() > kMaxAudioBody) return writeError(w, 413, "the audio is larger than 100 MB");
  // The program's head is held until its body begins, so a program that dies in between
  // still gets its caller a status.
  heldReply out(w, [](const net::ClientResponse& head, net::ResponseWriter& to) {
    for (std::string_view h : {"Content-Type", "X-Audio-Seconds", "X-Engine-Seconds"})
      if (head.headers.Has(h)) to.header().Set(h, head.headers.Get(h));
    to.WriteHeader(head.status);
  });
  auto resp = asr->Transcribe(
      req.stop, req.headers.Get("Content-Type"), req.body,
      [&](const net::ClientResponse& head) {
        out.Head(head);
        return true;
      },
      [&](std::string_view piece) { return out.Body().Write(piece); });
  out.End(resp, 503, "");
}

}  // namespace velmor
