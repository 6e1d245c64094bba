// The metering proxy: the node API's handler (the node's search service sits beside it)
// in front of the engine the node runs on loopback, and the rules it forwards by. It refuses data classes above the node's clearance, hands
// end-to-end requests to the end-to-end endpoint, forwards billable requests while
// capturing their bytes and, when the engine answers 200, ends the reply and then signs a
// usage receipt and spools it for the ledger before the reply's last bytes go out;
// requests naming a model the node does not serve are refused, and so are the engine's
// own inference routes that no receipt could count; everything else passes through a
// plain reverse proxy.
//
//   auto p = node::newMeteringProxy("http://127.0.0.1:19101", key.span(), "llama", ledger);
//   p->spoolPath = node::receiptSpoolPath(keyPath);
//   p->startSubmitter();
//   p->maxClass = assignment.MaxClass;
//   p->model = assignment.Model;
//   server handler: p->AsHandler(), body limit: node::nodeAPIBodyLimit
//
// Request headers read (all optional): X-Request-ID (a POST is metered only with one),
// X-Request-Time (RFC 3339; without a valid one no receipt is made), X-Data-Class
// ("public" when absent), X-Gateway-ID, X-Tenant, X-Attestation, and for end-to-end
// requests X-Velmor-Model, X-Velmor-Path, X-Velmor-Max-Tokens.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "net/http.h"
#include "net/loop_client.h"
#include "net/worker_pool.h"
#include "net/proxy.h"
#include "net/target.h"
#include "net/transport.h"
#include "receipt/receipt.h"
#include "receipt/submitter.h"

namespace node {

class e2eEndpoint;
struct e2eOpened;
struct replyRelay;

// A metered request body may take this much; exactly 64 MiB passes.
inline constexpr size_t kMeteredBodyLimit = size_t{64} << 20;
// The captured start of a reply that the receipt hashes and reads token counts from.
inline constexpr size_t kReplyCaptureLimit = size_t{64} << 20;
// The engine's reply reaches the caller in chunks of at most this, each flushed; the
// chunk that crosses kReplyCaptureLimit is captured whole.
inline constexpr size_t kReplyChunk = 32 * 1024;
// Of a reply longer than the capture, at least its last this many bytes are kept for its
// token counts (the receipt's hash covers the captured start).
inline constexpr size_t kReplyTail = 64 * 1024;

// The token counts in the end of a reply (an event stream's last usage event, a JSON
// reply's last "usage" member); not found when it has none.
receipt::TokenUsage tailUsage(std::string_view tail);

// Rank of a data class on the ladder public < internal < confidential < secret, by exact
// text; -1 for a class outside the ladder.
int classRank(std::string_view data_class);

class meteringProxy : public std::enable_shared_from_this<meteringProxy> {
 public:
  // Base address of the engine, without trailing "/".
  std::string engine;
  // The node key: 64 bytes, seed then public key.
  base::SecretBytes key;
  std::string nodeID;
  std::string engineName;
  // Base address of the receipt ledger without trailing "/"; empty: no receipts.
  std::string ledger;
  // For the engine (30 minutes for the whole exchange).
  std::shared_ptr<net::Transport> client;
  // The same for a metered request the server runs on its event loop (see runsInline).
  std::shared_ptr<net::LoopClient> loopClient;
  // For the ledger (10 s); the serve loop replaces it with its own ledger client.
  receipt::PostFunc ledgerClient;
  // The receipt submitter, shared with every proxy of the same spool path.
  std::shared_ptr<receipt::Submitter> sub;
  std::string spoolPath;
  std::unique_ptr<net::ReverseProxy> rp;
  // The assignment's highest data class; empty: no class gate.
  std::string maxClass;
  // Present only when the node takes end-to-end requests.
  std::shared_ptr<e2eEndpoint> e2e;
  // The assignment's model: a request to a metered route that names another one is
  // answered 404, whatever the engine would do with it. Empty: no model gate.
  std::string model;

