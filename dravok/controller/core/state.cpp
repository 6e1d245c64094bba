// The state file: everything that must survive a restart, in one JSON object written
// atomically after changes and read once at start-up.
//
// The save contract (saveLocked):
// - Group writes. A caller asks for a save of what memory holds and waits; one writer
//   covers every save asked for until it starts, and callers a write covered answer
//   as soon as it lands.
// - The lock let go while writing. The writer takes what it needs under mu (each
//   changed record's copy, the charged IDs, the queued journal and payout-log lines),
//   then encodes, appends and writes without mu, so the control plane keeps serving.
// - What a failure takes back. A failed write answers its error to every caller it
//   covered; the changes an Undo holds are taken back (with later ones made on top of
//   the same records), the others stay in memory for the next save. The old file is
//   left as it was; a failure after the rename (the folder's sync) counts as landed.
// - The side files. The account journal and the payout log are appended and flushed
//   before the rename, and the state names the length of each that it covers
//   (journal_end, payout_end): lines beyond are of a save that never landed and are
//   set aside at the next start. The charged-request spool holds the charged IDs once
//   a saved state has them; until then they are the state's "charged" member, and
//   charged_last names the newest ID the spool holds.
//
// The file's members are listed once, in kStateFile below: the one-pass encoder, the
// cached encoder of the saves and the loader all walk that table.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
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

// The members of the file that are no map of records: the charged IDs not yet safely in
// the spool (the loader moves them there), the ledger cursors, the side files' lengths
// this state covers, and the newest ID the charged-request spool holds.
struct SavedRest {
  Member<base::Time> charged;
  uint64_t ledger_next = 0;
  int64_t ledger_dnext = 0;
  std::optional<int64_t> journal_end;
  std::optional<int64_t> payout_end;
  std::optional<ChargedMark> charged_last;
};

// One saved map: its JSON name, whether it is left out when empty, and the map.
template <class Get>
struct MapRow {
  using Map = std::remove_reference_t<std::invoke_result_t<Get, Controller&>>;
  using Value = typename Map::mapped_type;
  std::string_view name;
  bool omit_empty;
  Get of;
};
// One member of SavedRest, always left out when empty.
template <class M>
struct RestRow {
  std::string_view name;
  M SavedRest::*member;
};
template <class R>
concept IsMapRow = requires { typename R::Value; };

constexpr bool kAlways = false;
constexpr bool kUnlessEmpty = true;
template <class Get>
constexpr MapRow<Get> Saved(std::string_view name, bool omit_empty, Get of) {
  return {name, omit_empty, of};
}
template <class M>
constexpr RestRow<M> Also(std::string_view name, M SavedRest::*member) {
  return {name, member};
}

// The file's object, member by member in the file's order.
constexpr auto kStateFile = std::make_tuple(
    Saved("nodes", kAlways, [](Controller& c) -> auto& { return c.idents.nodes; }),
    Saved("keys", kAlways, [](Controller& c) -> auto& { return c.idents.keys; }),
    Saved("assigned", kAlways, [](Controller& c) -> auto& { return c.placement.assigned; }),
    Saved("revoked", kUnlessEmpty, [](Controller& c) -> auto& { return c.revocation.revoked; }),
    Saved("tokens", kUnlessEmpty, [](Controller& c) -> auto& { return c.oneTime.tokens; }),
    Saved("enrolled", kUnlessEmpty, [](Controller& c) -> auto& { return c.idents.enrolled; }),
    Saved("trust", kUnlessEmpty, [](Controller& c) -> auto& { return c.idents.trust; }),
    Saved("api_keys", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.apiKeys; }),
    Saved("quarantined", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.quarantined; }),
    Saved("clean", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.clean; }),
    Saved("accounts", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.accounts; }),
    Also("charged", &SavedRest::charged),
    Saved("invites", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.invites; }),
    Saved("owners", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.owners; }),
    Saved("node_earnings", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.nodeEarn; }),
    Saved("node_days", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.nodeDays; }),
    Saved("key_spent", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.keySpent; }),
    Saved("key_last_used", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.keyLastUsed; }),
    Saved("recovery", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.recovery; }),
    Saved("payouts", kUnlessEmpty, [](Controller& c) -> auto& { return c.books.payouts; }),
    Saved("limits", kUnlessEmpty, [](Controller& c) -> auto& { return c.quota.limits; }),
    Saved("tokens_day", kUnlessEmpty, [](Controller& c) -> auto& { return c.quota.tokDay; }),
    Saved("earn_requests", kUnlessEmpty, [](Controller& c) -> auto& { return c.earnReq; }),
    Saved("ledger_ahead", kUnlessEmpty, [](Controller& c) -> auto& { return c.ahead; }),
    Also("ledger_next", &SavedRest::ledger_next),
    Also("ledger_dnext", &SavedRest::ledger_dnext),
    Saved("attest_refs", kUnlessEmpty, [](Controller& c) -> auto& { return c.attest.attestRefs; }),
    Saved("attest_cur", kUnlessEmpty, [](Controller& c) -> auto& { return c.attest.attestCur; }),
    Saved("measurements", kUnlessEmpty, [](Controller& c) -> auto& { return c.attest.measurements; }),
    Saved("avail", kUnlessEmpty, [](Controller& c) -> auto& { return c.scaler.avail; }),
    Also("journal_end", &SavedRest::journal_end),
    Also("payout_end", &SavedRest::payout_end),
    Also("charged_last", &SavedRest::charged_last));
