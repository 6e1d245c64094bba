/*
 * Keeps a current position in a list of relays and moves it as dial results come in, and ranks
 * relays by timing one dial to each. Keepers report from several threads, so the list, index and
 * failure count change under one mutex. A report must name the current relay to count, which keeps
 * late results about an earlier relay from disturbing the new one.
 */
#include "relay/selector.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/log.h"
#include "pki/identity.h"
#include "relay/conn.h"

namespace relay {

RelayInfo Ranked::Current() {
  std::lock_guard l(mu_);
  if (list_.empty()) return RelayInfo{};
  return list_[i_];
}

void Ranked::OK(const RelayInfo& relay) {
  std::lock_guard l(mu_);
  if (!list_.empty() && list_[i_] == relay) fails_ = 0;
}

void Ranked::Failed(const RelayInfo& relay) {
  RelayInfo from, to;
  std::function<void(const RelayInfo&, const RelayInfo&)> on_switch;
  {
    std::lock_guard l(mu_);
    if (list_.empty() || list_[i_] != relay) return;
    ++fails_;
    // With a single relay the count keeps rising, but there is nowhere to move.
    if (fails_ < Threshold || list_.size() < 2) return;
    from = list_[i_];
    // Wraps around: from index 2 of 3 it goes to 0.
    i_ = (i_ + 1) % list_.size();
    fails_ = 0;
    to = list_[i_];
    // Copied under the lock and called after it is released, so the callback may call back into
    // this object.
    on_switch = OnSwitch;
  }
  base::log::Warn("relay failing; switching", {{"from", from.Addr}, {"to", to.Addr}});
  if (on_switch) on_switch(from, to);
}

void Ranked::Update(std::vector<RelayInfo> list) {
  if (list.empty()) return;
  std::lock_guard l(mu_);
  std::optional<RelayInfo> cur;
  if (!list_.empty()) cur = list_[i_];
  list_ = std::move(list);
  i_ = 0;
  // fails_ is left as it is: with 2 counted and a threshold of 3, one failure of the new first
  // relay switches again.
  if (cur && fails_ == 0) {
    auto it = std::find(list_.begin(), list_.end(), *cur);
    if (it != list_.end()) i_ = static_cast<size_t>(it - list_.begin());
  }
}

std::vector<RelayInfo> Ranked::List() {
  std::lock_guard l(mu_);
  return list_;
}

std::vector<RelayInfo> Rank(std::stop_token stop, const pki::Identity& id,
                            const std::vector<RelayInfo>& relays) {
  constexpr base::Duration kLimit = std::chrono::seconds(3);
  // Connect time per relay; nullopt when it was unreachable.
  std::vector<std::optional<std::chrono::nanoseconds>> took(relays.size());
  {
    // Leaving this block joins the threads, so took is complete before it is read.
    std::vector<std::jthread> tasks;
    tasks.reserve(relays.size());
    for (size_t i = 0; i < relays.size(); ++i) {
      // Each thread writes just its own slot of a vector that is never resized, so no lock is
      // needed.
      tasks.emplace_back([&, i] {
        auto start = std::chrono::steady_clock::now();
        auto conn = Dial(relays[i].Addr, id.RelayConfig(relays[i].ID), base::SystemClock(), kLimit,
                         stop);
        if (!conn) return;
        took[i] = std::chrono::steady_clock::now() - start;
        (*conn)->Close();
      });
    }
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < relays.size(); ++i)
    if (took[i]) order.push_back(i);
  // Stable, so equal times keep the order of the input.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return *took[a] < *took[b]; });
  std::vector<RelayInfo> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(relays[i]);
  return out;
}

}  // namespace relay
