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

void meteringProxy::serveE2E(const net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") {
    net::WriteError(w, 405, "POST only");
    return;
  }
  const std::string model = req.headers.Get("X-Velmor-Model");
  const std::string path = req.headers.Get("X-Velmor-Path");
  if (!wire::E2EInnerPaths().contains(path)) {
    net::WriteError(w, 400, "path not allowed for encrypted requests");
    return;
  }
  if (req.body.size() > kE2EBodyLimit) {
    net::WriteError(w, 413, "request too large");
    return;
  }
  auto envelope = base::json::Decode<e2e::Envelope>(req.body);
  if (!envelope) {
    net::WriteError(w, 400, "bad envelope");
    return;
  }
  // The ID is spent before decryption: an envelope that fails to open cannot be sent
  // again either.
  auto admission = e2e->admit(envelope->ref, e2e::EncID(*envelope));
  if (admission.full) {
    // Every slot of the replay memory holds an ID whose key still lives: taking more
    // would either forget one (and allow its replay) or grow without bound.
    w.header().Set("Retry-After", "60");
    net::WriteError(w, 503, "too many encrypted requests; try again later");
    return;
  }
  if (!admission.key) {
    net::WriteError(w, 409, admission.replay ? "replayed request" : "unknown or expired attestation reference");
    return;
  }
  auto opened = admission.key->priv.OpenRequest(model, path, *envelope);
  if (!opened) {
    net::WriteError(w, 400, "cannot decrypt");
    return;
  }
  std::string_view plain(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());

  net::ClientRequest up;
  up.method = "POST";
  up.url = engine + path;
  up.headers.Set("Content-Type", "application/json");
  up.body = capAnswer(plain, req.headers.Get("X-Velmor-Max-Tokens"));
  up.stop = req.stop;
  base::SecureWipe(opened->plaintext.data(), opened->plaintext.size());

  int status = 0;
  bool failed = false;  // a sealing or write failure: the exchange is cut short
  std::string capture;
  receipt::StreamHash sealed_hash;
  e2e::ResponseSealer& sealer = opened->sealer;

  // The engine's body length when it gave one, and how much of it came: the frame that
  // completes it, like the final frame, goes out with the reply's end and its trailer
  // in one write rather than one each.
  std::optional<uint64_t> length;
  uint64_t received = 0;
  auto sendFrame = [&](std::string_view chunk, bool final) {
    auto frame = sealer.Seal(base::AsBytes(chunk), final);
    if (!frame) return false;
    std::string_view bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
    sealed_hash.Update(bytes);
    if (!w.Write(bytes)) return false;
    received += chunk.size();
    if (!final && !(length && received >= *length)) w.Flush();  // a failed flush shows in the next write
    return true;
  };
  auto takeChunk = [&](std::string_view chunk) {
    if (capture.size() < kPlainCaptureLimit) capture.append(chunk);
    return sendFrame(chunk, false);
  };

  auto result = client->Stream(
      up,
      [&](const net::ClientResponse& head) {
        status = head.status;
        if (status != 200) return false;
        length = declaredLength(head.headers);
        w.header().Set("Content-Type", "application/velmor-e2e");
        w.header().Set("Trailer", "X-Velmor-Usage");
        w.WriteHeader(200);
        return true;
      },
      [&](std::string_view piece) {
        // Frames of at most 16 KiB, each sent as soon as the engine's bytes are here: a
        // piece the transport hands over whole is sealed at once, not held back.
        while (!piece.empty()) {
          size_t n = std::min(piece.size(), kE2EChunk);
          if (!takeChunk(piece.substr(0, n))) {
            failed = true;
            return false;
          }
          piece.remove_prefix(n);
        }
        return true;
      });
  if (status == 0) {
    if (!req.stop.stop_requested()) net::WriteError(w, 503, "engine unavailable");
    return;
  }
  if (status != 200) {
    net::WriteError(w, 502, base::StrCat("engine returned ", status));
    return;
  }
  // Cut short by a sealing or write failure, the caller leaving or the engine failing
  // mid-reply: no final frame (the requester sees the reply is incomplete), no trailer,
  // no receipt.
  if (failed || !result || req.stop.stop_requested()) {
    w.Abort();
    return;
  }
  if (!sendFrame({}, true)) {
    w.Abort();
    return;
  }
  receipt::TokenUsage usage = receipt::Usage(capture);
  const int64_t in = usage.found ? usage.input : 0, out = usage.found ? usage.output : 0;
  w.trailers().Set("X-Velmor-Usage", base::StrCat(in, ",", out));
  if (!ledger.empty() && !req.headers.Get("X-Request-ID").empty()) {
    // Made after the reply's end, as for the plain metered path.
    receiptScope scope(*this);
    endReply(w);
    attestSealed(req.headers, model, req.body, sealed_hash.HexDigest(), in, out);
  }
  base::log::Debug("encrypted request served", {{"ref", envelope->ref}, {"in", in}, {"out", out}});
}

}  // namespace node
