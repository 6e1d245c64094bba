#include "client/local/runner.h"

#include <re2/re2.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/local/gguf.h"
#include "client/share/procs/procs.h"
#include "net/worker_pool.h"
#include "platform/system.h"

namespace velmor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpeedFile = "local-speed.json";
constexpr std::string_view kEngineLog = "local-engine.log";
constexpr auto kRescan = std::chrono::seconds(30);
constexpr size_t kTailMax = 8192, kTailKeep = 4096;

// The speed file writes of chat replies that ended on an event loop. Never destroyed: a
// task may outlive every runner.
net::WorkerPool& fileWorkers() {
  static net::WorkerPool* pool = new net::WorkerPool(1, 2, /*watch=*/true);
  return *pool;
}

}  // namespace

base::Result<fs::path> findLlamaServer(const fs::path& dir) {
  for (std::string_view build : {"cuda", "vulkan", "metal", "cpu"}) {
    fs::path p = dir / "llama" / build / base::StrCat("llama-server", platform::kExeSuffix);
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return base::Err("no local engine yet: llama-server is downloaded the first time the node starts");
}

double lastTPS(std::string_view tail) {
  // Most replies carry no timings: memmem rules that out faster than the expression can
  // (a reply's tail is full of the quote the literal begins with).
  constexpr std::string_view kName = "\"predicted_per_second\"";
  if (!::memmem(tail.data(), tail.size(), kName.data(), kName.size())) return 0;
  static const re2::RE2 re(R"re("predicted_per_second"\s*:\s*([0-9.eE+-]+))re");
  re2::StringPiece in(tail.data(), tail.size());
  std::string num, last;
  bool found = false;
  while (re2::RE2::FindAndConsume(&in, re, &num)) {
    last = num;
    found = true;
  }
  if (!found) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
  if (ec != std::errc() || end != last.data() + last.size()) return 0;
  return v;
}

void speedReader::Write(std::string_view piece) {
  if (tail_.size() + piece.size() <= kTailMax) {
    tail_.append(piece);
    return;
  }
  // Past kTailMax only the last kTailKeep bytes of what came stay: copy just those.
  if (piece.size() >= kTailKeep) {
    tail_.assign(piece.substr(piece.size() - kTailKeep));
    return;
  }
  tail_.erase(0, tail_.size() - (kTailKeep - piece.size()));
  tail_.append(piece);
}

double speedReader::Finish() {
  if (finished_) return 0;
  finished_ = true;
  return lastTPS(tail_);
}

LocalRunner::LocalRunner(fs::path dir, base::Clock& clock)
    : Dir(std::move(dir)),
      clock_(clock),
      client_(net::ClientOptions{.timeout = std::chrono::milliseconds(0), .max_idle_per_host = 16}),
      loop_client_(net::ClientOptions{.timeout = std::chrono::milliseconds(0), .max_idle_per_host = 16}) {}

LocalRunner::~LocalRunner() {
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
  Stop();
}

base::Duration LocalRunner::idle() const { return Idle.count() > 0 ? Idle : base::Duration(std::chrono::minutes(5)); }
std::chrono::milliseconds LocalRunner::call() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Call.count() > 0 ? Call
                                                                                : base::Duration(std::chrono::minutes(30)));
}
base::Duration LocalRunner::busy() const { return Busy.count() > 0 ? Busy : base::Duration(std::chrono::minutes(2)); }

std::vector<LocalModel> LocalRunner::Models() {
  // The scan and the digest lookup touch the file system, which may be slow: they run
  // without mu_, so that the engine, its requests and Stop never wait for them.
  std::unique_lock scan(scan_);
  std::vector<LocalModel> models;
  hashCache* hashes = nullptr;
  base::Time now = clock_.Now();
  bool fresh = false;
  {
    std::unique_lock lock(mu_);
    fresh = models_ && now - scanned_ <= kRescan;
    if (fresh) models = *models_;
    if (!hashes_) hashes_ = std::make_unique<hashCache>(Dir);
    hashes = hashes_.get();
  }
  if (!fresh) models = Scan ? Scan() : scanLocalModels(Dir, OllamaDir);
  hashes->fill(models);
  std::unique_lock lock(mu_);
  models_ = models;
  if (!fresh) scanned_ = now;
  return models;
}

