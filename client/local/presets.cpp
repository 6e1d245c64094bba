/*
 * Keeps named presets in one JSON file and rewrites chat requests that name one. Reads go through
 * readLocked, which compares the file's stamp with the remembered one and parses again only when
 * they differ. Set and Delete copy that list, change the copy and pass it to writeLocked under a
 * single hold of mu_, so no other call on the same store slips between the read and the write.
 * Apply and withPresets work on the sorted copy from List, and the handlers at the end answer with
 * the list read back after the change.
 */
#include "client/local/presets.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/files.h"
#include "base/json_dynamic.h"
#include "base/strings.h"
#include "client/app/pageapi.h"

namespace velmor {

namespace {

// Letters and digits of any script and ". _ : -". The length (1 to 64 characters) is
// counted apart: a bounded repeat of so large a class makes a program too big for RE2's
// fast matcher.
const RE2& nameRE() {
  static const RE2 re(R"(^[\p{L}\p{N}._:-]+$)");
  return re;
}

// Steps by the width DecodeRune reports, so a three-byte letter such as "译" counts once.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).second;
  return n;
}

struct PresetsReply {
  std::vector<Preset> presets;
  BASE_JSON_FIELDS(Field("presets", &PresetsReply::presets));
};

void answerList(const PresetStore& store, net::ResponseWriter& w) {
  // An empty list is written as [] (never null), so the page always gets an array.
  writeJSON(w, 200, PresetsReply{store.List()});
}

}  // namespace

// The caller holds mu_: the call is const yet updates stamp_ and read_, and it returns a reference
// into that cache, so callers copy or finish with it before unlocking.
const std::vector<Preset>& PresetStore::readLocked() const {
  // Taken before the content is read: a write landing in between leaves the older stamp here, and
  // a later call sees the difference.
  const auto stamp = StatFile(path_);
  if (!stamp) {
    stamp_.reset();
    read_.clear();
    return read_;
  }
  if (stamp_ != stamp) {
    read_.clear();
    // The second clear drops entries decoded before a failure, so a half-valid file counts as
    // empty.
    if (auto text = base::ReadFile(path_); !text || !base::json::DecodeInto(*text, read_)) read_.clear();
    // A file written a moment ago could change again without its times moving.
    stamp_ = Settled(*stamp) ? stamp : std::nullopt;
  }
  return read_;
}

// The cache is left alone; the next readLocked notices the new stamp and reads the file back.
base::Status PresetStore::writeLocked(const std::vector<Preset>& presets) const {
  auto text = base::json::EncodeIndent(presets, "", "  ");
  if (!text) return std::unexpected(text.error());
  return base::WriteFileAtomic(path_, *text + "\n", 0600);
}

std::vector<Preset> PresetStore::List() const {
  std::vector<Preset> out;
  {
    std::lock_guard l(mu_);
    out = readLocked();
  }
  // Stable, so names repeated in a hand-edited file keep their file order.
  std::stable_sort(out.begin(), out.end(), [](const Preset& a, const Preset& b) { return a.Name < b.Name; });
  return out;
}

base::Status PresetStore::Set(std::string_view name_in, std::string_view base_in, std::string_view system,
                              std::optional<double> temperature, std::optional<double> top_p, int64_t max_tokens) {
  const std::string name(base::TrimSpace(name_in));
  const std::string base(base::TrimSpace(base_in));
  // The + refuses an empty name, and bytes that are not valid UTF-8 do not match.
  if (!RE2::FullMatch(name, nameRE()) || charCount(name) > 64) return base::Err("名字只能用字母、数字和 . _ : -，最长 64 个字符");
  if (base.empty()) return base::Err("要选一个基础模型");
  if (base == name) return base::Err("预设的名字不能和它的基础模型同名");
  if (charCount(system) > kMaxPresetSystem) return base::Err("系统提示太长（最多 8000 字）");
  // Written so that NaN fails too.
  if (temperature && !(*temperature >= 0 && *temperature <= 2)) return base::Err("temperature 要在 0 到 2 之间");
  // Unlike temperature, 0 is refused here.
  if (top_p && !(*top_p > 0 && *top_p <= 1)) return base::Err("top_p 要在 0 到 1 之间");
  if (max_tokens < 0 || max_tokens > kMaxPresetTokens) return base::Err("max_tokens 不合理");

  Preset p{.Name = name, .Base = base, .System = std::string(system), .Temperature = temperature,
           .TopP = top_p, .MaxTokens = max_tokens};
  std::lock_guard l(mu_);
  std::vector<Preset> all = readLocked();
  bool found = false;
  // No early exit: if a hand-edited file repeats the name, each such entry gets the new values.
  for (Preset& q : all) {
    if (q.Name == name) {
      q = p;
      found = true;
    }
  }
  if (!found) {
    if (all.size() >= kMaxPresets) return base::Err("预设太多了（最多 200 个）");
    all.push_back(std::move(p));
  }
  return writeLocked(all);
}

