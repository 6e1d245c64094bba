#include "dravok/node/serve.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log_repeat.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/attest/attestor.h"
#include "dravok/node/attest/sources.h"
#include "dravok/node/engine/described.h"
#include "dravok/node/engine/engine.h"
#include "dravok/node/engine/rpc.h"
#include "dravok/node/engine/supervisor.h"
#include "dravok/node/link/relays.h"
#include "dravok/node/link/tunnel.h"
#include "dravok/node/meter/e2e_serve.h"
#include "dravok/node/meter/proxy.h"
#include "dravok/node/meter/search.h"
#include "dravok/node/models/speed.h"
#include "dravok/node/models/weights.h"
#include "dravok/node/probe/probe.h"
#include "dravok/node/probe/roles.h"
#include "dravok/node/runtime.h"
#include "dravok/wire/tables.h"
#include "net/client.h"
#include "net/server.h"
#include "pki/enroll.h"
#include "pki/http.h"
#include "pki/identity.h"
#include "pki/renew.h"
#include "platform/signals.h"
#include "relay/direct.h"
#include "relay/handover.h"
#include "relay/listener.h"
#include "relay/selector.h"

namespace node {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kProgressEvery = 20s;
constexpr auto kClientTimeout = 10s;

// Trimmed, upper-cased, "UK" read as "GB": the country the node claims.
std::string normalCountry(std::string_view country) {
  std::string c(base::TrimSpace(country));
  for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (c == "UK") c = "GB";
  return c;
}

wire::RequestFunc doer(std::shared_ptr<net::Client> c) {
  return [c](const net::ClientRequest& r) { return c->Do(r); };
}

wire::RequestFunc doer(std::shared_ptr<pki::HTTPClient> c) {
  return [c](const net::ClientRequest& r) { return c->Do(r); };
}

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

  void prepare() {
    endpoint_ = ln_.scheme + "://127.0.0.1:" + std::to_string(cfg_.port);
    if (sel_) endpoint_ = "https://" + id_ + ".relay";
    engineAddr_ = "http://127.0.0.1:" + std::to_string(cfg_.port + 1000);
    started_ = 0;
    if (!cfg_.modelDir.empty()) {
      FetcherOptions fo{.dir = cfg_.modelDir, .max_disk_gib = cfg_.maxModelGiB, .clock = &clock_};
      fo.client.ca_file = cfg_.modelCA;
      if (hooks_.fetcher) hooks_.fetcher(fo);
      fetcher_ = newModelFetcher(std::move(fo));
    }
  }

