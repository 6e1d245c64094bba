#include "receipt/submitter.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "base/log.h"
#include "base/spin.h"
#include "base/strings.h"
#include "net/client.h"
#include "net/http.h"
#include "pki/http.h"

namespace receipt {

namespace {

constexpr base::Duration kTick = std::chrono::seconds(1);
constexpr base::Duration kDeadline = std::chrono::seconds(5);
// How long a batch short of kSlots waits for more receipts (wall time, whatever the
// clock): a few receipts' worth under load, nothing beside a delivery's round trip.
constexpr auto kGather = std::chrono::milliseconds(2);
// The most of a ledger answer read so that its connection can be used again.
constexpr size_t kAnswerCap = 64 * 1024;

base::Duration RetryDelay(int tries) {
  return std::min<base::Duration>(std::chrono::seconds(int64_t{1} << std::min(tries, 5)),
                                  std::chrono::seconds(30));
}

std::string StatusLine(int status) { return base::StrCat(status, " ", net::StatusText(status)); }

}  // namespace

bool ValidLedgerURL(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  std::string lower = base::ToLower(url.substr(0, 8));
  size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  if (scheme == 0) return false;
  std::string_view rest = url.substr(scheme);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return !host.empty() && !host.starts_with(':');
}

namespace {

net::ClientRequest PostOf(const std::string& url, const std::string& body, base::Duration timeout,
                          std::stop_token stop) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  req.stop = std::move(stop);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  return req;
}

template <class C>
PostFunc PosterOver(std::shared_ptr<C> client) {
  return [client](const std::string& url, const std::string& body, base::Duration timeout,
                  std::stop_token stop) -> base::Result<int> {
    net::ClientRequest req = PostOf(url, body, timeout, std::move(stop));
    int status = 0;
    // The status is all that counts, but the ledger's short answer is read to its end:
    // stopping at the head would close the connection, and every delivery would then
    // pay for a new one (a TLS handshake with the ledger). An answer past the cap is
    // cut, connection and all.
    size_t answered = 0;
    auto r = client->Stream(
        req,
        [&](const net::ClientResponse& head) {
          status = head.status;
          return true;
        },
        [&](std::string_view piece) {
          answered += piece.size();
          return answered <= kAnswerCap;
        });
    if (status != 0) return status;
    if (!r) return base::Err(r.error());
    return r->status;
  };
}

// Delivery through a net::Client, which can also send several attestations at once.
struct NetPoster {
  PostFunc one;
  std::shared_ptr<net::Client> client;
  base::Result<int> operator()(const std::string& url, const std::string& body, base::Duration timeout,
                               std::stop_token stop) const {
    return one(url, body, timeout, std::move(stop));
  }
};

}  // namespace

PostFunc HTTPPoster(std::shared_ptr<net::Client> client) { return NetPoster{PosterOver(client), client}; }

namespace {

// The statuses of several deliveries made at once by the client of a NetPoster, or
// nothing when the poster is another one or its requests would not be in flight
// together (only the client's own plain path to a loopback ledger sends them so; through
// curl they would go one after another, which the delivery slots do better).
Submitter::BatchFunc BatchOf(const PostFunc& post, const std::string& endpoint) {
  const NetPoster* p = post.target<NetPoster>();
  if (!p || !p->client->TakesPlainPath(PostOf(endpoint, "", {}, {}))) return nullptr;
  return [client = p->client](const std::string& url, const std::vector<const std::string*>& bodies,
                              base::Duration timeout, std::stop_token stop) {
    std::vector<net::ClientRequest> reqs;
    reqs.reserve(bodies.size());
    for (const std::string* b : bodies) {
      reqs.push_back(PostOf(url, *b, timeout, stop));
      reqs.back().max_body = kAnswerCap;
    }
    // As the one-at-a-time poster: the status counts once the head is in, whatever
    // becomes of the answer's body.
    std::vector<int> heads(reqs.size(), 0);
    auto results = client->DoAll(reqs, [&](size_t i, const net::ClientResponse& head) { heads[i] = head.status; });
    std::vector<base::Result<int>> out;
    out.reserve(reqs.size());
    for (size_t i = 0; i < results.size(); ++i) {
      if (heads[i] != 0) out.push_back(heads[i]);
      else if (results[i]) out.push_back(results[i]->status);
      else out.push_back(base::Err(results[i].error()));
    }
    return out;
  };
}

}  // namespace
PostFunc HTTPPoster(std::shared_ptr<pki::HTTPClient> client) { return PosterOver(std::move(client)); }

