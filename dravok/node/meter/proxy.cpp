#include "dravok/node/meter/proxy.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/spin.h"
#include "base/strings.h"
#include "base/time.h"
#include "dravok/node/meter/e2e_serve.h"
#include "dravok/node/meter/submitters.h"
#include "dravok/wire/envelope.h"
#include "net/client.h"
#include "net/worker_pool.h"
#include "receipt/receipt.h"

namespace node {

namespace {

constexpr std::array<std::string_view, 4> kLadder = {"public", "internal", "confidential", "secret"};

// The routes an engine serves in the OpenAI form, whose replies carry the usage a receipt
// counts, matched exactly: an engine's own routes under similar names ("/completions" and
// "/embeddings" are llama-server's native handlers) answer without usage.
constexpr std::array<std::string_view, 6> kMeteredRoutes = {"/v1/chat/completions", "/chat/completions",
                                                            "/v1/completions",      "/v1/embeddings",
                                                            "/v1/images/generations", "/v1/videos/generations"};
// The engine's POST routes that run no model.
constexpr std::array<std::string_view, 3> kModelFreeRoutes = {"/tokenize", "/detokenize", "/apply-template"};

// Request fields that concern only the connection to the proxy, never the engine's: those
// a proxy drops by rule, those the client frames itself, and "Expect" (the body is read
// already, so nothing is to be continued).
bool droppedUpstream(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Connection", "Keep-Alive", "TE",   "Trailer", "Upgrade", "Transfer-Encoding", "Content-Length",
      "Host",       "Expect"};
  for (std::string_view n : kNames)
    if (base::EqualFold(name, n)) return true;
  return name.size() >= 6 && base::EqualFold(name.substr(0, 6), "Proxy-");
}

// The one member of a request body a receipt names.
struct ModelOnly {
  std::string model;
  BASE_JSON_FIELDS(Field("model", &ModelOnly::model));
};

// Index just past the JSON value starting at text[i] (the text is known to be valid).
size_t skipValue(std::string_view text, size_t i) {
  int depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the enclosing object
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return i;
}

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

}  // namespace

std::string requestModel(std::string_view body) {
  // Decoding the whole body would copy every string in it (a 64 MiB input among them):
  // check its syntax in place and decode only the top-level members that can be "model",
  // in their order, which gives what decoding the whole body gives.
  if (!base::json::Valid(body)) return "";
  size_t i = skipSpace(body, 0);
  if (i >= body.size() || body[i] != '{') {
    auto m = base::json::Decode<ModelOnly>(body);  // not an object: small, or an error
    return m ? std::move(m->model) : "";
  }
  std::string only = "{";
  for (i = skipSpace(body, i + 1); i < body.size() && body[i] == '"';) {
    const size_t key_end = skipValue(body, i);
    std::string_view raw_key = body.substr(i, key_end - i);
    i = skipSpace(body, key_end) + 1;  // past ':'
    i = skipSpace(body, i);
    const size_t value_end = skipValue(body, i);
    // A key longer than this cannot spell "model", escapes and case folding included.
    if (raw_key.size() <= 64) {
      auto key = base::json::Decode<std::string>(raw_key);
      if (key && base::json::NameFoldEqual(*key, "model")) {
        if (only.size() > 1) only += ',';
        only.append(raw_key).append(":").append(body.substr(i, value_end - i));
      }
    }
    i = skipSpace(body, value_end);
    if (i < body.size() && body[i] == ',') i = skipSpace(body, i + 1);
  }
  only += '}';
  auto m = base::json::Decode<ModelOnly>(only);
  return m ? std::move(m->model) : "";
}

int classRank(std::string_view data_class) {
  for (size_t i = 0; i < kLadder.size(); ++i)
    if (kLadder[i] == data_class) return static_cast<int>(i);
  return -1;
}

bool meteredRoute(const net::Target& t) { return net::InTable(kMeteredRoutes, t); }

receipt::TokenUsage tailUsage(std::string_view tail) {
  // An event stream: its last usage event, read from the end as usual.
  if (auto u = receipt::Usage(tail); u.found) return u;
  // A JSON reply: its last "usage" member, with what follows it in the reply (the end of
  // the reply's object closes the one opened here).
  const size_t at = tail.rfind("\"usage\":");
  if (at == std::string_view::npos || (at > 0 && tail[at - 1] == '\\')) return {};
  const std::string object = base::StrCat("{", tail.substr(at));
  if (!base::json::Valid(object)) return {};
  return receipt::Usage(object);
}

