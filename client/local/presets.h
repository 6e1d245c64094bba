// Presets: a name for a model, a system prompt and sampling settings, kept in
// presets.json in the data folder. A chat request naming a preset is rewritten to its
// base model with the prompt first and the settings filling what the request leaves open.
//
//   PresetStore presets(dataDir / "presets.json");
//   if (auto st = presets.Set("translator", "qwen2.5-7b", "Translate.", 0.2, {}, 0); !st) ...
//   nlohmann::json req = ...;   // an OpenAI-style chat request
//   presets.Apply(req);         // true when req named a preset
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "client/app/filestamp.h"
#include "net/request.h"
#include "net/writer.h"

namespace velmor {

// The most presets a store holds, and the limits of their values.
inline constexpr size_t kMaxPresets = 200;
inline constexpr size_t kMaxPresetSystem = 8000;  // characters
inline constexpr int64_t kMaxPresetTokens = 131072;

struct Preset {
  std::string Name;
  std::string Base;
  std::string System;
  std::optional<double> Temperature;  // 0 is a set value
  std::optional<double> TopP;
  int64_t MaxTokens = 0;  // 0: not set
  BASE_JSON_FIELDS(Field("name", &Preset::Name), Field("base", &Preset::Base),
                   Field("system", &Preset::System, OmitEmpty), Field("temperature", &Preset::Temperature, OmitEmpty),
                   Field("top_p", &Preset::TopP, OmitEmpty), Field("max_tokens", &Preset::MaxTokens, OmitEmpty));
};

// The presets file. Every call looks at the file again, so a change made by hand counts
// from the next call; its content is read again only when a stat shows it changed. A
// missing, null or unreadable file holds no presets. Thread-safe within the process.
class PresetStore {
 public:
  explicit PresetStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& Path() const { return path_; }

  // The presets, sorted by name in byte order.
  std::vector<Preset> List() const;
  // Validates, then adds the preset or replaces the one of the same name (which keeps
  // its place in the file). The name and base are trimmed; refusals carry the message
  // shown to the person.
  base::Status Set(std::string_view name, std::string_view base, std::string_view system,
                   std::optional<double> temperature, std::optional<double> top_p, int64_t max_tokens);
  // Removes the preset named exactly name: (whether one was removed, the write's error).
  // Nothing is written when none matched.
  std::pair<bool, base::Status> Delete(std::string_view name);
  // When the request's "model" names a preset exactly: sets model to its base, puts its
  // system prompt first in "messages" and fills temperature, top_p and max_tokens where
  // the request has none (missing or null); returns true. One level only: a base that
  // is itself a preset is not expanded. A request that is not an object is untouched.
  bool Apply(nlohmann::json& req) const;
  // Whether a preset is named exactly name (a request naming it is one Apply rewrites).
  bool Has(std::string_view name) const;
  // Has without waiting and from what was read before: nothing when a save is under way
  // or the file changed since (Has then reads it).
  std::optional<bool> HasHeld(std::string_view name) const;

 private:
  // The presets as the file holds them now; valid until the lock is released.
  const std::vector<Preset>& readLocked() const;
  base::Status writeLocked(const std::vector<Preset>& presets) const;

  std::filesystem::path path_;
  mutable std::mutex mu_;
  // What identified the file when it was last read (none: read it again), and its presets.
  mutable std::optional<FileStamp> stamp_;
  mutable std::vector<Preset> read_;
};

// The model-list entries of the presets, in List order: {"id": name, "object": "model",
// "owned_by": "preset", "preset_of": base}, appended to list (an array).
void withPresets(const PresetStore& store, nlohmann::json& list);

// GET /api/presets and POST /api/presets (a preset's members as JSON): both answer
// {"presets": [...]}; a refused save answers 400 with its message.
void presetsAPI(PresetStore& store, const net::Request& req, net::ResponseWriter& w);
// DELETE /api/presets/{name}: 404 "没有这个预设" when none matches, 500 when the file
// cannot be written, else 200 with the presets left.
void presetDelete(PresetStore& store, const net::Request& req, net::ResponseWriter& w);

}  // namespace velmor
