// Certificate renewal, the revocation feed that components long-poll, and revoking an
// identity.
//
// A feed poll that has to wait holds no thread: its response is parked and subscribed
// to the current wake generation (revWake). A revocation closes that generation, which
// answers every poll in it, and starts a new one; the poll's own timer answers the
// unchanged list after RevocationWait; a caller that goes away is dropped from the
// generation without a reply.
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <stop_token>

#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/core/api.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/tokens.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/http.h"
#include "pki/identity.h"

namespace controller {

namespace {

pki::RevocationList ListLocked(const std::map<std::string, base::Time>& revoked) {
  pki::RevocationList list;
  list.revoked.reserve(revoked.size());
  for (const auto& [id, at] : revoked) list.revoked.push_back(id);
  list.count = static_cast<int64_t>(list.revoked.size());
  return list;
}

// A parked feed poll.
struct feedWaiter {
  std::shared_ptr<net::Deferred> d;
  std::shared_ptr<base::Signal> gen;
  uint64_t sub = 0;
  std::atomic<bool> done{false};
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_leave;
};

// Answers the poll with the list as it is now, once.
void AnswerFeed(Controller& c, const std::shared_ptr<feedWaiter>& wt) {
  if (wt->done.exchange(true)) return;
  wt->gen->Cancel(wt->sub);
  pki::RevocationList list;
  {
    Lock held(c.mu);
    list = ListLocked(c.revocation.revoked);
  }
  writeJSONResp(*wt->d, list);
  wt->d->Finish();
}

// "after" as a decimal integer, or nullopt.
std::optional<int64_t> ParseAfter(const std::string& s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

void Controller::renew(const net::Request& req, net::ResponseWriter& w) {
  if (!CA) return net::WriteError(w, 404, "enrollment disabled");
  auto peer = pki::PeerFromState(req);
  if (!peer) return net::WriteError(w, 401, "client certificate required");
  auto leaf = pki::ParseCertDER(req.peer_certificates.front());
  if (!leaf) return net::WriteError(w, 401, "client certificate required");
  auto cert = CA->Issue(leaf->PublicKey(), peer->Role, CertTTL);
  if (!cert) return net::WriteError(w, 500, cert.error().message());
  {
    Lock held(mu);
    noteIssuedLocked(held, peer->ID, peer->Role);
  }
  base::log::Info("certificate renewed", {{"role", peer->Role}, {"id", peer->ID}});
  writeJSONResp(w, pki::EnrollResponse{.cert_pem = base::ToBytes(*cert), .ca_pem = base::ToBytes(CA->PEM)});
}

void Controller::revokedList(const net::Request& req, net::ResponseWriter& w) {
  const std::optional<int64_t> after = ParseAfter(req.QueryValue("after"));
  Lock held(mu);
  const auto n = static_cast<int64_t>(revocation.revoked.size());
  if (!after || *after < n) {
    auto list = ListLocked(revocation.revoked);
    held.unlock();
    return writeJSONResp(w, list);
  }

  std::shared_ptr<net::Deferred> d = w.Park();
  if (!d) {
    // A writer that cannot park: wait on this thread instead.
    std::shared_ptr<base::Signal> gen = revocation.revWake;
    held.unlock();
    auto woken = std::make_shared<std::pair<std::mutex, std::condition_variable_any>>();
    auto flag = std::make_shared<bool>(false);
    uint64_t sub = gen->Subscribe([woken, flag] {
      std::lock_guard l(woken->first);
      *flag = true;
      woken->second.notify_all();
    });
    {
      std::unique_lock l(woken->first);
      woken->second.wait_for(l, req.stop, RevocationWait, [&] { return *flag; });
    }
    gen->Cancel(sub);
    if (req.stop.stop_requested()) return;
    held.lock();
    auto list = ListLocked(revocation.revoked);
    held.unlock();
    return writeJSONResp(w, list);
  }

  auto wt = std::make_shared<feedWaiter>();
  wt->d = d;
  wt->gen = revocation.revWake;
  std::weak_ptr<feedWaiter> weak = wt;
  // The generation keeps only a weak hold: the poll's timer keeps it alive. The answer
  // runs on a server worker, as closing happens with mu held.
  wt->sub = wt->gen->Subscribe([this, weak] {
    if (auto p = weak.lock()) p->d->AfterFunc(std::chrono::nanoseconds(0), [this, p] { AnswerFeed(*this, p); });
  });
  d->AfterFunc(RevocationWait, [this, wt] { AnswerFeed(*this, wt); });
  // One of the server's bounded long polls: when it needs the room, the poll gets the
  // unchanged list early. An enrolled identity counts as one caller, wherever it calls from.
  std::string caller;
  if (auto peer = pki::PeerFromState(req)) caller = peer->ID;
  d->HoldAsWait(std::move(caller), [this, wt] { AnswerFeed(*this, wt); });
  wt->on_leave = std::make_unique<std::stop_callback<std::function<void()>>>(d->stop_token(), [weak] {
    auto p = weak.lock();
    if (!p || p->done.exchange(true)) return;
    p->gen->Cancel(p->sub);
    p->d->Abort();
  });
}

void Controller::revoke(const net::Request& req, net::ResponseWriter& w) {
  RevokeRequest body;
  std::string_view raw = std::string_view(req.body).substr(0, kSmallBodyCap);
  if (!base::json::DecodeFirstInto(raw, body) || body.ID.size() != 32) {
    return net::WriteError(w, 400, "need a 32-hex-digit identity ID");
  }
  auto peer = pki::PeerFromState(req);
  const std::string by = peer ? peer->ID : std::string();
  Lock held(mu);
  if (body.ID == by) return net::WriteError(w, 400, "an operator cannot revoke itself");
  if (tlsID && body.ID == tlsID->Self().ID) return net::WriteError(w, 400, "the controller cannot revoke itself");
  revokeLocked(held, body.ID, body.Reason, by);
  held.unlock();
  net::WriteNoContent(w);
}

void Controller::revokeLocked(const Lock& held, const std::string& id, const std::string& reason,
                              const std::string& by) {
  assertHeld(held);
  if (revocation.revoked.contains(id)) return;
  revocation.revoked[id] = Now();

  std::shared_ptr<base::Signal> woken = std::exchange(revocation.revWake, std::make_shared<base::Signal>());
  woken->Close();

  if (tlsID) {
    std::vector<std::string> ids;
    ids.reserve(revocation.revoked.size());
    for (const auto& [rid, at] : revocation.revoked) ids.push_back(rid);
    tlsID->SetRevoked(ids);
  }
  std::erase_if(placement.migrating, [&](const auto& kv) { return kv.first == id || kv.second == id; });
  idents.nodes.erase(id);
  placement.seen.erase(id);
  placement.silentNodes.erase(id);
  releaseLocked(held, id, "identity revoked", Release::kPolicy);
  saveLogged(held);
  base::log::Warn("identity revoked", {{"id", id}, {"reason", reason}, {"by", by}});
}

}  // namespace controller
