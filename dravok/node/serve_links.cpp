// The node's links to the controller and the ledger: plain HTTP, or mutual TLS after
// enrolment with the identity kept current beside the loop.
#include <chrono>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "dravok/node/serve_loop.h"
#include "pki/enroll.h"
#include "pki/identity.h"
#include "pki/renew.h"

namespace node {

namespace {

using namespace std::chrono_literals;

constexpr auto kClientTimeout = 10s;

}  // namespace

// The returned function holds a share of the client, so the client lives as long as any copy of
// that function and no caller has to keep it.
wire::RequestFunc doer(std::shared_ptr<net::Client> c) {
  return [c](const net::ClientRequest& r) { return c->Do(r); };
}

wire::RequestFunc doer(std::shared_ptr<pki::HTTPClient> c) {
  return [c](const net::ClientRequest& r) { return c->Do(r); };
}

std::unique_ptr<links> plainLinks() {
  auto ln = std::make_unique<links>();
  auto client = std::make_shared<net::Client>(net::ClientOptions{.timeout = kClientTimeout, .max_idle_per_host = 64});
  ln->controller = doer(client);
  ln->ledger = receipt::HTTPPoster(client);
  ln->scheme = "http";
  // Null is a success here: nodeLoop::listen takes it as the sign to bind with ListenTCP instead
  // of ListenTLS.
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
  // The task works on its own copies because it outlives this call. maintain is the last member of
  // links, so it is stopped and joined before the other members go.
  ln->maintain = std::jthread([id, ctx, controller = cfg.controller, ca_pem, token = cfg.joinToken](
                                  std::stop_token own) {
    // Ends with the loop context or with the links, whichever comes first.
    std::stop_source both;
    // If ctx has already ended, the callback runs at once, so an early stop is not lost. Both
    // callbacks refer to `both`, which is declared first and so destroyed after them.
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
      // A caller without an identity is refused just like one with another role, such as "node" or
      // "ledger"; h does not run for either.
      if (!peer || peer->Role != "gateway") return net::WriteError(w, 403, kGatewaysOnly);
      h(req, w);
    };
  };
  return ln;
}

}  // namespace node
