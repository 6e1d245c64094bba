/*
 * Copies records before a route changes them, so that a failed save can put them back. The route
 * builds an Undo while holding the controller's lock, names each record, changes it and then calls
 * save. Each kind of record has two sets of copies: before, taken at the first naming and used by
 * restore, and after, taken when save starts and compared by untouchedSince. Queued journal and
 * payout lines are matched to the change by its tag instead.
 */
#include "dravok/controller/accounts/undo.h"

#include <algorithm>

#include "dravok/controller/core/savecache.h"

namespace controller {

namespace {

// An empty copy means the record did not exist, so it is erased; a full one is written back even
// if the record has since been removed. Clearing the copies makes a second restore do nothing
// here.
template <class V>
void PutBack(std::map<std::string, std::optional<V>>& copies, std::map<std::string, V>& to) {
  for (auto& [key, copy] : copies) {
    if (copy) {
      to.insert_or_assign(key, std::move(*copy));
    } else {
      to.erase(key);
    }
  }
  copies.clear();
}

template <class V>
void Snapshot(std::map<std::string, std::optional<V>>& after, const std::map<std::string, std::optional<V>>& before,
              const std::map<std::string, V>& live) {
  after.clear();
  for (const auto& [key, copy] : before) {
    auto it = live.find(key);
    after.emplace(key, it == live.end() ? std::nullopt : std::optional<V>(it->second));
  }
}

template <class V>
bool Untouched(const std::map<std::string, std::optional<V>>& after, const std::map<std::string, V>& live) {
  for (const auto& [key, copy] : after) {
    auto it = live.find(key);
    // A record absent both then and now counts as untouched; one that appeared, vanished or
    // differs in content does not.
    if (it == live.end() ? copy.has_value() : !copy || !savecache::Same(*copy, it->second)) return false;
  }
  return true;
}

template <class Q>
void DropTagged(std::vector<Q>& queue, uint64_t tag) {
  std::erase_if(queue, [tag](const Q& q) { return q.change == tag; });
}

}  // namespace

Undo::Undo(Controller& c, const Lock& held) : c_(c), held_(held), tag_(++c.changeCount), outer_(c.changeTag) {
  c_.changeTag = tag_;
}

Undo::~Undo() {
  // After save the current tag is already the outer one, or that of another change made meanwhile,
  // which must not be overwritten.
  if (c_.changeTag == tag_) c_.changeTag = outer_;
}

template <class V>
void Undo::remember(Copies<V>& copies, const std::map<std::string, V>& from, const std::string& kind,
                    const std::string& key) {
  // The first copy wins. If a note goes from a to b to c with the key named before each step,
  // restore still gives a.
  if (copies.before.contains(key)) return;
  names_.insert(kind + ":" + key);
  auto it = from.find(key);
  copies.before.emplace(key, it == from.end() ? std::nullopt : std::optional<V>(it->second));
}

void Undo::account(const std::string& tenant) { remember(accounts_, c_.books.accounts, "account", tenant); }

void Undo::payout(const std::string& id) { remember(payouts_, c_.books.payouts, "payout", id); }

void Undo::tokens() {
  names_.insert("tokens");
  if (!tokens_) tokens_ = c_.oneTime.tokens;
}

void Undo::apiKey(const std::string& id) { remember(keys_, c_.books.apiKeys, "key", id); }

void Undo::addedKey(const std::string& id) {
  names_.insert("key:" + id);
  keys_.before.try_emplace(id, std::nullopt);
}

void Undo::invite(const std::string& hash) { remember(invites_, c_.books.invites, "invite", hash); }

void Undo::recovery(const std::string& tenant) { remember(recovery_, c_.books.recovery, "recovery", tenant); }

void Undo::owner(const std::string& node) { remember(owners_, c_.books.owners, "owner", node); }

void Undo::quarantine(const std::string& node) { remember(quarantines_, c_.books.quarantined, "quarantine", node); }

void Undo::chargedKey(const std::string& key, base::Time at) {
  // Only a key this change inserted is listed for removal; one that was already there belongs to
  // an earlier charge and stays on restore.
  if (c_.chargedNew.emplace(key, at).second) chargedKeys_.push_back(key);
}

base::Status Undo::save(std::stop_token stop) {
  // Lines queued from here on (other callers' while this one waits) are not this change's.
  c_.changeTag = outer_;
  // Taken before saveLocked, because other callers can change the same records while this save
  // waits, and untouchedSince has to notice that.
  Snapshot(accounts_.after, accounts_.before, c_.books.accounts);
  Snapshot(payouts_.after, payouts_.before, c_.books.payouts);
  Snapshot(keys_.after, keys_.before, c_.books.apiKeys);
  Snapshot(invites_.after, invites_.before, c_.books.invites);
  Snapshot(recovery_.after, recovery_.before, c_.books.recovery);
  Snapshot(owners_.after, owners_.before, c_.books.owners);
  Snapshot(quarantines_.after, quarantines_.before, c_.books.quarantined);
  if (tokens_) tokensAfter_ = c_.oneTime.tokens;
  return c_.saveLocked(held_, this, std::move(stop));
}

bool Undo::untouchedSince() const {
  return Untouched(accounts_.after, c_.books.accounts) && Untouched(payouts_.after, c_.books.payouts) &&
         Untouched(keys_.after, c_.books.apiKeys) && Untouched(invites_.after, c_.books.invites) &&
         Untouched(recovery_.after, c_.books.recovery) && Untouched(owners_.after, c_.books.owners) &&
         Untouched(quarantines_.after, c_.books.quarantined) &&
         (!tokensAfter_ || savecache::Same(*tokensAfter_, c_.oneTime.tokens));
}

void Undo::restore() {
  PutBack(accounts_.before, c_.books.accounts);
  PutBack(payouts_.before, c_.books.payouts);
  PutBack(keys_.before, c_.books.apiKeys);
  PutBack(invites_.before, c_.books.invites);
  PutBack(recovery_.before, c_.books.recovery);
  PutBack(owners_.before, c_.books.owners);
  PutBack(quarantines_.before, c_.books.quarantined);
  if (tokens_) c_.oneTime.tokens = std::move(*tokens_);
  tokens_.reset();
  for (const auto& key : chargedKeys_) c_.chargedNew.erase(key);
  chargedKeys_.clear();
  DropTagged(c_.journalQueue, tag_);
  DropTagged(c_.payoutQueue, tag_);
}

}  // namespace controller
