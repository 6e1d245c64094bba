// A keyed spool: a map from string keys to values of one JSON-encodable type that
// survives restarts as a journal of JSON lines ({"op":"set","key":...,"v":...} and
// {"op":"del","key":...}). Open replays the journal and rewrites it compactly; while
// open, it is rewritten again whenever dead lines pass 1000 and twice the live entries.
// Each change is one appended line without a sync. The journal holds the values: in
// memory the spool keeps, per live key, where its latest "set" line sits in the file, and
// reads it back for Get, Range and rewrites. Only a line whose append failed is held in
// memory, until a rewrite puts it in the file.
//
//   auto opened = BASE_TRY(spool::Spool<Attestation>::Open(path));
//   opened.spool->Set(id, attestation);
//
// One file is open in at most one spool of a process at a time.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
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
#include "base/strings.h"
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
};

template <class V>
class Spool {
 public:
  // Replays and compacts the journal at path. An empty path gives a spool that lives in
  // memory only and never touches a file.
  static base::Result<Opened<V>> Open(const std::filesystem::path& path);

  // Stores the value and appends a "set" line. A write failure is returned; the value
  // stays in the spool.
  base::Status Set(const std::string& key, V value);
  // Removes a live key and appends a "del" line; an absent key writes nothing.
  base::Status Delete(const std::string& key);
  // The value as the journal holds it (decoded from its line). A line that cannot be
  // read back counts as absent.
  std::optional<V> Get(const std::string& key) const;
  // Visits live entries (in no particular order) until visit returns false. The lock is
  // held meanwhile: visit must not call this spool. Entries whose line cannot be read
  // back are passed over.
  void Range(const std::function<bool(const std::string&, const V&)>& visit) const;
  size_t Len() const;
  // Closes the journal and releases the file for another spool.
  base::Status Close();

  // Lines in the file that no longer describe a live entry.
  size_t Dead() const {
    std::lock_guard<std::mutex> l(mu_);
    return dead_;
  }

 private:
  // Where a live key's latest "set" line is: at off, len bytes with its line feed, in the
  // journal file; or, when its append failed or the journal was closed, in pending.
  struct Entry {
    uint64_t off = 0;
    uint64_t len = 0;
    std::unique_ptr<std::string> pending;  // null while the line is in the file
  };

  explicit Spool(std::filesystem::path path) : path_(std::move(path)) {}
  using Lock = std::unique_lock<std::mutex>;
  base::Status AppendLocked(const Lock& held, const std::string& line);
  base::Status MaybeCompactLocked(const Lock& held);
  base::Status RewriteLocked(const Lock& held);
  // The first rewrite, at Open, from the replayed values.
  base::Status RewriteFromLocked(const Lock& held, const std::unordered_map<std::string, V>& values);
  // The entry's line, from pending or read into buf.
  base::Result<std::string_view> LineLocked(const Entry& e, std::string& buf) const;

  // Encode a journal line (line feed included) into out, replacing its content.
  static base::Status SetLine(const std::string& key, const V& value, std::string& out);
  static void DelLine(const std::string& key, std::string& out);
  // The value of key's "set" line.
  static base::Result<V> ValueOf(const std::string& key, std::string_view line);
  static bool LooksLikeSetLine(std::string_view line) {
    return line.starts_with("{\"op\":\"set\",\"key\":") && line.ends_with('\n');
  }

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  detail::Journal journal_;
  std::unordered_map<std::string, Entry> live_;  // with a file
  std::unordered_map<std::string, V> memory_;    // memory-only spools
  size_t dead_ = 0;
  bool closed_ = false;
  std::string line_;  // reused for every appended line
};

// ---- implementation ----

template <class V>
base::Status Spool<V>::SetLine(const std::string& key, const V& value, std::string& out) {
  out.assign("{\"op\":\"set\",\"key\":");
  base::json::AppendQuoted(out, key);
  out += ",\"v\":";
  base::json::Writer w(out);
  BASE_TRY(base::json::EncodeTo(w, value));
  out += "}\n";
  return base::Ok();
}