std::optional<LocalModel> LocalRunner::Lookup(std::string_view name) {
  // Asked on every chat: while the list is fresh and every digest is known, Models would
  // only copy the list, so the model is found in place.
  if (auto held = LookupHeld(name)) return std::move(*held);
  if (name.size() >= 6 && name.starts_with("local/")) name.remove_prefix(6);
  for (LocalModel& m : Models())
    if (m.Name == name) return std::move(m);
  return std::nullopt;
}

std::optional<std::optional<LocalModel>> LocalRunner::LookupHeld(std::string_view name) {
  if (name.size() >= 6 && name.starts_with("local/")) name.remove_prefix(6);
  std::unique_lock lock(mu_);
  if (!models_ || clock_.Now() - scanned_ > kRescan ||
      std::ranges::any_of(*models_, [](const LocalModel& m) { return m.SHA256.empty(); }))
    return std::nullopt;
  for (const LocalModel& m : *models_)
    if (m.Name == name) return std::optional<LocalModel>(m);
  return std::optional<LocalModel>();
}

bool LocalRunner::EngineUp() {
  std::unique_lock lock(mu_);
  return cur_ && !cur_->Exited();
}

hashCache* LocalRunner::Hashes() {
  std::unique_lock lock(mu_);
  return hashes_.get();
}

std::string LocalRunner::Socket() {
  std::unique_lock lock(mu_);
  return cur_ && !cur_->Exited() ? cur_->socket : std::string();
}

bool LocalRunner::lockStart(std::unique_lock<std::mutex>& start, std::stop_token stop) {
  // Polled with try_lock in short sleeps: a waiting caller that leaves is let go within one
  // slice, and no timed lock is needed (ThreadSanitizer misreads libstdc++'s timed one).
  while (!start.try_lock()) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool LocalRunner::waitUnusedLocked(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + busy();
  switching_ = true;
  bool free = false;
  // In slices: an engine that exits closes no condition of ours.
  while (!(free = !cur_ || cur_->Exited() || cur_->active == 0)) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) break;
    unused_.wait_for(lock, stop, std::chrono::milliseconds(250), [&] { return !cur_ || cur_->active == 0; });
  }
  switching_ = false;
  return free;
}

base::Result<std::shared_ptr<localProc>> LocalRunner::ensure(std::stop_token stop, bool embed, const LocalModel& m) {
  auto serves = [&](const std::shared_ptr<localProc>& p) {
    return p && p->model == m.Name && p->embed == embed && !p->Exited();
  };
  auto use = [&](const std::unique_lock<std::mutex>&) {
    ++cur_->active;
    cur_->used = clock_.Now();
    return cur_;
  };
  {
    // The engine asked for runs and nobody waits to replace it: no need to queue.
    std::unique_lock lock(mu_);
    if (serves(cur_) && !switching_) return use(lock);
  }
  std::unique_lock start(start_, std::defer_lock);
  if (!lockStart(start, stop)) return base::Err(canceledError());
  std::shared_ptr<localProc> old;
  {
    std::unique_lock lock(mu_);
    if (serves(cur_)) return use(lock);
    // One engine at a time, and a reply in progress is never cut: wait for its end.
    if (cur_ && !waitUnusedLocked(lock, stop)) {
      if (stop.stop_requested()) return base::Err(canceledError());
      return base::Err(base::StrCat("the local engine is busy with ", cur_->model,
                                    cur_->embed ? " (embeddings)" : "", "; try again when its replies have ended"));
    }
    old = std::move(cur_);
  }
  if (old) stopProc(*old);
  std::call_once(reaper_once_, [this] {
    reaper_ = std::jthread([this](std::stop_token st) {
      base::Duration every = idle() / 10;
      while (clock_.SleepFor(every, st)) reap();
    });
  });
  auto p = BASE_TRY(launch(stop, embed, m.Name, m.File));
  std::unique_lock lock(mu_);
  // Read now, on this worker, so that a reply ending on an event loop finds them in memory.
  loadSpeedsLocked(lock);
  p->active = 1;
  p->used = clock_.Now();
  cur_ = p;
  return p;
}

