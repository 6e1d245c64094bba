/*
 * Runs an in-process HTTP or HTTPS server that records attestations posted to it and serves them
 * back in pages, with failures a test can script. Server handlers, the TLS handshake callback and
 * the test's own calls meet in one State, guarded by its mutex. A POST is judged, logged and
 * possibly recorded under that lock, then answered after it is released. Constructors register the
 * routes before listening, so no request finds the table incomplete.
 */
#include "testing/ledger/fakeledger.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>

#include "base/encoding.h"
#include "base/strings.h"
#include "net/http.h"
#include "net/server.h"
#include "pki/cert.h"
#include "testing/ca/testca.h"

namespace fakeledger {

// The route handlers share ownership of this, while the ALPN callback holds a bare pointer to it.
// That pointer stays valid because State also owns the SSL_CTX the callback is set on, and
// FakeLedger's server_, declared after state_, is destroyed first.
struct FakeLedger::State {
  // Guards the containers and counter below. ctx and identity are set in the constructor before
  // listening starts and are not reassigned. It is mutable, like cv, so that const readers can
  // lock and wait.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<int> script;
  std::deque<int> get_script;
  size_t gets = 0;
  std::vector<Received> posts;
  std::vector<Record> records;
  std::vector<Dispute> disputes;
  std::map<std::string, std::string> keys;  // node ID -> base64 public key
  std::vector<std::string> offered_alpn;
  std::shared_ptr<SSL_CTX> ctx;
  std::shared_ptr<pki::Identity> identity;
};

namespace {

// Parses the client's ALPN list, where each name follows a length byte: "\x02h2" gives n = 2 and
// the next entry at i = 3. The whole offer is stored before selection, so a test sees it even when
// nothing matches.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* st = static_cast<FakeLedger::State*>(arg);
  std::vector<std::string> offered;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
    i += 1 + n;
  }
  {
    std::lock_guard<std::mutex> l(st->mu);
    st->offered_alpn = offered;
  }
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == "vm-ledger/1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      // *out points into the client's own list instead of a copy, which OpenSSL allows for this
      // callback.
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // Without a match the handshake goes on with no protocol chosen, so a client offering other
  // names can still connect.
  return SSL_TLSEXT_ERR_NOACK;
}

// Constructors have no error result to return, so a failed listen ends the process instead of
// leaving a ledger with no URL.
[[noreturn]] void Die(const std::string& what) {
  std::cerr << "fake ledger: " << what << "\n";
  std::abort();
}

}  // namespace

FakeLedger::FakeLedger(const testca::TestCA& ca, std::string_view role)
    : FakeLedger(ca.NewIdentity(role), "127.0.0.1:0") {}

// The ALPN callback has to be set before ListenTLS, or an early handshake could pass without its
// offer being noted.
FakeLedger::FakeLedger(std::shared_ptr<pki::Identity> identity, std::string_view listen)
    : state_(std::make_shared<State>()) {
  state_->identity = std::move(identity);
  state_->ctx = testca::ServerContext(*state_->identity, pki::ClientCerts::kRequired);
  SSL_CTX_set_alpn_select_cb(state_->ctx.get(), SelectALPN, state_.get());
  router_ = std::make_unique<net::Router>();
  Route(*router_);
  server_ = std::make_unique<net::Server>(net::ServerOptions{}, router_->AsService());
  auto addr = server_->ListenTLS(std::string(listen), state_->ctx.get());
  if (!addr) Die(addr.error().message());
  url_ = "https://" + *addr;
}

FakeLedger::FakeLedger() : state_(std::make_shared<State>()) {
  router_ = std::make_unique<net::Router>();
  Route(*router_);
  server_ = std::make_unique<net::Server>(net::ServerOptions{}, router_->AsService());
  auto addr = server_->ListenTCP("127.0.0.1:0");
  if (!addr) Die(addr.error().message());
  url_ = "http://" + *addr;
}

// Gives requests in progress up to two seconds to finish before the members are destroyed.
FakeLedger::~FakeLedger() { server_->Shutdown(std::chrono::seconds(2)); }