Submitter::~Submitter() {
  if (syncer_.joinable()) {
    syncer_.request_stop();
    syncer_.join();
  }
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
  for (auto& t : slots_) t.request_stop();
  slots_.clear();  // joins
  std::lock_guard<std::mutex> l(mu_);
  if (spool_) (void)spool_->Close();
}

void Submitter::init() {
  std::call_once(once_, [this] {
    if (!clock) clock = &base::SystemClock();
    if (TTL.count() <= 0) TTL = std::chrono::minutes(30);
    if (Max <= 0) Max = 20000;
    std::string base_url = URL;
    while (base_url.ends_with('/')) base_url.pop_back();
    endpoint_ = base_url + "/v1/attestations";
    url_ok_ = ValidLedgerURL(base_url);
    if (!url_ok_) {
      // Nothing can be delivered: say so once, and keep the attestations queued and
      // spooled (so a restart with a valid address delivers them) until they expire.
      base::log::Error("ledger address malformed; attestations are kept until they expire", {{"url", URL}});
    }
    if (!SpoolPath.empty()) {
      auto opened = spool::Spool<Attestation>::Open(SpoolPath);
      if (!opened) {
        base::log::Error("attestation spool unusable; queue kept in memory only",
                         {{"path", SpoolPath}, {"err", opened.error()}});
      } else {
        std::lock_guard<std::mutex> l(mu_);
        spool_ = std::move(opened->spool);
        base::Time now = clock->Now();
        for (const auto& a : opened->values) {
          auto e = std::make_shared<Entry>();
          e->id = a.receipt.request_id;
          if (auto body = base::json::Encode(a)) e->body = std::move(*body);
          else e->unencodable = body.error();
          e->first = now;
          queue_.push_back(std::move(e));
          queue_.back()->at = std::prev(queue_.end());
        }
        if (!opened->values.empty())
          base::log::Info("attestations from before the restart are queued", {{"count", opened->values.size()}});
        if (opened->dropped_pending > 0)
          base::log::Warn("receipts of replies not known to be delivered are dropped",
                          {{"count", opened->dropped_pending}});
      }
    }
    if (url_ok_) batch_ = BatchOf(Client, endpoint_);
    // A poster that sends several at once needs no slots: the delivery task has up to
    // eight in flight by itself.
    if (!batch_)
      for (int i = 1; i < kSlots; ++i) slots_.emplace_back([this](std::stop_token st) { slot(st); });
    task_ = std::jthread([this](std::stop_token st) { run(st); });
    if (spool_) syncer_ = std::jthread([this](std::stop_token st) { syncLoop(st); });
  });
}

void Submitter::syncLoop(std::stop_token stop) {
  // One fsync for every receipt written in the last interval, off every reply's path.
  uint64_t synced = 0;
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    {
      std::unique_lock l(m);
      cv.wait_for(l, stop, kSyncBound, [] { return false; });
    }
    const uint64_t writes = spool_->Writes();
    if (writes == synced) continue;
    if (auto st = spool_->Sync(); !st) {
      base::log::Warn("attestation spool not flushed to disk", {{"err", st.error()}});
      continue;
    }
    synced = writes;
  }
}

void Submitter::Hold(SignedAttestation a) {
  init();
  auto e = std::make_shared<Entry>();
  e->id = a.attestation.receipt.request_id;
  if (spool_) {
    if (auto st = spool_->SetPendingEncoded(e->id, std::move(a.attestation), a.json); !st)
      base::log::Warn("attestation not spooled", {{"request", e->id}, {"err", st.error()}});
  }
  e->body = std::move(a.json);
  std::lock_guard<std::mutex> l(held_mu_);
  held_.insert_or_assign(e->id, std::move(e));
}

