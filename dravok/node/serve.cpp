// The serve command's whole life: the key, the links, the probe and registration, the
// attestor and the relay and direct paths beside the loop, then the loop until the end.
// The loop itself lives in serve_loop.cpp and serve_setup.cpp, the links in
// serve_links.cpp.
#include "dravok/node/serve.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/attest/attestor.h"
#include "dravok/node/attest/sources.h"
#include "dravok/node/engine/described.h"
#include "dravok/node/link/relays.h"
#include "dravok/node/probe/probe.h"
#include "dravok/node/probe/roles.h"
#include "dravok/node/serve_loop.h"
#include "dravok/wire/tables.h"
#include "platform/signals.h"

namespace node {

namespace {

using namespace std::chrono_literals;

// Trimmed, upper-cased, "UK" read as "GB": the country the node claims.
std::string normalCountry(std::string_view country) {
  std::string c(base::TrimSpace(country));
  for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (c == "UK") c = "GB";
  return c;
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

// The attestor beside the loop, when attestation verifiers are set: it renews the
// node's attestation token (and, with -attest-e2e, the end-to-end key it hands the loop)
// until the loop context ends or the thread is stopped.
base::Status startAttestor(std::stop_token ctx, const serveConfig& cfg, const links& ln, const std::string& id,
                           nodeLoop& node, std::jthread& attestor) {
  if (cfg.attestVerifiers.empty()) return base::Ok();
  if (cfg.attestGPUCmd.empty()) return std::unexpected(base::Error("-attest-verifiers needs -attest-gpu-cmd"));
  auto at = std::make_shared<node_attest::NodeAttestor>();
  at->NodeID = id;
  at->Controller = cfg.controller;
  for (auto& v : base::Split(cfg.attestVerifiers, ',')) at->Verifiers.push_back(v);
  at->Client = ln.controller;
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
  return base::Ok();
}

// With a relay setting: the relay chosen (ranked from the controller's list, or the one
// named), the direct path's HTTP/3 server over the swappable handler, and the loop
// serving through both.
struct relayPaths {
  relayChoice ranked;
  std::shared_ptr<relay::Direct> direct;
  std::jthread h3;
};

base::Status startRelayPaths(std::stop_token ctx, const serveConfig& cfg, const links& ln, const serveHooks& hooks,
                             nodeLoop& node, relayPaths& paths) {
  if (cfg.relay.empty()) return base::Ok();
  if (!ln.id) return std::unexpected(base::Error("-relay needs mTLS (-ca)"));
  std::shared_ptr<relay::Selector> sel;
  if (cfg.relay == "auto") {
    wakeQueue* wake = &node.wake();
    paths.ranked = autoRelay(ctx, cfg.controller, relayLinks{ln.controller, ln.id, ln.caPEM},
                             {.clock = hooks.clock, .onSwitch = [wake](const auto&, const auto&) { wake->put(); }});
    sel = paths.ranked.selector;
  } else {
    sel = std::make_shared<relay::Fixed>(cfg.relay);
  }
  if (hooks.onRelay) hooks.onRelay(*sel);
  paths.direct = BASE_TRY_WRAP("direct path socket", relay::NewDirect(ln.id, 0));
  net::Service service{
      .handler = [swap = node.swapShared()](const net::Request& r, net::ResponseWriter& w) { swap->ServeHTTP(r, w); },
      .body_limit = [](const net::Request& head) { return nodeAPIBodyLimit(head); },
  };
  paths.h3 = std::jthread([direct = paths.direct, service](std::stop_token st) {
    if (auto served = direct->ServeHTTP3(st, service); !served)
      base::log::Warn("direct path unavailable; relay only", {{"err", served.error()}});
  });
  base::log::Info("direct path ready", {{"udp_port", paths.direct->LocalPort()}});
  node.useRelay(sel, paths.direct);
  return base::Ok();
}

}  // namespace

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
  BASE_TRY(startAttestor(ctx, cfg, *ln, id, node, attestor));

  if (hooks.onSwap) hooks.onSwap(node.swap());

  relayPaths paths;
  BASE_TRY(startRelayPaths(ctx, cfg, *ln, hooks, node, paths));

  node.prepare();
  base::Status result = node.run();
  node.stop();
  if (paths.h3.joinable()) {
    paths.h3.request_stop();
    paths.h3.join();
  }
  if (paths.direct) (void)paths.direct->Close();
  return result;
}

}  // namespace node
