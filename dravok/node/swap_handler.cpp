// The swappable node-API handler: requests in flight counted, drained on a change of
// assignment.
#include <algorithm>
#include <vector>

#include "dravok/node/serve.h"

namespace node {

// An empty handler is stored as null, the state ServeHTTP answers with 503. Requests already
// running keep their own pointer to the old one.
void swapHandler::set(net::Handler h) {
  std::lock_guard l(mu_);
  h_ = h ? std::make_shared<const net::Handler>(std::move(h)) : nullptr;
}

int swapHandler::inflight() const {
  std::lock_guard l(mu_);
  return inflight_;
}

void swapHandler::ServeHTTP(const net::Request& req, net::ResponseWriter& w) {
  // A request that outlives the drain must not outlive the handler it counts on.
  const std::shared_ptr<swapHandler> keep = weak_from_this().lock();
  std::shared_ptr<const net::Handler> h;
  {
    std::lock_guard l(mu_);
    // The copy and the count share one lock with drain(), so a request either finds the handler
    // gone or is counted before drain() looks.
    h = h_;
    if (h) ++inflight_;
  }
  if (!h) return net::WriteError(w, 503, "no model assigned");
  struct done {
    swapHandler* s;
    ~done() {
      std::vector<std::shared_ptr<drainGate>> woken;
      {
        std::lock_guard l(s->mu_);
        if (--s->inflight_ == 0) woken.swap(s->drains_);
      }
      // Opened after mu_ is released, so no gate lock is taken while mu_ is held.
      for (auto& g : woken) g->open(false);
    }
  } guard{this};
  (*h)(req, w);
}

void swapHandler::drainGate::open(bool timed_out) {
  std::lock_guard l(mu);
  // The timer and the last request may both call this; the first one settles expired.
  if (done) return;
  done = true;
  expired = timed_out;
  cv.notify_all();
}

bool swapHandler::drain(base::Duration t) {
  auto g = std::make_shared<drainGate>();
  {
    std::lock_guard l(mu_);
    h_ = nullptr;
    if (inflight_ == 0) return true;
    // Joining under the lock that saw a nonzero count keeps the last request from finishing
    // unnoticed in between.
    drains_.push_back(g);
  }
  base::Timer timer = clock_.AfterFunc(t, [g] { g->open(true); });
  std::unique_lock l(g->mu);
  g->cv.wait(l, [&] { return g->done; });
  const bool clean = !g->expired;
  l.unlock();
  timer.Stop();
  if (!clean) {
    std::lock_guard sl(mu_);
    std::erase(drains_, g);
  }
  return clean;
}

}  // namespace node
