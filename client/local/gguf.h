// Reading a model file's metadata (the key-value header of a GGUF file), for the few
// values the runner needs before it starts the engine.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmor {

// The integer value of the first metadata key that ends with suffix (".pooling_type"),
// from the GGUF file at path; nothing when the file is not GGUF (versions 2 and 3), the
// key is missing or not an integer, or the header is damaged. Reads at most 64 MiB of
// header.
std::optional<int64_t> ggufInteger(const std::filesystem::path& path, std::string_view suffix);

}  // namespace velmor