  // Adds names the engine reports for the model it serves (its /v1/models), which a
  // request may use as well.
  void addEngineModels(const std::vector<std::string>& names);
  // Whether a request naming `name` is served here.
  bool servesModel(std::string_view name) const;

  meteringProxy() = default;
  ~meteringProxy();
  meteringProxy(const meteringProxy&) = delete;
  meteringProxy& operator=(const meteringProxy&) = delete;

  void ServeHTTP(const net::Request& req, net::ResponseWriter& w);
  // Whether the server may run the request's handler on its event loop (a metered
  // request to an engine on loopback, which goes on there without blocking): for
  // net::Service::run_inline.
  bool runsInline(const net::Request& head) const;
  // A handler that keeps the proxy alive.
  net::Handler AsHandler();

  // Without a ledger does nothing; otherwise takes the process's submitter for
  // spoolPath (made and started by the first proxy of that path) once per proxy.
  void startSubmitter();

  // Builds, signs and submits the receipt of a metered request.
  void attest(const net::Headers& h, std::string_view body, std::string_view captured);
  // The end-to-end handler (e2e_serve.cpp).
  void serveE2E(const net::Request& req, net::ResponseWriter& w);
  // Builds, signs and submits the receipt of an encrypted exchange; the sealed reply is
  // given as its hex SHA-256.
  void attestSealed(const net::Headers& h, std::string_view model, std::string_view envelope,
                    std::string_view sealed_reply_hash, int64_t input_tokens, int64_t output_tokens);

  // For tests: called with the parked reply after its receipt is spooled as pending and
  // before the reply ends (a test holds the end there until its caller has gone).
  std::function<void(net::Deferred&)> beforeReplyEnd;

  // Blocks until every receipt being signed and spooled now has been, and every metered
  // exchange going on on an event loop has ended (and made its receipt, if it earns one).
  void waitReceipts();

 private:
  void serveMetered(const net::Request& req, const net::Target& target, net::ResponseWriter& w);
  // serveMetered on the server's event loop: the exchange with the engine runs there in
  // callbacks, and the parked reply ends from them.
  void serveMeteredOnLoop(std::shared_ptr<const net::Request> req, const net::Target& target,
                          std::shared_ptr<net::Deferred> w);
  struct meteredCall;
  // The rest of serveE2E, once the request is opened, on the connection's event loop.
  void serveE2EOnLoop(std::shared_ptr<const net::Request> req, e2eOpened opened,
                      std::shared_ptr<net::Deferred> w);
  struct e2eCall;
  // Whether an encrypted exchange earns a receipt (a ledger and a request ID).
  bool e2eReceipt(const net::Request& req) const;
  // Ends a complete reply now, before the handler goes on to make its receipt.
  static void endReply(net::ResponseWriter& w);
  // Counts a receipt in the making for waitReceipts.
  class receiptScope {
   public:
    explicit receiptScope(meteringProxy& p);
    ~receiptScope();
    receiptScope(const receiptScope&) = delete;
    receiptScope& operator=(const receiptScope&) = delete;

   private:
    meteringProxy& p_;
  };

  // Signs with `key`, set up on first use.
  base::Result<receipt::SignedAttestation> sign(const receipt::Receipt& r);

  // Answers a metered route's request that names a model not served here; false when
  // the request goes on.
  bool refusedModel(std::string_view name, net::ResponseWriter& w) const;
  // Signs the receipt and spools it as pending, ends the reply, and confirms the receipt
  // once the reply's end is out (or forgets it when it is not).
  void attestThenFinish(const net::Headers& h, std::string_view body, const replyRelay& relay,
                        const net::Target& target, net::Deferred& w);
  // The signed receipt of a metered exchange, or nothing (no valid gateway time, a reply
  // of a token route without token counts, no submitter, a signing failure).
  std::optional<receipt::SignedAttestation> makeReceipt(const net::Headers& h, std::string_view body,
                                                        std::string_view captured, std::string_view tail,
                                                        const net::Target& target);

