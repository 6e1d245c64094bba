// The serve loop's ticks: fetching the assignment, starting a pipeline worker, the
// health check and the instance report, and undoing an assignment.
#include "dravok/node/serve_loop.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/engine/rpc.h"
#include "dravok/node/runtime.h"
#include "dravok/wire/tables.h"

namespace node {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kProgressEvery = 20s;

// The host a pipeline worker binds and reports: that of the endpoint text, except that a
// relay's name ("<id>.relay") cannot be dialled, so the worker then stays on loopback.
std::string workerHost(const std::string& endpoint) {
  std::string_view rest = endpoint;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  if (auto p = rest.find('/'); p != std::string_view::npos) rest = rest.substr(0, p);
  auto hp = net::SplitHostPort(rest);
  if (!hp || hp->first.empty() || hp->first.ends_with(".relay")) return "127.0.0.1";
  return hp->first;
}

}  // namespace

// Must follow useRelay, since the endpoint depends on sel_, and precede run. The engine's port is
// 1000 above the node's: 18101 gives 19101.
void nodeLoop::prepare() {
  endpoint_ = ln_.scheme + "://127.0.0.1:" + std::to_string(cfg_.port);
  if (sel_) endpoint_ = "https://" + id_ + ".relay";
  engineAddr_ = "http://127.0.0.1:" + std::to_string(cfg_.port + 1000);
  started_ = 0;
  // Without a model folder fetcher_ stays null, which modelReady takes as a model already in
  // place.
  if (!cfg_.modelDir.empty()) {
    FetcherOptions fo{.dir = cfg_.modelDir, .max_disk_gib = cfg_.maxModelGiB, .clock = &clock_};
    fo.client.ca_file = cfg_.modelCA;
    if (hooks_.fetcher) hooks_.fetcher(fo);
    fetcher_ = newModelFetcher(std::move(fo));
  }
}

base::Status nodeLoop::run() {
  // With a 2 s period the first tick comes at 2 s. If it runs until 7 s, next moves from 2 to 8
  // and the ticks at 4 and 6 are dropped. A wake ticks early and leaves next as it is, so the
  // regular tick stays due.
  auto next = std::chrono::steady_clock::now();
  uint64_t n = 0;
  for (;;) {
    bool go;
    if (hooks_.tick) {
      go = hooks_.tick(ctx_);
    } else {
      // Ticks that fall due while a tick runs are dropped, not queued.
      const auto now = std::chrono::steady_clock::now();
      while (next <= now) next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(hooks_.tickPeriod);
      go = wake_.waitUntil(ctx_, next);
    }
    if (!go || ctx_.stop_requested()) return base::Ok();
    auto st = tick();
    ++n;
    if (hooks_.ticked) hooks_.ticked(n);
    if (!st) return st;
  }
}

// Users go before what they use: requests need the engine, and the engine needs the weights and
// tunnels. Each step clears what it closed, so a second call, such as the destructor's after a
// revocation, returns early.
void nodeLoop::stop() {
  const bool anything = srv_ || sup_ || weights_ || cur_ || workerL_ || closeTunnels_ || relayL_;
  if (!anything) return;
  const base::Duration t = stopTimeout(hardStop_.load());
  if (hooks_.onDrain) hooks_.onDrain(t);
  // This wait and the server's Shutdown below each get the full t, so with 60 s the two can add up
  // to 120 s.
  swap_->drain(t);
  // No new relayed connections while the server drains.
  if (relayL_) {
    (void)relayL_->Close();
    // relay::Serve works on a raw pointer to the listener, so its task must have ended before the
    // reset.
    if (relayServe_.joinable()) relayServe_.join();
    relayL_.reset();
  }
  if (srv_) {
    const size_t busy = srv_->InFlight();
    const auto began = std::chrono::steady_clock::now();
    srv_->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(t));
    if (busy > 0 && std::chrono::steady_clock::now() - began >= t)
      base::log::Warn("drain timed out; closing", {{"err", "requests still running after the drain time"}});
    srv_.reset();
  }
  // The supervisor's start function holds a raw pointer to the weights and opens them again on a
  // restart, so it has to be gone before they are closed.
  if (sup_) {
    sup_->Stop();
    sup_.reset();
  }
  if (weights_) {
    weights_->close();
    weights_.reset();
  }
  if (workerL_) {
    workerL_->Close();
    if (workerServe_.joinable()) workerServe_.join();
    workerL_.reset();
    workerAddr_.clear();
  }
  if (closeTunnels_) {
    closeTunnels_();
    closeTunnels_ = nullptr;
  }
  bencher_.reset();
  proxy_.reset();
  cur_.reset();
}

