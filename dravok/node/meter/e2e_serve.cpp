#include "dravok/node/meter/e2e_serve.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/json.h"
#include "base/json_dynamic.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/node/meter/proxy.h"
#include "dravok/wire/tables.h"
#include "net/client.h"
#include "net/loop_client.h"
#include "net/worker_pool.h"
#include "receipt/receipt.h"

namespace node {

namespace {

constexpr size_t kE2EChunk = 16384;
constexpr size_t kPlainCaptureLimit = size_t{64} << 20;

// A positive decimal integer, or nothing.
std::optional<int64_t> positiveInt(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n <= 0) return std::nullopt;
  return n;
}

// True when a JSON number is not positive or, with its fraction dropped, above n.
bool overCap(const nlohmann::json& v, int64_t n) {
  double d = v.get<double>();
  if (!(d > 0)) return true;
  double whole = std::trunc(d);
  return whole >= 9.2e18 || static_cast<int64_t>(whole) > n;
}

}  // namespace

void e2eEndpoint::SetKey(const e2e::PrivateKey& priv, std::string ref, base::Time until) {
  std::lock_guard lock(mu_);
  if (cur_) {
    cur_->retired = now_.Now();
    old_ = std::move(cur_);
  }
  cur_ = e2eKey{priv, std::move(ref), until, base::Time()};
}

std::optional<e2eKey> e2eEndpoint::keyFor(std::string_view ref, const std::unique_lock<std::mutex>&) {
  const base::Time now = now_.Now();
  if (old_ && now - old_->retired > kOverlap) old_.reset();
  for (const std::optional<e2eKey>* k : {&cur_, &old_})
    if (*k && (*k)->ref == ref && (*k)->until.After(now)) return **k;
  return std::nullopt;
}

size_t e2eEndpoint::replayHash::operator()(const replayKey& k) const noexcept {
  size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

e2eEndpoint::e2eEndpoint(base::Clock& clock, size_t cap) : cap_(cap), now_(clock) {
  if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
    // Without the salt the guard still works; only bucket aiming becomes possible.
    base::log::Warn("replay guard: no random salt", {});
  }
}

e2eEndpoint::replayKey e2eEndpoint::digest(std::string_view id) const {
  // Replay IDs are 32 hex digits: the salted input fits on the stack.
  std::array<uint8_t, 128> small;
  std::vector<uint8_t> large;
  uint8_t* in = small.data();
  const size_t n = salt_.size() + id.size();
  if (n > small.size()) {
    large.resize(n);
    in = large.data();
  }
  std::memcpy(in, salt_.data(), salt_.size());
  std::memcpy(in + salt_.size(), id.data(), id.size());
  const base::Sha256Digest full = base::Sha256(std::span<const uint8_t>(in, n));
  replayKey k;
  std::memcpy(k.data(), full.data(), k.size());
  return k;
}

void e2eEndpoint::pruneLocked(base::Time now, size_t budget) {
  while (!expiry_.empty() && !expiry_.begin()->first.After(now)) {
    auto& queue = expiry_.begin()->second;
    while (!queue.empty()) {
      if (budget-- == 0) return;
      // An ID seen again after its memory ended was recorded anew: keep it then.
      if (auto it = seen_.find(queue.front()); it != seen_.end() && !it->second.After(now)) seen_.erase(it);
      queue.pop_front();
    }
    expiry_.erase(expiry_.begin());
  }
}

e2eEndpoint::Use e2eEndpoint::firstUse(const std::string& id, base::Time until, const std::unique_lock<std::mutex>&) {
  const base::Time now = now_.Now();
  // Each admission lets go of a few more expired IDs than it adds, so they never pile up.
  pruneLocked(now, 64);
  const replayKey k = digest(id);
  auto it = seen_.find(k);
  if (it != seen_.end()) {
    if (it->second.After(now)) return Use::replay;
    it->second = until;
  } else {
    if (seen_.size() >= cap_) {
      pruneLocked(now, SIZE_MAX);
      if (seen_.size() >= cap_) return Use::full;
    }
    seen_.emplace(k, until);
  }
  expiry_[until].push_back(k);
  return Use::first;
}