void Submitter::Confirm(const std::string& request_id) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> l(held_mu_);
    auto it = held_.find(request_id);
    if (it == held_.end()) return;
    e = std::move(it->second);
    held_.erase(it);
  }
  if (spool_) {
    if (auto st = spool_->Confirm(request_id); !st)
      base::log::Warn("attestation not spooled", {{"request", request_id}, {"err", st.error()}});
  }
  enqueue(std::move(e));
}

void Submitter::Discard(const std::string& request_id) {
  {
    std::lock_guard<std::mutex> l(held_mu_);
    if (held_.erase(request_id) == 0) return;
  }
  if (spool_) (void)spool_->Discard(request_id);
}

size_t Submitter::Held() const {
  std::lock_guard<std::mutex> l(held_mu_);
  return held_.size();
}

// Spooled before it is queued, so its delivery (and the delete after it) cannot come
// first, and without the queue's lock, so that spool writes of requests finishing
// together go out as one.
void Submitter::Submit(const Attestation& a) {
  init();
  auto e = std::make_shared<Entry>();
  e->id = a.receipt.request_id;
  auto body = base::json::Encode(a);
  base::Status st = base::Ok();
  if (body) {
    if (spool_) st = spool_->SetEncoded(e->id, a, *body);
    e->body = std::move(*body);
  } else {
    if (spool_) st = spool_->Set(e->id, a);  // fails as the encoding did
    e->unencodable = body.error();
  }
  if (!st) base::log::Warn("attestation not spooled", {{"request", e->id}, {"err", st.error()}});
  enqueue(std::move(e));
}

void Submitter::Submit(SignedAttestation a) {
  init();
  auto e = std::make_shared<Entry>();
  e->id = a.attestation.receipt.request_id;
  if (spool_) {
    if (auto st = spool_->SetEncoded(e->id, std::move(a.attestation), a.json); !st)
      base::log::Warn("attestation not spooled", {{"request", e->id}, {"err", st.error()}});
  }
  e->body = std::move(a.json);
  enqueue(std::move(e));
}

void Submitter::enqueue(std::shared_ptr<Entry> e) {
  std::string evicted;
  bool joined = false;
  {
    // Held for moments, by the delivery task too: a sleep on it would cost the reply's
    // thread more than the wait.
    std::unique_lock<std::mutex> l(mu_, std::defer_lock);
    static const bool spin = base::UsableCpus() > 1;
    base::LockSpinning(l, spin);
    const base::Time now = clock->Now();
    // An entry in a delivery now stays: delivered, it was never dropped; refused, it is
    // dropped when its delivery ends (settleLocked). Until then the queue may hold up to
    // that many more than Max.
    if (queue_.size() >= static_cast<size_t>(Max)) evicted = evictOldestLocked();
    e->first = now;
    queue_.push_back(e);
    e->at = std::prev(queue_.end());
    if (pass_open_ && now < pass_until_) {
      ready_.push_back(std::move(e));
      joined = true;
      if (batch_ && ready_.size() == static_cast<size_t>(kSlots)) gather_cv_.notify_one();
      // Each busy slot takes another entry when it is done; entries beyond those call
      // one more slot, up to eight deliveries at once.
      if (!batch_ && ready_.size() > static_cast<size_t>(busy_ + seats_) &&
          static_cast<size_t>(helping_ + seats_) < slots_.size()) {
        ++seats_;
        seat_cv_.notify_one();
      }
    }
  }
  if (spool_ && !evicted.empty()) (void)spool_->Delete(evicted);
  if (!joined) wake();
}

std::string Submitter::evictOldestLocked() {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    Entry& e = **it;
    if (e.sending) continue;
    std::string id = e.id;
    base::log::Warn("attestation queue full; dropping the oldest", {{"request", id}});
    e.gone = true;
    queue_.erase(it);
    return id;
  }
  return "";
}