  // Runs ticks until ctx ends (no error) or the identity is revoked.
  base::Status run() {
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

  // Undoes the current assignment; every step is skipped when there is nothing to stop.
  void stop() {
    const bool anything = srv_ || sup_ || weights_ || cur_ || workerL_ || closeTunnels_ || relayL_;
    if (!anything) return;
    const base::Duration t = stopTimeout(hardStop_.load());
    if (hooks_.onDrain) hooks_.onDrain(t);
    swap_->drain(t);
    // No new relayed connections while the server drains.
    if (relayL_) {
      (void)relayL_->Close();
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

 private:
  base::Status tick();
  void setUp(const wire::Assignment& a, const std::string& engine_path);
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

void nodeLoop::setUp(const wire::Assignment& fetched, const std::string& engine_path) {
  auto local = localizeAssignment(fetched, cfg_.modelDir);
  if (!local) {
    base::log::Error("cannot run the assigned model", {{"model", fetched.Model}, {"reason", local.error()}});
    failure(fetched, local.error().message());
    return;
  }
  const wire::Assignment& a = *local;

  auto kind = engineOf(a, cfg_.specs);
  const std::string dir = kind->dir(engine_path);

  if (fetcher_) {
    auto sums = verifiedSums(ln_.caPEM, a);
    auto st = fetcher_->Ensure(ctx_, sums.sha256, sums.size, a, sums.why);
    if (!st) {
      base::log::Error("model download failed", {{"model", a.Model}, {"err", st.error()}});
      failure(a, "model download failed: " + st.error().message());
      return;
    }
    if (!st->ready) {
      if (progressDue())
        base::log::Info("downloading the assigned model", {{"model", a.Model}, {"progress", st->progress}});
      return;
    }
  }

  prep p{.a = a,
         .dir = dir,
         .fetcher = fetcher_.get(),
         .installDir = cfg_.installDir,
         .engineRoot = cfg_.engineRoot,
         .since = &since_,
         .now = clock_.Now()};
  prepResult pr = kind->prepare(ctx_, p);
  if (!pr.fail.empty()) {
    base::log::Error("cannot run the assigned model", {{"model", a.Model}, {"reason", pr.fail}});
    failure(a, pr.fail);
    return;
  }
  if (!pr.ready) {
    if (progressDue()) base::log::Info(pr.wait, {{"model", a.Model}, {"progress", pr.progress}});
    return;
  }

  std::unique_ptr<weights> w;
  if (kind->needsFile()) {
    const wire::RequestFunc send = ln_.controller;
    const std::string controller = cfg_.controller, node_id = id_, model = a.Model;
    KeyFunc fetch_key = [send, controller, node_id, model](std::stop_token st) {
      return fetchDEK(std::move(st), send, controller, node_id, model);
    };
    auto made = newWeights(ln_.caPEM, fetch_key, a);
    base::Status opened = base::Ok();
    if (made) {
      w = std::move(*made);
      auto o = w->open(ctx_);
      if (!o) opened = std::unexpected(o.error());
    } else {
      opened = std::unexpected(made.error());
    }
    if (!opened) {
      if (w) w->close();
      // A wrong file in the model folder is set aside and fetched again on the next tick.
      if (fetcher_) {
        auto sums = verifiedSums(ln_.caPEM, a);
        if (auto aside = fetcher_->setAsideIfWrong(sums.sha256, sums.size, a); aside && *aside) return;
      }
      base::log::Error("refusing to load model", {{"model", a.Model}, {"err", opened.error()}});
      failure(a, "weights rejected: " + opened.error().message());
      return;
    }
  }

  std::vector<std::string> rpc_addrs;
  std::function<void()> tunnels_closer;
  if (a.Role == "head") {
    auto t = dialTunnels(ln_.id, a.RPC);
    if (!t) {
      base::log::Error("rpc tunnels", {{"err", t.error()}});
      if (w) w->close();
      return;
    }
    rpc_addrs = t->addrs;
    tunnels_closer = t->close;
    base::log::Info("pipeline head: tunnels to workers ready", {{"model", a.Model}, {"workers", a.RPC.size()}});
  }

  // The node API: bound first, its handler filled in once the proxy exists.
  auto slot = std::make_shared<net::Handler>();
  // Read by the I/O threads for every request, set once the proxy exists.
  auto inline_slot = std::make_shared<std::atomic<std::shared_ptr<meteringProxy>>>();
  net::Service service{
      .handler = [slot](const net::Request& r, net::ResponseWriter& wr) { (*slot)(r, wr); },
      .body_limit = [](const net::Request& head) { return nodeAPIBodyLimit(head); },
      // Metered requests to the engine on loopback run on the server's event loop.
      .run_inline =
          [inline_slot](const net::Request& head) {
            auto p = inline_slot->load();
            return p && p->runsInline(head);
          },
  };
  net::ServerOptions so;
  so.header_timeout = 10s;
  // Connections stay below the descriptor limit (followed as it changes), with room for
  // the proxy's calls to the engine and the ledger and for the receipt spool.
  so.FollowDescriptorLimit();
  so.max_body_bytes = kMeteredBodyLimit;
  auto srv = std::make_unique<net::Server>(so, std::move(service));
  if (!listen(*srv)) {
    srv.reset();
    if (w) w->close();
    if (tunnels_closer) tunnels_closer();
    return;
  }

  const std::string ledger = cfg_.ledger.empty() ? a.Ledger : cfg_.ledger;
  auto proxy = newMeteringProxy(engineAddr_, key_.span(), a.Engine, ledger);
  proxy->ledgerClient = ln_.ledger;
  proxy->spoolPath = receiptSpoolPath(cfg_.keyPath);
  proxy->startSubmitter();
  proxy->maxClass = a.MaxClass;
  proxy->e2e = e2e;
  proxy->model = a.Model;
  proxy_ = proxy;
  engineNamesRead_ = false;

  std::shared_ptr<searchService> search;
  if (cfg_.search) search = newSearchService({});
  net::Handler h = ln_.gatewayOnly(withSearch(proxy->AsHandler(), search));
  *slot = h;
  inline_slot->store(proxy);
  swap_->set(h);

  weights* wp = w.get();
  const std::string dir_copy = dir;
  const wire::Assignment a_copy = a;
  const serveConfig& cfg = cfg_;
  std::stop_token ctx = ctx_;
  auto start = [wp, dir_copy, a_copy, &cfg, ctx, rpc_addrs]() -> base::Result<std::unique_ptr<engineProc>> {
    base::log::Info("starting engine", {{"model", a_copy.Model}, {"engine", a_copy.Engine}});
    auto k = engineOf(a_copy, cfg.specs);
    launch l{.dir = dir_copy,
             .a = a_copy,
             .rpc = rpc_addrs,
             .port = cfg.port + 1000,
             .comfyKeep = cfg.comfyKeep,
             .engineRoot = cfg.engineRoot};
    if (k->needsFile() && wp != nullptr) {
      auto o = wp->open(ctx);
      if (!o) return std::unexpected(o.error());
      l.file = o->path.string();
      l.noMmap = o->read_whole;
    }
    return k->start(l);
  };
  sup_ = std::make_unique<supervisor>(start, clock_);
  weights_ = std::move(w);
  srv_ = std::move(srv);
  closeTunnels_ = std::move(tunnels_closer);
  cur_ = a;
  base::log::Info("assignment accepted", {{"model", a.Model}, {"engine", a.Engine}, {"endpoint", endpoint_}});
}

bool nodeLoop::listen(net::Server& srv) {
  auto tls = ln_.serverTLS();
  if (!tls) {
    base::log::Error("listen", {{"err", tls.error()}});
    return false;
  }
  if (sel_) {
    relayCtx_ = *tls;
    std::shared_ptr<net::StreamQueue> queue = srv.AddStreamListener(relayCtx_.get());
    relayL_ = relay::ListenVia(ctx_, ln_.id, sel_, 4, direct_, hooks_.clock);
    relayServe_ = std::jthread([l = relayL_.get(), queue] { relay::Serve(*l, *queue); });
    base::log::Info("serving through relay; no inbound port open", {{"relay", sel_->Current().Addr}});
    return true;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(cfg_.port);
  base::Result<std::string> bound = *tls ? srv.ListenTLS(addr, tls->get()) : srv.ListenTCP(addr);
  if (!bound) {
    base::log::Error("listen", {{"err", bound.error()}});
    if (base::ToLower(bound.error().message()).find("in use") != std::string::npos)
      portTaken_ = base::StrCat("the node's port ", cfg_.port, " is taken (", bound.error().message(),
                                "): is another node running with this -port?");
    return false;
  }
  return true;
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
  workerServe_ = std::jthread([id = ln_.id, lis = workerL_.get(), head = a.Head,
                               target = "127.0.0.1:" + std::to_string(cfg_.port + 1000)] {
    serveTunnel(id, *lis, head, target);
  });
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
  if (step == supervisor::kGaveUp) {
    failure(*cur_, "engine crash loop: " + sup_->LastOutput);
    stop();
    return;
  }
  if (step != supervisor::kRunning || !ok) return;

  if (weights_) weights_->dropPlaintext();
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
  if (cur_->Role != "rpc" && cur_->Kind.empty() && !cfg_.noModelBench) {
    if (!bencher_) bencher_ = std::make_unique<modelBencher>();
    inst.Bench = bencher_->get(ctx_, engineAddr_, cur_->Model, cur_->Embed);
  }
  auto st = wire::post(ctx_, ln_.controller, key_, cfg_.controller + "/v1/nodes/" + id_ + "/instances", inst);
  if (!st) {
    reportLog_.Failed(st.error(), clock_.Now());
  } else {
    reportLog_.Succeeded();
  }
}

base::Status register_(std::stop_token ctx, const links& ln, const base::SecretBytes& key, const serveConfig& cfg,
                       const wire::Descriptor& d, const std::string& id) {
  if (auto st = wire::post(ctx, ln.controller, key, cfg.controller + "/v1/nodes", d); !st)
    return std::unexpected(st.error().Wrap("register"));
  base::log::Info("registered", {{"node_id", id}, {"name", d.Node}});
  return base::Ok();
}

wire::Descriptor probe(std::stop_token ctx, const serveConfig& cfg, const serveHooks& hooks) {
  engineFlag engines;
  engines.engines = cfg.engines;
  wire::Descriptor d = hooks.probe ? hooks.probe(ctx, cfg) : probeAll(ctx, cfg.name, engines, cfg.refModel);
  if (cfg.shareMB > 0) capShared(d, cfg.shareMB);
  auto extra = specRoles(cfg.specs, BuiltinManifest(), d, base::Time::Now());
  d.Roles.insert(d.Roles.end(), extra.begin(), extra.end());
  d.Engines = specReports(&cfg.specs);
  d.Country = normalCountry(cfg.country);
  bool any_ok = false;
  for (const auto& b : d.Backends) {
    base::log::Info("probed", {{"engine", b.Engine}, {"status", b.Status}, {"reason", b.Reason}});
    any_ok = any_ok || b.Status == "ok";
  }
  // A node none of whose engines works registers all the same, but nothing can be placed
  // on it: say so where the operator looks first.
  if (!any_ok && !d.Backends.empty())
    base::log::Warn("no engine passed its probe; this node will be given no model",
                    {{"engines", static_cast<int64_t>(d.Backends.size())}});
  return d;
}

}  // namespace

// ---- links ----

std::unique_ptr<links> plainLinks() {
  auto ln = std::make_unique<links>();
  auto client = std::make_shared<net::Client>(net::ClientOptions{.timeout = kClientTimeout, .max_idle_per_host = 64});
  ln->controller = doer(client);
  ln->ledger = receipt::HTTPPoster(client);
  ln->scheme = "http";
  ln->serverTLS = [] { return base::Result<std::shared_ptr<SSL_CTX>>(nullptr); };
  ln->gatewayOnly = [](net::Handler h) { return h; };
  return ln;
}

base::Result<std::unique_ptr<links>> mtlsLinks(std::stop_token ctx, const base::SecretBytes& key,
                                               const serveConfig& cfg) {
  std::string ca_pem = BASE_TRY(base::ReadFile(cfg.caPath));
  std::shared_ptr<pki::Identity> id = BASE_TRY(pki::Enroll(ctx, cfg.controller, ca_pem, "node", key, cfg.joinToken));
  base::log::Info("enrolled", {{"role", id->Self().Role}, {"id", id->Self().ID}});

  auto ln = std::make_unique<links>();
  ln->id = id;
  ln->caPEM = ca_pem;
  ln->maintain = std::jthread([id, ctx, controller = cfg.controller, ca_pem, token = cfg.joinToken](
                                  std::stop_token own) {
    // Ends with the loop context or with the links, whichever comes first.
    std::stop_source both;
    std::stop_callback a(ctx, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    pki::Maintain(*id, both.get_token(), controller, ca_pem, base::Duration(0), token);
  });
  std::shared_ptr<pki::HTTPClient> ctl = id->HTTPClient(pki::ExpectRole("controller"));
  std::shared_ptr<pki::HTTPClient> led = id->HTTPClient(pki::ExpectRole("ledger"));
  ln->controller = doer(ctl);
  ln->ledger = receipt::HTTPPoster(led);
  ln->scheme = "https";
  ln->serverTLS = [id]() -> base::Result<std::shared_ptr<SSL_CTX>> {
    return id->ServerConfig(pki::ClientCerts::kRequested).NewContext();
  };
  ln->gatewayOnly = [id](net::Handler h) -> net::Handler {
    return [id, h = std::move(h)](const net::Request& req, net::ResponseWriter& w) {
      auto peer = id->Peer(req);
      if (!peer || peer->Role != "gateway") return net::WriteError(w, 403, kGatewaysOnly);
      h(req, w);
    };
  };
  return ln;
}

// ---- swapHandler ----

void swapHandler::set(net::Handler h) {
  std::lock_guard l(mu_);
  h_ = h ? std::make_shared<const net::Handler>(std::move(h)) : nullptr;
}

int swapHandler::inflight() const {
  std::lock_guard l(mu_);
  return inflight_;
}

void swapHandler::ServeHTTP(const net::Request& req, net::ResponseWriter& w) {
  // A request that outlives the drain must not outlive the handler it counts on.
  const std::shared_ptr<swapHandler> keep = weak_from_this().lock();
  std::shared_ptr<const net::Handler> h;
  {
    std::lock_guard l(mu_);
    h = h_;
    if (h) ++inflight_;
  }
  if (!h) return net::WriteError(w, 503, "no model assigned");
  struct done {
    swapHandler* s;
    ~done() {
      std::vector<std::shared_ptr<drainGate>> woken;
      {
        std::lock_guard l(s->mu_);
        if (--s->inflight_ == 0) woken.swap(s->drains_);
      }
      for (auto& g : woken) g->open(false);
    }
  } guard{this};
  (*h)(req, w);
}

void swapHandler::drainGate::open(bool timed_out) {
  std::lock_guard l(mu);
  if (done) return;
  done = true;
  expired = timed_out;
  cv.notify_all();
}

bool swapHandler::drain(base::Duration t) {
  auto g = std::make_shared<drainGate>();
  {
    std::lock_guard l(mu_);
    h_ = nullptr;
    if (inflight_ == 0) return true;
    drains_.push_back(g);
  }
  base::Timer timer = clock_.AfterFunc(t, [g] { g->open(true); });
  std::unique_lock l(g->mu);
  g->cv.wait(l, [&] { return g->done; });
  const bool clean = !g->expired;
  l.unlock();
  timer.Stop();
  if (!clean) {
    std::lock_guard sl(mu_);
    std::erase(drains_, g);
  }
  return clean;
}

// ---- paths ----

base::Result<std::string> localModelPath(std::string_view folder, std::string_view path) {
  if (folder.empty() || path.empty()) return std::string(path);
  const size_t cut = path.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return std::unexpected(base::Error("model file " + base::GoQuote(path) + " is not a plain file name"));
  auto joined = base::SafeJoin(std::filesystem::path(folder), name);
  if (!joined) return std::unexpected(base::Error("model file " + base::GoQuote(path) + " is not a plain file name"));
  return joined->string();
}

base::Result<wire::Assignment> localizeAssignment(const wire::Assignment& a, std::string_view folder) {
  wire::Assignment out = a;
  out.File = BASE_TRY(localModelPath(folder, a.File));
  for (auto& f : out.Aux) f.File = BASE_TRY(localModelPath(folder, f.File));
  return out;
}

base::Duration stopTimeout(bool hard_stop) { return hard_stop ? base::Duration(2s) : base::Duration(60s); }

// ---- serve ----

base::Status serve(std::stop_token caller, const serveConfig& cfg, serveHooks hooks) {
  // The loop context: the caller's, ended also by the interrupt and hard-stop signals.
  std::stop_source loop;
  std::stop_callback from_caller(caller, [&] { loop.request_stop(); });
  const std::stop_token signals = hooks.signals ? *hooks.signals : platform::StopOnSignals();
  std::function<int()> which = hooks.signal ? hooks.signal : [] { return platform::StopSignal(); };
  std::atomic<bool> hard{false};
  std::stop_callback from_signal(signals, [&] {
    const int sig = which();
    base::log::Info("node stopping on a signal", {{"signal", platform::SignalName(sig)}});
    const auto& hs = wire::HardStopSignals();
    if (std::find(hs.begin(), hs.end(), sig) != hs.end()) hard = true;
    loop.request_stop();
  });
  const std::stop_token ctx = loop.get_token();

  if (!cfg.modelCA.empty()) {
    if (auto pem = base::ReadFile(cfg.modelCA); !pem) return std::unexpected(pem.error().Wrap("-model-ca"));
  }
  base::SecretBytes key = BASE_TRY(wire::loadOrCreateKey(cfg.keyPath));
  const std::string id = wire::NodeID(key.span().subspan(32, 32));

  std::unique_ptr<links> ln;
  if (cfg.caPath.empty()) {
    ln = plainLinks();
  } else {
    ln = BASE_TRY(mtlsLinks(ctx, key, cfg));
  }

  const wire::Descriptor d = probe(ctx, cfg, hooks);
  BASE_TRY(register_(ctx, *ln, key, cfg, d, id));

  nodeLoop node(ctx, cfg, *ln, hooks, base::SecretBytes(key.span()), id, hard);
  node.onUnknown([&] { return register_(ctx, *ln, key, cfg, d, id); });

  std::jthread attestor;
  if (!cfg.attestVerifiers.empty()) {
    if (cfg.attestGPUCmd.empty()) return std::unexpected(base::Error("-attest-verifiers needs -attest-gpu-cmd"));
    auto at = std::make_shared<node_attest::NodeAttestor>();
    at->NodeID = id;
    at->Controller = cfg.controller;
    for (auto& v : base::Split(cfg.attestVerifiers, ',')) at->Verifiers.push_back(v);
    at->Client = ln->controller;
    auto plain = std::make_shared<net::Client>(net::ClientOptions{.timeout = 30s});
    at->Plain = doer(plain);
    at->GPU = node_attest::CommandGPUEvidence{.Command = cfg.attestGPUCmd};
    at->CPU = node_attest::TSMEvidence{.Folder = cfg.attestTSM};
    if (cfg.attestE2E) {
      node.e2e = std::make_shared<e2eEndpoint>();
      at->E2EKEM = 0x0020;
      std::weak_ptr<e2eEndpoint> ep = node.e2e;
      at->OnKey = [ep](const e2e::PrivateKey& priv, const e2e::PublicKey&, const std::string& ref,
                       base::Time until) {
        if (auto e = ep.lock()) e->SetKey(priv, ref, until);
      };
    }
    attestor = std::jthread([at, ctx](std::stop_token own) {
      std::stop_source both;
      std::stop_callback a(ctx, [&] { both.request_stop(); });
      std::stop_callback b(own, [&] { both.request_stop(); });
      at->Loop(both.get_token());
    });
  }

  if (hooks.onSwap) hooks.onSwap(node.swap());

  relayChoice ranked;
  std::shared_ptr<relay::Direct> direct;
  std::jthread h3;
  if (!cfg.relay.empty()) {
    if (!ln->id) return std::unexpected(base::Error("-relay needs mTLS (-ca)"));
    std::shared_ptr<relay::Selector> sel;
    if (cfg.relay == "auto") {
      wakeQueue* wake = &node.wake();
      ranked = autoRelay(ctx, cfg.controller, relayLinks{ln->controller, ln->id, ln->caPEM},
                         {.clock = hooks.clock, .onSwitch = [wake](const auto&, const auto&) { wake->put(); }});
      sel = ranked.selector;
    } else {
      sel = std::make_shared<relay::Fixed>(cfg.relay);
    }
    if (hooks.onRelay) hooks.onRelay(*sel);
    direct = BASE_TRY_WRAP("direct path socket", relay::NewDirect(ln->id, 0));
    net::Service service{
        .handler = [swap = node.swapShared()](const net::Request& r, net::ResponseWriter& w) { swap->ServeHTTP(r, w); },
        .body_limit = [](const net::Request& head) { return nodeAPIBodyLimit(head); },
    };
    h3 = std::jthread([direct, service](std::stop_token st) {
      if (auto served = direct->ServeHTTP3(st, service); !served)
        base::log::Warn("direct path unavailable; relay only", {{"err", served.error()}});
    });
    base::log::Info("direct path ready", {{"udp_port", direct->LocalPort()}});
    node.useRelay(sel, direct);
  }

  node.prepare();
  base::Status result = node.run();
  node.stop();
  if (h3.joinable()) {
    h3.request_stop();
    h3.join();
  }
  if (direct) (void)direct->Close();
  return result;
}

}  // namespace node
