// The serve loop's own parts, shared by the files of the serve loop and by nothing
// else: the loop object that owns the current assignment, its one-slot wake queue, and
// the small helpers its files have in common.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log_repeat.h"
#include "base/secret.h"
#include "dravok/node/engine/engine.h"
#include "dravok/node/engine/supervisor.h"
#include "dravok/node/link/tunnel.h"
#include "dravok/node/meter/e2e_serve.h"
#include "dravok/node/meter/proxy.h"
#include "dravok/node/models/speed.h"
#include "dravok/node/models/weights.h"
#include "dravok/node/serve.h"
#include "net/client.h"
#include "net/server.h"
#include "pki/http.h"
#include "relay/direct.h"
#include "relay/listener.h"
#include "relay/selector.h"

namespace node {

// A request function over the client.
wire::RequestFunc doer(std::shared_ptr<net::Client> c);
wire::RequestFunc doer(std::shared_ptr<pki::HTTPClient> c);

// The one-slot queue a relay switch fills: a put into a full queue is dropped.
class wakeQueue {
 public:
  void put() {
    {
      std::lock_guard l(mu_);
      full_ = true;
    }
    cv_.notify_all();
  }
  // Waits for a wake or until `until`; false once ctx has ended.
  bool waitUntil(std::stop_token ctx, std::chrono::steady_clock::time_point until) {
    std::unique_lock l(mu_);
    cv_.wait_until(l, ctx, until, [&] { return full_; });
    full_ = false;
    return !ctx.stop_requested();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool full_ = false;
};

class nodeLoop {
 public:
  nodeLoop(std::stop_token ctx, const serveConfig& cfg, links& ln, serveHooks& hooks, base::SecretBytes key,
           std::string id, const std::atomic<bool>& hard_stop)
      : hardStop_(hard_stop),
        ctx_(ctx),
        cfg_(cfg),
        ln_(ln),
        hooks_(hooks),
        clock_(hooks.clock != nullptr ? *hooks.clock : base::SystemClock()),
        key_(std::move(key)),
        id_(std::move(id)),
        swap_(std::make_shared<swapHandler>(clock_)) {}

  ~nodeLoop() { stop(); }

  std::shared_ptr<e2eEndpoint> e2e;
  swapHandler& swap() { return *swap_; }
  std::shared_ptr<swapHandler> swapShared() { return swap_; }
  wakeQueue& wake() { return wake_; }

  // Registers this node again; called when the controller answers that it does not know it.
  void onUnknown(std::function<base::Status()> reregister) { reregister_ = std::move(reregister); }

  // Serves through the selector's relays and the direct path from now on.
  void useRelay(std::shared_ptr<relay::Selector> sel, std::shared_ptr<relay::Direct> direct) {
    sel_ = std::move(sel);
    direct_ = std::move(direct);
  }

  // Sets the addresses and the model fetcher up for the first tick.
  void prepare();
  // Runs ticks until ctx ends (no error) or the identity is revoked.
  base::Status run();
  // Undoes the current assignment; every step is skipped when there is nothing to stop.
  void stop();

 private:
  // What a set-up has opened so far: the weights, the tunnels to the pipeline's workers,
  // the node API's server and its handler slots. Unless the set-up completes and the
  // loop takes them, they are closed again (the server first, then the weights, then the
  // tunnels) when the set-up returns.
  struct setUpParts {
    std::unique_ptr<weights> w;
    std::vector<std::string> rpcAddrs;
    std::function<void()> closeTunnels;
    std::unique_ptr<net::Server> srv;
    // The node API's handler, filled in once the proxy exists.
    std::shared_ptr<net::Handler> slot;
    // Read by the I/O threads for every request, set once the proxy exists.
    std::shared_ptr<std::atomic<std::shared_ptr<meteringProxy>>> inlineSlot;
    setUpParts() = default;
    setUpParts(const setUpParts&) = delete;
    setUpParts& operator=(const setUpParts&) = delete;
    ~setUpParts();
  };

  base::Status tick();
  // Brings an assignment up one step per tick: the model downloaded, the engine's files
  // ready, the weights opened, the workers' tunnels dialled, the node API bound, the
  // metering proxy behind it and the engine under its supervisor.
  void setUp(const wire::Assignment& a, const std::string& engine_path);
  // The steps of setUp; each false when the assignment cannot go on this tick (said in
  // the log and, where it cannot run at all, in a failure report).
  bool modelReady(const wire::Assignment& a);
  bool engineReady(engineKind& kind, const wire::Assignment& a, const std::string& dir);
  bool openWeights(const wire::Assignment& a, setUpParts& parts);
  bool dialWorkers(const wire::Assignment& a, setUpParts& parts);
  bool bindNodeAPI(setUpParts& parts);
  void startMetering(const wire::Assignment& a, setUpParts& parts);
  void superviseEngine(const wire::Assignment& a, const std::string& dir, setUpParts& parts);
  void startWorker(const wire::Assignment& a, const std::string& engine_path);
  // The node API's listener for a new server: parked at the relay, or TCP on the port.
  bool listen(net::Server& srv);
  void healthAndReport();
  void failure(const wire::Assignment& a, const std::string& reason, bool quiet = false);
  bool progressDue();

  const std::atomic<bool>& hardStop_;
  std::stop_token ctx_;
  const serveConfig& cfg_;
  links& ln_;
  serveHooks& hooks_;
  base::Clock& clock_;
  base::SecretBytes key_;
  // The current assignment's metering proxy, and whether it has the engine's model names.
  std::shared_ptr<meteringProxy> proxy_;
  bool engineNamesRead_ = false;
  std::string id_;
  std::string endpoint_;
  std::string engineAddr_;
  std::shared_ptr<swapHandler> swap_;
  wakeQueue wake_;
  std::unique_ptr<modelFetcher> fetcher_;
  base::Time since_;
  base::Time lastProgress_;
  std::atomic<int64_t> started_{0};

  std::optional<wire::Assignment> cur_;
  std::unique_ptr<supervisor> sup_;
  std::unique_ptr<weights> weights_;
  std::unique_ptr<net::Server> srv_;
  std::unique_ptr<modelBencher> bencher_;
  // The instance report fails on every tick while the controller is away: said with a
  // back-off, and once more when a report gets through again.
  base::log::RepeatedFailure reportLog_{"report", "report delivered again"};
  // Set when the node API's port turned out to be taken: the loop ends with this error.
  std::string portTaken_;

  // With a relay setting: the selector and the direct path (for the whole process), and
  // the current assignment's relay listener with the task that hands its connections on.
  std::shared_ptr<relay::Selector> sel_;
  std::shared_ptr<relay::Direct> direct_;
  std::unique_ptr<relay::Listener> relayL_;
  std::jthread relayServe_;
  std::shared_ptr<SSL_CTX> relayCtx_;
  // Pipeline worker: the tunnel listener, its task and its address; head: the tunnels.
  std::unique_ptr<tunnelListener> workerL_;
  std::jthread workerServe_;
  std::string workerAddr_;
  std::function<void()> closeTunnels_;
  std::function<base::Status()> reregister_;
};

}  // namespace node