void FakeLedger::Route(net::Router& r) {
  std::shared_ptr<State> st = state_;
  r.Handle("POST", "/v1/attestations", [st](const net::Request& req, net::ResponseWriter& w) {
    Received got;
    got.body = req.body;
    got.content_type = req.headers.Get("Content-Type");
    got.remote = req.remote_addr;
    // A certificate that does not parse or names no peer leaves the role empty, which over TLS
    // leads to the 403 below.
    if (!req.peer_certificates.empty()) {
      if (auto cert = pki::ParseCertDER(req.peer_certificates[0])) {
        if (auto peer = pki::PeerOf(*cert)) {
          got.peer_role = peer->Role;
          got.peer_id = peer->ID;
        }
      }
    }
    std::unique_lock<std::mutex> l(st->mu);
    int status = 200;
    std::string msg;
    // A scripted status skips every check and stores nothing: even a scripted 200 adds no record
    // or key, so the same receipt can be delivered again and recorded later.
    if (!st->script.empty()) {
      status = st->script.front();
      st->script.pop_front();
    } else if (req.tls && got.peer_role != "node") {
      // Plain HTTP has no peer certificate, so there the role check is skipped and the signature
      // alone decides.
      status = 403, msg = "only nodes deliver receipts";
    } else if (auto a = base::json::Decode<receipt::Attestation>(req.body); !a) {
      status = 400, msg = a.error().message();
    } else if (!receipt::VerifyAttestation(*a)) {
      status = 400, msg = "signature does not verify";
    } else if (std::any_of(st->records.begin(), st->records.end(),
                           [&](const Record& rec) { return rec.request_id == a->receipt.request_id; })) {
      status = 409, msg = "already recorded";
    } else {
      Record rec;
      rec.index = st->records.size();
      rec.request_id = a->receipt.request_id;
      rec.node_id = pki::ID(a->public_key);
      rec.input_tokens = a->receipt.input_tokens;
      rec.output_tokens = a->receipt.output_tokens;
      rec.time = a->receipt.time;
      // Keys are learned only here. A node known just through AddRecord has none, and its key
      // route answers 404.
      st->keys[rec.node_id] = base::Base64Encode(a->public_key);
      st->records.push_back(std::move(rec));
    }
    got.status = status;
    // Refused and scripted POSTs are logged too. This happens before the answer is written, so
    // WaitPosts can return while the client is still waiting for its response.
    st->posts.push_back(std::move(got));
    st->cv.notify_all();
    l.unlock();
    if (status < 300) {
      w.WriteHeader(status);
    } else {
      net::WriteError(w, status, msg.empty() ? std::string(net::StatusText(status)) : msg);
    }
  }, net::RouteOptions{.max_body = 1 << 20});

  r.Handle("GET", "/v1/records", [st](const net::Request& req, net::ResponseWriter& w) {
    // A missing or non-numeric parameter parses as 0, so a bare GET starts at the beginning with
    // the default limit.
    uint64_t from = std::strtoull(req.QueryValue("from").c_str(), nullptr, 10);
    int64_t dfrom = std::strtoll(req.QueryValue("dfrom").c_str(), nullptr, 10);
    uint64_t limit = std::strtoull(req.QueryValue("limit").c_str(), nullptr, 10);
    if (limit == 0) limit = 2000;
    std::unique_lock<std::mutex> l(st->mu);
    ++st->gets;
    if (!st->get_script.empty()) {
      int status = st->get_script.front();
      st->get_script.pop_front();
      l.unlock();
      return net::WriteError(w, status, net::StatusText(status));
    }
    Page p;
    // With 5 records, from=3 and limit=10, this sends indexes 3 and 4 and sets next to 5. If
    // Truncate then leaves 2, from=5 sends none and keeps next at 5 beside size 2, which shows the
    // reader that data was lost.
    for (uint64_t i = from; i < st->records.size() && p.records.size() < limit; ++i) p.records.push_back(st->records[i]);
    p.next = from + p.records.size();
    // Disputes are not bound by limit: all from dfrom onward go into the page, and a negative
    // dfrom counts as 0.
    for (int64_t i = std::max<int64_t>(dfrom, 0); i < static_cast<int64_t>(st->disputes.size()); ++i)
      p.disputes.push_back(st->disputes[i]);
    p.dnext = std::max<int64_t>(dfrom, 0) + static_cast<int64_t>(p.disputes.size());
    p.size = st->records.size();
    p.dsize = static_cast<int64_t>(st->disputes.size());
    // Written after the lock is let go: a write may wait on the connection, whose TLS
    // handshakes take the same lock in the ALPN callback.
    l.unlock();
    (void)net::WriteJSON(w, p);
  });

  r.Handle("GET", "/v1/nodes/{id}/key", [st](const net::Request& req, net::ResponseWriter& w) {
    std::string body;
    {
      std::lock_guard<std::mutex> l(st->mu);
      auto it = st->keys.find(req.PathValue("id"));
      if (it != st->keys.end())
        body = base::StrCat("{\"node_id\":\"", it->first, "\",\"public_key\":\"", it->second, "\"}");
    }
    if (body.empty()) return net::WriteError(w, 404, "unknown node");
    net::WriteJSONText(w, body);
  });
}

// Replaces whatever is left of an earlier script; an empty list brings the normal rules back at
// once.
void FakeLedger::Script(std::vector<int> statuses) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->script.assign(statuses.begin(), statuses.end());
}

void FakeLedger::AddDispute(const std::string& request_id, const std::string& node_id) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->disputes.push_back(Dispute{static_cast<int64_t>(state_->disputes.size()), request_id, node_id});
}

// Does no duplicate check itself, but a later POST with the same request_id gets 409. The time is
// fixed, so records are alike on every run.
void FakeLedger::AddRecord(const std::string& request_id, const std::string& node_id, int64_t input_tokens,
                           int64_t output_tokens) {
  std::lock_guard<std::mutex> l(state_->mu);
  Record rec;
  rec.index = state_->records.size();
  rec.request_id = request_id;
  rec.node_id = node_id;
  rec.input_tokens = input_tokens;
  rec.output_tokens = output_tokens;
  rec.time = base::Time::FromUnix(1767225600);
  state_->records.push_back(std::move(rec));
}

// The size tests matter because resize would otherwise pad the lists with blank entries. Keys and
// logged POSTs stay, and a dropped request ID can be recorded again.
void FakeLedger::Truncate(size_t records, size_t disputes) {
  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->records.size() > records) state_->records.resize(records);
  if (state_->disputes.size() > disputes) state_->disputes.resize(disputes);
}

void FakeLedger::ScriptGet(std::vector<int> statuses) {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->get_script.assign(statuses.begin(), statuses.end());
}

size_t FakeLedger::Gets() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->gets;
}

std::vector<Received> FakeLedger::Posts() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->posts;
}

std::vector<Record> FakeLedger::Records() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->records;
}

// Counts POSTs since construction, not since the last call, and has no timeout: if too few arrive,
// it blocks forever.
void FakeLedger::WaitPosts(size_t n) const {
  std::unique_lock<std::mutex> l(state_->mu);
  state_->cv.wait(l, [&] { return state_->posts.size() >= n; });
}

std::vector<std::string> FakeLedger::OfferedALPN() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->offered_alpn;
}

}  // namespace fakeledger
