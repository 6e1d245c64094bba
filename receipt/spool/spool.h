// A keyed spool: a map from string keys to values of one JSON-encodable type that
// survives restarts as a journal of JSON lines ({"op":"set","key":...,"v":...} and
// {"op":"del","key":...}). The values live in memory; the journal only records the
// changes. Open replays the journal and rewrites it compactly; while open, it is
// rewritten again whenever dead lines pass 1000 and twice the live entries. Each change
// is one appended line without a sync; Sync flushes them. Changes made at the same time
// from several threads go out in one write (each returns once the write holding its line
// is done), and the compacted file is written and flushed without holding up changes:
// those made meanwhile are carried into it before it replaces the journal.
//
//   auto opened = BASE_TRY(spool::Spool<Attestation>::Open(path));
//   opened.spool->Set(id, attestation);
//
// An entry may also be held as pending ({"op":"pend","key":...,"v":...}) until it is
// confirmed ({"op":"conf","key":...}) or discarded (a "del" line): a pending entry is
// not live (Get, Range, Len and Open's values leave it out), and one that a restart finds
// still pending, its confirmation never written, is dropped by Open and counted in
// Opened::dropped_pending. Journals of only "set" and "del" lines read as before.
//
// One file is open in at most one spool of a process at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/spin.h"
#include "receipt/spool/journal.h"

namespace spool {

template <class V>
struct Line {
  std::string op;
  std::string key;
  std::optional<V> v;
  BASE_JSON_FIELDS(Field("op", &Line::op), Field("key", &Line::key), Field("v", &Line::v, OmitEmpty));
};

template <class V>
class Spool;

template <class V>
struct Opened {
  std::unique_ptr<Spool<V>> spool;
  std::vector<V> values;  // the live values, in no particular order
  size_t dropped_pending = 0;  // entries found pending and dropped
};

template <class V>
class Spool {
 public:
  // Replays and compacts the journal at path. Only a journal that cannot be read fails
  // the open: one that cannot be compacted is rewritten by the next change. An empty path
  // gives a spool that lives in memory only and never touches a file.
  static base::Result<Opened<V>> Open(const std::filesystem::path& path);

  // Stores the value and appends a "set" line. A write failure is returned; the value
  // stays in the spool.
  base::Status Set(const std::string& key, V value);
  // Set for a caller that has the value's JSON already: value_json must be exactly what
  // encoding value writes (the line is then the one Set would append).
  base::Status SetEncoded(const std::string& key, V value, std::string_view value_json);
  // Holds the value as pending under key and appends its "pend" line (value_json as for
  // SetEncoded), written before it returns. A key live or pending already is replaced.
  base::Status SetPendingEncoded(const std::string& key, V value, std::string_view value_json);
  // Makes a pending entry live and appends its "conf" line, written before it returns;
  // false (and nothing written) when the key is not pending.
  base::Result<bool> Confirm(const std::string& key);
  // Drops a pending entry; its "del" line waits for the journal's next write, as with
  // DeleteLater (a restart drops a pending entry anyway). An absent key writes nothing.
  base::Status Discard(const std::string& key);
  // Entries held as pending.
  size_t Pending() const {
    std::lock_guard<std::mutex> l(mu_);
    return pending_.size();
  }
  // Removes a live key and appends a "del" line; an absent key writes nothing.
  base::Status Delete(const std::string& key);
  // Delete whose "del" line waits for the journal's next write (a Set's, Flush, Sync or
  // Close), so a run of deletes costs one write: until then a crash brings the entry back
  // at the next open. For entries whose second handling is harmless.
  base::Status DeleteLater(const std::string& key);
  // Writes the lines staged so far (without syncing the file).
  base::Status Flush();
  std::optional<V> Get(const std::string& key) const;
  // Flushes every change so far to disk (a journal that must be rewritten is rewritten,
  // which flushes too), without holding up the changes made meanwhile. A spool in memory
  // only has nothing to flush.
  base::Status Sync();
  // Visits live entries (in no particular order) until visit returns false. The lock is
  // held meanwhile: visit must not call this spool.
  void Range(const std::function<bool(const std::string&, const V&)>& visit) const;
  size_t Len() const;
  // Closes the journal and releases the file for another spool. Later changes are kept
  // in memory and reported as not written.
  base::Status Close();

  // Writes that changed the journal so far (a Sync after the n-th covers the first n).
  uint64_t Writes() const { return changed_.load(std::memory_order_acquire); }
  // Lines in the file that no longer describe a live entry.
  size_t Dead() const {
    std::lock_guard<std::mutex> l(mu_);
    return dead_;
  }

