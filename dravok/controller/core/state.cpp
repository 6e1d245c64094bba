// The state file: everything that must survive a restart, in one JSON object written
// atomically after changes and read once at start-up.
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/json_dynamic.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/core/controller.h"
#include "pki/cert.h"

namespace controller {
namespace {

template <class V>
using Member = std::optional<std::map<std::string, V>>;

// The file's one object. A member is absent from the file's object (nullopt) when it
// was missing or null; loading then keeps the controller's own map.
struct controllerState {
  Member<wire::Descriptor> nodes;
  Member<base::Bytes> keys;
  Member<wire::Assignment> assigned;
  Member<base::Time> revoked;
  Member<joinToken> tokens;
  Member<enrollment> enrolled;
  Member<std::string> trust;
  Member<APIKey> api_keys;
  Member<quarantine> quarantined;
  Member<int> clean;
  Member<Account> accounts;
  Member<base::Time> charged;  // IDs not yet safely in the spool; the loader moves them there
  Member<invite> invites;
  Member<std::string> owners;
  Member<NodeEarnings> node_earnings;
  Member<std::vector<NodeDay>> node_days;
  Member<double> key_spent;
  Member<base::Time> key_last_used;
  Member<recoveryRecord> recovery;
  Member<Payout> payouts;
  Member<TenantLimits> limits;
  Member<dayTokens> tokens_day;
  Member<earnRec> earn_requests;
  Member<ledgerSeen> ledger_ahead;
  uint64_t ledger_next = 0;
  int64_t ledger_dnext = 0;
  Member<AttestRecord> attest_refs;
  Member<std::string> attest_cur;
  Member<Measurement> measurements;
  Member<double> avail;