base::Result<std::shared_ptr<localProc>> LocalRunner::launch(std::stop_token stop, bool embed,
                                                             const std::string& model, const std::string& file) {
  fs::path program = BASE_TRY(Server ? Server() : findLlamaServer(Dir));
  // A Unix socket in the user's own closed folder, not a loopback port: another user of
  // the computer can neither reach the engine nor tie up its few HTTP threads with slow
  // connections (llama-server listens on a socket when --host ends in ".sock").
  fs::path sockets = BASE_TRY_WRAP("start local engine", engineSocketDir(Dir));
  static std::atomic<uint64_t> launches{0};
  fs::path socket = sockets / base::StrCat("llama-", ::getpid(), "-", ++launches, ".sock");
  LaunchSpec spec{.program = program,
                  // --jinja: the model's own chat template, which tool calls and most
                  // current models need.
                  .args = {"-m", file, "--host", socket.string(), "-c", "8192", "--no-webui", "--alias", model,
                           "--jinja", "-t", std::to_string(engineThreads(Threads))},
                  .key_env = "LLAMA_API_KEY",
                  .model = model,
                  .embed = embed,
                  .socket = socket,
                  .log = Dir / kEngineLog,
                  .log_title = model,
                  .start_error = "start local engine",
                  .wait = Health};
  if (embed) {
    spec.args.push_back("--embeddings");
    // A chat model declares no pooling (or "none"), and llama-server then refuses every
    // OpenAI-style embeddings request: mean pooling gives one vector per text. A model
    // made for embeddings keeps its own.
    if (auto pooling = ggufInteger(file, ".pooling_type"); !pooling || *pooling <= 0)
      spec.args.insert(spec.args.end(), {"--pooling", "mean"});
  }
  return startLocalProc(stop, spec, clock_);
}

void LocalRunner::release(const std::shared_ptr<localProc>& p) {
  std::unique_lock lock(mu_);
  if (p->active > 0) --p->active;
  p->used = clock_.Now();
  if (p->active == 0) unused_.notify_all();
}

void LocalRunner::reap() {
  std::shared_ptr<localProc> gone;
  {
    std::unique_lock lock(mu_);
    if (cur_ && cur_->active == 0 && clock_.Now() - cur_->used > idle()) gone = std::move(cur_);
  }
  if (gone) stopProc(*gone);
}

base::Result<net::ClientResponse> LocalRunner::Do(std::stop_token stop, std::string_view path, std::string body,
                                                  const LocalModel& m, const net::HeadCallback& on_head,
                                                  const net::BodyCallback& on_body) {
  const bool embed = path == "/v1/embeddings";
  auto p = BASE_TRY(ensure(stop, embed, m));
  net::ClientRequest req{.method = "POST", .url = p->base + std::string(path), .body = std::move(body), .stop = stop};
  req.unix_socket = p->socket;
  req.timeout = call();
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", p->Bearer());
  speedReader speed;
  auto resp = client_.Stream(
      req, [&](const net::ClientResponse& head) { return !on_head || on_head(head); },
      [&](std::string_view piece) {
        speed.Write(piece);
        return !on_body || on_body(piece);
      });
  double tps = speed.Finish();
  if (!embed) noteSpeed(m.Name, tps);
  release(p);
  if (!resp) return base::Err(withoutAddress(resp.error(), *p));
  return resp;
}