  mutable std::mutex models_mu_;
  std::vector<std::string> engine_models_;
  std::once_flag subOnce_;
  std::once_flag signerOnce_;
  std::optional<receipt::Signer> signer_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

// Parses nothing that could fail: the serve loop passes a loopback address. The ledger
// address loses trailing "/"; the engine client gets a 30-minute limit, the ledger client
// 10 s, the pass-through proxy answers 503 "engine unavailable" when the engine cannot be
// reached.
std::shared_ptr<meteringProxy> newMeteringProxy(std::string_view engine, std::span<const uint8_t> key,
                                                std::string_view engine_name, std::string_view ledger);

// The request's target in its canonical form (net::ParseTarget), or nothing: such a
// request is refused.
std::optional<net::Target> canonicalTarget(const net::Request& req);
// POST with a non-empty X-Request-ID and a canonical target whose path is exactly one of
// /v1/chat/completions, /chat/completions, /v1/completions, /v1/embeddings,
// /v1/images/generations, /v1/videos/generations.
bool metered(const net::Request& req);
// Whether the path is one of those metered routes (whatever the method and headers).
bool meteredRoute(const net::Target& t);
// Whether a metered route's reply is billed by its token counts (all but the image and
// video routes): a 200 reply of one without them gets no receipt.
bool countsTokens(const net::Target& t);
// Copies the request fields meant for the engine: all but the hop-by-hop ones
// (Connection, Keep-Alive, TE, Trailer, Upgrade, Proxy-*, and those the request's
// Connection field names), those the client frames itself (Content-Length,
// Transfer-Encoding, Host) and Expect (the body is read already).
void copyUpstreamHeaders(const net::Headers& from, net::Headers& to);
// Whether the plain pass-through takes the request to the engine: reads (GET, HEAD,
// OPTIONS), the metered routes, and the engine's few POST routes that run no model
// (/tokenize, /detokenize, /apply-template). Every other route of an engine is inference
// no receipt counts (llama-server's /completion, /embedding, /infill, /rerank, /api/chat)
// or changes what it serves (/props, /lora-adapters, /slots): refused with 404.
bool passesThrough(const net::Request& req);

// The request body's "model" member as decoding the body into {model} gives it (the
// name matched case-insensitively, the last one kept; empty when the body is no JSON or
// the member no string), without copying the rest of the body.
std::string requestModel(std::string_view body);

// The body length an engine reply declares in Content-Length; nothing when it declares
// none or one that is not a plain decimal number.
std::optional<uint64_t> declaredLength(const net::Headers& h);

// The header names of an engine reply not copied back to the caller.
std::vector<std::string> hopByHop(const net::Headers& h);

// The model names an engine reports at base + "/v1/models" (the "id" of each "data"
// item, the "name" and "model" of each "models" item), at most 64; none when it cannot be
// read within a few seconds.
std::vector<std::string> engineModelNames(std::stop_token stop, const std::string& base);

// The receipt spool beside the node key: the key path without its extension, followed by
// ".attestations.spool".
std::string receiptSpoolPath(std::string_view key_path);

// The threads that sign and spool the receipts of exchanges run on an event loop.
net::WorkerPool& receiptWorkers();
// The most threads receiptWorkers() grows to.
int receiptWorkerLimit();
// Receipts that may wait for those threads; past them the event loop makes the receipt
// itself, which holds up its next requests instead of piling up requests and replies.
inline constexpr size_t kReceiptBacklog = 1024;

// The request body cap of the node API server: 64 MiB for the proxy's requests, a little
// over the end-to-end limit for /v1/e2e (the endpoint gives the precise answer), 1 MiB
// under /svc/search/.
size_t nodeAPIBodyLimit(const net::Request& head);

}  // namespace node
