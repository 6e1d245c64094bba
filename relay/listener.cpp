/*
 * Runs a pool of keeper threads that each dial the selected relay, park a connection there and
 * wait for its word. On "GO" the keeper acknowledges and queues the connection, then blocks until
 * Accept takes it, and only then parks a new one. A single stop source, fired by Close or by the
 * caller's token, ends the dialing, the parked reads, the waits and the back-off sleeps.
 */
#include "relay/listener.h"

#include <algorithm>

#include "base/log.h"
#include "pki/identity.h"

namespace relay {

namespace {

constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(5);
constexpr base::Duration kAnswerTimeout = std::chrono::seconds(3);
constexpr base::Duration kBackoffMin = std::chrono::seconds(1);
constexpr base::Duration kBackoffMax = std::chrono::seconds(10);
constexpr size_t kLineLimit = 2048;

}  // namespace

std::unique_ptr<Listener> ListenVia(std::stop_token ctx, std::shared_ptr<pki::Identity> id,
                                    std::shared_ptr<Selector> sel, int pool,
                                    std::shared_ptr<DirectPath> direct, base::Clock* clock) {
  std::unique_ptr<Listener> l(new Listener(std::move(id), std::move(sel), pool, std::move(direct),
                                           clock ? *clock : base::SystemClock()));
  // The callback holds its own copy of the stop source, which shares state with life_, so it does
  // not need to reach into the Listener.
  std::stop_source life = l->life_;
  l->parent_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx, std::function<void()>([life]() mutable { life.request_stop(); }));
  std::lock_guard g(l->close_mu_);
  for (int i = 0; i < l->pool_; ++i) {
    Listener* self = l.get();
    std::stop_token t = l->life_.get_token();
    l->keepers_.emplace_back([self, t] { self->keep(t); });
  }
  return l;
}

Listener::Listener(std::shared_ptr<pki::Identity> id, std::shared_ptr<Selector> sel, int pool,
                   std::shared_ptr<DirectPath> direct, base::Clock& clock)
    : id_(std::move(id)), sel_(std::move(sel)), direct_(std::move(direct)), clock_(clock),
      pool_(pool) {}

Listener::~Listener() { Close(); }

base::Status Listener::Close() {
  // The stop comes before the joins, since keepers run until they see it. A second caller waits on
  // the mutex until the first has joined them all.
  life_.request_stop();
  std::lock_guard g(close_mu_);
  for (auto& t : keepers_)
    if (t.joinable()) t.join();
  keepers_.clear();
  return base::Ok();
}

relayAddr Listener::Addr() { return relayAddr{sel_->Current().Addr}; }

base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  std::stop_token stop = life_.get_token();
  std::unique_lock l(mu_);
  cv_.wait(l, stop, [&] { return !queue_.empty(); });
  // Checked after the wait so that a closed listener fails even with connections still queued;
  // their keepers close those.
  if (stop.stop_requested()) return base::Err(std::string(kErrClosed));
  Pending* p = queue_.front();
  queue_.pop_front();
  p->taken = true;
  std::unique_ptr<Conn> conn = std::move(p->conn);
  cv_.notify_all();
  return conn;
}

void Listener::handOver(std::stop_token stop, std::unique_ptr<Conn> conn) {
  // Pending lives on this keeper's stack, so its pointer must leave queue_ before the function
  // returns: either Accept popped it and set taken, or it is erased below.
  Pending p{std::move(conn)};
  std::unique_lock l(mu_);
  queue_.push_back(&p);
  // Accept callers and keepers wait on the same condition variable, so waking just one could wake
  // the wrong side.
  cv_.notify_all();
  cv_.wait(l, stop, [&] { return p.taken; });
  if (p.taken) return;
  std::erase(queue_, &p);
  l.unlock();
  p.conn->Close();
}

void Listener::keep(std::stop_token stop) {
  base::Duration backoff = kBackoffMin;
  while (!stop.stop_requested()) {
    RelayInfo r = sel_->Current();
    Offer o = offer(stop, r);
    if (o.conn) {
      handOver(stop, std::move(o.conn));
      backoff = kBackoffMin;
      continue;
    }
    // The selector has moved to another relay in the meantime, so that one is tried at once with a
    // fresh back-off.
    if (sel_->Current() != r) {
      backoff = kBackoffMin;
      continue;
    }
    if (stop.stop_requested() || o.refresh) continue;
    base::log::Warn("relay unreachable; retrying",
                    {{"relay", r.Addr}, {"err", o.err}, {"in", backoff}});
    if (!clock_.SleepFor(backoff, stop)) continue;
    // Repeated failures wait 1, 2, 4, 8 and then 10 seconds each time.
    backoff = std::min(backoff * 2, kBackoffMax);
  }
}

Listener::Offer Listener::offer(std::stop_token stop, const RelayInfo& r) {
  Offer out;
  // Without a known ID, the peer is checked for the relay role instead of one particular identity.
  pki::TLSConfig config = r.ID.empty() ? id_->ClientConfig(pki::ExpectRole("relay"))
                                       : id_->RelayConfig(r.ID);
  auto dialed = Dial(r.Addr, config, clock_, kHandshakeTimeout, stop);
  if (!dialed) {
    sel_->Failed(r);
    out.err = dialed.error();
    return out;
  }
  // A completed dial is what counts for the selector; later protocol errors on this connection are
  // not reported to it as failures.
  sel_->OK(r);
  std::unique_ptr<Conn> conn = std::move(*dialed);
  Conn* raw = conn.get();
  // While parked, the connection closes with the listener.
  auto watch = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([raw] { raw->Close(); }));

  if (auto st = conn->Write("LISTEN\n"); !st) {
    conn->Close();
    out.err = st.error();
    return out;
  }
  // Silence until this deadline is normal and leads to a new parked connection without back-off.
  conn->SetReadDeadline(clock_.Now() + Refresh);
  auto line = readLine(*conn, kLineLimit);
  if (!line) {
    conn->Close();
    if (IsTimeout(line.error()))
      out.refresh = true;
    else
      out.err = line.error();
    return out;
  }
  if (line->starts_with("PUNCH ")) {
    std::string_view cands = std::string_view(*line).substr(6);
    if (direct_) {
      direct_->answerPunch(stop, *conn, r.Addr, cands);
    } else {
      conn->SetDeadline(clock_.Now() + kAnswerTimeout);
      (void)conn->Write("CANDS \n");
    }
    conn->Close();
    out.refresh = true;
    return out;
  }
  if (*line == "GO") {
    conn->SetDeadline(clock_.Now() + kAnswerTimeout);
    if (auto st = conn->Write("ACK\n"); !st) {
      conn->Close();
      out.err = st.error();
      return out;
    }
    // The 3-second limit covers only the ACK; left in place it would cut off the gateway's stream.
    conn->SetDeadline(std::nullopt);
    // Destroying the callback waits for one already running on another thread, so after this line
    // a stop cannot close the connection through raw. From here handOver closes it if the listener
    // ends first.
    watch.reset();
    out.conn = std::move(conn);
    return out;
  }
  conn->Close();
  out.err = base::Error("relay: " + *line);
  return out;
}

}  // namespace relay
