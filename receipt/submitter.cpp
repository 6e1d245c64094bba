#include "receipt/submitter.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "net/client.h"
#include "net/http.h"
#include "pki/http.h"

namespace receipt {

namespace {

constexpr base::Duration kTick = std::chrono::seconds(1);
constexpr base::Duration kDeadline = std::chrono::seconds(5);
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

template <class C>
PostFunc PosterOver(std::shared_ptr<C> client) {
  return [client](const std::string& url, const std::string& body, base::Duration timeout,
                  std::stop_token stop) -> base::Result<int> {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
    req.stop = std::move(stop);
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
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

}  // namespace

PostFunc HTTPPoster(std::shared_ptr<net::Client> client) { return PosterOver(std::move(client)); }
PostFunc HTTPPoster(std::shared_ptr<pki::HTTPClient> client) { return PosterOver(std::move(client)); }

Submitter::~Submitter() {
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
        for (auto& a : opened->values) queue_.push_back(std::make_shared<Entry>(Entry{std::move(a), now, 0, {}}));
        if (!opened->values.empty())
          base::log::Info("attestations from before the restart are queued", {{"count", opened->values.size()}});
      }
    }
    for (int i = 1; i < kSlots; ++i) slots_.emplace_back([this](std::stop_token st) { slot(st); });
    task_ = std::jthread([this](std::stop_token st) { run(st); });
  });
}

void Submitter::Submit(const Attestation& a) {
  init();
  // Spooled before it is queued, so its delivery (and the delete after it) cannot come
  // first, and without the queue's lock, so that spool writes of requests finishing
  // together go out as one.
  if (spool_) {
    if (auto st = spool_->Set(a.receipt.request_id, a); !st)
      base::log::Warn("attestation not spooled", {{"request", a.receipt.request_id}, {"err", st.error()}});
  }
  std::string evicted;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (queue_.size() >= static_cast<size_t>(Max) && !queue_.empty()) {
      evicted = queue_.front()->attestation.receipt.request_id;
      base::log::Warn("attestation queue full; dropping the oldest", {{"request", evicted}});
      queue_.front()->gone = true;
      queue_.pop_front();
    }
    queue_.push_back(std::make_shared<Entry>(Entry{a, clock->Now(), 0, {}}));
  }
  if (spool_ && !evicted.empty()) (void)spool_->Delete(evicted);
  wake();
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
    bool woken = false;
    {
      std::lock_guard<std::mutex> l(wake_mu_);
      woken = wake_pending_;
      wake_pending_ = false;
      if (!woken) wake_src_ = sleep_src;
    }
    if (!woken) {
      std::stop_callback on_stop(stop, [&] { sleep_src.request_stop(); });
      bool ticked = clock->SleepUntil(next_tick, sleep_src.get_token());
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
  }
}

void Submitter::slot(std::stop_token stop) {
  uint64_t seen = 0;
  std::unique_lock l(pass_mu_);
  for (;;) {
    if (!pass_cv_.wait(l, stop, [&] { return pass_ != seen && pass_seats_ > 0; })) return;
    seen = pass_;
    --pass_seats_;
    ++pass_busy_;
    std::function<void()> work = pass_work_;
    l.unlock();
    work();
    l.lock();
    if (--pass_busy_ == 0) pass_cv_.notify_all();
  }
}

void Submitter::flush(std::stop_token stop) {
  base::Time now = clock->Now();
  struct Due {
    std::shared_ptr<Entry> entry;
    Queue::iterator at;  // valid while the entry is not gone
  };
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      Entry& e = **it;
      if (now - e.first > TTL || e.tries >= kMaxTries) {
        base::log::Warn("attestation not delivered; giving up",
                        {{"request", e.attestation.receipt.request_id}, {"tries", e.tries}});
        if (spool_) (void)spool_->Delete(e.attestation.receipt.request_id);
        e.gone = true;
        it = queue_.erase(it);
        continue;
      }
      // Without a usable ledger address nothing is attempted, so no try is counted:
      // the entry waits until it expires.
      if (url_ok_ && !(e.next > now)) due.push_back({*it, it});
      ++it;
    }
  }
  if (due.empty()) return;

  // Eight delivery slots: each takes the next due entry in queue order.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= due.size() || stop.stop_requested()) return;
      const Due& d = due[i];
      bool finished = send(*d.entry, stop);
      std::unique_lock<std::mutex> l(mu_);
      if (d.entry->gone) continue;  // evicted meanwhile; its spool line went with it
      if (finished) {
        d.entry->gone = true;
        queue_.erase(d.at);
        l.unlock();
        // Out of the queue first, so no other pass sends it again; the spool write is
        // left out of the queue's lock.
        if (spool_) (void)spool_->Delete(d.entry->attestation.receipt.request_id);
      } else {
        d.entry->tries++;
        d.entry->next = clock->Now() + RetryDelay(d.entry->tries);
      }
    }
  };
  const int helpers = static_cast<int>(std::min<size_t>(kSlots, due.size())) - 1;
  {
    std::lock_guard l(pass_mu_);
    pass_work_ = worker;
    pass_seats_ = std::min(helpers, static_cast<int>(slots_.size()));
    ++pass_;
  }
  if (helpers > 0) pass_cv_.notify_all();
  worker();
  // Passes never overlap: wait for every slot of this one, joined or not.
  std::unique_lock l(pass_mu_);
  pass_seats_ = 0;
  pass_cv_.wait(l, [&] { return pass_busy_ == 0; });
  pass_work_ = nullptr;
}

bool Submitter::send(const Entry& e, std::stop_token stop) {
  const std::string& id = e.attestation.receipt.request_id;
  auto body = base::json::Encode(e.attestation);
  if (!body) {
    base::log::Warn("attestation not encodable; dropping", {{"request", id}, {"err", body.error()}});
    return true;
  }
  if (!Client) {
    base::log::Warn("ledger unreachable; will retry", {{"request", id}, {"err", "no ledger client"}});
    return false;
  }
  auto status = Client(endpoint_, *body, kDeadline, stop);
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