bool countsTokens(const net::Target& t) {
  constexpr std::array<std::string_view, 2> kMedia = {"/v1/images/generations", "/v1/videos/generations"};
  return meteredRoute(t) && !net::InTable(kMedia, t);
}

std::optional<net::Target> canonicalTarget(const net::Request& req) {
  auto t = net::ParseTarget(req.target);
  if (!t) return std::nullopt;
  return std::move(*t);
}

bool metered(const net::Request& req) {
  if (req.method != "POST" || req.headers.Get("X-Request-ID").empty()) return false;
  auto t = canonicalTarget(req);
  return t && meteredRoute(*t);
}

bool passesThrough(const net::Request& req) {
  auto t = canonicalTarget(req);
  if (!t) return false;
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
  if (req.method != "POST") return false;
  // An allow list: an engine's build adds inference routes of its own from time to time.
  return meteredRoute(*t) || net::InTable(kModelFreeRoutes, *t);
}

void copyUpstreamHeaders(const net::Headers& from, net::Headers& to) {
  // The names the request's own Connection field lists are its hop's too.
  std::vector<std::string> listed;
  for (const std::string& v : from.Values("Connection"))
    for (const std::string& item : base::Split(v, ','))
      if (std::string_view name = base::TrimSpace(item); !name.empty()) listed.emplace_back(name);
  for (const auto& [name, value] : from.fields()) {
    if (droppedUpstream(name)) continue;
    if (std::any_of(listed.begin(), listed.end(), [&](const std::string& l) { return base::EqualFold(l, name); }))
      continue;
    to.Add(net::CanonicalHeaderKey(name), value);
  }
}

std::vector<std::string> hopByHop(const net::Headers& h) { return net::HopByHop(h); }

std::optional<uint64_t> declaredLength(const net::Headers& h) {
  const std::string cl = h.Get("Content-Length");
  if (cl.empty() || cl.size() > 18 || cl.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(cl);
}

std::vector<std::string> engineModelNames(std::stop_token stop, const std::string& base) {
  static net::Client* client = new net::Client(net::ClientOptions{
      .connect_timeout = std::chrono::seconds(2), .timeout = std::chrono::seconds(5), .max_body = 1 << 20});
  net::ClientRequest req;
  req.url = base + "/v1/models";
  req.stop = std::move(stop);
  auto r = client->Do(req);
  if (!r || r->status != 200) return {};
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  std::vector<std::string> names;
  auto take = [&](const nlohmann::json& list, std::initializer_list<const char*> keys) {
    if (!list.is_array()) return;
    for (const auto& item : list) {
      if (!item.is_object()) continue;
      for (const char* k : keys)
        if (auto it = item.find(k); it != item.end() && it->is_string() && names.size() < 64) names.push_back(*it);
    }
  };
  if (j.is_object()) {
    if (auto d = j.find("data"); d != j.end()) take(*d, {"id"});
    if (auto m = j.find("models"); m != j.end()) take(*m, {"name", "model"});
  }
  return names;
}

std::string receiptSpoolPath(std::string_view key_path) {
  size_t sep = key_path.find_last_of("/\\");
  size_t dot = key_path.rfind('.');
  std::string_view stem = key_path;
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) stem = key_path.substr(0, dot);
  return base::StrCat(stem, ".attestations.spool");
}

size_t nodeAPIBodyLimit(const net::Request& head) {
  if (head.path == "/v1/e2e") return kE2EBodyLimit + 1;
  if (head.path.starts_with("/svc/search/")) return size_t{1} << 20;
  return kMeteredBodyLimit;
}