// A true answer also starts the next interval, so ask only when a line will follow. With ticks
// exactly 2 s apart, a line at 0 s is followed by one at 22 s, since 20 s is still within the
// limit.
bool nodeLoop::progressDue() {
  const base::Time now = clock_.Now();
  if (!lastProgress_.IsZero() && now - lastProgress_ <= kProgressEvery) return false;
  lastProgress_ = now;
  return true;
}

void nodeLoop::failure(const wire::Assignment& a, const std::string& reason, bool quiet) {
  auto st = wire::post(ctx_, ln_.controller, key_, cfg_.controller + "/v1/nodes/" + id_ + "/failures",
                       wire::FailureReport{a.Model, reason});
  if (!st && !quiet) base::log::Warn("failure report", {{"err", st.error()}});
}

base::Status nodeLoop::tick() {
  auto fetched = wire::fetchAssignment(ctx_, ln_.controller, cfg_.controller, id_);
  if (!fetched && wire::IsIdentityRevoked(fetched.error())) {
    base::log::Error("identity revoked by the operator; stopping", {{"id", id_}});
    stop();
    return std::unexpected(fetched.error());
  }
  if (!fetched && wire::IsUnknownNode(fetched.error()) && reregister_) {
    // The controller came back without its state (or dropped this node): register again,
    // and the next fetch says what to run.
    base::log::Warn("the controller does not know this node; registering again", {{"id", id_}});
    if (auto st = reregister_(); !st) base::log::Warn("register again", {{"err", st.error()}});
    return base::Ok();
  }
  const wire::Assignment* got = fetched && fetched->has_value() ? &**fetched : nullptr;

  // A failed fetch must not look like a withdrawal, so a running engine goes on while the
  // controller is away. After stop() cur_ is empty, and a changed assignment is taken up in this
  // same tick.
  if (fetched && cur_) {
    if (assignmentKey(got) != assignmentKey(&*cur_)) {
      base::log::Info("assignment withdrawn or changed; stopping engine", {{"model", cur_->Model}});
      stop();
    }
  }

  if (!cur_) {
    if (got == nullptr) return base::Ok();
    const wire::Assignment& a = *got;
    auto eng = cfg_.engines.find(a.Engine);
    if (eng == cfg_.engines.end()) {
      base::log::Error("assigned an engine this node does not have", {{"engine", a.Engine}});
      return base::Ok();
    }
    if (!a.Role.empty()) {
      if (!ln_.id) {
        base::log::Error("refusing pipeline role without mTLS", {{"model", a.Model}, {"role", a.Role}});
        failure(a, "pipelines need mTLS", true);
        return base::Ok();
      }
      // With 3 Workers and 2 RPC addresses the head waits; with 3 it goes on. No failure is
      // reported, since a later fetch may bring the rest.
      if (a.Role == "head" && a.RPC.size() < a.Workers.size()) {
        base::log::Info("pipeline head waiting for workers",
                        {{"model", a.Model}, {"ready", a.RPC.size()}, {"workers", a.Workers.size()}});
        return base::Ok();
      }
    }
    if (a.Role == "rpc") {
      startWorker(a, eng->second);
    } else {
      setUp(a, eng->second);
    }
    // The node's own port taken (a second node on this -port): trying again every tick
    // would never end, so the node stops and says why.
    if (!cur_ && !portTaken_.empty()) return std::unexpected(base::Error(portTaken_));
    if (!cur_) return base::Ok();
  }
  healthAndReport();
  return base::Ok();
}