using StateRows = std::remove_const_t<decltype(kStateFile)>;
constexpr size_t kStateRows = std::tuple_size_v<StateRows>;
constexpr auto kStateNames =
    std::apply([](const auto&... row) { return std::array<std::string_view, sizeof...(row)>{row.name...}; },
               kStateFile);
// The index of the row of that name (compile time: a misspelt name does not build).
consteval size_t RowOf(std::string_view name) {
  for (size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return i;
  }
  throw "no such member of the state file";
}

// Calls f(index, row) for every row in order.
template <class F>
void EachRow(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<size_t, I>{}, std::get<I>(kStateFile)), ...);
  }(std::make_index_sequence<kStateRows>{});
}

// A tuple with, for each row, Slot<the row's value type> for a map row and an unused
// placeholder for the others.
template <template <class> class Slot, class Row>
struct SlotOf {
  using type = std::monostate;
};
template <template <class> class Slot, IsMapRow Row>
struct SlotOf<Slot, Row> {
  using type = Slot<typename Row::Value>;
};
template <template <class> class Slot, class Rows>
struct SlotsOf;
template <template <class> class Slot, class... Row>
struct SlotsOf<Slot, std::tuple<Row...>> {
  using type = std::tuple<typename SlotOf<Slot, Row>::type...>;
};

// The file as read: each map row's member (absent (nullopt) when it was missing or
// null, and loading then keeps the controller's own map), and the rest.
struct LoadedState {
  typename SlotsOf<Member, StateRows>::type maps;
  SavedRest rest;
};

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