std::shared_ptr<meteringProxy> newMeteringProxy(std::string_view engine, std::span<const uint8_t> key,
                                                std::string_view engine_name, std::string_view ledger) {
  auto p = std::make_shared<meteringProxy>();
  p->engine = std::string(engine);
  while (!p->engine.empty() && p->engine.back() == '/') p->engine.pop_back();
  p->key = base::SecretBytes(key);
  if (key.size() >= 64) p->nodeID = wire::NodeID(key.subspan(32, 32));
  p->engineName = std::string(engine_name);
  p->ledger = std::string(ledger);
  while (!p->ledger.empty() && p->ledger.back() == '/') p->ledger.pop_back();
  // Requests run in parallel on the server's workers: keep enough engine connections
  // open that each can reuse one.
  p->client = std::make_shared<net::Client>(
      net::ClientOptions{.timeout = std::chrono::minutes(30), .max_idle_per_host = 64});
  // The submitter has up to eight deliveries in flight.
  p->ledgerClient = receipt::HTTPPoster(std::make_shared<net::Client>(
      net::ClientOptions{.timeout = std::chrono::seconds(10), .max_idle_per_host = receipt::Submitter::kSlots}));
  p->loopClient = std::make_shared<net::LoopClient>(
      net::ClientOptions{.timeout = std::chrono::minutes(30), .max_idle_per_host = 64});
  p->rp = std::make_unique<net::ReverseProxy>(net::ReverseProxyOptions{
      .upstream = p->engine,
      .transport = p->client,
      // The same rules as for a metered request: the checked target, the engine's fields.
      .rewrite = [engine = p->engine](const net::Request& req, net::ClientRequest& up) -> base::Status {
        auto t = canonicalTarget(req);
        if (!t) return base::Err("bad request target");
        up.url = engine + t->String();
        up.headers.clear();
        copyUpstreamHeaders(req.headers, up.headers);
        return base::Ok();
      },
      .on_error = [](const net::Request&, net::ResponseWriter& w,
                     const base::Error&) { net::WriteError(w, 503, "engine unavailable"); },
  });
  return p;
}

meteringProxy::~meteringProxy() = default;

net::Handler meteringProxy::AsHandler() {
  return [self = shared_from_this()](const net::Request& req, net::ResponseWriter& w) { self->ServeHTTP(req, w); };
}

void meteringProxy::ServeHTTP(const net::Request& req, net::ResponseWriter& w) {
  // What decides a request (metered or not, served or not) is its path; a target that one
  // reader could take for one path and the engine for another is refused before anything.
  const std::optional<net::Target> target = canonicalTarget(req);
  if (!target) {
    net::WriteError(w, 400, "bad request target");
    return;
  }
  if (!maxClass.empty() && req.method == "POST") {
    std::string cls = req.headers.Get("X-Data-Class");
    if (cls.empty()) cls = "public";
    const int max_rank = classRank(maxClass), rank = classRank(cls);
    if (max_rank < 0 || rank < 0 || rank > max_rank) {
      net::WriteError(w, 403, base::StrCat("this node is not cleared for data class ", cls));
      return;
    }
  }
  if (e2e && req.path == "/v1/e2e") {
    if (!maxClass.empty() && (classRank(maxClass) < 0 || classRank("secret") > classRank(maxClass))) {
      net::WriteError(w, 403, "this node is not cleared for data class secret");
      return;
    }
    serveE2E(req, w);
    return;
  }
  if (!passesThrough(req)) {
    net::WriteError(w, 404, "route not served here");
    return;
  }
  if (req.method == "POST" && meteredRoute(*target) && refusedModel(requestModel(req.body), w)) return;
  if (metered(req) && !ledger.empty()) {
    serveMetered(req, *target, w);
    return;
  }
  rp->Serve(req, w);
}

void meteringProxy::addEngineModels(const std::vector<std::string>& names) {
  std::lock_guard lock(models_mu_);
  for (const auto& n : names)
    if (!n.empty() && std::find(engine_models_.begin(), engine_models_.end(), n) == engine_models_.end() &&
        engine_models_.size() < 64)
      engine_models_.push_back(n);
}

bool meteringProxy::servesModel(std::string_view name) const {
  if (model.empty() || name == model) return true;
  std::lock_guard lock(models_mu_);
  return std::find(engine_models_.begin(), engine_models_.end(), name) != engine_models_.end();
}

bool meteringProxy::refusedModel(std::string_view name, net::ResponseWriter& w) const {
  if (servesModel(name)) return false;
  net::WriteError(w, 404, base::StrCat("model ", name, " is not served here"));
  return true;
}

// The engine's reply on its way to the caller, captured for the receipt as it goes.
struct replyRelay {
  bool head_seen = false;
  int status = 0;
  bool caller_gone = false;
  std::string captured;
  // The engine's body length when it gave one, and how much of it came: the piece that
  // completes it is not flushed on its own; it goes out with the reply's end in one write.
  std::optional<uint64_t> length;
  uint64_t received = 0;
  // The last byte of a sized 200 reply, kept back for the reply's end: the writer may
  // pass on a large last piece by itself, and a caller holding the whole body before
  // its receipt is spooled could leave (or see the node killed) with it unbilled.
  std::string kept;
  // The end of a reply longer than the capture (its last kReplyTail bytes), where its
  // token counts are.
  std::string tail;