 private:
  explicit Spool(std::filesystem::path path) : path_(std::move(path)) {}
  using Lock = std::unique_lock<std::mutex>;
  // Lines waiting for one write, and how that write went.
  struct Batch {
    std::string data;
    bool done = false;
    base::Status status = base::Ok();
  };
  // Adds the line to the open batch, which the next write takes.
  base::Status StageLocked(const std::string& line);
  // Stages the line and returns once a write holding it is done.
  base::Status CommitLocked(Lock& l, const std::string& line);
  // Delete (write_now) or DeleteLater.
  base::Status Remove(const std::string& key, bool write_now);
  // Writes the open batch (or waits for whoever does) and returns its outcome.
  base::Status FlushLocked(Lock& l);
  // Waits, for at most kAwaitWrite and without the lock, for the write under way to end;
  // false when it did not end meanwhile.
  bool AwaitWriteLocked(Lock& l);
  // The lock, tried for a moment before waiting for it (Relock: for a lock let go).
  Lock LockSpinning();
  void Relock(Lock& l);
  // Whether the process may use more than one CPU, so that spinning can pay.
  static bool SpareCpu();
  static constexpr auto kAwaitWrite = std::chrono::microseconds(50);
  base::Status MaybeCompactLocked(Lock& l);
  base::Status CompactLocked(Lock& l);
  base::Status RewriteLocked(const Lock& held);

