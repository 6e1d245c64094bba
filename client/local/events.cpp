/*
 * Cuts a body that arrives in arbitrary pieces into lines and hands each JSON object behind
 * "data:" to the callback. An unfinished line waits in buf_ between calls to Feed, and done_, once
 * set, ends the reading for good.
 */
#include "client/local/events.h"

#include "base/json_dynamic.h"
#include "base/strings.h"

namespace velmor {

UpstreamEvents::UpstreamEvents(ChunkFn on_chunk, size_t max_line)
    : on_chunk_(std::move(on_chunk)), max_line_(max_line) {
  buf_.reserve(std::min(max_line_, kEventLineStart));
}

bool UpstreamEvents::Feed(std::string_view piece) {
  while (!done_ && !piece.empty()) {
    size_t nl = piece.find('\n');
    std::string_view part = nl == std::string_view::npos ? piece : piece.substr(0, nl);
    // Tested on the joined length before anything is appended, so buf_ never outgrows max_line_.
    if (buf_.size() + part.size() > max_line_) {
      // A line this long is not an event of ours: the reading ends here.
      done_ = true;
      buf_.clear();
      break;
    }
    if (nl == std::string_view::npos) {
      buf_.append(part);
      break;
    }
    piece.remove_prefix(nl + 1);
    if (buf_.empty()) {
      // A line that lies whole within the piece is read in place, without a copy.
      line(part);
    } else {
      buf_.append(part);
      line(buf_);
      buf_.clear();
    }
  }
  return !done_;
}

void UpstreamEvents::End() {
  if (!done_ && !buf_.empty()) line(buf_);
  buf_.clear();
  done_ = true;
}

void UpstreamEvents::line(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.starts_with("data:")) return;
  text = base::TrimSpace(text.substr(5));
  if (text == "[DONE]") {
    done_ = true;
    return;
  }
  auto v = base::json::Decode<nlohmann::json>(text);
  if (!v || !v->is_object()) return;
  on_chunk_(*v);
}

}  // namespace velmor