bool LocalRunner::StartOnLoop(std::stop_token stop, std::string_view path, std::string_view body,
                              std::shared_ptr<const void> hold, const LocalModel& m, net::LoopCallbacks cb) {
  auto self = weak_from_this().lock();
  if (!self || !net::ThisLoop()) return false;
  const bool embed = path == "/v1/embeddings";
  std::shared_ptr<localProc> p;
  {
    std::unique_lock lock(mu_);
    if (switching_ || !cur_ || cur_->model != m.Name || cur_->embed != embed || cur_->Exited()) return false;
    ++cur_->active;
    cur_->used = clock_.Now();
    p = cur_;
  }
  net::LoopRequest req{.method = "POST", .url = p->base + std::string(path), .body = body, .hold = std::move(hold),
                       .stop = std::move(stop), .timeout = call(), .unix_socket = p->socket};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", p->Bearer());
  auto speed = std::make_shared<speedReader>();
  net::LoopCallbacks out;
  out.on_head = std::move(cb.on_head);
  out.on_body = [speed, f = std::move(cb.on_body)](std::string_view piece, const net::ClientResponse& r) {
    speed->Write(piece);
    return !f || f(piece, r);
  };
  out.ready = std::move(cb.ready);
  out.on_done = [self, p, speed, embed, model = m.Name, f = std::move(cb.on_done)](base::Result<net::ClientResponse> r) {
    const double tps = speed->Finish();
    if (!embed) self->noteSpeedLater(model, tps);
    self->release(p);
    if (!r) r = base::Err(withoutAddress(r.error(), *p));
    if (f) f(std::move(r));
  };
  loop_client_.Start(std::move(req), std::move(out));
  return true;
}

std::string LocalRunner::Loaded() {
  std::unique_lock lock(mu_);
  return cur_ && !cur_->Exited() ? cur_->model : std::string();
}

void LocalRunner::Stop() {
  std::shared_ptr<localProc> gone;
  {
    std::unique_lock lock(mu_);
    gone = std::move(cur_);
  }
  if (gone) stopProc(*gone);
}

void LocalRunner::loadSpeedsLocked(const std::unique_lock<std::mutex>&) {
  if (speeds_loaded_) return;
  speeds_loaded_ = true;
  auto text = base::ReadFile(Dir / kSpeedFile);
  if (!text) return;
  auto m = base::json::Decode<std::map<std::string, double>>(base::TrimSpace(*text));
  if (m) speeds_ = std::move(*m);
}

double LocalRunner::Speed(std::string_view model) {
  std::unique_lock lock(mu_);
  loadSpeedsLocked(lock);
  auto it = speeds_.find(std::string(model));
  return it == speeds_.end() ? 0 : it->second;
}

std::optional<std::pair<std::string, uint64_t>> LocalRunner::recordSpeed(const std::string& model, double tps) {
  if (!(tps > 0)) return std::nullopt;
  std::unique_lock lock(mu_);
  loadSpeedsLocked(lock);
  speeds_[model] = tps;
  auto data = base::json::EncodeIndent(speeds_, "", "  ");
  if (!data || data->empty()) return std::nullopt;
  return std::pair{std::move(*data), ++speeds_gen_};
}

void LocalRunner::speedFile::Write(const fs::path& path, const std::string& data, uint64_t gen) {
  std::lock_guard l(mu);
  if (gen <= written) return;  // a newer list went out already
  written = gen;
  (void)base::WriteFileAtomic(path, data, base::kModePublic);
}

void LocalRunner::noteSpeed(const std::string& model, double tps) {
  auto rec = recordSpeed(model, tps);
  if (rec) speed_file_->Write(Dir / kSpeedFile, rec->first, rec->second);
}

void LocalRunner::noteSpeedLater(const std::string& model, double tps) {
  auto rec = recordSpeed(model, tps);
  if (!rec) return;
  auto write = [file = speed_file_, path = Dir / kSpeedFile, rec = std::move(*rec)] {
    file->Write(path, rec.first, rec.second);
  };
  if (!fileWorkers().Submit(write)) write();
}

}  // namespace velmor
