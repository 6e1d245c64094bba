// The reader of an upstream OpenAI-style event stream, shared by the Anthropic- and
// Ollama-style translations. The body arrives in pieces; lines are cut at line feeds,
// trimmed, and only "data:" lines count. "[DONE]" ends the reading, and so does a line
// longer than the limit; a payload that is not a JSON object is skipped.
//
//   UpstreamEvents ev([&](const nlohmann::json& chunk) { ... });
//   router.platformDo(..., [&](std::string_view piece) { return ev.Feed(piece); });
//   ev.End();   // the body ended (or broke off): a last line without a line feed counts
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmor {

// The longest line of an upstream event stream, and the line buffer's first size.
inline constexpr size_t kMaxEventLine = size_t{8} << 20;
inline constexpr size_t kEventLineStart = 64 * 1024;

class UpstreamEvents {
 public:
  using ChunkFn = std::function<void(const nlohmann::json& chunk)>;
  explicit UpstreamEvents(ChunkFn on_chunk, size_t max_line = kMaxEventLine);

  // Takes a piece of the body; false once the reading has ended (later pieces are
  // ignored), which tells the caller to stop reading.
  bool Feed(std::string_view piece);
  // The body ended: the line in progress, if any, is read. The reading is over after it.
  void End();
  bool Done() const { return done_; }

 private:
  void line(std::string_view text);

  ChunkFn on_chunk_;
  size_t max_line_;
  std::string buf_;
  bool done_ = false;
};

}  // namespace velmor