template <class V>
void Spool<V>::DelLine(const std::string& key, std::string& out) {
  out.assign("{\"op\":\"del\",\"key\":");
  base::json::AppendQuoted(out, key);
  out += "}\n";
}

template <class V>
base::Result<V> Spool<V>::ValueOf(const std::string& key, std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  auto decoded = base::json::Decode<Line<V>>(line);
  if (!decoded) return base::Err(decoded.error().Wrap("spool: journal line"));
  if (decoded->op != "set" || decoded->key != key || !decoded->v)
    return base::Err(base::StrCat("spool: journal line for ", key, " holds something else"));
  return std::move(*decoded->v);
}

template <class V>
base::Result<std::string_view> Spool<V>::LineLocked(const Entry& e, std::string& buf) const {
  if (e.pending) return std::string_view(*e.pending);
  BASE_TRY(journal_.ReadAt(e.off, e.len, buf));
  if (!LooksLikeSetLine(buf)) return base::Err("spool: journal line is not where it was written");
  return std::string_view(buf);
}

template <class V>
base::Result<Opened<V>> Spool<V>::Open(const std::filesystem::path& path) {
  Opened<V> out;
  out.spool.reset(new Spool<V>(path));
  if (path.empty()) return out;
  Spool<V>& s = *out.spool;
  detail::Replay replay = BASE_TRY(s.journal_.Load(path));
  std::unordered_map<std::string, V> values;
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
      values.erase(line->key);
    } else if (line->op == "set" && line->v) {
      values.insert_or_assign(std::move(line->key), std::move(*line->v));
    }
  }
  s.dead_ += decoded - std::min(decoded, values.size());
  replay = {};
  {
    Lock l(s.mu_);
    BASE_TRY(s.RewriteFromLocked(l, values));
  }
  out.values.reserve(values.size());
  for (auto& [k, v] : values) out.values.push_back(std::move(v));
  return out;
}

template <class V>
base::Status Spool<V>::RewriteFromLocked([[maybe_unused]] const Lock& held,
                                         const std::unordered_map<std::string, V>& values) {
  assert(held.owns_lock() && held.mutex() == &mu_);
  std::vector<std::pair<const std::string*, Entry>> placed;
  placed.reserve(values.size());
  BASE_TRY(journal_.Rewrite([&](const std::function<base::Status(std::string_view)>& sink) -> base::Status {
    std::string line;
    uint64_t at = 0;
    for (const auto& [k, v] : values) {
      BASE_TRY(SetLine(k, v, line));
      placed.push_back({&k, Entry{at, line.size(), {}}});
      at += line.size();
      BASE_TRY(sink(line));
    }
    return base::Ok();
  }));
  live_.reserve(placed.size());
  for (auto& [k, e] : placed) live_.insert_or_assign(*k, std::move(e));
  dead_ = 0;
  return base::Ok();
}

template <class V>
base::Status Spool<V>::RewriteLocked([[maybe_unused]] const Lock& held) {
  assert(held.owns_lock() && held.mutex() == &mu_);
  // Lines in the file in file order, so they are read in large sequential pieces; then
  // the pending ones.
  std::vector<Entry*> order;
  order.reserve(live_.size());
  for (auto& [k, e] : live_) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    if (!a->pending != !b->pending) return !a->pending;
    return a->off < b->off;
  });
  std::vector<uint64_t> placed(order.size());
  const uint64_t generation = journal_.Generation();
  base::Status st = journal_.Rewrite([&](const std::function<base::Status(std::string_view)>& sink) -> base::Status {
    constexpr uint64_t kWindow = uint64_t{1} << 20;
    std::string window;
    uint64_t window_at = 0;
    uint64_t at = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      const Entry& e = *order[i];
      std::string_view line;
      if (e.pending) {
        line = *e.pending;
      } else {
        if (e.off < window_at || e.off + e.len > window_at + window.size()) {
          uint64_t size = std::max(e.len, std::min(kWindow, journal_.Size() - std::min(e.off, journal_.Size())));
          BASE_TRY(journal_.ReadAt(e.off, static_cast<size_t>(size), window));
          window_at = e.off;
        }
        line = std::string_view(window).substr(static_cast<size_t>(e.off - window_at), static_cast<size_t>(e.len));
        if (!LooksLikeSetLine(line)) return base::Err("spool: journal line is not where it was written");
      }
      placed[i] = at;
      at += line.size();
      BASE_TRY(sink(line));
    }
    return base::Ok();
  });
  // Once the new file is in place the entries are where it put them, even when reopening
  // it failed; pending lines are in it too.
  if (journal_.Generation() != generation) {
    for (size_t i = 0; i < order.size(); ++i) {
      Entry& e = *order[i];
      e.off = placed[i];
      if (e.pending) {
        e.len = e.pending->size();
        e.pending.reset();
      }
    }
  }
  BASE_TRY(st);
  dead_ = 0;
  return base::Ok();
}