size_t Submitter::Queued() const {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

void Submitter::wake() {
  std::lock_guard<std::mutex> l(wake_mu_);
  wake_pending_ = true;
  wake_src_.request_stop();
}

void Submitter::run(std::stop_token stop) {
  base::Time next_tick = clock->Now() + kTick;
  while (!stop.stop_requested()) {
    std::stop_source sleep_src;
    bool woken = false, ticked = false;
    {
      std::lock_guard<std::mutex> l(wake_mu_);
      woken = wake_pending_;
      wake_pending_ = false;
      if (!woken) wake_src_ = sleep_src;
    }
    if (!woken) {
      std::stop_callback on_stop(stop, [&] { sleep_src.request_stop(); });
      ticked = clock->SleepUntil(next_tick, sleep_src.get_token());
      if (stop.stop_requested()) return;
      if (ticked) {
        base::Time now = clock->Now();
        next_tick += kTick;
        if (next_tick <= now) next_tick = now + kTick;
      } else {
        std::lock_guard<std::mutex> l(wake_mu_);
        wake_pending_ = false;
      }
    }
    flush(stop);
    // Lines of deliveries no receipt's write took along reach the journal once a tick.
    if (ticked && spool_) (void)spool_->Flush();
  }
}

void Submitter::slot(std::stop_token stop) {
  std::unique_lock l(mu_);
  for (;;) {
    if (!seat_cv_.wait(l, stop, [&] { return seats_ > 0; })) return;
    --seats_;
    ++busy_;
    ++helping_;
    deliverLocked(l);
    --helping_;
  }
}

void Submitter::flush(std::stop_token stop) {
  std::unique_lock l(mu_);
  const base::Time now = clock->Now();
  for (auto it = queue_.begin(); it != queue_.end();) {
    Entry& e = **it;
    if (now - e.first > TTL || e.tries >= kMaxTries) {
      base::log::Warn("attestation not delivered; giving up", {{"request", e.id}, {"tries", e.tries}});
      if (spool_) (void)spool_->Delete(e.id);
      e.gone = true;
      it = queue_.erase(it);
      continue;
    }
    // Without a usable ledger address nothing is attempted, so no try is counted:
    // the entry waits until it expires.
    if (url_ok_ && !(e.next > now)) ready_.push_back(*it);
    ++it;
  }
  if (ready_.empty()) return;

  // Eight delivery slots: each takes the next entry in queue order.
  pass_open_ = url_ok_;
  pass_until_ = now + kTick;
  pass_stop_ = stop;
  busy_ = 1;
  seats_ = static_cast<int>(std::min<size_t>({size_t{kSlots}, ready_.size(), slots_.size() + 1})) - 1;
  for (int i = 0; i < seats_; ++i) seat_cv_.notify_one();
  deliverLocked(l);
  // Passes never overlap: wait for every slot of this one.
  done_cv_.wait(l, [&] { return busy_ == 0; });
}

void Submitter::deliverLocked(std::unique_lock<std::mutex>& l) {
  assert(l.owns_lock() && l.mutex() == &mu_);
  const std::stop_token stop = pass_stop_;
  if (batch_) deliverBatchesLocked(l, stop);
  std::vector<std::string> delivered;
  while (!ready_.empty() && !stop.stop_requested()) {
    std::shared_ptr<Entry> e = std::move(ready_.front());
    ready_.pop_front();
    if (e->gone) continue;  // evicted meanwhile; its spool line went with it
    e->sending = true;
    l.unlock();
    const bool finished = send(*e, stop);
    l.lock();
    settleLocked(*e, finished, delivered);
    stageDeletesLocked(l, delivered);
  }
  if (--busy_ == 0) {
    // The last one out closes the pass; slots called to it and not yet there stay away.
    pass_open_ = false;
    seats_ = 0;
    ready_.clear();
    done_cv_.notify_all();
  }
}

void Submitter::deliverBatchesLocked(std::unique_lock<std::mutex>& l, const std::stop_token& stop) {
  std::vector<std::shared_ptr<Entry>> batch;
  std::vector<const std::string*> bodies;
  std::vector<std::string> delivered;
  while (!ready_.empty() && !stop.stop_requested()) {
    // Under steady load receipts come one by one, each just after the last batch left: a
    // batch short of eight waits a moment for more to join the pass, so that one write to
    // the ledger carries several.
    if (ready_.size() < static_cast<size_t>(kSlots) && pass_open_)
      gather_cv_.wait_for(l, kGather, [&] { return ready_.size() >= static_cast<size_t>(kSlots); });
    // Up to eight in the queue's order, all sent before any answer is read.
    batch.clear();
    bodies.clear();
    while (batch.size() < static_cast<size_t>(kSlots) && !ready_.empty()) {
      std::shared_ptr<Entry> e = std::move(ready_.front());
      ready_.pop_front();
      if (e->gone) continue;  // evicted meanwhile; its spool line went with it
      if (e->unencodable) {
        // Judged without the network, as send does.
        l.unlock();
        const bool finished = send(*e, stop);
        l.lock();
        settleLocked(*e, finished, delivered);
        continue;
      }
      e->sending = true;
      bodies.push_back(&e->body);
      batch.push_back(std::move(e));
    }
    if (batch.empty()) {
      stageDeletesLocked(l, delivered);
      continue;
    }
    l.unlock();
    std::vector<base::Result<int>> statuses = batch_(endpoint_, bodies, kDeadline, stop);
    std::vector<bool> finished(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) finished[i] = judge(*batch[i], std::move(statuses[i]));
    l.lock();
    for (size_t i = 0; i < batch.size(); ++i) settleLocked(*batch[i], finished[i], delivered);
    stageDeletesLocked(l, delivered);
  }
}

void Submitter::settleLocked(Entry& e, bool finished, std::vector<std::string>& delivered) {
  e.sending = false;
  if (e.gone) return;
  if (!finished && queue_.size() > static_cast<size_t>(Max)) {
    // Kept past a full queue while it was out; refused, it is the one to go.
    base::log::Warn("attestation queue full; dropping the oldest", {{"request", e.id}});
    e.gone = true;
    queue_.erase(e.at);
    dropped_.push_back(e.id);  // out of the spool at once, as an evicted one (stageDeletesLocked)
    return;
  }
  if (finished) {
    // Out of the queue first, so no other pass sends it again; its spool line is staged
    // out of the queue's lock (stageDeletesLocked). It goes out with the spool's next
    // write (the next receipt's, or the next tick's): delivered again after a crash, the
    // ledger answers 409 for a receipt it holds, which counts as delivered.
    e.gone = true;
    queue_.erase(e.at);
    delivered.push_back(e.id);
  } else {
    e.tries++;
    e.next = clock->Now() + RetryDelay(e.tries);
  }
}

void Submitter::stageDeletesLocked(std::unique_lock<std::mutex>& l, std::vector<std::string>& delivered) {
  std::vector<std::string> dropped;
  dropped.swap(dropped_);
  if ((!delivered.empty() || !dropped.empty()) && spool_) {
    l.unlock();
    for (const auto& id : delivered) (void)spool_->DeleteLater(id);
    // Reported dropped: a restart must not bring it back and deliver it after all.
    for (const auto& id : dropped) (void)spool_->Delete(id);
    l.lock();
  }
  delivered.clear();
}

bool Submitter::send(const Entry& e, std::stop_token stop) {
  const std::string& id = e.id;
  if (e.unencodable) {
    base::log::Warn("attestation not encodable; dropping", {{"request", id}, {"err", *e.unencodable}});
    return true;
  }
  if (!Client) {
    base::log::Warn("ledger unreachable; will retry", {{"request", id}, {"err", "no ledger client"}});
    return false;
  }
  return judge(e, Client(endpoint_, e.body, kDeadline, stop));
}

bool Submitter::judge(const Entry& e, base::Result<int> status) {
  const std::string& id = e.id;
  if (!status) {
    base::log::Warn("ledger unreachable; will retry", {{"request", id}, {"err", status.error()}});
    return false;
  }
  int s = *status;
  if (s < 300) return true;
  if (s == 409) {
    base::log::Warn("receipt dispute or duplicate: node and gateway disagree, or it is already recorded",
                    {{"request", id}});
    return true;
  }
  if (s >= 500 || s == 429 || s == 401 || s == 403) {
    base::log::Warn("ledger did not accept the attestation; will retry", {{"status", StatusLine(s)}, {"request", id}});
    return false;
  }
  base::log::Warn("ledger refused attestation", {{"status", StatusLine(s)}, {"request", id}});
  return true;
}

}  // namespace receipt
