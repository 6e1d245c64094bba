// The state file: everything that must survive a restart, in one JSON object written
// atomically after changes and read once at start-up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_dynamic.h"
#include "base/log.h"
#include "base/strings.h"
#include "dravok/controller/accounts/undo.h"
#include "dravok/controller/core/controller.h"
#include "dravok/controller/core/savecache.h"
#include "pki/cert.h"

namespace controller {
namespace {

template <class V>
using Member = std::optional<std::map<std::string, V>>;

// A live map encoded where it stands, without a copy; null when absent. Accounts are
// written without their in-memory entry logs, as the file holds them.
template <class V>
struct MapView {
  const std::map<std::string, V>* map = nullptr;
};

// The file's one object, over the kind of member it holds: Member when it is read (a
// member is absent (nullopt) when it was missing or null, and loading then keeps the
// controller's own map), MapView when memory is encoded in one pass.
template <template <class> class M>
struct stateOf {
  M<wire::Descriptor> nodes;
  M<base::Bytes> keys;
  M<wire::Assignment> assigned;
  M<base::Time> revoked;
  M<joinToken> tokens;
  M<enrollment> enrolled;
  M<std::string> trust;
  M<APIKey> api_keys;
  M<quarantine> quarantined;
  M<int> clean;
  M<Account> accounts;
  M<base::Time> charged;  // IDs not yet safely in the spool; the loader moves them there
  M<invite> invites;
  M<std::string> owners;
  M<NodeEarnings> node_earnings;
  M<std::vector<NodeDay>> node_days;
  M<double> key_spent;
  M<base::Time> key_last_used;
  M<recoveryRecord> recovery;
  M<Payout> payouts;
  M<TenantLimits> limits;
  M<dayTokens> tokens_day;
  M<earnRec> earn_requests;
  M<ledgerSeen> ledger_ahead;
  uint64_t ledger_next = 0;
  int64_t ledger_dnext = 0;
  M<AttestRecord> attest_refs;
  M<std::string> attest_cur;
  M<Measurement> measurements;
  M<double> avail;
  std::optional<int64_t> journal_end;  // the journal's length this state covers
  std::optional<int64_t> payout_end;   // the payout log's length this state covers
  std::optional<ChargedMark> charged_last;  // the newest ID the charged-request spool holds

  BASE_JSON_FIELDS(Field("nodes", &stateOf::nodes), Field("keys", &stateOf::keys),
                   Field("assigned", &stateOf::assigned),
                   Field("revoked", &stateOf::revoked, OmitEmpty),
                   Field("tokens", &stateOf::tokens, OmitEmpty),
                   Field("enrolled", &stateOf::enrolled, OmitEmpty),
                   Field("trust", &stateOf::trust, OmitEmpty),
                   Field("api_keys", &stateOf::api_keys, OmitEmpty),
                   Field("quarantined", &stateOf::quarantined, OmitEmpty),
                   Field("clean", &stateOf::clean, OmitEmpty),
                   Field("accounts", &stateOf::accounts, OmitEmpty),
                   Field("charged", &stateOf::charged, OmitEmpty),
                   Field("invites", &stateOf::invites, OmitEmpty),
                   Field("owners", &stateOf::owners, OmitEmpty),
                   Field("node_earnings", &stateOf::node_earnings, OmitEmpty),
                   Field("node_days", &stateOf::node_days, OmitEmpty),
                   Field("key_spent", &stateOf::key_spent, OmitEmpty),
                   Field("key_last_used", &stateOf::key_last_used, OmitEmpty),
                   Field("recovery", &stateOf::recovery, OmitEmpty),
                   Field("payouts", &stateOf::payouts, OmitEmpty),
                   Field("limits", &stateOf::limits, OmitEmpty),
                   Field("tokens_day", &stateOf::tokens_day, OmitEmpty),
                   Field("earn_requests", &stateOf::earn_requests, OmitEmpty),
                   Field("ledger_ahead", &stateOf::ledger_ahead, OmitEmpty),
                   Field("ledger_next", &stateOf::ledger_next, OmitEmpty),
                   Field("ledger_dnext", &stateOf::ledger_dnext, OmitEmpty),
                   Field("attest_refs", &stateOf::attest_refs, OmitEmpty),
                   Field("attest_cur", &stateOf::attest_cur, OmitEmpty),
                   Field("measurements", &stateOf::measurements, OmitEmpty),
                   Field("avail", &stateOf::avail, OmitEmpty),
                   Field("journal_end", &stateOf::journal_end, OmitEmpty),
                   Field("payout_end", &stateOf::payout_end, OmitEmpty),
                   Field("charged_last", &stateOf::charged_last, OmitEmpty));
};

using controllerState = stateOf<Member>;
using stateView = stateOf<MapView>;

}  // namespace
}  // namespace controller