std::pair<bool, base::Status> PresetStore::Delete(std::string_view name) {
  std::lock_guard l(mu_);
  std::vector<Preset> all = readLocked();
  const size_t before = all.size();
  std::erase_if(all, [&](const Preset& p) { return p.Name == name; });
  if (all.size() == before) return {false, base::Ok()};
  return {true, writeLocked(all)};
}

bool PresetStore::Apply(nlohmann::json& req) const {
  if (!req.is_object()) return false;
  auto m = req.find("model");
  if (m == req.end() || !m->is_string()) return false;
  const std::string model = m->get<std::string>();
  std::vector<Preset> all = List();
  auto it = std::find_if(all.begin(), all.end(), [&](const Preset& p) { return p.Name == model; });
  if (it == all.end()) return false;
  const Preset& p = *it;
  req["model"] = p.Base;
  if (!p.System.empty()) {
    // Built apart, then swapped in; a "messages" that is not an array is dropped, leaving the
    // system prompt alone.
    nlohmann::json msgs = nlohmann::json::array();
    msgs.push_back({{"role", "system"}, {"content", p.System}});
    if (auto old = req.find("messages"); old != req.end() && old->is_array())
      for (auto& e : *old) msgs.push_back(std::move(e));
    req["messages"] = std::move(msgs);
  }
  auto unset = [&](const char* key) {
    auto f = req.find(key);
    return f == req.end() || f->is_null();
  };
  // Tests presence, not value, so a preset temperature of 0 is still filled in.
  if (p.Temperature && unset("temperature")) req["temperature"] = *p.Temperature;
  if (p.TopP && unset("top_p")) req["top_p"] = *p.TopP;
  if (p.MaxTokens > 0 && unset("max_tokens")) req["max_tokens"] = p.MaxTokens;
  return true;
}

bool PresetStore::Has(std::string_view name) const {
  std::lock_guard l(mu_);
  for (const Preset& p : readLocked())
    if (p.Name == name) return true;
  return false;
}

std::optional<bool> PresetStore::HasHeld(std::string_view name) const {
  std::unique_lock l(mu_, std::try_to_lock);
  if (!l.owns_lock()) return std::nullopt;
  const auto stamp = StatFile(path_);
  if (!stamp) return false;
  // An empty stamp_ differs too, so a file read too soon after its last write gives no answer
  // here.
  if (stamp_ != stamp) return std::nullopt;
  for (const Preset& p : read_)
    if (p.Name == name) return true;
  return false;
}

void withPresets(const PresetStore& store, nlohmann::json& list) {
  for (const Preset& p : store.List())
    list.push_back({{"id", p.Name}, {"object", "model"}, {"owned_by", "preset"}, {"preset_of", p.Base}});
}

void presetsAPI(PresetStore& store, const net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") return answerList(store, w);
  Preset in;
  if (!readJSON(w, req, in)) return;
  if (auto st = store.Set(in.Name, in.Base, in.System, in.Temperature, in.TopP, in.MaxTokens); !st)
    return writeError(w, 400, st.error().message());
  answerList(store, w);
}

void presetDelete(PresetStore& store, const net::Request& req, net::ResponseWriter& w) {
  // A failed write comes back as (true, error), so the status is checked before removed.
  auto [removed, st] = store.Delete(req.PathValue("name"));
  if (!st) return writeError(w, 500, st.error().message());
  if (!removed) return writeError(w, 404, "没有这个预设");
  answerList(store, w);
}

}  // namespace velmor
