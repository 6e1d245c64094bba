// The node's serve loop: the whole life of a `dravok serve` process. It loads the node
// key, sets up its links to the controller and the ledger (plain HTTP, or mutual TLS
// after enrolment), probes the machine, registers once, and then every 2 s fetches its
// assignment, brings the assigned model and engine up, keeps the engine under its
// supervisor and posts an instance report on every tick on which the engine is healthy.
//
//   node::serveConfig cfg;            // filled from the serve flags
//   cfg.engines = {{"cuda", "/opt/llama"}};
//   base::Status st = node::serve(platform::StopOnSignals(), cfg);
//
// One loop task owns everything that belongs to the current assignment; other tasks reach
// it only through the swappable node-API handler and the one-slot wake queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "dravok/node/models/fetch.h"
#include "dravok/wire/catalog.h"
#include "dravok/wire/descriptor.h"
#include "dravok/wire/envelope.h"
#include "fit/engine_spec.h"
#include "net/http.h"
#include "receipt/submitter.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace pki {
class Identity;
}
namespace relay {
class Selector;
}

namespace node {

// The serve settings, filled once from the flags and never changed.
struct serveConfig {
  std::string country;
  std::string controller = "http://127.0.0.1:18000";
  std::string keyPath = "node.key";
  std::string name;
  int port = 18101;
  std::map<std::string, std::string> engines;
  std::string refModel;
  std::string ledger;
  std::string caPath;
  std::string joinToken;
  std::string relay;
  int64_t shareMB = 0;
  std::string modelDir;
  double maxModelGiB = 0;
  std::string modelCA;  // an extra CA file for model downloads; empty: the system's only
  bool comfyKeep = false;
  std::map<std::string, fit::EngineSpec> specs;
  std::string engineRoot;
  bool search = false;
  std::string attestVerifiers;
  std::string attestGPUCmd;
  std::string attestTSM;
  bool attestE2E = false;
  std::string installDir;
  bool noModelBench = false;
};

// How the node talks to the outside; one value per process.
struct links {
  wire::RequestFunc controller;
  receipt::PostFunc ledger;
  std::string scheme;  // "http" or "https"
  // The TLS context of a fresh node API server; null for a plain server.
  std::function<base::Result<std::shared_ptr<SSL_CTX>>()> serverTLS;
  // Wraps a handler with the caller check (unchanged in plain mode).
  std::function<net::Handler(net::Handler)> gatewayOnly;
  std::shared_ptr<pki::Identity> id;  // absent in plain mode
  std::string caPEM;                  // absent in plain mode
  // Certificate renewal and the revocation watch (mutual TLS only); stopped with the links.
  std::jthread maintain;
};

// One HTTP client with a 10 s limit for the controller and the ledger, plain servers,
// no caller check.
std::unique_ptr<links> plainLinks();
// Reads the CA file, enrols the key as a node, keeps the identity current on a task of
// its own, and builds clients that accept only the controller and only the ledger, TLS
// node API servers that ask for client certificates, and the gateway-only check.
base::Result<std::unique_ptr<links>> mtlsLinks(std::stop_token ctx, const base::SecretBytes& key,
                                               const serveConfig& cfg);

// The answer of gatewayOnly to any caller but a gateway.
inline constexpr std::string_view kGatewaysOnly = "only gateways may call a node";

// The node-API handler the direct path serves, so that the path can outlive assignments.
// Held by a shared_ptr, it stays alive while a request it passed on still runs.
class swapHandler : public std::enable_shared_from_this<swapHandler> {
 public:
  explicit swapHandler(base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  // Replaces the handler; an empty one answers 503 "no model assigned".
  void set(net::Handler h);
  void ServeHTTP(const net::Request& req, net::ResponseWriter& w);
  // Takes the handler away (new requests get 503 at once) and waits, on the clock, up to
  // t for the requests in flight. True when they all ended in time; requests still
  // running keep running.
  bool drain(base::Duration t);
  // Requests being served now.
  int inflight() const;

 private:
  // One waiting drain: opened when the requests are done or the time is up.
  struct drainGate {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool expired = false;
    void open(bool timed_out);
  };
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::shared_ptr<const net::Handler> h_;
  int inflight_ = 0;
  std::vector<std::shared_ptr<drainGate>> drains_;
};

// The model file path on this node: path unchanged when either is empty, else folder
// joined with the last element of path (after its last "/" or "\"). That element must be
// a plain file name: "", ".", ".." and NUL are refused with
// "model file %q is not a plain file name".
base::Result<std::string> localModelPath(std::string_view folder, std::string_view path);
// localModelPath applied to File and to the File of every auxiliary file.
base::Result<wire::Assignment> localizeAssignment(const wire::Assignment& a, std::string_view folder);

// The drain time of the stop procedure: 2 s after a hard-stop signal, else 60 s.
base::Duration stopTimeout(bool hard_stop);

// Test seams of the loop; every member may stay empty.
struct serveHooks {
  // Drains, the supervisor's pauses and the progress-line limit; the system clock when null.
  base::Clock* clock = nullptr;
  // Waits for the next tick: true for a tick, false once ctx has ended. Empty: every 2 s
  // (or at once after a wake).
  std::function<bool(std::stop_token ctx)> tick;
  // Called after every tick with the number of ticks run so far.
  std::function<void(uint64_t)> ticked;
  // Replaces the probe (tests that need no engine tools).
  std::function<wire::Descriptor(std::stop_token, const serveConfig&)> probe;
  // Stops that come from signals, and the signal that asked; empty: the process's
  // SIGINT and SIGTERM.
  std::optional<std::stop_token> signals;
  std::function<int()> signal;
  // The stop procedure's drain time, each time it runs with something to stop.
  std::function<void(base::Duration)> onDrain;
  // Sees the swappable handler once it exists.
  std::function<void(swapHandler&)> onSwap;
  // Adjusts the model fetcher's options.
  std::function<void(FetcherOptions&)> fetcher;
  // The period of the loop's own ticker (when tick is empty).
  base::Duration tickPeriod = std::chrono::seconds(2);
  // Sees the relay selector once it exists (with a relay setting only).
  std::function<void(relay::Selector&)> onRelay;
};

// Runs the node until ctx ends or a signal stops it (then drains and returns no error).
// Returns the first start-up error, or ErrIdentityRevoked when the controller says so.
base::Status serve(std::stop_token ctx, const serveConfig& cfg, serveHooks hooks = {});

}  // namespace node