template <class V>
struct base::json::Adapter<controller::MapView<V>> {
  static base::Status Encode(Writer& w, const controller::MapView<V>& v) {
    if (!v.map) {
      w.Null();
      return base::Ok();
    }
    if constexpr (std::is_same_v<V, controller::Account>) {
      w.BeginObject();
      for (const auto& [tenant, acct] : *v.map) {
        w.Key(tenant);
        BASE_TRY(Saved(w, acct));
      }
      w.EndObject();
      return base::Ok();
    } else {
      return EncodeTo(w, *v.map);
    }
  }
  static bool IsEmpty(const controller::MapView<V>& v) { return !v.map || v.map->empty(); }

 private:
  // An account as the file holds it: every member but the entry log (left out when
  // empty, so the text is what encoding a copy without the log gives).
  static base::Status Saved(Writer& w, const controller::Account& a) {
    w.BeginObject();
    base::Status st = base::Ok();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (!st || field.name == "log") return;
            const auto& member = a.*(field.member);
            if (field.omit_empty() && detail::IsEmpty(member)) return;
            w.Key(field.name);
            st = detail::Encode(w, member, field.null_if_empty());
          };
          (one(f), ...);
        },
        controller::Account::JsonFields());
    if (!st) return st;
    w.EndObject();
    return base::Ok();
  }
};

namespace controller {
namespace {

// Replaces the controller's map by the file's when the file has one.
template <class V>
void Take(Member<V>& from, std::map<std::string, V>& to) {
  if (from) to = std::move(*from);
}

// Runs the tasks on up to `threads` threads (the caller's among them) and returns when
// all are done.
void RunSideBySide(const std::vector<std::function<void()>>& tasks, unsigned threads) {
  const size_t n = std::min<size_t>({tasks.size(), threads, std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < tasks.size(); i = next++) tasks[i]();
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < n; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
}

// State files hold every node's descriptor and can grow to many MiB.
constexpr size_t kMaxStateBytes = size_t{1} << 32;

}  // namespace

// The saved records' encoded forms, one cache per member of the file's object.
struct SaveCache {
  template <class V>
  using Member = savecache::Member<V>;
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
  Member<AttestRecord> attest_refs;
  Member<std::string> attest_cur;
  Member<Measurement> measurements;
  Member<double> avail;

  // Visits each cache with the controller's map it mirrors.
  template <class F>
  void Each(Controller& c, F&& f) {
    f(nodes, c.nodes);
    f(keys, c.keys);
    f(assigned, c.assigned);
    f(revoked, c.revoked);
    f(tokens, c.tokens);
    f(enrolled, c.enrolled);
    f(trust, c.trust);
    f(api_keys, c.books.apiKeys);
    f(quarantined, c.books.quarantined);
    f(clean, c.books.clean);
    f(accounts, c.books.accounts);
    f(invites, c.books.invites);
    f(owners, c.books.owners);
    f(node_earnings, c.books.nodeEarn);
    f(node_days, c.books.nodeDays);
    f(key_spent, c.books.keySpent);
    f(key_last_used, c.books.keyLastUsed);
    f(recovery, c.books.recovery);
    f(payouts, c.books.payouts);
    f(limits, c.limits);
    f(tokens_day, c.tokDay);
    f(earn_requests, c.earnReq);
    f(ledger_ahead, c.ahead);
    f(attest_refs, c.attestRefs);
    f(attest_cur, c.attestCur);
    f(measurements, c.measurements);
    f(avail, c.avail);
  }