// Reads the file's object into out, as decoding a record does: member names matched
// without regard to case, unknown members ignored, a later member over an earlier one.
base::Status DecodeState(std::string_view text, LoadedState& out) {
  base::json::Value v = BASE_TRY(base::json::Parse(text));
  base::json::DecodeContext ctx({});
  if (v.is_null()) return base::Ok();
  if (v.kind() != base::json::Value::Kind::kObject) return base::Err(ctx.TypeError(v, "object"));
  for (const base::json::Value& m : v.items()) {
    const int idx = base::json::detail::MatchField(m.key(), kStateNames.data(), static_cast<int>(kStateNames.size()));
    if (idx < 0) continue;
    base::Status st = base::Ok();
    EachRow([&](auto i, const auto& row) {
      if (static_cast<int>(i()) != idx) return;
      ctx.Push(row.name);
      if constexpr (IsMapRow<std::decay_t<decltype(row)>>) {
        st = base::json::DecodeFrom(m, std::get<i>(out.maps), ctx);
      } else {
        st = base::json::DecodeFrom(m, out.rest.*(row.member), ctx);
      }
      ctx.Pop();
    });
    BASE_TRY(st);
  }
  return base::Ok();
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

// The saved records' encoded forms, one cache per map of the file's object.
struct SaveCache {
  typename SlotsOf<savecache::Member, StateRows>::type members;

  // Visits each cache with the controller's map it mirrors.
  template <class F>
  void Each(Controller& c, F&& f) {
    EachRow([&](auto i, const auto& row) {
      if constexpr (IsMapRow<std::decay_t<decltype(row)>>) f(std::get<i>(members), row.of(c));
    });
  }

  // The state file's text, laid out as EncodeIndent(state, "", " ") lays it out.
  // Into out (emptied first; its room is kept from one save to the next).
  base::Status Text(const SavedRest& rest, size_t size, std::string& out) const {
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
    base::Status st = base::Ok();
    EachRow([&](auto i, const auto& row) {
      if (!st) return;
      if constexpr (IsMapRow<std::decay_t<decltype(row)>>) {
        const auto& m = std::get<i>(members);
        if (row.omit_empty && m.empty()) return;
        name(row.name);
        m.Append(out);
      } else {
        const auto& v = rest.*(row.member);
        if (base::json::detail::IsEmpty(v)) return;
        name(row.name);
        auto compact = base::json::Encode(v);
        if (!compact) {
          st = base::Err(compact.error());
          return;
        }
        auto laid = base::json::Indent(*compact, " ", " ");
        if (!laid) {
          st = base::Err(laid.error());
          return;
        }
        out += *laid;
      }
    });
    if (!st) return st;
    out += "\n}";
    return base::Ok();
  }

  std::string text;  // the writer's buffer for the file's text
};

base::Result<std::string> Controller::encodeStateLocked(const Lock& held) {
  assertHeld(held);
  SavedRest rest;
  rest.charged = chargedMemberLocked(held);
  rest.ledger_next = ledgerNext;
  rest.ledger_dnext = ledgerDNext;
  if (int64_t end = journalDurable.load(); end >= 0) rest.journal_end = end;
  if (int64_t end = payoutDurable.load(); end >= 0) rest.payout_end = end;
  rest.charged_last = chargedLast;
  std::string out;
  base::json::Writer w(out, "", " ");
  w.BeginObject();
  base::Status st = base::Ok();
  EachRow([&](auto, const auto& row) {
    if (!st) return;
    if constexpr (IsMapRow<std::decay_t<decltype(row)>>) {
      const auto& m = row.of(*this);
      if (row.omit_empty && m.empty()) return;
      w.Key(row.name);
      st = base::json::EncodeTo(w, MapView<typename std::decay_t<decltype(row)>::Value>{&m});
    } else {
      const auto& v = rest.*(row.member);
      if (base::json::detail::IsEmpty(v)) return;
      w.Key(row.name);
      st = base::json::EncodeTo(w, v);
    }
  });
  if (!st) return base::Err(st.error());
  w.EndObject();
  return out;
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
  SavedRest rest{.charged = b.charged,
                 .ledger_next = b.ledger_next,
                 .ledger_dnext = b.ledger_dnext,
                 .journal_end = b.journal_end,
                 .payout_end = b.payout_end,
                 .charged_last = b.charged_last};
  base::Status text = cache.Text(rest, size, cache.text);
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

  LoadedState st;
  if (auto decoded = DecodeState(**read, st); !decoded) {
    return base::Err(base::StrCat("controller state ", path.string(), ": ", decoded.error().message()));
  }
  read->reset();
  const auto& keys_read = std::get<RowOf("keys")>(st.maps);

  Lock held(mu);
  if (keys_read) {
    for (const auto& [id, key] : *keys_read) {
      // A key of another length cannot be the node's Ed25519 key whatever its hash says.
      if (key.size() != 32 || pki::ID(key) != id) {
        return base::Err(base::StrCat("controller state ", path.string(), ": key for ", id, " does not match its ID"));
      }
    }
  }

  // Before the journal is read: lines of a save that never landed go aside, and files
  // that hold less than the state records stop the start.
  BASE_TRY(trimSideLogs(st.rest.journal_end, st.rest.payout_end));
  chargedLast = st.rest.charged_last;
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
  const bool accounts_read = std::get<RowOf("accounts")>(st.maps).has_value();
  EachRow([&](auto i, const auto& row) {
    if constexpr (IsMapRow<std::decay_t<decltype(row)>>) {
      auto& from = std::get<i>(st.maps);
      if (from) row.of(*this) = std::move(*from);
    }
  });
  ledgerNext = st.rest.ledger_next;
  ledgerDNext = st.rest.ledger_dnext;
  if (accounts_read) {
    for (auto& [tenant, acct] : books.accounts) acct.sink = journalSink(tenant);
    loadJournalTailLocked(held);
  }
  if (st.rest.charged && !st.rest.charged->empty()) {
    // The IDs stay in the state file until the spool holds them on disk.
    chargedNew = std::move(*st.rest.charged);
    for (const auto& [id, at] : chargedNew) chargedSaved.insert(id);
    spoolChargedLocked(held);
  }

  base::Time now = Now();
  for (const auto& [id, d] : idents.nodes) {
    placement.seen[id] = now;
    placement.unheard.insert(id);
  }
  for (const auto& [id, a] : placement.assigned) placement.assignedAt[id] = now;
  // A catalog written after this state (a kill between the two) may have changed files.
  releaseStaleFilesLocked(held);
  // Opened and ordered now, before anything is served: the first prune would otherwise
  // do it under mu while every request waits.
  orderChargedLocked(held);
  primeSaveCacheLocked(held);
  if (!st.rest.journal_end || !st.rest.payout_end) BASE_TRY(nameSideLengthsLocked(held));
  base::log::Info("controller state loaded", {{"nodes", idents.nodes.size()}, {"assignments", placement.assigned.size()}});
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
