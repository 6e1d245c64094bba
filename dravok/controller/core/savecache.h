// The encoded form of every saved record, kept from one save to the next so that a save
// encodes only the records that changed since the last one.
//
// A cache entry holds a copy of the record as it was last encoded and its line as it
// stands inside the state file (its quoted key and its value, indented two levels
// deep), so that writing an unchanged record is one copy of its bytes. Sync, under the
// controller's mutex, compares each live record with its copy member by member and
// copies the ones that differ; Encode, without the mutex, encodes those copies; Append
// writes a member's object from the cached lines.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/json_dynamic.h"
#include "base/time.h"
#include "dravok/controller/accounts/account.h"

namespace controller::savecache {

namespace jd = ::base::json::detail;

// True when a and b encode to the same JSON: members compared as the encoder writes them
// (floating-point numbers by their bits, times with their zone offsets). An account's
// in-memory entry log is not part of its saved form and is not compared.
template <class T>
bool Same(const T& a, const T& b);

inline bool SameTime(const base::Time& a, const base::Time& b) {
  return a == b && a.OffsetSeconds() == b.OffsetSeconds();
}

template <class F>
bool SameFloat(F a, F b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class T>
bool SameRecord(const T& a, const T& b) {
  return std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if constexpr (std::is_same_v<T, Account>) {
            if (field.name == "log") return true;
          }
          return Same(a.*(field.member), b.*(field.member));
        };
        return (one(f) && ...);
      },
      T::JsonFields());
}

template <class T>
bool Same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, Deposit>) {
    return SameFloat(a.Gift, b.Gift) && SameFloat(a.Purchased, b.Purchased) && SameFloat(a.Earned, b.Earned) &&
           SameTime(a.Unlock, b.Unlock);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    // Numbers of different kinds compare equal yet print differently.
    return a.dump() == b.dump();
  } else if constexpr (jd::HasAdapter<T>) {
    return base::json::Encode(a) == base::json::Encode(b);
  } else if constexpr (jd::Record<T>) {
    return SameRecord(a, b);
  } else if constexpr (std::is_floating_point_v<T>) {
    return SameFloat(a, b);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return SameTime(a, b);
  } else if constexpr (jd::IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || Same(*a, *b);
  } else if constexpr (jd::IsVector<T>::value && !jd::kIsBytes<T>) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (jd::IsStringMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i->first != j->first || !Same(i->second, j->second)) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

// The saved form of a record: an account without its entry log and journal sink.
template <class V>
V SavedCopy(const V& v) {
  if constexpr (std::is_same_v<V, Account>) {
    Account copy;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (field.name != "log") copy.*(field.member) = v.*(field.member);
          };
          (one(f), ...);
        },
        Account::JsonFields());
    return copy;
  } else {
    return v;
  }
}

// One saved map's records.
template <class V>
class Member {
 public:
  // Under the controller's mutex: brings the copies up to date with the live map and
  // notes which entries need encoding. Returns how many records changed.
  size_t Sync(const std::map<std::string, V>& live) {
    dirty_.clear();
    auto c = cache_.begin();
    for (auto l = live.begin(); l != live.end(); ++l) {
      while (c != cache_.end() && c->first < l->first) c = Erase(c);
      if (c != cache_.end() && c->first == l->first) {
        if (!Same(l->second, c->second.copy)) {
          c->second.copy = SavedCopy(l->second);
          dirty_.push_back(&*c);
        }
        ++c;
        continue;
      }
      auto added = cache_.emplace_hint(c, l->first, Entry{SavedCopy(l->second), {}});
      lines_ += 2;
      dirty_.push_back(&*added);
    }
    while (c != cache_.end()) c = Erase(c);
    return dirty_.size();
  }

  // Without the mutex: encodes the records Sync found changed.
  base::Status Encode() {
    for (auto* kv : dirty_) {
      std::string compact = BASE_TRY(base::json::Encode(kv->second.copy));
      std::string& line = kv->second.line;
      lines_ -= line.size();
      line.assign("  ");
      base::json::AppendQuoted(line, kv->first);
      line += ": ";
      line += BASE_TRY(base::json::Indent(compact, "  ", " "));
      lines_ += line.size();
    }
    dirty_.clear();
    return base::Ok();
  }

  // After a failed encode the cache may hold copies whose bytes are stale: forget them.
  void Forget() {
    cache_.clear();
    dirty_.clear();
    lines_ = 0;
  }

  bool empty() const { return cache_.empty(); }

  // The member's object as the state file lays it out one level deep.
  void Append(std::string& out) const {
    if (cache_.empty()) {
      out += "{}";
      return;
    }
    out += "{";
    bool first = true;
    for (const auto& [key, e] : cache_) {
      out.append(",\n", first ? 1 : 0, std::string::npos);
      first = false;
      out += e.line;
    }
    out += "\n }";
  }

  // The length of what Append writes, or a little more.
  size_t Bytes() const { return 8 + lines_; }

 private:
  struct Entry {
    V copy;
    std::string line;  // `  "key": value`, as the member's object holds it
  };
  using Iter = typename std::map<std::string, Entry>::iterator;
  Iter Erase(Iter at) {
    lines_ -= at->second.line.size() + 2;
    return cache_.erase(at);
  }
  std::map<std::string, Entry> cache_;
  std::vector<std::pair<const std::string, Entry>*> dirty_;
  size_t lines_ = 0;  // the lines' lengths and a separator each: kept so that Bytes walks nothing
};

}  // namespace controller::savecache