template <class V>
base::Status Spool<V>::AppendLocked(const Lock& held, const std::string& line) {
  if (closed_) return base::Err("spool: closed");
  // After a failed rewrite, reopen or append nothing may be appended to the file as it
  // is: write the whole journal again instead, this change included.
  if (journal_.NeedsRewrite()) return RewriteLocked(held);
  BASE_TRY(journal_.Append(line));
  return base::Ok();
}

template <class V>
base::Status Spool<V>::MaybeCompactLocked(const Lock& held) {
  if (path_.empty() || dead_ <= 1000 || dead_ <= 2 * live_.size()) return base::Ok();
  return RewriteLocked(held);
}

template <class V>
base::Status Spool<V>::Set(const std::string& key, V value) {
  Lock l(mu_);
  if (path_.empty()) {
    if (!memory_.insert_or_assign(key, std::move(value)).second) ++dead_;
    return base::Ok();
  }
  BASE_TRY(SetLine(key, value, line_));
  auto [it, inserted] = live_.try_emplace(key);
  if (!inserted) ++dead_;
  Entry& e = it->second;
  if (!closed_ && !journal_.NeedsRewrite()) {
    auto at = journal_.Append(line_);
    if (!at) {
      e.pending = std::make_unique<std::string>(line_);
      return base::Err(std::move(at).error());
    }
    e.off = *at;
    e.len = line_.size();
    e.pending.reset();
  } else {
    // Not in the file until a rewrite puts it there.
    e.pending = std::make_unique<std::string>(line_);
    BASE_TRY(AppendLocked(l, line_));
  }
  return MaybeCompactLocked(l);
}

template <class V>
base::Status Spool<V>::Delete(const std::string& key) {
  Lock l(mu_);
  if (path_.empty()) {
    if (memory_.erase(key) != 0) dead_ += 2;
    return base::Ok();
  }
  auto it = live_.find(key);
  if (it == live_.end()) return base::Ok();
  live_.erase(it);
  dead_ += 2;
  DelLine(key, line_);
  BASE_TRY(AppendLocked(l, line_));
  return MaybeCompactLocked(l);
}

template <class V>
std::optional<V> Spool<V>::Get(const std::string& key) const {
  std::lock_guard<std::mutex> l(mu_);
  if (path_.empty()) {
    auto it = memory_.find(key);
    if (it == memory_.end()) return std::nullopt;
    return it->second;
  }
  auto it = live_.find(key);
  if (it == live_.end()) return std::nullopt;
  std::string buf;
  auto line = LineLocked(it->second, buf);
  if (!line) return std::nullopt;
  auto v = ValueOf(key, *line);
  if (!v) return std::nullopt;
  return std::move(*v);
}

template <class V>
void Spool<V>::Range(const std::function<bool(const std::string&, const V&)>& visit) const {
  std::lock_guard<std::mutex> l(mu_);
  if (path_.empty()) {
    for (const auto& [k, v] : memory_)
      if (!visit(k, v)) return;
    return;
  }
  std::string buf;
  for (const auto& [k, e] : live_) {
    auto line = LineLocked(e, buf);
    if (!line) continue;
    auto v = ValueOf(k, *line);
    if (!v) continue;
    if (!visit(k, *v)) return;
  }
}

template <class V>
size_t Spool<V>::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return path_.empty() ? memory_.size() : live_.size();
}

template <class V>
base::Status Spool<V>::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  return journal_.Close();
}

}  // namespace spool