void nodeLoop::startWorker(const wire::Assignment& a, const std::string& engine_path) {
  const std::string addr = workerHost(endpoint_) + ":" + std::to_string(cfg_.port);
  auto l = tunnelListener::Listen(addr);
  if (!l) {
    base::log::Error("listen", {{"err", l.error()}});
    return;
  }
  workerL_ = std::move(*l);
  workerAddr_ = workerL_->Addr();
  // The task holds a raw pointer, so stop() closes the listener and joins the task before freeing
  // it. With port 18101 the tunnel listens there and its target is the rpc server on loopback port
  // 19101.
  workerServe_ = std::jthread([id = ln_.id, lis = workerL_.get(), head = a.Head,
                               target = "127.0.0.1:" + std::to_string(cfg_.port + 1000)] {
    serveTunnel(id, *lis, head, target);
  });
  // The supervisor may call start after this tick, when the fetched assignment behind a is gone,
  // hence the copy.
  const wire::Assignment a_copy = a;
  const int port = cfg_.port + 1000;
  std::atomic<int64_t>* started = &started_;
  base::Clock* clock = &clock_;
  auto start = [a_copy, engine_path, port, started, clock]() -> base::Result<std::unique_ptr<engineProc>> {
    base::log::Info("starting rpc server for pipeline",
                    {{"model", a_copy.Model}, {"head", a_copy.Head}, {"engine", a_copy.Engine}});
    auto p = BASE_TRY(startRPCServer(engine_path, port, a_copy.Device, a_copy.RPCCache, *started, *clock));
    return std::unique_ptr<engineProc>(std::move(p));
  };
  sup_ = std::make_unique<supervisor>(start, clock_);
  cur_ = a;
  base::log::Info("pipeline worker assignment accepted", {{"model", a.Model}, {"head", a.Head}, {"tunnel", workerAddr_}});
}

void nodeLoop::healthAndReport() {
  const bool worker = cur_->Role == "rpc";
  bool ok;
  if (worker) {
    ok = workerHealthy(tcpUp("127.0.0.1:" + std::to_string(cfg_.port + 1000)), sup_->Alive(), rpcConnected());
  } else {
    ok = engineOf(*cur_, cfg_.specs)->healthy(ctx_, engineAddr_);
  }
  const int step = sup_->Step(ok);
  // The report comes before stop(), which clears cur_ and the supervisor whose output it quotes.
  // If the controller still assigns the model, the next tick sets it up afresh.
  if (step == supervisor::kGaveUp) {
    failure(*cur_, "engine crash loop: " + sup_->LastOutput);
    stop();
    return;
  }
  if (step != supervisor::kRunning || !ok) return;

  if (weights_) weights_->dropPlaintext();
  // Read once per set-up, after the engine first proves healthy; startMetering clears the flag for
  // the next proxy.
  if (proxy_ && !engineNamesRead_) {
    // A request may name the model as the engine reports it, too.
    proxy_->addEngineModels(engineModelNames(ctx_, engineAddr_));
    engineNamesRead_ = true;
  }
  wire::Instance inst{.Model = cur_->Model,
                      .Endpoint = endpoint_,
                      .Engine = cur_->Engine,
                      .GPU = cur_->GPU,
                      .Role = cur_->Role,
                      .Search = cfg_.search && !worker};
  if (worker) {
    inst.Endpoint = workerAddr_;
    inst.Epoch = started_.load();
  }
  if (sel_) inst.Relay = sel_->Current().Addr;
  // Pipeline workers and assignments with a Kind get no benchmark. The bencher is made on first
  // use and dropped by stop(), so the next assignment starts with a new one.
  if (cur_->Role != "rpc" && cur_->Kind.empty() && !cfg_.noModelBench) {
    if (!bencher_) bencher_ = std::make_unique<modelBencher>();
    inst.Bench = bencher_->get(ctx_, engineAddr_, cur_->Model, cur_->Embed);
  }
  auto st = wire::post(ctx_, ln_.controller, key_, cfg_.controller + "/v1/nodes/" + id_ + "/instances", inst);
  // A failed report leaves the engine running; the next healthy tick sends a new one.
  if (!st) {
    reportLog_.Failed(st.error(), clock_.Now());
  } else {
    reportLog_.Succeeded();
  }
}

}  // namespace node
