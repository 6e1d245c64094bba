#include "testing/controller/fakecontroller.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "net/server.h"
#include "pki/enroll.h"
#include "pki/http.h"
#include "testing/ca/testca.h"

namespace fakectl {

namespace {

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "fake controller: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// "after" as a decimal integer, or nullopt when it is missing or not a number.
std::optional<int64_t> ParseAfter(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

struct FakeController::Waiter {
  std::shared_ptr<net::Deferred> d;
  std::atomic<bool> done{false};
};

FakeController::FakeController(const testca::TestCA& ca, Options opts)
    : opts_(std::move(opts)), ca_(ca) {
  // The TLS server's close_notify goes out with write(2); a client that already
  // left must cost an error, not the test process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  self_ = ca_.NewIdentity(opts_.role, std::chrono::hours(24 * 365));
  router_.Handle("POST", "/v1/enroll",
                 [this](const net::Request& r, net::ResponseWriter& w) { Enroll(r, w); },
                 {.max_body = 65536});
  router_.Handle("POST", "/v1/renew",
                 [this](const net::Request& r, net::ResponseWriter& w) { Renew(r, w); });
  router_.Handle("GET", "/v1/revoked",
                 [this](const net::Request& r, net::ResponseWriter& w) { Revoked(r, w); });
  auto ctx = self_->ServerConfig(pki::ClientCerts::kRequested).NewContext();
  if (!ctx) Die(ctx.error().message());
  // Every other path goes to the scripts as sent, before any routing could refuse it, so
  // tests see exactly what a client put on the wire.
  net::Service service = router_.AsService();
  service.handler = [this, routed = service.handler](const net::Request& r, net::ResponseWriter& w) {
    if (r.path == "/v1/enroll" || r.path == "/v1/renew" || r.path == "/v1/revoked") return routed(r, w);
    Scripted(r, w);
  };
  server_ = std::make_unique<net::Server>(net::ServerOptions{}, std::move(service));
  auto addr = server_->ListenTLS("127.0.0.1:0", ctx->get());
  if (!addr) Die(addr.error().message());
  addr_ = *addr;
}

FakeController::~FakeController() {
  std::vector<std::shared_ptr<Waiter>> held;
  {
    std::lock_guard l(mu_);
    held.swap(waiters_);
  }
  for (auto& w : held)
    if (!w->done.exchange(true)) w->d->Finish();
  server_->Shutdown(std::chrono::seconds(1));
  server_.reset();
}

std::string FakeController::URL() const { return "https://" + addr_; }

void FakeController::AddToken(std::string role, std::string token) {
  std::lock_guard l(mu_);
  one_time_[std::move(token)] = std::move(role);
}

void FakeController::StaticToken(std::string role, std::string token) {
  std::lock_guard l(mu_);
  static_[std::move(role)] = std::move(token);
}

void FakeController::Know(std::string id, std::string role) {
  std::lock_guard l(mu_);
  known_[std::move(id)] = std::move(role);
}

void FakeController::Revoke(std::string id) {
  std::vector<std::shared_ptr<Waiter>> woken;
  std::string body;
  {
    std::lock_guard l(mu_);
    if (std::binary_search(revoked_.begin(), revoked_.end(), id)) return;
    revoked_.insert(std::upper_bound(revoked_.begin(), revoked_.end(), id), id);
    self_->SetRevoked(revoked_);
    woken.swap(waiters_);
    body = ListJSON();
    changed_.notify_all();
  }
  for (auto& w : woken) {
    if (w->done.exchange(true) || w->d->Done()) continue;
    net::WriteJSONText(*w->d, body);
    w->d->Finish();
  }
}

void FakeController::Then(std::string path, Answer answer) {
  std::lock_guard l(mu_);
  scripts_[std::move(path)].push_back(std::move(answer));
}

std::vector<Seen> FakeController::Requests(std::string_view path) const {
  std::lock_guard l(mu_);
  auto it = seen_.find(path);
  return it == seen_.end() ? std::vector<Seen>{} : it->second;
}

std::vector<Seen> FakeController::AllRequests() const {
  std::lock_guard l(mu_);
  return all_;
}

bool FakeController::WaitRequests(std::string_view path, size_t n,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return changed_.wait_for(l, limit, [&] {
    auto it = seen_.find(path);
    return it != seen_.end() && it->second.size() >= n;
  });
}

size_t FakeController::HeldPolls() const {
  std::lock_guard l(mu_);
  return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) {
    return !w->done.load() && !w->d->Done();
  }));
}

bool FakeController::WaitHeld(size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (HeldPolls() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock l(mu_);
    changed_.wait_for(l, std::chrono::milliseconds(20));
  }
  return true;
}