e2eEndpoint::Admission e2eEndpoint::admit(std::string_view ref, const std::string& replay_id) {
  std::unique_lock lock(mu_);
  Admission a;
  auto k = keyFor(ref, lock);
  if (!k) return a;
  switch (firstUse(replay_id, k->until, lock)) {
    case Use::replay:
      a.replay = true;
      return a;
    case Use::full:
      a.full = true;
      return a;
    case Use::first:
      break;
  }
  a.key = std::move(k);
  return a;
}

size_t e2eEndpoint::remembered() {
  std::lock_guard lock(mu_);
  return seen_.size();
}

std::string capAnswer(std::string_view plaintext, std::string_view header_value) {
  auto n = positiveInt(header_value);
  if (!n) return std::string(plaintext);
  auto doc = base::json::Decode<nlohmann::json>(plaintext);
  if (!doc || !doc->is_object()) return std::string(plaintext);
  nlohmann::json& o = *doc;
  auto mt = o.find("max_tokens");
  if (mt == o.end() || !mt->is_number() || overCap(*mt, *n)) o["max_tokens"] = *n;
  auto mct = o.find("max_completion_tokens");
  if (mct != o.end() && mct->is_number() && overCap(*mct, *n)) *mct = *n;
  auto text = base::json::Encode(o);
  if (!text) return std::string(plaintext);
  return std::move(*text);
}

// One encrypted exchange: the engine's reply sealed frame by frame on its way to the
// caller, its plaintext captured for the usage and its sealed bytes hashed for the receipt.
struct e2eRelay {
  explicit e2eRelay(e2e::ResponseSealer s) : sealer(std::move(s)) {}

  e2e::ResponseSealer sealer;
  int status = 0;
  bool failed = false;  // a sealing or write failure: the exchange is cut short
  std::string capture;
  receipt::StreamHash sealed_hash;
  // The engine's body length when it gave one, and how much of it came: the frame that
  // completes it, like the final frame, goes out with the reply's end and its trailer
  // in one write rather than one each.
  std::optional<uint64_t> length;
  uint64_t received = 0;
  int64_t in = 0, out = 0;  // the usage, once the reply has ended whole

  bool sendFrame(std::string_view chunk, bool final, net::ResponseWriter& w) {
    auto frame = sealer.Seal(base::AsBytes(chunk), final);
    if (!frame) return false;
    std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
    sealed_hash.Update(bytes);
    if (!w.Write(bytes)) return false;
    received += chunk.size();
    if (!final && !(length && received >= *length)) w.Flush();  // a failed flush shows in the next write
    return true;
  }

  // False (the exchange stops) unless the engine answers 200.
  bool head(const net::ClientResponse& h, net::ResponseWriter& w) {
    status = h.status;
    if (status != 200) return false;
    length = declaredLength(h.headers);
    w.header().Set("Content-Type", "application/velmor-e2e");
    w.header().Set("Trailer", "X-Velmor-Usage");
    w.WriteHeader(200);
    return true;
  }

  bool piece(std::string_view piece, net::ResponseWriter& w) {
    // Frames of at most 16 KiB, each sent as soon as the engine's bytes are here: a
    // piece the transport hands over whole is sealed at once, not held back.
    while (!piece.empty()) {
      size_t n = std::min(piece.size(), kE2EChunk);
      std::string_view chunk = piece.substr(0, n);
      if (capture.size() < kPlainCaptureLimit) capture.append(chunk);
      if (!sendFrame(chunk, false, w)) {
        failed = true;
        return false;
      }
      piece.remove_prefix(n);
    }
    return true;
  }