  void head(const net::ClientResponse& h, net::ResponseWriter& w) {
    head_seen = true;
    status = h.status;
    std::vector<std::string> skip = hopByHop(h.headers);
    skip.push_back("Content-Length");
    length = declaredLength(h.headers);
    net::CopyHeaders(h.headers, w.header(), skip);
    w.WriteHeader(h.status);
  }

  // False once the caller is gone.
  bool piece(std::string_view piece, net::ResponseWriter& w) {
    // The reply goes on in chunks of at most kReplyChunk, each flushed.
    while (!piece.empty()) {
      std::string_view chunk = piece.substr(0, kReplyChunk);
      piece.remove_prefix(chunk.size());
      if (captured.size() < kReplyCaptureLimit) {
        captured.append(chunk);
      } else {
        tail.append(chunk);
        if (tail.size() > 2 * kReplyTail) tail.erase(0, tail.size() - kReplyTail);
      }
      const bool last = length && received + chunk.size() >= *length && status == 200;
      if (last && kept.empty()) {
        kept.assign(chunk.substr(chunk.size() - 1));
        chunk.remove_suffix(1);
      }
      if (!chunk.empty() && !w.Write(chunk)) {
        caller_gone = true;
        return false;
      }
      received += chunk.size() + (last ? 1 : 0);
      if (last) continue;  // goes out with the reply's end
      w.Flush();  // a failed flush shows in the next write
    }
    return true;
  }
};

bool meteringProxy::runsInline(const net::Request& head) const {
  // An encrypted request is opened on a worker (its key exchange would hold up every
  // other connection of the loop) and goes on on the loop from there.
  if (!loopClient || (e2e && head.path == "/v1/e2e")) return false;
  return metered(head) && !ledger.empty() && loopClient->Takes(head.method, engine + head.target, head.headers);
}

void meteringProxy::serveMetered(const net::Request& req, const net::Target& target, net::ResponseWriter& w) {
  // The server caps the body (nodeAPIBodyLimit); this holds for any other server too.
  if (req.body.size() > kMeteredBodyLimit) {
    net::WriteError(w, 413, "request body too large");
    return;
  }
  if (net::ThisLoop() && loopClient) {
    // On the server's event loop: nothing here may block, so the exchange goes on there.
    if (auto keep = req.self.lock()) {
      if (auto parked = w.Park()) return serveMeteredOnLoop(std::move(keep), target, std::move(parked));
    }
  }
  net::ClientRequest up;
  up.method = req.method;
  // Exactly the path that was checked, rebuilt from its parsed form.
  up.url = engine + target.String();
  copyUpstreamHeaders(req.headers, up.headers);
  up.body = req.body;
  up.stop = req.stop;

  replyRelay relay;
  auto result = client->Stream(
      up,
      [&](const net::ClientResponse& head) {
        relay.head(head, w);
        return true;
      },
      [&](std::string_view piece) { return relay.piece(piece, w); });
  if (!result && !relay.head_seen && !req.stop.stop_requested()) {
    net::WriteError(w, 503, "engine unavailable");
    return;
  }
  // Cut short by the caller (gone, or its half of the connection closed before the reply
  // ended) or by the engine: the connection closes without a proper end, so nothing
  // passes for an answer, and an incomplete exchange earns no receipt.
  if (!result || relay.caller_gone || req.stop.stop_requested()) {
    w.Abort();
    return;
  }
  if (relay.status != 200) return;
  receiptScope scope(*this);
  if (auto parked = w.Park()) {
    attestThenFinish(req.headers, req.body, relay, target, *parked);
    return;
  }
  // A writer that cannot be parked (a recorder) ends the reply when the handler returns.
  if (auto a = makeReceipt(req.headers, req.body, relay.captured, relay.tail, target)) sub->Submit(std::move(*a));
  if (!relay.kept.empty()) w.Write(relay.kept);
}

// A receipt is about 40 us of signing and an append: a few workers keep up with far more
// requests than an engine answers, and more would take CPUs from the event loops that
// carry the replies (on 8 CPUs, 8 workers gave 20% fewer requests a second than 2). They
// are all started at once: a pool that grew only when work waited lagged behind the loops
// and served fewer requests than signing on the loops did.
int receiptWorkerLimit() { return std::max(2, base::UsableCpus() / 4); }

net::WorkerPool& receiptWorkers() {
  // For every proxy of the process. Never destroyed: a task may hold the last reference
  // to its proxy, and no pool may be torn down from one of its own threads.
  static net::WorkerPool* pool = new net::WorkerPool(receiptWorkerLimit(), receiptWorkerLimit());
  return *pool;
}