  // Encode a journal line (line feed included) into out, replacing its content.
  static base::Status SetLine(const std::string& key, const V& value, std::string& out,
                              std::string_view op = "set");
  static void EncodedSetLine(const std::string& key, std::string_view value_json, std::string& out,
                             std::string_view op = "set");
  static void DelLine(const std::string& key, std::string& out);
  base::Status StoreAndCommit(const std::string& key, V value, const std::string& line);

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  detail::Journal journal_;
  using Map = std::unordered_map<std::string, V>;
  Map live_;
  Map pending_;  // held until confirmed or discarded
  size_t dead_ = 0;
  bool closed_ = false;
  std::shared_ptr<Batch> open_ = std::make_shared<Batch>();
  bool writing_ = false;     // a batch is being written, without the lock
  bool compacting_ = false;  // a compacted file is being written and installed
  bool carrying_ = false;    // lines staged now must also go into the compacted file
  std::string carry_;
  std::condition_variable cv_;  // writing_ or compacting_ ended
  std::atomic<uint64_t> writes_{0};  // batches written so far
  std::atomic<uint64_t> changed_{0};  // of them, those that wrote something
};

// ---- implementation ----

template <class V>
base::Status Spool<V>::SetLine(const std::string& key, const V& value, std::string& out, std::string_view op) {
  out.assign("{\"op\":\"").append(op).append("\",\"key\":");
  base::json::AppendQuoted(out, key);
  out += ",\"v\":";
  base::json::Writer w(out);
  BASE_TRY(base::json::EncodeTo(w, value));
  out += "}\n";
  return base::Ok();
}

template <class V>
void Spool<V>::EncodedSetLine(const std::string& key, std::string_view value_json, std::string& out,
                              std::string_view op) {
  out.clear();
  // The line's size at most (a key quoted with every byte escaped), allocated once.
  out.reserve(32 + 6 * key.size() + value_json.size());
  out.append("{\"op\":\"").append(op).append("\",\"key\":");
  base::json::AppendQuoted(out, key);
  out.append(",\"v\":").append(value_json).append("}\n");
}

template <class V>
void Spool<V>::DelLine(const std::string& key, std::string& out) {
  out.assign("{\"op\":\"del\",\"key\":");
  base::json::AppendQuoted(out, key);
  out += "}\n";
}

template <class V>
base::Result<Opened<V>> Spool<V>::Open(const std::filesystem::path& path) {
  Opened<V> out;
  out.spool.reset(new Spool<V>(path));
  if (path.empty()) return out;
  Spool<V>& s = *out.spool;
  Lock l(s.mu_);
  {
    detail::Replay replay = BASE_TRY(s.journal_.Load(path));
    size_t decoded = 0;
    s.dead_ = replay.skipped;
    for (std::string_view text : replay.lines) {
      auto line = base::json::Decode<Line<V>>(text);
      if (!line) {
        ++s.dead_;
        continue;
      }
      ++decoded;
      if (line->op == "del") {
        s.live_.erase(line->key);
        s.pending_.erase(line->key);
      } else if (line->op == "set" && line->v) {
        s.pending_.erase(line->key);
        s.live_.insert_or_assign(std::move(line->key), std::move(*line->v));
      } else if (line->op == "pend" && line->v) {
        s.live_.erase(line->key);
        s.pending_.insert_or_assign(std::move(line->key), std::move(*line->v));
      } else if (line->op == "conf") {
        if (auto it = s.pending_.find(line->key); it != s.pending_.end()) {
          s.live_.insert_or_assign(line->key, std::move(it->second));
          s.pending_.erase(it);
        }
      }
    }
    s.dead_ += decoded - std::min(decoded, s.live_.size());
    // Whether a pending entry's reply was delivered is not known: it is owed only once
    // confirmed, so an entry still pending is dropped.
    out.dropped_pending = s.pending_.size();
    s.pending_.clear();
  }
  // A compaction that cannot be written (a full disk) leaves the file as it was and the
  // journal closed for appending: the entries read are kept, and the next change
  // rewrites the whole journal, as after a failed append.
  (void)s.RewriteLocked(l);
  out.values.reserve(s.live_.size());
  for (const auto& [k, v] : s.live_) out.values.push_back(v);
  return out;
}

template <class V>
base::Status Spool<V>::RewriteLocked([[maybe_unused]] const Lock& held) {
  assert(held.owns_lock() && held.mutex() == &mu_);
  std::string line;
  BASE_TRY(journal_.Rewrite([&](const std::function<base::Status(std::string_view)>& sink) -> base::Status {
    for (const auto& [k, v] : live_) {
      BASE_TRY(SetLine(k, v, line));
      BASE_TRY(sink(line));
    }
    for (const auto& [k, v] : pending_) {
      BASE_TRY(SetLine(k, v, line, "pend"));
      BASE_TRY(sink(line));
    }
    return base::Ok();
  }));
  dead_ = 0;
  return base::Ok();
}

template <class V>
base::Status Spool<V>::StageLocked(const std::string& line) {
  if (closed_) return base::Err("spool: closed");
  if (carrying_) carry_ += line;
  open_->data += line;
  return base::Ok();
}

template <class V>
base::Status Spool<V>::CommitLocked(Lock& l, const std::string& line) {
  BASE_TRY(StageLocked(line));
  return FlushLocked(l);
}

template <class V>
base::Status Spool<V>::FlushLocked(Lock& l) {
  std::shared_ptr<Batch> mine = open_;
  bool watched = false;  // the write under way was watched to no end: sleep until it ends
  while (!mine->done) {
    // One writer at a time; while a compaction is under way a journal that must be
    // rewritten waits for it, as the compacted file holds every change.
    if (writing_ || (compacting_ && journal_.NeedsRewrite())) {
      if (writing_ && !watched) {
        // Whatever the watch saw, the state is looked at again under the lock before any
        // sleep: a write that ended as the watch ran out has notified nobody.
        watched = !AwaitWriteLocked(l);
        continue;
      }
      cv_.wait(l);
      continue;
    }
    std::shared_ptr<Batch> b = std::move(open_);
    open_ = std::make_shared<Batch>();
    writing_ = true;
    if (journal_.NeedsRewrite()) {
      // After a failed rewrite, reopen or append nothing may be appended to the file as
      // it is: write the whole journal again instead, every staged change included.
      b->status = RewriteLocked(l);
    } else if (!b->data.empty()) {
      l.unlock();
      b->status = journal_.Append(b->data);
      l.lock();
    }
    if (!b->data.empty() || !b->status) changed_.fetch_add(1, std::memory_order_release);
    writing_ = false;
    b->done = true;
    writes_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
  }
  return mine->status;
}

template <class V>
bool Spool<V>::AwaitWriteLocked(Lock& l) {
  // An append takes a few microseconds, less than a sleep and its wake-up cost a
  // waiting thread: watch for the write under way to end, for a while, before sleeping.
  // Pointless on a single CPU, where the writer needs the one this thread would take.
  if (!SpareCpu()) return false;
  const uint64_t seen = writes_.load(std::memory_order_acquire);
  l.unlock();
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + kAwaitWrite;
  for (int i = 0; !ended; ++i) {
    ended = writes_.load(std::memory_order_acquire) != seen;
    if (!ended && (i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
    base::CpuRelax();
  }
  Relock(l);
  return ended;
}

template <class V>
base::Status Spool<V>::MaybeCompactLocked(Lock& l) {
  if (path_.empty() || compacting_ || dead_ <= 1000 || dead_ <= 2 * live_.size()) return base::Ok();
  return CompactLocked(l);
}

// Writes the live entries to a new file and flushes it without the lock, then, with the
// lock and no write under way, appends the lines staged meanwhile and renames it over
// the journal. Those lines' batches count as written: the new file holds them.
template <class V>
base::Status Spool<V>::CompactLocked(Lock& l) {
  compacting_ = true;  // taken before waiting, so that no second compaction starts
  cv_.wait(l, [&] { return !writing_; });
  if (journal_.NeedsRewrite()) {
    compacting_ = false;
    cv_.notify_all();
    return FlushLocked(l);  // rewrites the whole journal
  }
  carrying_ = true;
  carry_.clear();
  const size_t dead_before = dead_;
  std::vector<std::pair<std::string, V>> snapshot(live_.begin(), live_.end());
  std::vector<std::pair<std::string, V>> held(pending_.begin(), pending_.end());
  auto finish = [&](base::Status st) {
    carrying_ = false;
    carry_.clear();
    carry_.shrink_to_fit();
    compacting_ = false;
    cv_.notify_all();
    return st;
  };
  detail::Journal::Replacement r;
  base::Status st = journal_.BeginReplacement(r);
  l.unlock();
  if (st) {
    std::string buf, line;
    for (const auto* part : {&snapshot, &held}) {
      for (const auto& [k, v] : *part) {
        if (st = SetLine(k, v, line, part == &held ? "pend" : "set"); !st) break;
        buf += line;
        if (buf.size() >= 64 * 1024) {
          if (st = r.Write(buf); !st) break;
          buf.clear();
        }
      }
      if (!st) break;
    }
    if (st) st = r.Write(buf);
    if (st) st = r.Sync();
  }
  snapshot.clear();
  held.clear();
  l.lock();
  if (!st) return finish(st);
  cv_.wait(l, [&] { return !writing_; });
  if (closed_) return finish(base::Err("spool: closed"));
  if (st = r.Write(carry_); !st) return finish(st);
  carrying_ = false;
  // On failure the open batch is left to its callers: they append it to the old file or,
  // when that is gone, rewrite the whole journal.
  if (st = journal_.Install(r); !st) return finish(st);
  // The file in place holds the open batch's lines.
  open_->done = true;
  open_ = std::make_shared<Batch>();
  dead_ -= std::min(dead_, dead_before);
  l.unlock();
  st = journal_.SyncFolder();
  l.lock();
  if (!st) {
    cv_.wait(l, [&] { return !writing_; });
    journal_.Invalidate();
  }
  return finish(st);
}

template <class V>
base::Status Spool<V>::Set(const std::string& key, V value) {
  std::string line;
  if (!path_.empty()) BASE_TRY(SetLine(key, value, line));
  return StoreAndCommit(key, std::move(value), line);
}

template <class V>
base::Status Spool<V>::SetEncoded(const std::string& key, V value, std::string_view value_json) {
  std::string line;
  if (!path_.empty()) EncodedSetLine(key, value_json, line);
  return StoreAndCommit(key, std::move(value), line);
}

template <class V>
base::Status Spool<V>::StoreAndCommit(const std::string& key, V value, const std::string& line) {
  // The entry's node is made before the lock is taken, so the value is neither copied
  // nor allocated for under it (only a rehash of the map may allocate there).
  typename Map::node_type node;
  {
    Map one;
    one.emplace(key, std::move(value));
    node = one.extract(one.begin());
  }
  typename Map::node_type replaced;
  Lock l = LockSpinning();
  if (auto it = live_.find(node.key()); it != live_.end()) {
    replaced = live_.extract(it);  // freed once the lock is let go
    ++dead_;
  }
  live_.insert(std::move(node));
  if (path_.empty()) return base::Ok();
  BASE_TRY(CommitLocked(l, line));
  return MaybeCompactLocked(l);
}

template <class V>
typename Spool<V>::Lock Spool<V>::LockSpinning() {
  // Every receipt sets and deletes an entry, from many threads, for a few hundred
  // nanoseconds under the lock each: a thread that finds it taken tries again for a
  // moment rather than sleeping at once, since a sleep and its wake-up cost far more.
  Lock l(mu_, std::defer_lock);
  Relock(l);
  return l;
}

template <class V>
void Spool<V>::Relock(Lock& l) {
  base::LockSpinning(l, SpareCpu());
}

template <class V>
bool Spool<V>::SpareCpu() {
  static const bool spare = base::UsableCpus() > 1;
  return spare;
}

template <class V>
base::Status Spool<V>::Remove(const std::string& key, bool write_now) {
  std::string line;
  if (!path_.empty()) DelLine(key, line);
  typename Map::node_type gone;  // freed once the lock is let go
  Lock l = LockSpinning();
  auto it = live_.find(key);
  if (it == live_.end()) return base::Ok();
  gone = live_.extract(it);
  dead_ += 2;
  if (path_.empty()) return base::Ok();
  BASE_TRY(write_now ? CommitLocked(l, line) : StageLocked(line));
  return MaybeCompactLocked(l);
}

template <class V>
base::Status Spool<V>::SetPendingEncoded(const std::string& key, V value, std::string_view value_json) {
  std::string line;
  if (!path_.empty()) EncodedSetLine(key, value_json, line, "pend");
  typename Map::node_type node, replaced, was_live;
  {
    Map one;
    one.emplace(key, std::move(value));
    node = one.extract(one.begin());
  }
  Lock l = LockSpinning();
  if (auto it = pending_.find(node.key()); it != pending_.end()) {
    replaced = pending_.extract(it);
    ++dead_;
  }
  if (auto it = live_.find(node.key()); it != live_.end()) {
    was_live = live_.extract(it);
    ++dead_;
  }
  pending_.insert(std::move(node));
  if (path_.empty()) return base::Ok();
  BASE_TRY(CommitLocked(l, line));
  return MaybeCompactLocked(l);
}

template <class V>
base::Result<bool> Spool<V>::Confirm(const std::string& key) {
  std::string line;
  if (!path_.empty()) {
    line.assign("{\"op\":\"conf\",\"key\":");
    base::json::AppendQuoted(line, key);
    line += "}\n";
  }
  Lock l = LockSpinning();
  auto it = pending_.find(key);
  if (it == pending_.end()) return false;
  auto node = pending_.extract(it);
  live_.insert_or_assign(key, std::move(node.mapped()));
  ++dead_;  // the "conf" line describes no entry of its own
  if (path_.empty()) return true;
  BASE_TRY(CommitLocked(l, line));
  BASE_TRY(MaybeCompactLocked(l));
  return true;
}

template <class V>
base::Status Spool<V>::Discard(const std::string& key) {
  std::string line;
  if (!path_.empty()) DelLine(key, line);
  typename Map::node_type gone;
  Lock l = LockSpinning();
  auto it = pending_.find(key);
  if (it == pending_.end()) return base::Ok();
  gone = pending_.extract(it);
  dead_ += 2;
  if (path_.empty()) return base::Ok();
  BASE_TRY(StageLocked(line));
  return MaybeCompactLocked(l);
}

template <class V>
base::Status Spool<V>::Delete(const std::string& key) {
  return Remove(key, true);
}

template <class V>
base::Status Spool<V>::DeleteLater(const std::string& key) {
  return Remove(key, false);
}

template <class V>
base::Status Spool<V>::Flush() {
  Lock l(mu_);
  if (path_.empty()) return base::Ok();
  if (closed_) return base::Err("spool: closed");
  return FlushLocked(l);
}

template <class V>
base::Status Spool<V>::Sync() {
  Lock l(mu_);
  if (path_.empty()) return base::Ok();
  if (closed_) return base::Err("spool: closed");
  BASE_TRY(FlushLocked(l));
  cv_.wait(l, [&] { return !writing_ && !compacting_; });
  if (journal_.NeedsRewrite()) return FlushLocked(l);
  // The flush to disk takes milliseconds: changes go on meanwhile.
  detail::Journal::Detached file = journal_.Detach();
  l.unlock();
  return file.Sync();
}

template <class V>
std::optional<V> Spool<V>::Get(const std::string& key) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = live_.find(key);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

template <class V>
void Spool<V>::Range(const std::function<bool(const std::string&, const V&)>& visit) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [k, v] : live_)
    if (!visit(k, v)) return;
}

template <class V>
size_t Spool<V>::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_.size();
}

template <class V>
base::Status Spool<V>::Close() {
  Lock l(mu_);
  if (closed_) return journal_.Close();
  closed_ = true;
  // Changes staged before now are written first.
  (void)FlushLocked(l);
  cv_.wait(l, [&] { return !writing_ && !compacting_; });
  return journal_.Close();
}

}  // namespace spool