  // Once the exchange is over (completed: it ended without an error): answers what went
  // wrong, or sends the final frame and the usage trailer. True when the reply is whole.
  bool end(bool completed, bool stopped, net::ResponseWriter& w) {
    if (status == 0) {
      // A caller that left (or closed its half) before the engine answered gets no
      // answer at all: an empty success would pass for one.
      if (stopped) w.Abort();
      else net::WriteError(w, 503, "engine unavailable");
      return false;
    }
    if (status != 200) {
      net::WriteError(w, 502, base::StrCat("engine returned ", status));
      return false;
    }
    // Cut short by a sealing or write failure, the caller leaving or the engine failing
    // mid-reply: no final frame (the requester sees the reply is incomplete), no trailer,
    // no receipt.
    if (failed || !completed || stopped || !sendFrame({}, true, w)) {
      w.Abort();
      return false;
    }
    receipt::TokenUsage usage = receipt::Usage(capture);
    in = usage.found ? usage.input : 0;
    out = usage.found ? usage.output : 0;
    w.trailers().Set("X-Velmor-Usage", base::StrCat(in, ",", out));
    return true;
  }
};

// An encrypted request opened and ready for the engine.
struct e2eOpened {
  std::string model, ref;
  std::string body;  // for the engine
  std::unique_ptr<e2eRelay> relay;
};

namespace {

// Checks, admits and opens an encrypted request; answers the caller and returns nothing
// when it is refused.
std::optional<e2eOpened> openE2E(e2eEndpoint& ep, const net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") {
    net::WriteError(w, 405, "POST only");
    return std::nullopt;
  }
  e2eOpened o;
  o.model = req.headers.Get("X-Velmor-Model");
  const std::string path = req.headers.Get("X-Velmor-Path");
  if (!wire::E2EInnerPaths().contains(path)) {
    net::WriteError(w, 400, "path not allowed for encrypted requests");
    return std::nullopt;
  }
  if (req.body.size() > kE2EBodyLimit) {
    net::WriteError(w, 413, "request too large");
    return std::nullopt;
  }
  auto envelope = base::json::Decode<e2e::Envelope>(req.body);
  if (!envelope) {
    net::WriteError(w, 400, "bad envelope");
    return std::nullopt;
  }
  // The ID is spent before decryption: an envelope that fails to open cannot be sent
  // again either.
  auto admission = ep.admit(envelope->ref, e2e::EncID(*envelope));
  if (admission.full) {
    // Every slot of the replay memory holds an ID whose key still lives: taking more
    // would either forget one (and allow its replay) or grow without bound.
    w.header().Set("Retry-After", "60");
    net::WriteError(w, 503, "too many encrypted requests; try again later");
    return std::nullopt;
  }
  if (!admission.key) {
    net::WriteError(w, 409, admission.replay ? "replayed request" : "unknown or expired attestation reference");
    return std::nullopt;
  }
  auto opened = admission.key->priv.OpenRequest(o.model, path, *envelope);
  if (!opened) {
    net::WriteError(w, 400, "cannot decrypt");
    return std::nullopt;
  }
  std::string_view plain(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
  o.body = capAnswer(plain, req.headers.Get("X-Velmor-Max-Tokens"));
  base::SecureWipe(opened->plaintext.data(), opened->plaintext.size());
  o.ref = std::move(envelope->ref);
  o.relay = std::make_unique<e2eRelay>(std::move(opened->sealer));
  return o;
}

}  // namespace

bool meteringProxy::e2eReceipt(const net::Request& req) const {
  return !ledger.empty() && !req.headers.Get("X-Request-ID").empty();
}

