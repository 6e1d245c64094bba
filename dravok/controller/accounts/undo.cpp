#include "dravok/controller/accounts/undo.h"

namespace controller {

namespace {
template <class V>
void Remember(std::map<std::string, std::optional<V>>& copies, const std::map<std::string, V>& from,
              const std::string& key) {
  if (copies.contains(key)) return;
  auto it = from.find(key);
  copies.emplace(key, it == from.end() ? std::nullopt : std::optional<V>(it->second));
}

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
}  // namespace

void Undo::account(const std::string& tenant) { Remember(accounts_, c_.accounts, tenant); }

void Undo::payout(const std::string& id) { Remember(payouts_, c_.payouts, id); }

void Undo::tokens() {
  if (!tokens_) tokens_ = c_.tokens;
}

void Undo::apiKey(const std::string& id) { Remember(keys_, c_.apiKeys, id); }

void Undo::addedKey(const std::string& id) { keys_.try_emplace(id, std::nullopt); }

void Undo::invite(const std::string& hash) { Remember(invites_, c_.invites, hash); }

void Undo::recovery(const std::string& tenant) { Remember(recovery_, c_.recovery, tenant); }

void Undo::owner(const std::string& node) { Remember(owners_, c_.owners, node); }

base::Status Undo::save() {
  auto st = c_.saveLocked(held_);
  if (!st) restore();
  return st;
}

void Undo::restore() {
  PutBack(accounts_, c_.accounts);
  PutBack(payouts_, c_.payouts);
  PutBack(keys_, c_.apiKeys);
  PutBack(invites_, c_.invites);
  PutBack(recovery_, c_.recovery);
  PutBack(owners_, c_.owners);
  if (tokens_) c_.tokens = std::move(*tokens_);
  tokens_.reset();
  if (c_.journalQueue.size() > journal_) c_.journalQueue.resize(journal_);
  if (c_.payoutQueue.size() > payout_log_) c_.payoutQueue.resize(payout_log_);
}

}  // namespace controller