struct meteringProxy::meteredCall {
  std::shared_ptr<meteringProxy> proxy;
  std::shared_ptr<const net::Request> req;  // its body is sent, then hashed for the receipt
  std::shared_ptr<net::Deferred> w;
  net::Target target;
  replyRelay relay;
  // In the making from the start, so waitReceipts waits for the whole exchange.
  std::optional<receiptScope> scope;
};

void meteringProxy::serveMeteredOnLoop(std::shared_ptr<const net::Request> req, const net::Target& target,
                                       std::shared_ptr<net::Deferred> w) {
  auto call = std::make_shared<meteredCall>();
  call->proxy = shared_from_this();
  call->req = req;
  call->w = std::move(w);
  call->target = target;
  call->scope.emplace(*this);
  net::LoopRequest up;
  up.method = req->method;
  up.url = engine + target.String();
  copyUpstreamHeaders(req->headers, up.headers);
  up.body = req->body;
  up.stop = req->stop;
  net::LoopCallbacks cb;
  cb.on_head = [call](const net::ClientResponse& head) {
    call->relay.head(head, *call->w);
    return true;
  };
  cb.on_body = [call](std::string_view piece, const net::ClientResponse&) { return call->relay.piece(piece, *call->w); };
  // What the caller has not taken yet holds up the engine's reply rather than piling up.
  cb.ready = [call](std::function<void()> go) { call->w->WhenSent(std::move(go)); };
  cb.on_done = [call](base::Result<net::ClientResponse> result) {
    meteringProxy& p = *call->proxy;
    const net::Request& r = *call->req;
    net::Deferred& out = *call->w;
    const replyRelay& relay = call->relay;
    if (!result && !relay.head_seen && !r.stop.stop_requested()) {
      net::WriteError(out, 503, "engine unavailable");
      out.Finish();
    } else if (!result || relay.caller_gone || r.stop.stop_requested()) {
      out.Abort();  // as on a worker: a cut exchange is never answered as a success
    } else if (relay.status != 200) {
      out.Finish();
    } else {
      // Signed, spooled and ended on a receipt worker, with the request (its body) held
      // until then: the signature would hold up every other connection of the loop for
      // its 40 us, and the workers run on CPUs the loops leave (on a quiet machine this
      // served 20-25% more metered requests a second than signing on the loops). A hook
      // before the reply's end may block (tests hold the end there), which only a worker
      // may do. With the workers' backlog full, the loop does it itself.
      if (receiptWorkers().Submit([call] {
            call->proxy->attestThenFinish(call->req->headers, call->req->body, call->relay, call->target,
                                          *call->w);
            call->scope.reset();
          }, kReceiptBacklog))
        return;
      p.attestThenFinish(r.headers, r.body, relay, call->target, out);
    }
    call->scope.reset();
  };
  loopClient->Start(std::move(up), std::move(cb));
}

void meteringProxy::attestThenFinish(const net::Headers& h, std::string_view body, const replyRelay& relay,
                                     const net::Target& target, net::Deferred& w) {
  const std::string_view kept = relay.kept;
  // The receipt is signed and spooled as pending before the reply's end goes out (its
  // last piece or terminating chunk waits in the writer), and confirmed once that end is
  // out: what is left between the two is one append. A reply whose end does not get out,
  // or whose caller is gone, owes nothing.
  auto a = makeReceipt(h, body, relay.captured, relay.tail, target);
  if (!a) {
    if (!kept.empty()) w.Write(kept);
    w.Finish();
    return;
  }
  const std::string id = a->attestation.receipt.request_id;
  std::shared_ptr<receipt::Submitter> s = sub;
  s->Hold(std::move(*a));
  if (beforeReplyEnd) beforeReplyEnd(w);
  if (!kept.empty()) w.Write(kept);  // leaves with the end, in one write
  // Counted in the making until settled, for waitReceipts.
  auto scope = std::make_shared<receiptScope>(*this);
  w.FinishThen([self = shared_from_this(), scope, s, id](bool delivered) {
    if (delivered) s->Confirm(id);
    else s->Discard(id);
  });
}

void meteringProxy::endReply(net::ResponseWriter& w) {
  // A writer that cannot be parked (a recorder) ends the reply when the handler returns.
  if (auto done = w.Park()) done->Finish();
}

meteringProxy::receiptScope::receiptScope(meteringProxy& p) : p_(p) {
  std::lock_guard lock(p_.tasks_mu_);
  ++p_.tasks_;
}