  BASE_JSON_FIELDS(Field("nodes", &controllerState::nodes), Field("keys", &controllerState::keys),
                   Field("assigned", &controllerState::assigned),
                   Field("revoked", &controllerState::revoked, OmitEmpty),
                   Field("tokens", &controllerState::tokens, OmitEmpty),
                   Field("enrolled", &controllerState::enrolled, OmitEmpty),
                   Field("trust", &controllerState::trust, OmitEmpty),
                   Field("api_keys", &controllerState::api_keys, OmitEmpty),
                   Field("quarantined", &controllerState::quarantined, OmitEmpty),
                   Field("clean", &controllerState::clean, OmitEmpty),
                   Field("accounts", &controllerState::accounts, OmitEmpty),
                   Field("charged", &controllerState::charged, OmitEmpty),
                   Field("invites", &controllerState::invites, OmitEmpty),
                   Field("owners", &controllerState::owners, OmitEmpty),
                   Field("node_earnings", &controllerState::node_earnings, OmitEmpty),
                   Field("node_days", &controllerState::node_days, OmitEmpty),
                   Field("key_spent", &controllerState::key_spent, OmitEmpty),
                   Field("key_last_used", &controllerState::key_last_used, OmitEmpty),
                   Field("recovery", &controllerState::recovery, OmitEmpty),
                   Field("payouts", &controllerState::payouts, OmitEmpty),
                   Field("limits", &controllerState::limits, OmitEmpty),
                   Field("tokens_day", &controllerState::tokens_day, OmitEmpty),
                   Field("earn_requests", &controllerState::earn_requests, OmitEmpty),
                   Field("ledger_ahead", &controllerState::ledger_ahead, OmitEmpty),
                   Field("ledger_next", &controllerState::ledger_next, OmitEmpty),
                   Field("ledger_dnext", &controllerState::ledger_dnext, OmitEmpty),
                   Field("attest_refs", &controllerState::attest_refs, OmitEmpty),
                   Field("attest_cur", &controllerState::attest_cur, OmitEmpty),
                   Field("measurements", &controllerState::measurements, OmitEmpty),
                   Field("avail", &controllerState::avail, OmitEmpty));
};

// For a member written even when empty.
template <class V>
Member<V> Always(const std::map<std::string, V>& m) {
  return m;
}
// For a member left out when empty.
template <class V>
Member<V> UnlessEmpty(const std::map<std::string, V>& m) {
  if (m.empty()) return std::nullopt;
  return m;
}
// Replaces the controller's map by the file's when the file has one.
template <class V>
void Take(Member<V>& from, std::map<std::string, V>& to) {
  if (from) to = std::move(*from);
}

// State files hold every node's descriptor and can grow to many MiB.
constexpr size_t kMaxStateBytes = size_t{1} << 32;

}  // namespace

base::Status Controller::saveLocked(const Lock& held) {
  assertHeld(held);
  if (StatePath.empty()) {
    // Nowhere to write the queued lines either.
    journalQueue.clear();
    payoutQueue.clear();
    return base::Ok();
  }
  controllerState st;
  st.nodes = Always(nodes);
  st.keys = Always(keys);
  st.assigned = Always(assigned);
  st.revoked = UnlessEmpty(revoked);
  st.tokens = UnlessEmpty(tokens);
  st.enrolled = UnlessEmpty(enrolled);
  st.trust = UnlessEmpty(trust);
  st.api_keys = UnlessEmpty(apiKeys);
  st.quarantined = UnlessEmpty(quarantined);
  st.clean = UnlessEmpty(clean);
  if (!accounts.empty()) {
    // The journal holds the entries; the file carries none.
    st.accounts.emplace();
    for (const auto& [tenant, acct] : accounts) {
      Account copy = acct;
      copy.Log.clear();
      copy.sink = nullptr;
      st.accounts->emplace(tenant, std::move(copy));
    }
  }
  st.invites = UnlessEmpty(invites);
  st.owners = UnlessEmpty(owners);
  st.node_earnings = UnlessEmpty(nodeEarn);
  st.node_days = UnlessEmpty(nodeDays);
  st.key_spent = UnlessEmpty(keySpent);
  st.key_last_used = UnlessEmpty(keyLastUsed);
  st.recovery = UnlessEmpty(recovery);
  st.payouts = UnlessEmpty(payouts);
  st.limits = UnlessEmpty(limits);
  st.tokens_day = UnlessEmpty(tokDay);
  st.earn_requests = UnlessEmpty(earnReq);
  st.ledger_ahead = UnlessEmpty(ahead);
  st.ledger_next = ledgerNext;
  st.ledger_dnext = ledgerDNext;
  st.attest_refs = UnlessEmpty(attestRefs);
  st.attest_cur = UnlessEmpty(attestCur);
  st.measurements = UnlessEmpty(measurements);
  st.avail = UnlessEmpty(avail);
  // Charged IDs of batches not yet in the spool, and all of them while the spool has no file.
  if (!chargedNew.empty() || (charged && chargedPath.empty() && charged->Len() > 0)) {
    st.charged = chargedNew;
    if (charged && chargedPath.empty()) {
      charged->Range([&](const std::string& id, const base::Time& at) {
        st.charged->emplace(id, at);
        return true;
      });
    }
  }

  std::string text = BASE_TRY(base::json::EncodeIndent(st, "", " "));
  BASE_TRY(base::WriteFileAtomic(StatePath, text, base::kModePrivate));
  if (durableHook) durableHook("state");
  // The changes are durable: their journal and payout-log lines may go out now.
  flushQueuedLocked(held);
  return base::Ok();
}

base::Status Controller::LoadState(const std::filesystem::path& path) {
  {
    Lock held(mu);
    StatePath = path.string();
  }
  auto read = base::ReadFileIfExists(path, kMaxStateBytes);
  if (!read) return base::Err(read.error());
  if (!read->has_value()) return base::Ok();

  controllerState st;
  if (auto decoded = base::json::DecodeInto(**read, st); !decoded) {
    return base::Err(base::StrCat("controller state ", path.string(), ": ", decoded.error().message()));
  }
  read->reset();

  Lock held(mu);
  if (st.keys) {
    for (const auto& [id, key] : *st.keys) {
      // A key of another length cannot be the node's Ed25519 key whatever its hash says.
      if (key.size() != 32 || pki::ID(key) != id) {
        return base::Err(base::StrCat("controller state ", path.string(), ": key for ", id, " does not match its ID"));
      }
    }
  }

  Take(st.nodes, nodes);
  Take(st.keys, keys);
  Take(st.assigned, assigned);
  Take(st.revoked, revoked);
  Take(st.tokens, tokens);
  Take(st.enrolled, enrolled);
  Take(st.trust, trust);
  Take(st.api_keys, apiKeys);
  Take(st.quarantined, quarantined);
  Take(st.clean, clean);
  if (st.accounts) {
    accounts = std::move(*st.accounts);
    for (auto& [tenant, acct] : accounts) acct.sink = journalSink(tenant);
    loadJournalTailLocked(held);
  }
  if (st.charged && !st.charged->empty()) {
    // The IDs stay in the state file until the spool holds them on disk.
    chargedNew = std::move(*st.charged);
    spoolChargedLocked(held);
  }
  Take(st.invites, invites);
  Take(st.owners, owners);
  Take(st.node_earnings, nodeEarn);
  Take(st.node_days, nodeDays);
  Take(st.key_spent, keySpent);
  Take(st.key_last_used, keyLastUsed);
  Take(st.recovery, recovery);
  Take(st.payouts, payouts);
  Take(st.limits, limits);
  Take(st.tokens_day, tokDay);
  Take(st.earn_requests, earnReq);
  Take(st.ledger_ahead, ahead);
  ledgerNext = st.ledger_next;
  ledgerDNext = st.ledger_dnext;
  Take(st.attest_refs, attestRefs);
  Take(st.attest_cur, attestCur);
  Take(st.measurements, measurements);
  Take(st.avail, avail);

  base::Time now = Now();
  for (const auto& [id, d] : nodes) seen[id] = now;
  for (const auto& [id, a] : assigned) assignedAt[id] = now;
  base::log::Info("controller state loaded", {{"nodes", nodes.size()}, {"assignments", assigned.size()}});
  return base::Ok();
}

}  // namespace controller
