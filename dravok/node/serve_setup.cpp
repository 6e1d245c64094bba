// Bringing an assignment up, one step after another on each tick until the engine runs
// under its supervisor; a step that cannot go on leaves what the steps before it opened
// closed again.
#include <atomic>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/link/tunnel.h"
#include "dravok/node/meter/search.h"
#include "dravok/node/runtime.h"
#include "dravok/node/serve_loop.h"
#include "relay/handover.h"

namespace node {

nodeLoop::setUpParts::~setUpParts() {
  srv.reset();
  if (w) w->close();
  if (closeTunnels) closeTunnels();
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
  if (!modelReady(a) || !engineReady(*kind, a, dir)) return;

  setUpParts parts;
  if (kind->needsFile() && !openWeights(a, parts)) return;
  if (a.Role == "head" && !dialWorkers(a, parts)) return;
  if (!bindNodeAPI(parts)) return;
  startMetering(a, parts);
  superviseEngine(a, dir, parts);
}

// The model file downloaded and checked (when the node keeps a model folder).
bool nodeLoop::modelReady(const wire::Assignment& a) {
  if (!fetcher_) return true;
  auto sums = verifiedSums(ln_.caPEM, a);
  auto st = fetcher_->Ensure(ctx_, sums.sha256, sums.size, a, sums.why);
  if (!st) {
    base::log::Error("model download failed", {{"model", a.Model}, {"err", st.error()}});
    failure(a, "model download failed: " + st.error().message());
    return false;
  }
  if (!st->ready) {
    if (progressDue())
      base::log::Info("downloading the assigned model", {{"model", a.Model}, {"progress", st->progress}});
    return false;
  }
  return true;
}

// The engine kind's own preparation (its files, the nodes of a workflow, ...).
bool nodeLoop::engineReady(engineKind& kind, const wire::Assignment& a, const std::string& dir) {
  prep p{.a = a,
         .dir = dir,
         .fetcher = fetcher_.get(),
         .installDir = cfg_.installDir,
         .engineRoot = cfg_.engineRoot,
         .since = &since_,
         .now = clock_.Now()};
  prepResult pr = kind.prepare(ctx_, p);
  if (!pr.fail.empty()) {
    base::log::Error("cannot run the assigned model", {{"model", a.Model}, {"reason", pr.fail}});
    failure(a, pr.fail);
    return false;
  }
  if (!pr.ready) {
    if (progressDue()) base::log::Info(pr.wait, {{"model", a.Model}, {"progress", pr.progress}});
    return false;
  }
  return true;
}

// The model's weights opened (decrypted with the data key the controller releases, for
// a sealed model). Weights that do not open are closed before a wrong file is set aside.
bool nodeLoop::openWeights(const wire::Assignment& a, setUpParts& parts) {
  const wire::RequestFunc send = ln_.controller;
  const std::string controller = cfg_.controller, node_id = id_, model = a.Model;
  KeyFunc fetch_key = [send, controller, node_id, model](std::stop_token st) {
    return fetchDEK(std::move(st), send, controller, node_id, model);
  };
  std::unique_ptr<weights> w;
  auto made = newWeights(ln_.caPEM, fetch_key, a);
  base::Status opened = base::Ok();
  if (made) {
    w = std::move(*made);
    auto o = w->open(ctx_);
    if (!o) opened = std::unexpected(o.error());
  } else {
    opened = std::unexpected(made.error());
  }
  if (opened) {
    parts.w = std::move(w);
    return true;
  }
  if (w) w->close();
  // A wrong file in the model folder is set aside and fetched again on the next tick.
  if (fetcher_) {
    auto sums = verifiedSums(ln_.caPEM, a);
    if (auto aside = fetcher_->setAsideIfWrong(sums.sha256, sums.size, a); aside && *aside) return false;
  }
  base::log::Error("refusing to load model", {{"model", a.Model}, {"err", opened.error()}});
  failure(a, "weights rejected: " + opened.error().message());
  return false;
}

// A pipeline head's tunnels to its workers.
bool nodeLoop::dialWorkers(const wire::Assignment& a, setUpParts& parts) {
  auto t = dialTunnels(ln_.id, a.RPC);
  if (!t) {
    base::log::Error("rpc tunnels", {{"err", t.error()}});
    return false;
  }
  parts.rpcAddrs = t->addrs;
  parts.closeTunnels = t->close;
  base::log::Info("pipeline head: tunnels to workers ready", {{"model", a.Model}, {"workers", a.RPC.size()}});
  return true;
}

// The node API: bound first, its handler filled in once the proxy exists.
bool nodeLoop::bindNodeAPI(setUpParts& parts) {
  parts.slot = std::make_shared<net::Handler>();
  parts.inlineSlot = std::make_shared<std::atomic<std::shared_ptr<meteringProxy>>>();
  net::Service service{
      .handler = [slot = parts.slot](const net::Request& r, net::ResponseWriter& wr) { (*slot)(r, wr); },
      .body_limit = [](const net::Request& head) { return nodeAPIBodyLimit(head); },
      // Metered requests to the engine on loopback run on the server's event loop.
      .run_inline =
          [inline_slot = parts.inlineSlot](const net::Request& head) {
            auto p = inline_slot->load();
            return p && p->runsInline(head);
          },
  };
  net::ServerOptions so;
  so.header_timeout = std::chrono::seconds(10);
  // Connections stay below the descriptor limit (followed as it changes), with room for
  // the proxy's calls to the engine and the ledger and for the receipt spool.
  so.FollowDescriptorLimit();
  so.max_body_bytes = kMeteredBodyLimit;
  parts.srv = std::make_unique<net::Server>(so, std::move(service));
  return listen(*parts.srv);
}

// The metering proxy (receipts to the ledger, the end-to-end endpoint, web search when
// the node offers it) behind the gateway-only check, in the node API and the swappable
// handler of the direct path.
void nodeLoop::startMetering(const wire::Assignment& a, setUpParts& parts) {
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
  *parts.slot = h;
  parts.inlineSlot->store(proxy);
  swap_->set(h);
}

// The engine under its supervisor, which starts it (opening the weights again for each
// start); the loop takes what the set-up opened, and the assignment is current.
void nodeLoop::superviseEngine(const wire::Assignment& a, const std::string& dir, setUpParts& parts) {
  weights* wp = parts.w.get();
  const std::string dir_copy = dir;
  const wire::Assignment a_copy = a;
  const serveConfig& cfg = cfg_;
  std::stop_token ctx = ctx_;
  auto start = [wp, dir_copy, a_copy, &cfg, ctx,
                rpc_addrs = parts.rpcAddrs]() -> base::Result<std::unique_ptr<engineProc>> {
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
  weights_ = std::move(parts.w);
  srv_ = std::move(parts.srv);
  closeTunnels_ = std::exchange(parts.closeTunnels, nullptr);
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

}  // namespace node