meteringProxy::receiptScope::~receiptScope() {
  std::lock_guard lock(p_.tasks_mu_);
  if (--p_.tasks_ == 0) p_.tasks_cv_.notify_all();
}

void meteringProxy::waitReceipts() {
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

base::Result<receipt::SignedAttestation> meteringProxy::sign(const receipt::Receipt& r) {
  std::call_once(signerOnce_, [&] {
    if (auto s = receipt::Signer::New(key.span())) signer_ = std::move(*s);
  });
  if (signer_) return signer_->Sign(r);
  auto s = receipt::Signer::New(key.span());  // gives the key's error
  if (!s) return base::Err(s.error());
  return s->Sign(r);
}

void meteringProxy::startSubmitter() {
  if (ledger.empty()) return;
  std::call_once(subOnce_, [&] { sub = sharedSubmitter(spoolPath, ledger, ledgerClient); });
}

namespace {

// The gateway's time of the request, or nothing (and the warning) when it is unreadable.
std::optional<base::Time> gatewayTime(const net::Headers& h) {
  auto t = base::ParseRFC3339(h.Get("X-Request-Time"));
  if (!t) {
    base::log::Warn("request without a valid gateway time; no receipt", {{"request", h.Get("X-Request-ID")}});
    return std::nullopt;
  }
  return *t;
}

}  // namespace

std::optional<receipt::SignedAttestation> meteringProxy::makeReceipt(const net::Headers& h, std::string_view body,
                                                                     std::string_view captured, std::string_view tail,
                                                                     const net::Target& target) {
  auto t = gatewayTime(h);
  if (!t) return std::nullopt;
  // A reply of text or embeddings is billed by the counts it carries (past the capture,
  // in its end); one without them is not billed as if it had cost nothing.
  // The reply is read for its counts once, here.
  receipt::TokenUsage counted = receipt::Usage(captured);
  if (countsTokens(target) && !counted.found) {
    counted = tailUsage(tail);
    if (!counted.found) {
      base::log::Warn("reply without token counts; no receipt", {{"request", h.Get("X-Request-ID")}});
      return std::nullopt;
    }
  }
  const std::string model = requestModel(body);
  receipt::Receipt r = receipt::Observe(h.Get("X-Request-ID"), *t, model, engineName, h.Get("X-Data-Class"), nodeID,
                                        h.Get("X-Gateway-ID"), body, captured, counted);
  r.tenant = h.Get("X-Tenant");
  r.attestation = h.Get("X-Attestation");
  startSubmitter();
  if (!sub) return std::nullopt;
  auto a = sign(r);
  if (!a) {
    base::log::Warn("receipt not signed", {{"request", r.request_id}, {"err", a.error()}});
    return std::nullopt;
  }
  return std::move(*a);
}

void meteringProxy::attest(const net::Headers& h, std::string_view body, std::string_view captured) {
  auto t = gatewayTime(h);
  if (!t) return;
  const std::string model = requestModel(body);
  receipt::Receipt r = receipt::Observe(h.Get("X-Request-ID"), *t, model, engineName, h.Get("X-Data-Class"), nodeID,
                                        h.Get("X-Gateway-ID"), body, captured);
  r.tenant = h.Get("X-Tenant");
  r.attestation = h.Get("X-Attestation");
  startSubmitter();
  auto a = sign(r);
  if (!a) {
    base::log::Warn("receipt not signed", {{"request", r.request_id}, {"err", a.error()}});
    return;
  }
  if (sub) sub->Submit(std::move(*a));
}

void meteringProxy::attestSealed(const net::Headers& h, std::string_view model, std::string_view envelope,
                                 std::string_view sealed_reply_hash, int64_t input_tokens, int64_t output_tokens) {
  auto t = gatewayTime(h);
  if (!t) return;
  receipt::Receipt r = receipt::ObserveSealedHashed(h.Get("X-Request-ID"), *t, model, engineName,
                                                    h.Get("X-Data-Class"), nodeID, h.Get("X-Gateway-ID"), envelope,
                                                    sealed_reply_hash, input_tokens, output_tokens);
  r.tenant = h.Get("X-Tenant");
  r.attestation = h.Get("X-Attestation");
  startSubmitter();
  auto a = sign(r);
  if (!a) {
    base::log::Warn("receipt not signed", {{"request", r.request_id}, {"err", a.error()}});
    return;
  }
  if (sub) sub->Submit(std::move(*a));
}

}  // namespace node
