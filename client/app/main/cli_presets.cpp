/*
 * Reads presets from presets.json, lists them, and turns a chat request whose model is a preset's
 * name into one for the preset's base model. Listing and rewriting both go through Read, which
 * loads the file afresh on each call, so an edit to it takes effect at the next call. Extracting
 * the message of a platform's error reply stands apart and shares no state with them.
 */
#include "client/app/main/cli_presets.h"

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"

namespace velmor {

namespace {

struct Stored {
  PresetRow row;
  nlohmann::json raw;
};

std::vector<Stored> Read(const std::filesystem::path& dir) {
  std::vector<Stored> out;
  auto text = base::ReadFile(dir / "presets.json");
  if (!text) return out;
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return out;
  for (auto& p : v) {
    // One entry that is not an object voids the whole list, entries already read included.
    if (!p.is_object()) return {};
    Stored s;
    s.row.name = p.value("name", "");
    s.row.base = p.value("base", "");
    s.row.system = p.value("system", "");
    s.raw = p;
    out.push_back(std::move(s));
  }
  // Stable, so of two presets with one name the earlier in the file stays first, and
  // cliPresetApply uses that one.
  std::stable_sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) { return a.row.name < b.row.name; });
  return out;
}

}  // namespace

std::vector<PresetRow> cliPresetList(const std::filesystem::path& dir) {
  std::vector<PresetRow> out;
  for (auto& s : Read(dir)) out.push_back(std::move(s.row));
  return out;
}

bool cliPresetApply(const std::filesystem::path& dir, nlohmann::json& req) {
  std::string model = req.contains("model") && req["model"].is_string() ? req["model"].get<std::string>() : "";
  for (const Stored& s : Read(dir)) {
    if (s.row.name != model) continue;
    req["model"] = s.row.base;
    if (!s.row.system.empty()) {
      nlohmann::json msgs = nlohmann::json::array({{{"role", "system"}, {"content", s.row.system}}});
      if (req.contains("messages") && req["messages"].is_array())
        for (auto& m : req["messages"]) msgs.push_back(m);
      req["messages"] = std::move(msgs);
    }
    // The request's own number wins; the preset fills in one that is absent or null.
    for (const char* k : {"temperature", "top_p"})
      if (s.raw.contains(k) && s.raw[k].is_number() && (!req.contains(k) || req[k].is_null())) req[k] = s.raw[k];
    if (s.raw.contains("max_tokens") && s.raw["max_tokens"].is_number_integer() &&
        s.raw["max_tokens"].get<long long>() > 0 && (!req.contains("max_tokens") || req["max_tokens"].is_null()))
      req["max_tokens"] = s.raw["max_tokens"];
    return true;
  }
  return false;
}

std::string platformErrorText(std::string_view body) {
  // JSON cut short at 64 KiB does not parse, so its first 200 bytes, trimmed, become the message.
  body = body.substr(0, 64 << 10);
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_discarded() && v.is_object() && v.contains("error")) {
    const auto& e = v["error"];
    if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
    if (e.is_string()) return e.get<std::string>();
  }
  return std::string(base::TrimSpace(body.substr(0, 200)));
}

}  // namespace velmor