void meteringProxy::serveE2E(const net::Request& req, net::ResponseWriter& w) {
  // Before the envelope's ID is spent: the caller may send it on to a node that serves
  // the model.
  if (req.method == "POST" && refusedModel(req.headers.Get("X-Velmor-Model"), w)) return;
  std::optional<e2eOpened> o = openE2E(*e2e, req, w);
  if (!o) return;
  const std::string path = req.headers.Get("X-Velmor-Path");
  if (req.loop && loopClient && loopClient->Takes("POST", engine + path, {})) {
    // The exchange goes on on the connection's event loop, without a thread waiting.
    if (auto keep = req.self.lock()) {
      if (auto parked = w.Park()) return serveE2EOnLoop(std::move(keep), std::move(*o), std::move(parked));
    }
  }
  net::ClientRequest up;
  up.method = "POST";
  up.url = engine + path;
  up.headers.Set("Content-Type", "application/json");
  up.body = std::move(o->body);
  up.stop = req.stop;
  e2eRelay& relay = *o->relay;
  auto result = client->Stream(
      up, [&](const net::ClientResponse& head) { return relay.head(head, w); },
      [&](std::string_view piece) { return relay.piece(piece, w); });
  if (!relay.end(result.has_value(), req.stop.stop_requested(), w)) return;
  if (e2eReceipt(req)) {
    // Spooled before the reply's end goes out, as for the plain metered path.
    receiptScope scope(*this);
    attestSealed(req.headers, o->model, req.body, relay.sealed_hash.HexDigest(), relay.in, relay.out);
    endReply(w);
  }
  base::log::Debug("encrypted request served", {{"ref", o->ref}, {"in", relay.in}, {"out", relay.out}});
}

struct meteringProxy::e2eCall {
  std::shared_ptr<meteringProxy> proxy;
  std::shared_ptr<const net::Request> req;  // its body (the envelope) goes into the receipt
  std::shared_ptr<net::Deferred> w;
  e2eOpened opened;
  // In the making from the start, so waitReceipts waits for the whole exchange.
  std::optional<receiptScope> scope;
};

void meteringProxy::serveE2EOnLoop(std::shared_ptr<const net::Request> req, e2eOpened opened,
                                   std::shared_ptr<net::Deferred> w) {
  auto call = std::make_shared<e2eCall>();
  call->proxy = shared_from_this();
  call->req = req;
  call->w = std::move(w);
  call->opened = std::move(opened);
  call->scope.emplace(*this);
  net::LoopRequest up;
  up.method = "POST";
  up.url = engine + req->headers.Get("X-Velmor-Path");
  up.headers.Set("Content-Type", "application/json");
  up.body = call->opened.body;  // held by the call until the exchange is done
  up.stop = req->stop;
  net::LoopCallbacks cb;
  cb.on_head = [call](const net::ClientResponse& head) { return call->opened.relay->head(head, *call->w); };
  cb.on_body = [call](std::string_view piece, const net::ClientResponse&) {
    return call->opened.relay->piece(piece, *call->w);
  };
  cb.ready = [call](std::function<void()> go) { call->w->WhenSent(std::move(go)); };
  cb.on_done = [call](base::Result<net::ClientResponse> result) {
    const net::Request& r = *call->req;
    e2eRelay& relay = *call->opened.relay;
    const bool whole = relay.end(result.has_value(), r.stop.stop_requested(), *call->w);
    if (whole) {
      base::log::Debug("encrypted request served", {{"ref", call->opened.ref}, {"in", relay.in}, {"out", relay.out}});
    }
    if (!whole || !call->proxy->e2eReceipt(r)) {
      call->w->Finish();
      call->scope.reset();
      return;
    }
    // The reply's end (the usage trailer) goes out once the receipt is spooled.
    auto sign = [call] {
      e2eRelay& rl = *call->opened.relay;
      call->proxy->attestSealed(call->req->headers, call->opened.model, call->req->body, rl.sealed_hash.HexDigest(),
                                rl.in, rl.out);
      call->w->Finish();
      call->scope.reset();
    };
    if (receiptWorkers().Submit(sign, kReceiptBacklog)) return;
    sign();
  };
  loopClient->Start(std::move(up), std::move(cb), req->loop);
}

}  // namespace node
