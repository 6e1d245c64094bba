// A keyed spool: a map from string keys to values of one JSON-encodable type that
// survives restarts as a journal of JSON lines ({"op":"set","key":...,"v":...} and
// {"op":"del","key":...}). The values live in memory; the journal only records the
// changes. Open replays the journal and rewrites it compactly; while open, it is
// rewritten again whenever dead lines pass 1000 and twice the live entries. Each change
// is one appended line without a sync; Sync flushes them.
//
//   auto opened = BASE_TRY(spool::Spool<Attestation>::Open(path));
//   opened.spool->Set(id, attestation);
//
// One file is open in at most one spool of a process at a time.
#pragma once

#include <algorithm>
#include <cassert>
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
  std::optional<V> Get(const std::string& key) const;
  // Flushes every change so far to disk (a journal that must be rewritten is rewritten,
  // which flushes too). A spool in memory only has nothing to flush.
  base::Status Sync();
  // Visits live entries (in no particular order) until visit returns false. The lock is
  // held meanwhile: visit must not call this spool.
  void Range(const std::function<bool(const std::string&, const V&)>& visit) const;
  size_t Len() const;
  // Closes the journal and releases the file for another spool. Later changes are kept
  // in memory and reported as not written.
  base::Status Close();

  // Lines in the file that no longer describe a live entry.
  size_t Dead() const {
    std::lock_guard<std::mutex> l(mu_);
    return dead_;
  }

 private:
  explicit Spool(std::filesystem::path path) : path_(std::move(path)) {}
  using Lock = std::unique_lock<std::mutex>;
  base::Status AppendLocked(const Lock& held, const std::string& line);
  base::Status MaybeCompactLocked(const Lock& held);
  base::Status RewriteLocked(const Lock& held);

  // Encode a journal line (line feed included) into out, replacing its content.
  static base::Status SetLine(const std::string& key, const V& value, std::string& out);
  static void DelLine(const std::string& key, std::string& out);

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  detail::Journal journal_;
  std::unordered_map<std::string, V> live_;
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
      } else if (line->op == "set" && line->v) {
        s.live_.insert_or_assign(std::move(line->key), std::move(*line->v));
      }
    }
    s.dead_ += decoded - std::min(decoded, s.live_.size());
  }
  BASE_TRY(s.RewriteLocked(l));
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
    return base::Ok();
  }));
  dead_ = 0;
  return base::Ok();
}

template <class V>
base::Status Spool<V>::AppendLocked(const Lock& held, const std::string& line) {
  if (closed_) return base::Err("spool: closed");
  // After a failed rewrite, reopen or append nothing may be appended to the file as it
  // is: write the whole journal again instead, this change included.
  if (journal_.NeedsRewrite()) return RewriteLocked(held);
  return journal_.Append(line);
}

template <class V>
base::Status Spool<V>::MaybeCompactLocked(const Lock& held) {
  if (path_.empty() || dead_ <= 1000 || dead_ <= 2 * live_.size()) return base::Ok();
  return RewriteLocked(held);
}

template <class V>
base::Status Spool<V>::Set(const std::string& key, V value) {
  Lock l(mu_);
  if (!path_.empty()) BASE_TRY(SetLine(key, value, line_));
  if (!live_.insert_or_assign(key, std::move(value)).second) ++dead_;
  if (path_.empty()) return base::Ok();
  BASE_TRY(AppendLocked(l, line_));
  return MaybeCompactLocked(l);
}

template <class V>
base::Status Spool<V>::Delete(const std::string& key) {
  Lock l(mu_);
  if (live_.erase(key) == 0) return base::Ok();
  dead_ += 2;
  if (path_.empty()) return base::Ok();
  DelLine(key, line_);
  BASE_TRY(AppendLocked(l, line_));
  return MaybeCompactLocked(l);
}

template <class V>
base::Status Spool<V>::Sync() {
  Lock l(mu_);
  if (path_.empty()) return base::Ok();
  if (closed_) return base::Err("spool: closed");
  if (journal_.NeedsRewrite()) return RewriteLocked(l);
  return journal_.Sync();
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
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  return journal_.Close();
}

}  // namespace spool