  // The state file's text, laid out as EncodeIndent(state, "", " ") lays it out.
  // Into out (emptied first; its room is kept from one save to the next).
  base::Status Text(const SaveBatch& rest, size_t size, std::string& out) const {
    out.clear();
    out.reserve(size);
    out += "{";
    bool first = true;
    auto name = [&](std::string_view n) {
      out += first ? "\n " : ",\n ";
      first = false;
      base::json::AppendQuoted(out, n);
      out += ": ";
    };
    auto always = [&](std::string_view n, const auto& m) {
      name(n);
      m.Append(out);
    };
    auto unless_empty = [&](std::string_view n, const auto& m) {
      if (!m.empty()) always(n, m);
    };
    always("nodes", nodes);
    always("keys", keys);
    always("assigned", assigned);
    unless_empty("revoked", revoked);
    unless_empty("tokens", tokens);
    unless_empty("enrolled", enrolled);
    unless_empty("trust", trust);
    unless_empty("api_keys", api_keys);
    unless_empty("quarantined", quarantined);
    unless_empty("clean", clean);
    unless_empty("accounts", accounts);
    if (rest.charged) {
      name("charged");
      std::string compact = BASE_TRY(base::json::Encode(*rest.charged));
      out += BASE_TRY(base::json::Indent(compact, " ", " "));
    }
    unless_empty("invites", invites);
    unless_empty("owners", owners);
    unless_empty("node_earnings", node_earnings);
    unless_empty("node_days", node_days);
    unless_empty("key_spent", key_spent);
    unless_empty("key_last_used", key_last_used);
    unless_empty("recovery", recovery);
    unless_empty("payouts", payouts);
    unless_empty("limits", limits);
    unless_empty("tokens_day", tokens_day);
    unless_empty("earn_requests", earn_requests);
    unless_empty("ledger_ahead", ledger_ahead);
    if (rest.ledger_next != 0) {
      name("ledger_next");
      out += std::to_string(rest.ledger_next);
    }
    if (rest.ledger_dnext != 0) {
      name("ledger_dnext");
      out += std::to_string(rest.ledger_dnext);
    }
    unless_empty("attest_refs", attest_refs);
    unless_empty("attest_cur", attest_cur);
    unless_empty("measurements", measurements);
    unless_empty("avail", avail);
    name("journal_end");
    out += std::to_string(rest.journal_end);
    name("payout_end");
    out += std::to_string(rest.payout_end);
    if (rest.charged_last) {
      name("charged_last");
      std::string compact = BASE_TRY(base::json::Encode(*rest.charged_last));
      out += BASE_TRY(base::json::Indent(compact, " ", " "));
    }
    out += "\n}";
    return base::Ok();
  }