bool FakeController::Record(const net::Request& req, net::ResponseWriter& w) {
  std::optional<Answer> answer;
  {
    std::lock_guard l(mu_);
    Seen seen{req.method, req.target, req.body, req.headers.Get("Content-Type"), pki::PeerFromState(req)};
    seen_[req.path].push_back(seen);
    all_.push_back(std::move(seen));
    changed_.notify_all();
    auto it = scripts_.find(req.path);
    if (it != scripts_.end() && !it->second.empty()) {
      answer = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (!answer) return false;
  w.header().Set("Content-Type", answer->content_type);
  w.WriteHeader(answer->status);
  w.Write(answer->body);
  return true;
}

std::optional<pki::Peer> FakeController::Gate(const net::Request& req, net::ResponseWriter& w) {
  auto peer = pki::PeerFromState(req);
  if (!peer) {
    net::WriteError(w, 401, "client certificate required");
    return std::nullopt;
  }
  {
    std::lock_guard l(mu_);
    if (std::binary_search(revoked_.begin(), revoked_.end(), peer->ID)) {
      net::WriteError(w, 403, "identity revoked");
      return std::nullopt;
    }
  }
  if (peer->Role == "controller") {
    net::WriteError(w, 403, "role controller may not call this");
    return std::nullopt;
  }
  return peer;
}

// The caller holds mu_.
std::string FakeController::ListJSON() {
  pki::RevocationList list{revoked_, static_cast<int64_t>(revoked_.size())};
  auto text = base::json::Encode(list);
  return text ? *text : std::string("{}");
}

void FakeController::Enroll(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  auto er = base::json::Decode<pki::EnrollRequest>(req.body);
  if (!er) return net::WriteError(w, 400, "bad request");
  if (auto st = er->Check(pki::Now(), opts_.max_age); !st)
    return net::WriteError(w, 401, st.error().message());
  const std::string id = pki::ID(er->public_key);

  std::string refusal;
  int status = 401;
  {
    std::lock_guard l(mu_);
    if (std::binary_search(revoked_.begin(), revoked_.end(), id)) {
      refusal = "identity revoked";
      status = 403;
    } else if (!er->token.empty()) {
      if (auto it = one_time_.find(er->token); it != one_time_.end()) {
        if (it->second != er->role) {
          refusal = "join token is for another role";
        } else {
          used_[it->first] = it->second;
          one_time_.erase(it);
          known_[id] = er->role;
        }
      } else if (used_.contains(er->token)) {
        refusal = "join token already used";
      } else if (auto st = static_.find(er->role); st != static_.end() && st->second == er->token) {
        known_[id] = er->role;
      } else {
        refusal = "invalid join token for this role";
      }
    } else if (auto k = known_.find(id); k == known_.end() || k->second != er->role) {
      refusal = "a join token is required";
    }
  }
  if (!refusal.empty()) return net::WriteError(w, status, refusal);

  auto pem = ca_.CA().Issue(er->public_key, er->role, opts_.cert_ttl);
  if (!pem) return net::WriteError(w, 400, pem.error().message());
  pki::EnrollResponse resp{base::ToBytes(*pem), base::ToBytes(ca_.AnchorPEM())};
  (void)net::WriteJSON(w, resp);
}

void FakeController::Renew(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  auto peer = Gate(req, w);
  if (!peer) return;
  auto leaf = pki::ParseCertDER(req.peer_certificates.front());
  if (!leaf) return net::WriteError(w, 500, leaf.error().message());
  auto pem = ca_.CA().Issue(leaf->PublicKey(), peer->Role, opts_.cert_ttl);
  if (!pem) return net::WriteError(w, 500, pem.error().message());
  {
    std::lock_guard l(mu_);
    known_[peer->ID] = peer->Role;
  }
  pki::EnrollResponse resp{base::ToBytes(*pem), base::ToBytes(ca_.AnchorPEM())};
  (void)net::WriteJSON(w, resp);
}

void FakeController::Revoked(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  if (!Gate(req, w)) return;
  auto after = ParseAfter(req.QueryValue("after"));
  std::shared_ptr<Waiter> waiter;
  std::string body;
  {
    std::lock_guard l(mu_);
    if (!after || *after < static_cast<int64_t>(revoked_.size())) {
      body = ListJSON();
    } else {
      waiter = std::make_shared<Waiter>();
    }
  }
  if (!waiter) return net::WriteJSONText(w, body);

  // Held: answered by the next revocation or when the wait ends.
  waiter->d = w.Park();
  {
    std::lock_guard l(mu_);
    // A revocation between the count and the parking answers at once.
    if (*after < static_cast<int64_t>(revoked_.size())) {
      body = ListJSON();
    } else {
      waiters_.push_back(waiter);
      changed_.notify_all();
    }
  }
  if (!body.empty()) {
    waiter->done = true;
    net::WriteJSONText(*waiter->d, body);
    waiter->d->Finish();
    return;
  }
  waiter->d->AfterFunc(opts_.revocation_wait, [this, waiter] {
    std::string text;
    {
      std::lock_guard l(mu_);
      if (waiter->done.exchange(true)) return;
      std::erase(waiters_, waiter);
      text = ListJSON();
    }
    if (waiter->d->Done()) return;
    net::WriteJSONText(*waiter->d, text);
    waiter->d->Finish();
  });
}

void FakeController::Scripted(const net::Request& req, net::ResponseWriter& w) {
  if (Record(req, w)) return;
  net::WriteError(w, 404, "no answer scripted for " + req.path);
}

}  // namespace fakectl
