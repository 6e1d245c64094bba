// What the command line needs of the presets and of the platform's error replies.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

struct PresetRow {
  std::string name;
  std::string base;
  std::string system;
};

// The presets of presets.json in the data folder, sorted by name in byte order.
std::vector<PresetRow> cliPresetList(const std::filesystem::path& dir);
// Rewrites a chat request that names a preset; whether it did.
bool cliPresetApply(const std::filesystem::path& dir, nlohmann::json& request);
// The readable message of a platform error reply's body.
std::string platformErrorText(std::string_view body);

}  // namespace velmor