  std::string text;  // the writer's buffer for the file's text
};

base::Result<std::string> Controller::encodeStateLocked(const Lock& held) {
  assertHeld(held);
  stateView st;
  auto view = [](const auto& m) { return MapView<typename std::decay_t<decltype(m)>::mapped_type>{&m}; };
  // nodes, keys and assigned are written even when empty, the others left out then.
  st.nodes = view(nodes);
  st.keys = view(keys);
  st.assigned = view(assigned);
  st.revoked = view(revoked);
  st.tokens = view(tokens);
  st.enrolled = view(enrolled);
  st.trust = view(trust);
  st.api_keys = view(books.apiKeys);
  st.quarantined = view(books.quarantined);
  st.clean = view(books.clean);
  st.accounts = view(books.accounts);
  st.invites = view(books.invites);
  st.owners = view(books.owners);
  st.node_earnings = view(books.nodeEarn);
  st.node_days = view(books.nodeDays);
  st.key_spent = view(books.keySpent);
  st.key_last_used = view(books.keyLastUsed);
  st.recovery = view(books.recovery);
  st.payouts = view(books.payouts);
  st.limits = view(limits);
  st.tokens_day = view(tokDay);
  st.earn_requests = view(earnReq);
  st.ledger_ahead = view(ahead);
  st.ledger_next = ledgerNext;
  st.ledger_dnext = ledgerDNext;
  st.attest_refs = view(attestRefs);
  st.attest_cur = view(attestCur);
  st.measurements = view(measurements);
  st.avail = view(avail);
  const auto charged_ids = chargedMemberLocked(held);
  if (charged_ids) st.charged = view(*charged_ids);
  if (int64_t end = journalDurable.load(); end >= 0) st.journal_end = end;
  if (int64_t end = payoutDurable.load(); end >= 0) st.payout_end = end;
  st.charged_last = chargedLast;
  return base::json::EncodeIndent(st, "", " ");
}

std::optional<std::map<std::string, base::Time>> Controller::chargedMemberLocked(const Lock& held) const {
  assertHeld(held);
  // Charged IDs of batches not yet in the spool, and all of them while the spool has no file.
  const bool memory_only = charged && chargedPath.empty() && charged->Len() > 0;
  if (chargedNew.empty() && !memory_only) return std::nullopt;
  std::map<std::string, base::Time> out = chargedNew;
  if (memory_only) {
    charged->Range([&](const std::string& id, const base::Time& at) {
      out.emplace(id, at);
      return true;
    });
  }
  return out;
}

// Saves are group commits. A caller asks for a save of what memory holds now and waits
// (on saveCv, which lets mu go) until a save that covers its request is on disk; when
// no save is in progress it becomes the writer itself. The writer takes what it needs
// under mu: each changed record's copy (unchanged records keep their bytes from the
// last save), the charged IDs and the queued journal and payout-log lines, and so
// covers every change asked for until then. It then lets mu go while it encodes the
// changed records, appends and flushes the journal and payout-log lines, writes the
// state file and renames it into place, so the control plane keeps answering, and
// changes made meanwhile share the next save. Callers a save covered answer as soon as
// it lands, without waiting for the next one.
//
// The journal and payout-log lines go out before the rename and the state names the
// length of each that it covers (journal_end, payout_end): lines beyond are of a save
// that never landed, and the next start moves them aside. So no change is on disk
// without its lines, and no line without its change. A failed append or state write
// cuts both files back to where they were before anything else is written; a failure
// after the rename (the folder's sync) means the state landed, and counts as landed.
//
// A failed write answers its error to every caller it covered. The changes an Undo
// holds are taken back, newest first, with the later ones made on top of the same
// records (their callers hear the error too); the others stay in memory, with their
// lines queued, for the next save, which the next change or the housekeeping tick
// asks for. The controller goes on serving meanwhile.
base::Status Controller::saveLocked(const Lock& held) { return saveLocked(held, nullptr); }

// A caller with an Undo waits only so long: when it leaves, or SaveWait passes, while no
// write has taken its change yet, the change is taken back and the caller answered with
// an error, so a change whose caller gave up never lands behind its back (its retry
// would then apply it twice). A change a write has taken is answered with that write's
// outcome, which a failing disk gives at once. A change kept by a failed write that
// cannot be taken back alone (a kept change touched its records since) lands with the
// next save; its caller, once gone, stops waiting for it.
base::Status Controller::saveLocked(const Lock& held, Undo* undo, std::stop_token stop) {
  assertHeld(held);
  if (StatePath.empty()) {
    // Nowhere to write the queued lines either.
    journalQueue.clear();
    payoutQueue.clear();
    return base::Ok();
  }
  uint64_t mine = ++saveAsked;
  if (undo) undo->seq = mine;
  saveWaiters[mine] = undo;
  Lock& lock = const_cast<Lock&>(held);
  bool carried = false;  // kept after a failed write: waits for the next one, never writes itself
  const auto deadline = std::chrono::steady_clock::now() + SaveWait;
  for (;;) {
    if (undo && undo->seq != mine) {
      mine = undo->seq;
      carried = true;
    }
    if (auto failed = saveFailed.find(mine); failed != saveFailed.end()) {
      base::Status st = failed->second;
      saveFailed.erase(failed);
      saveWaiters.erase(mine);
      return st;
    }
    if (saveDone >= mine) {
      saveWaiters.erase(mine);
      return base::Ok();
    }
    if (saving || carried) {
      if (!undo) {
        saveCv.wait(lock);
        continue;
      }
      if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
        if (mine > saveTaken && undo->untouchedSince()) {
          undo->restore();
          saveWaiters.erase(mine);
          base::log::Warn("a change not saved in time was taken back", {{"left", stop.stop_requested()}});
          return base::Err("not saved in time; the change was taken back");
        }
        if (carried && stop.stop_requested()) {
          // Nothing can take it back now: it lands with the next save that does.
          saveWaiters.erase(mine);
          base::log::Error("a caller left while its change waits for a save that lands; the change stays");
          return base::Err("not saved yet; the change lands with the next save");
        }
      }
      // Woken by a finished write; looks at the caller and the time now and then.
      saveCv.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    writeOnceLocked(held);
  }
}

std::set<std::string> Controller::pendingRecordsLocked(const Lock& held) const {
  assertHeld(held);
  std::set<std::string> out;
  for (const auto& [seq, u] : saveWaiters) {
    if (!u || seq <= saveDone || saveFailed.contains(seq)) continue;
    out.insert(u->records().begin(), u->records().end());
  }
  return out;
}

bool Controller::awaitRecordsLocked(const Lock& held, const std::set<std::string>& records, std::stop_token stop) {
  assertHeld(held);
  Lock& lock = const_cast<Lock&>(held);
  const auto deadline = std::chrono::steady_clock::now() + SaveWait;
  for (;;) {
    const auto pending = pendingRecordsLocked(held);
    if (std::none_of(records.begin(), records.end(), [&](const std::string& r) { return pending.contains(r); })) {
      return true;
    }
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return false;
    saveCv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void Controller::writeOnceLocked(const Lock& held) {
  Lock& lock = const_cast<Lock&>(held);
  saving = true;
  struct Done {
    Controller& c;
    ~Done() {
      c.saving = false;
      c.saveCv.notify_all();
    }
  } done{*this};
  const uint64_t covers = saveAsked;
  saveTaken = std::max(saveTaken, covers);
  auto batch = takeSaveLocked(held);
  lock.unlock();
  base::Status st = writeSave(batch);
  lock.lock();
  if (st) {
    finishSaveLocked(held, batch, covers);
    return;
  }
  putBackLocked(held, batch);
  failSaveLocked(held, covers, st);
}

void Controller::awaitSaveLocked(const Lock& held) {
  assertHeld(held);
  const uint64_t asked = saveAsked;
  Lock& lock = const_cast<Lock&>(held);
  while (saving && saveTried < asked) saveCv.wait(lock);
}

void Controller::failSaveLocked(const Lock& held, uint64_t covers, const base::Status& err) {
  assertHeld(held);
  // The changes to take back: those the write covered, and every later one that touched
  // a record they touched (it was made on top of them).
  std::set<std::string> records;
  std::vector<Undo*> back;
  for (const auto& [seq, u] : saveWaiters) {
    // A caller whose save landed, or that an earlier failure answered (and took back),
    // may not have woken yet: nothing of it is to take back now.
    if (!u || seq <= saveDone || saveFailed.contains(seq)) continue;
    bool take = seq <= covers;
    if (!take) {
      for (const auto& r : u->records()) take = take || records.contains(r);
    }
    if (!take) continue;
    back.push_back(u);
    records.insert(u->records().begin(), u->records().end());
  }
  std::set<uint64_t> kept;
  size_t taken = 0;
  for (auto it = back.rbegin(); it != back.rend(); ++it) {
    Undo* u = *it;
    if (!u->untouchedSince()) {
      // A kept change was made on top: this one stays too, and is saved with it.
      kept.insert(u->seq);
      continue;
    }
    u->restore();
    saveFailed[u->seq] = err;
    ++taken;
  }
  for (const auto& [seq, u] : saveWaiters) {
    if (seq > saveDone && seq <= covers && !kept.contains(seq)) saveFailed.try_emplace(seq, err);
  }
  // Kept changes wait for a later save than any asked so far.
  for (uint64_t seq : kept) {
    auto node = saveWaiters.extract(seq);
    node.key() = ++saveAsked;
    node.mapped()->seq = node.key();
    saveWaiters.insert(std::move(node));
  }
  saveTried = std::max(saveTried, covers);
  saveOwed = true;
  base::log::Error("saving controller state failed; the changes it covered are answered with the error",
                   {{"err", err.error()}, {"taken_back", taken}, {"kept_for_next_save", kept.size()}});
}

SaveBatch Controller::takeSaveLocked(const Lock& held) {
  assertHeld(held);
  const bool warm = saveCache != nullptr;
  if (!warm) saveCache = std::make_shared<SaveCache>();
  SaveBatch b;
  b.cache = saveCache;
  b.path = StatePath;
  // The comparison of every record with its copy is what the save costs under mu: the
  // members are compared side by side (each task reads its live map and writes only its
  // own cache). The first save copies every record: that runs on this thread alone, so
  // the copies live in its allocator arena rather than in those of short-lived helpers.
  std::vector<std::function<void()>> sync;
  saveCache->Each(*this, [&](auto& cache, const auto& live) { sync.push_back([&cache, &live] { cache.Sync(live); }); });
  RunSideBySide(sync, warm ? 4 : 1);
  b.charged = chargedMemberLocked(held);
  b.charged_last = chargedLast;
  b.ledger_next = ledgerNext;
  b.ledger_dnext = ledgerDNext;
  for (const auto& [id, at] : chargedNew) b.charged_ids.insert(id);
  b.journal = std::move(journalQueue);
  journalQueue.clear();
  b.payouts = std::move(payoutQueue);
  payoutQueue.clear();
  b.payout_path = payoutLogPath();
  return b;
}

// Fills the save cache with a copy and the encoded line of every loaded record, so that
// the first save after a start compares and encodes only what changed since the load:
// copying a large state takes seconds, which must not be spent under mu while nodes
// already poll. Runs at load, before anything is served.
void Controller::primeSaveCacheLocked(const Lock& held) {
  assertHeld(held);
  saveCache = std::make_shared<SaveCache>();
  base::Status encoded = base::Ok();
  saveCache->Each(*this, [&](auto& member, const auto& live) {
    member.Sync(live);
    if (encoded) encoded = member.Encode();
  });
  if (!encoded) {
    // The first save then copies and encodes everything itself.
    base::log::Warn("encoding the loaded state failed", {{"err", encoded.error()}});
    saveCache.reset();
  }
}

base::Status Controller::writeSave(SaveBatch& b) {
  auto& cache = *b.cache;
  base::Status encoded = base::Ok();
  cache.Each(*this, [&](auto& member, const auto&) {
    if (encoded) encoded = member.Encode();
  });
  if (!encoded) {
    // Some copies have no bytes of their own now: the next save encodes all again.
    cache.Each(*this, [](auto& member, const auto&) { member.Forget(); });
    return encoded;
  }
  if (sideLengthsUnnamed && (!b.journal.empty() || !b.payouts.empty())) {
    // No state on disk names the side files' lengths: a kill after the lines below and
    // before this save's state would leave them counting at the next start without
    // their change. An empty state (what was loaded) naming the lengths goes first.
    auto j = journalAppend({});
    if (!j) return base::Err(j.error());
    auto p = b.payout_path.empty() ? base::Result<std::pair<int64_t, int64_t>>(std::pair<int64_t, int64_t>{0, 0})
                                   : payoutLog.Append(b.payout_path, "");
    if (!p) return base::Err(p.error());
    const std::string empty = base::StrCat(R"({"nodes":{},"keys":{},"assigned":{},"journal_end":)", j->second,
                                           R"(,"payout_end":)", p->second, "}");
    BASE_TRY(base::WriteFileAtomic(b.path, empty, base::kModePrivate));
    sideLengthsUnnamed = false;
  }
  // Each file of lines is cut back by its own append when that fails; a later failure
  // cuts back both.
  auto journal = journalAppend(b.journal);
  if (!journal) return base::Err(journal.error());
  auto cut_back = [&](const char* which, SideLog& log, int64_t to) {
    if (auto st = log.Cut(to); !st) {
      base::log::Error(std::string(which) + " not cut back after a failed save; no more appends until it is",
                       {{"err", st.error()}});
    }
  };
  std::string payout_text;
  for (const auto& line : b.payouts) payout_text += line.text;
  auto payout = b.payout_path.empty() ? base::Result<std::pair<int64_t, int64_t>>(std::pair<int64_t, int64_t>{0, 0})
                                      : payoutLog.Append(b.payout_path, payout_text);
  if (!payout) {
    if (journal->second > journal->first) cut_back("account journal", journalLog, journal->first);
    return base::Err(payout.error());
  }
  // Without a load, the lines there before the first save all count.
  int64_t unknown = -1;
  journalDurable.compare_exchange_strong(unknown, journal->first);
  unknown = -1;
  payoutDurable.compare_exchange_strong(unknown, payout->first);
  b.journal_end = journal->second;
  b.payout_end = payout->second;
  if ((!b.journal.empty() || !b.payouts.empty()) && durableHook) durableHook("journal");
  size_t size = 4096;
  cache.Each(*this, [&](const auto& member, const auto&) { size += member.Bytes(); });
  base::Status text = cache.Text(b, size, cache.text);
  base::AtomicWriteSteps steps;
  if (saveFault) {
    steps.fault = [this](std::string_view step) { return saveFault("state " + std::string(step)); };
  }
  base::Status written = text ? base::WriteFileAtomic(b.path, cache.text, base::kModePrivate, &steps) : text;
  if (!written && steps.renamed) {
    // The new state is in place and names these lines: it has landed, only its
    // durability is unknown. Nothing is taken back; the folder's sync is tried again
    // (and again by every later save).
    base::Status again = written;
    for (int attempt = 0; attempt < 3 && !again; ++attempt) {
      again = saveFault ? saveFault("state dir sync") : base::Ok();
      if (again) again = base::SyncDir(std::filesystem::path(b.path).parent_path().empty()
                                           ? std::filesystem::path(".")
                                           : std::filesystem::path(b.path).parent_path());
    }
    if (!again) {
      base::log::Error("controller state saved, but its folder could not be synced: a crash may lose this save",
                       {{"err", written.error()}});
    }
    written = base::Ok();
  }
  if (!written) {
    // The lines of a save that did not land go again with the next one.
    if (journal->second > journal->first) cut_back("account journal", journalLog, journal->first);
    if (payout->second > payout->first) cut_back("payout log", payoutLog, payout->first);
    return written;
  }
  sideLengthsUnnamed = false;
  if (durableHook) durableHook("state");
  return base::Ok();
}

void Controller::finishSaveLocked(const Lock& held, SaveBatch& b, uint64_t covers) {
  assertHeld(held);
  saveDone = std::max(saveDone, covers);
  saveTried = std::max(saveTried, covers);
  saveOwed = false;
  journalDurable.store(b.journal_end);
  payoutDurable.store(b.payout_end);
  chargedSaved.insert(b.charged_ids.begin(), b.charged_ids.end());
}

void Controller::putBackLocked(const Lock& held, SaveBatch& b) {
  assertHeld(held);
  b.journal.insert(b.journal.end(), std::make_move_iterator(journalQueue.begin()),
                   std::make_move_iterator(journalQueue.end()));
  journalQueue = std::move(b.journal);
  b.payouts.insert(b.payouts.end(), std::make_move_iterator(payoutQueue.begin()),
                   std::make_move_iterator(payoutQueue.end()));
  payoutQueue = std::move(b.payouts);
}

base::Status Controller::LoadState(const std::filesystem::path& path) {
  {
    Lock held(mu);
    StatePath = path.string();
  }
  removeLeftovers();
  auto read = base::ReadFileIfExists(path, kMaxStateBytes);
  if (!read) return base::Err(read.error());
  if (!read->has_value()) {
    // No state yet: a journal beside it is kept whole (it may be all that is left).
    BASE_TRY(trimSideLogs(std::nullopt, std::nullopt));
    Lock held(mu);
    orderChargedLocked(held);
    sideLengthsUnnamed = true;
    return base::Ok();
  }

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

  // Before the journal is read: lines of a save that never landed go aside, and files
  // that hold less than the state records stop the start.
  BASE_TRY(trimSideLogs(st.journal_end, st.payout_end));
  chargedLast = st.charged_last;
  if (chargedLast && chargedLast->At >= Now() - kChargedKeep) {
    auto& sp = chargedLocked(held);
    if (!chargedBlind && !sp.Get(chargedLast->ID)) {
      const std::string file = StatePath + ".charged";
      if (!AcceptSideFileLoss) {
        return base::Err(base::StrCat("charged-request spool ", file, " lacks request ", chargedLast->ID,
                                      " that the state records (missing, or older than the state): replayed usage "
                                      "would be charged again; restore the copy taken with the state (or start "
                                      "with -accept-side-file-loss to go on without it)"));
      }
      base::log::Warn("charged-request spool lacks what the state records; its loss accepted",
                      {{"path", file}, {"request", chargedLast->ID}});
    }
  }
  Take(st.nodes, nodes);
  Take(st.keys, keys);
  Take(st.assigned, assigned);
  Take(st.revoked, revoked);
  Take(st.tokens, tokens);
  Take(st.enrolled, enrolled);
  Take(st.trust, trust);
  Take(st.api_keys, books.apiKeys);
  Take(st.quarantined, books.quarantined);
  Take(st.clean, books.clean);
  if (st.accounts) {
    books.accounts = std::move(*st.accounts);
    for (auto& [tenant, acct] : books.accounts) acct.sink = journalSink(tenant);
    loadJournalTailLocked(held);
  }
  if (st.charged && !st.charged->empty()) {
    // The IDs stay in the state file until the spool holds them on disk.
    chargedNew = std::move(*st.charged);
    for (const auto& [id, at] : chargedNew) chargedSaved.insert(id);
    spoolChargedLocked(held);
  }
  Take(st.invites, books.invites);
  Take(st.owners, books.owners);
  Take(st.node_earnings, books.nodeEarn);
  Take(st.node_days, books.nodeDays);
  Take(st.key_spent, books.keySpent);
  Take(st.key_last_used, books.keyLastUsed);
  Take(st.recovery, books.recovery);
  Take(st.payouts, books.payouts);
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
  for (const auto& [id, d] : nodes) {
    seen[id] = now;
    unheard.insert(id);
  }
  for (const auto& [id, a] : assigned) assignedAt[id] = now;
  // A catalog written after this state (a kill between the two) may have changed files.
  releaseStaleFilesLocked(held);
  // Opened and ordered now, before anything is served: the first prune would otherwise
  // do it under mu while every request waits.
  orderChargedLocked(held);
  primeSaveCacheLocked(held);
  if (!st.journal_end || !st.payout_end) BASE_TRY(nameSideLengthsLocked(held));
  base::log::Info("controller state loaded", {{"nodes", nodes.size()}, {"assignments", assigned.size()}});
  return base::Ok();
}

// A state on disk that names no journal or payout-log length (an older controller or a
// person wrote it) makes every line of those files count at the
// next start. A save killed after its lines went out but before its state landed would
// then leave lines whose change is nowhere. So before anything is served, the loaded
// state is written again, naming the lengths that count now; from then on, lines past
// them are set aside at start.
base::Status Controller::nameSideLengthsLocked(const Lock& held) {
  if (auto st = saveLocked(held); !st) {
    return base::Err(base::StrCat("controller state ", StatePath,
                                  " could not be written to record its journal lengths: ", st.error().message()));
  }
  return base::Ok();
}

}  // namespace controller
